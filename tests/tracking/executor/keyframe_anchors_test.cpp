// The start keyframe's points found again by their look: the search on a
// rendered face clip, and what it does to a face track.
#include "tracking/executor/keyframe_anchors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/face_id_set.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "face/model/face_model.h"
#include "face/model/mw_model.h"
#include "face/solver/mn_analytic_objective.h"
#include "tests/face/solver/face_solver_fixture.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::tracking {
namespace {

using details::KeyframeAnchors;

constexpr int kFrames = 8;

// The rendered face clip, its head and grey frames, shared by the tests.
struct Scene {
  Scene()
      : face(mn::test::testFaceModel()),
        model(face.emotionsMods().model),
        neutral(face.geo().geo),
        clip(test::renderFaceClip(model, neutral, kFrames)),
        head(std::make_shared<test::HeadModel>(model, neutral, nullptr)) {
    for (const auto& f : clip.frames) {
      cv::Mat_<float> g;
      f.convertTo(g, CV_32F, 1.0 / 255.0);
      grey.push_back(g);
    }
  }
  glm::mat4 toPixels(int frame) const { return clip.projection * clip.models[std::size_t(frame)]; }

  const mn::FaceModel& face;
  const mn::model::MWModel& model;
  const rg::Geo& neutral;
  test::FaceClip clip;
  std::shared_ptr<test::HeadModel> head;
  std::vector<cv::Mat_<float>> grey;
};

const Scene& scene() {
  static const Scene s;
  return s;
}

// Surface points seen at frame 0 on a grid of pixels (every 3), with the
// pixels: the candidates a keyframe's features would give.
void keyframeCandidates(const Scene& s, std::vector<rg::SurfacePoint>& points,
                        std::vector<glm::vec2>& pixels) {
  test::FaceClipClient client(s.clip, s.head);
  const rg::Geo& geo = client.transformedGeoAt(0);
  const glm::mat4 model = s.clip.models[0];
  cn::render::IdsRenderer ids(s.clip.width, s.clip.height);
  ids.render(geo, model, s.clip.projection, true);
  const cn::scene::IdsMaskGeometer geometer(
      geo, cn::scene::Mvp{model, glm::mat4(1.0f), glm::mat4(1.0f), s.clip.projection}, ids.ids);
  for (int y = 0; y < s.clip.height; y += 3) {
    for (int x = 0; x < s.clip.width; x += 3) {
      rg::SurfacePoint sp;
      const glm::vec2 p{float(x), float(y)};
      if (geometer.unproject(p, nullptr, &sp) == cn::render::IdsRenderer::kNoFace) continue;
      points.push_back(sp);
      pixels.push_back(p);
    }
  }
}

glm::vec2 projected(const Scene& s, int frame, const rg::SurfacePoint& sp) {
  const glm::dvec3 p =
      mn::solver::deformSurfacePoint(s.model, s.neutral, s.clip.args[std::size_t(frame)], sp);
  const glm::dvec4 h = glm::dmat4(s.toPixels(frame)) * glm::dvec4(p, 1.0);
  return glm::vec2(float(h.x / h.w), float(h.y / h.w));
}

// Frame 5 (the head turned and moved, the expression changed) searched
// from a pose whose image is off by `offset` pixels: how many points are
// found, and how many of them within half a pixel of where the truth puts
// them.
struct MatchCase {
  const char* name;
  glm::vec2 offset;
  bool flatFrame;
  bool shortArgs;
  int minFound;
  int maxFound;
};

TEST(KeyframeAnchors, FindTheKeyframesPointsAroundThePredictedPose) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const Scene& s = scene();
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> pixels;
  keyframeCandidates(s, points, pixels);
  ASSERT_GT(points.size(), 1000u);
  KeyframeAnchors::Params params;
  params.maxPoints = 400;
  const KeyframeAnchors anchors(*s.head, s.clip.args[0], s.toPixels(0), s.grey[0], points, pixels,
                                params);
  ASSERT_EQ(anchors.size(), 400u);

  const int frame = 5;
  const MatchCase cases[] = {
      {"the truth's pose", {0.0f, 0.0f}, false, false, 200, 400},
      {"off by 5 px", {4.0f, -3.0f}, false, false, 200, 400},
      {"off beyond the search", {20.0f, 15.0f}, false, false, 0, 20},
      {"a flat frame", {0.0f, 0.0f}, true, false, 0, 0},
      {"arguments of another model", {0.0f, 0.0f}, false, true, 0, 0},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const glm::mat4 shift = glm::translate(glm::mat4(1.0f), glm::vec3(c.offset, 0.0f));
    const cv::Mat_<float> image =
        c.flatFrame ? cv::Mat_<float>(s.grey[frame].size(), 0.5f) : s.grey[frame];
    std::vector<double> args = s.clip.args[frame];
    if (c.shortArgs) args.pop_back();
    std::vector<rg::SurfacePoint> found;
    std::vector<glm::vec2> at;
    anchors.match(*s.head, args, shift * s.toPixels(frame), image, found, at);
    ASSERT_EQ(found.size(), at.size());
    int close = 0;
    for (std::size_t i = 0; i < found.size(); ++i)
      close += glm::length(at[i] - projected(s, frame, found[i])) <= 0.5f;
    std::printf("[ anchors ] %s: %zu of %zu found, %d within 0.5 px of the truth\n", c.name,
                found.size(), anchors.size(), close);
    EXPECT_GE(int(found.size()), c.minFound);
    EXPECT_LE(int(found.size()), c.maxFound);
    if (!found.empty()) {
      EXPECT_GE(close, int(0.9 * double(found.size())));
    }
  }
}

TEST(KeyframeAnchors, NoneWithoutTextureOrForAnotherModel) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const Scene& s = scene();
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> pixels;
  keyframeCandidates(s, points, pixels);
  std::vector<double> shortArgs = s.clip.args[0];
  shortArgs.pop_back();
  EXPECT_EQ(KeyframeAnchors(*s.head, s.clip.args[0], s.toPixels(0),
                            cv::Mat_<float>(s.grey[0].size(), 0.5f), points, pixels)
                .size(),
            0u);
  EXPECT_EQ(KeyframeAnchors(*s.head, shortArgs, s.toPixels(0), s.grey[0], points, pixels).size(),
            0u);
  EXPECT_EQ(
      KeyframeAnchors(*s.head, s.clip.args[0], s.toPixels(0), cv::Mat_<float>(), points, pixels)
          .size(),
      0u);
  pixels.pop_back();
  EXPECT_EQ(
      KeyframeAnchors(*s.head, s.clip.args[0], s.toPixels(0), s.grey[0], points, pixels).size(),
      0u);
}

// The keyframe's (frame 0's) face render and the points
// expressionCandidates takes from `image` with `sampling`.
struct Sampled {
  std::vector<rg::SurfacePoint> points;
  std::vector<glm::vec2> pixels;
};
Sampled sampleMovingParts(const Scene& s, const cv::Mat_<float>& image,
                          const details::ExpressionSampling& sampling,
                          const rg::FaceIdSet& ignored = rg::FaceIdSet()) {
  test::FaceClipClient client(s.clip, s.head);
  const rg::Geo& geo = client.transformedGeoAt(0);
  cn::render::IdsRenderer ids(s.clip.width, s.clip.height);
  ids.render(geo, s.clip.models[0], s.clip.projection, true);
  const cn::scene::IdsMaskGeometer geometer(
      geo, cn::scene::Mvp{s.clip.models[0], glm::mat4(1.0f), glm::mat4(1.0f), s.clip.projection},
      ids.ids);
  Sampled out;
  details::expressionCandidates(*s.head, geometer, image, ignored, sampling, out.points,
                                out.pixels);
  return out;
}

// How far each point of the model moves per unit of its most moving
// argument, from the model's modifiers point by point.
std::vector<double> mobilityOf(const mn::model::MWModel& model) {
  std::vector<double> out;
  for (const auto& mods : model.getMods()) {
    double m = 0.0;
    for (const glm::dvec3& d : mods) m = std::max(m, glm::length(d));
    out.push_back(m);
  }
  return out;
}

// The points sampled where the expression moves the face: on the face at
// their pixels, on parts that move, apart; none on a flat image or on
// ignored faces.
TEST(KeyframeAnchors, ExpressionPointsLieOnTheMovingPartsOfTheFace) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const Scene& s = scene();
  rg::FaceIdSet everyFace;
  for (std::size_t f = 0; f < s.neutral.facesCount(); ++f) everyFace.add(f);
  details::ExpressionSampling few;
  few.maxPoints = 10;
  struct Case {
    const char* name;
    cv::Mat_<float> image;
    details::ExpressionSampling sampling;
    const rg::FaceIdSet* ignored;
    std::size_t minPoints;
    std::size_t maxPoints;
  };
  const rg::FaceIdSet none;
  const Case cases[] = {
      {"the keyframe", s.grey[0], {}, &none, 40, details::ExpressionSampling().maxPoints},
      {"ten at most", s.grey[0], few, &none, 10, 10},
      {"a flat image", cv::Mat_<float>(s.grey[0].size(), 0.5f), {}, &none, 0, 0},
      {"every face ignored", s.grey[0], {}, &everyFace, 0, 0},
  };
  const std::vector<double> mobility = mobilityOf(s.model);
  const double mostMobile = *std::max_element(mobility.begin(), mobility.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sampled sampled = sampleMovingParts(s, c.image, c.sampling, *c.ignored);
    ASSERT_EQ(sampled.points.size(), sampled.pixels.size());
    EXPECT_GE(sampled.points.size(), c.minPoints);
    EXPECT_LE(sampled.points.size(), c.maxPoints);
    for (std::size_t i = 0; i < sampled.points.size(); ++i) {
      const rg::SurfacePoint& sp = sampled.points[i];
      EXPECT_LE(glm::length(projected(s, 0, sp) - sampled.pixels[i]), 0.75f) << i;
      double moves = 0.0;
      for (int k = 0; k < 3; ++k) moves += sp.barycentric[k] * mobility.at(sp.pointIdxs[k]);
      EXPECT_GE(moves, c.sampling.minMobility * mostMobile) << i;
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_GE(glm::length(sampled.pixels[i] - sampled.pixels[j]), c.sampling.spacing);
    }
  }
}

// Those points, searched in a later frame around its true pose and
// expression, are found where the frame's expression has moved them, away
// from where the keyframe's expression would put them.
TEST(KeyframeAnchors, ExpressionPointsAreFoundWhereTheExpressionMovedThem) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const Scene& s = scene();
  const details::ExpressionSampling sampling;
  const Sampled sampled = sampleMovingParts(s, s.grey[0], sampling);
  KeyframeAnchors anchors(*s.head, s.clip.args[0], s.toPixels(0), s.grey[0], {}, {});
  ASSERT_EQ(anchors.size(), 0u);
  anchors.add(*s.head, s.clip.args[0], s.toPixels(0), sampled.points, sampled.pixels,
              sampling.maxPoints, sampling.minCorrelation);
  ASSERT_GE(anchors.size(), 40u);

  const int frame = kFrames - 1;
  std::vector<rg::SurfacePoint> found;
  std::vector<glm::vec2> at;
  anchors.match(*s.head, s.clip.args[frame], s.toPixels(frame), s.grey[frame], found, at);
  ASSERT_EQ(found.size(), at.size());
  int close = 0;
  int moved = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    close += glm::length(at[i] - projected(s, frame, found[i])) <= 1.0f;
    // Where the frame's pose with the keyframe's expression puts it.
    const glm::dvec3 p =
        mn::solver::deformSurfacePoint(s.model, s.neutral, s.clip.args[0], found[i]);
    const glm::dvec4 h = glm::dmat4(s.toPixels(frame)) * glm::dvec4(p, 1.0);
    moved += glm::length(at[i] - glm::vec2(float(h.x / h.w), float(h.y / h.w))) >= 1.0f;
  }
  std::printf("[ anchors ] expression points at frame %d: %zu of %zu found, %d within 1 px of "
              "the truth, %d 1 px or more from the keyframe's expression\n",
              frame, found.size(), anchors.size(), close, moved);
  EXPECT_GE(found.size(), anchors.size() / 2);
  EXPECT_GE(close, int(0.9 * double(found.size())));
  EXPECT_GE(moved, int(found.size() / 3));
}

// The face client from a given start pose, with or without the frames'
// images (without them there are no anchors: the track of the
// frame-to-frame steps alone).
class StartClient : public test::FixedCameraFaceClipClient {
 public:
  StartClient(const test::FaceClip& clip, std::shared_ptr<test::HeadModel> head,
              ExecutorArguments start, bool images)
      : FixedCameraFaceClipClient(clip, std::move(head), glm::mat4(1.0f), clip.projection,
                                  std::move(start)),
        images_(images) {}
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override {
    return images_ && FaceClipClient::loadGreyImageAt(frame, image);
  }

 private:
  bool images_;
};

// Medians and maxima over a track's frames after the start: rotation
// (degrees), translation (% of the distance) and shape (the largest
// distance of a deformed point from the truth's, cm).
struct TrackErrors {
  double medianRotationDeg = 0.0;
  double maxRotationDeg = 0.0;
  double medianTranslationPct = 0.0;
  double medianShape = 0.0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TrackErrors trackErrors(const Scene& s, const test::FaceClip& clip,
                        const test::FaceClipClient& client) {
  std::vector<double> rotation, translation, shape;
  for (int frame = 1; frame < int(clip.frames.size()); ++frame) {
    const ExecutorResult& r = client.results.at(frame);
    const glm::mat4 pose = math::toMat4(r.transforms.at(0));
    const glm::mat4& truth = clip.models[std::size_t(frame)];
    rotation.push_back(::test::rotationErrorDeg(pose, truth));
    translation.push_back(100.0 * ::test::translationError(pose, truth) / std::fabs(truth[3][2]));
    shape.push_back(
        test::maxDeformationError(s.model, s.neutral, r.modelArgs, clip.args[std::size_t(frame)]));
  }
  return {median(rotation), *std::max_element(rotation.begin(), rotation.end()),
          median(translation), median(shape)};
}

// Another clip of the head, unlike the first clip the anchors are measured
// on: smaller frames, the head turning the other way by about 14 degrees
// while it moves towards the camera, other expression arguments rising
// further.
test::FaceClip anotherFaceClip(const Scene& s) {
  test::FaceClipMotion motion;
  motion.rotation = {0.0f, 0.12f, 0.02f};
  motion.turn = {-0.06f, -0.24f, -0.04f};
  motion.drift = {-2.0f, 1.0f, 3.0f};
  motion.firstArg = 4;
  motion.expression = 0.8;
  return test::renderFaceClip(s.model, s.neutral, 12, 320, 240, motion);
}

// The clip's frame-to-frame steps fall short of the turning head's motion
// and the features born on the way carry that on; the keyframe's points
// found by their look hold the track nearer the truth, on the first clip
// and on another, from the first frame's true pose and from starts turned
// and shifted a little. The features are placed with the start pose, so
// its error stays in every frame either way; the
// translation, which the start's shift dominates, is judged from the true
// start only. Measured, median / max rotation error in degrees, steps
// alone -> anchored: first clip 0.59 / 0.93 -> 0.29 / 0.43; other clip
// 3.07 / 5.29 -> 1.34 / 3.35 from the true start, 2.98 / 5.13 -> 1.70 /
// 2.70 and 3.63 / 5.97 -> 2.26 / 3.63 from the moved ones.
// Over five clips of two heads (8 to 40 frames, 320 x 240 and 640 x 480,
// turns of 5 to 23 degrees, other expression arguments) from six starts
// each (the true one and five moved by 0.2-0.5 degrees and 0.5 % of the
// distance), the anchors took the median rotation error to 0.20-0.83 of
// the steps' alone in 59 of the 60 tracks (the 60th: 0.37 -> 0.38), the
// maximum to 0.26-0.74 in all, the median shape error to 0.20-0.79 in all.
// On the real Megamind shots (tests/trackers, judged by dlib's landmarks;
// the pinned start and five moved by 0.1-0.25 degrees and 0.1 %) they
// leave the close-up as it was up to the blink and take its mean landmark
// distance down by 0.3-2.2 px per ten frames after it (8.5 -> 8.0 px over
// the shot); at the table 7.0 -> 6.9 px, where frames 129-138 rise by 0.4
// px: there the anchors bring the chin from 9-12 px off dlib's to 2-4 px,
// and the face's mouth, which the solved expression lowers with the jaw,
// ends 12-15 px below dlib's.
TEST(KeyframeAnchors, HoldFaceTracksNearerTheTruth) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const Scene& s = scene();
  struct Clip {
    const test::FaceClip* clip;
    std::string analysis;
  };
  const test::FaceClip other = anotherFaceClip(s);
  const Clip clips[] = {{&s.clip, testing::TempDir() + "/keyframe_anchors_face.zip"},
                        {&other, testing::TempDir() + "/keyframe_anchors_other_face.zip"}};
  for (const Clip& c : clips) test::analyseFaceClip(*c.clip, c.analysis);

  struct Case {
    const char* name;
    int clip;
    double startTurnDeg;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {"first clip, true start", 0, 0.0, 0},
      {"other clip, true start", 1, 0.0, 0},
      {"other clip, start turned 0.3 degrees", 1, 0.3, 1},
      {"other clip, start turned 0.5 degrees", 1, 0.5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::FaceClip& clip = *clips[c.clip].clip;
    const ot::precalc::Loader loader(clips[c.clip].analysis);
    const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                            rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
    ExecutorArguments start;
    glm::mat4 model = clip.models[0];
    if (c.startTurnDeg > 0.0) {
      ::test::Rng rng(c.seed);
      model = ::test::perturbPose(model, c.startTurnDeg, 0.005 * glm::length(glm::vec3(model[3])),
                                  rng);
    }
    start.transforms.push_back(math::toEulerAnglesAndTranslation(model));
    start.projectionScale = clip.projection[0][0];
    start.modelArgs = clip.args[0];
    const int frames = int(clip.frames.size());
    StartClient chained(clip, s.head, start, false);
    ASSERT_TRUE(executor.doTracking(0, frames, chained, false, false).completed);
    StartClient anchored(clip, s.head, start, true);
    ASSERT_TRUE(executor.doTracking(0, frames, anchored, false, false).completed);
    const TrackErrors a = trackErrors(s, clip, chained);
    const TrackErrors b = trackErrors(s, clip, anchored);
    std::printf("[ anchors ] %s, steps alone -> anchored: rotation median %.3f -> %.3f, max %.3f "
                "-> %.3f deg; translation median %.3f -> %.3f %%; shape median %.3f -> %.3f cm\n",
                c.name, a.medianRotationDeg, b.medianRotationDeg, a.maxRotationDeg,
                b.maxRotationDeg, a.medianTranslationPct, b.medianTranslationPct, a.medianShape,
                b.medianShape);
    EXPECT_LT(b.medianRotationDeg, 0.7 * a.medianRotationDeg);
    EXPECT_LT(b.maxRotationDeg, 0.8 * a.maxRotationDeg);
    EXPECT_LT(b.medianShape, 0.8 * a.medianShape);
    if (c.startTurnDeg == 0.0) {
      EXPECT_LT(b.medianTranslationPct, 0.7 * a.medianTranslationPct);
    }
  }
}

// The correlation as plain loops: each product summed term by term in
// single precision, the window sums from OpenCV's integral images.
cv::Mat_<float> plainCorrelation(const cv::Mat_<float>& window, const cv::Mat_<float>& patch) {
  const int p = patch.rows;
  const int n = p * p;
  const int offsets = window.rows - p + 1;
  double mean = 0.0;
  for (int y = 0; y < p; ++y)
    for (int x = 0; x < p; ++x) mean += patch(y, x);
  mean /= n;
  cv::Mat_<float> centred(p, p);
  double norm2 = 0.0;
  for (int y = 0; y < p; ++y) {
    for (int x = 0; x < p; ++x) {
      const double c = patch(y, x) - mean;
      centred(y, x) = float(c);
      norm2 += c * c;
    }
  }
  cv::Mat_<double> sum, sum2;
  cv::integral(window, sum, sum2, CV_64F, CV_64F);
  cv::Mat_<float> scores(offsets, offsets);
  for (int oy = 0; oy < offsets; ++oy) {
    for (int ox = 0; ox < offsets; ++ox) {
      float dot = 0.0f;
      for (int y = 0; y < p; ++y)
        for (int x = 0; x < p; ++x) dot += centred(y, x) * window(oy + y, ox + x);
      const double s = sum(oy + p, ox + p) - sum(oy, ox + p) - sum(oy + p, ox) + sum(oy, ox);
      const double s2 = sum2(oy + p, ox + p) - sum2(oy, ox + p) - sum2(oy + p, ox) + sum2(oy, ox);
      const double denominator = norm2 * (s2 - s * s / n);
      scores(oy, ox) = denominator > 1e-12 ? float(dot / std::sqrt(denominator)) : 0.0f;
    }
  }
  return scores;
}

// The searches' correlation, on the processor's wide registers and off
// them, gives the plain loops' bits: on random grey levels, on a window
// holding the patch, and with flat sides, for the searches' sizes and
// others (offsets not a whole number of vector lanes, more than one row
// block).
TEST(KeyframeAnchors, CorrelationGivesThePlainLoopsBits) {
  struct Case {
    const char* name;
    int patchSide;
    int windowSide;
    bool patchInWindow;
    bool flatPatch;
    bool flatWindow;
  };
  const Case cases[] = {
      {"forward search", 13, 29, false, false, false},
      {"backward search", 13, 17, false, false, false},
      {"forward search, the patch inside", 13, 29, true, false, false},
      {"one offset", 13, 13, false, false, false},
      {"small patch, wide window", 5, 45, false, false, false},
      {"even sides", 8, 30, true, false, false},
      {"flat patch", 13, 29, false, true, false},
      {"flat window", 13, 29, false, false, true},
  };
  cv::RNG rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 20; ++trial) {
      cv::Mat_<float> window(c.windowSide, c.windowSide);
      rng.fill(window, cv::RNG::UNIFORM, 0.0f, 1.0f);
      if (c.flatWindow) window = 0.25f;
      cv::Mat_<float> patch(c.patchSide, c.patchSide);
      rng.fill(patch, cv::RNG::UNIFORM, 0.0f, 1.0f);
      if (c.patchInWindow) {
        const int at = rng.uniform(0, c.windowSide - c.patchSide + 1);
        window(cv::Rect(at, c.windowSide - c.patchSide - at, c.patchSide, c.patchSide))
            .copyTo(patch);
      }
      if (c.flatPatch) patch = 0.5f;
      const cv::Mat_<float> plain = plainCorrelation(window, patch);
      for (const bool wide : {true, false}) {
        cv::Mat_<float> scores;
        details::anchorCorrelation(window, patch, scores, wide);
        ASSERT_EQ(scores.size(), plain.size());
        ASSERT_EQ(0, std::memcmp(scores.ptr(), plain.ptr(), plain.total() * sizeof(float)))
            << (wide ? "wide" : "narrow") << " registers, trial " << trial;
      }
      if (c.patchInWindow) {
        double peak = 0.0;
        cv::minMaxLoc(plain, nullptr, &peak);
        EXPECT_NEAR(peak, 1.0, 1e-5);
      }
    }
  }
}

}  // namespace
}  // namespace ot::tracking
