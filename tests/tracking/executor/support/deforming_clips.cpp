/*
 * Makes face clips with known poses and expression arguments, and answers the tracking executor's
 * queries for those and for rigged clips. renderFaceClip poses and deforms the neutral head frame
 * by frame, storing the truth beside every image, and analyseFaceClip passes the images on to the
 * analysis. The clients then give the executor starting arguments taken from that truth. While
 * tracking, the results stored by the header's callbacks feed back into transformedGeoAt, so
 * geometry follows the tracked state and falls back to the truth for frames without a result.
 */
#include "tests/tracking/executor/support/deforming_clips.h"

#include <algorithm>
#include <cstddef>

#include <glm/geometric.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/math/geometry_math.h"
#include "face/model/mw_model.h"
#include "tests/support/scenes.h"

namespace ot::tracking::test {

// The rig is held by reference and must outlive the client; posed_ is a separate holder, so
// bending it leaves the rig's own at rest.
RiggedClipClient::RiggedClipClient(const RiggedClip& rig) : rig_(rig), posed_(rig.holder) {}

glm::mat4 RiggedClipClient::projectionMatAt(int frame) {
  // The frame is not clamped here, unlike in the other queries, so it must lie within the clip.
  return rig_.clip.projections[std::size_t(frame)];
}

std::vector<bool> RiggedClipClient::fixedDoF() {
  // Global (6), bone 0 (6, held), bone 1's rotation (3, free), bone 1's
  // translation (3, held).
  std::vector<bool> fixed(18, false);
  // The 18 flags follow the order of initialArgsAt's three transforms, six per transform with
  // rotation before translation.
  for (std::size_t i = 6; i < 12; ++i) fixed[i] = true;
  for (std::size_t i = 15; i < 18; ++i) fixed[i] = true;
  return fixed;
}

const rg::Geo& RiggedClipClient::transformedGeoAt(int frame) {
  const auto found = results.find(frame);
  // Entry 2 is bone 1, after the global transform and bone 0. A result without exactly three
  // transforms counts as none, and the true bend is used.
  const glm::mat4 bone1 = found != results.end() && found->second.transforms.size() == 3
                              ? math::toMat4(found->second.transforms[2])
                              : rig_.bone1Locals[std::size_t(
                                    std::clamp<int>(frame, 0, int(rig_.bone1Locals.size()) - 1))];
  // One holder serves every frame, so use the returned geometry before asking for another frame.
  posed_.setBoneTransformation(1, bone1);
  return posed_.transformedGeo();
}

ExecutorArguments RiggedClipClient::initialArgsAt(int frame) {
  ExecutorArguments a;
  // Frames outside the clip take the nearest end's truth; the clip needs at least one frame for
  // the clamp to have a valid range.
  const std::size_t i = std::size_t(std::clamp<int>(frame, 0, int(rig_.clip.models.size()) - 1));
  a.transforms.push_back(math::toEulerAnglesAndTranslation(rig_.clip.models[i]));
  a.transforms.push_back(math::toEulerAnglesAndTranslation(glm::mat4(1.0f)));
  a.transforms.push_back(math::toEulerAnglesAndTranslation(rig_.bone1Locals[i]));
  a.projectionScale = rig_.clip.projections[i][0][0];
  return a;
}

FaceClip renderFaceClip(const mn::model::MWModel& model, const rg::Geo& neutral, int frames,
                        int width, int height, const FaceClipMotion& motion) {
  // Distance is measured from the origin, not from the head's centre. Dividing by it brings the
  // rest points into [-1, 1], the range renderDeformedFrame spreads over its texture.
  float radius = 0.0f;
  for (std::size_t i = 0; i < neutral.pointsCount(); ++i) {
    radius = std::max(radius, glm::length(neutral.point(i)));
  }
  FaceClip clip;
  clip.width = width;
  clip.height = height;
  clip.projection = ::test::pixelProjection(0.9f * float(clip.width), 0.5f * float(clip.width - 1),
                                            0.5f * float(clip.height - 1), 1.0f, 1000.0f);
  for (int frame = 0; frame < frames; ++frame) {
    // Five frames give s = 0, 0.25, 0.5, 0.75, 1; a single frame stays at the start of the motion.
    const float s = frames > 1 ? float(frame) / float(frames - 1) : 0.0f;
    const glm::vec3 rotation = motion.rotation + motion.turn * s;
    const glm::vec3 translation = glm::vec3(0.0f, 0.0f, -60.0f) + motion.drift * s;
    clip.models.push_back(math::toMat4(rotation, translation));
    std::vector<double> args(model.argsCount(), 0.0);
    // The second test drops animated arguments beyond those the model has.
    for (std::size_t k = motion.firstArg; k < motion.firstArg + motion.argCount && k < args.size();
         ++k)
      args[k] = motion.expression * double(s);
    clip.args.push_back(args);
    // Starting from the neutral head every time keeps deformations from adding up over the frames.
    rg::Geo posed = neutral;
    model.apply(args, posed);
    clip.frames.push_back(renderDeformedFrame(neutral, posed, clip.models.back(), clip.projection,
                                              clip.width, clip.height, 1.0f / radius));
  }
  return clip;
}

void analyseFaceClip(const FaceClip& clip, const std::string& path) {
  // The poses and geometry stay unset, since analyseClip reads just the images and their size.
  RenderedClip forAnalysis;
  forAnalysis.frames = clip.frames;
  forAnalysis.width = clip.width;
  forAnalysis.height = clip.height;
  analyseClip(forAnalysis, path);
}

bool FaceClipClient::loadGreyImageAt(int frame, cv::Mat_<float>& image) {
  // Once greyFrames has any entry it is the sole source: a gap in it reports no image and does not
  // fall back to the 8-bit frames.
  if (!clip_.greyFrames.empty()) {
    if (frame < 0 || static_cast<std::size_t>(frame) >= clip_.greyFrames.size() ||
        clip_.greyFrames[static_cast<std::size_t>(frame)].empty())
      return false;
    image = clip_.greyFrames[static_cast<std::size_t>(frame)].clone();
    return true;
  }
  if (frame < 0 || static_cast<std::size_t>(frame) >= clip_.frames.size() ||
      clip_.frames[static_cast<std::size_t>(frame)].empty())
    return false;
  // As a node reads its grey plate: the levels in R, G and B, weighted to
  // grey, so that a node's run and the engine's see the same values.
  cv::Mat grey, rgb, weighted;
  clip_.frames[static_cast<std::size_t>(frame)].convertTo(grey, CV_32F, 1.0 / 255.0);
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
  cv::cvtColor(rgb, weighted, cv::COLOR_RGB2GRAY);
  image = weighted;
  return true;
}

const rg::Geo& FaceClipClient::transformedGeoAt(int frame) {
  const auto found = results.find(frame);
  const std::vector<double>& args =
      found != results.end() && !found->second.modelArgs.empty()
          ? found->second.modelArgs
          : clip_.args[std::size_t(std::clamp<int>(frame, 0, int(clip_.args.size()) - 1))];
  // Map entries keep their address, so geometry returned for one frame survives queries for
  // others; asking again for the same frame rewrites it in place.
  rg::Geo& geo = geos_[frame];
  geo = face_->modelGeometry();
  face_->mods().apply(args, geo);
  return geo;
}

ExecutorArguments FaceClipClient::initialArgsAt(int frame) {
  ExecutorArguments a;
  const std::size_t i = std::size_t(std::clamp<int>(frame, 0, int(clip_.models.size()) - 1));
  a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
  a.projectionScale = clip_.projection[0][0];
  a.modelArgs = clip_.args[i];
  return a;
}

double maxDeformationError(const mn::model::MWModel& model, const rg::Geo& neutral,
                           const std::vector<double>& a, const std::vector<double>& b) {
  rg::Geo ga = neutral;
  rg::Geo gb = neutral;
  model.apply(a, ga);
  model.apply(b, gb);
  double largest = 0.0;
  // Both copies come from the same neutral geometry, so equal indices are the same surface point.
  for (std::size_t i = 0; i < ga.pointsCount(); ++i) {
    largest = std::max(largest, double(glm::length(ga.point(i) - gb.point(i))));
  }
  return largest;
}

}  // namespace ot::tracking::test
