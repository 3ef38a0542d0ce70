#pragma once

#include "ndk/Geometry.h"
#include "ndk/Hash.h"
#include "ndk/Op.h"

namespace DD::Image {

class Matrix4;

// The 3D scene an evaluation builds; a token here.
class Scene {};

// A geometry operator. get_geometry() computes the six group hashes
// (get_geometry_hash), compares them with those of the op's cached output
// and rebuilds only on a change: rebuild_mask() then has the bit of each
// changed group (all bits the first time) while geometry_engine runs on a
// copy of the cache. An exception from geometry_engine becomes the op's
// error and leaves the cache as it was. Primitives naming points beyond
// their point list are refused at the end of a rebuild (op error).
class GeoOp : public Op {
 public:
  explicit GeoOp(Node* node);
  ~GeoOp() override;

  // Base knobs: "display", "render_mode" (Enumerations; display 0 is off)
  // and "selectable".
  void knobs(Knob_Closure& f) override;
  int display3d() const { return display_; }
  int render_mode() const { return renderMode_; }
  bool selectable() const { return selectable_; }

  bool test_input(int input, Op* op) const override;
  Op* default_input(int input) const override {
    (void)input;
    return nullptr;
  }
  // Geometry input n, or null.
  GeoOp* geoInput(int n) const;

  virtual void get_geometry(Scene& scene, GeometryList& out);
  virtual void geometry_engine(Scene& scene, GeometryList& out) = 0;
  virtual void get_geometry_hash() {}

  using Op::hash;
  Hash& hash(int group) { return groupHash_[clampGroup(group)]; }
  const Hash& hash(int group) const { return groupHash_[clampGroup(group)]; }
  unsigned rebuild_mask() const { return rebuildMask_; }
  bool rebuild(unsigned mask) const { return (rebuildMask_ & mask) != 0; }
  // Resets the six group hashes and calls get_geometry_hash (what
  // get_geometry does first; downstream ops call it on their inputs).
  void computeGeometryHashes();
  // The hash of this op alone: class, knobs that re-render, append().
  Hash ownHash() const;
  // How many rebuilds and cache hits get_geometry has had.
  int rebuilds() const { return rebuilds_; }
  int cacheHits() const { return cacheHits_; }

  void build_handles(ViewerContext* ctx) override;
  // 3D handles of an object matrix; the viewer records them.
  virtual void build_matrix_handles(ViewerContext* ctx, const Matrix4& matrix);
  int getViewableModes() const override { return 2; }

 private:
  static int clampGroup(int g) { return g < 0 ? 0 : (g >= Group_Last ? Group_Last - 1 : g); }
  Hash groupHash_[Group_Last];
  Hash cachedHash_[Group_Last];
  bool cacheValid_ = false;
  unsigned rebuildMask_ = 0;
  GeometryList cache_;
  int rebuilds_ = 0;
  int cacheHits_ = 0;
  int display_ = 1;
  int renderMode_ = 2;
  bool selectable_ = true;
};

// A geometry source: create_geometry makes the objects (when any group is
// rebuilt), then init_geoinfo_parms. Input 0 is an optional material image.
class SourceGeo : public GeoOp {
 public:
  using GeoOp::GeoOp;
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 1; }
  bool test_input(int input, Op* op) const override;
  virtual void create_geometry(Scene& scene, GeometryList& out) = 0;
  virtual void init_geoinfo_parms(Scene& scene, GeometryList& out) {
    (void)scene;
    (void)out;
  }
  void geometry_engine(Scene& scene, GeometryList& out) override;
  // Appends Class() and the material input's hash to every group; never
  // resets (sources fix some groups first and then call this).
  void get_geometry_hash() override;
};

// A geometry modifier: input 0's geometry, then modify_geometry. Each
// group hash is input 0's plus this op's own hash.
class ModifyGeo : public GeoOp {
 public:
  using GeoOp::GeoOp;
  virtual void modify_geometry(int obj, Scene& scene, GeometryList& out) = 0;
  void geometry_engine(Scene& scene, GeometryList& out) override;
  void get_geometry_hash() override;
};

}  // namespace DD::Image
