#pragma once

namespace DD::Image {

// Where an op is evaluated: the frame (host time, may be fractional).
// Two contexts are the same when their frames compare equal.
class OutputContext {
 public:
  OutputContext() = default;
  explicit OutputContext(double frame) : frame_(frame) {}

  double frame() const { return frame_; }
  void setFrame(double frame) { frame_ = frame; }

  bool operator==(const OutputContext& o) const { return frame_ == o.frame_; }
  bool operator!=(const OutputContext& o) const { return !(*this == o); }

 private:
  double frame_ = 0.0;
};

}  // namespace DD::Image
