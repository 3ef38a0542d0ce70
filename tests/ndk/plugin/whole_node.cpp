// A node kept in a static library: it only registers when the plug-in
// links the library whole, as the product plug-in links its layers.
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace ndktest {
namespace {

class WholeOp : public DD::Image::Op {
 public:
  explicit WholeOp(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "NdkWhole"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
};

DD::Image::Op* makeWhole(DD::Image::Node* node) { return new WholeOp(node); }
const DD::Image::Op::Description wholeDescription("NdkWhole", "test", makeWhole);

}  // namespace
}  // namespace ndktest
