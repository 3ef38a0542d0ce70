#pragma once

#include <vector>

#include "ndk/Box.h"
#include "ndk/Channel.h"
#include "ndk/Format.h"
#include "ndk/ImagePlane.h"
#include "ndk/Op.h"
#include "ndk/Row.h"

namespace DD::Image {

// What an image op produces: its format and full-size format, the data box
// (pixels outside it are zero), its channels and its frame range.
class IopInfo {
 public:
  const Format& format() const { return format_; }
  const Format& full_size_format() const { return fullSizeFormat_; }
  const Box& box() const { return box_; }
  const ChannelSet& channels() const { return channels_; }
  int first_frame() const { return first_; }
  int last_frame() const { return last_; }

  // Sets format and full-size format and makes the box the format's.
  void format(const Format& f) {
    format_ = f;
    fullSizeFormat_ = f;
    box_ = Box(f.x(), f.y(), f.r(), f.t());
  }
  void full_size_format(const Format& f) { fullSizeFormat_ = f; }
  void set(const Box& b) { box_ = b; }
  void channels(const ChannelSet& c) { channels_ = c; }
  void first_frame(int f) { first_ = f; }
  void last_frame(int f) { last_ = f; }

 private:
  Format format_;
  Format fullSizeFormat_;
  Box box_;
  ChannelSet channels_;
  int first_ = 0;
  int last_ = 0;
};

class Iop;

// The areas a planar op needs from its inputs for one output area.
class RequestOutput {
 public:
  struct Item {
    Iop* iop;
    Box area;
    ChannelSet channels;
    int count;
  };
  void request(Iop* iop, const Box& area, const ChannelSet& channels, int count = 1) {
    items_.push_back({iop, area, channels, count});
  }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// An image operator. Pixels are pulled: request() says which area will be
// read (the op passes the request upstream in _request), then rows come
// from engine() (Row::get) or whole planes from fetchPlane(). Coordinates
// are pixels of the format, y upward.
class Iop : public Op {
 public:
  // One recorded request: the area asked for and the part of it inside
  // the data box, which is what is passed on.
  struct Request {
    Box asked;
    Box clipped;
    ChannelSet channels;
    int count;
  };

  explicit Iop(Node* node);
  ~Iop() override;

  IopInfo& info() { return info_; }
  const IopInfo& info() const { return info_; }
  const Format& format() const { return info_.format(); }
  const Format& full_size_format() const { return info_.full_size_format(); }
  const ChannelSet& channels() const { return info_.channels(); }
  int first_frame() const { return info_.first_frame(); }
  int last_frame() const { return info_.last_frame(); }
  // Copies the info of image input `n` (a black default when there is none).
  void copy_info(int n = 0);
  void set_out_channels(const ChannelSet& channels) { info_.channels(channels); }

  // Image input n, or null when input n is not an image op.
  Iop* iopInput(int n) const;

  // Default: copy_info() from input 0.
  void _validate(bool forReal) override;
  // Inputs must be image ops.
  bool test_input(int input, Op* op) const override;
  // The black image of this op's context.
  Op* default_input(int input) const override;

  // Records the request (clipped to the data box) and calls _request with
  // the clipped area; an area with nothing inside the box asks nothing.
  void request(int x, int y, int r, int t, const ChannelSet& channels, int count = 1);
  void request(const Box& area, const ChannelSet& channels, int count = 1) {
    request(area.x, area.y, area.r, area.t, channels, count);
  }
  const std::vector<Request>& requests() const { return requests_; }
  void forget_request() { requests_.clear(); }

  // Fills `plane` (made writable and zeroed first): the part inside the
  // data box comes from engine() row by row, or from one renderStripe() of
  // a planar op; the rest stays zero. Rendering stops when the node is
  // aborted; rows not yet rendered stay zero. Validates first.
  virtual void fetchPlane(ImagePlane& plane);

  // Writes row y over [x, r) of `channels`; the default copies input 0.
  virtual void engine(int y, int x, int r, const ChannelSet& channels, Row& row);

  // One black image per output context, so that callers can compare
  // pointers with it. Its format is the host's default format.
  static Iop* default_input(const OutputContext& context);

 protected:
  // Passes the request to the inputs; the default asks image input 0 for
  // the same area.
  virtual void _request(int x, int y, int r, int t, ChannelSet channels, int count);

 private:
  IopInfo info_;
  std::vector<Request> requests_;
};

// An op that passes input 0 through unchanged (pixels and info); nodes
// derive from it to add knobs, handles or side effects.
class NoIop : public Iop {
 public:
  using Iop::Iop;
};

// An image op that renders a whole area at a time: fetchPlane calls
// renderStripe once for the plane (clipped to the data box). Row requests
// render a one-row stripe.
class PlanarIop : public Iop {
 public:
  using Iop::Iop;

  virtual void renderStripe(ImagePlane& plane) = 0;
  // The areas needed from the inputs for `area`; the default asks image
  // input 0 for the same area.
  virtual void getRequests(const Box& area, const ChannelSet& channels, int count,
                           RequestOutput& out) const;
  // Whether the op wants its whole output in one plane.
  virtual bool renderFullPlanes() const { return false; }

  void fetchPlane(ImagePlane& plane) override;
  void engine(int y, int x, int r, const ChannelSet& channels, Row& row) override;

 protected:
  void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;
};

}  // namespace DD::Image

namespace ndk {
// The format of the default (black) input images; 640x480 until set.
void setDefaultFormat(const DD::Image::Format& format);
DD::Image::Format defaultFormat();
}  // namespace ndk
