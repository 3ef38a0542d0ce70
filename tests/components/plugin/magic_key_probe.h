#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "ndk/Format.h"
#include "tracking/executor/executor_types.h"

namespace magickeytest {

// What the "MagicKeyTest" node shows its automatic keyframe component:
// images, masks and camera by frame, held in memory and shared by the op
// copies of one node. Hashes are made from the frame and the version
// counters, so bumping a version is a content change.
struct MagicKeyScene {
  rg::Geo geo;  // object space; empty: no scene
  int bones = 0;
  std::map<double, cv::Mat_<cv::Vec3f>> images;
  std::set<double> unreadable;  // frames whose background the host aborts
  std::map<double, cv::Mat_<unsigned char>> masks;
  std::map<double, glm::mat4> views;  // camera view by frame; `view` elsewhere
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  DD::Image::Format format{640, 480};
  rg::FaceIdSet ignoredFaces;
  std::vector<ot::Helper> helpers;
  int geometryVersion = 0;
  std::map<double, int> imageVersions;
  std::map<double, int> maskVersions;

  // Records of the component's calls.
  std::map<double, int> imageLoads;
  std::vector<std::string> messages;
};

// The node's side the tests reach through its op.
class MagicKeyProbe {
 public:
  virtual ~MagicKeyProbe() = default;
  // The component's own operations (called inside the plug-in, which holds
  // the component's code and caches). Mesh: whether one came back; edge
  // data: whether it came back (exceptions pass).
  virtual bool loadEdjustingMesh() = 0;
  // Loads the edge mesh: -1 when none came back, else whether it holds the
  // per-view tables (visibility and face types).
  virtual int edgeMeshViewTables() = 0;
  // MagicKey::setMeshMemoryBudget.
  virtual void setMeshMemoryBudget(std::uint64_t bytes) = 0;
  virtual bool loadEdjustingKeyFrameDataAt(int frame) = 0;
  virtual void doDebugRenderPass() = 0;
  virtual void clearDebugRenderPass() = 0;
  virtual void setDebugInfoRendering(bool on) = 0;
  // The scene of the node (shared by its op copies); a change of geo or
  // bones takes effect at once.
  virtual MagicKeyScene& scene() = 0;
  // Entries in the plug-in's caches of the node at `owner` (0 detection
  // data, 1 edge data, 2 meshes); -1 when the node has no cache of that
  // kind.
  virtual long cachedEntries(const void* owner, int kind) const = 0;
  // Stores an overlay that counts its calls in `*calls` as the debug pass
  // and, when `matrices` is not null, keeps the model-view and projection
  // of its last call in matrices[0] and matrices[1].
  virtual void setCountingOverlay(int* calls, glm::mat4* matrices = nullptr) = 0;
  // Whether an overlay is stored, and whether it is the counting one.
  virtual bool hasOverlay() = 0;
  virtual bool overlayIsCounting() = 0;
  // Keyframes of the node, and one added outside any undo step.
  virtual std::vector<double> keyframes() const = 0;
  virtual void addKeyframe(double frame) = 0;
  virtual void removeKeyframe(double frame) = 0;
};

}  // namespace magickeytest
