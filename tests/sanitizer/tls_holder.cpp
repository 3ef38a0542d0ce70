// A plug-in-like module whose thread_local data holds heap memory.
#include <cstdlib>

namespace {
thread_local void* held = nullptr;
}

extern "C" void holdSomeMemory() {
  if (!held) held = std::malloc(1234);
}
