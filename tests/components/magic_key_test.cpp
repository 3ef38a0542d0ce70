// The automatic keyframe through a small test node ("MagicKeyTest") whose
// adapter serves a rendered scene from memory: a photo-textured cube seen
// by a fixed camera, posed at keyframes 1 and 20 and moved at frame 10.
#include "components/magic_key.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/mesh_memory.h"
#include "core/math/geometry_math.h"
#include "ndk/Box.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/adjust/features/support/planar_scenes.h"
#include "tests/components/plugin/magic_key_probe.h"
#include "tests/support/scenes.h"

namespace {

using magickeytest::MagicKeyProbe;
using magickeytest::MagicKeyScene;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

constexpr int W = 480, H = 360;
constexpr double KF1 = 1.0, KF2 = 20.0, CURRENT = 10.0;
const char* const RIGGED_TEXT = "Object detection for rigged geo is not supported.";

// Object poses under the fixed camera: keyframe 1 and 20 and the truth at
// frame 10 (20 degrees and a shift away from keyframe 1).
struct Truth {
  rg::Geo cube = test::features::makeCube(1.0f);
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  std::map<double, glm::mat4> models;
  std::map<double, cv::Mat_<cv::Vec3f>> images;
};

const Truth* truth() {
  static const Truth* t = []() -> const Truth* {
    const cv::Mat_<cv::Vec3f> home = test::features::loadSampleRgb("home.jpg");
    const cv::Mat_<cv::Vec3f> graf = test::features::loadSampleRgb("graf1.png");
    const cv::Mat_<cv::Vec3f> starry = test::features::loadSampleRgb("starry_night.jpg");
    if (home.empty() || graf.empty() || starry.empty()) return nullptr;
    auto crop = [](const cv::Mat_<cv::Vec3f>& img, double x, double y) {
      const int side = std::min(img.cols, img.rows) / 2;
      return cv::Mat_<cv::Vec3f>(
          img(cv::Rect(int(x * (img.cols - side)), int(y * (img.rows - side)), side, side)).clone());
    };
    const std::vector<cv::Mat_<cv::Vec3f>> textures = {crop(home, 0.5, 1), crop(home, 0, 0.3),
                                                       crop(graf, 0, 1),   crop(graf, 1, 0),
                                                       crop(starry, 0, 0), crop(starry, 1, 1)};
    auto* s = new Truth;
    s->projection = test::features::cvPixelProjection(525.0f, W / 2.0f, H / 2.0f);
    s->view = test::features::lookAtPlane(0.0f, 0.0f, 0.0f, 7.0f, s->projection).view;
    const struct {
      double frame;
      float yaw, pitch, roll, distance;
    } poses[] = {{KF1, 30.0f, 25.0f, 0.0f, 7.0f},
                 {KF2, -35.0f, 20.0f, 0.0f, 7.0f},
                 {CURRENT, 10.0f, 35.0f, 8.0f, 6.5f}};
    for (const auto& p : poses) {
      const cn::scene::Mvp seen =
          test::features::lookAtPlane(p.yaw, p.pitch, p.roll, p.distance, s->projection);
      s->models[p.frame] = glm::inverse(s->view) * seen.view;
      s->images[p.frame] = test::features::renderQuadMesh(s->cube, textures, seen, W, H);
    }
    return s;
  }();
  return t;
}

class MagicKeyTest : public ::testing::Test {
 protected:
  explicit MagicKeyTest(TestHost::Options options = {}) : host(options) {
    host.loadPlugin(MAGIC_KEY_TEST_PLUGIN);
  }
  void SetUp() override {
    if (!truth()) GTEST_SKIP() << "opencv-doc samples are not installed";
    node = host.createNode("MagicKeyTest");
  }

  static MagicKeyProbe& probe(NodeRef n) { return dynamic_cast<MagicKeyProbe&>(*n->uiOp()); }
  MagicKeyProbe& probe() { return probe(node); }
  MagicKeyScene& scene() { return probe().scene(); }

  // The cube with its images, camera and the keyframe poses as knob keys.
  void fillScene(NodeRef n) {
    const Truth& t = *truth();
    MagicKeyScene& s = probe(n).scene();
    s.geo = t.cube;
    s.images = t.images;
    s.view = t.view;
    s.projection = t.projection;
    s.format = DD::Image::Format(W, H);
    setPose(n, KF1, t.models.at(KF1));
    setPose(n, KF2, t.models.at(KF2));
    probe(n).addKeyframe(KF1);
    probe(n).addKeyframe(KF2);
  }
  void setPose(NodeRef n, double frame, const glm::mat4& model) {
    const auto [angles, translation] = math::toEulerAnglesAndTranslation(model);
    for (int c = 0; c < 3; ++c) {
      host.knob(n, "translate")->set_value_at(translation[c], frame, c);
      host.knob(n, "rotate")->set_value_at(glm::degrees(angles[c]), frame, c);
    }
  }
  glm::mat4 poseAt(NodeRef n, double frame) {
    glm::vec3 r, t;
    for (int c = 0; c < 3; ++c) {
      t[c] = float(host.knob(n, "translate")->get_value_at(frame, c));
      r[c] = glm::radians(float(host.knob(n, "rotate")->get_value_at(frame, c)));
    }
    return math::toMat4(r, t);
  }
  int progressMessages(const std::string& text) {
    int count = 0;
    for (const auto& e : host.progress().log()) count += e.isMessage && e.message == text;
    return count;
  }
  long entries(NodeRef n, int kind) { return probe(n).cachedEntries(n, kind); }

  TestHost host;
  NodeRef node = nullptr;
};

TEST_F(MagicKeyTest, EmptySceneDoesNothing) {
  host.setFrame(CURRENT);
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(node, "magic_keyframe");
  EXPECT_TRUE(host.dialogs().log().empty());
  EXPECT_EQ(host.undoEntries().size(), undoBefore + 0);
  EXPECT_TRUE(scene().imageLoads.empty());
  EXPECT_EQ(progressMessages("Preparing geometry..."), 0);
  EXPECT_TRUE(probe().keyframes().empty());
}

TEST_F(MagicKeyTest, RiggedGeometryShowsTheDialogAndWritesNothing) {
  fillScene(node);
  scene().bones = 1;
  host.setFrame(CURRENT);
  host.press(node, "magic_keyframe");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_EQ(host.dialogs().log()[0].text, RIGGED_TEXT);
  EXPECT_TRUE(scene().imageLoads.empty());
  EXPECT_EQ(probe().keyframes(), (std::vector<double>{KF1, KF2}));
  EXPECT_FALSE(host.knob(node, "translate")->is_key_at(CURRENT));
}

TEST_F(MagicKeyTest, FindsTheMovedPoseAndWritesItInOneUndoStep) {
  fillScene(node);
  host.setFrame(CURRENT);
  const glm::mat4 start = poseAt(node, CURRENT);
  const glm::mat4& answer = truth()->models.at(CURRENT);
  const glm::mat4& view = truth()->view;
  ASSERT_GT(test::rotationErrorDeg(view * start, view * answer), 10.0);
  int overlayCalls = 0;
  probe().setCountingOverlay(&overlayCalls);
  const std::size_t undoBefore = host.undoEntries().size();

  host.press(node, "magic_keyframe");

  EXPECT_TRUE(host.dialogs().log().empty());
  const glm::mat4 found = poseAt(node, CURRENT);
  const double rotErr = test::rotationErrorDeg(view * found, view * answer);
  const double depth = -(view * answer)[3][2];
  const double transErr = test::translationError(view * found, view * answer);
  std::printf("magic keyframe on the textured cube: rotation error %.3f deg, translation error "
              "%.4f at depth %.2f\n",
              rotErr, transErr, depth);
  EXPECT_LT(rotErr, 1.0);
  EXPECT_LT(transErr, 0.01 * depth);
  EXPECT_EQ(probe().keyframes(), (std::vector<double>{KF1, CURRENT, KF2}));
  EXPECT_TRUE(host.knob(node, "translate")->is_key_at(CURRENT));
  EXPECT_TRUE(host.knob(node, "rotate")->is_key_at(CURRENT));
  EXPECT_EQ(host.undoEntries().size(), undoBefore + 1);
  EXPECT_TRUE(probe().hasOverlay());
  EXPECT_FALSE(probe().overlayIsCounting());
  EXPECT_EQ(progressMessages("Preparing geometry..."), 1);
  EXPECT_EQ(progressMessages("Detecting pose..."), 1);
  // Keyframe poses untouched.
  EXPECT_LT(test::rotationErrorDeg(poseAt(node, KF1), truth()->models.at(KF1)), 1e-3);

  // The stored overlay is the refined pose's edge responses: drawn in the
  // viewer's pass, its ticks lie on the object's image.
  std::string why;
  auto* gl = ndk::testing::GlContext::instance(&why);
  if (gl && gl->makeCurrent(W, H)) {
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    const glm::mat4 toNdc(2.0f / W, 0, 0, 0, 0, 2.0f / H, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1);
    glLoadMatrixf(&toNdc[0][0]);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    probe().setDebugInfoRendering(true);
    probe().doDebugRenderPass();
    probe().setDebugInfoRendering(false);
    std::vector<unsigned char> rgba(std::size_t(W) * H * 4);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glm::vec2 lo(1e9f), hi(-1e9f);
    for (const glm::vec3& p : truth()->cube.points()) {
      const glm::vec3 px = math::transform(p, truth()->projection * view * found);
      lo = glm::min(lo, glm::vec2(px));
      hi = glm::max(hi, glm::vec2(px));
    }
    int drawn = 0, onObject = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const unsigned char* p = &rgba[(std::size_t(y) * W + x) * 4];
        if (p[0] + p[1] + p[2] + p[3] == 0) continue;
        ++drawn;
        onObject += x >= lo.x - 4 && x <= hi.x + 4 && y >= lo.y - 4 && y <= hi.y + 4;
      }
    std::printf("debug overlay: %d pixels drawn, %d on the object\n", drawn, onObject);
    EXPECT_GT(drawn, 100);
    EXPECT_GE(onObject, drawn * 95 / 100);
  } else {
    std::printf("no offscreen OpenGL (%s): overlay drawing not checked\n", why.c_str());
  }

  // One undo takes the transformation keys and the keyframe back together.
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe().keyframes(), (std::vector<double>{KF1, KF2}));
  EXPECT_FALSE(host.knob(node, "translate")->is_key_at(CURRENT));
  EXPECT_FALSE(host.knob(node, "rotate")->is_key_at(CURRENT));
  EXPECT_LT(test::rotationErrorDeg(poseAt(node, CURRENT), start), 1e-3);
  ASSERT_TRUE(host.redo());
  ASSERT_EQ(probe().keyframes(), (std::vector<double>{KF1, CURRENT, KF2}));

  // A second press at the same frame, now a keyframe itself: mesh,
  // detection data and the other keyframes' edge data all come from the
  // caches, and the current frame gets no edge data of its own.
  const auto loads = scene().imageLoads;
  EXPECT_EQ(entries(node, 0), 3);  // keyframes 1 and 20 and the current frame
  EXPECT_EQ(entries(node, 1), 2);  // keyframes 1 and 20 only
  EXPECT_EQ(entries(node, 2), 1);
  host.press(node, "magic_keyframe");
  EXPECT_TRUE(host.dialogs().log().empty());
  EXPECT_EQ(progressMessages("Preparing geometry..."), 1);
  EXPECT_EQ(progressMessages("Detecting pose..."), 2);
  EXPECT_EQ(scene().imageLoads[KF1], loads.at(KF1));
  EXPECT_EQ(scene().imageLoads[KF2], loads.at(KF2));
  EXPECT_EQ(entries(node, 0), 3);
  EXPECT_EQ(entries(node, 1), 2);
  EXPECT_EQ(entries(node, 2), 1);

}

// The same background on a format whose area starts at a corner off the
// origin (a window of a larger picture): the camera's projection maps onto
// the host's pixel numbers, the corner included, while the image loads
// from the corner. The pose is found as on a format at the origin.
TEST_F(MagicKeyTest, FindsTheSamePoseOnAFormatOffTheOrigin) {
  const glm::mat4& answer = truth()->models.at(CURRENT);
  const glm::mat4& view = truth()->view;
  fillScene(node);
  host.setFrame(CURRENT);
  host.press(node, "magic_keyframe");
  ASSERT_TRUE(host.dialogs().log().empty());
  const glm::mat4 atOrigin = poseAt(node, CURRENT);
  ASSERT_LT(test::rotationErrorDeg(view * atOrigin, view * answer), 1.0);

  for (const glm::ivec2 corner : {glm::ivec2(150, 90), glm::ivec2(-40, 25)}) {
    SCOPED_TRACE(corner.x);
    const NodeRef other = host.createNode("MagicKeyTest");
    fillScene(other);
    MagicKeyScene& s = probe(other).scene();
    s.format = DD::Image::Format(DD::Image::Box(corner.x, corner.y, corner.x + W, corner.y + H));
    s.projection = glm::translate(glm::mat4(1.0f), glm::vec3(float(corner.x), float(corner.y), 0.0f)) *
                   truth()->projection;
    host.press(other, "magic_keyframe");
    EXPECT_TRUE(host.dialogs().log().empty());
    // As close to the truth as on a format at the origin (the pose found
    // there is within a fraction of a degree; a corner left out of the
    // projection puts it 10 degrees and more away).
    const glm::mat4 found = poseAt(other, CURRENT);
    EXPECT_LT(test::rotationErrorDeg(view * found, view * answer), 1.0);
    EXPECT_LT(test::translationError(view * found, view * answer), 0.01 * -(view * answer)[3][2]);
  }
}

// The detection data, the refinement and the edge data ask for the same
// frames again; the host reads each background once per press.
TEST_F(MagicKeyTest, AFirstPressReadsEachBackgroundOnce) {
  fillScene(node);
  host.setFrame(CURRENT);
  host.press(node, "magic_keyframe");
  ASSERT_TRUE(host.dialogs().log().empty());
  const MagicKeyScene& s = scene();
  EXPECT_EQ(s.imageLoads.at(CURRENT), 1);
  int keyframesRead = 0;
  for (const double k : {KF1, KF2}) {
    SCOPED_TRACE(k);
    const auto it = s.imageLoads.find(k);
    const int reads = it == s.imageLoads.end() ? 0 : it->second;
    EXPECT_LE(reads, 1);
    keyframesRead += reads;
  }
  EXPECT_GE(keyframesRead, 1);
}

TEST_F(MagicKeyTest, EachInputChangesOnlyTheKeysItEnters) {
  fillScene(node);
  host.setFrame(CURRENT);
  MagicKeyProbe& mk = probe();
  ASSERT_TRUE(mk.loadEdjustingKeyFrameDataAt(1));
  ASSERT_TRUE(mk.loadEdjustingKeyFrameDataAt(20));
  ASSERT_EQ(progressMessages("Preparing geometry..."), 1);
  MagicKeyScene& s = scene();

  // Each row changes one input (cumulatively) and says which keyframes'
  // edge data must be rebuilt and whether the mesh is.
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<double> rebuilt;
    bool newMesh;
  } cases[] = {
      {"nothing", [] {}, {}, false},
      {"camera at keyframe 20", [&] { s.views[KF2] = glm::translate(s.view, glm::vec3(0.01f, 0, 0)); },
       {KF2}, false},
      {"object pose at keyframe 1",
       [&] { host.knob(node, "translate")->set_value_at(0.02, KF1, 0); }, {KF1}, false},
      {"2D mask at keyframe 1",
       [&] { s.masks[KF1] = cv::Mat_<unsigned char>(H, W, static_cast<unsigned char>(0)); }, {KF1},
       false},
      {"background at keyframe 20", [&] { ++s.imageVersions[KF2]; }, {KF2}, false},
      {"one more ignored face", [&] { s.ignoredFaces.add(0); }, {KF1, KF2}, true},
  };
  int meshes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto loads = s.imageLoads;
    ASSERT_TRUE(mk.loadEdjustingKeyFrameDataAt(1));
    ASSERT_TRUE(mk.loadEdjustingKeyFrameDataAt(20));
    for (const double k : {KF1, KF2}) {
      const bool rebuilt = std::find(c.rebuilt.begin(), c.rebuilt.end(), k) != c.rebuilt.end();
      EXPECT_EQ(s.imageLoads[k] - (loads.count(k) ? loads.at(k) : 0), rebuilt ? 1 : 0) << k;
    }
    meshes += c.newMesh;
    EXPECT_EQ(progressMessages("Preparing geometry..."), meshes);
  }
}

TEST_F(MagicKeyTest, NotFoundWritesNothingAndKeepsTheOldOverlay) {
  fillScene(node);
  host.setFrame(CURRENT);
  // A featureless current frame and the object far to the side there: the
  // features find nothing and the engine refuses the start pose as outside
  // the view.
  scene().images[CURRENT] = cv::Mat_<cv::Vec3f>(H, W, cv::Vec3f(0.5f, 0.5f, 0.5f));
  setPose(node, CURRENT, glm::inverse(truth()->view) * glm::translate(glm::mat4(1.0f), glm::vec3(60, 0, -7)));
  int overlayCalls = 0;
  probe().setCountingOverlay(&overlayCalls);
  const std::size_t undoBefore = host.undoEntries().size();
  const glm::mat4 before = poseAt(node, CURRENT);

  host.press(node, "magic_keyframe");

  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].text, "Object is outside the field of view!");
  EXPECT_EQ(host.undoEntries().size(), undoBefore);
  EXPECT_EQ(probe().keyframes(), (std::vector<double>{KF1, KF2}));
  EXPECT_LT(test::rotationErrorDeg(poseAt(node, CURRENT), before), 1e-4);
  EXPECT_LT(test::translationError(poseAt(node, CURRENT), before), 1e-4);
  ASSERT_TRUE(probe().overlayIsCounting());
  MagicKeyProbe& mk = probe();
  mk.doDebugRenderPass();
  EXPECT_EQ(overlayCalls, 0);  // debug-info rendering is off
  mk.setDebugInfoRendering(true);
  mk.doDebugRenderPass();
  EXPECT_EQ(overlayCalls, 1);
  mk.clearDebugRenderPass();
  mk.doDebugRenderPass();
  EXPECT_EQ(overlayCalls, 1);
  EXPECT_FALSE(probe().hasOverlay());

  // The keyframes' detection data are cached: a press after a 2D mask
  // appeared at keyframe 1 recomputes that keyframe's only.
  const auto loads = scene().imageLoads;
  scene().masks[KF1] = cv::Mat_<unsigned char>(H, W, static_cast<unsigned char>(0));
  host.press(node, "magic_keyframe");
  EXPECT_EQ(scene().imageLoads[KF1], loads.at(KF1) + 1);
  EXPECT_EQ(scene().imageLoads[KF2], loads.at(KF2));
  EXPECT_EQ(host.dialogs().log().size(), 2u);

  // The current frame alone as keyframe: the engine gets no keyframe, so
  // nothing of frames 1 and 20 is asked for.
  probe().removeKeyframe(KF1);
  probe().removeKeyframe(KF2);
  probe().addKeyframe(CURRENT);
  scene().imageLoads.clear();
  host.press(node, "magic_keyframe");
  EXPECT_EQ(scene().imageLoads.count(KF1), 0u);
  EXPECT_EQ(scene().imageLoads.count(KF2), 0u);
  EXPECT_EQ(host.dialogs().log().size(), 3u);
}

TEST_F(MagicKeyTest, DebugPassDrawsWithViewTimesModelAtTheCurrentFrame) {
  fillScene(node);
  scene().views[CURRENT] = glm::translate(truth()->view, glm::vec3(0.5f, 0.0f, 0.0f));
  host.setFrame(CURRENT);
  int calls = 0;
  glm::mat4 matrices[2];
  probe().setCountingOverlay(&calls, matrices);
  probe().setDebugInfoRendering(true);
  probe().doDebugRenderPass();
  ASSERT_EQ(calls, 1);
  const glm::mat4 expected = scene().views[CURRENT] * poseAt(node, CURRENT);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      EXPECT_FLOAT_EQ(matrices[0][c][r], expected[c][r]) << c << r;
      EXPECT_FLOAT_EQ(matrices[1][c][r], truth()->projection[c][r]) << c << r;
    }
}

TEST_F(MagicKeyTest, CancelledStagesWriteNothingAndSayNothing) {
  for (const char* stage : {"Preparing geometry...", "Detecting pose..."}) {
    SCOPED_TRACE(stage);
    NodeRef n = host.createNode("MagicKeyTest");
    fillScene(n);
    host.setFrame(CURRENT);
    host.progress().clearRules();
    host.progress().cancelOnMessage(stage);
    const std::size_t undoBefore = host.undoEntries().size();
    host.press(n, "magic_keyframe");
    EXPECT_TRUE(host.dialogs().log().empty());
    EXPECT_EQ(host.undoEntries().size(), undoBefore);
    EXPECT_EQ(probe(n).keyframes(), (std::vector<double>{KF1, KF2}));
    EXPECT_FALSE(host.knob(n, "translate")->is_key_at(CURRENT));
    EXPECT_FALSE(probe(n).hasOverlay());
    // A cancelled mesh is not kept; a cancelled detection keeps its mesh.
    EXPECT_EQ(entries(n, 2), std::string(stage) == "Preparing geometry..." ? 0 : 1);
  }
  host.progress().clearRules();
}

TEST_F(MagicKeyTest, UnreadableBackgroundIsShownOnceAndNothingIsWritten) {
  fillScene(node);
  host.setFrame(CURRENT);
  scene().unreadable.insert(KF1);
  const std::size_t undoBefore = host.undoEntries().size();
  EXPECT_NO_THROW(host.press(node, "magic_keyframe"));
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_EQ(host.dialogs().log()[0].text, "Image loading error");
  EXPECT_EQ(host.undoEntries().size(), undoBefore);
  EXPECT_EQ(probe().keyframes(), (std::vector<double>{KF1, KF2}));
  EXPECT_FALSE(host.knob(node, "translate")->is_key_at(CURRENT));
  EXPECT_FALSE(probe().hasOverlay());
  // The tracker's direct use gets the exception.
  try {
    probe().loadEdjustingKeyFrameDataAt(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Image loading error");
  }
}

// A dense mesh (a sphere of 20,480 triangles, above edges::kViewTableFaces)
// gets the edge mesh without the per-view tables, as the engine program
// builds it; the cube keeps its tables. A budget below what the mesh needs
// refuses it before any work: the press shows the faces, points and the
// memory in the node's warning and writes nothing, and the tracker's
// direct use gets the same error.
TEST_F(MagicKeyTest, ADenseMeshGoesWithoutViewTablesAndOneTooLargeIsRefusedBeforeWork) {
  fillScene(node);
  host.setFrame(CURRENT);
  EXPECT_EQ(probe().edgeMeshViewTables(), 1);

  MagicKeyScene& s = scene();
  s.geo = test::makeSphere(5, 1.0f);
  ++s.geometryVersion;
  ASSERT_GT(s.geo.facesCount(), edges::kViewTableFaces);
  EXPECT_EQ(probe().edgeMeshViewTables(), 0);

  s.geo = test::makeSphere(5, 1.1f);  // not in the cache
  ++s.geometryVersion;
  const std::uint64_t need = edges::meshBytes(s.geo);
  ASSERT_LT(need, 64u << 20);  // a few hundred bytes a face, not 15 KB
  probe().setMeshMemoryBudget(need - 1);
  const int preparing = progressMessages("Preparing geometry...");
  const std::size_t undoBefore = host.undoEntries().size();
  EXPECT_NO_THROW(host.press(node, "magic_keyframe"));
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  const std::string text = host.dialogs().log()[0].text;
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_NE(text.find(std::to_string(s.geo.facesCount()) + " faces and " +
                      std::to_string(s.geo.pointsCount()) + " points"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("edge refinement needs about"), std::string::npos) << text;
  EXPECT_EQ(progressMessages("Preparing geometry..."), preparing);
  EXPECT_EQ(host.undoEntries().size(), undoBefore);
  EXPECT_FALSE(host.knob(node, "translate")->is_key_at(CURRENT));
  EXPECT_THROW(probe().loadEdjustingKeyFrameDataAt(1), std::exception);

  probe().setMeshMemoryBudget(need);
  EXPECT_EQ(probe().edgeMeshViewTables(), 0);
}

class MagicKeyReusedHandlesTest : public MagicKeyTest {
 protected:
  MagicKeyReusedHandlesTest() : MagicKeyTest(options()) {}
  static TestHost::Options options() {
    TestHost::Options o;
    o.reuseNodeHandles = true;
    o.extraOpCopies = 1;
    return o;
  }
};

TEST_F(MagicKeyReusedHandlesTest, ANodeAtADeletedNodesAddressStartsWithEmptyCaches) {
  fillScene(node);
  host.setFrame(CURRENT);
  ASSERT_TRUE(probe().loadEdjustingKeyFrameDataAt(1));
  ASSERT_EQ(entries(node, 2), 1);
  ASSERT_EQ(entries(node, 1), 1);
  NodeRef witness = host.createNode("MagicKeyTest");

  // The host drops op copies now and then: the caches stay with the node.
  host.collectOpCopies();
  EXPECT_EQ(entries(node, 2), 1);
  EXPECT_EQ(entries(node, 1), 1);

  const void* oldAddress = node;
  host.deleteNode(node);
  for (int kind = 0; kind < 3; ++kind)
    EXPECT_EQ(probe(witness).cachedEntries(oldAddress, kind), -1) << kind;

  NodeRef reborn = host.createNode("MagicKeyTest");
  ASSERT_EQ(static_cast<const void*>(reborn), oldAddress);
  for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(entries(reborn, kind), 0) << kind;
  // Same content: the mesh is built again (memory only), the edge data
  // comes from the host disk cache, not from the image.
  fillScene(reborn);
  ASSERT_TRUE(probe(reborn).loadEdjustingKeyFrameDataAt(1));
  EXPECT_EQ(progressMessages("Preparing geometry..."), 2);
  EXPECT_EQ(probe(reborn).scene().imageLoads.count(KF1), 0u);
  EXPECT_EQ(entries(reborn, 1), 1);
}

}  // namespace
