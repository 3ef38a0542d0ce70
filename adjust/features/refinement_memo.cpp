/*
 * Keeps the results of pose refinements for one bound frame in a short queue that is searched from
 * oldest to newest. bindFrame compares the caller's inputs with private copies and empties the
 * queue when one differs; until a frame is bound, find returns nothing and store drops what it is
 * given. store files an answer by start pose and hold, while storeScore later reaches it by the
 * answer's own pose. Frame inputs must match exactly, but poses match within a tolerance.
 */
#include "adjust/features/refinement_memo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include <opencv2/core.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/scene/mvp.h"

namespace features {

namespace details {

bool samePose(const glm::mat4& a, const glm::mat4& b) {
  float largest = 0.0f;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      // An infinite element would make the tolerance infinite, so that almost any difference
      // passed.
      if (!std::isfinite(a[c][r]) || !std::isfinite(b[c][r])) return false;
      largest = std::max({largest, std::abs(a[c][r]), std::abs(b[c][r])});
    }
  // One tolerance serves the whole matrix: with a translation of 500 as the largest element it is
  // 0.005, for the rotation elements too.
  const float tolerance = 1e-5f * largest;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(std::abs(a[c][r] - b[c][r]) <= tolerance)) return false;
  return true;
}

}  // namespace details

namespace {

// Compares bits, so identical NaNs match while 0.0 and -0.0 differ. T must have no padding bytes.
template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool sameMatrix(const glm::mat4& a, const glm::mat4& b) {
  return std::memcmp(&a, &b, sizeof(glm::mat4)) == 0;
}

// Same size and the same bytes, row by row (either may be a view into a
// larger image).
bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  // Equal type and width make a's row length valid for reading b as well.
  if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type()) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int r = 0; r < a.rows; ++r)
    if (rowBytes != 0 && std::memcmp(a.ptr(r), b.ptr(r), rowBytes) != 0) return false;
  return true;
}

bool sameKeyFrames(const std::vector<edges::KeyFrameData>& a,
                   const std::vector<edges::KeyFrameData>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double ea[3] = {a[i].lvl0Energy, a[i].lvl1Energy, a[i].lvl2Energy};
    const double eb[3] = {b[i].lvl0Energy, b[i].lvl1Energy, b[i].lvl2Energy};
    if (std::memcmp(ea, eb, sizeof ea) != 0 || !sameBytes(a[i].edgePoints, b[i].edgePoints))
      return false;
  }
  return true;
}

// Order counts, and a pair with a NaN coordinate matches nothing, not even itself.
bool samePairs(const std::vector<cn::pnp::PointPair>& a, const std::vector<cn::pnp::PointPair>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].imagePoint() != b[i].imagePoint() || a[i].objectPoint() != b[i].objectPoint())
      return false;
  return true;
}

}  // namespace

struct RefinementMemo::Impl {
  struct Record {
    glm::mat4 start{1.0f};
    // Tells a free refinement from one held by an empty list; both leave hold empty.
    bool held = false;
    std::vector<cn::pnp::PointPair> hold;
    Refinement refinement;
  };

  std::size_t capacity = 0;
  bool bound = false;
  std::vector<glm::vec3> vertices;
  std::vector<glm::uvec3> triangles;
  glm::mat4 view{1.0f}, projection{1.0f};
  cv::Mat gray, mask;
  std::vector<edges::KeyFrameData> keyFrames;
  std::deque<Record> records;

  bool matches(const Record& r, const glm::mat4& start,
               const std::vector<cn::pnp::PointPair>* hold) const {
    if (r.held != (hold != nullptr)) return false;
    if (hold && !samePairs(r.hold, *hold)) return false;
    return details::samePose(r.start, start);
  }
};

RefinementMemo::RefinementMemo(std::size_t capacity) : impl_(std::make_unique<Impl>()) {
  // With a capacity of 0 the trimming loop in store would pop from an empty queue.
  impl_->capacity = std::max<std::size_t>(capacity, 1);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
RefinementMemo::~RefinementMemo() = default;

void RefinementMemo::bindFrame(const edges::details::Mesh& mesh, const cn::scene::Mvp& mvp,
                               const cv::Mat_<float>& gray, const cv::Mat_<unsigned char>& mask,
                               const std::vector<edges::KeyFrameData>& keyFrames) {
  Impl& m = *impl_;
  if (m.bound && sameBytes(m.vertices, mesh.vertices) && sameBytes(m.triangles, mesh.triangles) &&
      sameMatrix(m.view, mvp.view) && sameMatrix(m.projection, mvp.projection) &&
      sameImage(m.gray, gray) && sameImage(m.mask, mask) && sameKeyFrames(m.keyFrames, keyFrames))
    return;
  clear();
  // Copies first: an allocation failure leaves the memo empty and unbound.
  std::vector<glm::vec3> vertices = mesh.vertices;
  std::vector<glm::uvec3> triangles = mesh.triangles;
  // Plain cv::Mat assignment shares pixels, so a caller writing into its image later would also
  // change the remembered one.
  cv::Mat grayCopy = gray.clone(), maskCopy = mask.clone();
  std::vector<edges::KeyFrameData> keyFramesCopy = keyFrames;
  m.vertices = std::move(vertices);
  m.triangles = std::move(triangles);
  m.view = mvp.view;
  m.projection = mvp.projection;
  m.gray = std::move(grayCopy);
  m.mask = std::move(maskCopy);
  m.keyFrames = std::move(keyFramesCopy);
  m.bound = true;
}

std::optional<RefinementMemo::Refinement> RefinementMemo::find(
    const glm::mat4& start, const std::vector<cn::pnp::PointPair>* hold) const {
  if (!impl_->bound) return std::nullopt;
  // Closeness is not transitive, so a start may lie near two records; the oldest then answers.
  for (const Impl::Record& r : impl_->records)
    if (impl_->matches(r, start, hold)) return r.refinement;
  return std::nullopt;
}

void RefinementMemo::store(const glm::mat4& start, const std::vector<cn::pnp::PointPair>* hold,
                           const Refinement& refinement) {
  Impl& m = *impl_;
  if (!m.bound) return;
  Impl::Record record;
  record.start = start;
  record.held = hold != nullptr;
  if (hold) record.hold = *hold;
  record.refinement = refinement;
  // Erasing before trimming spares the other records: with 8 of 8 filed and one replaced, 7 remain
  // and nothing is popped. The replacement becomes the newest.
  m.records.erase(std::remove_if(m.records.begin(), m.records.end(),
                                 [&](const Impl::Record& r) { return m.matches(r, start, hold); }),
                  m.records.end());
  while (m.records.size() >= m.capacity) m.records.pop_front();
  m.records.push_back(std::move(record));
}

void RefinementMemo::storeScore(const glm::mat4& model, double score) {
  // Several records can share an answer, such as a search's result and the same pose filed as its
  // own start.
  for (Impl::Record& r : impl_->records)
    if (details::samePose(r.refinement.model, model)) r.refinement.score = score;
}

void RefinementMemo::clear() {
  Impl& m = *impl_;
  // The old view and projection stay behind, but bindFrame tests this flag before comparing them.
  m.bound = false;
  m.records.clear();
  m.vertices.clear();
  m.triangles.clear();
  m.gray.release();
  m.mask.release();
  m.keyFrames.clear();
}

std::size_t RefinementMemo::size() const { return impl_->records.size(); }

}  // namespace features
