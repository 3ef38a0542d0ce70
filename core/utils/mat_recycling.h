#pragma once

#include <cstddef>
#include <memory>

namespace cv {
class MatAllocator;
}

namespace cn::utils {

// OpenCV matrices' buffers kept for the next matrix of the same size.
//
// A feature detection builds a scale space of a few dozen frame-sized
// matrices and frees them at its end. The C library gives buffers that large
// back to the system when they are freed (or when the top of its heap grows
// past its trim threshold), so the next detection takes every page again
// from the kernel, zeroed, one fault at a time, with the detection's worker
// threads queueing on the process's memory map: on an 8-core machine a
// detection of a 640 x 480 frame took about 100 ms, a third of its CPU
// time in the kernel, against 33 ms with its pages kept. How much the C
// library keeps depends on what else lies on its heap, so two callers of
// one detection (the node and the bare engine) paid differently for it.
//
// The allocator keeps freed buffers of kMinRecycled bytes or more, up to
// `capacity` bytes in all (the oldest go back to the system first), and
// hands one out again for a request of its size rounded up to whole pages
// (or up to an eighth larger). Smaller buffers go straight to OpenCV's own
// aligned allocation. Buffers are aligned as OpenCV's are; a reused
// buffer holds what its last matrix left (OpenCV never promises zeros).
// Thread-safe: one mutex around the free lists, taken once per large
// buffer.
class RecyclingMatAllocator {
 public:
  static constexpr std::size_t kMinRecycled = 256 * 1024;

  struct Stats {
    std::size_t fresh = 0;     // buffers taken from the system
    std::size_t reused = 0;    // buffers handed out again
    std::size_t released = 0;  // freed buffers given back to the system
    std::size_t heldBytes = 0; // freed buffers kept now
  };

  explicit RecyclingMatAllocator(std::size_t capacity);
  ~RecyclingMatAllocator();
  RecyclingMatAllocator(const RecyclingMatAllocator&) = delete;
  RecyclingMatAllocator& operator=(const RecyclingMatAllocator&) = delete;

  // The OpenCV allocator to set on a matrix (Mat::allocator) or as the
  // default; it lives as long as this object, which must outlive every
  // matrix it allocated.
  cv::MatAllocator* matAllocator();
  Stats stats() const;
  // Gives every kept buffer back to the system.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes a process-wide RecyclingMatAllocator (capacity 512 MiB) OpenCV's
// default allocator for matrices, once; later calls return the same. The
// plug-in does this when it is loaded, the engine programs at their start.
// OpenCV's default allocator is the process's: every matrix allocated
// after it (ours and anything else in the process linking the same OpenCV)
// comes from it. Builds with AddressSanitizer keep OpenCV's own allocator,
// so that a matrix used after it was freed is still reported, and return
// nullptr.
RecyclingMatAllocator* installRecyclingMatAllocator();

}  // namespace cn::utils
