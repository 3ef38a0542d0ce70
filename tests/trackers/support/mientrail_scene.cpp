/*
 * Sets up face tracking two ways so that their results can be compared: through a node wired to
 * clip, face and camera sources, and by driving the tracking executor directly with arguments read
 * from that same node. The pin view reads geometry, projection and pins from the live op on every
 * call, so it reflects the node's current state.
 */
#include "tests/trackers/support/mientrail_scene.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <opencv2/core.hpp>

#include "core/geo/face_id_set.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "facetool/face_stakerig_knob.h"
#include "ndk/Format.h"
#include "ndk/Node.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "trackers/mientrail_node.h"
#include "trackers/mientrail_node_adapters.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"

namespace trackers::test {

namespace clips = ot::tracking::test;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;

namespace {

// The face solve's inputs as the node has them: the residual weight scale
// of its rigidity setting.
class NodeHeadModel : public clips::HeadModel {
 public:
  NodeHeadModel(const mn::model::MWModel& model, const rg::Geo& geo,
                const mn::model::HModelOptions* options, double residualsScale)
      : HeadModel(model, geo, options), residualsScale_(residualsScale) {}
  // The frame is ignored: one scale holds for the whole run.
  double residualsWeightScaleAt(double) const override { return residualsScale_; }

 private:
  double residualsScale_;
};

}  // namespace

MientrailNode& mientrailOp(NodeRef node) {
  EXPECT_STREQ(node->uiOp()->Class(), "Mientrail");
  return *static_cast<MientrailNode*>(node->uiOp());
}

glm::vec2 projectAt(MientrailNode& op, double frame, const glm::vec3& objectPoint) {
  const glm::mat4 model = op.transformRiggedGeo().globalTransformationMatAt(frame);
  const glm::mat4 view = op.cameraInputComponent().cameraViewMatAt(frame);
  const glm::mat4 projection = op.cameraInputComponent().cameraProjMatAt(frame);
  // Object space goes through world and camera space to homogeneous image space; dividing by w
  // gives the image point, so (200, 100, z, 2) becomes (100, 50). The point must not have w = 0.
  const glm::vec4 q = projection * view * model * glm::vec4(objectPoint, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

facetest::FacePinView mientrailPinView(NodeRef node) {
  // The lambdas below keep this raw pointer, so the view must not be used after the node's op is
  // gone.
  MientrailNode* op = &mientrailOp(node);
  facetest::FacePinView view;
  view.face = [op](int frame) -> const rg::Mesh& {
    return op->transformRiggedGeo().transformedGeoAt(frame).mesh(0);
  };
  view.project = [op](int frame, const glm::vec3& p) { return projectAt(*op, frame, p); };
  view.pins = [op](int frame) {
    std::vector<glm::vec2> out;
    auto* knob = static_cast<mn::sr::FaceEmotionsKnob*>(op->stakerigComponent().pinKnob());
    // Without a pin knob the view reports no pins.
    if (!knob) return out;
    const hx::detail::AnimatedPinsStorage& pins = knob->storage().pinsStorage();
    const rg::Geo& face = op->transformRiggedGeo().transformedGeoAt(frame);
    // Finds where a pin's surface point lies on the face as deformed at this frame, then projects
    // it with the same matrices as view.project. It is passed to getImgPoint, which calls for
    // positions on the surface through it.
    const auto shown = [op, frame, &face](const hx::SurfacePoint& sp) {
      glm::vec3 p(0.0f);
      rg::getSurfacePoint(face, hx::detail::convert(sp), p);
      return projectAt(*op, frame, p);
    };
    for (std::size_t i = 0; i < pins.pinsCount(); ++i)
      out.push_back(pins.getImgPoint(i, frame, shown));
    return out;
  };
  return view;
}

FaceClipScene makeFaceClipScene(TestHost& host, const clips::FaceClip& clip,
                                const std::string& analysisPath) {
  FaceClipScene s;
  const int last = int(clip.frames.size()) - 1;
  s.bg = host.imageSource(
      [&clip, last](double frame) {
        // Host frames are truncated and clamped to the clip, so with 10 frames, 12.7 shows frame
        // 9. The clip is captured by reference and has to outlive the image source.
        const int i = std::clamp(static_cast<int>(frame), 0, last);
        cv::Mat grey;
        clip.frames[std::size_t(i)].convertTo(grey, CV_32F, 1.0 / 255.0);
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, rgb);
        return rgb;
      },
      DD::Image::Format(clip.width, clip.height), {0, last});
  ndk::testing::TestCamera lens;
  // The projection's x scale is in pixels; dividing by the image width and multiplying by the
  // aperture gives millimetres.
  lens.focalMm = double(clip.projection[0][0]) / double(clip.width) * lens.hapertureMm;
  lens.nearPlane = 1.0;
  s.cam = host.cameraSource([lens](double) { return lens; });
  s.face = host.createNode("Mienmold");
  s.node = host.createNode("Mientrail");
  host.connect(s.node, 0, s.bg);
  host.connect(s.node, 1, s.face);
  host.connect(s.node, 2, s.cam);
  host.setText(s.node, "analysis_file_name", analysisPath);
  host.setValue(s.node, "auto_rigidity", 0.0);
  host.setFrame(0);
  // The returned geometry is dropped: the call is made to have the node evaluated at frame 0, with
  // its inputs and knobs already set, before the scene is handed over.
  host.geometryAt(s.node, 0);
  return s;
}

EngineRun trackWithTheEngineAlone(MientrailNode& op, const clips::FaceClip& clip,
                                  const std::string& analysisPath, int from, int to) {
  MNFormtrailAdapter<MientrailNode> tracker(op);
  // The starting state is the node's own at `from`: transforms, projection scale and face model
  // arguments. The node must therefore be posed at that frame before this call.
  ot::tracking::ExecutorArguments key;
  key.transforms = tracker.allTransformationsAt(from);
  key.projectionScale = tracker.cameraProjMatAt(from)[0][0];
  key.modelArgs = tracker.faceModelArgsAt(from);
  const auto view = tracker.faceModel();
  const auto& controller = op.trackingController();
  const ot::precalc::Loader loader(analysisPath);
  // Focal length mode, back-face culling and smoothing come from the node's settings, while the
  // image bounds come from the clip and the set of face ids is empty.
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, clip.width, clip.height}, rg::FaceIdSet(),
      controller.focalLengthEstimation(), op.render2d().backFaceCulling(),
      controller.smoothingCoeffs(), nullptr);
  // The residual scale is sampled once at `from` and stays fixed up to `to`, as do the view and
  // projection matrices given to the client below.
  auto head =
      std::make_shared<NodeHeadModel>(view->mods(), view->modelGeometry(), view->trackingOptions(),
                                      view->residualsWeightScaleAt(from));
  clips::FixedCameraFaceClipClient client(clip, head, tracker.cameraViewMatAt(from),
                                          tracker.cameraProjMatAt(from), key);
  EngineRun run;
  // The client gathers results while tracking runs, so they are moved out only afterwards. They
  // are returned even if the run did not complete, and callers should check `completed` first.
  run.completed = executor.doTracking(from, to, client, false, false).completed;
  run.results = std::move(client.results);
  return run;
}

}  // namespace trackers::test
