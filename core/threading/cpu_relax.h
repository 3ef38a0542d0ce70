#pragma once

namespace cn::threading {

// Tells the core that the caller is in a spin-wait loop: saves power and
// lets a sibling hyper-thread run. A no-op where the architecture has no
// such hint.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace cn::threading
