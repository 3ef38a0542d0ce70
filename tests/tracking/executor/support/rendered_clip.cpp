#include "tests/tracking/executor/support/rendered_clip.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/rigged/bone.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "tests/support/scenes.h"
#include "tracking/precalc/precalc.h"

namespace ot::tracking::test {

bool realDataInstalled() {
  for (const char* p : {kMeshPath, kTexturePath, kBackgroundPath}) {
    if (!std::ifstream(p).good()) return false;
  }
  return true;
}

rg::Geo loadMesh(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene =
      importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                  aiProcess_PreTransformVertices);
  if (!scene) throw std::runtime_error("cannot read " + path);
  std::vector<glm::vec3> points;
  std::vector<std::array<std::uint32_t, 3>> faces;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    const auto base = std::uint32_t(points.size());
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      points.emplace_back(mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      if (mesh->mFaces[f].mNumIndices != 3) continue;
      faces.push_back({base + mesh->mFaces[f].mIndices[0], base + mesh->mFaces[f].mIndices[1],
                       base + mesh->mFaces[f].mIndices[2]});
    }
  }
  glm::vec3 lo(std::numeric_limits<float>::max());
  glm::vec3 hi(-std::numeric_limits<float>::max());
  for (const glm::vec3& p : points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float radius = 0.5f * glm::length(hi - lo);
  rg::MeshBuilder b;
  for (const glm::vec3& p : points) b.addPoint((p - centre) / radius);
  for (const auto& f : faces) b.addFace({f[0], f[1], f[2]});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

namespace {

cv::Mat3f readImage(const char* path, int width, int height) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error(std::string("cannot read ") + path);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::Mat3f out;
  resized.convertTo(out, CV_32FC3, 1.0 / 255.0);
  return out;
}

float smoothStep(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

RenderedClip renderClip(const ClipOptions& o) {
  RenderedClip clip;
  clip.width = o.width;
  clip.height = o.height;
  clip.geo = loadMesh();
  // The texture is magnified on screen (about 1.3 pixels per texel), so
  // that point sampling does not alias: aliased texture would swim over the
  // surface and drag the optical flow with it.
  const int texels = std::max(32, int(0.6f * float(o.width)));
  cv::Mat3f texture = readImage(kTexturePath, texels, texels);
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.7);
  // A plain background: a textured one makes T-junction corners along the
  // silhouette that stay with the background, not with the object.
  const cv::Mat3f background(o.height, o.width, cv::Vec3f(0.5f, 0.5f, 0.5f));
  const float focal0 = o.focal > 0.0f ? o.focal : 0.9f * float(o.width);

  // Per-face normals for a triplanar texture lookup.
  std::vector<glm::vec3> normals;
  std::vector<glm::vec3> flat(clip.geo.pBegin(), clip.geo.pEnd());
  const rg::Mesh& mesh = clip.geo.mesh(0);
  for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
    const glm::vec3 a = flat[mesh.facePoint(f, 0)];
    const glm::vec3 b = flat[mesh.facePoint(f, 1)];
    const glm::vec3 c = flat[mesh.facePoint(f, 2)];
    const glm::vec3 n = glm::cross(b - a, c - a);
    normals.push_back(glm::length(n) > 0.0f ? glm::normalize(n) : glm::vec3(0, 0, 1));
  }

  cn::render::IdsRenderer renderer(o.width, o.height);
  const double totalRad = o.totalRotationDeg * 3.14159265358979 / 180.0;
  for (int frame = 0; frame < o.frames; ++frame) {
    const float t = o.frames > 1 ? float(frame) / float(o.frames - 1) : 0.0f;
    const float s = smoothStep(t);
    const glm::vec3 rotation(o.startPitch + 0.3f * float(totalRad) * s,
                             o.startYaw + 0.8f * float(totalRad) * s, 0.0f);
    const glm::vec3 translation(0.15f * s - 0.05f, 0.05f * s, -o.depth * (1.0f + 0.03f * s));
    const glm::mat4 model = math::toMat4(rotation, translation);
    const float focal = focal0 * float(std::pow(1.0 + o.focalGrowth, frame));
    const glm::mat4 projection = ::test::pixelProjection(focal, 0.5f * float(o.width - 1),
                                                         0.5f * float(o.height - 1), 0.1f, 100.0f);
    clip.models.push_back(model);
    clip.projections.push_back(projection);

    renderer.render(clip.geo, model, projection, false);
    cv::Mat3f colour = background.clone();
    for (int y = 0; y < o.height; ++y) {
      for (int x = 0; x < o.width; ++x) {
        const std::size_t face = renderer.ids.at(std::size_t(x), std::size_t(y));
        if (face == cn::render::IdsRenderer::kNoFace) continue;
        // The viewing ray against the plane of the face the id image shows
        // (not bounded by its edges: the id image's rounded corners would
        // leave holes along every edge).
        const math::Ray ray = math::createCameraRay(projection, glm::vec2(float(x), float(y)));
        const glm::vec3 a(model * glm::vec4(flat[mesh.facePoint(face, 0)], 1.0f));
        const glm::vec3 nc(model * glm::vec4(normals[face], 0.0f));
        const float denom = glm::dot(nc, ray.direction);
        if (std::fabs(denom) < 1e-9f) continue;
        const float tHit = glm::dot(nc, a - ray.origin) / denom;
        const glm::vec3 hitCam = ray.origin + tHit * ray.direction;
        const glm::vec3 p(glm::inverse(model) * glm::vec4(hitCam, 1.0f));
        const glm::vec3 n = glm::abs(normals[face]);
        glm::vec2 uv = n.x > n.y && n.x > n.z ? glm::vec2(p.y, p.z)
                       : n.y > n.z            ? glm::vec2(p.x, p.z)
                                              : glm::vec2(p.x, p.y);
        uv = (uv * 0.5f + 0.5f) * float(texels - 1);
        cv::Mat3f texel;
        cv::getRectSubPix(texture, cv::Size(1, 1), cv::Point2f(uv.x, uv.y), texel);
        colour(y, x) = texel(0, 0);
      }
    }
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::Mat_<unsigned char> grey8;
    grey.convertTo(grey8, CV_8U, 255.0);
    clip.frames.push_back(grey8);
  }
  return clip;
}

cv::Mat_<unsigned char> renderDeformedFrame(const rg::Geo& rest, const rg::Geo& posed,
                                            const glm::mat4& model, const glm::mat4& projection,
                                            int width, int height, float uvScale) {
  const std::vector<glm::vec3> restPoints(rest.pBegin(), rest.pEnd());
  const std::vector<glm::vec3> flat(posed.pBegin(), posed.pEnd());
  const rg::Mesh& mesh = posed.mesh(0);
  const int texels = std::max(32, int(0.6f * float(width)));
  cv::Mat3f texture = readImage(kTexturePath, texels, texels);
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.7);
  cv::Mat3f colour(height, width, cv::Vec3f(0.5f, 0.5f, 0.5f));
  cn::render::IdsRenderer renderer(width, height);
  renderer.render(posed, model, projection, false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t face = renderer.ids.at(std::size_t(x), std::size_t(y));
      if (face == cn::render::IdsRenderer::kNoFace) continue;
      // The viewing ray against the posed face's plane (its first three
      // corners); the hit's barycentric coordinates carry it back to the rest
      // surface, where the texture is fixed.
      const math::Ray ray = math::createCameraRay(projection, glm::vec2(float(x), float(y)));
      const std::size_t i0 = mesh.facePoint(face, 0);
      const std::size_t i1 = mesh.facePoint(face, 1);
      const std::size_t i2 = mesh.facePoint(face, 2);
      const glm::vec3 a(model * glm::vec4(flat[i0], 1.0f));
      const glm::vec3 b(model * glm::vec4(flat[i1], 1.0f));
      const glm::vec3 c(model * glm::vec4(flat[i2], 1.0f));
      const glm::vec3 nc = glm::cross(b - a, c - a);
      const float denom = glm::dot(nc, ray.direction);
      if (std::fabs(denom) < 1e-12f) continue;
      const glm::vec3 hit = ray.origin + (glm::dot(nc, a - ray.origin) / denom) * ray.direction;
      const float area = glm::dot(nc, nc);
      const float wb = glm::dot(glm::cross(hit - a, c - a), nc) / area;
      const float wc = glm::dot(glm::cross(b - a, hit - a), nc) / area;
      const glm::vec3 ra = restPoints[i0];
      const glm::vec3 p =
          uvScale * ((1.0f - wb - wc) * ra + wb * restPoints[i1] + wc * restPoints[i2]);
      const glm::vec3 rn = glm::cross(restPoints[i1] - ra, restPoints[i2] - ra);
      const glm::vec3 n =
          glm::abs(glm::length(rn) > 0.0f ? glm::normalize(rn) : glm::vec3(0, 0, 1));
      glm::vec2 uv = n.x > n.y && n.x > n.z ? glm::vec2(p.y, p.z)
                     : n.y > n.z            ? glm::vec2(p.x, p.z)
                                            : glm::vec2(p.x, p.y);
      uv = (uv * 0.5f + 0.5f) * float(texels - 1);
      cv::Mat3f texel;
      cv::getRectSubPix(texture, cv::Size(1, 1), cv::Point2f(uv.x, uv.y), texel);
      colour(y, x) = texel(0, 0);
    }
  }
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::Mat_<unsigned char> grey8;
  grey.convertTo(grey8, CV_8U, 255.0);
  return grey8;
}

RiggedClip renderRiggedClip(const ClipOptions& o, double maxBoneDeg) {
  RiggedClip out;
  RenderedClip& clip = out.clip;
  clip.width = o.width;
  clip.height = o.height;
  clip.geo = loadMesh();
  const std::vector<glm::vec3> rest(clip.geo.pBegin(), clip.geo.pEnd());

  // Skinning: bone 1's weight rises smoothly across -0.2 < y < 0.2.
  std::vector<rg::Bone> bones(2);
  for (std::size_t b = 0; b < 2; ++b) {
    bones[b].name = "bone" + std::to_string(b);
    bones[b].offsets = {glm::mat4(1.0f)};
    bones[b].weights.resize(1);
  }
  for (std::size_t p = 0; p < rest.size(); ++p) {
    const float w1 = smoothStep(std::clamp((rest[p].y + 0.2f) / 0.4f, 0.0f, 1.0f));
    if (w1 < 1.0f) bones[0].weights[0].emplace_back(p, 1.0f - w1);
    if (w1 > 0.0f) bones[1].weights[0].emplace_back(p, w1);
  }
  rg::GeoNode root("root", glm::mat4(1.0f));
  rg::GeoNode bone0("bone0", glm::mat4(1.0f));
  bone0.addChild(rg::GeoNode("bone1", glm::mat4(1.0f)));
  root.addChild(bone0);
  out.holder = rg::SceneHolder(
      rg::RiggedGeo(clip.geo, bones, root, {glm::mat4(1.0f), glm::mat4(1.0f)}, false),
      glm::mat4(1.0f));

  const float focal = o.focal > 0.0f ? o.focal : 0.9f * float(o.width);
  const glm::mat4 projection = ::test::pixelProjection(focal, 0.5f * float(o.width - 1),
                                                       0.5f * float(o.height - 1), 0.1f, 100.0f);
  rg::SceneHolder posed = out.holder;
  const double totalRad = o.totalRotationDeg * 3.14159265358979 / 180.0;
  const double boneRad = maxBoneDeg * 3.14159265358979 / 180.0;
  for (int frame = 0; frame < o.frames; ++frame) {
    const float t = o.frames > 1 ? float(frame) / float(o.frames - 1) : 0.0f;
    const float s = smoothStep(t);
    const glm::vec3 rotation(o.startPitch + 0.3f * float(totalRad) * s,
                             o.startYaw + 0.8f * float(totalRad) * s, 0.0f);
    const glm::vec3 translation(0.15f * s - 0.05f, 0.05f * s, -o.depth * (1.0f + 0.03f * s));
    const glm::mat4 model = math::toMat4(rotation, translation);
    const glm::mat4 bone1 =
        glm::rotate(glm::mat4(1.0f), float(boneRad) * s, glm::vec3(0.0f, 0.0f, 1.0f));
    clip.models.push_back(model);
    clip.projections.push_back(projection);
    out.bone1Locals.push_back(bone1);
    posed.setBoneTransformation(1, bone1);
    clip.frames.push_back(renderDeformedFrame(clip.geo, posed.transformedGeo(), model, projection,
                                              o.width, o.height, 1.0f));
  }
  return out;
}

namespace {

class FramesClient : public ot::precalc::CalculationClient {
 public:
  explicit FramesClient(const RenderedClip& clip) : clip_(clip) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    image = clip_.frames[std::size_t(frame)].clone();
    return true;
  }

 private:
  const RenderedClip& clip_;
};

}  // namespace

void analyseClip(const RenderedClip& clip, const std::string& path) {
  FramesClient client(clip);
  ot::precalc::calculate(path, static_cast<unsigned long>(clip.width),
                         static_cast<unsigned long>(clip.height), 0, int(clip.frames.size()) - 1,
                         client);
}

}  // namespace ot::tracking::test
