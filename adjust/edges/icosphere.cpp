/*
 * Builds a triangulated unit sphere by repeatedly splitting the faces of an icosahedron, and finds
 * the finest face that a direction from the origin passes through. The constructor splits the flat
 * faces first, then moves the vertices onto the sphere, sorts the finest faces and gives each tree
 * node its normal. findFace needs all of that: it walks down the tree using the normals, then
 * looks the leaf up in the sorted list. Centering supplies the directions, by expressing the view
 * point relative to the centre of a box.
 */
#include "adjust/edges/icosphere.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "core/math/geometry_math.h"

namespace edges::details::precalc {
namespace {

using NodeMap = std::map<glm::uvec3, std::shared_ptr<IcoNode>, CmpVec3<unsigned>>;
using MidpointMap = std::map<glm::vec3, std::uint32_t, CmpVec3<float>>;

constexpr float kEps = 1e-5f;
// Largest subdivision level accepted: 20 * 4^10 cells already take ~1 GB
// with their tree.
constexpr std::uint64_t kMaxLevel = 10;

std::vector<glm::vec3> buildInitialVertices() {
  const float t = 1.618034f;  // golden ratio in single precision
  return {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
          {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
}

std::vector<glm::uvec3> buildInitialFaces() {
  return {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
          {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
          {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
}

// The key is the index triple in its given order, so a face made as a child at one level is found
// again as a parent at the next.
std::shared_ptr<IcoNode> createNodeIfNeededAndReturnIt(const glm::uvec3& face, NodeMap& nodes) {
  auto it = nodes.find(face);
  if (it != nodes.end()) return it->second;
  auto node = std::make_shared<IcoNode>();
  node->face = face;
  nodes.emplace(face, node);
  return node;
}

std::uint32_t addVertexIfNeededAndCalcIdx(const glm::vec3& point, std::vector<glm::vec3>& vertices,
                                          MidpointMap& midpoints) {
  // Two faces sharing an edge add the same two corners, in either order, and get the same floats,
  // so the second finds the first one's vertex. The first split thus adds 30 vertices, one per
  // edge, to the 12.
  const auto it = midpoints.find(point);
  if (it != midpoints.end()) return it->second;
  const auto idx = static_cast<std::uint32_t>(vertices.size());
  vertices.push_back(point);
  midpoints.emplace(point, idx);
  return idx;
}

void subdivide(std::vector<glm::vec3>& vertices, std::vector<glm::uvec3>& faces, NodeMap& nodes) {
  std::vector<glm::uvec3> next;
  next.reserve(faces.size() * 4);
  MidpointMap midpoints;
  for (const glm::uvec3& f : faces) {
    const glm::vec3 m01 = (vertices[f.x] + vertices[f.y]) * 0.5f;
    const glm::vec3 m12 = (vertices[f.y] + vertices[f.z]) * 0.5f;
    const glm::vec3 m20 = (vertices[f.z] + vertices[f.x]) * 0.5f;
    const std::uint32_t ia = addVertexIfNeededAndCalcIdx(m01, vertices, midpoints);
    const std::uint32_t ib = addVertexIfNeededAndCalcIdx(m12, vertices, midpoints);
    const std::uint32_t ic = addVertexIfNeededAndCalcIdx(m20, vertices, midpoints);
    // Three corner triangles and the middle one, all wound like the parent, so their normals point
    // outward too.
    const glm::uvec3 children[4] = {{f.x, ia, ic}, {ia, f.y, ib}, {ib, f.z, ic}, {ia, ib, ic}};
    const std::shared_ptr<IcoNode> parent = createNodeIfNeededAndReturnIt(f, nodes);
    for (const glm::uvec3& c : children) {
      next.push_back(c);
      parent->children.push_back(createNodeIfNeededAndReturnIt(c, nodes));
    }
  }
  faces.swap(next);
}

bool nearlyEqual(const glm::vec3& a, const glm::vec3& b) {
  return std::fabs(a.x - b.x) < kEps && std::fabs(a.y - b.y) < kEps && std::fabs(a.z - b.z) < kEps;
}

// Whether the child's cone contains the unit direction d (see findFace).
bool contains(const IcoNode& node, const std::vector<glm::vec3>& v, const glm::vec3& d) {
  const glm::vec3& a = v[node.face.x];
  const glm::vec3& b = v[node.face.y];
  const glm::vec3& c = v[node.face.z];
  // Corners are accepted first, within kEps per axis, before rounding in the plane and edge tests
  // can reject them.
  if (nearlyEqual(d, a) || nearlyEqual(d, b) || nearlyEqual(d, c)) return true;
  const glm::vec3& n = node.normal;
  const float denom = glm::dot(d, n);
  if (static_cast<double>(denom) < static_cast<double>(kEps)) return false;
  const float num = glm::dot(n, a);
  const double t = static_cast<double>(num) / static_cast<double>(denom);
  // The ray meets the face's plane at t * d. Corners have length 1, so a hit inside the triangle
  // has t between the plane's distance num and 1: for a starting face, about 0.795 along its
  // normal and 1 at a corner.
  if (t < static_cast<double>(num) - static_cast<double>(kEps) ||
      t > 1.0 + static_cast<double>(kEps))
    return false;
  const glm::vec3 p = d * static_cast<float>(t);
  const glm::vec3* corners[3] = {&a, &b, &c};
  for (int e = 0; e < 3; ++e) {
    const glm::vec3& start = *corners[e];
    const glm::vec3& end = *corners[(e + 1) % 3];
    // Relies on corners running counter-clockwise around n. The tolerance lets both neighbours
    // accept a point on their shared edge, so no gap opens between them.
    if (glm::dot(glm::cross(end - start, p - start), n) < -kEps) return false;
  }
  return true;
}

}  // namespace

Icosphere::Icosphere(std::uint64_t level) {
  if (level > kMaxLevel) throw std::length_error("icosphere level above 10");
  vertices = buildInitialVertices();
  faces = buildInitialFaces();
  root = std::make_shared<IcoNode>();
  NodeMap nodes;
  for (const glm::uvec3& f : faces)
    root->children.push_back(createNodeIfNeededAndReturnIt(f, nodes));
  for (std::uint64_t l = 0; l < level; ++l) subdivide(vertices, faces, nodes);
  // Scaling moves points along rays from the origin, so the children's cones still fill exactly
  // their parent's cone.
  for (glm::vec3& p : vertices) p *= 1.0f / std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  std::sort(faces.begin(), faces.end(), CmpVec3<unsigned>());
  // The map holds the faces of every level, so inner nodes get normals as well; contains() reads
  // them during the descent.
  for (auto& [face, node] : nodes) {
    const glm::vec3 n = glm::normalize(
        glm::cross(vertices[face.y] - vertices[face.x], vertices[face.z] - vertices[face.x]));
    node->normal = glm::normalize(n);
  }
}

// Nodes refer to vertices by index, so the tree stays valid only if it moves together with its
// vertex list.
void Icosphere::swap(Icosphere& other) noexcept {
  vertices.swap(other.vertices);
  faces.swap(other.faces);
  root.swap(other.root);
}

// Returns faces.size() when there is no tree or no child accepts the direction. The direction may
// have any non-zero length.
std::uint64_t findFace(const Icosphere& icosphere, const glm::vec3& direction) {
  const std::uint64_t none = icosphere.faces.size();
  if (!icosphere.root) return none;
  const glm::vec3 d = direction / std::sqrt(glm::dot(direction, direction));
  const IcoNode* node = icosphere.root.get();
  while (!node->children.empty()) {
    const IcoNode* next = nullptr;
    for (const auto& child : node->children) {
      if (contains(*child, icosphere.vertices, d)) {
        next = child.get();
        // On a shared edge several children may match; the first in order wins.
        break;
      }
    }
    if (!next) return none;
    node = next;
  }
  const auto it = std::lower_bound(icosphere.faces.begin(), icosphere.faces.end(), node->face,
                                   CmpVec3<unsigned>());
  if (it == icosphere.faces.end() || *it != node->face) return none;
  return static_cast<std::uint64_t>(it - icosphere.faces.begin());
}

Centering::Centering() = default;

void Centering::init(const std::pair<glm::vec3, glm::vec3>& box) {
  const glm::vec3 centre = (box.first + box.second) * 0.5f;
  centeringMatrix = glm::mat4(1.0f);
  // The fourth column is the translation. A box from (0, 0, 0) to (2, 4, 6) shifts by (-1, -2, -3)
  // and is kept as (-1, -2, -3) to (1, 2, 3).
  centeringMatrix[3] = glm::vec4(-centre, 1.0f);
  bboxMin = box.first - centre;
  bboxMax = box.second - centre;
}

glm::vec3 calcViewPoint(const glm::mat4& modelView, const glm::mat4& centeringMatrix) {
  // Applied right to left: the view-space origin goes back to model space, then is centred.
  // modelView must be invertible.
  const glm::mat4 m = centeringMatrix * glm::inverse(modelView);
  return math::transform(glm::vec3(0.0f), m);
}

std::uint64_t Centering::calcIcosphereFaceIdx(const Icosphere& icosphere,
                                              const glm::mat4& modelView) const {
  const glm::vec3 p = calcViewPoint(modelView, centeringMatrix);
  return findFace(icosphere, p / glm::length(p));
}

bool Centering::isInsideBbox(const glm::mat4& modelView) const {
  const glm::vec3 p = calcViewPoint(modelView, centeringMatrix);
  // The stored box is centred like p, so they compare directly; points on its surface count as
  // inside.
  return bboxMin.x <= p.x && bboxMin.y <= p.y && bboxMin.z <= p.z && p.x <= bboxMax.x &&
         p.y <= bboxMax.y && p.z <= bboxMax.z;
}

float Centering::calcDistanceToCenter(const glm::mat4& modelView) const {
  return glm::length(calcViewPoint(modelView, centeringMatrix));
}

float Centering::bboxDiameter() const { return glm::length(bboxMax - bboxMin); }

}  // namespace edges::details::precalc
