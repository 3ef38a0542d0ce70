// A user's session with the "Formtrail" node on a rigged clip: the skinned
// FBX read by "ReadRiggedGeo", rendered with two bones turning, analysed
// with "analyse", keyed at its first frame, the bones that do not move
// fixed in the bone table, and tracked to the end through the rigged
// solve; the bones are read back from the bone table as the user sees them
// and checked against the truth and against the engine alone on the same
// analysis file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "ndk/Table_KnobI.h"
#include "ndk/testing/TestHost.h"
#include "rig/scene_holder_knob.h"
#include "rig/transformations_table_knob.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "tests/trackers/support/rig_clip.h"
#include "tools/session/sources.h"
#include "trackers/formtrail_node.h"
#include "trackers/formtrail_node_adapters.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using trackers::FormtrailNode;
using trackers::test::RigClip;

constexpr int kFrames = 24;

// The body seen from the front, a little from above and the side, turning
// 10 degrees and drifting while "Bone.005" and "Bone.012" turn 12 degrees
// each about their z axes (bending the body in its own plane).
const RigClip& rigClip() {
  static const RigClip clip = [] {
    ot::tracking::test::ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = kFrames;
    o.totalRotationDeg = 10.0;
    o.depth = 2.4f;
    o.startPitch = 0.4f;
    o.startYaw = -0.3f;
    return trackers::test::renderRigClip(o, 12.0);
  }();
  return clip;
}

// The fixed degrees of freedom in the tracker's order (the global six, then
// six per bone: rx, ry, rz, tx, ty, tz): only the global transform and the
// z rotations of `free` move.
std::vector<bool> onlyZRotationsFree(std::size_t bones, const std::vector<std::size_t>& free) {
  std::vector<bool> fixed(6 + 6 * bones, true);
  for (int i = 0; i < 6; ++i) fixed[std::size_t(i)] = false;
  for (const std::size_t b : free) fixed[6 + 6 * b + 2] = false;
  return fixed;
}

// The engine alone, driven as the node drives it: the keyframe's
// transforms given, each later frame's geometry posed by the bones tracked
// there (as the node's bone table keeps them).
class RigClient : public ot::tracking::ExecutorClient {
 public:
  using Transform = std::pair<glm::vec3, glm::vec3>;
  RigClient(const rg::SceneHolder& rig, std::vector<Transform> key, const glm::mat4& projection,
            std::vector<bool> fixed)
      : rig_(rig),
        key_(std::move(key)),
        projection_(projection),
        fixed_(std::move(fixed)),
        posed_(rig) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  std::vector<bool> fixedDoF() override { return fixed_; }
  const rg::Geo& transformedGeoAt(int frame) override {
    const std::vector<Transform> t = transformsAt(frame);
    for (std::size_t b = 0; b + 1 < t.size(); ++b) {
      Transform bone = t[1 + b];
      // As the bone table keeps a tracked angle: in single-precision
      // degrees, read back as radians.
      for (int i = 0; i < 3; ++i)
        bone.first[i] = glm::radians(float(double(glm::degrees(bone.first[i]))));
      posed_.setBoneTransformation(b, math::toMat4(bone));
    }
    return posed_.transformedGeo();
  }
  const rg::SceneHolder& sceneHolder() override { return rig_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    a.transforms = transformsAt(frame);
    a.projectionScale = projection_[0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    results[frame] = r;
  }
  void onTrackedMetricAt(int, float) override {}

  // Tracked, or the keyframe's where the frame was not tracked.
  std::vector<Transform> transformsAt(int frame) const {
    const auto found = results.find(frame);
    return found != results.end() ? found->second.transforms : key_;
  }

  std::map<int, ot::tracking::ExecutorResult> results;

 private:
  rg::SceneHolder rig_;
  std::vector<Transform> key_;
  glm::mat4 projection_;
  std::vector<bool> fixed_;
  rg::SceneHolder posed_;
};

// The rotation of a transform whose axes are scaled (the rig's bones carry
// the file's unit scale).
glm::mat4 withoutScale(const glm::mat4& m) {
  glm::mat4 out(1.0f);
  for (int c = 0; c < 3; ++c) out[c] = glm::vec4(glm::normalize(glm::vec3(m[c])), 0.0f);
  return out;
}

// Largest difference between the elements of two transforms' rotations.
float rotationDiff(const glm::mat4& a, const glm::mat4& b) {
  float d = 0.0f;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) d = std::max(d, std::fabs(a[c][r] - b[c][r]));
  return d;
}

class FormtrailNodeRig : public ::testing::Test {
 protected:
  FormtrailNodeRig() { host.loadPlugin(CORVANTA_PLUGIN); }
  void SetUp() override {
    if (!ot::tracking::test::realDataInstalled() || !fs::exists(trackers::test::kRigPath))
      GTEST_SKIP() << "real data is not installed";
    dir = trackers::test::makeTestDir("corvanta_formtrail_rig");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // "ReadRiggedGeo" on "geo", the clip on "bg", the camera on "cam"; the
  // clip analysed with the node's own settings.
  void connectAndAnalyse(const RigClip& rig) {
    analysis = (dir / "rig.zip").string();
    NodeRef reader = host.createNode("ReadRiggedGeo");
    host.setText(reader, "file_name", trackers::test::kRigPath);
    trackers::test::ClipSceneInputs inputs;
    inputs.geometry = reader;
    inputs.nearPlane = 0.1 * double(rig.radius);
    inputs.farPlane = 100.0 * double(rig.radius);
    node = trackers::test::makeClipScene(host, rig.clip, analysis, inputs).node;
    host.openPanel(node, true);
    host.select(node, true);
    host.setFrame(0);
    ot::session::answerAnalysisPrompt(host,
                                      [](NodeRef) { return "0-" + std::to_string(kFrames - 1); });
    host.press(node, "analyse");
  }

  FormtrailNode& op() { return trackers::test::formtrailOp(node); }
  int rowOf(std::size_t bone) {
    return *op().transformRiggedGeo().sceneHolderKnob()->rowOfBone(bone);
  }

  // The bone's local transform at the frame as its table row shows it
  // (rotations in degrees).
  glm::mat4 tableBoneAt(std::size_t bone, int frame) {
    const DD::Image::Table_KnobI& table = host.table(node, "bone_transformations").table();
    const int row = rowOf(bone);
    const auto cell = [&](int column) { return table.valueAt(row, column, frame); };
    const glm::vec3 rotation(glm::radians(cell(ui_strings::COL_R_X_IDX)),
                             glm::radians(cell(ui_strings::COL_R_Y_IDX)),
                             glm::radians(cell(ui_strings::COL_R_Z_IDX)));
    const glm::vec3 translation(cell(ui_strings::COL_T_X_IDX), cell(ui_strings::COL_T_Y_IDX),
                                cell(ui_strings::COL_T_Z_IDX));
    return math::toMat4(rotation, translation);
  }

  void fixAsTheUserDoes(const RigClip& rig);
  RigClient trackWithNodeAndEngine(const RigClip& rig);
  void expectTheEnginesPoses(const RigClient& engine);

  TestHost host;
  fs::path dir;
  std::string analysis;
  NodeRef node = nullptr;
};

// The user's fixes in the bone table: the bones that do not move, and the
// twist and out-of-plane rotation (x, y) of the two that bend in the
// body's plane.
void FormtrailNodeRig::fixAsTheUserDoes(const RigClip& rig) {
  const std::size_t bones = op().transformRiggedGeo().sceneHolder().getBonesCount();
  std::vector<int> still;
  for (std::size_t b = 0; b < bones; ++b)
    if (b != rig.bones[0] && b != rig.bones[1]) still.push_back(rowOf(b));
  host.table(node, "bone_transformations").selectRows(still);
  host.press(node, "fix_selected");
  for (const std::size_t b : rig.bones) {
    host.table(node, "bone_transformations")
        .editCell(rowOf(b), ui_strings::COL_R_X_IDX + 1, 1.0)
        .editCell(rowOf(b), ui_strings::COL_R_Y_IDX + 1, 1.0);
  }
}

// Keys frame 0 at the truth, adds it as a keyframe on the toolbar, presses
// "track_to_end", then runs the engine alone on the node's analysis file
// with the node's scene, keyframe transforms, camera, settings and fixed
// degrees of freedom.
RigClient FormtrailNodeRig::trackWithNodeAndEngine(const RigClip& rig) {
  trackers::test::keyPose(host, node, 0, rig.clip.models[0]);
  rrg::TransformRiggedGeo& trg = op().transformRiggedGeo();
  const rg::SceneHolder scene = trg.sceneHolder();
  const std::vector<RigClient::Transform> key = trg.allTransformationsAt(0);
  trackers::FormtrailAdapter<FormtrailNode> adapter(op());
  const std::vector<bool> fixed = adapter.fixedDoF();
  host.dialogs().clear();
  host.press(node, "track_to_end");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << d.type << " " << d.text;

  ot::precalc::Loader loader(analysis);
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, rig.clip.width, rig.clip.height}, rg::FaceIdSet(),
      op().trackingController().focalLengthEstimation(), adapter.backFaceCulling(),
      op().trackingController().smoothingCoeffs(), nullptr);
  RigClient engine(scene, key, adapter.cameraProjMatAt(0), fixed);
  EXPECT_TRUE(executor.doTracking(0, kFrames, engine, false, false).completed);
  return engine;
}

// The node keys what the engine alone finds.
void FormtrailNodeRig::expectTheEnginesPoses(const RigClient& engine) {
  rrg::TransformRiggedGeo& trg = op().transformRiggedGeo();
  const std::size_t bones = trg.sceneHolder().getBonesCount();
  for (int f = 1; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(engine.results.count(f), 1u);
    const std::vector<RigClient::Transform>& alone = engine.results.at(f).transforms;
    ASSERT_EQ(alone.size(), 1 + bones);
    // Up to the rounding of the knobs, which keep angles in degrees.
    const glm::mat4 global = trg.globalTransformationMatAt(f);
    EXPECT_LT(rotationDiff(global, math::toMat4(alone[0])), 1e-6f);
    EXPECT_LT(glm::length(glm::vec3(global[3]) - alone[0].second),
              1e-6f * glm::length(alone[0].second));
    for (std::size_t b = 0; b < bones; ++b) {
      const glm::mat4 expected = math::toMat4(alone[1 + b]);
      EXPECT_LT(rotationDiff(trg.boneTransformationMatAt(f, b), expected), 1e-6f) << "bone " << b;
    }
  }
}

// The user fixes what does not move: the two bones are found within the
// engine's own tolerance on its rigged truth clip, written to the bone
// table at every frame, and the others keep their rest transforms.
// Measured: global rotation within 1.8 degrees (0.12 and 0.22 at frames 1
// and 2) and 0.4 % of the distance, bones within 2.0 degrees of their truth
// (0.45 at frames 1 and 2), their poses in the camera within 2.2 degrees.
TEST_F(FormtrailNodeRig, TwoTurningBonesAreTrackedIntoTheBoneTable) {
  const RigClip& rig = rigClip();
  connectAndAnalyse(rig);
  rrg::TransformRiggedGeo& trg = op().transformRiggedGeo();
  const std::size_t bones = trg.sceneHolder().getBonesCount();
  ASSERT_EQ(bones, 14u);
  // The node reads the rig as the clip was made from it: the same rest
  // surface, and at frame 0 (no bend yet) the table shows the truth.
  const rg::Geo& rest = trg.transformedGeoAt(0);
  ASSERT_EQ(rest.pointsCount(), rig.clip.geo.pointsCount());
  for (std::size_t i = 0; i < rest.pointsCount(); ++i)
    ASSERT_LT(glm::length(rest.point(i) - rig.clip.geo.point(i)), 1e-4f * rig.radius) << i;
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_LT(rotationDiff(tableBoneAt(rig.bones[k], 0), rig.boneLocals[0][k]), 1e-5f);

  fixAsTheUserDoes(rig);
  ASSERT_EQ(trackers::FormtrailAdapter<FormtrailNode>(op()).fixedDoF(),
            onlyZRotationsFree(bones, {rig.bones[0], rig.bones[1]}));
  const RigClient engine = trackWithNodeAndEngine(rig);
  expectTheEnginesPoses(engine);

  rg::SceneHolder posed = rig.holder;
  rg::SceneHolder truth = rig.holder;
  for (int f = 1; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const glm::mat4& model = rig.clip.models[std::size_t(f)];
    const glm::mat4 global = trg.globalTransformationMatAt(f);
    EXPECT_TRUE(trg.isGlobalTransformationKeyAt(f));
    const double globalErr = ::test::rotationErrorDeg(global, model);
    const double depthErr =
        ::test::translationError(global, model) / double(glm::length(glm::vec3(model[3])));
    EXPECT_LT(globalErr, f <= 2 ? 1.0 : 5.5);
    EXPECT_LT(depthErr, 0.03);
    for (std::size_t b = 0; b < bones; ++b) posed.setBoneTransformation(b, tableBoneAt(b, f));
    std::printf("rigged FBX frame %2d: global %.3f deg, %.3f %% of distance", f, globalErr,
                100.0 * depthErr);
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t b = rig.bones[k];
      const glm::mat4& boneTruth = rig.boneLocals[std::size_t(f)][k];
      truth.setBoneTransformation(b, boneTruth);
      const glm::mat4 local = tableBoneAt(b, f);
      const double boneErr = ::test::rotationErrorDeg(local, boneTruth);
      // The bone in the camera: global, chain and bone together.
      const double inCameraErr =
          ::test::rotationErrorDeg(global * withoutScale(posed.getBoneGlobalTransform(b)),
                                   model * withoutScale(truth.getBoneGlobalTransform(b)));
      std::printf(", %s %.3f deg (in the camera %.3f)", rig.holder.getBoneName(b).c_str(), boneErr,
                  inCameraErr);
      EXPECT_LT(boneErr, f <= 2 ? 1.0 : 5.0) << rig.holder.getBoneName(b);
      EXPECT_LT(inCameraErr, 2.5) << rig.holder.getBoneName(b);
      EXPECT_TRUE(host.table(node, "bone_transformations")
                      .table()
                      .isKeyAt(rowOf(b), ui_strings::COL_R_Z_IDX, f));
    }
    std::printf("\n");
    for (std::size_t b = 0; b < bones; ++b) {
      if (b == rig.bones[0] || b == rig.bones[1]) continue;
      EXPECT_LT(rotationDiff(tableBoneAt(b, f), rig.holder.getBoneLocalTransform(b)), 1e-4f)
          << "bone " << b;
    }
  }
}

// With every bone's rotation free (the table's default) the run drifts:
// the twist of the thin body's bones about their own axes barely shows in
// the images, and the twelve bones that do not move turn with the two that
// do. Measured at the last frame: global rotation 17 degrees off, the two
// bending bones 54 and 46, still bones up to 72. The engine alone drifts
// the same way: the node keys exactly its poses.
TEST_F(FormtrailNodeRig, WithEveryBoneFreeTheNodeKeysTheEnginesPoses) {
  const RigClip& rig = rigClip();
  connectAndAnalyse(rig);
  const RigClient engine = trackWithNodeAndEngine(rig);
  expectTheEnginesPoses(engine);
  // How far the run drifts: the global transform, the two bending bones
  // and the worst of the still ones, at the last frame.
  rrg::TransformRiggedGeo& trg = op().transformRiggedGeo();
  const int last = kFrames - 1;
  double still = 0.0;
  for (std::size_t b = 0; b < trg.sceneHolder().getBonesCount(); ++b) {
    if (b == rig.bones[0] || b == rig.bones[1]) continue;
    still = std::max(
        still, ::test::rotationErrorDeg(tableBoneAt(b, last), rig.holder.getBoneLocalTransform(b)));
  }
  std::printf(
      "rigged FBX, every bone free, frame %d: global %.3f deg, %s %.3f deg, %s %.3f deg, "
      "still bones up to %.3f deg\n",
      last, ::test::rotationErrorDeg(trg.globalTransformationMatAt(last), rig.clip.models.back()),
      rig.holder.getBoneName(rig.bones[0]).c_str(),
      ::test::rotationErrorDeg(tableBoneAt(rig.bones[0], last), rig.boneLocals.back()[0]),
      rig.holder.getBoneName(rig.bones[1]).c_str(),
      ::test::rotationErrorDeg(tableBoneAt(rig.bones[1], last), rig.boneLocals.back()[1]), still);
}

}  // namespace
