// The "Skinloom" node through the headless host with the product plug-in:
// frame lists and their slots, relative frames and the hash, the frame
// limit, autodetection, failures, the rendered texture and the help text.
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "host/texts/ui_strings.h"
#include "ndk/Box.h"
#include "ndk/Format.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;

// The plate is 64 x 48, and the column between its halves (32) is where the middle of the square
// lands, which the off-origin test relies on.
constexpr int kW = 64;
constexpr int kH = 48;

// A square in the plane z = 0 laid over the left half of the UV square.
TestGeometry square() {
  TestGeometry g;
  g.points = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  g.faces = {{0, 1, 2, 3}};
  // One UV per point, in point order. On the 32 x 16 texture set in SetUp, u = 0 .. 0.5 covers
  // columns 0 .. 15 and leaves 16 .. 31 empty, so tests probe column 8 for paint and column 24 for
  // nothing.
  g.uvs = {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}};
  return g;
}

// A camera at (0, 0, 5) looking down -z.
TestCamera camera() {
  TestCamera c;
  c.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 5.0f));
  return c;
}

// Each test gets a fresh host with "Skinloom" wired to a plate, a square and a camera. Geometry
// and camera are the same on every frame, so differences between baked frames come from the plate
// alone.
class SkinloomNodeTest : public ::testing::Test {
 protected:
  SkinloomNodeTest() {
    host.loadPlugin(CORVANTA_PLUGIN);
    // Registers "KeyedGeo", which the autodetection test puts upstream as the holder of keyframes.
    host.loadPlugin(TEXTURE_TEST_PLUGIN);
  }

  // The wiring sits here and not in the constructor because a fatal ASSERT needs a function that
  // returns void.
  void SetUp() override {
    // The source captures the fixture, so a test can change failingFrame later and read back
    // plateFrames. Its range, -300 to 300, holds the negative frames and the 250-frame list used
    // below.
    bg = host.imageSource(
        [this](double frame) {
          plateFrames.insert(frame);
          // With the default NaN this comparison is false for every frame, so nothing throws until
          // a test sets a number.
          if (frame == failingFrame) throw std::runtime_error("unreadable plate");
          // Red carries the frame number, so a baked red value tells which frames were averaged:
          // frames 10 and 30 give 0.1 and 0.3, mean 0.2. Green, blue and alpha stay constant.
          return cv::Mat(kH, kW, CV_32FC4, cv::Scalar(0.01 * frame, 0.5, 0.25, 1.0));
        },
        DD::Image::Format(kW, kH), {-300, 300});
    geo = host.geometrySource([](double) { return square(); });
    cam = host.cameraSource([](double) { return camera(); });
    node = host.createNode("Skinloom");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    ASSERT_TRUE(host.knob(node, "texture_format")->from_script("0 0 32 16 1 tex"));
  }

  // The frame of slot k of input n on the node's op at the UI frame.
  double slotFrame(int n, int k) {
    DD::Image::Op* op = node->uiOp();
    // Validation comes first so that the inputs are looked up on an op that has taken in the
    // current knob values and UI frame.
    op->validate(true);
    DD::Image::Op* in = op->input(op->inputNumber(n, k));
    // A missing input gives NaN, which equals nothing, so the EXPECT_EQ on a slot's frame fails
    // instead of passing by chance.
    return in ? in->outputContext().frame() : std::nan("");
  }

  // An empty set is how the node reports that it has nothing to bake, be it for an empty or
  // invalid frame list or a missing input.
  DD::Image::ChannelSet channelsAt(double frame) {
    auto* iop = dynamic_cast<DD::Image::Iop*>(node->opAt(DD::Image::OutputContext(frame)));
    iop->validate(true);
    return iop->channels();
  }

  TestHost host;
  NodeRef bg = nullptr;
  NodeRef geo = nullptr;
  NodeRef cam = nullptr;
  NodeRef node = nullptr;
  // Frames at which the plate was really asked for pixels. As a set it shows whether a frame was
  // read, not how often.
  std::set<double> plateFrames;
  double failingFrame = std::nan("");
};

TEST_F(SkinloomNodeTest, SlotsFollowTheFramesText) {
  struct Case {
    const char* text;
    std::vector<int> frames;
  };
  // Order and duplicates are kept as typed. A step stops at the last value inside the range:
  // "1-10x5" gives 1 and 6, since 11 is past the end. In "-2--1" the second minus is the range
  // sign and the third belongs to the number.
  const Case cases[] = {
      {"1-10x3", {1, 4, 7, 10}},
      {"1 0 -1", {1, 0, -1}},
      {"-1-1", {-1, 0, 1}},
      {"1-10x5 0 -2--1", {1, 6, 0, -2, -1}},
      {"3,3 2", {3, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host.setText(node, "input_frames", c.text);
    EXPECT_EQ(host.error(node), "");
    for (int n = 0; n < 3; ++n) {
      for (std::size_t k = 0; k < c.frames.size(); ++k) EXPECT_EQ(slotFrame(n, static_cast<int>(k)), c.frames[k]);
      // Slots past the end of the list rest on frame 0, from the first unused one up to 199, the
      // last.
      EXPECT_EQ(slotFrame(n, static_cast<int>(c.frames.size())), 0.0);
      EXPECT_EQ(slotFrame(n, 199), 0.0);
    }
  }
}

TEST_F(SkinloomNodeTest, RelativeFramesFollowTheCurrentFrame) {
  host.setText(node, "input_frames", "5");
  const DD::Image::Hash absolute12 = host.hashAt(node, 12.0);
  // An absolute list must hash alike on every frame, or the same texture would be baked again as
  // the playhead moves.
  EXPECT_EQ(host.hashAt(node, 13.0), absolute12);
  host.setValue(node, "relative_input_frames", 1.0);
  for (const double current : {12.0, 12.5, -3.5}) {
    SCOPED_TRACE(current);
    host.setFrame(current);
    // The current frame is cut toward zero before it is added: 12.5 gives 5 + 12 = 17, and -3.5
    // gives 5 - 3 = 2, where rounding down would give 1.
    for (int n = 0; n < 3; ++n) EXPECT_EQ(slotFrame(n, 0), 5 + std::trunc(current));
  }
  // In relative mode the hashes must differ, or the texture cached for frame 12 could be shown at
  // 13.
  EXPECT_NE(host.hashAt(node, 12.0), host.hashAt(node, 13.0));
}

TEST_F(SkinloomNodeTest, RelativeFramesAreHeldInsideInt) {
  host.setValue(node, "relative_input_frames", 1.0);
  // The sum is held at the int limits instead of wrapping around. In the second and third rows the
  // current frame alone is already outside int. The last row checks that two extreme terms with a
  // sum in range are added exactly: -2147483648 + 2147483647 = -1.
  const struct {
    const char* text;
    double current;
    double frame;
  } cases[] = {
      {"2147483647", 1.0, INT_MAX},
      {"5", 3e9, INT_MAX},
      {"-5", -3e9, INT_MIN},
      {"-2147483648", -1.0, INT_MIN},
      {"-2147483648", 2147483647.0, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.current));
    host.setText(node, "input_frames", c.text);
    host.setFrame(c.current);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(slotFrame(n, 0), c.frame);
  }
}

TEST_F(SkinloomNodeTest, KeepsTheFirst200Frames) {
  host.setText(node, "input_frames", "1-250");
  EXPECT_EQ(host.error(node), "Maximum number of input frames (200) reached");
  EXPECT_EQ(slotFrame(1, 199), 200.0);
  // Reaching the limit is reported but does not stop the bake: the texture is still made from the
  // frames kept, and the message is still there afterwards.
  const cv::Mat texture = host.imageAt(node, 1.0);
  ASSERT_EQ(texture.type(), CV_32FC4);
  ASSERT_EQ(texture.rows, 16);
  EXPECT_EQ(host.error(node), "Maximum number of input frames (200) reached");
  // The first 200 frames were baked: the mean of 0.01 x (1 .. 200).
  EXPECT_NEAR(texture.at<cv::Vec4f>(8, 4)[0], 0.01 * 100.5, 1e-4);
  EXPECT_EQ(plateFrames.count(201.0), 0u);
}

TEST_F(SkinloomNodeTest, FramesTextNeverReachesPython) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error quotes the first bad token just as typed, cut at the space and with its backslash
  // not escaped. A step of zero and a number too large for int are refused as well.
  const Case cases[] = {
      {"1-3'); import os; ('", "'invalid frame range \"1-3');\"'"},
      {"1-3\\", "'invalid frame range \"1-3\\\"'"},
      {"4-8x0", "'invalid frame range \"4-8x0\"'"},
      {"9999999999", "'invalid frame range \"9999999999\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host.setText(node, "input_frames", c.text);
    EXPECT_EQ(host.error(node), c.error);
    EXPECT_TRUE(channelsAt(1.0).empty());
  }
  // Saved and opened again: still parsed here, not by the host.
  host.setText(node, "input_frames", "1-3'); import os; ('");
  host.loadScript(host.saveScript());
  // The log covers the whole test, so this checks the bad texts above as well as the save and
  // reload.
  for (const auto& call : host.python().calls())
    EXPECT_EQ(call.text.find("FrameRanges"), std::string::npos) << call.text;
  for (const auto& call : host.python().calls())
    EXPECT_EQ(call.text.find("import os"), std::string::npos) << call.text;
}

TEST_F(SkinloomNodeTest, NothingToBakeGivesNoChannels) {
  EXPECT_TRUE(channelsAt(1.0).empty());  // empty text
  host.setText(node, "input_frames", "3");
  EXPECT_FALSE(channelsAt(1.0).empty());
  host.disconnect(node, 1);
  EXPECT_TRUE(channelsAt(1.0).empty());
  for (const auto& call : host.python().calls())
    EXPECT_EQ(call.text.find("FrameRanges"), std::string::npos) << call.text;
}

TEST_F(SkinloomNodeTest, AutodetectTakesTheUpstreamKeyframes) {
  const NodeRef keyed = host.createNode("KeyedGeo");
  host.connect(keyed, 0, geo);
  host.connect(node, 1, keyed);
  // The keys are given out of order on purpose: the button must write them sorted. It also turns
  // relative mode off, as keyframes are absolute frame numbers.
  ASSERT_TRUE(host.knob(keyed, "keyframes")->from_script("50 1 25"));
  host.setValue(node, "relative_input_frames", 1.0);
  host.press(node, "auto_input_frames");
  EXPECT_EQ(host.knob(node, "input_frames")->get_text(), std::string("1 25 50"));
  EXPECT_EQ(host.knob(node, "relative_input_frames")->get_value(), 0.0);
  EXPECT_EQ(slotFrame(0, 2), 50.0);

  host.connect(node, 1, geo);  // a geometry without keyframes
  host.setText(node, "input_frames", "7");
  // A failed detection shows a dialog and must leave the typed list alone.
  host.press(node, "auto_input_frames");
  ASSERT_FALSE(host.dialogs().log().empty());
  EXPECT_EQ(host.dialogs().log().back().text, "Autodetection is only available for Corvanta nodes");
  EXPECT_EQ(host.knob(node, "input_frames")->get_text(), std::string("7"));
}

TEST_F(SkinloomNodeTest, RenderFailuresWriteNothing) {
  host.setText(node, "input_frames", "3 7");
  struct Case {
    const char* name;
    const char* knob;
    double value;
    double failAt;
    const char* error;
  };
  // The order matters. Stretching suppression is set back to 10 at the start of each round, but
  // the -0.5 in "expand_edges" is only undone by the last row, which sets it to 0.
  const Case cases[] = {
      {"negative stretching suppression", "stretching_suppression", -1, NAN,
       "invalid 'stretching suppression' value. Should be >= 0"},
      {"negative expand edges", "expand_edges", -0.5, NAN, "invalid 'expand edges' value. Should be >= 0"},
      {"unreadable plate at 7", "expand_edges", 0, 7, "Failed to read bg input at frame 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.setValue(node, "stretching_suppression", 10);
    host.setValue(node, c.knob, c.value);
    failingFrame = c.failAt;
    // failingFrame is a plain member and no knob, so the source is touched to have the plate read
    // again under the new setting.
    host.touchSource(bg);
    const cv::Mat texture = host.imageAt(node, 1.0);
    EXPECT_EQ(host.error(node), c.error);
    // Frame 3 reads well before 7 fails, yet no part of it may show up in the result. The reshape
    // to one channel is there because countNonZero takes no multi-channel image.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 0);
  }
}

TEST_F(SkinloomNodeTest, FailedReadsNameNegativeFramesAsSuch) {
  host.setText(node, "input_frames", "-4");
  failingFrame = -4;
  host.imageAt(node, 1.0);
  EXPECT_EQ(host.error(node), "Failed to read bg input at frame -4");
  host.disconnect(node, 1);
  // Cleared first, so that the empty channels below can only come from the missing geometry.
  failingFrame = NAN;
  // "geo" unconnected: validation already gives no channels.
  EXPECT_TRUE(channelsAt(1.0).empty());
}

TEST_F(SkinloomNodeTest, BakesThePlateIntoTheUvLayout) {
  host.setText(node, "input_frames", "10 30");
  // With suppression at 0 the viewing angle has no say in the weights, and the result is a plain
  // mean.
  host.setValue(node, "stretching_suppression", 0);
  const cv::Mat texture = host.imageAt(node, 1.0);
  ASSERT_EQ(texture.type(), CV_32FC4);
  ASSERT_EQ(texture.rows, 16);
  ASSERT_EQ(texture.cols, 32);
  EXPECT_EQ(host.error(node), "");
  // Left half: the mean of frames 10 and 30; right half: nothing.
  const cv::Vec4f inside = texture.at<cv::Vec4f>(8, 8);
  EXPECT_NEAR(inside[0], 0.2, 1e-5);
  EXPECT_NEAR(inside[1], 0.5, 1e-5);
  EXPECT_NEAR(inside[3], 1.0, 1e-5);
  EXPECT_EQ(texture.at<cv::Vec4f>(8, 24), cv::Vec4f(0, 0, 0, 0));
  EXPECT_EQ(plateFrames.count(10.0), 1u);
  EXPECT_EQ(plateFrames.count(30.0), 1u);
}

// A plate whose format is a window of a larger picture (its area starts
// off the origin): the camera maps onto the host's pixel numbers, the
// corner included, while the plate loads from the corner. The bake of a
// plate dark on its left half and light on its right is the bake of the
// same pixels on a format at the origin.
TEST_F(SkinloomNodeTest, BakesAPlateOffTheOriginAsAtTheOrigin) {
  const auto halves = [](double) {
    cv::Mat plate(kH, kW, CV_32FC4, cv::Scalar(0.2, 0.2, 0.2, 1.0));
    plate.colRange(kW / 2, kW).setTo(cv::Scalar(0.8, 0.8, 0.8, 1.0));
    return plate;
  };
  const auto bake = [&](const DD::Image::Format& format) {
    // Replaces the fixture's plate on input 0, so plateFrames records nothing from these bakes.
    host.connect(node, 0, host.imageSource(halves, format, {-300, 300}));
    host.setText(node, "input_frames", "10");
    host.setValue(node, "stretching_suppression", 0);
    const cv::Mat texture = host.imageAt(node, 1.0);
    EXPECT_EQ(host.error(node), "");
    return texture;
  };
  const cv::Mat atOrigin = bake(DD::Image::Format(kW, kH));
  // The box spans 40 .. 104 by -30 .. 18, the same 64 x 48 size with one positive and one negative
  // offset, so a mix-up of sign or axis would show.
  const cv::Mat offOrigin = bake(DD::Image::Format(DD::Image::Box(40, -30, 40 + kW, -30 + kH)));
  ASSERT_EQ(atOrigin.type(), CV_32FC4);
  ASSERT_EQ(offOrigin.type(), CV_32FC4);
  // The square's texels hold both halves of the plate.
  EXPECT_NEAR(atOrigin.at<cv::Vec4f>(8, 2)[0], 0.2, 1e-5);
  // Column 2 lies near x = -0.69 on the square and column 13 near +0.69, one on each side of the
  // plate's step from dark to light.
  EXPECT_NEAR(atOrigin.at<cv::Vec4f>(8, 13)[0], 0.8, 1e-5);
  // No tolerance: moving the format must not change a single texel.
  EXPECT_EQ(cv::norm(atOrigin, offOrigin, cv::NORM_INF), 0.0);
}

TEST_F(SkinloomNodeTest, ExpandsEdgesByAPercentOfTheHeight) {
  // 5% of 1024 rows is 51.2 texels: the island's edge column c is copied to
  // c + 51 and not to c + 52.
  ASSERT_TRUE(host.knob(node, "texture_format")->from_script("0 0 2048 1024 1 big"));
  host.setText(node, "input_frames", "1");
  host.setValue(node, "expand_edges", 5);
  const cv::Mat texture = host.imageAt(node, 1.0);
  ASSERT_EQ(texture.type(), CV_32FC4);
  ASSERT_EQ(texture.cols, 2048);
  int edge = 0;
  while (edge + 1 < 1024 && texture.at<cv::Vec4f>(512, edge + 1)[3] > 0 && texture.at<cv::Vec4f>(512, edge + 1) == texture.at<cv::Vec4f>(512, edge)) ++edge;
  host.setValue(node, "expand_edges", 0);
  const cv::Mat plain = host.imageAt(node, 1.0);
  // Finds the last painted column of the middle row in the bake without expansion. The copy
  // distance is counted from there, so the test does not depend on how the rasteriser treats the
  // border texel.
  int island = 0;
  while (plain.at<cv::Vec4f>(512, island + 1)[3] > 0) ++island;
  EXPECT_EQ(texture.at<cv::Vec4f>(512, island + 51), plain.at<cv::Vec4f>(512, island));
  EXPECT_EQ(texture.at<cv::Vec4f>(512, island + 52), cv::Vec4f(0, 0, 0, 0));
  (void)edge;
}

TEST_F(SkinloomNodeTest, SlotsShareTheUpstreamCopiesOfTheirFrames) {
  // 600 slots, four distinct frames: the plate, geometry and camera nodes
  // each hold copies for those frames only (and their own UI copy), and
  // validation walks the slots without making more.
  host.setText(node, "input_frames", "1-3");
  host.imageAt(node, 1.0);
  host.setText(node, "input_frames", "2 2 9");
  host.imageAt(node, 1.0);
  for (const NodeRef upstream : {bg, geo, cam}) {
    std::set<double> frames;
    for (DD::Image::Op* op : upstream->ops()) frames.insert(op->outputContext().frame());
    // Frames 1, 2 and 3 come from the first list, 9 from the second, and 0 from the unused slots.
    EXPECT_EQ(frames, (std::set<double>{0, 1, 2, 3, 9})) << upstream->name();
    // The set above hides two copies on the same frame; this bound catches them: five frames plus
    // one UI copy.
    EXPECT_LE(upstream->ops().size(), 6u) << upstream->name();
  }
}

TEST_F(SkinloomNodeTest, HelpTextNamesTheNodeVersionAndBuild) {
  const std::string help = node->uiOp()->node_help();
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind("Skinloom  version 1.5.6 - ", 0), 0u) << help;
  EXPECT_NE(help.find(ui_strings::FORMATTED_BUILD_TIME), std::string::npos);
  EXPECT_NE(help.find("Use Skinloom to create a texture for a model from a set of photos or a video."),
            std::string::npos);
  EXPECT_STREQ(node->uiOp()->Class(), "Skinloom");
  char buffer[16];
  EXPECT_STREQ(node->uiOp()->input_label(1, buffer), "geo");
  EXPECT_EQ(node->uiOp()->split_input(2), 200);
  // An input number past the three real ones is not split.
  EXPECT_EQ(node->uiOp()->split_input(3), 1);
}

}  // namespace
