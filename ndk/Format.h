#pragma once

#include <string>

#include "ndk/Box.h"

namespace DD::Image {

// An image format: the pixel rectangle x, y (inclusive) to r, t (exclusive),
// the pixel aspect ratio and an optional name.
class Format {
 public:
  Format() = default;
  Format(int width, int height, double pixelAspect = 1.0, std::string name = {})
      : x_(0), y_(0), r_(width), t_(height), aspect_(pixelAspect), name_(std::move(name)) {}
  explicit Format(const Box& box) : x_(box.x), y_(box.y), r_(box.r), t_(box.t) {}

  int x() const { return x_; }
  int y() const { return y_; }
  int r() const { return r_; }
  int t() const { return t_; }
  int width() const { return r_ - x_; }
  int height() const { return t_ - y_; }
  double pixel_aspect() const { return aspect_; }
  const char* name() const { return name_.empty() ? nullptr : name_.c_str(); }

  void set(int x, int y, int r, int t) { x_ = x; y_ = y; r_ = r; t_ = t; }
  void pixel_aspect(double a) { aspect_ = a; }
  void name(const std::string& n) { name_ = n; }

  bool operator==(const Format& o) const {
    return x_ == o.x_ && y_ == o.y_ && r_ == o.r_ && t_ == o.t_ && aspect_ == o.aspect_ && name_ == o.name_;
  }
  bool operator!=(const Format& o) const { return !(*this == o); }

 private:
  int x_ = 0;
  int y_ = 0;
  int r_ = 0;
  int t_ = 0;
  double aspect_ = 1.0;
  std::string name_;
};

// The storage of a Format knob: the working format and the full-size one.
struct FormatPair {
  Format format;
  Format fullSizeFormat;
};

}  // namespace DD::Image
