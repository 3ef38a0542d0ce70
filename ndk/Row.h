#pragma once

#include <memory>

#include "ndk/Channel.h"

namespace DD::Image {

class Iop;

// One row of pixels over the columns [x, r) for each channel, as float
// arrays indexed by x: row[Chan_Red][x]. Channels the row never received
// read as zeros. A row is reused from line to line; memory is allocated on
// the first use of each channel and kept.
class Row {
 public:
  Row(int x, int r);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  int getLeft() const { return x_; }
  int getRight() const { return r_; }
  // Moves the row to [x, r); contents are undefined afterwards.
  void range(int x, int r);

  // Pulls row y over [x, r) of `channels` from `iop` by calling its engine.
  // Columns outside the iop's data box and outside [getLeft, getRight) are
  // not asked for; outside the box they read as zeros. Validates the iop
  // when it is not yet valid.
  void get(Iop& iop, int y, int x, int r, const ChannelSet& channels);

  // The pixels of channel c, indexed by x in [getLeft, getRight).
  float* writable(Channel c);
  float* operator[](Channel c) { return writable(c); }
  const float* operator[](Channel c) const;

  // Sets the channels to zero over [x, r) (clipped to the row).
  void erase(const ChannelSet& channels, int x, int r);
  void erase(const ChannelSet& channels) { erase(channels, x_, r_); }
  void erase(Channel c) { erase(ChannelSet(c)); }
  // Copies [x, r) of the channels from another row (clipped to both).
  void copy(const Row& from, const ChannelSet& channels, int x, int r);

 private:
  float* base(Channel c) const;
  int x_;
  int r_;
  int cap_ = 0;  // allocated columns per channel
  mutable std::unique_ptr<float[]> data_[Chan_Last + 1];
};

}  // namespace DD::Image
