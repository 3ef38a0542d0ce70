// A stand-in for a tracking node upstream of "Skinloom": passes its input
// geometry through and keeps a keyframe list in a "keyframes" knob.
#include "host/framework/custom_knob.h"
#include "host/framework/kf_storage_knob.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"

namespace {

class KeyedGeo : public DD::Image::ModifyGeo {
 public:
  explicit KeyedGeo(DD::Image::Node* node) : DD::Image::ModifyGeo(node) {}
  const char* Class() const override { return "KeyedGeo"; }
  void knobs(DD::Image::Knob_Closure& f) override { cn::customKnob<cn::KfStorageKnob>(f, "keyframes"); }
  void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}
};

DD::Image::Op* create(DD::Image::Node* node) { return new KeyedGeo(node); }
const DD::Image::Op::Description description("KeyedGeo", create);

}  // namespace
