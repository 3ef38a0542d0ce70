#include "tools/track/pose_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <sstream>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/occluders.h"

namespace ot::track {

glm::dmat3 rotationMatrix(const glm::dvec3& w) {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(w.x, w.y, w.z), r);
  glm::dmat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[j][i] = r.at<double>(i, j);
  return m;
}

glm::dvec3 rotationVector(const glm::dmat3& m) {
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = m[j][i];
  cv::Vec3d w;
  cv::Rodrigues(r, w);
  return {w[0], w[1], w[2]};
}

namespace {

std::string shortNumber(double v) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << std::setprecision(3) << v;
  return s.str();
}

}  // namespace

void checkInFront(const PolyMesh& mesh, const Pose& pose) {
  if (!std::isfinite(pose.translation.z) || !std::isfinite(pose.rotation.x) ||
      !std::isfinite(pose.rotation.y) || !std::isfinite(pose.rotation.z))
    throw InputError("The start pose is not finite.");
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  bool behind = false;
  glm::dvec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::dvec3& p : mesh.points) {
    behind = behind || !((r * p + pose.translation).z > 0.0);
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  if (!behind) return;
  // A mesh in other units than the pose (millimetres against metres) is
  // the usual cause: its size against the depth the pose gives its origin
  // says so.
  const glm::dvec3 extent = hi - lo;
  const double across = std::max({extent.x, extent.y, extent.z});
  const double depth = pose.translation.z;
  std::string m =
      "The start pose puts the object (partly) behind the camera: it puts the mesh's "
      "origin at depth " +
      shortNumber(depth);
  if (depth > 0.0)
    m += " while the mesh is " + shortNumber(across) +
         " units across: are the mesh and the pose in the same units?";
  else
    m += ", behind the camera, while the mesh is " + shortNumber(across) + " units across.";
  throw InputError(m);
}

// The engine's camera: x right, y up, looking down -z; ours: y down, +z.
// Both are right-handed, so the change is the rotation diag(1, -1, -1).
glm::mat4 toEngineModel(const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  glm::dmat4 m(1.0);
  for (int c = 0; c < 3; ++c) {
    m[c][0] = r[c][0];
    m[c][1] = -r[c][1];
    m[c][2] = -r[c][2];
  }
  m[3][0] = pose.translation.x;
  m[3][1] = -pose.translation.y;
  m[3][2] = -pose.translation.z;
  return glm::mat4(m);
}

Pose fromEngineModel(const glm::mat4& model) {
  glm::dmat3 r;
  for (int c = 0; c < 3; ++c) {
    r[c][0] = model[c][0];
    r[c][1] = -double(model[c][1]);
    r[c][2] = -double(model[c][2]);
  }
  // Re-orthonormalise against float rounding before taking the vector.
  cv::Matx33d a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = r[j][i];
  cv::Mat w, u, vt;
  cv::SVD::compute(a, w, u, vt);
  cv::Mat rr = u * vt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[j][i] = rr.at<double>(i, j);
  Pose p;
  p.rotation = rotationVector(r);
  p.translation = {model[3][0], -double(model[3][1]), -double(model[3][2])};
  return p;
}

// Pixel rows flip (row y of ours is row height-1-y of the engine's), so the
// engine's principal point is at height - 1 - cy.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near, float far) {
  glm::mat4 p(0.0f);
  p[0][0] = float(k.fx);
  p[1][1] = float(k.fy);
  p[2][0] = -float(k.cx);
  p[2][1] = -float(double(height - 1) - k.cy);
  p[2][2] = -(far + near) / (far - near);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * far * near / (far - near);
  return p;
}

double rotationDifferenceDeg(const Pose& a, const Pose& b) {
  const glm::dmat3 d = glm::transpose(rotationMatrix(a.rotation)) * rotationMatrix(b.rotation);
  const double c = std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / M_PI;
}

double translationDifference(const Pose& a, const Pose& b) {
  return glm::length(a.translation - b.translation);
}

std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(mesh.points.size());
  for (const glm::dvec3& p : mesh.points) cam.push_back(r * p + pose.translation);
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  auto project = [&](const glm::dvec3& c) {
    return glm::dvec2(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
  };
  std::vector<glm::dvec2> image;
  image.reserve(cam.size());
  for (const glm::dvec3& c : cam)
    image.push_back(c.z > 0.0 ? project(c) : glm::dvec2(NAN));
  // Each edge is tested against the faces that may hide some of it (most
  // edges have none, and need no test), as the edge refinement tests its
  // samples: a face that hides a point of the edge is one of them.
  edges::Occluders occluders;
  occluders.build(mesh.faces, cam, image, glm::dvec3(0.0, 0.0, 1.0), false);
  std::vector<std::uint32_t> hiders;
  for (const auto& f : mesh.faces) {
    const glm::dvec3 n = glm::cross(cam[f[1]] - cam[f[0]], cam[f[2]] - cam[f[0]]);
    if (glm::dot(n, cam[f[0]]) >= 0.0) continue;  // turned away
    for (std::size_t i = 0; i < f.size(); ++i) {
      const glm::dvec3& a = cam[f[i]];
      const glm::dvec3& b = cam[f[(i + 1) % f.size()]];
      if (a.z <= 0.0 || b.z <= 0.0) continue;
      const glm::dvec2 pa = project(a), pb = project(b);
      if (occluders.faceCount() < 2) {
        out.emplace_back(pa, pb);
        continue;
      }
      // Runs of unhidden points, tested every 2 px (the ends included;
      // the length bounded before it is counted, however near the camera
      // an end lies). The ends are the edge's own projected ends, so that
      // an edge drawn for both of its faces is the same pair both times.
      const double length = glm::length(pb - pa);
      const int steps = std::isfinite(length) ? int(std::clamp(length / 2.0, 1.0, 5000.0)) : 1;
      const auto pointAt = [&](int s) {
        return s == 0 ? pa : s == steps ? pb : project(a + (b - a) * (double(s) / steps));
      };
      occluders.candidates(a, b, pa, pb, hiders);
      if (hiders.empty()) {
        out.emplace_back(pa, pb);
        continue;
      }
      int runStart = -1;
      for (int s = 0; s <= steps + 1; ++s) {
        const glm::dvec3 x = a + (b - a) * (double(s) / steps);
        const bool shown = s <= steps && !occluders.hidesAmong(hiders, x, project(x));
        if (shown && runStart < 0) runStart = s;
        if (!shown && runStart >= 0) {
          const int runEnd = s - 1;
          if (runEnd > runStart)
            out.emplace_back(pointAt(runStart), pointAt(runEnd));
          runStart = -1;
        }
      }
    }
  }
  return out;
}

std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : mesh.points) {
    const double z = (r * p + pose.translation).z;
    if (!(z > 0.0)) return "the pose puts the model (partly) behind the camera";
  }
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    // An edge whose box meets the image, tested by clipping it to the image.
    cv::Point2d p(a.x, a.y), q(b.x, b.y);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y))
      continue;
    const auto inside = [&](const cv::Point2d& x) {
      return x.x >= -0.5 && x.y >= -0.5 && x.x < width - 0.5 && x.y < height - 0.5;
    };
    if (inside(p) || inside(q)) return "";
    // Both ends outside: a sample every pixel, as the edge score takes them.
    const double len = std::hypot(q.x - p.x, q.y - p.y);
    const int steps = std::max(1, int(std::min(len, 1e5)));
    for (int s = 1; s < steps; ++s)
      if (inside(p + (q - p) * (double(s) / steps))) return "";
  }
  return "no edge of a face turned to the camera lies inside the image";
}

}  // namespace ot::track
