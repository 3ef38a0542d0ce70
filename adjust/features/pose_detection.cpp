/*
 * Turns a list of posed keyframes and a time into an object pose for that frame. detectPosition
 * drives the work in a fixed order: it picks a direction centre, narrows the keyframes to a varied
 * subset, loads their feature data, then the frame's own, and hands everything to
 * detectPositionImpl for matching and solving. Reports and abort answers pass through one
 * ProgressFinisher that outlives every step, so an abort during loading also decides what is
 * reported at the end. The geometric helpers answer degenerate matrices with a zero vector, which
 * later steps accept as an ordinary value.
 */
#include "adjust/features/pose_detection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>

#include "core/math/geometry_math.h"

namespace features {

FrameDetectionData DetectionClient::loadFrameDetectionDataAt(double time) {
  // The mask first, then the image: one call each, in a fixed order.
  const cv::Mat_<unsigned char> mask = loadIgnorableMaskAt(time);
  const cv::Mat_<cv::Vec3f> image = loadImageAt(time);
  return computeKeyFrameData(image, mask);
}

namespace details {
namespace {

// For unit vectors a dot product of 0.9 is an angle of about 26 degrees; two views closer than
// that count as the same direction.
constexpr float DIRECTION_DOT_LIMIT = 0.9f;

}  // namespace

std::pair<int, int> formatSize(const math::AABBox<int, false>& imageBox) {
  // Widened before subtracting: x0 = -2000000000 and x1 = 2000000000 give 4000000000, which an int
  // cannot hold and the range test below can still reject.
  const std::int64_t width = std::int64_t(imageBox.x1) - std::int64_t(imageBox.x0);
  const std::int64_t height = std::int64_t(imageBox.y1) - std::int64_t(imageBox.y0);
  const bool sizeOk = width > 0 && height > 0 && width <= std::numeric_limits<int>::max() &&
                      height <= std::numeric_limits<int>::max();
  if (!sizeOk) return {0, 0};
  return {int(width), int(height)};
}

glm::vec3 objectCentre(const std::pair<glm::vec3, glm::vec3>& bbox) {
  const glm::vec3& lo = bbox.first;
  const glm::vec3& hi = bbox.second;
  // A box that merely touches the origin counts as containing it: corners (-1, 0, -1) and (1, 2,
  // 1) give the origin, while (2, 0, 0) and (4, 2, 2) give the midpoint (3, 1, 1).
  if (lo.x <= 0.0f && lo.y <= 0.0f && lo.z <= 0.0f && hi.x >= 0.0f && hi.y >= 0.0f && hi.z >= 0.0f)
    return glm::vec3(0.0f);
  return (lo + hi) * 0.5f;
}

glm::mat4 computeModelView(const cn::scene::Mvp& mvp) { return mvp.view * mvp.model; }

glm::vec3 calcOrientationVec(const glm::vec3& centre, const glm::mat4& modelView) {
  if (!math::allFinite(modelView)) return glm::vec3(0.0f);
  const glm::vec3 c = math::transform(centre, modelView);
  const float length = glm::length(c);
  // The camera sits at the origin of camera space: a centre there (or a
  // degenerate transform) has no direction toward it.
  if (!(length > 0.0f) || !std::isfinite(length)) return glm::vec3(0.0f);
  // Steps one unit from the centre toward the camera: c = (0, 0, -5) has length 5 and gives q =
  // (0, 0, -4). Mapping q back and subtracting the centre leaves that step in object coordinates,
  // with length 1 as long as the matrix does not scale.
  const glm::vec3 q = c - c / length;
  const glm::mat4 inverse = glm::inverse(modelView);
  // A singular matrix has a zero determinant, so its inverse comes out non-finite and is caught
  // here.
  if (!math::allFinite(inverse)) return glm::vec3(0.0f);
  const glm::vec3 direction = math::transform(q, inverse) - centre;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(direction[i])) return glm::vec3(0.0f);
  return direction;
}

std::vector<std::pair<double, cn::scene::Mvp>> findBestKeyFramesCover(
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames, const glm::vec3& centre,
    double time) {
  const std::size_t n = keyFrames.size();
  if (n <= MAX_COVER_KEYFRAMES) return keyFrames;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A non-finite time distance sorts last (NaN would break the ordering).
  std::vector<double> distance(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::abs(keyFrames[i].first - time);
    distance[i] = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
  }
  // Stable, so that keyframes at equal time distance keep their list order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
  std::vector<glm::vec3> directions(n);
  for (std::size_t i = 0; i < n; ++i)
    directions[i] = calcOrientationVec(centre, computeModelView(keyFrames[i].second));

  // The first pass favours variety. A zero direction has dot product 0 with every other, so a
  // keyframe without a usable direction is never rejected as similar.
  std::vector<std::size_t> taken;
  std::vector<char> isTaken(n, 0);
  for (const std::size_t i : order) {
    if (taken.size() >= MAX_COVER_KEYFRAMES) break;
    const bool similar = std::any_of(taken.begin(), taken.end(), [&](std::size_t t) {
      return glm::dot(directions[i], directions[t]) > DIRECTION_DOT_LIMIT;
    });
    if (similar) continue;
    taken.push_back(i);
    isTaken[i] = 1;
  }
  // The second pass fills the places left over, nearest in time first. With 30 keyframes all seen
  // from one side, the first pass takes just the nearest and this one adds the next 19.
  for (const std::size_t i : order) {
    if (taken.size() >= MAX_COVER_KEYFRAMES) break;
    if (isTaken[i]) continue;
    taken.push_back(i);
    isTaken[i] = 1;
  }
  // The cover keeps the order of taking, not list order. That order matters later:
  // detectPositionImpl lets earlier keyframes win ties in descriptor distance.
  std::vector<std::pair<double, cn::scene::Mvp>> cover;
  cover.reserve(taken.size());
  for (const std::size_t i : taken) cover.push_back(keyFrames[i]);
  return cover;
}

FrameData loadFrameDataAt(double time, DetectionClient& client) {
  return FrameData(client.loadFrameDetectionDataAt(time));
}

boost::optional<std::vector<KeyFrameInfo>> buildKeyFrameInfos(
    DetectionClient& client, utils::ProgressCallback& progress,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames) {
  std::vector<KeyFrameInfo> infos;
  infos.reserve(keyFrames.size());
  const std::size_t n = keyFrames.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Asked before the load, so an abort spares the cost of the next keyframe. With no keyframes
    // the loop is skipped and n = 0 is never a divisor.
    if (progress.setProgressAndCheckAbort(static_cast<double>(i) / static_cast<double>(n)))
      return boost::none;
    infos.push_back(
        {keyFrames[i].first, keyFrames[i].second, loadFrameDataAt(keyFrames[i].first, client)});
  }
  // An abort answered here still discards everything loaded. An empty vector, by contrast, is a
  // success that means there were no keyframes.
  if (progress.setProgressAndCheckAbort(1.0)) return boost::none;
  return infos;
}

bool isBiggestObjectPartOutsideFOV(const rg::Geo& geo, const glm::mat4& toPixels, int width,
                                   int height) {
  std::uint64_t inside = 0;
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
    const glm::vec3 p = math::transform(*it, toPixels);
    // Written so that NaN fails every test.
    if (p.x >= 0.0f && p.x < float(width) && p.y >= 0.0f && p.y < float(height) && p.z >= -1.0f &&
        p.z <= 1.0f)
      ++inside;
  }
  // Multiplying avoids a rounded division: of 10 points, 3 inside give 9 < 10 and true, 4 give 12
  // and false. Without points 0 < 0 is false.
  return 3 * inside < static_cast<std::uint64_t>(geo.pointsCount());
}

ProgressFinisher::~ProgressFinisher() {
  if (aborted_) return;
  try {
    inner_.setProgressAndCheckAbort(1.0);
  } catch (...) {
    // A destructor must not throw; the final report is only a courtesy.
  }
}

bool ProgressFinisher::setProgressAndCheckAbort(double fraction) {
  const bool abort = inner_.setProgressAndCheckAbort(fraction);
  // Once set, the flag stays set, even if a later report is answered without an abort.
  if (abort) aborted_ = true;
  return abort;
}

}  // namespace details

std::pair<DetectionResult, bool> detectPosition(
    DetectionClient& client, utils::ProgressCallback& progress, double time,
    const math::AABBox<int, false>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
    const rg::FaceIdSet& ignoredFaces, const std::pair<glm::vec3, glm::vec3>& bbox,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    const std::vector<cn::pnp::PointPair>& helperPairs,
    const std::vector<double>& helperTolerances) {
  const std::pair<DetectionResult, bool> notDetected{DetectionResult{}, false};
  // Declared before any loading so that its destructor runs on every return below and when an
  // exception passes through.
  details::ProgressFinisher finisher(progress);

  const glm::vec3 centre = details::objectCentre(bbox);
  const auto cover = details::findBestKeyFramesCover(keyFrames, centre, time);
  // Wraps the finisher rather than the caller's callback, so an abort during loading is
  // remembered. Keyframe 1 of 4 reports 0.25 here and 0.175 outside.
  utils::ProgressIntervalWrapper loading(finisher, 0.0, 0.7);
  const auto infos = details::buildKeyFrameInfos(client, loading, cover);
  if (!infos) return notDetected;

  const details::FrameData frame = details::loadFrameDataAt(time, client);
  if (finisher.setProgressAndCheckAbort(0.8)) return notDetected;

  // A zero size (hostile box) finds nothing.
  const auto [width, height] = details::formatSize(imageBox);
  // The number of infos also sets the smallest inlier ratio accepted, 0.15 / n, so a full cover of
  // 20 lowers it to 0.0075. The helper pairs and tolerances must have equal lengths, or nothing is
  // found.
  const details::PositionRecord record = details::detectPositionImpl(
      mvp, geo, ignoredFaces, frame, width, height, *infos, helperPairs, helperTolerances);
  if (!record.found) return notDetected;
  DetectionResult result;
  result.model = record.model;
  result.pairs = record.pairs;
  result.outcome = DetectionOutcome::Detected;
  return {std::move(result), true};
}

}  // namespace features
