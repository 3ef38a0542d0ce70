// Real data through the product plug-in: ViSP's cube clip tracked by a
// "Formtrail" node (analysed with its button, keyed at the clip's given
// first pose, tracked to the end), and a "Skinloom" node fed the plate, the
// tracked geometry and the camera baking the cube's six faces into a 3 x 2
// UV atlas from two sets of frames far apart. The cube turns between the
// two sets; where the tracked geometry follows it, both bakes hold the same
// print on each face.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/trigonometric.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "core/math/geometry_math.h"
#include "ndk/Knob.h"
#include "ndk/testing/TestHost.h"
#include "tools/session/sources.h"
#include "tools/track/track_io.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestGeometry;
using ndk::testing::TestHost;

const std::string kCube = "/usr/share/visp-images-data/ViSP-images/mbt/";

// Every kStep-th frame of the clip up to kLastClipFrame: the cube turns
// and moves across the table over them while the analysis stays short.
constexpr int kStep = 8;
constexpr int kLastClipFrame = 200;
constexpr int kFrames = kLastClipFrame / kStep + 1;  // host frames 0 .. 25

// Texture of 3 x 2 cells of kCell texels; each face fills its cell but a
// margin, so that no two faces touch in UV.
constexpr int kCell = 96;
constexpr int kMargin = 6;

// The 3 x 2 atlas given to the cube: face i in cell (i % 3, i / 3), its
// corners in face order on the cell's corners inset by the margin.
TestGeometry cubeWithAtlas(const ot::track::PolyMesh& mesh) {
  TestGeometry g = ot::session::meshGeometry(mesh);
  const glm::vec2 corner[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const float inset = float(kMargin) / kCell;
  for (std::size_t f = 0; f < g.faces.size(); ++f) {
    const glm::vec2 origin(float(f % 3), float(f / 3));
    for (std::size_t k = 0; k < g.faces[f].size(); ++k) {
      const glm::vec2 inCell = inset + corner[k % 4] * (1.0f - 2.0f * inset);
      g.uvs.push_back({(origin.x + inCell.x) / 3.0f, (origin.y + inCell.y) / 2.0f});
    }
  }
  return g;
}

// The cell of texel (x, y) and whether it lies inside the cell's face.
int faceOfTexel(int x, int y, bool* inside) {
  const int cx = x / kCell, cy = y / kCell;
  const int ix = x - cx * kCell, iy = y - cy * kCell;
  *inside = ix >= kMargin && ix <= kCell - kMargin && iy >= kMargin && iy <= kCell - kMargin;
  return cy * 3 + cx;
}

// Normalised cross-correlation of the red channel (the plate is grey) over
// the texels both bakes cover, a few texels in from their faces' borders,
// where a pose error of a pixel or two moves the cube's silhouette edge.
struct Agreement {
  double ncc = 0.0;
  int texels = 0;
  int faces = 0;  // faces both bakes cover
  double faceNcc[6] = {0, 0, 0, 0, 0, 0};
};

struct Sums {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  void add(double a, double b) {
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
    ++n;
  }
  double ncc() const {
    if (n == 0) return 0.0;
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n, cab = sab - sa * sb / n;
    return va > 0 && vb > 0 ? cab / std::sqrt(va * vb) : 0.0;
  }
};

Agreement agreement(const cv::Mat& a, const cv::Mat& b) {
  Sums all, perFace[6];
  constexpr int kIn = 4;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x) {
      bool inside = false;
      const int face = faceOfTexel(x, y, &inside);
      const int ix = x % kCell, iy = y % kCell;
      if (ix < kMargin + kIn || ix > kCell - kMargin - kIn || iy < kMargin + kIn || iy > kCell - kMargin - kIn)
        continue;
      const cv::Vec4f& p = a.at<cv::Vec4f>(y, x);
      const cv::Vec4f& q = b.at<cv::Vec4f>(y, x);
      if (p[3] < 0.5f || q[3] < 0.5f) continue;
      all.add(p[0], q[0]);
      perFace[face].add(p[0], q[0]);
    }
  Agreement r;
  r.texels = all.n;
  r.ncc = all.ncc();
  for (int f = 0; f < 6; ++f) {
    r.faces += perFace[f].n > kCell * kCell / 10 ? 1 : 0;
    r.faceNcc[f] = perFace[f].ncc();
  }
  return r;
}

std::vector<std::string> errorDialogs(const TestHost& host) {
  std::vector<std::string> out;
  for (const auto& d : host.dialogs().log())
    if (d.type == '!') out.push_back(d.text);
  return out;
}

TEST(SkinloomCube, BakesOfTheTrackedCubeFromFramesFarApartAgree) {
  if (!fs::exists(kCube + "cube.0.pos")) GTEST_SKIP() << "visp-images-data is not installed";
  const fs::path out = fs::temp_directory_path() / ("corvanta_skinloom_cube_" + std::to_string(::getpid()));
  fs::create_directories(out);
  // The analysis file goes with the test, also when it stops early.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeOnExit{out};

  std::vector<cv::Mat> grey;
  for (int f = 0; f <= kLastClipFrame; f += kStep) {
    char name[64];
    std::snprintf(name, sizeof name, "cube/image%04d.pgm", f);
    grey.push_back(cv::imread(kCube + name, cv::IMREAD_GRAYSCALE));
    ASSERT_FALSE(grey.back().empty()) << name;
  }
  const auto clip = std::make_shared<const ot::session::ClipFrames>(grey);
  const ot::track::PolyMesh mesh = ot::track::readCao(kCube + "cube.cao");
  const ot::track::Intrinsics intrinsics = ot::track::readVispCameraXml(kCube + "cube.xml");
  const ot::track::Pose start = ot::track::readPos(kCube + "cube.0.pos");
  const int width = clip->width(), height = clip->height();

  TestHost host;
  host.loadPlugin(CORVANTA_PLUGIN);
  // The plate with a solid alpha, as a read of the clip gives it with its
  // alpha set: the bake weighs each sample by the plate's alpha.
  const auto images = ot::session::clipImages(clip);
  const NodeRef bg = host.imageSource(
      [images](double frame) {
        const cv::Mat rgb = images(frame);
        cv::Mat alpha(rgb.size(), CV_32FC1, cv::Scalar(1.0f)), rgba;
        cv::merge(std::vector<cv::Mat>{rgb, alpha}, rgba);
        return rgba;
      },
      DD::Image::Format(width, height), {0, kFrames - 1});
  const TestGeometry cube = cubeWithAtlas(mesh);
  const NodeRef geo = host.geometrySource([cube](double) { return cube; });
  const ndk::testing::TestCamera camera = ot::session::calibratedCamera(intrinsics, width, height);
  const NodeRef cam = host.cameraSource([camera](double) { return camera; });

  // The user's tracking: analyse, key the first frame, track to the end.
  const NodeRef trail = host.createNode("Formtrail");
  host.connect(trail, 0, bg);
  host.connect(trail, 1, geo);
  host.connect(trail, 2, cam);
  host.openPanel(trail, true);
  host.select(trail, true);
  host.setFrame(0);
  host.setText(trail, "analysis_file_name", (out / "analysis.zip").string());
  ot::session::answerAnalysisPrompt(host);
  host.press(trail, "analyse");
  ASSERT_TRUE(errorDialogs(host).empty()) << errorDialogs(host).front();
  const auto [rotation, translation] = ot::session::globalTransformOf(start);
  for (int c = 0; c < 3; ++c) {
    host.setValue(trail, "rotate", glm::degrees(double(rotation[c])), {}, c);
    host.setValue(trail, "translate", double(translation[c]), {}, c);
  }
  host.metaKey(trail, TestHost::MetaKey::Add, 0);
  host.press(trail, "track_to_end");
  ASSERT_TRUE(errorDialogs(host).empty()) << errorDialogs(host).front();
  // Every frame tracked, and on the cube's edges in its image.
  DD::Image::Knob* rotate = host.knob(trail, "rotate");
  DD::Image::Knob* translate = host.knob(trail, "translate");
  for (int f = 1; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(translate->is_key_at(f));
    glm::vec3 r, t;
    for (int c = 0; c < 3; ++c) {
      r[c] = glm::radians(float(rotate->get_value_at(f, c)));
      t[c] = float(translate->get_value_at(f, c));
    }
    const ot::track::Pose pose = ot::track::fromEngineModel(math::toMat4(r, t));
    EXPECT_LT(ot::track::edgeScore(clip->grey(f), mesh, intrinsics, pose), 4.0);
  }

  // "Skinloom" over the plate, the tracked cube and the camera.
  const NodeRef loom = host.createNode("Skinloom");
  host.connect(loom, 0, bg);
  host.connect(loom, 1, trail);
  host.connect(loom, 2, cam);
  const std::string format = "0 0 " + std::to_string(3 * kCell) + " " + std::to_string(2 * kCell) + " 1 atlas";
  ASSERT_TRUE(host.knob(loom, "texture_format")->from_script(format.c_str()));
  // The frames come from the tracker's keyframes (the first frame only).
  host.press(loom, "auto_input_frames");
  EXPECT_EQ(host.knob(loom, "input_frames")->get_text(), "0");
  auto bake = [&](const std::string& frames) {
    host.setText(loom, "input_frames", frames);
    const cv::Mat texture = host.imageAt(loom, 0.0);
    EXPECT_EQ(host.error(loom), "") << frames;
    return texture;
  };
  const cv::Mat early = bake("0 5 10");    // clip frames 0, 40, 80
  const cv::Mat late = bake("15 20 25");   // clip frames 120, 160, 200
  ASSERT_EQ(early.type(), CV_32FC4);
  ASSERT_EQ(early.size(), cv::Size(3 * kCell, 2 * kCell));
  ASSERT_EQ(late.size(), early.size());

  // Nothing outside the faces' cells: no face paints beyond its UV polygon.
  int outsidePainted = 0, insidePainted = 0;
  for (const cv::Mat* t : {&early, &late})
    for (int y = 0; y < t->rows; ++y)
      for (int x = 0; x < t->cols; ++x) {
        bool inside = false;
        faceOfTexel(x, y, &inside);
        const bool painted = t->at<cv::Vec4f>(y, x)[3] > 0.0f;
        (inside ? insidePainted : outsidePainted) += painted ? 1 : 0;
      }
  EXPECT_EQ(outsidePainted, 0);

  // Edge expansion grows the faces into the margins by its distance (2 %
  // of the 192 rows: 3.84 texels) and leaves every baked texel as it was.
  host.setValue(loom, "expand_edges", 2.0);
  const cv::Mat grown = bake("0 5 10");
  host.setValue(loom, "expand_edges", 0.0);
  {
    cv::Mat1b unbaked(early.size());
    for (int y = 0; y < early.rows; ++y)
      for (int x = 0; x < early.cols; ++x) unbaked(y, x) = early.at<cv::Vec4f>(y, x)[3] > 0.0f ? 0 : 255;
    cv::Mat1f distance;
    cv::distanceTransform(unbaked, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    int changed = 0, filled = 0, tooFar = 0;
    for (int y = 0; y < early.rows; ++y)
      for (int x = 0; x < early.cols; ++x) {
        const cv::Vec4f& g = grown.at<cv::Vec4f>(y, x);
        if (!unbaked(y, x)) {
          changed += g != early.at<cv::Vec4f>(y, x) ? 1 : 0;
        } else if (g[3] > 0.0f) {
          ++filled;
          tooFar += distance(y, x) > 3.84f + 1e-3f ? 1 : 0;
        }
      }
    EXPECT_EQ(changed, 0);
    EXPECT_GT(filled, 0);
    EXPECT_EQ(tooFar, 0);
  }

  const Agreement tracked = agreement(early, late);
  const Agreement nearer = agreement(bake("0 5"), bake("10 15"));

  // The same late frames baked on the cube left where the first frame has
  // it (its source geometry at the keyed pose): what the check would see
  // if the tracked geometry did not follow the cube.
  TestGeometry still = cube;
  still.matrix = math::toMat4(rotation, translation);
  const NodeRef stillGeo = host.geometrySource([still](double) { return still; });
  host.connect(loom, 1, stillGeo);
  const cv::Mat untracked = bake("15 20 25");
  const Agreement control = agreement(early, untracked);

  std::printf("cube: bakes from clip frames 0/40/80 and 120/160/200 agree with NCC %.3f over %d texels on %d faces; "
              "on the untracked cube %.3f over %d texels\n",
              tracked.ncc, tracked.texels, tracked.faces, control.ncc, control.texels);
  std::printf("cube: clip frames 0/40 and 80/120 agree with NCC %.3f over %d texels on %d faces\n", nearer.ncc, nearer.texels, nearer.faces);
  std::printf("cube: per face %.3f %.3f %.3f %.3f %.3f %.3f\n", tracked.faceNcc[0], tracked.faceNcc[1],
              tracked.faceNcc[2], tracked.faceNcc[3], tracked.faceNcc[4], tracked.faceNcc[5]);
  if (const char* dump = std::getenv("TEXTURE_TRUTH_DUMP")) {
    for (const auto& [name, texture] : {std::pair<const char*, const cv::Mat*>{"cube_early.png", &early},
                                        {"cube_late.png", &late},
                                        {"cube_untracked.png", &untracked}}) {
      cv::Mat grey8;
      cv::extractChannel(*texture, grey8, 0);
      grey8.convertTo(grey8, CV_8U, 255.0);
      cv::imwrite(std::string(dump) + name, grey8);
    }
  }
  EXPECT_GT(insidePainted, 0);
  EXPECT_GE(tracked.faces, 3);
  // The node's poses drift slowly (edge score about 1.7 px over the first
  // frames, 3.2 px by clip frame 200; its tracking does not refine on the
  // edges), and the print's fine lines are a pixel or two wide: bakes from
  // frames closer in time agree better. Measured: 0.87 and 0.72. With the
  // engine program's edge-refined poses of the same frames (edge score
  // 0.8 - 1.4 px) the two pairs agree to 0.93 and 0.79: what is left there
  // is the faces' shading changing as the cube turns to the light (per
  // face 0.83 - 0.92) and the late frames' grazing views.
  EXPECT_GE(nearer.ncc, 0.85);
  EXPECT_GE(tracked.ncc, 0.65);
  // Were the slots' geometry not the tracked cube of their own frames, the
  // late print would not land on the early one.
  EXPECT_LT(control.ncc, 0.2);
}

}  // namespace
