/*
 * Evaluates geometry operators incrementally. get_geometry compares fresh group hashes with those
 * stored beside the cached output, then either hands out the cache or runs geometry_engine. A
 * modifier calls on its input twice, first for hashes and then, if something differs, for
 * geometry. An exception becomes an op error, and the previous output is handed out instead.
 */
#include "ndk/GeoOp.h"

#include <exception>

#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"

namespace DD::Image {
namespace {

const char* const kDisplayModes[] = {"off",      "wireframe",          "solid", "solid+wireframe",
                                     "textured", "textured+wireframe", nullptr};

}  // namespace

GeoOp::GeoOp(Node* node) : Op(node) {}

GeoOp::~GeoOp() = default;

void GeoOp::knobs(Knob_Closure& f) {
  EnumerationKnob(f, &display_, kDisplayModes, "display", "display");
  EnumerationKnob(f, &renderMode_, kDisplayModes, "render_mode", "render");
  BoolKnob(f, &selectable_, "selectable", "selectable");
}

bool GeoOp::test_input(int, Op* op) const { return dynamic_cast<GeoOp*>(op) != nullptr; }

GeoOp* GeoOp::geoInput(int n) const { return dynamic_cast<GeoOp*>(input(n)); }

Hash GeoOp::ownHash() const {
  Hash h;
  h.append(Class());
  if (node())
    for (Knob* k : node()->knobs())
      if (!k->flag(Knob::NO_RERENDER)) k->append(h, &outputContext());
  const_cast<GeoOp*>(this)->append(h);
  return h;
}

// Hashes accumulate, so without the reset equal inputs would give a different key on the next call
// and miss the cache.
void GeoOp::computeGeometryHashes() {
  for (Hash& h : groupHash_) h.reset();
  get_geometry_hash();
}

void GeoOp::get_geometry(Scene& scene, GeometryList& out) {
  validate(true);
  try {
    computeGeometryHashes();
  } catch (const std::exception& e) {
    error("%s", e.what());
    out = cache_;
    return;
  }
  // Bit g stands for group g: if only points (2) and attributes (5) differ, the mask is 4 + 32 =
  // 36.
  unsigned mask = 0;
  for (int g = 0; g < Group_Last; ++g)
    if (!cacheValid_ || groupHash_[g] != cachedHash_[g]) mask |= 1u << g;
  if (mask == 0) {
    ++cacheHits_;
    out = cache_;
    return;
  }
  rebuildMask_ = mask;
  GeometryList work = cache_;
  try {
    geometry_engine(scene, work);
  } catch (const std::exception& e) {
    error("%s", e.what());
    out = cache_;
    return;
  }
  const std::vector<std::string> refused = work.validate();
  if (!refused.empty()) {
    std::string text;
    for (const auto& r : refused) text += (text.empty() ? "" : "; ") + r;
    error("%s", text.c_str());
  }
  ++rebuilds_;
  cache_ = std::move(work);
  // Stored only after the engine has succeeded. After a throw the old hashes stay, so the next
  // call with the same inputs tries the rebuild again.
  for (int g = 0; g < Group_Last; ++g) cachedHash_[g] = groupHash_[g];
  cacheValid_ = true;
  out = cache_;
}

void GeoOp::build_handles(ViewerContext* ctx) {
  if (!ctx || ctx->viewer_mode() == VIEWER_2D) return;
  build_knob_handles(ctx);
}

void GeoOp::build_matrix_handles(ViewerContext* ctx, const Matrix4& matrix) {
  if (!ctx) return;
  ctx->addLog({"matrix_handles", Class(), matrix[3][0], matrix[3][1], matrix[3][2]});
}

bool SourceGeo::test_input(int, Op* op) const { return dynamic_cast<Iop*>(op) != nullptr; }

void SourceGeo::geometry_engine(Scene& scene, GeometryList& out) {
  if (rebuild(Mask_All_Geometry)) create_geometry(scene, out);
  init_geoinfo_parms(scene, out);
}

void SourceGeo::get_geometry_hash() {
  Op* material = input(0);
  for (int g = 0; g < Group_Last; ++g) {
    hash(g).append(Class());
    if (material) hash(g).append(material->hash());
  }
}

// The input's geometry replaces the copy of this op's cache, so modify_geometry is not applied on
// top of its own earlier result. The size is read again on each turn, so objects added on the way
// are visited too.
void ModifyGeo::geometry_engine(Scene& scene, GeometryList& out) {
  if (GeoOp* in = geoInput(0))
    in->get_geometry(scene, out);
  else
    out.delete_objects();
  for (unsigned obj = 0; obj < out.size(); ++obj)
    modify_geometry(static_cast<int>(obj), scene, out);
}

// A change confined to the input's points alters that one group's hash, while a change in this
// op's own hash alters all six.
void ModifyGeo::get_geometry_hash() {
  const Hash own = ownHash();
  GeoOp* in = geoInput(0);
  if (in) in->computeGeometryHashes();
  for (int g = 0; g < Group_Last; ++g) {
    if (in) hash(g).append(in->hash(g));
    hash(g).append(own);
  }
}

}  // namespace DD::Image
