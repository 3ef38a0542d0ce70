#pragma once

#include <memory>
#include <string>

#include "ndk/GeoOp.h"
#include "rig/scene_loader.h"

namespace cn {
class KeyValueStorageKnob;
}  // namespace cn

namespace rrg {

class SceneHolderKnob;

// "ReadRiggedGeo": reads a rigged, animated scene file and outputs it into
// the host's 3D stream in the rig layout (mesh objects, bone objects, the
// node-tree object), posed by the scene holder knob "bones_controls" (the
// global translate/rotate, the bone table, the animation menu, the
// skeleton in the viewer). Every object's matrix is the global transform.
//
// A file is read when its name changes (or at the first geometry request
// after a script set it) and when "reload_rg" is pressed. A read that fails
// empties the scene, and its error stays on the node (raised again in
// _validate) while that file name is current, so the empty output is never
// taken for a successful read.
class ReadRiggedGeo : public DD::Image::SourceGeo {
 public:
  explicit ReadRiggedGeo(DD::Image::Node* node);
  ~ReadRiggedGeo() override;

  const char* Class() const override { return "ReadRiggedGeo"; }
  const char* node_help() const override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void append(DD::Image::Hash& hash) override;
  void get_geometry_hash() override;
  void create_geometry(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  void build_handles(DD::Image::ViewerContext* ctx) override;
  // The skeleton and the axis are drawn through the scene holder knob.
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  void _validate(bool forReal) override;

  void reloadScene(bool force);
  SceneHolderKnob* sceneHolderKnob() const;

  static const DD::Image::Op::Description description;

 private:
  struct State {
    SceneLoader loader;
    unsigned reloadCount = 0;
    std::string lastPath;
    // The error of the last read while it failed (empty after a success).
    std::string loadError;
  };
  std::string fileName() const { return fileName_ ? fileName_ : ""; }
  State& state();

  const char* fileName_ = nullptr;
  // The scene revision this op copy's cached output was last written
  // whole from: while it stands, a new frame only rewrites the pose.
  unsigned writtenRevision_ = 0;
  bool written_ = false;
  cn::KeyValueStorageKnob* store_ = nullptr;
  // Only used while the node has no storage knob yet.
  std::shared_ptr<State> fallback_;
};

}  // namespace rrg
