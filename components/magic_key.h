#pragma once

#include <cstdint>
#include <memory>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "components/caching/owner_id.h"
#include "components/magic_key_i.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
}  // namespace DD::Image

namespace edges {
struct KeyFrameData;
namespace details {
struct Mesh;
}  // namespace details
}  // namespace edges

namespace cn {

// Key of the debug overlay (a boost::function<void (const glm::mat4&
// modelView, const glm::mat4& projection)>) in the node's key-value storage.
extern const char* const SR_DEBUG_RENDER_PASS_KEY;
// Capacities of a node's caches.
inline constexpr std::size_t MAGIC_KEY_DETECTION_CACHE_CAPACITY = 50;
inline constexpr std::size_t MAGIC_KEY_EDGE_DATA_CACHE_CAPACITY = 50;
inline constexpr std::size_t MAGIC_KEY_MESH_CACHE_CAPACITY = 3;
// Edge refinements remembered for a repeated press at one frame
// (features::RefinementMemo).
inline constexpr std::size_t MAGIC_KEY_REFINEMENT_MEMO_CAPACITY = 8;

// The automatic keyframe behind the button "magic_keyframe": at the current
// frame it finds the object's pose from the node's other keyframes by
// feature detection, refines it against image edges and writes it as the
// global transformation key and a keyframe, in one undo step.
//
// Derived per-frame data (feature detection data, edge keyframe data, the
// edge mesh) live in per-node caches keyed by content hashes, shared by all
// op copies of a node (same owner id) and persisted in the host's disk
// cache where the host allows. A node's memory caches are dropped when the
// last MagicKey of that owner is destroyed, so a new node that reuses the
// address starts empty. The edge refinements of the last pressed frame are
// remembered alongside (features::RefinementMemo): a second press at that
// frame with unchanged inputs repeats the first one's answer without
// searching again.
//
// Errors never leave knob_changed: an unreadable background or any other
// failure is shown through the adapter's showWarningMessage and nothing is
// written. Host UI thread only; no lock.
class MagicKey {
 public:
  explicit MagicKey(const boost::shared_ptr<MagicKeyI>& adapter);
  ~MagicKey();
  MagicKey(const MagicKey&) = delete;
  MagicKey& operator=(const MagicKey&) = delete;

  // The button "magic_keyframe" and a spacer; the nodes call it in their
  // toolbar.
  void processMagicKeyframeKnobs(DD::Image::Knob_Closure& f);
  // "magic_keyframe" runs the automatic keyframe and answers true; any
  // other knob answers false.
  bool knob_changed(DD::Image::Knob* knob);

  // The edge mesh of the geometry at the UI frame without the ignored
  // faces (cached, shared, never modified); null when building it was
  // cancelled. Above edges::kViewTableFaces faces it is built without the
  // per-view tables, as the engine program builds it. Before any work,
  // throws edges::MeshTooLargeError (naming the faces, points and memory)
  // when the mesh would take more than the memory budget.
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh();
  // The memory the edge mesh may take, in bytes (edges::checkMeshMemory);
  // 0, the default: what the system has available.
  void setMeshMemoryBudget(std::uint64_t bytes) { meshMemoryBudget_ = bytes; }
  // The edge keyframe data of the frame through the node's cache; empty
  // when the mesh is not available. Throws when the background cannot be
  // read (the tracker's refinement reports it).
  boost::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame);

  // The viewer pass the nodes register after the wireframe: draws the last
  // detection's overlay when debug-info rendering is on.
  void doDebugRenderPass();
  void clearDebugRenderPass();
  // Off at construction; no knob turns it on.
  void setDebugInfoRendering(bool on) { debugInfoRendering_ = on; }
  bool debugInfoRendering() const { return debugInfoRendering_; }

 private:
  void doDetection();

  boost::shared_ptr<MagicKeyI> adapter_;
  caching::OwnerId detectionDataOwner_;
  caching::OwnerId edgeDataOwner_;
  caching::OwnerId meshOwner_;
  bool debugInfoRendering_ = false;
  std::uint64_t meshMemoryBudget_ = 0;
  // Keeps the owner's caches alive while this component exists.
  caching::OwnerLease lease_;
};

}  // namespace cn
