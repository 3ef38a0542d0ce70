/*
 * Scores a pose by how strongly the image gradient crosses the model's edges drawn at that pose.
 * One calculator projects stored keyframe edge samples, the other samples the mesh's shown edges
 * along their projected length, and a third type adds the two means. In each, preparePose fills a
 * Pose, calcPart reads it and returns the sum and count of one slice, and combineParts joins the
 * slices. The slices have fixed bounds and are added in index order, so parts computed on several
 * threads give the same value as operator(), which runs them in turn.
 */
#include "adjust/edges/edge_integrals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "adjust/edges/mesh.h"
#include "core/math/geometry_math.h"

namespace edges::details {
namespace {

// cos(70 degrees) in single precision: a normal may turn at most this far
// from the direction towards the camera.
constexpr float kCosMaxViewAngle = 0.34202f;

// The normal reaches the camera frame as the difference of two transformed points, which cancels
// the translation. It is not normalised again, so the limit is a cosine only for a modelView that
// keeps lengths. A normal 60 degrees off gives 0.5 and passes, one 75 degrees off gives 0.26 and
// fails.
bool checkAngle(const EdgePoint& point, const glm::mat4& modelView) {
  const glm::vec3 p = math::transform(point.position, modelView);
  const glm::vec3 toCamera = -p / glm::length(p);
  const glm::vec3 n = math::transform(point.position + point.normal, modelView) - p;
  return glm::dot(toCamera, n) >= kCosMaxViewAngle;  // NaN fails
}

// An edge sample in the image: its position in pixels and the unit direction across the edge.
struct ProjectedPoint {
  glm::vec2 position;
  glm::vec2 direction;
};

// False when the direction has no length (it runs along the line of sight)
// or is not finite.
bool projectEdgePoint(const EdgePoint& point, const glm::mat4& mvp, ProjectedPoint& out) {
  const glm::vec3 q = math::transform(point.position, mvp);
  // The far end goes through the full projection too, so perspective is in the direction; how far
  // apart the two points land is divided out below.
  const glm::vec3 r = math::transform(point.position + point.gradientDirection, mvp);
  const glm::vec2 d(r.x - q.x, r.y - q.y);
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // Written as a negated comparison so that a NaN length is refused as well; `out` is then left as
  // it was.
  if (!(length > 0.0f) || !std::isfinite(length)) return false;
  out.position = glm::vec2(q.x, q.y);
  out.direction = d / length;
  return true;
}

// Sums the signed gradient component along each sample's stored direction, so an edge whose
// contrast has flipped counts against the pose: gradient (3, 4) gives 5 along (0.6, 0.8) and -5
// along the opposite direction.
struct KfIntegralVisitor {
  const Gradient& gradient;
  double sum = 0.0;
  std::uint64_t count = 0;
  void operator()(const EdgePoint&, const glm::vec2& q, const glm::vec2& d) {
    const glm::vec2 g = gradient.at(q);
    const float c = g.x * d.x + g.y * d.y;
    sum += static_cast<double>(c);
    ++count;
  }
};

// Records each sample with its own response. The gradient direction lies in the polygon's plane,
// so its cross product with the normal lies there too, at right angles to it: the edge's direction
// in object space.
struct KfResponseVisitor {
  const Gradient& gradient;
  std::vector<EdgeResponseAtPoint>& out;
  void operator()(const EdgePoint& p, const glm::vec2& q, const glm::vec2& d) {
    const glm::vec2 g = gradient.at(q);
    const float c = g.x * d.x + g.y * d.y;
    out.push_back({p.position, glm::normalize(glm::cross(p.gradientDirection, p.normal)),
                   static_cast<double>(c)});
  }
};

// Per-thread scratch of the mesh integral. Every evaluation rewrites what it
// reads, so one scratch per thread serves every calculator; it only grows.
struct MeshScratch {
  // The pose of a whole evaluation on this thread (split evaluations bring
  // their own).
  MeshBasedIntegralCalculator::Pose pose;
  // The samples of one part that passed the domain and mask tests, with the
  // unit normal of their edge and the edge's index, gathered before the
  // gradient is read so that the reads run in one tight loop.
  struct Sample {
    glm::vec2 position;
    glm::vec2 normal;
    std::uint32_t edge;
  };
  // Its size is the most ever needed on this thread, not the number of valid samples;
  // visitContourEdges counts those itself, and entries past its count are left from earlier calls.
  std::vector<Sample> samples;
  // The faces that may hide some of the current edge.
  std::vector<std::uint32_t> occluders;
};

// The next whole evaluation on the same thread overwrites the pose held here, so nothing may keep
// a reference into it from one evaluation to the next.
MeshScratch& meshScratch() {
  thread_local MeshScratch scratch;
  return scratch;
}

// Part p of n items: [p n / parts, (p + 1) n / parts).
std::pair<std::size_t, std::size_t> partRange(std::size_t n, std::size_t part, std::size_t parts) {
  // Neighbouring parts share a bound, so each item falls in exactly one part: 10 items in 4 parts
  // give [0, 2), [2, 5), [5, 7) and [7, 10). With fewer items than parts some ranges are empty.
  return {n * part / parts, n * (part + 1) / parts};
}

// Sums the responses of the mesh samples; they arrive as absolute values, so contrast of either
// sign adds to the score.
struct MeshIntegralVisitor {
  double sum = 0.0;
  std::uint64_t count = 0;
  void beginEdge(const EdgeInfo&, const glm::vec2&, const glm::vec2&) {}
  void operator()(const glm::vec2&, float c) {
    sum += static_cast<double>(c);
    ++count;
  }
  // Removes the tracking of the current edge from the read loop at compile time, so beginEdge is
  // not called for this visitor.
  static constexpr bool kNeedsEdges = false;
};

// Turns image samples back into points on the 3D edge. It depends on beginEdge having been called
// for the edge before its first sample.
struct MeshResponseVisitor {
  const Mesh& mesh;
  std::vector<EdgeResponseAtPoint>& out;
  glm::vec2 a{0.0f}, b{0.0f};
  glm::vec3 A{0.0f}, B{0.0f};
  void beginEdge(const EdgeInfo& e, const glm::vec2& pa, const glm::vec2& pb) {
    a = pa;
    b = pb;
    A = mesh.vertices[e.vertex0];
    B = mesh.vertices[e.vertex1];
  }
  static constexpr bool kNeedsEdges = true;
  void operator()(const glm::vec2& p, float c) {
    // The ends are the projected vertices before clipping, so the fraction counts from vertex0
    // even when only the middle of the edge was sampled.
    const float t = glm::length(p - a) / glm::length(b - a);
    out.push_back({A + t * (B - A), glm::normalize(B - A), static_cast<double>(c)});
  }
};

// Clips the segment a-b to the box [lo, hi] (Liang-Barsky). False when
// nothing is left.
bool clipSegment(glm::vec2& a, glm::vec2& b, const glm::vec2& lo, const glm::vec2& hi) {
  // Each side of the box limits the parameter t of a + t d: t0 is the latest entry, t1 the
  // earliest exit. From (-10, 5) to (10, 5) in the box (0, 0) to (10, 10), the left side gives t0
  // = 0.5 and the right side t1 = 1, so a becomes (0, 5) and b stays.
  const glm::vec2 d = b - a;
  double t0 = 0.0, t1 = 1.0;
  const double p[4] = {-d.x, d.x, -d.y, d.y};
  const double q[4] = {a.x - lo.x, hi.x - a.x, a.y - lo.y, hi.y - a.y};
  for (int i = 0; i < 4; ++i) {
    // The segment runs parallel to this side: it is either wholly outside it or not limited by it,
    // and dividing by p would be meaningless.
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0.0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  // Both new ends are measured from the original a. An end that needs no clipping is not
  // recomputed, so it keeps its exact value.
  const glm::vec2 a0 = a;
  if (t1 < 1.0) b = a0 + static_cast<float>(t1) * d;
  if (t0 > 0.0) a = a0 + static_cast<float>(t0) * d;
  return true;
}

// The mean of the contributions; 0 when none contributed.
double meanOf(const SumAndCount& sc) {
  return sc.second == 0 ? 0.0 : sc.first / static_cast<double>(sc.second);
}

}  // namespace

// --- keyframe integral -----------------------------------------------------

KfBasedIntegralCalculator::KfBasedIntegralCalculator(const std::vector<EdgePoint>& points,
                                                     const Mask2D& mask)
    : points_(points), mask_(mask) {}

// The two matrices are kept apart because the angle test works in the camera frame and the
// projection in the image.
void KfBasedIntegralCalculator::preparePose(const glm::mat4& modelView, const glm::mat4& projection,
                                            Pose& pose) const {
  pose.modelView = modelView;
  pose.mvp = projection * modelView;
}

// Samples that fail a test are skipped without being counted, so the mean is over the remaining
// ones only. The domain test must stay ahead of the visitor, which reads the gradient without
// checking the position.
template <typename Visitor>
void KfBasedIntegralCalculator::visitEdgePoints(const Pose& pose, std::size_t begin,
                                                std::size_t end, Visitor& visitor) const {
  ProjectedPoint pp;
  for (std::size_t i = begin; i < end; ++i) {
    const EdgePoint& point = points_[i];
    if (!checkAngle(point, pose.modelView)) continue;
    if (!projectEdgePoint(point, pose.mvp, pp)) continue;
    if (!gradient_.canTakeAt(pp.position)) continue;
    if (mask_.isMasked(pp.position)) continue;
    visitor(point, pp.position, pp.direction);
  }
}

// A part number past the last gives (0, 0), which changes nothing when added.
SumAndCount KfBasedIntegralCalculator::calcPart(const Pose& pose, std::size_t part) const {
  KfIntegralVisitor visitor{gradient_};
  if (part < kParts) {
    const auto [begin, end] = partRange(points_.size(), part, kParts);
    visitEdgePoints(pose, begin, end, visitor);
  }
  return {visitor.sum, visitor.count};
}

// Goes part by part instead of in one sweep because floating-point sums depend on their grouping;
// a single sweep could differ in the last digits from a split evaluation.
SumAndCount KfBasedIntegralCalculator::calcSumAndCount(const glm::mat4& modelView,
                                                       const glm::mat4& projection) const {
  Pose pose;
  preparePose(modelView, projection, pose);
  SumAndCount parts[kParts];
  for (std::size_t p = 0; p < kParts; ++p) parts[p] = calcPart(pose, p);
  return addParts(parts, kParts);
}

double KfBasedIntegralCalculator::combineParts(const SumAndCount* parts) {
  return meanOf(addParts(parts, kParts));
}

double KfBasedIntegralCalculator::operator()(const glm::mat4& modelView,
                                             const glm::mat4& projection) const {
  return meanOf(calcSumAndCount(modelView, projection));
}

// Responses follow the order of the points, but skipped points leave no entry, so an index here is
// not an index into the points.
std::vector<EdgeResponseAtPoint> KfBasedIntegralCalculator::calcEdgeResponses(
    const glm::mat4& modelView, const glm::mat4& projection) const {
  std::vector<EdgeResponseAtPoint> out;
  KfResponseVisitor visitor{gradient_, out};
  Pose pose;
  preparePose(modelView, projection, pose);
  visitEdgePoints(pose, 0, points_.size(), visitor);
  out.shrink_to_fit();
  return out;
}

// --- mesh integral ---------------------------------------------------------

MeshBasedIntegralCalculator::MeshBasedIntegralCalculator(const Mesh& mesh, const Mask2D& mask,
                                                         double samplingDensity)
    : mask_(mask), samplingDensity_(samplingDensity), mesh_(mesh) {}

// Length times density, rounded, between 1 and kMaxSamplesPerEdge: 10 pixels at 0.25 give 2.5 and
// so 3 samples, 9 pixels give 2.25 and so 2. The upper limit is tested before the cast, since
// converting a double too large for the integer type is undefined.
std::uint64_t MeshBasedIntegralCalculator::sampleCount(double length, double density) {
  const double x = length * density;
  if (!(x >= 1.0)) return 1;  // also NaN; round(x) < 1 gives 1 as well
  if (x >= static_cast<double>(kMaxSamplesPerEdge)) return kMaxSamplesPerEdge;
  // Round half away from zero without a library call.
  const std::uint64_t whole = static_cast<std::uint64_t>(x);
  return whole + (x - static_cast<double>(whole) >= 0.5 ? 1 : 0);
}

void MeshBasedIntegralCalculator::preparePose(const glm::mat4& modelView,
                                              const glm::mat4& projection, Pose& pose) const {
  std::vector<std::uint8_t>& types = pose.faceTypes;
  // Starts every face at 0; the lookup then fills in what it knows, and detectTypesOfUnknownFaces
  // works on the faces it lists as open.
  types.assign(mesh_.triangles.size(), 0);
  // While the lookup is held, the lists are those for lookupPose_ instead of this pose, but the
  // open faces are still typed from this pose's camera.
  const auto [facesToProcess, verticesToProject, edgesToCheck] =
      mesh_.typeChecker.loadTypeMasksAndGetIndices(lookupHeld_ ? lookupPose_ : modelView, types);
  // The camera's position in object space, the frame of the mesh's planes.
  const glm::vec3 camera = math::transform(glm::vec3(0.0f), glm::inverse(modelView));
  detectTypesOfUnknownFaces(mesh_.planes, camera, facesToProcess, types);
  // The pose stores the address of the list, not a copy, so the list must outlive every calcPart
  // that uses this pose.
  pose.edges = &edgesToCheck;
  // A perspective projection: w = forward . pointInCam, the camera at the
  // origin.
  const glm::dvec3 forward(projection[0][3], projection[1][3], projection[2][3]);
  pose.occlusion = !mesh_.occluderFaces.empty() && projection[3][3] == 0.0f &&
                   glm::dot(forward, forward) > 0.0;
  if (!pose.occlusion) {
    // Only the listed vertices are projected for this pose, so the other entries of pose.projected
    // must not be read.
    doProjection(mesh_.vertices, verticesToProject, projection * modelView, pose.projected);
    return;
  }
  // Every vertex: any face may hide a sample. The listed vertices get the
  // same values as without occlusion.
  doProjection(mesh_.vertices, projection * modelView, pose.projected);
  const std::size_t n = mesh_.vertices.size();
  pose.forward = forward;
  pose.camera.resize(n);
  pose.image.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    pose.camera[i] = glm::dvec3(math::transform(mesh_.vertices[i], modelView));
    pose.image[i] = glm::dvec2(pose.projected[i]);
  }
  // Samples are tested through each edge's candidates, found through the
  // grid: a fine mesh's short edges each meet a few faces.
  pose.occluders.build(mesh_.occluderFaces, pose.camera, pose.image, forward);
}

// Works in two passes: the first clips, samples and tests the shown edges and gathers the
// survivors in the thread's scratch, the second reads the gradient at them. Since the pose is only
// read and the scratch belongs to the thread, several threads can visit different ranges of one
// pose.
template <typename Visitor>
void MeshBasedIntegralCalculator::visitContourEdges(const Pose& pose, std::size_t begin,
                                                    std::size_t end, Visitor& visitor) const {
  const std::vector<std::uint8_t>& types = pose.faceTypes;
  const std::vector<glm::vec2>& projected = pose.projected;
  const std::vector<std::uint32_t>& edgesToCheck = *pose.edges;

  // Edges are clipped to the image widened by its larger side on all
  // borders: normal edges are untouched, runaway ones bounded.
  const float margin = static_cast<float>(std::max(gradient_.cols(), gradient_.rows()));
  // For a 640 x 480 image the box runs from (-640, -640) to (1280, 1120).
  const glm::vec2 lo(-margin, -margin);
  const glm::vec2 hi(static_cast<float>(gradient_.cols()) + margin,
                     static_cast<float>(gradient_.rows()) + margin);
  MeshScratch& scratch = meshScratch();
  std::vector<MeshScratch::Sample>& samples = scratch.samples;
  std::size_t used = 0;  // samples only grows: no allocation once warm
  for (std::size_t k = begin; k < end; ++k) {
    const std::uint32_t edgeIndex = edgesToCheck[k];
    const EdgeInfo& e = mesh_.edgeInfos[edgeIndex];
    if (!isShownEdge(e, types[e.face0], types[e.face1])) continue;
    const glm::vec2 a0 = projected[e.vertex0], b0 = projected[e.vertex1];
    // Has to come before the clipping, whose comparisons are all false for NaN and would let such
    // an edge through.
    if (!std::isfinite(a0.x) || !std::isfinite(a0.y) || !std::isfinite(b0.x) ||
        !std::isfinite(b0.y))
      continue;
    glm::vec2 a = a0, b = b0;
    const bool inside = a.x >= lo.x && a.y >= lo.y && a.x <= hi.x && a.y <= hi.y && b.x >= lo.x &&
                        b.y >= lo.y && b.x <= hi.x && b.y <= hi.y;
    if (!inside && !clipSegment(a, b, lo, hi)) continue;
    const glm::vec2 d = b - a;
    const float length = std::sqrt(d.x * d.x + d.y * d.y);
    if (!(length > 0.0f)) continue;  // no normal
    // The segment turned by a quarter: d = (3, 4) gives (-0.8, 0.6). Its sign depends only on the
    // order of the vertices.
    const glm::vec2 normal(-d.y / length, d.x / length);
    // At most kMaxSamplesPerEdge: fits an int, whose float conversion is cheap.
    const int n = static_cast<int>(sampleCount(static_cast<double>(length), samplingDensity_));
    const glm::vec2 step = d / static_cast<float>(n);
    // Makes room for all n samples before the output pointer is taken, because a resize may move
    // the buffer. Growing to at least double the size keeps such moves rare.
    const std::size_t need = used + static_cast<std::size_t>(n);
    if (samples.size() < need) samples.resize(std::max(need, 2 * samples.size()));
    MeshScratch::Sample* out = samples.data() + used;
    const bool masked = !mask_.isEmpty();
    const bool occludable = pose.occlusion && pose.occluders.faceCount() >= 2;
    if (occludable)
      pose.occluders.candidates(pose.camera[e.vertex0], pose.camera[e.vertex1],
                                glm::dvec2(a), glm::dvec2(b), scratch.occluders);
    if (!occludable || scratch.occluders.empty()) {
      for (int i = 0; i < n; ++i) {
        // Samples sit in the middle of n equal pieces, never on a vertex: 10 pixels with n = 3
        // give 1.67, 5 and 8.33 pixels from a.
        const glm::vec2 p = a + (static_cast<float>(i) + 0.5f) * step;
        if (!gradient_.canTakeAt(p) || (masked && mask_.isMasked(p))) continue;
        *out++ = {p, normal, edgeIndex};
      }
    } else {
      // A sample's point on the edge: at image fraction t from a0 to b0
      // the edge's own fraction is t wA / ((1 - t) wB + t wA).
      const glm::dvec3& A = pose.camera[e.vertex0];
      const glm::dvec3& B = pose.camera[e.vertex1];
      const double wA = glm::dot(pose.forward, A), wB = glm::dot(pose.forward, B);
      // The unclipped ends are used here because wA and wB belong to the vertices; the clipped a
      // and b would pair the wrong depths with the image positions. length2 is not zero, as a
      // piece of this segment has length.
      const glm::dvec2 da(a0), db(b0), d0 = db - da;
      const double length2 = glm::dot(d0, d0);
      for (int i = 0; i < n; ++i) {
        const glm::vec2 p = a + (static_cast<float>(i) + 0.5f) * step;
        if (!gradient_.canTakeAt(p) || (masked && mask_.isMasked(p))) continue;
        const glm::dvec2 q(p);
        const double t = glm::dot(q - da, d0) / length2;
        // With wA = 1, wB = 3 and t = 0.5 this gives 0.5 / (1.5 + 0.5) = 0.25: the middle of the
        // image segment lies only a quarter of the way to the farther vertex.
        const double s = t * wA / ((1.0 - t) * wB + t * wA);
        if (pose.occluders.hidesAmong(scratch.occluders, A + s * (B - A), q)) continue;
        *out++ = {p, normal, edgeIndex};
      }
    }
    // Advances by the samples kept, not by n, so the next edge writes over the room left by
    // rejected ones.
    used = static_cast<std::size_t>(out - samples.data());
  }

  // Gradient reads in one pass.
  const bool bilinear = gradient_.interpolation() == Gradient::InterpolationMethod::Bilinear;
  // A value no edge index takes, so that the first sample starts an edge. Samples of one edge lie
  // together in the buffer, so beginEdge runs once for each edge that kept a sample.
  std::uint32_t currentEdge = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t k = 0; k < used; ++k) {
    const MeshScratch::Sample& s = samples[k];
    if constexpr (Visitor::kNeedsEdges) {
      if (s.edge != currentEdge) {
        currentEdge = s.edge;
        const EdgeInfo& e = mesh_.edgeInfos[s.edge];
        visitor.beginEdge(e, projected[e.vertex0], projected[e.vertex1]);
      }
    }
    // All positions here passed canTakeAt in the first pass, so neither read meets a point outside
    // the gradient's domain.
    const glm::vec2 g = bilinear ? gradient_.bilinearInside(s.position) : gradient_.at(s.position);
    // The absolute value is needed because the normal's sign is arbitrary, and the mesh does not
    // say which side of an edge is brighter.
    visitor(s.position, std::abs(g.x * s.normal.x + g.y * s.normal.y));
  }
}

// A pose that was never prepared has no edge list and gives (0, 0), as does a part number past the
// last.
SumAndCount MeshBasedIntegralCalculator::calcPart(const Pose& pose, std::size_t part) const {
  MeshIntegralVisitor visitor;
  if (part < kParts && pose.edges != nullptr) {
    const auto [begin, end] = partRange(pose.edges->size(), part, kParts);
    visitContourEdges(pose, begin, end, visitor);
  }
  return {visitor.sum, visitor.count};
}

SumAndCount MeshBasedIntegralCalculator::calcSumAndCount(const glm::mat4& modelView,
                                                         const glm::mat4& projection) const {
  // The thread's own pose is reused to save allocations. calcPart writes to other members of the
  // same scratch, so the pose stays intact through the loop.
  Pose& pose = meshScratch().pose;
  preparePose(modelView, projection, pose);
  SumAndCount parts[kParts];
  for (std::size_t p = 0; p < kParts; ++p) parts[p] = calcPart(pose, p);
  return addParts(parts, kParts);
}

double MeshBasedIntegralCalculator::combineParts(const SumAndCount* parts) {
  return meanOf(addParts(parts, kParts));
}

double MeshBasedIntegralCalculator::operator()(const glm::mat4& modelView,
                                               const glm::mat4& projection) const {
  return meanOf(calcSumAndCount(modelView, projection));
}

// Visits the whole edge list as one range, so the responses come grouped by edge in the list's
// order.
std::vector<EdgeResponseAtPoint> MeshBasedIntegralCalculator::calcEdgeResponses(
    const glm::mat4& modelView, const glm::mat4& projection) const {
  std::vector<EdgeResponseAtPoint> out;
  MeshResponseVisitor visitor{mesh_, out};
  Pose& pose = meshScratch().pose;
  preparePose(modelView, projection, pose);
  visitContourEdges(pose, 0, pose.edges->size(), visitor);
  out.shrink_to_fit();
  return out;
}

// --- sum -------------------------------------------------------------------

SumAndCount addParts(const SumAndCount* parts, std::size_t count) {
  // Adds in index order whatever order the parts were finished in, which keeps the rounding the
  // same from run to run.
  SumAndCount total(0.0, 0);
  for (std::size_t p = 0; p < count; ++p) {
    total.first += parts[p].first;
    total.second += parts[p].second;
  }
  return total;
}

// Adds two means, so each source weighs the same however many samples it has: 30 over 100 and 40
// over 200 give 0.3 + 0.2 = 0.5. The keyframe mean joins only from kMinKfPoints samples on, since
// a mean of few points says little. Without mesh samples the result is 0 / 0, NaN, where meanOf
// would give 0.
double combineIntegrals(const SumAndCount& meshPart, const SumAndCount& kfPart) {
  double value = meshPart.first / static_cast<double>(meshPart.second);
  if (kfPart.second >= SumOfIntegrals::kMinKfPoints)
    value += kfPart.first / static_cast<double>(kfPart.second);
  return value;
}

SumOfIntegrals::SumOfIntegrals(const Mesh& meshRef, const Mask2D& mask, double samplingDensity,
                               const std::vector<EdgePoint>& points)
    : mesh(meshRef, mask, samplingDensity), kf(points, mask) {}

// Both halves must read the same gradient, because their means are added into one score.
void SumOfIntegrals::setGradient(const Gradient& gradient) {
  mesh.setGradient(gradient);
  kf.setGradient(gradient);
}

void SumOfIntegrals::preparePose(const glm::mat4& modelView, const glm::mat4& projection,
                                 Pose& pose) const {
  mesh.preparePose(modelView, projection, pose.mesh);
  kf.preparePose(modelView, projection, pose.kf);
}

// Part numbers run through the mesh's parts first and then the keyframe's, whose own numbering
// starts again at 0.
SumAndCount SumOfIntegrals::calcPart(const Pose& pose, std::size_t part) const {
  if (part < MeshBasedIntegralCalculator::kParts) return mesh.calcPart(pose.mesh, part);
  return kf.calcPart(pose.kf, part - MeshBasedIntegralCalculator::kParts);
}

// Expects the results of all parts of both calculators, stored by the part numbers of calcPart;
// the split between them must match the one there.
double SumOfIntegrals::combineParts(const SumAndCount* parts) {
  return combineIntegrals(
      addParts(parts, MeshBasedIntegralCalculator::kParts),
      addParts(parts + MeshBasedIntegralCalculator::kParts, KfBasedIntegralCalculator::kParts));
}

double SumOfIntegrals::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
  const SumAndCount meshPart = mesh.calcSumAndCount(modelView, projection);
  const SumAndCount kfPart = kf.calcSumAndCount(modelView, projection);
  return combineIntegrals(meshPart, kfPart);
}

}  // namespace edges::details
