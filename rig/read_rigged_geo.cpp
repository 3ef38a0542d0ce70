/*
 * Connects the host node's callbacks to the scene loader and the scene holder knob. File reads go
 * through reloadScene(), which hands a new scene to the holder or empties it and keeps the error.
 * The loader, the last path, the reload count and the error sit in one State, reached through
 * state(). The hash methods mix in the file name, the reload count and the holder's pose, so the
 * host asks for geometry again when one of them changes. create_geometry() then writes a whole
 * scene or just a pose, and geometry_engine() sets the object matrices afterwards.
 */
#include "rig/read_rigged_geo.h"

#include <boost/any.hpp>

#include "host/framework/custom_knob.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/update_check.h"
#include "host/texts/ui_strings.h"
#include "ndk/Knobs.h"
#include "ndk/ViewerContext.h"
#include "rig/geometry_list_io.h"
#include "rig/scene_holder_knob.h"

namespace rrg {
namespace {

constexpr const char* kNodeName = "ReadRiggedGeo";

DD::Image::Op* constructReadRiggedGeo(DD::Image::Node* node) { return new ReadRiggedGeo(node); }

}  // namespace

const DD::Image::Op::Description ReadRiggedGeo::description(kNodeName, constructReadRiggedGeo);

ReadRiggedGeo::ReadRiggedGeo(DD::Image::Node* node) : DD::Image::SourceGeo(node) {}

ReadRiggedGeo::~ReadRiggedGeo() = default;

const char* ReadRiggedGeo::node_help() const {
  return ui_strings::constructReadRiggedGeoHelpString().c_str();
}

// The State hangs in the "_rrg_state" knob as a shared_ptr inside a boost::any, created on first
// use. The cast must name exactly the type stored here, since boost::any_cast throws on any other.
ReadRiggedGeo::State& ReadRiggedGeo::state() {
  if (!store_) {
    if (!fallback_) fallback_ = std::make_shared<State>();
    return *fallback_;
  }
  boost::any& any = store_->get("state");
  if (any.empty()) any = std::make_shared<State>();
  return *boost::any_cast<std::shared_ptr<State>&>(any);
}

// Null until knobs() has made the holder, or if the knob has another type, so callers must test
// the result.
SceneHolderKnob* ReadRiggedGeo::sceneHolderKnob() const {
  return dynamic_cast<SceneHolderKnob*>(knob("bones_controls"));
}

void ReadRiggedGeo::knobs(DD::Image::Knob_Closure& f) {
  cn::initUpdateChecking(f, *this, kNodeName);
  DD::Image::TextKnob(f, "");
  DD::Image::FileKnob(f, &fileName_, "file_name", "File");
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);
  DD::Image::Tooltip(f, "Specify the name of a file with geometry to import.");
  DD::Image::ButtonKnob(f, "reload_rg", "reload");
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);
  DD::Image::Tooltip(f, "Force reload geometry from file.");
  DD::Image::SourceGeo::knobs(f);
  SceneHolderKnob* holder = cn::customKnob<SceneHolderKnob>(f, "bones_controls");
  if (holder) {
    holder->processColorSetupKnobs(f);
    holder->processResultKnobs(f, false);
  }
  store_ = cn::customKnob<cn::KeyValueStorageKnob>(f, "_rrg_state");
}

// Without `force`, a path equal to lastPath is not read again. lastPath is set before the read, so
// a file that fails is not retried at every geometry request, only by "reload_rg" or another name.
// A fresh State with an empty file name matches at once: no read and no error.
void ReadRiggedGeo::reloadScene(bool force) {
  State& s = state();
  const std::string name = fileName();
  if (!force && s.lastPath == name) return;
  s.lastPath = name;
  std::string error;
  const bool ok = s.loader.loadScene(name, &error, force);
  SceneHolderKnob* holder = sceneHolderKnob();
  if (!s.loader.isSceneLoaded()) {
    s.loadError = error.empty() ? "Failed to load file \"" + name + "\"" : error;
    if (holder) holder->clear();
    DD::Image::Op::error("%s", s.loadError.c_str());
  } else if (ok) {
    s.loadError.clear();
    if (holder) holder->onSceneReloaded(rg::SceneHolder(s.loader.getRedGeo(), glm::mat4(1.0f)),
                                        s.loader.getAvailableAnimations());
  }
}

int ReadRiggedGeo::knob_changed(DD::Image::Knob* k) {
  cn::checkForUpdates(kNodeName, *this);
  if (k && k->name() == "file_name") {
    reloadScene(false);
    return 1;
  }
  if (k && k->name() == "reload_rg") {
    // The file name is unchanged on a reload, so this count is what makes the hashes differ.
    ++state().reloadCount;
    reloadScene(true);
    gotoContext(uiContext(), true);
    return 1;
  }
  if (SceneHolderKnob* holder = sceneHolderKnob())
    if (holder->knob_changed(k)) return 1;
  return DD::Image::GeoOp::knob_changed(k);
}

void ReadRiggedGeo::_validate(bool forReal) {
  DD::Image::SourceGeo::_validate(forReal);
  // A failed read of the current file stays an error: the empty scene it
  // left must not pass for a successful read.
  const State& s = state();
  // The path test keeps an old file's error from showing once another name is set but not yet
  // read.
  if (!s.loadError.empty() && s.lastPath == fileName()) DD::Image::Op::error("%s", s.loadError.c_str());
}

void ReadRiggedGeo::append(DD::Image::Hash& hash) {
  if (SceneHolderKnob* holder = sceneHolderKnob()) holder->append(hash, outputContext().frame());
  hash.append(state().reloadCount);
}

// `a` stands for the file's content and goes to the groups a new file changes. `b` stands for the
// pose and goes to every group, so a pose change also marks groups such as the matrices, which `a`
// leaves out.
void ReadRiggedGeo::get_geometry_hash() {
  DD::Image::SourceGeo::get_geometry_hash();
  DD::Image::Hash a;
  a.append(fileName());
  a.append(state().reloadCount);
  DD::Image::Hash b;
  if (SceneHolderKnob* holder = sceneHolderKnob()) holder->append(b, outputContext().frame());
  for (const int g : {DD::Image::Group_Primitives, DD::Image::Group_Points,
                      DD::Image::Group_Vertices, DD::Image::Group_Object,
                      DD::Image::Group_Attributes})
    hash(g).append(a);
  for (int g = 0; g < DD::Image::Group_Last; ++g) hash(g).append(b);
}

void ReadRiggedGeo::create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) {
  if (!rebuild(DD::Image::Mask_All_Geometry)) return;
  reloadScene(false);
  SceneHolderKnob* holder = sceneHolderKnob();
  if (!holder) {
    out.delete_objects();
    return;
  }
  // `out` is this copy's previous output. When it was written from the
  // same scene, a new frame or pose only changes points, normals and bone
  // local transforms; faces, uvs, influences and the node tree stay shared.
  if (written_ && writtenRevision_ == holder->sceneRevision()) {
    holder->updateGeometry(out, outputContext().frame());
    return;
  }
  out.delete_objects();
  holder->createGeometry(out, outputContext().frame());
  // Until this is set, the initial 0 in writtenRevision_ cannot pass for a match with the holder's
  // revision.
  written_ = true;
  writtenRevision_ = holder->sceneRevision();
}

void ReadRiggedGeo::geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) {
  DD::Image::SourceGeo::geometry_engine(scene, out);
  SceneHolderKnob* holder = sceneHolderKnob();
  if (!holder) return;
  // Every object is written in the scene's own frame (identity matrices),
  // and a pose rewrite keeps the matrices of the previous output: they are
  // set from the global transform, never multiplied into what is there.
  rg::rewriteGlobalTransforms(holder->getScene().getGlobalTransform(), out);
}

void ReadRiggedGeo::build_handles(DD::Image::ViewerContext* ctx) {
  DD::Image::GeoOp::build_handles(ctx);
  build_matrix_handles(ctx, DD::Image::Matrix4());
}

}  // namespace rrg
