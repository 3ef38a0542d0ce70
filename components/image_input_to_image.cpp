// "TRGWithImageInputToImage": the helper node the host puts behind a main
// node to show it as an image. It outputs the main node's image input
// unchanged and holds no state: every call finds its source anew.
#include "components/image_input.h"
#include "ndk/Iop.h"
#include "ndk/Row.h"

namespace cn {
namespace {

class ImageInputToImage : public DD::Image::Iop {
 public:
  explicit ImageInputToImage(DD::Image::Node* node) : Iop(node) {}

  const char* Class() const override { return "TRGWithImageInputToImage"; }
  const char* node_help() const override {
    return "Helper inner node for converting some of Corvanta nodes to image. ";
  }

  bool test_input(int n, DD::Image::Op* op) const override {
    return n == 0 && op != nullptr && dynamic_cast<ImageInputI*>(op) != nullptr;
  }

  void _validate(bool forReal) override {
    DD::Image::Iop* src = source();
    if (!src) {
      Iop::_validate(forReal);
      return;
    }
    src->validate(forReal);
    info() = src->info();
  }

  void _request(int x, int y, int r, int t, DD::Image::ChannelSet channels, int count) override {
    if (DD::Image::Iop* src = source()) src->request(x, y, r, t, channels, count);
  }

  void engine(int y, int x, int r, const DD::Image::ChannelSet& channels,
              DD::Image::Row& row) override {
    if (DD::Image::Iop* src = source()) row.get(*src, y, x, r, channels);
  }

 private:
  // The main node's image input, or input 0 itself (the host's default
  // input when nothing is connected).
  DD::Image::Iop* source() const {
    DD::Image::Op* in = input(0);
    if (auto* main = dynamic_cast<ImageInputI*>(in))
      return dynamic_cast<DD::Image::Iop*>(main->imageInput());
    return dynamic_cast<DD::Image::Iop*>(in);
  }
};

DD::Image::Op* createTRGWithImageInputToImage(DD::Image::Node* node) {
  return new ImageInputToImage(node);
}

const DD::Image::Op::Description description("TRGWithImageInputToImage",
                                             "Nov 13 2019 for 10.0v1.001296b",
                                             createTRGWithImageInputToImage);

}  // namespace
}  // namespace cn
