// Real clips from visp-images-data through the "TrailTest" node: the node's
// tracking run against the command-line tracking job on the same analysis
// file, and refinement judged by the job's image edge score.
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "ndk/Knob.h"
#include "ndk/testing/TestHost.h"
#include "tests/trackers/support/trail_node.h"
#include "tools/track/track_io.h"
#include "tools/track/track_run.h"

namespace trackers::test {
namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

// Each clip is tracked twice from the same start pose, first by the job through runTrack and then
// by a TrailTest node, and the two sets of poses must agree frame by frame. The job goes first
// because its rows are the expected values and the node looks for its analysis file in the job's
// output directory. Mesh, intrinsics and start pose go to both, converted for the node. The
// forward scores then serve as the yardstick for the poses left after refining between two
// keyframes. Without the installed images the clips are skipped.
const std::string kVisp = "/usr/share/visp-images-data/ViSP-images/";

struct ViSPClip {
  const char* name;
  std::string frames;  // printf pattern
  int last;            // frames 0 .. last
  std::string xml, mesh, pose;
  std::vector<std::string> parts;  // meshes joined into one (mesh unused)
};

// Test listings name the clip rather than dumping the record's bytes.
void PrintTo(const ViSPClip& clip, std::ostream* out) { *out << clip.name; }

// The parts' polygons in one .cao file (the job reads neither ViSP's load()
// of parts nor the faces' name=... tags).
std::string joinParts(const std::vector<std::string>& parts, const fs::path& dir) {
  ot::track::PolyMesh all;
  for (const std::string& part : parts) {
    std::ifstream in(part);
    std::stringstream text;
    text << in.rdbuf();
    const fs::path plain = dir / fs::path(part).filename();
    // The temporary stream closes at the end of this statement, so the stripped copy is complete
    // on disk before readCao opens it.
    std::ofstream(plain) << std::regex_replace(text.str(), std::regex("[ \\t]+name=[^ \\t\\r\\n]*"), "");
    const ot::track::PolyMesh m = ot::track::readCao(plain.string());
    // Face indices count from their own part's first point, so they move up by the points already
    // joined: after a part of 8 points, index 0 of the next becomes 8. The offset has to be taken
    // before the insert.
    const auto offset = std::uint32_t(all.points.size());
    all.points.insert(all.points.end(), m.points.begin(), m.points.end());
    for (auto face : m.faces) {
      for (auto& i : face) i += offset;
      all.faces.push_back(face);
    }
  }
  const fs::path path = dir / "joined.cao";
  std::ofstream out(path);
  // Nine significant digits bring a 32-bit float back unchanged, where the default six could shift
  // the points.
  out.precision(9);
  out << "V1\n" << all.points.size() << "\n";
  for (const auto& p : all.points) out << p.x << ' ' << p.y << ' ' << p.z << "\n";
  // A .cao file lists lines and faces made of lines before the faces made of points; both counts
  // are zero here. The two zeros at the end stand for cylinders and circles.
  out << "0\n0\n" << all.faces.size() << "\n";
  for (const auto& face : all.faces) {
    out << face.size();
    for (const auto i : face) out << ' ' << i;
    out << "\n";
  }
  out << "0\n0\n";
  return path.string();
}

const ViSPClip kClips[] = {
    {"cube", kVisp + "mbt/cube/image%04d.pgm", 40, kVisp + "mbt/cube.xml", kVisp + "mbt/cube.cao",
     kVisp + "mbt/cube.0.pos", {}},
    {"castle", kVisp + "mbt-depth/castel/castel/image_%04d.pgm", 29,
     kVisp + "mbt-depth/castel/chateau.xml", "", kVisp + "mbt-depth/castel/chateau.0.pos",
     {kVisp + "mbt-depth/castel/chateau_parts/chateau_floor.cao",
      kVisp + "mbt-depth/castel/chateau_parts/chateau_tower.cao",
      kVisp + "mbt-depth/castel/chateau_parts/chateau_front_door.cao",
      kVisp + "mbt-depth/castel/chateau_parts/chateau_slope.cao"}},
};

class ViSPClips : public ::testing::TestWithParam<ViSPClip> {
 protected:
  // A skip leaves out_ empty, and TearDown still runs; remove_all on an empty path removes
  // nothing. The process id keeps test processes running side by side out of each other's
  // directory.
  void SetUp() override {
    if (!fs::exists(GetParam().pose)) GTEST_SKIP() << "visp-images-data is not installed";
    out_ = fs::temp_directory_path() /
           ("corvanta_trackers_" + std::string(GetParam().name) + "_" + std::to_string(::getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(out_, ec);
  }
  fs::path out_;
};

TEST_P(ViSPClips, NodeRunKeysTheJobsPosesAndRefinementKeepsTheEdgeScore) {
  const ViSPClip& c = GetParam();
  ot::track::TrackOptions options;
  options.frames = c.frames;
  options.first = 0;
  options.last = c.last;
  options.intrinsics = ot::track::readVispCameraXml(c.xml);
  // Must exist before joinParts writes its files into it.
  fs::create_directories(out_);
  options.mesh = c.parts.empty() ? c.mesh : joinParts(c.parts, out_);
  options.start = ot::track::readPos(c.pose);
  options.outDir = out_.string();
  options.overlayEvery = 0;
  options.printFrames = false;
  std::ostringstream log;
  const ot::track::TrackSummary job = ot::track::runTrack(options, log);
  // Both ends count: the cube's frames 0 to 40 give 41 rows. Rows are later looked up by frame
  // number, which works because the first frame is 0.
  ASSERT_EQ(int(job.rows.size()), c.last + 1) << log.str();

  std::vector<cv::Mat> grey;
  for (int f = 0; f <= c.last; ++f) {
    char name[512];
    std::snprintf(name, sizeof name, c.frames.c_str(), f);
    grey.push_back(cv::imread(name, cv::IMREAD_GRAYSCALE));
    ASSERT_FALSE(grey.back().empty()) << name;
  }
  const ot::track::PolyMesh mesh = ot::track::loadPolyMesh(options.mesh);
  const ot::track::Intrinsics& k = options.intrinsics;

  TestHost host;
  TrailSetup setup;
  setup.geo = ot::track::toGeo(mesh);
  // The camera's planes as the job takes them, around the mesh at its start.
  setup.projection = ot::track::toEngineProjection(
      k, grey[0].rows, ot::track::clipPlanesFor(mesh, {options.start}));
  setup.format = DD::Image::Format(grey[0].cols, grey[0].rows);
  TrailSetup::next() = setup;
  const NodeRef n = host.createNode("TrailTest");
  TrailNode& node = dynamic_cast<TrailNode&>(*n->uiOp());
  host.setText(n, "analysis_file_name", (out_ / "analysis.zip").string());
  node.addKeyframe(0, ot::track::toEngineModel(options.start));
  host.setFrame(0);
  host.press(n, "track_to_end");
  ASSERT_TRUE(host.dialogs().log().empty()) << host.dialogs().log()[0].text;

  // The node keyed exactly the job's poses.
  std::vector<double> forwardScore(std::size_t(c.last) + 1);
  // Frame 0 is the keyframe the test set itself, so the comparison starts at 1 and forwardScore[0]
  // is never read.
  for (int f = 1; f <= c.last; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(host.knob(n, "translate")->is_key_at(f));
    const ot::track::Pose pose =
        ot::track::fromEngineModel(node.adapter->globalTransformationMatAt(f));
    const ot::track::Pose& expected = job.rows[std::size_t(f)].pose;
    EXPECT_LT(ot::track::rotationDifferenceDeg(pose, expected), 1e-3);
    EXPECT_LT(ot::track::translationDifference(pose, expected), 1e-5);
    forwardScore[std::size_t(f)] = ot::track::edgeScore(grey[std::size_t(f)], mesh, k, pose);
    EXPECT_NEAR(forwardScore[std::size_t(f)], job.rows[std::size_t(f)].edgeScore, 0.05);
  }

  // A keyframe at the end from the job's pose, then "refine" in the middle.
  node.addKeyframe(c.last, ot::track::toEngineModel(job.rows.back().pose));
  // Frame 20 for the cube and 14 for the castle, so there is a keyframe on either side.
  host.setFrame(c.last / 2);
  host.press(n, "refine");
  ASSERT_TRUE(host.dialogs().log().empty()) << host.dialogs().log()[0].text;
  double worst = -1e9;
  for (int f = 1; f < c.last; ++f) {
    SCOPED_TRACE(f);
    const ot::track::Pose pose =
        ot::track::fromEngineModel(node.adapter->globalTransformationMatAt(f));
    const double refined = ot::track::edgeScore(grey[std::size_t(f)], mesh, k, pose);
    // A lower score is better. Refinement may lose up to half a pixel on a frame: 1.2 forward
    // allows 1.7 refined.
    EXPECT_LE(refined, forwardScore[std::size_t(f)] + 0.5);
    worst = std::max(worst, refined - forwardScore[std::size_t(f)]);
  }
  std::printf("%s: refined edge score at most %.3f px above the forward pass's\n", c.name, worst);
}

// gtest builds the test names from this, and accepts only letters, digits and underscores there,
// without repeats.
INSTANTIATE_TEST_SUITE_P(RealClips, ViSPClips, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trackers::test
