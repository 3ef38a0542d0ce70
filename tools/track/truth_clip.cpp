#include "tools/track/truth_clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

#include <glm/geometric.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/frame_files.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/mesh_edges.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_outputs.h"

namespace ot::track {
namespace {

constexpr int kSuper = 3;           // supersampling per axis
constexpr double kNoiseSigma = 1.5;  // grey levels
constexpr float kBackground = 128.0f;

// The low-texture scene's light, seen from the lit surface (camera frame).
const glm::dvec3 kTowardsLight = glm::normalize(glm::dvec3(-1.0, -0.5, -0.6));

// Poses by frame as readTruth reads them: frame,tx,ty,tz,rx,ry,rz; with 12
// significant digits, or more where `digits` asks for them.
std::string posesCsv(const std::vector<Pose>& poses, int digits = 9) {
  std::ostringstream out;
  out << std::setprecision(std::max(12, digits)) << "frame,tx,ty,tz,rx,ry,rz\n";
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const Pose& p = poses[i];
    out << i << "," << p.translation.x << "," << p.translation.y << "," << p.translation.z << ","
        << p.rotation.x << "," << p.rotation.y << "," << p.rotation.z << "\n";
  }
  return out.str();
}

double smoothStep(double t) { return t * t * (3.0 - 2.0 * t); }

// A face's plane and its texture. Faces that continue one surface (meeting
// at smooth edges, mesh_edges.h) share one texture, so that the picture runs
// on across their edges as a real object's print does and shows no line
// where a modelling tool cut the surface into faces: a flat surface (a quad
// cut into triangles) the photograph laid in its plane, a curved one (a
// figure, a rock's rounded side) the photograph mapped by the 3D position of
// the surface. Each surface has its own window of the photograph, so that no
// two look alike.
struct FaceFrame {
  glm::dvec3 origin, normal;  // the face's plane, object frame
  // Grey level = shade * (albedo + gain * (texel - 128)); the textured box
  // has albedo 128 and gain 1.
  float albedo = 128.0f, gain = 1.0f;
  // A flat surface's texture: its first face's first corner and unit axes
  // in its plane; the surface's bounding rectangle maps onto `window`.
  glm::dvec3 texOrigin, u, v;
  double u0 = 0.0, v0 = 0.0, uSpan = 1.0, vSpan = 1.0;
  cv::Rect2d window;  // in texture pixels
  // A curved surface's texture: the mean of the photograph laid along the
  // three axes of the object's frame, its box [lo, lo + span] mapped onto
  // the windows `window` (x-y), `window2` (y-z), `window3` (z-x), the
  // contrast restored to the photograph's.
  bool solid = false;
  glm::dvec3 lo, span;
  cv::Rect2d window2, window3;
};

std::vector<FaceFrame> faceFrames(const PolyMesh& mesh, const cv::Size& texture) {
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  const MeshEdges& me = *edges;
  const std::size_t n = mesh.faces.size();
  // The surfaces: faces joined across smooth edges, each named by its first face.
  std::vector<std::size_t> root(n);
  for (std::size_t f = 0; f < n; ++f) root[f] = f;
  const auto find = [&](std::size_t f) {
    while (root[f] != f) f = root[f] = root[root[f]];
    return f;
  };
  for (const MeshEdges::Edge& e : me.edges) {
    if (e.kind != MeshEdges::Kind::Smooth || e.faces[1] == MeshEdges::kNoFace) continue;
    const std::size_t a = find(e.faces[0]), b = find(e.faces[1]);
    if (a != b) root[std::max(a, b)] = std::min(a, b);
  }
  const auto windowOf = [&](std::size_t f) {
    const double side = 0.5 * std::min(texture.width, texture.height) - 2.0;
    const double ox = std::fmod(0.37 * double(f), 0.5) * (texture.width - side - 2.0) / 0.5;
    const double oy = std::fmod(0.61 * double(f), 0.5) * (texture.height - side - 2.0) / 0.5;
    return cv::Rect2d(ox, oy, side, side);
  };
  std::vector<FaceFrame> frames(n);
  for (std::size_t f = 0; f < n; ++f) {
    const auto& face = mesh.faces[f];
    FaceFrame& ff = frames[f];
    ff.origin = face.empty() ? glm::dvec3(0.0) : mesh.points[face[0]];
    glm::dvec3 nn(0.0);
    for (std::size_t i = 1; i + 1 < face.size(); ++i)
      nn += glm::cross(mesh.points[face[i]] - ff.origin, mesh.points[face[i + 1]] - ff.origin);
    ff.normal = glm::length(nn) > 0.0 ? glm::normalize(nn) : glm::dvec3(0, 0, 1);
    const glm::dvec3 e = face.size() > 1 ? mesh.points[face[1]] - ff.origin : glm::dvec3(0.0);
    ff.texOrigin = ff.origin;
    ff.u = glm::length(e) > 0.0 ? glm::normalize(e) : glm::dvec3(1, 0, 0);
    ff.v = glm::cross(ff.normal, ff.u);
  }
  // Per surface: flat or curved, and its extent in its texture's frame.
  std::vector<std::uint8_t> curved(n, 0);
  constexpr double kFlatCos = 0.99985;  // normals within a degree: one plane
  for (std::size_t f = 0; f < n; ++f) {
    const std::size_t s = find(f);
    if (s != f && glm::dot(frames[f].normal, frames[s].normal) < kFlatCos) curved[s] = 1;
  }
  std::vector<double> lo(2 * n, 1e300), hi(2 * n, -1e300);
  std::vector<glm::dvec3> boxLo(n, glm::dvec3(1e300)), boxHi(n, glm::dvec3(-1e300));
  for (std::size_t f = 0; f < n; ++f) {
    const std::size_t s = find(f);
    const FaceFrame& sf = frames[s];
    for (const auto i : mesh.faces[f]) {
      const glm::dvec3& p = mesh.points[i];
      boxLo[s] = glm::min(boxLo[s], p);
      boxHi[s] = glm::max(boxHi[s], p);
      const double c[2] = {glm::dot(p - sf.texOrigin, sf.u), glm::dot(p - sf.texOrigin, sf.v)};
      for (int a = 0; a < 2; ++a) {
        lo[2 * s + a] = std::min(lo[2 * s + a], c[a]);
        hi[2 * s + a] = std::max(hi[2 * s + a], c[a]);
      }
    }
  }
  for (std::size_t f = 0; f < n; ++f) {
    const std::size_t s = find(f);
    FaceFrame& ff = frames[f];
    ff.texOrigin = frames[s].texOrigin;
    ff.u = frames[s].u;
    ff.v = frames[s].v;
    ff.u0 = lo[2 * s];
    ff.v0 = lo[2 * s + 1];
    ff.uSpan = std::max(hi[2 * s] - lo[2 * s], 1e-12);
    ff.vSpan = std::max(hi[2 * s + 1] - lo[2 * s + 1], 1e-12);
    ff.window = windowOf(s);
    if (curved[s]) {
      ff.solid = true;
      ff.lo = boxLo[s];
      ff.span = glm::max(boxHi[s] - boxLo[s], glm::dvec3(1e-12));
      ff.window2 = windowOf(s + 1);
      ff.window3 = windowOf(s + 2);
    }
  }
  return frames;
}

float bilinear(const cv::Mat_<float>& image, double x, double y) {
  x = std::clamp(x, 0.0, double(image.cols - 1) - 1e-6);
  y = std::clamp(y, 0.0, double(image.rows - 1) - 1e-6);
  const int c = int(x), r = int(y);
  const float fx = float(x - c), fy = float(y - r);
  const int c1 = std::min(c + 1, image.cols - 1), r1 = std::min(r + 1, image.rows - 1);
  return (1 - fy) * ((1 - fx) * image(r, c) + fx * image(r, c1)) +
         fy * ((1 - fx) * image(r1, c) + fx * image(r1, c1));
}

// One frame at kSuper times the size: a z-buffered rasterisation of the
// faces (fans of each polygon), each pixel's colour from the exact hit of
// its viewing ray with the face's plane. Each surface is drawn once (a
// face repeating another's corners is left out) and on both sides, but
// where it is closed and its side turned to the camera is known
// (mesh_edges.h): the order a tool wrote a face's corners in decides
// nothing.
cv::Mat_<float> renderFrame(const PolyMesh& mesh, const std::vector<FaceFrame>& frames,
                            const cv::Mat_<float>& texture, const cv::Mat_<float>& background,
                            TruthScene scene, const Intrinsics& k, const Pose& pose, int width,
                            int height) {
  const int w = width * kSuper, h = height * kSuper;
  // Supersampled intrinsics: low-resolution point p maps to (p + 0.5) S - 0.5.
  const double fx = k.fx * kSuper, fy = k.fy * kSuper;
  const double cx = (k.cx + 0.5) * kSuper - 0.5, cy = (k.cy + 0.5) * kSuper - 0.5;
  cv::Mat_<float> image = background.clone();
  cv::Mat_<float> depth(h, w, std::numeric_limits<float>::infinity());
  cv::Mat_<int> ids(h, w, -1);
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam(mesh.points.size());
  for (std::size_t i = 0; i < cam.size(); ++i) cam[i] = r * mesh.points[i] + pose.translation;
  const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(mesh);
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    const auto& face = mesh.faces[f];
    if (edges->faces[f].size() < 3) continue;  // no area, or drawn as an earlier face
    if (!edges->twoSided[f] && glm::dot(r * edges->normals[f], cam[face[0]]) >= 0.0)
      continue;  // turned away, behind the closed surface's other faces
    for (std::size_t t = 1; t + 1 < face.size(); ++t) {
      const glm::dvec3 p[3] = {cam[face[0]], cam[face[t]], cam[face[t + 1]]};
      if (p[0].z <= 1e-6 || p[1].z <= 1e-6 || p[2].z <= 1e-6) continue;
      glm::dvec2 s[3];
      for (int i = 0; i < 3; ++i) s[i] = {fx * p[i].x / p[i].z + cx, fy * p[i].y / p[i].z + cy};
      const double area = (s[1].x - s[0].x) * (s[2].y - s[0].y) - (s[2].x - s[0].x) * (s[1].y - s[0].y);
      if (std::fabs(area) < 1e-12) continue;
      const int x0 = std::max(0, int(std::floor(std::min({s[0].x, s[1].x, s[2].x}))));
      const int x1 = std::min(w - 1, int(std::ceil(std::max({s[0].x, s[1].x, s[2].x}))));
      const int y0 = std::max(0, int(std::floor(std::min({s[0].y, s[1].y, s[2].y}))));
      const int y1 = std::min(h - 1, int(std::ceil(std::max({s[0].y, s[1].y, s[2].y}))));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          double b[3];
          for (int i = 0; i < 3; ++i) {
            const glm::dvec2& a = s[(i + 1) % 3];
            const glm::dvec2& c = s[(i + 2) % 3];
            b[i] = ((c.x - a.x) * (y - a.y) - (x - a.x) * (c.y - a.y)) / area;
          }
          if (b[0] < 0.0 || b[1] < 0.0 || b[2] < 0.0) continue;
          const double z = 1.0 / (b[0] / p[0].z + b[1] / p[1].z + b[2] / p[2].z);
          if (!(z < depth(y, x))) continue;
          depth(y, x) = float(z);
          ids(y, x) = int(f);
        }
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int f = ids(y, x);
      if (f < 0) continue;
      const FaceFrame& ff = frames[std::size_t(f)];
      const glm::dvec3 ray = glm::normalize(glm::dvec3((x - cx) / fx, (y - cy) / fy, 1.0));
      const glm::dvec3 n = r * ff.normal;
      const glm::dvec3 o = r * ff.origin + pose.translation;
      const double denom = glm::dot(n, ray);
      if (std::fabs(denom) < 1e-12) continue;
      const glm::dvec3 hit = ray * (glm::dot(n, o) / denom);
      // Back to the object's frame, then into the surface's texture.
      const glm::dvec3 object = glm::transpose(r) * (hit - pose.translation);
      float texel = 0.0f;
      if (ff.solid) {
        const glm::dvec3 q = (object - ff.lo) / ff.span;
        const float sum = bilinear(texture, ff.window.x + q.x * ff.window.width,
                                   ff.window.y + q.y * ff.window.height) +
                          bilinear(texture, ff.window2.x + q.y * ff.window2.width,
                                   ff.window2.y + q.z * ff.window2.height) +
                          bilinear(texture, ff.window3.x + q.z * ff.window3.width,
                                   ff.window3.y + q.x * ff.window3.height);
        // Three independent samples' mean has 1/sqrt(3) of their contrast.
        texel = 128.0f + std::sqrt(3.0f) * (sum / 3.0f - 128.0f);
      } else {
        const glm::dvec3 local = object - ff.texOrigin;
        const double u = (glm::dot(local, ff.u) - ff.u0) / ff.uSpan;
        const double v = (glm::dot(local, ff.v) - ff.v0) / ff.vSpan;
        texel = bilinear(texture, ff.window.x + u * ff.window.width,
                         ff.window.y + v * ff.window.height);
      }
      // The textured box is shaded by the angle to the line of sight; the
      // parts are lit flat, face by face, from the camera's upper left.
      const double shade = scene != TruthScene::LowTextureParts
                               ? 0.35 + 0.65 * std::fabs(denom)
                               : 0.3 + 0.7 * std::max(0.0, glm::dot(n, kTowardsLight));
      image(y, x) = float(shade) * (ff.albedo + ff.gain * (texel - 128.0f));
    }
  }
  return image;
}

// A unit cube's points mapped into a box: centred first (the files hold
// [-0.5, 0.5]^3 or [0, 1]^3), the top (-y) face's x narrowed by `taper`,
// then scaled and moved.
void placePart(PolyMesh& part, const glm::dvec3& scale, const glm::dvec3& centre, double taper) {
  glm::dvec3 lo(1e300), hi(-1e300);
  for (const glm::dvec3& p : part.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const glm::dvec3 mid = 0.5 * (lo + hi), size = glm::max(hi - lo, glm::dvec3(1e-12));
  for (glm::dvec3& p : part.points) {
    glm::dvec3 q = (p - mid) / size;
    if (q.y < 0.0) q.x *= taper;
    p = centre + q * scale;
  }
  // Faces wound so that their normals point out of the (convex) part.
  const glm::dvec3 inside = centre;
  for (auto& face : part.faces) {
    if (face.size() < 3) continue;
    glm::dvec3 n(0.0), c(0.0);
    for (std::size_t i = 1; i + 1 < face.size(); ++i)
      n += glm::cross(part.points[face[i]] - part.points[face[0]],
                      part.points[face[i + 1]] - part.points[face[0]]);
    for (const auto i : face) c += part.points[i];
    c /= double(face.size());
    if (glm::dot(n, c - inside) < 0.0) std::reverse(face.begin(), face.end());
  }
}

// A floor of the photograph at `path`, strongly blurred, for a frame
// rendered at `size` (supersampled).
cv::Mat_<float> blurredFloor(const char* path, const cv::Size& size) {
  const cv::Mat floor = readImageFile(path, cv::IMREAD_GRAYSCALE, "the photograph");
  cv::Mat_<float> f;
  floor.convertTo(f, CV_32F);
  cv::resize(f, f, size, 0, 0, cv::INTER_LINEAR);
  cv::GaussianBlur(f, f, cv::Size(), 10.0 * kSuper);
  const double mean = cv::mean(f)[0];
  return 95.0f + 0.4f * (f - float(mean));
}

}  // namespace

PolyMesh planeMesh(const cv::Mat& photograph) {
  const double halfWidth =
      0.5 * double(std::max(photograph.cols, 1)) / double(std::max(photograph.rows, 1));
  PolyMesh mesh;
  // The first edge runs along +x (the photograph's rows), the face's normal
  // along -z.
  mesh.points = {{-halfWidth, 0.5, 0.0},
                 {halfWidth, 0.5, 0.0},
                 {halfWidth, -0.5, 0.0},
                 {-halfWidth, -0.5, 0.0}};
  mesh.faces = {{0, 1, 2, 3}};
  return mesh;
}

PolyMesh partsMesh() {
  // Up is -y: a slab, a tower at its back left, a tapered block at its front right.
  const glm::dvec3 scale[3] = {{2.0, 0.5, 1.4}, {0.6, 1.1, 0.6}, {0.8, 0.5, 0.7}};
  const glm::dvec3 centre[3] = {{0.0, 0.0, 0.0}, {-0.6, -0.8, -0.3}, {0.45, -0.5, 0.25}};
  const double taper[3] = {1.0, 1.0, 0.5};
  PolyMesh mesh;
  for (int i = 0; i < 3; ++i) {
    PolyMesh part = loadPolyMesh(kPartsMeshPaths[i]);
    if (part.points.size() != 8 || part.faces.size() != 6)
      throw InputError(std::string("The part ") + kPartsMeshPaths[i] + " is not a cube.");
    placePart(part, scale[i], centre[i], taper[i]);
    const auto base = std::uint32_t(mesh.points.size());
    mesh.points.insert(mesh.points.end(), part.points.begin(), part.points.end());
    for (auto face : part.faces) {
      for (auto& v : face) v += base;
      mesh.faces.push_back(face);
    }
  }
  return mesh;
}

TruthClip renderTruthClip(const TruthClipOptions& o) {
  if (o.width < 16 || o.height < 16 || o.width > 8192 || o.height > 8192 || o.frames < 2 ||
      o.frames > 100000 || !std::isfinite(o.rotationDeg))
    throw InputError("The truth clip's size, frame count or rotation is out of range.");
  TruthClip clip;
  const bool parts = o.scene == TruthScene::LowTextureParts;
  const bool plane = o.scene == TruthScene::TexturedPlane;
  if (!plane) {
    clip.mesh = parts ? partsMesh() : loadPolyMesh(o.mesh);
    if (clip.mesh.points.empty() || clip.mesh.faces.empty())
      throw InputError("The mesh " + o.mesh + " has no faces.");
  }
  const std::string photoPath =
      plane && o.texture == kTruthTexturePath ? std::string(kPlaneTexturePath) : o.texture;
  const cv::Mat photo = readImageFile(photoPath, cv::IMREAD_GRAYSCALE, "the photograph");
  if (plane) clip.mesh = planeMesh(photo);
  cv::Mat_<float> texture;
  photo.convertTo(texture, CV_32F);

  glm::dvec3 lo(1e300), hi(-1e300);
  for (const glm::dvec3& p : clip.mesh.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const glm::dvec3 centre = 0.5 * (lo + hi);
  const double radius = 0.5 * glm::length(hi - lo);
  if (!(radius > 0.0) || !std::isfinite(radius)) throw InputError("The mesh " + o.mesh + " is flat.");

  clip.intrinsics.fx = clip.intrinsics.fy = 0.95 * o.width;
  clip.intrinsics.cx = 0.5 * (o.width - 1);
  clip.intrinsics.cy = 0.5 * (o.height - 1);
  // The start orientation shows three faces of a box; the turn is about a
  // mostly vertical axis of the camera.
  // The plane starts tilted back by 15 degrees and turned by half the
  // rotation, so that it turns through a view straight at it.
  const glm::dvec3 axis = glm::normalize(glm::dvec3(0.2, 1.0, 0.15));
  const glm::dmat3 r0 = plane ? rotationMatrix(axis * (-0.5 * o.rotationDeg * M_PI / 180.0)) *
                                    rotationMatrix({15.0 * M_PI / 180.0, 0.0, 0.0})
                              : rotationMatrix({0.45, -0.6, 0.1});
  const double distance = 4.2 * radius;
  std::vector<FaceFrame> frames = faceFrames(clip.mesh, texture.size());
  // The plane carries the whole photograph upright: its last row along the
  // quad's +y side, which the camera sees at the bottom.
  if (plane)
    frames[0].window =
        cv::Rect2d(0.0, texture.rows - 1.0, texture.cols - 1.0, 1.0 - texture.rows);
  cv::Mat_<float> background(o.height * kSuper, o.width * kSuper, kBackground);
  if (parts) {
    // Plain greys (one per part, six faces each) with a twentieth of the
    // photograph's contrast.
    const float albedo[3] = {150.0f, 120.0f, 175.0f};
    for (std::size_t f = 0; f < frames.size(); ++f) {
      frames[f].albedo = albedo[std::min<std::size_t>(f / 6, 2)];
      frames[f].gain = 0.05f;
    }
    background = blurredFloor(kPartsFloorPath, background.size());
  }
  if (plane) background = blurredFloor(photoPath.c_str(), background.size());
  cv::RNG rng(o.seed);
  for (int i = 0; i < o.frames; ++i) {
    const double s = smoothStep(double(i) / double(o.frames - 1));
    const glm::dmat3 r = rotationMatrix(axis * (s * o.rotationDeg * M_PI / 180.0)) * r0;
    const glm::dvec3 where(radius * (-0.25 + 0.5 * s), radius * (-0.1 + 0.2 * s),
                           distance * (1.0 + 0.1 * s));
    Pose pose;
    pose.rotation = rotationVector(r);
    pose.translation = where - r * centre;
    const cv::Mat_<float> big = renderFrame(clip.mesh, frames, texture, background, o.scene,
                                            clip.intrinsics, pose, o.width, o.height);
    cv::Mat small, noise(o.height, o.width, CV_32F), grey;
    cv::resize(big, small, cv::Size(o.width, o.height), 0, 0, cv::INTER_AREA);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, kNoiseSigma);
    small += noise;
    small.convertTo(grey, CV_8U);
    clip.poses.push_back(pose);
    clip.frames.push_back(grey);
  }
  return clip;
}

Pose turnedAbout(const Pose& pose, const glm::dvec3& centreInObject, const glm::dvec3& axisInCam,
                 double degrees) {
  // x_cam = R x + t; turned about c_cam = R c + t: x_cam' = D (x_cam - c_cam) + c_cam.
  const glm::dmat3 d = rotationMatrix(glm::normalize(axisInCam) * (degrees * M_PI / 180.0));
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  const glm::dvec3 c = r * centreInObject + pose.translation;
  Pose out;
  out.rotation = rotationVector(d * r);
  out.translation = c - d * (r * centreInObject);
  return out;
}

std::vector<Pose> posesOffTruth(const TruthClip& clip, double degrees,
                                const glm::dvec3& axisInCam) {
  const glm::dvec3 centre = boxCentre(clip.mesh);
  std::vector<Pose> out;
  for (const Pose& p : clip.poses) out.push_back(turnedAbout(p, centre, axisInCam, degrees));
  return out;
}

void writePoses(const std::vector<Pose>& poses, const std::string& path, int digits) {
  writeFile(path, posesCsv(poses, digits));
}

void writeCao(const PolyMesh& mesh, const std::string& path) {
  std::ostringstream out;
  out << std::setprecision(fileDigits(mesh.centre)) << "V1\n# 3D points\n" << mesh.points.size()
      << "\n";
  for (const glm::dvec3& held : mesh.points) {
    const glm::dvec3 p = mesh.centre == glm::dvec3(0.0) ? held : held + mesh.centre;
    out << p.x << " " << p.y << " " << p.z << "\n";
  }
  out << "# 3D lines\n0\n# 3D faces from lines\n0\n# 3D faces from points\n" << mesh.faces.size()
      << "\n";
  for (const auto& face : mesh.faces) {
    out << face.size();
    for (const auto i : face) out << " " << i;
    out << "\n";
  }
  out << "# 3D cylinders\n0\n# 3D circles\n0\n";
  writeFile(path, out.str());
}

void writeVispXml(const Intrinsics& k, double nearClip, double farClip, const std::string& path) {
  std::ostringstream out;
  out << std::setprecision(10)
      << "<?xml version=\"1.0\"?>\n<conf>\n"
         "  <ecm>\n    <mask>\n      <size>5</size>\n      <nb_mask>180</nb_mask>\n    </mask>\n"
         "    <range>\n      <tracking>7</tracking>\n    </range>\n"
         "    <contrast>\n      <edge_threshold>5000</edge_threshold>\n      <mu1>0.5</mu1>\n"
         "      <mu2>0.5</mu2>\n    </contrast>\n    <sample>\n      <step>4</step>\n"
         "    </sample>\n  </ecm>\n"
         "  <klt>\n    <mask_border>5</mask_border>\n    <max_features>300</max_features>\n"
         "    <window_size>5</window_size>\n    <quality>0.01</quality>\n"
         "    <min_distance>5</min_distance>\n    <harris>0.01</harris>\n"
         "    <size_block>3</size_block>\n    <pyramid_lvl>3</pyramid_lvl>\n  </klt>\n"
         "  <camera>\n    <u0>" << k.cx << "</u0>\n    <v0>" << k.cy << "</v0>\n    <px>" << k.fx
      << "</px>\n    <py>" << k.fy << "</py>\n  </camera>\n"
         "  <face>\n    <angle_appear>65</angle_appear>\n    <angle_disappear>75</angle_disappear>\n"
         "    <near_clipping>" << nearClip << "</near_clipping>\n    <far_clipping>" << farClip
      << "</far_clipping>\n    <fov_clipping>1</fov_clipping>\n  </face>\n</conf>\n";
  writeFile(path, out.str());
}

bool isTruthClipFile(const std::string& name) {
  for (const char* own :
       {"truth.csv", "start.pos", "end.pos", "mesh.cao", "camera.xml", "off_truth.csv"})
    if (name == own) return true;
  return isNumberedFile(name, "frame", 4, ".png");
}

namespace {

std::string posText(const Pose& p, int digits) {
  std::ostringstream s;
  s << std::setprecision(std::max(12, digits)) << p.translation.x << "\n" << p.translation.y << "\n" << p.translation.z
    << "\n" << p.rotation.x << "\n" << p.rotation.y << "\n" << p.rotation.z << "\n";
  return s.str();
}

}  // namespace

std::string takeTruthClipFolder(StagedFiles& files, const std::string& folder) {
  // An earlier clip's frames that this one does not have go with it: a
  // shorter clip leaves no frame of a longer one beside its truth.
  const std::string dir = outputFolder(folder);
  files.addSet(dir, isTruthClipFile);
  return dir;
}

void stageTruthClip(const TruthClip& clip, StagedFiles& files, const std::string& dir,
                    const std::vector<Pose>& offTruth) {
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame%04zu.png", i);
    writePng(files.stage(dir + name), clip.frames[i]);
  }
  // The poses and points in the mesh file's frame.
  const glm::dvec3& centre = clip.mesh.centre;
  const int digits = fileDigits(centre);
  const auto inFile = [&](const std::vector<Pose>& poses) {
    std::vector<Pose> out;
    for (const Pose& p : poses) out.push_back(poseToFileFrame(p, centre));
    return out;
  };
  writeFile(files.stage(dir + "/truth.csv"), posesCsv(inFile(clip.poses), digits));
  writeFile(files.stage(dir + "/start.pos"), posText(poseToFileFrame(clip.poses.front(), centre), digits));
  writeFile(files.stage(dir + "/end.pos"), posText(poseToFileFrame(clip.poses.back(), centre), digits));
  writeCao(clip.mesh, files.stage(dir + "/mesh.cao"));
  double zMin = 1e300, zMax = 0.0;
  for (const Pose& p : clip.poses) {
    const glm::dmat3 r = rotationMatrix(p.rotation);
    for (const glm::dvec3& q : clip.mesh.points) {
      const double z = (r * q + p.translation).z;
      zMin = std::min(zMin, z);
      zMax = std::max(zMax, z);
    }
  }
  writeVispXml(clip.intrinsics, 0.5 * zMin, 2.0 * zMax, files.stage(dir + "/camera.xml"));
  if (!offTruth.empty()) writePoses(inFile(offTruth), files.stage(dir + "/off_truth.csv"), digits);
}

std::string writeTruthClip(const TruthClip& clip, const std::string& folder,
                           const std::vector<Pose>& offTruth) {
  StagedFiles files;
  const std::string dir = takeTruthClipFolder(files, folder);
  try {
    stageTruthClip(clip, files, dir, offTruth);
    files.commit();
  } catch (const EarlierFilesNotRestored&) {
    throw;  // names no staged file
  } catch (const OutputError& e) {
    // A writer names the staged path it was given; the user looks for the
    // file in the clip's folder.
    throw OutputError(files.withTargetNames(e.what()));
  }
  return dir;
}

std::vector<std::pair<int, Pose>> readTruth(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the truth file " + path + ".");
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream ls(line);
    while (std::getline(ls, field, ',')) {
      const auto a = field.find_first_not_of(" \t\r");
      const auto b = field.find_last_not_of(" \t\r");
      fields.push_back(a == std::string::npos ? std::string() : field.substr(a, b - a + 1));
    }
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
  };
  // The columns by name when the first line is a header; a file without one
  // holds frame,tx,ty,tz,rx,ry,rz.
  const char* const names[7] = {"frame", "tx", "ty", "tz", "rx", "ry", "rz"};
  std::size_t column[7] = {0, 1, 2, 3, 4, 5, 6};
  std::size_t width = 7;
  std::ptrdiff_t statusColumn = -1;
  std::vector<std::pair<int, Pose>> out;
  std::string line;
  int lineNumber = 0;
  const auto bad = [&]() {
    return InputError("The truth file " + path + " has a bad line " + std::to_string(lineNumber) + ".");
  };
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = split(line);
    if (lineNumber == 1 && line.rfind("frame", 0) == 0) {
      width = fields.size();
      for (std::size_t c = 0; c < 7; ++c) {
        const auto it = std::find(fields.begin(), fields.end(), names[c]);
        if (it == fields.end())
          throw InputError("The truth file " + path + " has no column \"" + names[c] + "\".");
        column[c] = std::size_t(it - fields.begin());
      }
      const auto st = std::find(fields.begin(), fields.end(), "status");
      if (st != fields.end()) statusColumn = st - fields.begin();
      continue;
    }
    if (fields.size() != width) throw bad();
    // A tracker's lost frame has no pose: not truth.
    if (statusColumn >= 0 && fields[std::size_t(statusColumn)] == "lost") continue;
    double v[7];
    for (std::size_t c = 0; c < 7; ++c) {
      const std::string& f = fields[column[c]];
      char* end = nullptr;
      v[c] = f.empty() ? NAN : std::strtod(f.c_str(), &end);
      if (f.empty() || end != f.c_str() + f.size() || !std::isfinite(v[c])) throw bad();
    }
    if (v[0] != std::floor(v[0]) || std::fabs(v[0]) > 1e9) throw bad();
    Pose p;
    p.translation = {v[1], v[2], v[3]};
    p.rotation = {v[4], v[5], v[6]};
    out.emplace_back(int(v[0]), p);
  }
  if (out.empty()) throw InputError("The truth file " + path + " holds no pose.");
  return out;
}

}  // namespace ot::track
