// Real data through the product plug-in: ViSP's cube clip tracked by a
// "Formtrail" node (analysed with its button, keyed at the clip's given
// first pose, tracked to the end), and a "Skinloom" node fed the plate, the
// tracked geometry and the camera baking the cube's six faces into a 3 x 2
// UV atlas from two sets of frames far apart. The cube turns between the
// two sets; where the tracked geometry follows it, both bakes hold the same
// print on each face.
#include <algorithm>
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
#include "tests/support/temp_dir.h"
#include "tools/session/atlas.h"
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

// The cube's six faces in a 3 x 2 atlas of 96-texel cells.
const ot::session::QuadAtlas kAtlas;

std::vector<std::string> errorDialogs(const TestHost& host) {
  std::vector<std::string> out;
  for (const auto& d : host.dialogs().log())
    if (d.type == '!') out.push_back(d.text);
  return out;
}

// A grey frame warped into the atlas from the pose and the calibration
// alone: texel (x, y) of face f's quad holds the frame, bilinearly sampled,
// where the pose puts the point of the face that the atlas lays there
// (pixel centres at whole positions, rows from the top as the clip reads).
cv::Mat warpIntoAtlas(const cv::Mat& grey, const ot::track::PolyMesh& mesh, const ot::track::Intrinsics& k,
                      const ot::track::Pose& pose) {
  cv::Mat out(kAtlas.height(), kAtlas.width(), CV_32FC4, cv::Scalar::all(0));
  const glm::dmat3 r = ot::track::rotationMatrix(pose.rotation);
  const double inset = double(kAtlas.margin) / kAtlas.cell;
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x) {
      bool inside = false;
      const int face = kAtlas.faceOfTexel(x, y, &inside);
      if (!inside || std::size_t(face) >= mesh.faces.size()) continue;
      // The quad's corners in face order sit on the cell's corners (0, 0),
      // (1, 0), (1, 1), (0, 1), inset by the margin.
      const double a = (double(x) / kAtlas.cell - face % kAtlas.columns - inset) / (1 - 2 * inset);
      const double b = (double(y) / kAtlas.cell - face / kAtlas.columns - inset) / (1 - 2 * inset);
      const auto& q = mesh.faces[std::size_t(face)];
      const glm::dvec3 point = (1 - a) * (1 - b) * mesh.points[q[0]] + a * (1 - b) * mesh.points[q[1]] +
                               a * b * mesh.points[q[2]] + (1 - a) * b * mesh.points[q[3]];
      const glm::dvec3 c = r * point + pose.translation;
      if (c.z <= 0) continue;
      const double u = k.fx * c.x / c.z + k.cx, v = k.fy * c.y / c.z + k.cy;
      if (!(u >= 0 && v >= 0 && u < grey.cols - 1 && v < grey.rows - 1)) continue;
      const int u0 = int(u), v0 = int(v);
      const double fu = u - u0, fv = v - v0;
      const double g = (1 - fv) * ((1 - fu) * grey.at<uchar>(v0, u0) + fu * grey.at<uchar>(v0, u0 + 1)) +
                       fv * ((1 - fu) * grey.at<uchar>(v0 + 1, u0) + fu * grey.at<uchar>(v0 + 1, u0 + 1));
      const float value = float(g / 255.0);
      out.at<cv::Vec4f>(y, x) = cv::Vec4f(value, value, value, 1.0f);
    }
  return out;
}

// The standard deviation of a face's red channel over the texels it covers.
double faceSpread(const cv::Mat& bake, int face) {
  const cv::Mat cell = bake(cv::Rect((face % kAtlas.columns) * kAtlas.cell, (face / kAtlas.columns) * kAtlas.cell,
                                     kAtlas.cell, kAtlas.cell));
  cv::Mat red, alpha;
  cv::extractChannel(cell, red, 0);
  cv::extractChannel(cell, alpha, 3);
  cv::Scalar mean, sd;
  cv::meanStdDev(red, mean, sd, alpha >= 0.5f);
  return sd[0];
}

TEST(SkinloomCube, BakesOfTheTrackedCubeFromFramesFarApartAgree) {
  if (!fs::exists(kCube + "cube.0.pos")) GTEST_SKIP() << "visp-images-data is not installed";
  // The analysis file goes with the test, also when it stops early.
  const ::test::TempDir temp("corvanta_skinloom_cube_");
  const fs::path out = temp.path();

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
  const NodeRef bg = host.imageSource(ot::session::opaqueClipImages(clip),
                                      DD::Image::Format(width, height), {0, kFrames - 1});
  const TestGeometry cube = ot::session::withQuadAtlas(ot::session::meshGeometry(mesh), kAtlas);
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
  auto keyedPose = [&](int f) {
    glm::vec3 r, t;
    for (int c = 0; c < 3; ++c) {
      r[c] = glm::radians(float(rotate->get_value_at(f, c)));
      t[c] = float(translate->get_value_at(f, c));
    }
    return ot::track::fromEngineModel(math::toMat4(r, t));
  };
  for (int f = 1; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(translate->is_key_at(f));
    EXPECT_LT(ot::track::edgeScore(clip->grey(f), mesh, intrinsics, keyedPose(f)), 4.0);
  }

  // "Skinloom" over the plate, the tracked cube and the camera.
  const NodeRef loom = host.createNode("Skinloom");
  host.connect(loom, 0, bg);
  host.connect(loom, 1, trail);
  host.connect(loom, 2, cam);
  const std::string format =
      "0 0 " + std::to_string(kAtlas.width()) + " " + std::to_string(kAtlas.height()) + " 1 atlas";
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
  ASSERT_EQ(early.size(), cv::Size(kAtlas.width(), kAtlas.height()));
  ASSERT_EQ(late.size(), early.size());

  // Nothing outside the faces' cells: no face paints beyond its UV polygon.
  int outsidePainted = 0, insidePainted = 0;
  for (const cv::Mat* t : {&early, &late})
    for (int y = 0; y < t->rows; ++y)
      for (int x = 0; x < t->cols; ++x) {
        bool inside = false;
        kAtlas.faceOfTexel(x, y, &inside);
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

  const ot::session::BakeAgreement tracked = ot::session::bakeAgreement(early, late, kAtlas);
  const ot::session::BakeAgreement nearer =
      ot::session::bakeAgreement(bake("0 5"), bake("10 15"), kAtlas);

  // What a user tries for a closer match: "equalize brightness" (each
  // frame's layer fitted in gain and offset to the blend before it, as the
  // faces turn to the light), judged over the faces that both sets of
  // frames see within 60 degrees of head-on in some frame.
  std::vector<double> bestEarly(6, -1.0), bestLate(6, -1.0);
  for (int f : {0, 5, 10, 15, 20, 25}) {
    const std::vector<double> c = ot::session::faceViewCosines(mesh, keyedPose(f));
    std::vector<double>& best = f < 15 ? bestEarly : bestLate;
    for (int i = 0; i < 6; ++i)
      best[std::size_t(i)] = std::max(best[std::size_t(i)], c[std::size_t(i)]);
  }
  std::vector<bool> headOn(6);
  int headOnFaces = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    headOn[i] = bestEarly[i] >= 0.5 && bestLate[i] >= 0.5;
    headOnFaces += headOn[i] ? 1 : 0;
  }
  host.setValue(loom, "equalize_brightness", 1.0);
  const cv::Mat earlyEqualised = bake("0 5 10"), lateEqualised = bake("15 20 25");
  host.setValue(loom, "equalize_brightness", 0.0);
  const ot::session::BakeAgreement plainHeadOn =
      ot::session::bakeAgreement(early, late, kAtlas, 4, headOn);
  const ot::session::BakeAgreement equalisedHeadOn =
      ot::session::bakeAgreement(earlyEqualised, lateEqualised, kAtlas, 4, headOn);
  const ot::session::BakeAgreement equalised =
      ot::session::bakeAgreement(earlyEqualised, lateEqualised, kAtlas);
  std::printf(
      "cube: over the %d faces both sets see within 60 degrees of head-on: NCC %.3f, "
      "equalised %.3f (all faces equalised %.3f)\n",
      headOnFaces, plainHeadOn.ncc, equalisedHeadOn.ncc, equalised.ncc);

  // What keeps the two bakes apart. First, the node's path is exact: a
  // frame baked by "Skinloom" equals that frame of the plate warped into the
  // atlas here from the keyed pose and the clip's calibration alone.
  const int seenFaces[3] = {0, 3, 5};
  for (const int frame : {0, 25}) {
    SCOPED_TRACE(frame);
    const cv::Mat baked = bake(std::to_string(frame));
    const cv::Mat warped = warpIntoAtlas(clip->grey(frame), mesh, intrinsics, keyedPose(frame));
    int compared = 0;
    double worst = 0;
    for (int y = 0; y < baked.rows; ++y)
      for (int x = 0; x < baked.cols; ++x) {
        bool inside = false;
        kAtlas.faceOfTexel(x, y, &inside);
        const int ix = x % kAtlas.cell, iy = y % kAtlas.cell;
        const bool rim = std::min(ix, iy) < kAtlas.margin + 2 || std::max(ix, iy) > kAtlas.cell - kAtlas.margin - 2;
        if (!inside || rim || baked.at<cv::Vec4f>(y, x)[3] < 0.5f || warped.at<cv::Vec4f>(y, x)[3] < 0.5f) continue;
        worst = std::max(worst, double(std::abs(baked.at<cv::Vec4f>(y, x)[0] - warped.at<cv::Vec4f>(y, x)[0])));
        ++compared;
      }
    EXPECT_GT(compared, 2 * 80 * 80);
    EXPECT_LT(worst, 1e-3);
  }
  // Then, the tracked poses miss the cube by several pixels: one frame's
  // print lands texels away from the next one's. Clip frames 160 and 200
  // baked alone agree on face 5 (seen 54 and 52 degrees off head-on) at
  // 0.58, and at 0.97 once a homography moving the face's corners by 14
  // texels (at 0.8 pixels a texel) aligns the two: the same print, not a
  // changed one. Neighbouring sampled frames agree at 0.96 - 0.99 once
  // aligned (0.80 - 0.92 where one of them sees the face 64 degrees or
  // more off head-on, smeared).
  {
    std::vector<double> shift;
    const cv::Mat at160 = bake("20"), at200 = bake("25");
    const cv::Mat aligned = ot::session::alignFacesOnto(at160, at200, kAtlas, &shift);
    const double before = ot::session::bakeAgreement(at160, at200, kAtlas).faceNcc[5];
    const double after = ot::session::bakeAgreement(at160, aligned, kAtlas).faceNcc[5];
    std::printf("cube: face 5 in clip frames 160 and 200 agrees with NCC %.3f, %.3f once aligned (corners moved "
                "%.1f texels)\n",
                before, after, shift[5]);
    EXPECT_LT(before, 0.8);
    EXPECT_GE(after, 0.95);
    EXPECT_GT(shift[5], 5.0);
  }
  // So the two bakes disagree for two reasons, each about as large: the
  // misregistration (the late bake's faces aligned onto the early ones: per
  // face 0.89, 0.74, 0.69 -> 0.95, 0.91, 0.84) and the light on each face
  // changing as the cube turns (face 0 brightens from 0.40 to 0.51 in mean
  // grey between clip frames 0 and 200, face 5 darkens from 0.57 to 0.50;
  // "equalize brightness" fits one gain per frame, not one per face).
  // Either removed alone leaves the agreement under 0.8; both removed it
  // reaches 0.90. The faces' prints are not flat: their grey levels spread
  // by 12 - 23 of 255 (standard deviation), and neighbouring frames agree
  // at 0.96 - 0.99 once aligned, so the measure is not noise-bound.
  {
    std::vector<double> shift;
    const cv::Mat lateAligned = ot::session::alignFacesOnto(early, late, kAtlas, &shift);
    const double aligned = ot::session::bakeAgreement(early, lateAligned, kAtlas).ncc;
    const double relit =
        ot::session::bakeAgreement(ot::session::normalisedFaces(early, kAtlas), ot::session::normalisedFaces(late, kAtlas), kAtlas).ncc;
    const double both = ot::session::bakeAgreement(ot::session::normalisedFaces(early, kAtlas),
                                                   ot::session::normalisedFaces(lateAligned, kAtlas), kAtlas)
                            .ncc;
    std::printf("cube: the two bakes agree with NCC %.3f; %.3f with the late faces aligned onto the early ones "
                "(corners moved %.1f, %.1f, %.1f texels), %.3f with each face's brightness and contrast "
                "normalised, %.3f with both\n",
                tracked.ncc, aligned, shift[0], shift[3], shift[5], relit, both);
    EXPECT_GE(aligned, tracked.ncc + 0.04);
    EXPECT_GE(relit, tracked.ncc + 0.03);
    EXPECT_GE(both, 0.88);
    for (const int face : seenFaces) {
      SCOPED_TRACE(face);
      EXPECT_GT(shift[std::size_t(face)], 2.0);
      EXPECT_GE(faceSpread(early, face), 10.0 / 255.0);
    }
  }

  // The same late frames baked on the cube left where the first frame has
  // it (its source geometry at the keyed pose): what the check would see
  // if the tracked geometry did not follow the cube.
  TestGeometry still = cube;
  still.matrix = math::toMat4(rotation, translation);
  const NodeRef stillGeo = host.geometrySource([still](double) { return still; });
  host.connect(loom, 1, stillGeo);
  const cv::Mat untracked = bake("15 20 25");
  const ot::session::BakeAgreement control = ot::session::bakeAgreement(early, untracked, kAtlas);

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
  // edges), and bakes from frames closer in time agree better. Measured:
  // 0.87 and 0.72. With the engine program's edge-refined poses of the
  // same frames (edge score 0.8 - 1.4 px) the two pairs agree to 0.93 and
  // 0.79: what is left there is the faces' shading changing as the cube
  // turns to the light (per face 0.83 - 0.92) and the grazing views.
  //
  // What a user can do moves it little. Stretching suppression 0, 1, 3,
  // 10 (the default), 20: 0.75, 0.76, 0.77, 0.72, 0.52 (at 20 face 3,
  // seen no closer than 64 degrees off head-on, weighs less than the
  // blend's floor of 1e-7 and drops out of both bakes). "equalize
  // colour" changes nothing on the grey plate (R = G = B makes its fit
  // singular, so each layer stays as it is). "equalize brightness" lifts
  // the faces that both sets see within 60 degrees of head-on (faces 0
  // and 5: 0.89 -> 0.91 and 0.69 -> 0.75) from 0.61 to 0.79 (checked
  // below), though over all three faces it gives 0.70: one gain per frame
  // fits the three faces' shading at once. An automatic keyframe
  // ("magic_keyframe") at clip frame 200 and "refine_all" bring the late
  // frames' edge score from 2.4 - 2.9 px to 1.1 - 1.3 px, but the
  // agreement to 0.68: face 3, seen 71 - 80 degrees off head-on in the
  // late frames, falls to 0.30. Baked one frame at a time, a face agrees
  // with itself between neighbouring sampled frames at 0.93 - 0.98 and
  // less the further apart they are: face 0 at 0.95 between clip frames 0
  // and 40 (both seen 67 - 69 degrees off head-on, so smeared threefold
  // across the face) and 0.36 - 0.51 between those and frames 80 - 200
  // (seen 43 - 55 degrees off); face 5 from 0.98 down to 0.33 against
  // frame 200. Coarser textures do not help: cells of 48 and 32 texels
  // (up to 3 image pixels a texel, so a pose error of a pixel or two
  // moves the print by under a texel) give 0.725 and 0.728, face 5 still
  // 0.69 - 0.70.
  EXPECT_GE(nearer.ncc, 0.85);
  EXPECT_GE(tracked.ncc, 0.65);
  EXPECT_EQ(headOnFaces, 2);
  EXPECT_GE(equalisedHeadOn.ncc, 0.75);
  EXPECT_GE(equalisedHeadOn.ncc, plainHeadOn.ncc + 0.1);
  // Were the slots' geometry not the tracked cube of their own frames, the
  // late print would not land on the early one.
  EXPECT_LT(control.ncc, 0.2);
}

}  // namespace
