#include "adjust/features/pose_from_matches.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <tuple>

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <opencv2/calib3d.hpp>

#include "adjust/features/keyframe_matching.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/utils/select_elements.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/inliers.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/sample_consensus.h"

namespace features::details {
namespace {

using cn::pnp::PointPair;

constexpr std::size_t MIN_DISTINCT_IMAGE_POINTS = 8;
constexpr float INLIER_THRESHOLD_PX = 10.0f;
constexpr std::size_t PROSAC_ITERATIONS = 10000;
constexpr double MIN_INLIER_RATIO = 0.15;

struct Correspondence {
  glm::vec2 imagePoint;
  glm::vec3 objectPoint;
  float descriptorDistance;
};

bool compareByDist(const Correspondence& a, const Correspondence& b) {
  return a.descriptorDistance < b.descriptorDistance;
}

bool compareVec2(const glm::vec2& a, const glm::vec2& b) {
  return std::tie(a.x, a.y) < std::tie(b.x, b.y);
}

std::vector<PointPair> convertToPointPairs(const std::vector<Correspondence>& all) {
  std::vector<PointPair> pairs;
  pairs.reserve(all.size());
  for (const Correspondence& c : all) pairs.emplace_back(c.imagePoint, c.objectPoint);
  return pairs;
}

std::vector<PointPair> concat(const std::vector<PointPair>& a, const std::vector<PointPair>& b) {
  std::vector<PointPair> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The pairs within the inlier threshold of the pose `model` (view and
// projection of `working`); returns how many there are in both lists.
std::size_t recollect(const glm::mat4& model, const std::vector<PointPair>& pairs,
                      const std::vector<PointPair>& helpers, const cn::scene::Mvp& working,
                      std::vector<std::size_t>& ids1, std::vector<std::size_t>& ids2) {
  const glm::mat4 toPixels = working.projection * working.view * model;
  cn::findInliers(toPixels, INLIER_THRESHOLD_PX, pairs, ids1);
  cn::findInliers(toPixels, INLIER_THRESHOLD_PX, helpers, ids2);
  return ids1.size() + ids2.size();
}

// OpenCV's SQPnP on the pairs, with the view and projection of `working`
// (OpenCV's camera frame is ours with z reversed). False when it fails or
// gives a non-finite pose.
bool solveSqpnp(const std::vector<PointPair>& pairs, const cn::scene::Mvp& working,
                glm::mat4& model) {
  if (pairs.size() < 3) return false;
  std::vector<cv::Point3d> objects;
  std::vector<cv::Point2d> images;
  objects.reserve(pairs.size());
  images.reserve(pairs.size());
  for (const PointPair& p : pairs) {
    objects.emplace_back(p.objectPoint().x, p.objectPoint().y, p.objectPoint().z);
    images.emplace_back(p.imagePoint().x, p.imagePoint().y);
  }
  const std::array<double, 9> k = cn::pnp::detail::toCvCalibration(working.projection);
  cv::Vec3d rvec;
  cv::Vec3d tvec;
  try {
    if (!cv::solvePnP(objects, images, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec, false,
                      cv::SOLVEPNP_SQPNP))
      return false;
  } catch (const cv::Exception&) {
    return false;
  }
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  glm::mat4 objectToCvCamera(1.0f);
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) objectToCvCamera[c][row] = static_cast<float>(r(row, c));
  for (int row = 0; row < 3; ++row) objectToCvCamera[3][row] = static_cast<float>(tvec[row]);
  model = cn::pnp::detail::toCvMvp(working).inverseView * objectToCvCamera;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row)
      if (!std::isfinite(model[c][row])) return false;
  return true;
}

// Consensus, EPnP on its inliers and the inliers recollected with the EPnP
// pose; W's model becomes the EPnP pose. Empty lists when no consensus or
// when 7 or fewer indices are left by it.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> findInliersIds(
    const std::vector<PointPair>& pairs, const std::vector<PointPair>& helpers,
    cn::scene::Mvp& working, double ratio) {
  std::vector<std::size_t> ids1;
  std::vector<std::size_t> ids2;
  const bool ok = cn::pnp::runParallelProsac(working, pairs, helpers, {}, cn::pnp::SmoothingConfig(),
                                             INLIER_THRESHOLD_PX, PROSAC_ITERATIONS, ratio,
                                             /*estimateFocalLength=*/false, ids1, ids2);
  if (!ok || ids1.size() + ids2.size() <= 7) return {};
  const std::vector<PointPair> consensus =
      concat(utils::selectElements(pairs, ids1), utils::selectElements(helpers, ids2));
  const std::size_t consensusCount = consensus.size();
  glm::mat4 epnp = cn::pnp::solveEPnP(consensus, working);
  const std::size_t kept = recollect(epnp, pairs, helpers, working, ids1, ids2);
  // EPnP is unreliable on few coplanar points (a planar object seen through
  // a handful of matches), where it can lose most of a sound consensus.
  // Then SQPnP, which handles planar and general configurations alike, is
  // tried on the same pairs and kept when it keeps more of them.
  if (kept < consensusCount) {
    glm::mat4 sqpnp;
    std::vector<std::size_t> s1;
    std::vector<std::size_t> s2;
    if (solveSqpnp(consensus, working, sqpnp) &&
        recollect(sqpnp, pairs, helpers, working, s1, s2) > kept) {
      epnp = sqpnp;
      ids1.swap(s1);
      ids2.swap(s2);
    }
  }
  working.model = epnp;
  working.inverseView = glm::inverse(working.view);
  return {std::move(ids1), std::move(ids2)};
}

const cn::pnp::LossList& lossFunctions() {
  static const cn::pnp::LossList losses = {boost::shared_ptr<cn::pnp::LossFunction>(),
                                           boost::make_shared<cn::pnp::HuberLoss>(),
                                           boost::make_shared<cn::pnp::TukeyLoss>()};
  return losses;
}

glm::mat4 solvePosition(const std::vector<PointPair>& inliers,
                        const std::vector<PointPair>& helperInliers, const cn::scene::Mvp& working,
                        const std::vector<double>& tolerances) {
  return cn::pnp::solvePnP(concat(inliers, helperInliers), working, {}, lossFunctions(), tolerances,
                           cn::pnp::SmoothingConfig());
}

}  // namespace

glm::vec2 imagePointOf(const cv::KeyPoint& keyPoint) {
  return {keyPoint.pt.x + 0.5f, keyPoint.pt.y + 0.5f};
}

std::size_t countPointPairsWithUniqueImagePoint(const std::vector<PointPair>& pairs) {
  std::vector<glm::vec2> points;
  points.reserve(pairs.size());
  for (const PointPair& p : pairs) points.push_back(p.imagePoint());
  std::sort(points.begin(), points.end(), compareVec2);
  return static_cast<std::size_t>(
      std::distance(points.begin(), std::unique(points.begin(), points.end())));
}

UnprojectedKeyPoints unproject(const FrameData& keyFrame, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& keyFrameMvp, int width, int height) {
  UnprojectedKeyPoints out;
  out.frameData.descriptors.create(0, keyFrame.descriptors.cols);
  out.frameData.histDescriptors.create(0, keyFrame.histDescriptors.cols);
  if (keyFrame.keyPoints.empty() || !keyFrame.isWellFormed() || width <= 0 || height <= 0)
    return out;
  cn::render::IdsRenderer renderer(width, height);
  renderer.render(geo, keyFrameMvp.view * keyFrameMvp.model, keyFrameMvp.projection,
                  /*backFaceCulling=*/true);
  const cn::scene::IdsMaskGeometer geometer(geo, keyFrameMvp, renderer.ids);

  std::vector<int> kept;
  for (std::size_t i = 0; i < keyFrame.keyPoints.size(); ++i) {
    glm::vec3 point(0.0f);
    rg::SurfacePoint surfacePoint;
    const std::size_t face =
        geometer.unproject(imagePointOf(keyFrame.keyPoints[i]), &point, &surfacePoint);
    if (face == cn::scene::Geometer::kNoFace || ignoredFaces.contains(face)) continue;
    kept.push_back(static_cast<int>(i));
    out.frameData.keyPoints.push_back(keyFrame.keyPoints[i]);
    out.objectPoints.push_back(point);
  }
  out.frameData.descriptors.create(static_cast<int>(kept.size()), keyFrame.descriptors.cols);
  out.frameData.histDescriptors.create(static_cast<int>(kept.size()),
                                       keyFrame.histDescriptors.cols);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    keyFrame.descriptors.row(kept[k]).copyTo(out.frameData.descriptors.row(static_cast<int>(k)));
    keyFrame.histDescriptors.row(kept[k]).copyTo(
        out.frameData.histDescriptors.row(static_cast<int>(k)));
  }
  return out;
}

PositionRecord detectPositionImpl(const cn::scene::Mvp& mvp, const rg::Geo& geo,
                                  const rg::FaceIdSet& ignoredFaces, const FrameData& frame,
                                  int width, int height, const std::vector<KeyFrameInfo>& keyFrames,
                                  const std::vector<PointPair>& helperPairs,
                                  const std::vector<double>& helperTolerances) {
  const PositionRecord notFound;
  if (!frame.isWellFormed()) return notFound;

  std::vector<Correspondence> all;
  std::vector<Correspondence> merged;
  for (const KeyFrameInfo& keyFrame : keyFrames) {
    const UnprojectedKeyPoints u =
        unproject(keyFrame.frameData, geo, ignoredFaces, keyFrame.mvp, width, height);
    const std::vector<Match> matches = findMatches(u.frameData, frame);
    std::vector<Correspondence> own;
    own.reserve(matches.size());
    for (const Match& m : matches) {
      const glm::vec2 at = imagePointOf(frame.keyPoints[m.secondIdx]);
      // Keypoints read back from a cache blob may hold anything.
      if (!std::isfinite(at.x) || !std::isfinite(at.y)) continue;
      own.push_back({at, u.objectPoints[m.firstIdx], m.descriptorDistance});
    }
    // Both lists are sorted; std::merge takes from `all` first on equal
    // distances, so earlier keyframes win ties.
    merged.clear();
    merged.reserve(all.size() + own.size());
    std::merge(all.begin(), all.end(), own.begin(), own.end(), std::back_inserter(merged),
               compareByDist);
    all.swap(merged);
  }

  // Without keyframe correspondences there is nothing to sample from, and
  // the minimum inlier ratio 0.15 / 0 would not be finite: not found.
  if (all.empty() || keyFrames.empty()) return notFound;
  const std::vector<PointPair> pairs = convertToPointPairs(all);
  // A helper tolerance per helper pair; a shorter or longer list from the
  // caller would make the solve treat keyframe pairs as helpers.
  if (helperTolerances.size() != helperPairs.size()) return notFound;
  if (countPointPairsWithUniqueImagePoint(pairs) +
          countPointPairsWithUniqueImagePoint(helperPairs) <
      MIN_DISTINCT_IMAGE_POINTS)
    return notFound;

  // The frame's current pose plays no part: the consensus poses are solved
  // relative to the working model, which starts as the identity so that a
  // stale or degenerate pose of the caller cannot spoil them.
  cn::scene::Mvp working = mvp;
  working.model = glm::mat4(1.0f);
  working.inverseView = glm::inverse(working.view);
  const double ratio = MIN_INLIER_RATIO / static_cast<double>(keyFrames.size());
  const auto [ids1, ids2] = findInliersIds(pairs, helperPairs, working, ratio);
  const std::vector<PointPair> inliers = utils::selectElements(pairs, ids1);
  const std::vector<PointPair> helperInliers = utils::selectElements(helperPairs, ids2);
  if (countPointPairsWithUniqueImagePoint(inliers) +
          countPointPairsWithUniqueImagePoint(helperInliers) <=
      7)
    return notFound;
  const std::vector<double> tolerances = utils::selectElements(helperTolerances, ids2);

  PositionRecord record;
  record.model = solvePosition(inliers, helperInliers, working, tolerances);
  record.pairs = concat(inliers, helperInliers);
  record.found = true;
  return record;
}

}  // namespace features::details
