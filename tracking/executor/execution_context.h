#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/render/ids_renderer.h"
#include "core/scene/face_box_tree_cache.h"
#include "tracking/executor/executor_types.h"
#include "tracking/executor/feature.h"

namespace edges {
class EdgeLevelsAhead;
}  // namespace edges

namespace ot::tracking::details {

class KeyframeAnchors;

// The edge refinement's gradient levels for a frame, started a frame before
// its turn, and the view and projection they were started with: the frame
// takes them when its own are the same.
struct PreparedEdgeLevels {
  int frame = -1;
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  std::shared_ptr<edges::EdgeLevelsAhead> levels;
};

// The changing state of one tracking run; lives as long as the run.
struct ExecutionContext {
  ExecutionContext(ExecutorClient& client, int width, int height,
                   const ExecutorArguments& initialArgs, int from, int to, bool toIsKeyFrame);

  // Appends the frame's arguments; keeps the last two.
  void storeCurArgs(const ExecutorArguments& args);

  ExecutorClient& client;
  // Face-id render of the last solved pose (its touched box bounds the next
  // frame's thinning).
  cn::render::IdsRenderer idsRenderer;
  // The tracked geometry's face tree, for features on faces smaller than a
  // pixel (cn::scene::IdsMaskGeometer).
  cn::scene::FaceBoxTreeCache faceTrees;
  std::vector<features::Feature> frameFeatures;
  std::vector<features::Feature> startKeyFeatures;
  std::vector<features::Feature> endKeyFeatures;
  int prevFrame = 0;
  int curFrame = 0;
  int fromFrame = 0;
  int toFrame = 0;
  bool toIsKeyFrame = false;
  std::vector<std::uint32_t> alongIds;    // sorted
  std::vector<std::uint32_t> againstIds;  // sorted
  features::FeatureInfoLists featureInfoLists;
  // Oldest first; never empty, at most two entries.
  std::deque<ExecutorArguments> history;
  // Frames whose solve failed, in processing order.
  std::vector<int> lostFrames;
  // Face tracking: the start keyframe's textured points, found again in
  // each frame; null without a face model or the keyframe's image.
  std::shared_ptr<const KeyframeAnchors> anchors;
  // The next frame's edge levels, when started early.
  PreparedEdgeLevels nextEdgeLevels;
};

// Constant-velocity prediction of the global transform for the frame after
// the history's last one: the last inter-frame rotation (as an axis and an
// angle, by the shared axisAngle, which keeps small turns) applied once
// more, and the translation extrapolated linearly. With any global rotation angle fixed
// (entries 0..2 of `fixed`) the rotation is kept at the last frame's. With
// one entry, the last frame's transform.
glm::mat4 predictGlobalTransform(const std::deque<ExecutorArguments>& history,
                                 const std::vector<bool>& fixed);

// The face-model arguments of the history's entries, oldest first.
std::vector<std::vector<double>> getPrevModelArgsList(const std::deque<ExecutorArguments>& history);

}  // namespace ot::tracking::details
