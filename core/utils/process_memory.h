#pragma once

namespace utils {

// Keeps the memory that one step's work frees in the process for the next
// step's (glibc: blocks under 64 MB come from the heap, which is not
// trimmed under 256 MB). The refinement, the edge scores and the feature
// detection make and free frame-sized buffers every frame; handed back to
// the system each time, every one is faulted in again, which in a virtual
// machine cost three times the refinement's own work at 640 x 480, and how
// much the C library keeps otherwise depends on what else lies on its heap.
// A process-wide setting for programs (corvanta_track, the benchmarks that
// run its job or compare two clients of one engine), called once from
// main; the plug-in leaves its host's allocator alone.
void keepFreedMemoryInProcess();

}  // namespace utils
