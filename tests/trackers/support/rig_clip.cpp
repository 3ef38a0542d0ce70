/*
 * Renders a synthetic clip of a skinned body together with the pose data that produced it. The rig
 * is loaded once and its rest geometry gives the centre and radius that scale the camera planes,
 * the texture and the motion. Each frame then poses a copy of the scene holder, renders it, and
 * appends its model, projection and bone matrices in step, so index i means the same frame in
 * every list. The returned rest holder is not posed.
 */
#include "tests/trackers/support/rig_clip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>

#include "core/math/geometry_math.h"
#include "rig/scene_loader.h"
#include "tests/support/scenes.h"

namespace trackers::test {

namespace {

float smoothStep(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

RigClip renderRigClip(const ot::tracking::test::ClipOptions& o, double maxBoneDeg) {
  rrg::SceneLoader loader;
  std::string error;
  if (!loader.loadScene(kRigPath, &error, false)) throw std::runtime_error(error);
  RigClip out;
  out.holder = rg::SceneHolder(loader.getRedGeo(), glm::mat4(1.0f));
  const rg::RiggedGeo& rig = out.holder.riggedGeo();
  out.bones = {rig.boneIdx("Bone.005"), rig.boneIdx("Bone.012")};

  ot::tracking::test::RenderedClip& clip = out.clip;
  clip.width = o.width;
  clip.height = o.height;
  clip.geo = out.holder.transformedGeo();
  glm::vec3 lo(std::numeric_limits<float>::max());
  glm::vec3 hi(-std::numeric_limits<float>::max());
  for (std::size_t i = 0; i < clip.geo.pointsCount(); ++i) {
    lo = glm::min(lo, clip.geo.point(i));
    hi = glm::max(hi, clip.geo.point(i));
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float r = 0.5f * glm::length(hi - lo);
  out.radius = r;

  // A focal option of zero or less means 0.9 times the width, so 640 pixels give 576. The
  // principal point is half of width - 1, here 319.5, the middle when pixel centres have whole
  // coordinates.
  const float focal = o.focal > 0.0f ? o.focal : 0.9f * float(o.width);
  const glm::mat4 projection = ::test::pixelProjection(
      focal, 0.5f * float(o.width - 1), 0.5f * float(o.height - 1), 0.1f * r, 100.0f * r);
  rg::SceneHolder posed = out.holder;
  const double totalRad = o.totalRotationDeg * 3.14159265358979 / 180.0;
  const float boneRad = float(maxBoneDeg * 3.14159265358979 / 180.0);
  const glm::mat4 toCentre = glm::translate(glm::mat4(1.0f), -centre);
  // The surface the texture is fixed to: the rest points scaled so that the
  // photograph spans a third of the body, folded back into [-1, 1] at its
  // borders (a triangle wave, continuous over the surface). Spread once
  // over the whole body, as over the tracking tests' compact meshes, it
  // would be magnified into a blur on this long, thin one.
  constexpr float kFolds = 3.0f;
  rg::Geo surface = clip.geo;
  for (std::size_t i = 0; i < surface.pointsCount(); ++i) {
    glm::vec3& p = surface.point(i);
    p *= kFolds / r;
    for (int a = 0; a < 3; ++a) {
      // The wave has period 4: a scaled coordinate of 1.5 gives u = 2.5 and folds back to 0.5,
      // while 0.5 gives u = 1.5 and stays 0.5.
      const float u = std::fmod(std::fabs(p[a] + 1.0f), 4.0f);
      p[a] = u < 2.0f ? u - 1.0f : 3.0f - u;
    }
  }
  for (int frame = 0; frame < o.frames; ++frame) {
    // A clip of one frame stays at the start pose instead of dividing by zero.
    const float t = o.frames > 1 ? float(frame) / float(o.frames - 1) : 0.0f;
    const float s = smoothStep(t);
    const glm::vec3 rotation(o.startPitch + 0.3f * float(totalRad) * s,
                             o.startYaw + 0.8f * float(totalRad) * s, 0.0f);
    const glm::vec3 translation(r * (0.15f * s - 0.05f), r * 0.05f * s,
                                -o.depth * r * (1.0f + 0.03f * s));
    // The centre is moved to the origin first, so the body turns about its own middle and the
    // translation places that middle.
    const glm::mat4 model = math::toMat4(rotation, translation) * toCentre;
    std::array<glm::mat4, 2> locals;
    for (std::size_t k = 0; k < 2; ++k) {
      const float angle = (k == 0 ? 1.0f : -1.0f) * boneRad * s;
      // The rotation is applied on the right, in the bone's own axes, and starts from the rest
      // holder rather than from posed, so angles do not add up from frame to frame.
      locals[k] = out.holder.getBoneLocalTransform(out.bones[k]) *
                  glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0.0f, 0.0f, 1.0f));
      posed.setBoneTransformation(out.bones[k], locals[k]);
    }
    clip.models.push_back(model);
    clip.projections.push_back(projection);
    out.boneLocals.push_back(locals);
    clip.frames.push_back(ot::tracking::test::renderDeformedFrame(
        surface, posed.transformedGeo(), model, projection, o.width, o.height, 1.0f));
  }
  return out;
}

}  // namespace trackers::test
