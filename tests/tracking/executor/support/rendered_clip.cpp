/*
 * Loads and normalises meshes, renders them into grey clips with exactly known poses and
 * projections, and passes the frames to the optical-flow precalculation. Rendering has two paths:
 * renderClip ray-casts a rigid textured mesh with supersampling and mip filtering, while
 * renderDeformedFrame draws one posed geometry with the texture fixed to its rest surface, which
 * renderRiggedClip uses for a bending two-bone mesh. In both, an id image says which face a sample
 * shows and a ray against that face's plane gives the exact surface point. analyseClip then serves
 * the stored frames through a small client.
 */
#include "tests/tracking/executor/support/rendered_clip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core/utility.hpp>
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
#include "tracking/precalc/image_conditioning.h"
#include "tracking/precalc/precalc.h"

namespace ot::tracking::test {

// A single unreadable file makes the answer false.
bool realDataInstalled() {
  for (const char* p : {kMeshPath, kTexturedMeshPath, kTexturePath, kBackgroundPath}) {
    if (!std::ifstream(p).good()) return false;
  }
  return true;
}

// Merges the scene's meshes into one, moves the middle of the bounding box to the origin and
// scales by half the box's diagonal. A 2 x 2 x 1 box has diagonal 3 and is divided by 1.5, so its
// points end up within distance 1 of the origin.
rg::Geo loadMesh(const std::string& path) {
  Assimp::Importer importer;
  // Pre-transforming bakes the node transforms into the vertices, which lets the meshes be joined
  // below without walking the node tree.
  const aiScene* scene =
      importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                  aiProcess_PreTransformVertices);
  if (!scene) throw std::runtime_error("cannot read " + path);
  std::vector<glm::vec3> points;
  std::vector<std::array<std::uint32_t, 3>> faces;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    // Face indices count from 0 in every mesh; after 100 points from earlier meshes, index 0 of
    // the next one becomes 100.
    const auto base = std::uint32_t(points.size());
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      points.emplace_back(mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      // Triangulation leaves points and lines as they are, so these are dropped here.
      if (mesh->mFaces[f].mNumIndices != 3) continue;
      faces.push_back({base + mesh->mFaces[f].mIndices[0], base + mesh->mFaces[f].mIndices[1],
                       base + mesh->mFaces[f].mIndices[2]});
    }
  }
  // Starting the bounds inside out makes the first point replace both.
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

// Stretches the picture to the wanted size without keeping its aspect ratio; channels stay in
// OpenCV's blue, green, red order, which the later grey conversion expects.
cv::Mat3f readImage(const char* path, int width, int height) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error(std::string("cannot read ") + path);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::Mat3f out;
  resized.convertTo(out, CV_32FC3, 1.0 / 255.0);
  return out;
}

// Eases from 0 to 1 with zero slope at both ends: 0.25 gives 0.15625 and 0.5 gives 0.5. The input
// is not clamped.
float smoothStep(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

namespace {

// Grey photograph as a mip pyramid (level 0 at full size, each next level
// cv::pyrDown of the one before), values in [0, 1].
std::vector<cv::Mat1f> greyPyramid(const char* path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (image.empty()) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<cv::Mat1f> levels(1);
  image.convertTo(levels[0], CV_32F, 1.0 / 255.0);
  // Stops when the shorter side is 8 or less: a 512 x 512 photograph gives seven levels, 512 down
  // to 8.
  while (std::min(levels.back().rows, levels.back().cols) > 8) {
    cv::Mat1f next;
    cv::pyrDown(levels.back(), next);
    levels.push_back(next);
  }
  return levels;
}

// Mirrored repeat: the photograph tiles the plane flipped at every border,
// so the texture stays continuous where tiles meet.
int wrap(int i, int n) {
  // The remainder of a negative number is negative in C++, hence the second addition. With n = 4,
  // index -1 gives m = 7 and texel 0, and index 4 gives texel 3, so the border texel appears twice
  // in a row.
  const int m = ((i % (2 * n)) + 2 * n) % (2 * n);
  return m < n ? m : 2 * n - 1 - m;
}

// Bilinear sample of a repeating texture at continuous texel coordinates
// (texel centres at integers).
float bilinearWrap(const cv::Mat1f& t, float x, float y) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float ax = x - fx;
  const float ay = y - fy;
  const int x0 = wrap(int(fx), t.cols);
  const int y0 = wrap(int(fy), t.rows);
  // The neighbour is wrapped from its own unwrapped index; x0 + 1 would leave the image at a
  // border and step the wrong way in a mirrored tile.
  const int x1 = wrap(int(fx) + 1, t.cols);
  const int y1 = wrap(int(fy) + 1, t.rows);
  return (1.0f - ay) * ((1.0f - ax) * t(y0, x0) + ax * t(y0, x1)) +
         ay * ((1.0f - ax) * t(y1, x0) + ax * t(y1, x1));
}

// Trilinear sample: texel coordinates of level 0, footprint in level-0
// texels per screen sample.
float trilinear(const std::vector<cv::Mat1f>& levels, float x, float y, float footprint) {
  // A footprint of 1 or less reads the full-size level. A footprint of 6 gives about 2.58, which
  // mixes levels 2 and 3 with weights of about 0.42 and 0.58.
  const float lod =
      std::clamp(std::log2(std::max(footprint, 1.0f)), 0.0f, float(levels.size() - 1));
  const int l0 = int(std::floor(lod));
  const int l1 = std::min(l0 + 1, int(levels.size()) - 1);
  const float a = lod - float(l0);
  const auto at = [&](int l) {
    const float scale = std::ldexp(1.0f, -l);
    // cv::pyrDown centres texel i of a level on texel 2 i of the level
    // below, so level-0 coordinate x is x / 2^l on level l.
    return bilinearWrap(levels[std::size_t(l)], x * scale, y * scale);
  };
  const float v0 = at(l0);
  // The second level is read just when it contributes, which also covers the coarsest level, where
  // l1 equals l0.
  return a > 0.0f && l1 != l0 ? (1.0f - a) * v0 + a * at(l1) : v0;
}

// Where `ray` meets the plane of `face` (its first three corners, `points`
// moved by `model`): the barycentric weights wb, wc of corners 1 and 2,
// unclamped. False when the ray runs along the plane.
bool rayHitOnFace(const math::Ray& ray, const glm::mat4& model, const rg::Mesh& mesh,
                  const std::vector<glm::vec3>& points, std::size_t face, float& wb, float& wc) {
  // The corners are moved into camera space first, because the rays passed in come from a
  // projection without the model.
  const glm::vec3 a(model * glm::vec4(points[mesh.facePoint(face, 0)], 1.0f));
  const glm::vec3 b(model * glm::vec4(points[mesh.facePoint(face, 1)], 1.0f));
  const glm::vec3 c(model * glm::vec4(points[mesh.facePoint(face, 2)], 1.0f));
  const glm::vec3 nc = glm::cross(b - a, c - a);
  const float denom = glm::dot(nc, ray.direction);
  // The normal is not normalised, so its length is twice the face's area; a face collapsed to a
  // line is therefore rejected along with one seen edge-on.
  if (std::fabs(denom) < 1e-12f) return false;
  const glm::vec3 hit = ray.origin + (glm::dot(nc, a - ray.origin) / denom) * ray.direction;
  const float area = glm::dot(nc, nc);
  // Each weight is a signed ratio of triangle areas: a hit on corner 1 gives wb = 1 and wc = 0,
  // and a hit outside the face gives a negative weight or a sum above 1.
  wb = glm::dot(glm::cross(hit - a, c - a), nc) / area;
  wc = glm::dot(glm::cross(b - a, hit - a), nc) / area;
  return true;
}

}  // namespace

// Like loadMesh, but keeps texture coordinates per face corner and smooth normals per welded
// point. A point on a texture seam thus has one position and one normal but may carry several
// texture coordinates.
TexturedMesh loadTexturedMesh(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene =
      importer.ReadFile(path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                  aiProcess_PreTransformVertices);
  if (!scene) throw std::runtime_error("cannot read " + path);
  // Points welded by position: assimp splits a vertex wherever its texture
  // coordinates differ.
  std::map<std::array<float, 3>, std::uint32_t> welded;
  std::vector<glm::vec3> points;
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::vector<glm::vec2> uvs;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    // Meshes without texture coordinates are left out, points included, so they do not affect the
    // bounding box either.
    if (!mesh->HasTextureCoords(0)) continue;
    std::vector<std::uint32_t> index(mesh->mNumVertices);
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      const std::array<float, 3> key{mesh->mVertices[v].x, mesh->mVertices[v].y,
                                     mesh->mVertices[v].z};
      // emplace keeps an existing entry, so a repeated position returns the index of its first
      // appearance. Positions must match exactly; there is no tolerance.
      const auto found = welded.emplace(key, std::uint32_t(points.size()));
      if (found.second) points.emplace_back(key[0], key[1], key[2]);
      index[v] = found.first->second;
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) continue;
      const std::array<std::uint32_t, 3> corners{index[face.mIndices[0]], index[face.mIndices[1]],
                                                 index[face.mIndices[2]]};
      // Welding can give two corners the same index. Such a face is skipped before its coordinates
      // are stored, which keeps faces and corner coordinates in step.
      if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2])
        continue;
      faces.push_back(corners);
      // Three entries are added per kept face, so corner k of face f is found at 3 * f + k;
      // renderClip relies on this layout.
      for (unsigned k = 0; k < 3; ++k) {
        const aiVector3D& t = mesh->mTextureCoords[0][face.mIndices[k]];
        uvs.emplace_back(t.x, t.y);
      }
    }
  }
  if (faces.empty()) throw std::runtime_error("no textured triangles in " + path);
  glm::vec3 lo(std::numeric_limits<float>::max());
  glm::vec3 hi(-std::numeric_limits<float>::max());
  for (const glm::vec3& p : points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float radius = 0.5f * glm::length(hi - lo);
  TexturedMesh out;
  rg::MeshBuilder b;
  std::vector<glm::vec3> scaled;
  for (const glm::vec3& p : points) {
    scaled.push_back((p - centre) / radius);
    b.addPoint(scaled.back());
  }
  out.normals.assign(points.size(), glm::vec3(0.0f));
  for (const auto& f : faces) {
    b.addFace({f[0], f[1], f[2]});
    // The cross product's length grows with the face's area, so large faces weigh more in the sum.
    // Welding lets faces on both sides of a texture seam contribute to the same normal.
    const glm::vec3 n = glm::cross(scaled[f[1]] - scaled[f[0]], scaled[f[2]] - scaled[f[0]]);
    for (const std::uint32_t i : f) out.normals[i] += n;  // area weighted
  }
  for (glm::vec3& n : out.normals) {
    // Opposing faces can cancel out, and normalising a zero vector would give NaN; such points get
    // the z axis instead.
    n = glm::length(n) > 0.0f ? glm::normalize(n) : glm::vec3(0.0f, 0.0f, 1.0f);
  }
  out.geo.addMesh(b.mesh());
  out.cornerUvs = std::move(uvs);
  return out;
}

// Renders a rigid motion of the textured mesh. Per frame it stores the true pose and projection,
// measures the texture footprint of the faces, draws the face ids at the supersampled size, shades
// the samples and averages them down to the output size.
RenderedClip renderClip(const ClipOptions& o) {
  RenderedClip clip;
  clip.width = o.width;
  clip.height = o.height;
  const TexturedMesh textured = loadTexturedMesh();
  clip.geo = textured.geo;
  const std::vector<cv::Mat1f> texture = greyPyramid(kTexturePath);
  const float texW = float(texture[0].cols);
  const float texH = float(texture[0].rows);
  // A focal length of zero or less selects the default, 0.9 times the width: 576 pixels for a
  // width of 640.
  const float focal0 = o.focal > 0.0f ? o.focal : 0.9f * float(o.width);
  const int ss = std::max(1, o.supersampling);
  const int sw = o.width * ss;
  const int sh = o.height * ss;

  const std::vector<glm::vec3> flat(clip.geo.pBegin(), clip.geo.pEnd());
  const rg::Mesh& mesh = clip.geo.mesh(0);
  const std::size_t faceCount = mesh.facesCount();
  // Texel coordinates (level 0, texel centres at integers, v up) per corner.
  // The photograph repeats twice (mirrored) across the texture square: the
  // duck's body takes a small part of it, and a single copy would be
  // magnified into a blur with few trackable details.
  constexpr float kUvScale = 2.0f;
  std::vector<glm::vec2> cornerTexels(textured.cornerUvs.size());
  for (std::size_t i = 0; i < cornerTexels.size(); ++i) {
    // For a 1024 texel wide photograph, u = 0.25 gives 2 * 0.25 * 1024 - 0.5 = 511.5, while u =
    // 0.75 gives 1535.5, which lies in the mirrored second copy and is folded back by wrap.
    cornerTexels[i] = glm::vec2(kUvScale * textured.cornerUvs[i].x * texW - 0.5f,
                                kUvScale * (1.0f - textured.cornerUvs[i].y) * texH - 0.5f);
  }
  // One light, fixed in the camera: above, right and in front of it.
  const glm::vec3 light = glm::normalize(glm::vec3(0.4f, 0.6f, 1.0f));
  // Without shading every surface point keeps its brightness as it turns.
  const float ambient = o.shading ? 0.3f : 1.0f;

  cn::render::IdsRenderer renderer(sw, sh);
  const double totalRad = o.totalRotationDeg * 3.14159265358979 / 180.0;
  std::vector<float> footprints(faceCount);
  // A clip can be a window cut from a longer motion. With trajectoryFrames = 41 and
  // trajectoryStart = 10, frame 0 has t = 10 / 40 = 0.25, the same pose as frame 10 of the whole
  // motion.
  const int span = o.trajectoryFrames > 0 ? o.trajectoryFrames : o.frames;
  for (int frame = 0; frame < o.frames; ++frame) {
    const int step = o.trajectoryStart + frame;
    const float t = span > 1 ? float(step) / float(span - 1) : 0.0f;
    const float s = smoothStep(t);
    const glm::vec3 rotation(o.startPitch + 0.3f * float(totalRad) * s,
                             o.startYaw + 0.8f * float(totalRad) * s, 0.0f);
    // Over the motion the object drifts from x = -0.05 to 0.10 and recedes by 3 percent of its
    // depth.
    const glm::vec3 translation(0.15f * s - 0.05f, 0.05f * s, -o.depth * (1.0f + 0.03f * s));
    const glm::mat4 model = math::toMat4(rotation, translation);
    // Focal growth compounds per step and is not eased: 0.01 at step 10 multiplies the focal
    // length by about 1.105. Counting by step rather than frame keeps windows of one trajectory
    // consistent.
    const float focal = focal0 * float(std::pow(1.0 + o.focalGrowth, step));
    const float cx = 0.5f * float(o.width - 1);
    const float cy = 0.5f * float(o.height - 1);
    const glm::mat4 projection = ::test::pixelProjection(focal, cx, cy, 0.1f, 100.0f);
    clip.models.push_back(model);
    clip.projections.push_back(projection);
    // The supersampled image: sample (u, v) of an ss x ss block sits at
    // pixel (x, y) + ((k + 0.5) / ss - 0.5) for u = ss x + k, so its
    // projection scales focal length by ss and moves the centre to
    // ss c + (ss - 1) / 2.
    const glm::mat4 fine =
        ::test::pixelProjection(focal * float(ss), float(ss) * cx + 0.5f * float(ss - 1),
                                float(ss) * cy + 0.5f * float(ss - 1), 0.1f, 100.0f);
    const glm::mat4 mvp = fine * model;
    // Mip footprint per face: the larger column of the Jacobian from screen
    // samples to texels (the face's projected affine map).
    for (std::size_t f = 0; f < faceCount; ++f) {
      glm::vec2 sp[3];
      for (int k = 0; k < 3; ++k) {
        const glm::vec4 c = mvp * glm::vec4(flat[mesh.facePoint(f, std::size_t(k))], 1.0f);
        sp[k] = glm::vec2(c.x / c.w, c.y / c.w);
      }
      const glm::mat2 screen(sp[1] - sp[0], sp[2] - sp[0]);
      const glm::mat2 texels(cornerTexels[3 * f + 1] - cornerTexels[3 * f],
                             cornerTexels[3 * f + 2] - cornerTexels[3 * f]);
      const float det = glm::determinant(screen);
      // A face seen edge-on has no invertible screen map. Footprint 1 makes any sample it still
      // shows read the full-size texture.
      if (std::fabs(det) < 1e-12f) {
        footprints[f] = 1.0f;
        continue;
      }
      // Since texels = J * screen, multiplying by the inverse isolates J. An edge 10 samples long
      // that spans 40 texels gives a footprint of 4, hence mip level 2.
      const glm::mat2 j = texels * glm::inverse(screen);
      footprints[f] = std::max(glm::length(j[0]), glm::length(j[1]));
    }

    // The ids are drawn with the supersampled projection, so that id coordinates and the rays cast
    // below refer to the same samples.
    renderer.render(clip.geo, model, fine, false);
    cv::Mat1f samples(sh, sw, 0.5f);  // plain grey background
    // Rows can run in parallel because a task writes just its own rows of samples and reads the
    // geometry, texture, footprints and ids.
    cv::parallel_for_(cv::Range(0, sh), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        for (int x = 0; x < sw; ++x) {
          const std::size_t face = renderer.ids.at(std::size_t(x), std::size_t(y));
          if (face == cn::render::IdsRenderer::kNoFace) continue;
          // The viewing ray against the face's plane; barycentric coordinates
          // of the hit interpolate texture coordinates and normals.
          const math::Ray ray = math::createCameraRay(fine, glm::vec2(float(x), float(y)));
          float wb = 0.0f;
          float wc = 0.0f;
          if (!rayHitOnFace(ray, model, mesh, flat, face, wb, wc)) continue;
          const std::size_t i0 = mesh.facePoint(face, 0);
          const std::size_t i1 = mesh.facePoint(face, 1);
          const std::size_t i2 = mesh.facePoint(face, 2);
          // Clamped to the triangle: the id image's rounded corners can show a
          // face a fraction of a sample beyond its edges.
          wb = std::clamp(wb, 0.0f, 1.0f);
          wc = std::clamp(wc, 0.0f, 1.0f);
          // Clamping one weight at a time can still leave the point beyond the edge opposite
          // corner 0. Weights 0.8 and 0.4 become 2/3 and 1/3, which puts the point on that edge
          // with wa = 0.
          if (wb + wc > 1.0f) {
            const float sum = wb + wc;
            wb /= sum;
            wc /= sum;
          }
          const float wa = 1.0f - wb - wc;
          const glm::vec2 texel = wa * cornerTexels[3 * face] + wb * cornerTexels[3 * face + 1] +
                                  wc * cornerTexels[3 * face + 2];
          // The upper 3 x 3 part is enough for normals here, because the model is built from a
          // rotation and a translation without scaling.
          glm::vec3 n = glm::mat3(model) * (wa * textured.normals[i0] + wb * textured.normals[i1] +
                                            wc * textured.normals[i2]);
          n = glm::normalize(n);
          if (glm::dot(n, ray.direction) > 0.0f) n = -n;  // lit from the side it is seen
          // With shading the factor runs from 0.3 facing away from the light to 1 facing it;
          // without shading ambient is 1 and the light term vanishes.
          const float shade = ambient + (1.0f - ambient) * std::max(0.0f, glm::dot(n, light));
          samples(y, x) = shade * trilinear(texture, texel.x, texel.y, footprints[face]);
        }
      }
    });
    cv::Mat1f pixels;
    // Area resampling by a whole factor averages each ss x ss block into one pixel, which is what
    // the half-sample shift in the fine projection assumes.
    cv::resize(samples, pixels, cv::Size(o.width, o.height), 0, 0, cv::INTER_AREA);
    cv::Mat_<unsigned char> grey8;
    pixels.convertTo(grey8, CV_8U, 255.0);
    clip.frames.push_back(grey8);
  }
  return clip;
}

// Both geometries must share the same points and faces: corner indices read from the posed mesh
// also select the rest points. The texture depends on the rest surface alone, so a surface point
// keeps its brightness while the geometry bends, and no lighting is applied.
cv::Mat_<unsigned char> renderDeformedFrame(const rg::Geo& rest, const rg::Geo& posed,
                                            const glm::mat4& model, const glm::mat4& projection,
                                            int width, int height, float uvScale) {
  const std::vector<glm::vec3> restPoints(rest.pBegin(), rest.pEnd());
  const std::vector<glm::vec3> flat(posed.pBegin(), posed.pEnd());
  const rg::Mesh& mesh = posed.mesh(0);
  // A 640 pixel wide frame uses a 384 x 384 texture; very narrow frames still get 32 x 32.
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
      float wb = 0.0f;
      float wc = 0.0f;
      if (!rayHitOnFace(ray, model, mesh, flat, face, wb, wc)) continue;
      const std::size_t i0 = mesh.facePoint(face, 0);
      const std::size_t i1 = mesh.facePoint(face, 1);
      const std::size_t i2 = mesh.facePoint(face, 2);
      // The weights are used unclamped, so a sample just past the face's edge extrapolates the
      // rest position slightly.
      const glm::vec3 ra = restPoints[i0];
      const glm::vec3 p =
          uvScale * ((1.0f - wb - wc) * ra + wb * restPoints[i1] + wc * restPoints[i2]);
      // The normal comes from the rest face, not the posed one; otherwise bending could switch the
      // projection axis below and make the texture jump between frames.
      const glm::vec3 rn = glm::cross(restPoints[i1] - ra, restPoints[i2] - ra);
      const glm::vec3 n =
          glm::abs(glm::length(rn) > 0.0f ? glm::normalize(rn) : glm::vec3(0, 0, 1));
      // Projects along the axis the rest face points to most, which limits stretching. A normal of
      // (0.1, 0.9, 0.2) drops y and uses x and z.
      glm::vec2 uv = n.x > n.y && n.x > n.z ? glm::vec2(p.y, p.z)
                     : n.y > n.z            ? glm::vec2(p.x, p.z)
                                            : glm::vec2(p.x, p.y);
      // Maps [-1, 1] onto the texel range: with 384 texels, -1 gives 0, 0 gives 191.5 and 1 gives
      // 383. The uvScale passed in has to bring the rest points into that range.
      uv = (uv * 0.5f + 0.5f) * float(texels - 1);
      cv::Mat3f texel;
      // A 1 x 1 patch is a bilinear sample at a fractional position; positions outside the texture
      // repeat its border.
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

// Renders a mesh that moves as in renderClip while bone 1 turns by up to maxBoneDeg. Trajectory
// window, focal growth, shading and supersampling are not read here, so setting them has no effect
// on a rigged clip.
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
    // At y = 0.1 the ramp input is 0.75 and bone 1 weighs about 0.844, leaving about 0.156 for
    // bone 0; the two always sum to 1.
    const float w1 = smoothStep(std::clamp((rest[p].y + 0.2f) / 0.4f, 0.0f, 1.0f));
    // Zero weights are not listed: points at or below y = -0.2 belong to bone 0 alone, those at or
    // above 0.2 to bone 1 alone.
    if (w1 < 1.0f) bones[0].weights[0].emplace_back(p, 1.0f - w1);
    if (w1 > 0.0f) bones[1].weights[0].emplace_back(p, w1);
  }
  // Bone 1 hangs below bone 0. With identity node and offset matrices in the rest pose, its local
  // rotation turns about the mesh's origin, in the middle of the blended band.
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
  // The frames are posed on a copy, so the returned holder stays in the rest pose.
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
    // The bend follows the same eased s as the global motion, so both start and stop together; it
    // reaches the full angle in the last frame.
    const glm::mat4 bone1 =
        glm::rotate(glm::mat4(1.0f), float(boneRad) * s, glm::vec3(0.0f, 0.0f, 1.0f));
    clip.models.push_back(model);
    clip.projections.push_back(projection);
    out.bone1Locals.push_back(bone1);
    // The bone has to be set before transformedGeo is read, or the frame would show the previous
    // bend beside the new truth.
    posed.setBoneTransformation(1, bone1);
    clip.frames.push_back(renderDeformedFrame(clip.geo, posed.transformedGeo(), model, projection,
                                              o.width, o.height, 1.0f));
  }
  return out;
}

namespace {

// Hands the stored frames to the precalculation, either as they are or conditioned first. It keeps
// a reference to the clip, which must stay alive during the calculation.
class FramesClient : public ot::precalc::CalculationClient {
 public:
  FramesClient(const RenderedClip& clip, bool conditioned)
      : clip_(clip), conditioned_(conditioned) {}
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    // Reports no image for a frame outside the clip instead of indexing past its ends.
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    const cv::Mat_<unsigned char>& frameImage = clip_.frames[std::size_t(frame)];
    if (!conditioned_) {
      // A cv::Mat copy shares its pixels; cloning keeps changes to the image handed out from
      // reaching the clip.
      image = frameImage.clone();
      return true;
    }
    // As the tracker nodes' image input hands frames to the analysis: the
    // frame as floats in [0, 1], conditioned.
    cv::Mat_<float> values;
    frameImage.convertTo(values, CV_32F, 1.0 / 255.0);
    math::preprocessForBetterPrecalc(values, image);
    return true;
  }

 private:
  const RenderedClip& clip_;
  bool conditioned_;
};

}  // namespace

void analyseClip(const RenderedClip& clip, const std::string& path, bool conditioned) {
  FramesClient client(clip, conditioned);
  // The frame range is inclusive, so a clip of 10 frames is analysed as 0 to 9.
  ot::precalc::calculate(path, static_cast<unsigned long>(clip.width),
                         static_cast<unsigned long>(clip.height), 0, int(clip.frames.size()) - 1,
                         client);
}

}  // namespace ot::tracking::test
