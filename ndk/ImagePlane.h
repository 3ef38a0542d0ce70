#pragma once

#include <memory>
#include <mutex>

#include "ndk/Box.h"
#include "ndk/Channel.h"

namespace DD::Image {

// A rectangle of pixels of several channels: bounds() (x, y inclusive; r, t
// exclusive), channels() and nComps() components per pixel, component k
// holding the k-th channel of channels() in channel order. Packed planes
// interleave the components per pixel; unpacked ones keep one plane per
// component. Rows count upward from y, as in the host: nothing is flipped.
// Copies share the pixels; makeWritable() gives this plane its own zeroed
// (or copied) pixels. Writers working in parallel take writeMutex().
class ImagePlane {
 public:
  ImagePlane() = default;
  // nComps < 0 means channels.size(). Negative widths or heights count as
  // an empty plane.
  ImagePlane(const Box& bounds, bool packed, const ChannelSet& channels, int nComps = -1);

  const Box& bounds() const { return bounds_; }
  const ChannelSet& channels() const { return channels_; }
  int nComps() const { return nComps_; }
  bool packed() const { return packed_; }
  int width() const { return bounds_.r - bounds_.x; }
  int height() const { return bounds_.t - bounds_.y; }
  bool empty() const { return width() <= 0 || height() <= 0 || nComps_ <= 0; }

  // The component holding channel c, or -1.
  int chanNo(Channel c) const;

  // The value at (x, y) of component comp; 0 outside the bounds or before
  // pixels exist.
  float at(int x, int y, int comp) const;
  // Allocates zeroed pixels, or copies shared ones, so that this plane can
  // be written without touching its copies.
  void makeWritable();
  // A writable pixel; throws std::out_of_range outside the bounds or before
  // makeWritable().
  float& writableAt(int x, int y, int comp);
  std::mutex& writeMutex() const;

  // Layout: the offset of (x, y, comp) is (y - bounds.y) * rowStride +
  // (x - bounds.x) * colStride + comp * chanStride.
  long rowStride() const;
  long colStride() const { return packed_ ? nComps_ : 1; }
  long chanStride() const;
  const float* readable() const;
  float* writable();
  bool isWritable() const { return buffer_ != nullptr && buffer_.use_count() == 1; }

 private:
  friend class Iop;
  struct Buffer;
  // Own pixels of unspecified values, for a writer that sets every one.
  void makeWritableUninitialised();
  size_t size() const;
  bool inside(int x, int y, int comp) const;
  Box bounds_;
  ChannelSet channels_;
  int nComps_ = 0;
  bool packed_ = true;
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace DD::Image
