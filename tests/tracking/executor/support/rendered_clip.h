#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"

// Clips with known truth for the tracking tests and benchmarks: a real mesh
// from assimp-testmodels textured with a real photograph (opencv-doc),
// rendered on a plain background along a smooth trajectory, then analysed
// by our clip analysis.
//
// The rigid clip is the Collada duck: a closed, well-spread surface with
// its own texture coordinates, the photograph mapped through them (twice
// over the texture square, mirrored at its borders), sampled
// bilinearly from a mip pyramid (trilinear between levels), lit by one
// Lambertian light fixed in the camera (so silhouettes and creases show as
// they would on film) and supersampled 3 x 3 per pixel (anti-aliased edges).
// The rigged and face clips keep the Wuson / generated head with a
// triplanar texture and no shading (renderDeformedFrame).
namespace ot::tracking::test {

constexpr const char* kMeshPath = "/usr/share/assimp/models/OBJ/WusonOBJ.obj";
constexpr const char* kTexturedMeshPath = "/usr/share/assimp/models/Collada/duck.dae";
constexpr const char* kTexturePath = "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";
constexpr const char* kBackgroundPath = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

bool realDataInstalled();

// The mesh as one rg mesh, centred on its bounding box and scaled to a
// bounding radius of 1. Throws std::runtime_error when it cannot be read.
rg::Geo loadMesh(const std::string& path = kMeshPath);

// A mesh with texture coordinates: points welded by position (texture seams
// do not cut the surface), centred and scaled as loadMesh does; the texture
// coordinates (u right, v up, [0, 1] repeating) are kept per face corner,
// and smooth vertex normals (area weighted) per point.
struct TexturedMesh {
  rg::Geo geo;
  std::vector<glm::vec2> cornerUvs;  // 3 per face, in face order
  std::vector<glm::vec3> normals;    // per point
};
TexturedMesh loadTexturedMesh(const std::string& path = kTexturedMeshPath);

struct ClipOptions {
  int width = 320;
  int height = 240;
  int frames = 6;                                // frames 0 .. frames - 1
  double totalRotationDeg = 60.0 * 6.0 / 100.0;  // over the whole trajectory
  float focal = 0.0f;                            // 0: 0.9 * width
  double focalGrowth = 0.0;                      // relative focal-length change per frame
  float depth = 3.0f;                            // distance of the object's centre
  float startPitch = 2.8f;                       // radians, about the camera's x axis
  float startYaw = -0.6f;                        // radians, about the camera's y axis
  int supersampling = 3;                         // samples per pixel along each axis
  bool shading = true;                           // Lambertian light; false: texture alone
  // A window of a longer clip: frame i shows the trajectory's frame
  // trajectoryStart + i of trajectoryFrames (0: frames).
  int trajectoryFrames = 0;
  int trajectoryStart = 0;
};

struct RenderedClip {
  rg::Geo geo;
  std::vector<glm::mat4> models;       // truth, per frame
  std::vector<glm::mat4> projections;  // truth, per frame (view is identity)
  std::vector<cv::Mat_<unsigned char>> frames;
  int width = 0;
  int height = 0;
};

// Renders the duck clip: yaw and pitch growing smoothly (ease in and out) to
// the total rotation, a sideways and depth drift of a few per cent. At the
// defaults (focal 0.9 width, depth 3) the duck spans about half the width.
RenderedClip renderClip(const ClipOptions& options);

// One frame of a deforming mesh: `posed` (the topology of `rest`) under
// `model` through `projection`, on a plain grey background, with the
// photograph's texture fixed to the rest surface (triplanar, rest points
// scaled by uvScale to about [-1, 1]).
cv::Mat_<unsigned char> renderDeformedFrame(const rg::Geo& rest, const rg::Geo& posed,
                                            const glm::mat4& model, const glm::mat4& projection,
                                            int width, int height, float uvScale);

// The same mesh rigged with two bones at its centre: bone 0 carries the
// lower half, bone 1 the upper half, blended over the middle fifth of its
// height. Bone 1 turns about the camera's line of sight by up to
// `maxBoneDeg` (eased like the global motion); bone 0 stays at rest (its
// motion would duplicate the global transform). `clip.geo` is the rest
// geometry; `clip.models` the global transforms.
struct RiggedClip {
  RenderedClip clip;
  rg::SceneHolder holder;              // rest pose
  std::vector<glm::mat4> bone1Locals;  // truth, per frame
};
RiggedClip renderRiggedClip(const ClipOptions& options, double maxBoneDeg);

// Analyses the clip's frames into `path` with ot::precalc::calculate. With
// `conditioned` each frame is first conditioned by
// math::preprocessForBetterPrecalc, as the tracker nodes' image input does
// (local contrast boost and adaptive equalisation); without, the rendered
// bytes are analysed as they are.
void analyseClip(const RenderedClip& clip, const std::string& path, bool conditioned = true);

}  // namespace ot::tracking::test
