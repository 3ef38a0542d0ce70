#include "core/utils/process_memory.h"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace utils {

void keepFreedMemoryInProcess() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace utils
