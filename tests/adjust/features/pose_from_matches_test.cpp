#include "adjust/features/pose_from_matches.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/math/geometry_math.h"
#include "tests/adjust/features/support/planar_scenes.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace features::details {
namespace {

using test::features::cvPixelProjection;
using test::features::lookAtPlane;
using test::features::makePlane;

constexpr int W = 640;
constexpr int H = 480;

// Hand-built matching data: keypoint k of the keyframe and of the frame
// carry the same random descriptor (distance 0, every other descriptor far
// away) and the same histogram, so exactly the chosen pairs match. Object
// points are spread over the three faces of a cube that both views see;
// their pixels come from the two views, the frame's with 0.3 px of noise.
struct HandBuiltScene {
  rg::Geo geo = test::features::makeCube(1.0f);
  cn::scene::Mvp keyMvp;
  cn::scene::Mvp frameMvp;  // model: the truth
  FrameData key;
  FrameData frame;
  std::vector<glm::vec3> objectPoints;
};

glm::vec2 project(const cn::scene::Mvp& mvp, const glm::vec3& p) {
  const glm::vec3 q = math::transform(p, mvp.projection * mvp.view * mvp.model);
  return {q.x, q.y};
}

void addRow(cv::Mat_<unsigned char>& desc, cv::Mat_<float>& hist, test::Rng& rng,
            const std::vector<unsigned char>* copyFrom = nullptr) {
  cv::Mat_<unsigned char> d(1, 61);
  for (int b = 0; b < 61; ++b)
    d(0, b) = copyFrom ? (*copyFrom)[b] : static_cast<unsigned char>(rng.uniformInt(0, 255));
  desc.push_back(d);
  cv::Mat_<float> h(1, 256, 0.0f);
  for (int b = 0; b < 256; b += 5) h(0, b) = 1.0f + static_cast<float>(b % 7);
  h /= cv::sum(h)[0];
  hist.push_back(h);
}

// `frameIndexOf[k]`: the frame keypoint that keyframe keypoint k is placed
// on (several may share one). The frame gets max + 1 keypoints.
HandBuiltScene makeScene(const std::vector<int>& frameIndexOf, std::uint64_t seed,
                         bool planar = false) {
  HandBuiltScene s;
  if (planar) s.geo = makePlane(1.0f, 1.0f);
  test::Rng rng(seed);
  const glm::mat4 proj = cvPixelProjection(600.0f, W / 2.0f, H / 2.0f);
  s.keyMvp = lookAtPlane(30.0f, 25.0f, 0.0f, 6.0f, proj);
  s.frameMvp = lookAtPlane(55.0f, 15.0f, 5.0f, 5.5f, proj);
  if (planar) {
    s.keyMvp = lookAtPlane(0.0f, 0.0f, 0.0f, 4.0f, proj);
    s.frameMvp = lookAtPlane(12.0f, -14.0f, 8.0f, 3.6f, proj);
  }
  // A point on the +z, +x or +y face, away from the edges.
  auto onCube = [&rng, planar](int face) {
    const float u = float(rng.uniform(-0.9, 0.9)), v = float(rng.uniform(-0.9, 0.9));
    if (planar) return glm::vec3(u, v, 0.0f);
    return face == 0 ? glm::vec3(u, v, 1.0f) : face == 1 ? glm::vec3(1.0f, u, v) : glm::vec3(u, 1.0f, v);
  };
  int frameCount = 0;
  for (const int j : frameIndexOf) frameCount = std::max(frameCount, j + 1);
  std::vector<glm::vec3> framePoints(static_cast<std::size_t>(frameCount));
  std::vector<std::vector<unsigned char>> frameDesc(static_cast<std::size_t>(frameCount));
  for (int j = 0; j < frameCount; ++j) {
    framePoints[j] = onCube(j % 3);
    for (int b = 0; b < 61; ++b)
      frameDesc[j].push_back(static_cast<unsigned char>(rng.uniformInt(0, 255)));
  }
  for (int j = 0; j < frameCount; ++j) {
    // Keypoint positions carry a little noise, as detected ones do, and
    // the detector's pixel centres on whole numbers (half a pixel below the
    // projection's).
    const glm::vec2 px = project(s.frameMvp, framePoints[j]) +
                         glm::vec2(rng.normal(0.0, 0.3), rng.normal(0.0, 0.3));
    s.frame.keyPoints.emplace_back(px.x - 0.5f, px.y - 0.5f, 10.0f);
    addRow(s.frame.descriptors, s.frame.histDescriptors, rng, &frameDesc[j]);
  }
  for (std::size_t k = 0; k < frameIndexOf.size(); ++k) {
    // A keyframe keypoint shares its frame partner's descriptor; when two
    // share a partner the second sits elsewhere on the plane.
    glm::vec3 p = framePoints[frameIndexOf[k]];
    bool repeated = false;
    for (std::size_t e = 0; e < k; ++e) repeated |= frameIndexOf[e] == frameIndexOf[k];
    if (repeated) p = onCube(int(k % 3));
    const glm::vec2 px = project(s.keyMvp, p);
    s.key.keyPoints.emplace_back(px.x - 0.5f, px.y - 0.5f, 10.0f);
    addRow(s.key.descriptors, s.key.histDescriptors, rng, &frameDesc[frameIndexOf[k]]);
    s.objectPoints.push_back(p);
  }
  return s;
}

PositionRecord detect(const HandBuiltScene& s, const std::vector<cn::pnp::PointPair>& helpers = {},
                      const std::vector<double>& tolerances = {}, bool withKeyFrame = true) {
  std::vector<KeyFrameInfo> keyFrames;
  if (withKeyFrame) keyFrames.push_back({1.0, s.keyMvp, s.key});
  cn::scene::Mvp start = s.frameMvp;
  start.model = glm::mat4(1.0f) * 0.0f;  // never used: the detection starts from scratch
  start.model[3][3] = 1.0f;
  return detectPositionImpl(start, s.geo, {}, s.frame, W, H, keyFrames, helpers, tolerances);
}

TEST(DetectPositionImpl, DistinctImagePointGateBeforeTheConsensus) {
  struct Case {
    const char* name;
    std::vector<int> frameIndexOf;
    bool found;
  };
  const std::vector<Case> cases = {
      {"8 distinct points", {0, 1, 2, 3, 4, 5, 6, 7}, true},
      {"7 distinct points", {0, 1, 2, 3, 4, 5, 6}, false},
      // Two keyframe keypoints matched to one frame keypoint: 8 pairs, 7
      // distinct image points.
      {"8 pairs on 7 image points", {0, 1, 2, 3, 4, 5, 6, 6}, false},
      {"20 distinct points", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandBuiltScene s = makeScene(c.frameIndexOf, 17);
    const PositionRecord r = detect(s);
    EXPECT_EQ(r.found, c.found);
    if (r.found) {
      EXPECT_LT(test::rotationErrorDeg(s.frameMvp.view * r.model, s.frameMvp.view), 1.0);
      EXPECT_LT(test::translationError(s.frameMvp.view * r.model, s.frameMvp.view), 0.02);
      EXPECT_EQ(r.pairs.size(), c.frameIndexOf.size());
    } else {
      EXPECT_EQ(r.model, glm::mat4(1.0f));
      EXPECT_TRUE(r.pairs.empty());
    }
  }
}

// A planar object: every consensus is coplanar, where EPnP alone can lose
// a third of a sound consensus (seen here with 400 pairs at 0.3 px); the
// pose must keep nearly all pairs.
TEST(DetectPositionImpl, PlanarObjectKeepsItsConsensus) {
  std::vector<int> all;
  for (int i = 0; i < 400; ++i) all.push_back(i);
  for (const std::uint64_t seed : {3u, 23u, 71u}) {
    SCOPED_TRACE(seed);
    const HandBuiltScene s = makeScene(all, seed, /*planar=*/true);
    const PositionRecord r = detect(s);
    ASSERT_TRUE(r.found);
    EXPECT_GE(r.pairs.size(), 390u);
    EXPECT_LT(test::rotationErrorDeg(s.frameMvp.view * r.model, s.frameMvp.view), 0.5);
  }
}

TEST(DetectPositionImpl, HelperPairsCountTowardTheGateAndComeLast) {
  const HandBuiltScene s = makeScene({0, 1, 2, 3, 4}, 23);
  std::vector<cn::pnp::PointPair> helpers;
  test::Rng rng(5);
  for (int i = 0; i < 3; ++i) {
    const glm::vec3 p(rng.uniform(-0.9, 0.9), 1.0, rng.uniform(-0.9, 0.9));
    helpers.emplace_back(project(s.frameMvp, p) + glm::vec2(rng.normal(0.0, 0.3), rng.normal(0.0, 0.3)), p);
  }
  const PositionRecord r = detect(s, helpers, {2.0, 2.0, 2.0});
  ASSERT_TRUE(r.found);
  ASSERT_EQ(r.pairs.size(), 8u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.pairs[5 + i].imagePoint(), helpers[i].imagePoint());
  EXPECT_LT(test::rotationErrorDeg(s.frameMvp.view * r.model, s.frameMvp.view), 1.0);
  // Without the helpers the 5 matched points do not pass.
  EXPECT_FALSE(detect(s).found);
}

TEST(DetectPositionImpl, NoKeyFramesOrNoCorrespondencesIsNotFound) {
  const HandBuiltScene s = makeScene({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 29);
  std::vector<cn::pnp::PointPair> helpers;
  for (const glm::vec3& p : s.objectPoints) helpers.emplace_back(project(s.frameMvp, p), p);
  const std::vector<double> tolerances(helpers.size(), 2.0);
  // Ten exact helper pairs alone: no keyframe, so no consensus with the
  // ratio 0.15 / 0.
  EXPECT_FALSE(detect(s, helpers, tolerances, /*withKeyFrame=*/false).found);
  // A keyframe whose keypoints all miss the plane contributes nothing.
  HandBuiltScene off = s;
  for (cv::KeyPoint& kp : off.key.keyPoints) kp.pt = {2.0f, 2.0f};
  EXPECT_FALSE(detect(off, helpers, tolerances).found);
}

TEST(DetectPositionImpl, IgnoredFacesAndBackFacesDropKeyFramePoints) {
  const HandBuiltScene s = makeScene({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 31);
  rg::FaceIdSet both;
  for (std::size_t f = 0; f < 6; ++f) both.add(f);
  std::vector<KeyFrameInfo> keyFrames = {{1.0, s.keyMvp, s.key}};
  EXPECT_FALSE(detectPositionImpl(s.frameMvp, s.geo, both, s.frame, W, H, keyFrames, {}, {}).found);
  const UnprojectedKeyPoints u = unproject(s.key, s.geo, {}, s.keyMvp, W, H);
  EXPECT_EQ(u.frameData.keyPoints.size(), 10u);
  for (std::size_t i = 0; i < u.objectPoints.size(); ++i)
    EXPECT_LT(glm::length(u.objectPoints[i] - s.objectPoints[i]), 1e-3f);
  // Seen from behind, the plane is culled.
  const rg::Geo plane = makePlane(1.0f, 1.0f);
  const cn::scene::Mvp front = lookAtPlane(0.0f, 0.0f, 0.0f, 4.0f, s.keyMvp.projection);
  const cn::scene::Mvp behind = lookAtPlane(180.0f, 0.0f, 0.0f, 4.0f, s.keyMvp.projection);
  FrameData centre;
  centre.keyPoints.emplace_back(W / 2.0f, H / 2.0f, 4.0f);
  centre.descriptors = s.key.descriptors.rowRange(0, 1).clone();
  centre.histDescriptors = s.key.histDescriptors.rowRange(0, 1).clone();
  EXPECT_EQ(unproject(centre, plane, {}, front, W, H).frameData.keyPoints.size(), 1u);
  EXPECT_TRUE(unproject(centre, plane, {}, behind, W, H).frameData.keyPoints.empty());
}

TEST(DetectPositionImpl, MalformedFrameDataFindsNothing) {
  HandBuiltScene s = makeScene({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 37);
  s.frame.descriptors = s.frame.descriptors.colRange(0, 60).clone();
  EXPECT_FALSE(detect(s).found);
}

TEST(CountPointPairsWithUniqueImagePoint, ExactDuplicatesCountOnce) {
  using cn::pnp::PointPair;
  const std::vector<PointPair> pairs = {{{1, 2}, {}}, {{1, 2}, {}}, {{2, 1}, {}},
                                        {{1, 2.0001f}, {}}, {{0, 0}, {}}};
  EXPECT_EQ(countPointPairsWithUniqueImagePoint(pairs), 4u);
  EXPECT_EQ(countPointPairsWithUniqueImagePoint({}), 0u);
}

}  // namespace
}  // namespace features::details

namespace features::details {
namespace {

// Dark discs on white (the detector's histogram equalisation then
// spreads the blobs' levels over the range) centred at chosen points of the projection's pixel
// frame (pixel centres at +0.5: the centre of column c is at x = c + 0.5),
// some between pixels, some on pixel centres. The detector finds each blob
// at its centre in its own convention; imagePointOf must bring it back to
// the projection's frame. A keypoint taken as it comes lands half a pixel
// off along both axes (0.71 px), which the lifted keyframe points and the
// frame's image points would then carry into every detected pose.
TEST(ImagePointOf, DetectedBlobsLandOnTheirProjectedCentres) {
  const std::vector<glm::vec2> centres = {
      {100.75f, 90.5f}, {220.5f, 95.5f}, {160.25f, 200.75f}, {260.0f, 210.5f}};
  cv::Mat_<cv::Vec3f> image(300, 320, cv::Vec3f(0.95f, 0.95f, 0.95f));
  // Discs of radius 6 px, each pixel darkened by the share of its 8 x 8
  // sub-samples that fall inside a disc.
  const float radius = 6.0f;
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c)
      for (const glm::vec2& centre : centres) {
        if (std::abs(c + 0.5f - centre.x) > radius + 1 || std::abs(r + 0.5f - centre.y) > radius + 1)
          continue;
        int inside = 0;
        for (int sy = 0; sy < 8; ++sy)
          for (int sx = 0; sx < 8; ++sx)
            inside += glm::length(glm::vec2(c + (sx + 0.5f) / 8, r + (sy + 0.5f) / 8) - centre) < radius;
        image(r, c) -= cv::Vec3f(0.8f, 0.7f, 0.6f) * (inside / 64.0f);
      }
  const features::FrameDetectionData data = features::computeKeyFrameData(image, {});
  ASSERT_FALSE(data.keyPoints.empty());
  for (const glm::vec2& centre : centres) {
    SCOPED_TRACE(testing::Message() << "blob at " << centre.x << ", " << centre.y);
    // The largest keypoint near the blob: the blob's own scale.
    const cv::KeyPoint* best = nullptr;
    for (const cv::KeyPoint& k : data.keyPoints)
      if (glm::length(glm::vec2(k.pt.x, k.pt.y) - centre) < 3.0f && (!best || k.size > best->size))
        best = &k;
    ASSERT_NE(best, nullptr);
    EXPECT_LT(glm::length(imagePointOf(*best) - centre), 0.2f);
  }
}

}  // namespace
}  // namespace features::details
