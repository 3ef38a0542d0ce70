// The "Mientrail" node through the headless host with the product plug-in
// and the generator's face data: its inputs, the face input (reloads,
// scale, wrong faces), the geometry output and its hashes, the keyframe and
// result writers (expression keyed with the pose, face pins of the removed
// keyframe only), the tracking controller's and the drawing's views of the
// node, inputs read at another frame, and the grey plate the tracking
// engine reads.
#include "trackers/mientrail_node.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/hx/animated_pins_storage.h"
#include "core/hx/pin.h"
#include "components/image_input.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model.h"
#include "facetool/face_stakerig_knob.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Format.h"
#include "ndk/Geometry.h"
#include "ndk/Iop.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "trackers/mientrail_node_adapters.h"
#include "trackers/te_clients.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;
using trackers::MientrailNode;

constexpr int kW = 64;
constexpr int kH = 48;

// A plate whose red level tells the frame.
cv::Mat plate(double frame) {
  return cv::Mat(kH, kW, CV_32FC4, cv::Scalar(0.001 * frame, 0.2, 0.3, 1.0));
}

// What the face source on "geo" gives now; a test edits it and touches
// the source.
struct FaceSource {
  rg::Geo face;
  glm::mat4 matrix{1.0f};
  bool secondObject = false;
};

TestGeometry toSource(const FaceSource& s) {
  TestGeometry g = trackers::test::toTestGeometry(s.face);
  g.matrix = s.matrix;
  if (s.secondObject)
    g.extra = [](DD::Image::GeometryList& out, int) {
      out.add_object(1);
      DD::Image::PointList* p = out.writable_points(1);
      p->resize(3);
      (*p)[0] = {0.0f, 0.0f, 0.0f};
      (*p)[1] = {1.0f, 0.0f, 0.0f};
      (*p)[2] = {0.0f, 1.0f, 0.0f};
      auto* triangle = new DD::Image::Polygon(3, true);
      for (unsigned v = 0; v < 3; ++v) triangle->vertex(v) = v;
      out.add_primitive(1, triangle);
    };
  return g;
}

class MientrailNodeTest : public ::testing::Test {
 protected:
  MientrailNodeTest() {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
  }

  void SetUp() override {
    model = std::make_unique<mn::FaceModel>(
        mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath()));
    source->face = model->geo().geo;
    bg = host.imageSource(plate, DD::Image::Format(kW, kH), {1, 100});
    std::shared_ptr<FaceSource> s = source;
    geo = host.geometrySource([s](double) { return toSource(*s); });
    cam = host.cameraSource([](double) { return facetest::cameraFacingTheHead(60.0f); });
    node = host.createNode("Mientrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.setFrame(10.0);
    host.geometryAt(node, 10.0);
  }

  // Writes made here through the adapters record their knobs into the
  // plug-in module's own undo grouping (the knobs are the module's): a
  // command of the node that opens an undo step closes that group while
  // the knobs still live.
  void TearDown() override {
    if (node) host.press(node, "unbreak_rotation");
  }

  MientrailNode& op() {
    EXPECT_STREQ(node->uiOp()->Class(), "Mientrail");
    return *static_cast<MientrailNode*>(node->uiOp());
  }

  // The face source now gives `edit` of its state, and the host has
  // evaluated the node since. (The face input's reads run in the plug-in:
  // the face-model version table is the plug-in's, read from the data
  // directory named when it loaded; the test program's own copy of the
  // library was loaded before that directory existed.)
  template <typename Edit>
  void editFace(Edit edit) {
    edit(*source);
    host.touchSource(geo);
    host.geometryAt(node, host.frame());
  }

  hx::detail::AnimatedPinsStorage& pins() {
    return static_cast<mn::sr::FaceEmotionsKnob*>(op().stakerigComponent().pinKnob())
        ->storage()
        .pinsStorage();
  }

  std::map<std::string, std::string> warnings() {
    std::map<std::string, std::string> out;
    for (const auto& [key, warning] : op().warningsManager().activeWarnings())
      out[key] = warning.text;
    return out;
  }

  // The node's six group hashes at the current frame.
  std::vector<DD::Image::Hash> groupHashes() {
    op().computeGeometryHashes();
    std::vector<DD::Image::Hash> out;
    for (int g = 0; g < DD::Image::Group_Last; ++g) out.push_back(op().hash(g));
    return out;
  }

  std::unique_ptr<mn::FaceModel> model;
  std::shared_ptr<FaceSource> source = std::make_shared<FaceSource>();
  TestHost host;
  NodeRef bg = nullptr;
  NodeRef geo = nullptr;
  NodeRef cam = nullptr;
  NodeRef node = nullptr;
};

TEST_F(MientrailNodeTest, InputsAreLabelledTypedAndNotSplit) {
  char buffer[64] = {0};
  const char* const labels[] = {"bg", "geo", "cam", "tex", "mask"};
  for (int input = 0; input < 5; ++input) {
    SCOPED_TRACE(input);
    EXPECT_STREQ(op().input_label(input, buffer), labels[input]);
    EXPECT_EQ(op().split_input(input), 1);
  }
  EXPECT_EQ(op().minimum_inputs(), 5);
  EXPECT_EQ(op().maximum_inputs(), 5);
  EXPECT_EQ(op().optional_input(), 1);
  for (int input : {0, 1, 2, 3, 4}) EXPECT_FALSE(op().test_input(input, nullptr)) << input;
  // A camera is no image, an image no camera and no face.
  EXPECT_THROW(host.connect(node, 0, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 4, cam), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 2, bg), ndk::testing::HostError);
  EXPECT_THROW(host.connect(node, 1, bg), ndk::testing::HostError);
  EXPECT_EQ(op().getInput(1), geo->uiOp());
  EXPECT_EQ(std::string(op().node_help()).rfind("Mientrail  version ", 0), 0u);
  EXPECT_NE(std::string(op().node_help()).find("similar to tracking process with Formtrail"),
            std::string::npos);
}

// The face reloads only when its points (or another group than the
// matrix) change; moving it changes nothing downstream of the face.
TEST_F(MientrailNodeTest, FaceReloadsWhenItsPointsChangeButNotWhenItMoves) {
  mn::sr::MienmoldInput& input = op().faceInput();
  ASSERT_EQ(input.inputFaceGeometry().pointsCount(), model->geo().geo.pointsCount());
  ASSERT_TRUE(input.appropriateFaceVersion());
  EXPECT_EQ(input.appropriateFaceVersion()->id, mn::LATEST_FACE_VERSION.id);
  const int loaded = input.reloadsCount();
  const DD::Image::Hash before = input.inputFaceHash();

  editFace([](FaceSource& s) {
    s.matrix = glm::translate(glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0)),
                              glm::vec3(5, 1, -2));
  });
  EXPECT_EQ(input.inputFaceHash(), before);
  EXPECT_NE(input.inputFaceHash(DD::Image::Group_Points), DD::Image::Hash());
  EXPECT_EQ(input.inputFaceHash(DD::Image::Group_Matrix), DD::Image::Hash());
  EXPECT_EQ(input.reloadsCount(), loaded) << "a moved face was read again";
  // The face is read in its own space: the move is not in its points.
  EXPECT_EQ(input.inputFaceGeometry().point(7), model->geo().geo.point(7));

  editFace([](FaceSource& s) { s.face.point(7) += glm::vec3(0.0f, 0.5f, 0.0f); });
  EXPECT_NE(input.inputFaceHash(), before);
  EXPECT_EQ(input.inputFaceGeometry().point(7), model->geo().geo.point(7) + glm::vec3(0, 0.5f, 0));
  EXPECT_EQ(input.reloadsCount(), loaded + 1);
  input.inputFaceScale();
  input.appropriateFaceVersion();
  EXPECT_EQ(input.reloadsCount(), loaded + 1);
}

// The scale is the neutral geometry's factor; identity deformations are
// absorbed by the identity modifiers.
TEST_F(MientrailNodeTest, FaceScaleIsTheNeutralGeometrysFactor) {
  const mn::model::MWModel& identity = model->faceMods().model;
  std::vector<double> args(identity.argsCount(), 0.0);
  for (std::size_t j = 0; j < args.size(); j += 3) args[j] = (j % 2 ? -1.5 : 1.5);
  rg::Geo deformed = model->geo().geo;
  identity.apply(args, deformed);
  rg::Geo doubled = model->geo().geo;
  doubled.applyScale(2.0f);
  const struct {
    const char* name;
    rg::Geo face;
    float scale;
  } cases[] = {{"neutral", model->geo().geo, 1.0f},
               {"twice the neutral", doubled, 2.0f},
               {"identity-deformed", deformed, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editFace([&](FaceSource& s) { s.face = c.face; });
    EXPECT_NEAR(op().faceInput().inputFaceScale(), c.scale, 0.01f * c.scale);
  }
  // The deformation is large enough that the faces' boxes differ.
  float spread = 0.0f;
  for (std::size_t i = 0; i < deformed.pointsCount(); ++i)
    spread = std::max(spread, glm::length(deformed.point(i) - model->geo().geo.point(i)));
  EXPECT_GT(spread, 0.5f);
}

// A face of two objects, or of a point count no version has, is the node's
// error and a warning, and leaves no face; a valid face hides the warning.
TEST_F(MientrailNodeTest, WrongFacesAreReportedUntilTheInputIsFixed) {
  const std::string wrongCount =
      "latest version of input face geometry should have " +
      std::to_string(model->geo().geo.pointsCount()) +
      " vertices but provided geometry has 8 vertices";
  const rg::Geo box = [] {
    rg::Geo g;
    rg::MeshBuilder b;
    const TestGeometry t = trackers::test::box();
    for (const glm::vec3& p : t.points) b.addPoint(p);
    for (const auto& f : t.faces) b.addFace({f[0], f[1], f[2], f[3]});
    g.addMesh(b.mesh());
    return g;
  }();
  const struct {
    const char* name;
    bool secondObject;
    bool wrongCount;
    std::string text;
  } cases[] = {{"two objects", true, false, "input face geometry should consist of single mesh"},
               {"a box", false, true, wrongCount}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceSource wrong;
    wrong.face = c.wrongCount ? box : model->geo().geo;
    wrong.secondObject = c.secondObject;
    host.connect(node, 1, host.geometrySource([wrong](double) { return toSource(wrong); }));
    host.geometryAt(node, 10.0);
    mn::sr::MienmoldInput& input = op().faceInput();
    EXPECT_EQ(input.inputFaceGeometry().pointsCount(), 0u);
    EXPECT_FALSE(input.appropriateFaceVersion());
    EXPECT_EQ(warnings()["MIENMOLD_INPUT_WRONG"], c.text);
    EXPECT_EQ(host.error(node), c.text);
    // No output for a face that can't be tracked.
    EXPECT_EQ(host.geometryAt(node, 10.0).size(), 0u);

    host.connect(node, 1, geo);
    host.geometryAt(node, 10.0);
    EXPECT_EQ(input.inputFaceGeometry().pointsCount(), model->geo().geo.pointsCount());
    EXPECT_TRUE(input.appropriateFaceVersion());
    EXPECT_EQ(warnings().count("MIENMOLD_INPUT_WRONG"), 0u);
    EXPECT_EQ(host.error(node), "");
  }
  // Disconnecting empties the face and keeps version and scale.
  host.disconnect(node, 1);
  EXPECT_EQ(op().faceInput().inputFaceGeometry().pointsCount(), 0u);
  EXPECT_TRUE(op().faceInput().appropriateFaceVersion());
  EXPECT_EQ(host.geometryAt(node, 10.0).size(), 0u);
  EXPECT_EQ(host.error(node), "");
}

// "output_transformed_geo" on: the face with the frame's expression under
// the tracked pose; off: the same points, identity matrices, and only the
// matrix group's hash changes. The expression at the frame is in every
// group's hash.
TEST_F(MientrailNodeTest, OutputCarriesTheExpressionAndThePoseWhileAskedTo) {
  EXPECT_TRUE(op().outputTransformedGeo());
  const glm::mat4 pose = math::toMat4(glm::vec3(0.1f, -0.2f, 0.05f), glm::vec3(1.0f, 2.0f, -60.0f));
  op().transformRiggedGeo().setGlobalTransformationMatAt(10.0, pose);
  std::vector<double> args(model->emotionsMods().model.argsCount(), 0.0);
  args[0] = 0.8;
  args[2] = -0.5;
  const std::vector<DD::Image::Hash> neutralHashes = groupHashes();
  {
    cn::Undo undo;
    op().faceGeo().setModelArgsAt(10.0, args, undo);
  }
  const std::vector<DD::Image::Hash> on = groupHashes();
  for (int g = 0; g < DD::Image::Group_Last; ++g)
    EXPECT_NE(on[std::size_t(g)], neutralHashes[std::size_t(g)]) << "group " << g;

  rg::Geo expected = model->geo().geo;
  model->emotionsMods().model.apply(args, expected);
  const auto checkOutput = [&](const glm::mat4& matrix) {
    const DD::Image::GeometryList out = host.geometryAt(node, 10.0);
    ASSERT_EQ(out.size(), 1u);
    const DD::Image::PointList& points = *out[0].point_list();
    ASSERT_EQ(points.size(), expected.pointsCount());
    for (std::size_t i = 0; i < expected.pointsCount(); i += 97)
      EXPECT_NEAR(glm::length(glm::vec3(points[i].x, points[i].y, points[i].z) - expected.point(i)),
                  0.0f, 1e-4f)
          << i;
    const glm::mat4 m = out[0].matrix.toGlm();
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(m[c][r], matrix[c][r], 1e-5f) << c << r;
  };
  checkOutput(pose);

  host.setValue(node, "output_transformed_geo", 0.0);
  EXPECT_FALSE(op().outputTransformedGeo());
  const std::vector<DD::Image::Hash> off = groupHashes();
  for (int g = 0; g < DD::Image::Group_Last; ++g)
    EXPECT_EQ(off[std::size_t(g)] != on[std::size_t(g)], g == DD::Image::Group_Matrix) << g;
  checkOutput(glm::mat4(1.0f));
}

TEST_F(MientrailNodeTest, NothingOnGeoIsNoOutputAndNoError) {
  host.disconnect(node, 1);
  EXPECT_EQ(host.geometryAt(node, 10.0).size(), 0u);
  EXPECT_EQ(host.error(node), "");
  EXPECT_TRUE(warnings().empty());
}

// A keyframe keys the pose and the expression in one undo step; removing
// keyframe 20 takes its keys and its face pins, and the pins of keyframe 10
// stay. Clearing the results of a frame that is no keyframe takes the
// pose, focal-length and expression keys and keeps the pins.
TEST_F(MientrailNodeTest, KeyframesKeyTheExpressionWithThePoseAndRemoveOnlyTheirPins) {
  host.dialogs().setDefault(true);
  FaceEmotionsGeo& expression = op().faceGeo();
  const std::size_t entries = host.undoEntries().size();
  host.metaKey(node, TestHost::MetaKey::Add, 10.0);
  EXPECT_TRUE(host.hasKeyAt(node, "translate", 10.0));
  EXPECT_TRUE(expression.isModelArgsKeyAt(10.0));
  EXPECT_EQ(host.undoEntries().size(), entries + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_FALSE(host.hasKeyAt(node, "translate", 10.0));
  EXPECT_FALSE(expression.isModelArgsKeyAt(10.0));
  ASSERT_TRUE(host.redo());
  EXPECT_TRUE(expression.isModelArgsKeyAt(10.0));

  host.metaKey(node, TestHost::MetaKey::Add, 20.0);
  pins().addPin(10, hx::Pin(glm::vec2(20, 20), hx::SurfacePoint(), true));
  pins().addPin(10, hx::Pin(glm::vec2(25, 20), hx::SurfacePoint(), true));
  pins().addPin(20, hx::Pin(glm::vec2(30, 20), hx::SurfacePoint(), true));
  host.metaKey(node, TestHost::MetaKey::Delete, 20.0);
  EXPECT_FALSE(host.hasKeyAt(node, "translate", 20.0));
  EXPECT_FALSE(expression.isModelArgsKeyAt(20.0));
  ASSERT_EQ(pins().pinsCount(), 2u);
  EXPECT_EQ(pins().keyframes(), std::vector<int>{10});
  EXPECT_TRUE(host.hasKeyAt(node, "translate", 10.0));
  EXPECT_TRUE(expression.isModelArgsKeyAt(10.0));

  trackers::MNFormtrailAdapter<MientrailNode> tracker(op());
  std::vector<double> args(model->emotionsMods().model.argsCount(), 0.1);
  {
    cn::Undo undo;
    tracker.setFaceModelArgsAt(15.0, args, undo);
    op().transformRiggedGeo().setGlobalTransformationKeyAt(15.0, undo);
  }
  host.setKey(node, "focal_length", 15.0);
  pins().addPin(15, hx::Pin(glm::vec2(40, 20), hx::SurfacePoint(), true));
  EXPECT_EQ(tracker.faceModelArgsAt(15.0), args);
  {
    cn::Undo undo;
    tracker.removeResultKeysAt(15.0, undo);
  }
  EXPECT_FALSE(host.hasKeyAt(node, "translate", 15.0));
  EXPECT_FALSE(host.hasKeyAt(node, "focal_length", 15.0));
  EXPECT_FALSE(expression.isModelArgsKeyAt(15.0));
  EXPECT_EQ(pins().pinsCount(), 3u);
}

// The tracking controller sees a face tracker: the face solve's view of
// the node (the same object every time) over the expression model and the
// scaled input face, and no edge-adjusting data.
TEST_F(MientrailNodeTest, TheControllerSeesAFaceTrackerWithoutEdgeData) {
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op());
  EXPECT_TRUE(tracker.faceTracking());
  EXPECT_EQ(tracker.loadEdjustingMesh(), nullptr);
  EXPECT_FALSE(tracker.loadEdjustingKeyFrameDataAt(10));
  const auto face = tracker.faceModel();
  ASSERT_TRUE(face);
  EXPECT_EQ(face, tracker.faceModel());
  EXPECT_EQ(face->mods().argsCount(), model->emotionsMods().model.argsCount());
  EXPECT_EQ(face->modelGeometry().pointsCount(), model->geo().geo.pointsCount());
  ASSERT_TRUE(face->trackingOptions());
  EXPECT_TRUE(face->blinkingEnabled());
  host.setValue(node, "track_blinking", 0.0);
  EXPECT_FALSE(face->blinkingEnabled());
  EXPECT_GT(face->residualsWeightScaleAt(10.0), 0.0);
  // A stored value is made once per key.
  int made = 0;
  const auto factory = [&made]() -> boost::any { return ++made; };
  tracker.getStored("k", factory);
  tracker.getStored("k", factory);
  EXPECT_EQ(made, 1);
}

// With nothing on "tex" the 2D view draws the face in the default
// texture's UV layout; with a texture connected, or a face of two meshes,
// the plain posed face, and the hash the drawing caches on differs.
TEST_F(MientrailNodeTest, TheDefaultTextureGetsItsOwnUvLayoutOnASingleMeshFace) {
  ASSERT_TRUE(model->defaultTextureInfo());
  mn::sr::WithTextureRender2dAdapter<MientrailNode> render(op());
  const rg::Geo& plain = op().transformRiggedGeo().transformedGeoAt(10.0);
  const DD::Image::Hash defaultHash = render.singleGeometryHashAt(10.0);
  const rg::Geo* drawn = &render.transformedGeoAt(10.0);
  EXPECT_NE(drawn, &plain);
  ASSERT_EQ(drawn->meshesCount(), 1u);
  EXPECT_EQ(drawn->pointsCount(), plain.pointsCount());

  host.connect(node, 3, bg);
  EXPECT_EQ(&render.transformedGeoAt(10.0), &op().transformRiggedGeo().transformedGeoAt(10.0));
  EXPECT_NE(render.singleGeometryHashAt(10.0), defaultHash);
  host.disconnect(node, 3);

  editFace([](FaceSource& s) { s.secondObject = true; });
  EXPECT_EQ(&render.transformedGeoAt(10.0), &op().transformRiggedGeo().transformedGeoAt(10.0));
}

// Reading an input at another frame leaves the node where it was: its
// output context, and so its hashes and viewer, stay at the current frame.
TEST_F(MientrailNodeTest, ReadingAnInputAtAnotherFrameLeavesTheNodeAtItsFrame) {
  ASSERT_EQ(op().outputContext().frame(), 10.0);
  DD::Image::Op* at5 = op().putInputAt(5.0, MientrailNode::imageInputNumber);
  ASSERT_NE(at5, nullptr);
  EXPECT_EQ(at5->outputContext().frame(), 5.0);
  EXPECT_EQ(op().outputContext().frame(), 10.0);
  EXPECT_EQ(op().putInputAt(10.0, MientrailNode::imageInputNumber), op().getInput(0));
  // The background image at 5 is frame 5's, read through the image input.
  cv::Mat_<cv::Vec<float, 3>> image;
  ASSERT_TRUE(op().imageInputComponent().loadBgRgbImageAt(5.0, image));
  EXPECT_NEAR(image(0, 0)[0], 0.005f, 1e-6f);
  EXPECT_EQ(op().outputContext().frame(), 10.0);
  DD::Image::Op* mask = op().putInputAt(5.0, MientrailNode::maskInputNumber);
  EXPECT_NE(mask, nullptr);
  EXPECT_EQ(op().outputContext().frame(), 10.0);
}

// A colour plate of random levels, a different one per frame; odd sizes so
// that the grey read meets partial pixel groups and a partial last block of
// lines. `edit` changes the plate of every frame.
struct ColourPlate {
  static constexpr int kWidth = 67;
  static constexpr int kHeight = 37;
  std::function<void(cv::Mat&)> edit = [](cv::Mat&) {};
  cv::Mat operator()(double frame) const {
    cv::Mat m(kHeight, kWidth, CV_32FC3);
    cv::RNG rng(static_cast<std::uint64_t>(1000.0 + frame));
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    edit(m);
    return m;
  }
};

// The grey levels the engine reads are those of OpenCV's RGB-to-grey
// conversion of the plate, bit for bit, at the frame asked for, and the node
// stays at its frame; levels outside [0, 1] raise the node's warning, NaN
// does not.
TEST_F(MientrailNodeTest, GreyPlateIsTheRgbToGreyConversionOfTheFramesPlate) {
  struct Case {
    const char* name;
    std::function<void(cv::Mat&)> edit;
    bool warned;
  };
  const Case cases[] = {
      {"levels in [0, 1]", [](cv::Mat&) {}, false},
      {"a blue level above 1", [](cv::Mat& m) { m.at<cv::Vec3f>(36, 66)[2] = 1.5f; }, true},
      {"a green level below 0", [](cv::Mat& m) { m.at<cv::Vec3f>(20, 3)[1] = -0.25f; }, true},
      {"a red NaN", [](cv::Mat& m) { m.at<cv::Vec3f>(5, 64)[0] = std::nanf(""); }, false},
  };
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColourPlate colour;
    colour.edit = c.edit;
    const NodeRef plateNode = host.imageSource(
        colour, DD::Image::Format(ColourPlate::kWidth, ColourPlate::kHeight), {1, 100});
    host.connect(node, MientrailNode::imageInputNumber, plateNode);
    op().warningsManager().hideWarning(cn::ABNORMAL_IMAGE_VALUES_KEY);
    cv::Mat_<float> grey;
    ASSERT_TRUE(tracker.loadBgGreyImageAt(5.0, grey));
    EXPECT_EQ(op().outputContext().frame(), 10.0);
    cv::Mat want;
    cv::cvtColor(colour(5.0), want, cv::COLOR_RGB2GRAY);
    ASSERT_EQ(grey.rows, want.rows);
    ASSERT_EQ(grey.cols, want.cols);
    ASSERT_TRUE(grey.isContinuous());
    EXPECT_EQ(std::memcmp(grey.data, want.data, want.total() * sizeof(float)), 0);
    EXPECT_EQ(warnings().count(cn::ABNORMAL_IMAGE_VALUES_KEY), c.warned ? 1u : 0u);
    host.deleteNode(plateNode);
  }
}

// The contour alignment's images: its provider gives the grey levels its
// default makes of the RGB image, without making it. Its search runs on a
// hop budget, never ended by the clock.
TEST_F(MientrailNodeTest, ContourAlignmentGreyIsTheDefaultConversionOfTheRgbPlate) {
  const NodeRef plateNode = host.imageSource(
      ColourPlate{}, DD::Image::Format(ColourPlate::kWidth, ColourPlate::kHeight), {1, 100});
  host.connect(node, MientrailNode::imageInputNumber, plateNode);
  ExperimentalTrackingDataProvider provider(op().trackingController().node());
  EXPECT_GT(provider.edgeHopBudget(), 0u);
  for (const int frame : {3, 10}) {
    SCOPED_TRACE(frame);
    cv::Mat_<float> grey, fromRgb;
    ASSERT_TRUE(provider.loadGreyImageAt(frame, grey));
    ASSERT_TRUE(provider.tracking::ExperimentalDataProvider::loadGreyImageAt(frame, fromRgb));
    ASSERT_EQ(grey.size(), fromRgb.size());
    EXPECT_EQ(std::memcmp(grey.data, fromRgb.data, grey.total() * sizeof(float)), 0);
  }
  EXPECT_EQ(op().outputContext().frame(), 10.0);
}

// A matrix of the plate's size held by nobody else is filled in place; one
// that another matrix shares is left to its other holder untouched.
TEST_F(MientrailNodeTest, GreyPlateFillsOnlyABufferNobodyElseHolds) {
  const NodeRef plateNode = host.imageSource(
      ColourPlate{}, DD::Image::Format(ColourPlate::kWidth, ColourPlate::kHeight), {1, 100});
  host.connect(node, MientrailNode::imageInputNumber, plateNode);
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op());
  cv::Mat want;
  cv::cvtColor(ColourPlate{}(7.0), want, cv::COLOR_RGB2GRAY);

  cv::Mat_<float> own(ColourPlate::kHeight, ColourPlate::kWidth, 2.0f);
  const uchar* ownData = own.data;
  ASSERT_TRUE(tracker.loadBgGreyImageAt(7.0, own));
  EXPECT_EQ(own.data, ownData);
  EXPECT_EQ(cv::norm(own, want, cv::NORM_INF), 0.0);

  cv::Mat_<float> shared(ColourPlate::kHeight, ColourPlate::kWidth, 2.0f);
  const cv::Mat_<float> otherHolder = shared;
  ASSERT_TRUE(tracker.loadBgGreyImageAt(7.0, shared));
  EXPECT_NE(shared.data, otherHolder.data);
  EXPECT_EQ(cv::norm(shared, want, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(otherHolder != 2.0f), 0);
}

// A read the host aborts, before the first line or at it, gives no image.
TEST_F(MientrailNodeTest, GreyPlateReadAbortedByTheHostGivesNone) {
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op());
  NodeRef plateNode = nullptr;
  bool abortWhenRead = false;
  plateNode = host.imageSource(
      [&](double frame) {
        if (abortWhenRead) plateNode->uiOp()->abort();
        return ColourPlate{}(frame);
      },
      DD::Image::Format(ColourPlate::kWidth, ColourPlate::kHeight), {1, 100});
  host.connect(node, MientrailNode::imageInputNumber, plateNode);
  cv::Mat_<float> grey;
  ASSERT_TRUE(tracker.loadBgGreyImageAt(6.0, grey));  // the plate's channels now known
  abortWhenRead = true;
  EXPECT_FALSE(tracker.loadBgGreyImageAt(7.0, grey));
  plateNode->resetRunFlags();
  abortWhenRead = false;
  ASSERT_TRUE(tracker.loadBgGreyImageAt(8.0, grey));
  plateNode->uiOp()->abort();
  EXPECT_FALSE(tracker.loadBgGreyImageAt(9.0, grey));
  plateNode->resetRunFlags();
  EXPECT_EQ(op().outputContext().frame(), 10.0);
}

}  // namespace
