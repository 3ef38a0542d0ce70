// A user's session with the "Formtrail" node on the rendered duck clip:
// analyse the clip with the "analyse" button, key the first frame, track to
// the end with the toolbar and read the poses back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ndk/testing/TestHost.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/duck_clip.h"
#include "tests/trackers/support/formtrail_scene.h"
#include "tools/session/sources.h"
#include "tracking/precalc/analysis_file.h"
#include "trackers/formtrail_node.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::TestHost;
using trackers::test::duckClip;

class FormtrailNodeSession : public ::testing::Test {
 protected:
  FormtrailNodeSession() { host.loadPlugin(CORVANTA_PLUGIN); }
  void SetUp() override {
    if (!ot::tracking::test::realDataInstalled()) GTEST_SKIP() << "real data is not installed";
    dir = trackers::test::makeTestDir("corvanta_formtrail");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TestHost host;
  fs::path dir;
};

TEST_F(FormtrailNodeSession, AnalyseKeyAndTrackToEndFollowTheClip) {
  const auto& clip = duckClip().clip;
  const std::string file = (dir / "duck.zip").string();
  const auto scene = trackers::test::makeClipScene(host, clip, file);
  host.setFrame(0);
  // The user analyses frames 0 to 30.
  ot::session::answerAnalysisPrompt(host, [](ndk::testing::NodeRef) { return "0-30"; });
  host.press(scene.node, "analyse");
  const ot::precalc::Info info = ot::precalc::Loader(file).loadInfo();
  EXPECT_EQ(info.firstFrame, 0);
  EXPECT_EQ(info.lastFrame, 30);

  trackers::test::keyPose(host, scene.node, 0, clip.models[0]);
  host.dialogs().clear();
  host.press(scene.node, "track_to_end");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << d.type << " " << d.text;
  auto& trg = trackers::test::formtrailOp(scene.node).transformRiggedGeo();
  // The engine's own drift on this small clip, tracked forward from one
  // keyframe (the same with the analysis made without the host): 0.3
  // degrees by frame 5, 1.3 by frame 10, 5.8 by frame 30.
  for (int f = 1; f <= 30; ++f) {
    SCOPED_TRACE(f);
    const glm::mat4 tracked = trg.globalTransformationMatAt(f);
    const glm::mat4& truth = clip.models[std::size_t(f)];
    EXPECT_TRUE(trg.isGlobalTransformationKeyAt(f));
    EXPECT_LT(::test::rotationErrorDeg(tracked, truth), 0.5 + 0.25 * f);
    EXPECT_LT(glm::length(glm::vec3(tracked[3]) - glm::vec3(truth[3])),
              0.02f * glm::length(glm::vec3(truth[3])));
  }
}

}  // namespace
