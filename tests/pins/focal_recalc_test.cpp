/*
 * Runs the focal-length recalculation on a fake tool whose model is a grid of points, and checks
 * that the new pose keeps the model where it was in the image. The pin storage records the frames
 * it is asked for and the fake tool records the poses written, so a test can compare both with the
 * key frames it expects. Pins are placed with the tool's matrices as they stand, so they and the
 * old matrix have to be made before the call, which changes focal length and pose.
 */
#include "pins/focal_recalc.h"

#include "pins/viewer_helpers.h"

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "pins/pins_storage.h"
#include "pins/projector.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/support/scenes.h"

namespace {

using pinstest::FakeStakerig;
using pinstest::FakeStakerigProjector;

// A storage over a fixed pin list, the same at every frame.
class ListStorage : public sr::GeneralPinsStorageI {
 public:
  std::vector<hx::Pin> pins;
  // Frames passed to the enabled-pins fill, in call order. The other fill does not record, so a
  // solve that read disabled pins too would leave this list empty.
  std::vector<int> framesAsked;
  void processKnobs(DD::Image::Knob_Closure&) override {}
  void addHandler(int, const hx::Pin&) override {}
  void moveHandler(int, std::size_t, const glm::vec2&) override {}
  void deleteHandler(int, std::size_t) override {}
  std::size_t pinsCount(int) const override { return pins.size(); }
  void pinHandler(int, std::size_t) override {}
  void unpinHandlers(int) override {}
  void pinHandlers(int) override {}
  void fillWithEnabledPointVectors(int frame, const sr::Projector&, std::vector<hx::Pin>& out) const override {
    // The interface makes this method const, so recording needs the cast. It is valid because the
    // tests create their storages as non-const objects.
    const_cast<ListStorage*>(this)->framesAsked.push_back(frame);
    for (const auto& p : pins)
      if (p.enabled()) out.push_back(p);
  }
  void fillPointVectors(int, const sr::Projector&, std::vector<hx::Pin>& out) const override {
    out.insert(out.end(), pins.begin(), pins.end());
  }
  bool allHandlersUnpinned(int) const override { return false; }
  void springPinsBack(int) override {}
  void fixate(int, const sr::Projector&) override {}
  void addToUndo(cn::Undo&) override {}
  void clear() override {}
  void clearAt(int) override {}
};

// A 5 x 5 x 5 grid of 125 points (one face, the points are what counts).
rg::Geo gridGeo() {
  rg::MeshBuilder b;
  // The index counts x fastest, then y, then z: i = x + 5 y + 25 z. Point 62 is (2, 2, 2), the
  // centre of the grid, and lands at the model's origin.
  for (int i = 0; i < 125; ++i)
    b.addPoint({float(i % 5) * 0.4f - 0.8f, float((i / 5) % 5) * 0.3f - 0.6f, float(i / 25) * 0.2f - 0.4f});
  b.addFace({0, 1, 5});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// All three corners are point k and the first has the full weight, so the surface point is exactly
// that vertex and no face has to contain it. The image position comes from the tool's present pose
// and focal length.
hx::Pin pinAt(const FakeStakerig& t, std::size_t k) {
  rg::SurfacePoint sp;
  sp.barycentric = {1.0f, 0.0f, 0.0f};
  sp.pointIdxs = {{k, k, k}};
  const glm::vec3 p = math::transform(t.geo.point(k), t.projection * t.view * t.global);
  return hx::Pin({p.x, p.y}, hx::detail::convert(sp), true);
}

FakeStakerig makeTool() {
  FakeStakerig t;
  t.geo = gridGeo();
  t.projection = test::pixelProjection(1500.0f, 960.0f, 540.0f);
  t.global = glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, 0.1f, -6.0f)) *
             glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0));
  t.context.setFrame(12.0);
  // The UI frame 12 is in both lists and frame 1 only in the first, so the frames asked for show
  // which list was used and whether the UI frame was kept.
  t.keyFrames = {1.0, 5.0, 12.0};
  t.knobKeyFrames = {5.0, 12.0};
  return t;
}

// RMS pixel distance, over all model points, between the projections under
// the tool's current pose and focal and under the given old ones.
double rmsAgainst(const FakeStakerig& t, const glm::mat4& oldPvm) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const glm::vec3& p : t.geo.points()) {
    const glm::vec3 a = math::transform(p, t.projection * t.view * t.global);
    const glm::vec3 b = math::transform(p, oldPvm);
    // Only x and y count. The depth changes by design when the object moves to make up for the new
    // focal length.
    sum += double(glm::dot(glm::vec2(a - b), glm::vec2(a - b)));
    ++n;
  }
  return std::sqrt(sum / double(n));
}

}  // namespace

TEST(FocalRecalc, KeyedFramesResolvedSoThePointsStayInPlace) {
  FakeStakerig t = makeTool();
  ListStorage storage;
  // Four of the grid's corners and its centre, so the pins span the model's whole depth.
  for (std::size_t k : {0u, 24u, 62u, 100u, 124u}) storage.pins.push_back(pinAt(t, k));
  // Taken before the call, because the call replaces both the focal length and the global
  // transformation.
  const glm::mat4 oldPvm = t.projection * t.view * t.global;
  FakeStakerigProjector projector(t);
  // The fake has one pose for all frames: re-solve the UI frame alone here.
  t.keyFrames = {12.0};
  const std::size_t solved =
      sr::recalcTransformationsWithPrevImagePoints(t, storage, projector, 1500.0f, 1300.0f, true, true);
  EXPECT_EQ(solved, 1u);
  EXPECT_EQ(storage.framesAsked, (std::vector<int>{12}));
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0].frame, 12.0);
  EXPECT_EQ(t.projection[0][0], 1300.0f);
  // A shorter focal length: the object moves closer, and appears as before.
  EXPECT_GT(t.global[3][2], -6.0f);
  // Depth has to shrink by about 1300 / 1500, from 6 to roughly 5.2. The model has depth of its
  // own, so no single move restores every point exactly, and a small residual is allowed.
  EXPECT_LT(rmsAgainst(t, oldPvm), 1.5);
}

TEST(FocalRecalc, FramesAndSkips) {
  // Node keys are {1, 5, 12} and knob keys {5, 12}. Dropping UI frame 12 from the first leaves {1,
  // 5}, and keeping it in the second leaves {5, 12}. With equal focal lengths the storage must not
  // even be asked for pins.
  const struct {
    const char* what;
    float previous, next;
    bool keepUi, nodeKeys;
    std::vector<int> frames;
  } rows[] = {
      {"same focal", 1500.0f, 1500.0f, true, true, {}},
      {"node keys without the UI frame", 1500.0f, 1400.0f, false, true, {1, 5}},
      {"knob keys with the UI frame", 1500.0f, 1400.0f, true, false, {5, 12}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeStakerig t = makeTool();
    ListStorage storage;
    // One pin cannot fix a pose by itself. The solves still succeed because points of the model
    // fill up the pairs.
    storage.pins.push_back(pinAt(t, 3));
    FakeStakerigProjector projector(t);
    const std::size_t solved = sr::recalcTransformationsWithPrevImagePoints(
        t, storage, projector, row.previous, row.next, row.keepUi, row.nodeKeys);
    EXPECT_EQ(storage.framesAsked, row.frames);
    EXPECT_EQ(solved, row.frames.size());
    ASSERT_EQ(t.writes.size(), row.frames.size());
    // All frames have to share one undo step. Comparing first and last is enough as no row writes
    // more than two, and the check for empty keeps front() and back() valid.
    if (!t.writes.empty()) EXPECT_EQ(t.writes.front().undo, t.writes.back().undo);
  }
}

TEST(FocalRecalc, SamplesFillUpToFiftyPoints) {
  // 60 pins: no samples needed; 10 pins: 40 samples. Checked through the
  // solve still holding the pins in place with only the pins' own pairs
  // when there are 60 of them.
  FakeStakerig t = makeTool();
  ListStorage storage;
  // Pins sit on the even points 0 to 118, inside the grid's 125.
  for (std::size_t k = 0; k < 60; ++k) storage.pins.push_back(pinAt(t, k * 2));
  const glm::mat4 oldPvm = t.projection * t.view * t.global;
  FakeStakerigProjector projector(t);
  // The last argument picks the knob keys, {5, 12}, hence two solves.
  EXPECT_EQ(sr::recalcTransformationsWithPrevImagePoints(t, storage, projector, 1500.0f, 1450.0f, true, false), 2u);
  EXPECT_LT(rmsAgainst(t, oldPvm), 1.0);
  EXPECT_EQ(sr::detail::fillModelPointCloud(t.geo, sr::kFocalRecalcPoints - 10).size(), 40u);
}

TEST(FocalRecalc, TooFewPointsWritesNothing) {
  // The model has three points and there are no pins, so the solve gets at most three pairs at
  // each key frame. Every frame is then skipped, and the pose stays unwritten.
  FakeStakerig t = makeTool();
  rg::MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2});
  t.geo = rg::Geo();
  t.geo.addMesh(b.mesh());
  ListStorage storage;
  FakeStakerigProjector projector(t);
  EXPECT_EQ(sr::recalcTransformationsWithPrevImagePoints(t, storage, projector, 1500.0f, 1400.0f, true, true), 0u);
  EXPECT_TRUE(t.writes.empty());
}
