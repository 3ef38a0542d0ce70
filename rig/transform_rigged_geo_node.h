#pragma once

#include <boost/shared_ptr.hpp>

#include "ndk/GeoOp.h"
#include "rig/transform_rigged_geo.h"

namespace cn {
class Undo;
class WarningsManager;
}  // namespace cn

namespace rrg {

template <typename NodeT>
class TransformRiggedGeoAdapter;

// "TransformRiggedGeo": poses the rigged (or plain) geometry on its input
// "geo" with the rig-transform component (global translate/rotate, the bone
// table, scale; all keyable) and outputs the input's list with the posed
// points, per-point normals and uvs (in the source's object space), the
// bones' posed local transforms and every object's matrix set to the
// global transformation times the source's shared matrix (identity when
// the input objects have different matrices: their points are then read
// into world space). Everything else
// (primitives, per-vertex attributes, bone influences, the node tree)
// passes through.
class TransformRiggedGeoNode : public DD::Image::ModifyGeo {
 public:
  static constexpr int geometryInputNumber = 0;

  explicit TransformRiggedGeoNode(DD::Image::Node* node);
  ~TransformRiggedGeoNode() override;

  const char* Class() const override { return "TransformRiggedGeo"; }
  const char* node_help() const override { return "Transforms the input rigged geo"; }
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 1; }
  const char* input_label(int input, char* buffer) const override;

  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void append(DD::Image::Hash& hash) override;
  void get_geometry_hash() override;
  void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override;
  void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}
  void add_input_handle(int input, DD::Image::ViewerContext* ctx) override;

  virtual void processResultKnobs(DD::Image::Knob_Closure& f, bool showFixControls);
  virtual void processRenderSetupKnobs(DD::Image::Knob_Closure& f);
  virtual void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  virtual void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo);

  using DD::Image::GeoOp::hash;
  DD::Image::Op* getInput(int n) const { return input(n); }
  DD::Image::Op* putInputAt(double frame, int n);

  TransformRiggedGeo& component() { return component_; }

  static const DD::Image::Op::Description DESCRIPTION;

 private:
  boost::shared_ptr<cn::WarningsManager> warnings_;
  boost::shared_ptr<TransformRiggedGeoAdapter<TransformRiggedGeoNode>> adapter_;
  TransformRiggedGeo component_;
};

}  // namespace rrg
