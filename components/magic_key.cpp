#include "components/magic_key.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_responses.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "adjust/edges/mesh_memory.h"
#include "adjust/features/frame_detection_data.h"
#include "adjust/features/pose_detection.h"
#include "adjust/features/refinement_memo.h"
#include "components/caching/disk_lru_cache.h"
#include "components/caching/lru_cache.h"
#include "components/caching/storage.h"
#include "components/camera_input.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "core/utils/base_exception.h"
#include "host/framework/icon_label.h"
#include "host/framework/op_progress_callback.h"
#include "host/framework/undo.h"
#include "host/render/debug_overlays.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/OutputContext.h"
#include "solvers/pnp/point_pair.h"
#include "tracking/executor/executor.h"
#include "tracking/executor/executor_types.h"

namespace cn {

const char* const SR_DEBUG_RENDER_PASS_KEY = "sr_debug_render_pass";

namespace {

using DetectionCache = caching::DiskLruCache<features::FrameDetectionData>;
using EdgeDataCache = caching::DiskLruCache<edges::KeyFrameData>;
using MeshCache = caching::LruCache<DD::Image::Hash, std::shared_ptr<edges::details::Mesh>>;
using DebugOverlay = boost::function<void(const glm::mat4&, const glm::mat4&)>;

const char* const MAGIC_KEYFRAME_KNOB = "magic_keyframe";
const char* const RIGGED_NOT_SUPPORTED = "Object detection for rigged geo is not supported.";
// The edge data's sampling step along edge chains (one point every 5 px).
constexpr double EDGE_DATA_STEP = 0.2;

// Built on the first toolbar declaration; kept until unload.
const std::string& magicKeyIconText() {
  static const std::string text = getIconLabelText("MagicKey.png");
  return text;
}

class ImageLoadingException : public utils::BaseException {
 public:
  ImageLoadingException() : utils::BaseException("Image loading error") {}
};

// Stands in for the host's progress when the adapter has no op.
class SilentProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

double uiFrame(const MagicKeyI& adapter) { return adapter.uiContext().frame(); }

cn::scene::Mvp viewAt(const MagicKeyI& adapter, double frame) {
  cn::scene::Mvp mvp;
  mvp.model = adapter.globalTransformationMatAt(frame);
  mvp.view = adapter.cameraViewMatAt(frame);
  mvp.inverseView = glm::inverse(mvp.view);
  // Onto the background as loaded: detection and edge data pair projected
  // points with its pixels.
  mvp.projection = projectionOntoLoadedImage(adapter.cameraProjMatAt(frame), adapter.imageFormat());
  return mvp;
}

// Face ids enter keys as 8 bytes each, ascending (the set's order).
void appendFaceIds(DD::Image::Hash& hash, const rg::FaceIdSet& ids) {
  for (const std::size_t id : ids) {
    const std::uint64_t v = id;
    hash.append(&v, sizeof v);
  }
}

// Column by column, one float at a time.
void appendMatrix(DD::Image::Hash& hash, const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) hash.append(m[c][r]);
}

DD::Image::Hash detectionDataKey(const MagicKeyI& adapter, double frame) {
  DD::Image::Hash hash;
  hash.append(adapter.imageInputHash(frame));
  hash.append(adapter.mask2dInputHash(frame));
  return hash;
}

DD::Image::Hash edgeDataKey(const MagicKeyI& adapter, double frame, const rg::FaceIdSet& ignored,
                            const cn::scene::Mvp& view) {
  DD::Image::Hash hash;
  hash.append(adapter.imageInputHash(frame));
  hash.append(adapter.mask2dInputHash(frame));
  appendFaceIds(hash, ignored);
  appendMatrix(hash, view.model);
  appendMatrix(hash, view.view);
  appendMatrix(hash, view.projection);
  hash.append(adapter.singleGeometryHashAt(frame));
  return hash;
}

DD::Image::Hash meshKey(const MagicKeyI& adapter, const rg::FaceIdSet& ignored) {
  DD::Image::Hash hash;
  appendFaceIds(hash, ignored);
  hash.append(adapter.singleGeometryHashAt(uiFrame(adapter)));
  return hash;
}

// The backgrounds and 2D masks read through the host while one automatic
// keyframe runs, by frame. Its detection data, edge data and refinement
// each ask for the same frames (the keyframes around the current one and
// the current one: with one keyframe, four reads of two frames), and a
// read through the host's op chain costs several times the copy of a
// frame in memory (the duck's 640 x 480: 1.2 to 2.5 ms against 0.3). The
// last three frames read are kept: the two keyframes of the detection's
// cover and the current frame. The images are shared with the callers,
// who only read them. Lives for one press: the host's images do not change
// while the press runs.
class FrameReads {
 public:
  explicit FrameReads(MagicKeyI& adapter) : adapter_(adapter) {}

  // Throws ImageLoadingException when the background cannot be read.
  cv::Mat_<cv::Vec3f> rgbAt(double frame) {
    if (const cv::Mat_<cv::Vec3f>* kept = rgb_.find(frame)) return *kept;
    cv::Mat_<cv::Vec3f> rgb;
    if (!adapter_.loadBgRgbImageAt(frame, rgb)) throw ImageLoadingException();
    rgb_.keep(frame, rgb);
    return rgb;
  }

  // Empty when the node has no 2D mask.
  cv::Mat_<unsigned char> maskAt(double frame) {
    if (const cv::Mat_<unsigned char>* kept = masks_.find(frame)) return *kept;
    cv::Mat_<unsigned char> mask;
    if (!adapter_.load2dMaskAt(frame, mask)) mask.release();
    masks_.keep(frame, mask);
    return mask;
  }

 private:
  template <typename Image>
  struct LastFew {
    static constexpr int kKept = 3;
    std::pair<double, Image> entries[kKept];
    int count = 0;
    const Image* find(double frame) const {
      for (int i = 0; i < count; ++i)
        if (entries[i].first == frame) return &entries[i].second;
      return nullptr;
    }
    void keep(double frame, const Image& image) {
      for (int i = kKept - 1; i > 0; --i) entries[i] = std::move(entries[i - 1]);
      entries[0] = {frame, image};
      count = std::min(count + 1, kKept);
    }
  };

  MagicKeyI& adapter_;
  LastFew<cv::Mat_<cv::Vec3f>> rgb_;
  LastFew<cv::Mat_<unsigned char>> masks_;
};

// The edge keyframe data of a frame: from the cache, else built from the
// frame's background at its view and stored (host disk, then memory).
edges::KeyFrameData loadFrameEdgeDataAt(double frame, MagicKeyI& adapter, FrameReads& reads,
                                        EdgeDataCache& cache, const edges::details::Mesh& mesh) {
  const rg::FaceIdSet ignored = adapter.ignorableFaceIds();
  const cn::scene::Mvp view = viewAt(adapter, frame);
  const DD::Image::Hash key = edgeDataKey(adapter, frame, ignored, view);
  if (auto hit = cache.get(key)) return std::move(*hit);

  const cv::Mat_<cv::Vec3f> rgb = reads.rgbAt(frame);
  cv::Mat_<float> grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  const cv::Mat_<unsigned char> mask = reads.maskAt(frame);
  const rg::Geo& geo = adapter.transformedGeoAt(frame);
  edges::KeyFrameData data =
      edges::buildKeyFrameData(grey, mask, mesh, geo, ignored, view, EDGE_DATA_STEP);
  cache.store(key, data);
  return data;
}

// What the detection engine calls back: images and masks of the node, and
// the per-frame data through the node's caches.
class DetectionClient : public features::DetectionClient {
 public:
  DetectionClient(MagicKeyI& adapter, DetectionCache& detectionCache, EdgeDataCache& edgeCache,
                  const edges::details::Mesh& mesh, features::RefinementMemo& memo)
      : adapter_(&adapter),
        reads_(adapter),
        detectionCache_(detectionCache),
        edgeCache_(edgeCache),
        mesh_(mesh),
        memo_(memo) {}
  DetectionClient(const DetectionClient&) = delete;
  DetectionClient& operator=(const DetectionClient&) = delete;

  cv::Mat_<cv::Vec3f> loadImageAt(double frame) override { return reads_.rgbAt(frame); }

  cv::Mat_<unsigned char> loadIgnorableMaskAt(double frame) override {
    return reads_.maskAt(frame);
  }

  edges::KeyFrameData loadFrameEdgeDataAt(double frame) override {
    return cn::loadFrameEdgeDataAt(frame, *adapter_, reads_, edgeCache_, mesh_);
  }

  features::FrameDetectionData loadFrameDetectionDataAt(double frame) override {
    const DD::Image::Hash key = detectionDataKey(*adapter_, frame);
    if (auto hit = detectionCache_.get(key)) return std::move(*hit);
    const cv::Mat_<unsigned char> mask = reads_.maskAt(frame);
    const cv::Mat_<cv::Vec3f> rgb = reads_.rgbAt(frame);
    features::FrameDetectionData data = features::computeKeyFrameData(rgb, mask);
    detectionCache_.store(key, data);
    return data;
  }

  void showWarning(const std::string& text) const override { adapter_->showWarningMessage(text); }

  features::RefinementMemo* refinementMemo() override { return &memo_; }

 private:
  MagicKeyI* adapter_;
  FrameReads reads_;
  DetectionCache& detectionCache_;
  EdgeDataCache& edgeCache_;
  const edges::details::Mesh& mesh_;
  features::RefinementMemo& memo_;
};

template <typename Cache>
boost::shared_ptr<Cache> cacheOf(caching::OwnerId owner, std::size_t capacity) {
  return caching::Storage<Cache>::getOrCreate(owner, capacity);
}

}  // namespace

MagicKey::MagicKey(const boost::shared_ptr<MagicKeyI>& adapter)
    : adapter_(adapter),
      detectionDataOwner_(adapter->ownerId()),
      edgeDataOwner_(adapter->ownerId()),
      meshOwner_(adapter->ownerId()),
      lease_(adapter->ownerId()) {
  cacheOf<DetectionCache>(detectionDataOwner_, MAGIC_KEY_DETECTION_CACHE_CAPACITY);
  cacheOf<EdgeDataCache>(edgeDataOwner_, MAGIC_KEY_EDGE_DATA_CACHE_CAPACITY);
  cacheOf<MeshCache>(meshOwner_, MAGIC_KEY_MESH_CACHE_CAPACITY);
}

MagicKey::~MagicKey() = default;

void MagicKey::processMagicKeyframeKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::ButtonKnob(f, MAGIC_KEYFRAME_KNOB, magicKeyIconText().c_str());
  DD::Image::Tooltip(f, "Set keyframe automatically");
  DD::Image::SpacerKnob(f, 5);
}

bool MagicKey::knob_changed(DD::Image::Knob* knob) {
  if (!knob || knob->name() != MAGIC_KEYFRAME_KNOB) return false;
  // Nothing may leave a knob callback: the host would lose the event.
  // Every failure reaches the user as an alert; nothing has been written
  // (writes come last, after the detection succeeded).
  std::string error;
  try {
    doDetection();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  try {
    adapter_->showWarningMessage(error);
  } catch (...) {
    // The host could not show it either; the event still ends here.
  }
  return true;
}

std::shared_ptr<edges::details::Mesh> MagicKey::loadEdjustingMesh() {
  // Re-fetched from the registry on each use: another copy of the node may
  // have been the one to make it.
  const auto cache = cacheOf<MeshCache>(meshOwner_, MAGIC_KEY_MESH_CACHE_CAPACITY);
  const rg::FaceIdSet ignored = adapter_->ignorableFaceIds();
  const DD::Image::Hash key = meshKey(*adapter_, ignored);
  if (auto hit = cache->get(key)) return *hit;

  const rg::Geo& geo = adapter_->transformedGeoAt(uiFrame(*adapter_));
  edges::checkMeshMemory(geo, meshMemoryBudget_);
  const edges::details::MeshOptions options = edges::meshOptionsFor(geo.facesCount(), false, false);
  std::shared_ptr<edges::details::Mesh> mesh;
  if (DD::Image::Op* op = adapter_->op()) {
    OpProgressCallback progress(*op, true, "Preparing geometry...");
    mesh = edges::createMesh(geo, ignored, progress, options);
  } else {
    SilentProgress progress;
    mesh = edges::createMesh(geo, ignored, progress, options);
  }
  if (mesh) cache->store(key, mesh);
  return mesh;
}

boost::optional<edges::KeyFrameData> MagicKey::loadEdjustingKeyFrameDataAt(int frame) {
  const std::shared_ptr<edges::details::Mesh> mesh = loadEdjustingMesh();
  if (!mesh) return boost::none;
  const auto cache = cacheOf<EdgeDataCache>(edgeDataOwner_, MAGIC_KEY_EDGE_DATA_CACHE_CAPACITY);
  FrameReads reads(*adapter_);
  return loadFrameEdgeDataAt(double(frame), *adapter_, reads, *cache, *mesh);
}

void MagicKey::doDetection() {
  const rg::SceneHolder& scene = adapter_->sceneHolder();
  if (scene.empty()) return;
  if (scene.getBonesCount() != 0) {
    adapter_->showWarningMessage(RIGGED_NOT_SUPPORTED);
    return;
  }
  const std::shared_ptr<edges::details::Mesh> mesh = loadEdjustingMesh();
  if (!mesh) return;

  const double t = uiFrame(*adapter_);
  const cn::scene::Mvp view = viewAt(*adapter_, t);
  std::vector<std::pair<double, cn::scene::Mvp>> keyframeViews;
  for (const double k : adapter_->allKeyFrames())
    if (k != t) keyframeViews.emplace_back(k, viewAt(*adapter_, k));
  // A copy: the adapter's reference does not outlive its next call, and the
  // client asks it for the geometry of other frames.
  const rg::Geo geo = adapter_->transformedGeoAt(t);
  const rg::FaceIdSet ignored = adapter_->ignorableFaceIds();

  const auto detectionCache =
      cacheOf<DetectionCache>(detectionDataOwner_, MAGIC_KEY_DETECTION_CACHE_CAPACITY);
  const auto edgeCache = cacheOf<EdgeDataCache>(edgeDataOwner_, MAGIC_KEY_EDGE_DATA_CACHE_CAPACITY);
  const auto memo =
      cacheOf<features::RefinementMemo>(meshOwner_, MAGIC_KEY_REFINEMENT_MEMO_CAPACITY);
  DetectionClient client(*adapter_, *detectionCache, *edgeCache, *mesh, *memo);

  const DD::Image::Format& format = adapter_->imageFormat();
  const math::AABBox<int, false> region{format.x(), format.y(), format.r(), format.t()};
  const std::pair<glm::vec3, glm::vec3> objectBox = adapter_->transformedGeoBBox();

  std::vector<cn::pnp::PointPair> pairs;
  std::vector<double> tolerances;
  std::vector<ot::Helper> helpers = adapter_->loadHelpersAt(t);
  for (ot::Helper& h : helpers) h.imagePoint = pointOnLoadedImage(h.imagePoint, format);
  ot::decomposeHelpers(geo, helpers, pairs, tolerances);

  std::pair<features::DetectionResult, bool> result;
  auto detect = [&](utils::ProgressCallback& progress) {
    result = features::detectAndAdjustPosition(client, progress, t, region, view, geo, ignored,
                                               *mesh, objectBox, keyframeViews, pairs, tolerances);
  };
  if (DD::Image::Op* op = adapter_->op()) {
    OpProgressCallback progress(*op, true, "Detecting pose...");
    detect(progress);
  } else {
    SilentProgress progress;
    detect(progress);
  }
  if (!result.second) return;

  const features::DetectionResult& found = result.first;
  DebugOverlay overlay;
  if (found.edgeResponses)
    overlay = render::debug::EdgeResponseRenderer(*found.edgeResponses);
  else
    overlay = render::debug::DetectedFeaturesRenderer(found.pairs);
  adapter_->getStored(SR_DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugOverlay()); }) =
      overlay;

  Undo undo;
  adapter_->setGlobalTransformationMatAt(t, found.model, undo);
  adapter_->setKeyAt(t, undo);
}

void MagicKey::doDebugRenderPass() {
  if (!debugInfoRendering_) return;
  const boost::any& stored =
      adapter_->getStored(SR_DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugOverlay()); });
  const DebugOverlay* overlay = boost::any_cast<DebugOverlay>(&stored);
  if (!overlay || overlay->empty()) return;
  const double t = uiFrame(*adapter_);
  (*overlay)(adapter_->cameraViewMatAt(t) * adapter_->globalTransformationMatAt(t),
             adapter_->cameraProjMatAt(t));
}

void MagicKey::clearDebugRenderPass() {
  adapter_->getStored(SR_DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugOverlay()); }) =
      DebugOverlay();
}

}  // namespace cn
