// A test node that draws through the 2D render component, as the product's
// tracker nodes do.
//   "RenderTest"  a cube (or, with "shape" 1, a square; 2, no points) at
//                 (vx * (frame - 1), 0, tz), seen by a camera at the origin
//                 looking along -z with focal 400 px and principal point
//                 (320, 240) in a 640 x 480 image (shapes 3 and 4: 2,000,000
//                 and 2,000,001 points without faces), near plane "near"; the
//                 render knobs, the warning area, and a hotkeys knob that
//                 binds 'z' to add 1 to "presses"; "hold_disabler" holds a
//                 wireframe-drawing disabler of the UI op while it is on.
#include <memory>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "host/framework/custom_knob.h"
#include "host/framework/hotkeys_knob.h"
#include "host/framework/knob_change_guard.h"
#include "host/framework/warnings_manager.h"
#include "host/render/render2d.h"
#include "ndk/Iop.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"

namespace rendertest {
namespace {

using DD::Image::Knob;
using DD::Image::Node;
using DD::Image::Op;

// Builds the geometry for one value of the "shape" knob. In the cube the bits of a point's index
// choose its signs: bit 0 for x, bit 1 for y, bit 2 for z, so point 5 is (1, -1, 1). Each face
// lists its corners counter-clockwise as seen from outside; reversing one would turn its normal
// inwards. Values without a branch give a geometry with no mesh.
rg::Geo makeShape(int shape) {
  rg::MeshBuilder b;
  rg::Geo geo;
  if (shape == 0) {
    for (int i = 0; i < 8; ++i)
      b.addPoint({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
    b.addFace({0, 2, 3, 1});
    b.addFace({4, 5, 7, 6});
    b.addFace({0, 1, 5, 4});
    b.addFace({2, 6, 7, 3});
    b.addFace({0, 4, 6, 2});
    b.addFace({1, 3, 7, 5});
  } else if (shape == 1) {
    b.addPoint({-1, -1, 0}).addPoint({1, -1, 0}).addPoint({1, 1, 0}).addPoint({-1, 1, 0});
    b.addFace({0, 1, 2, 3});
  } else if (shape == 3 || shape == 4) {
    // Points only, no faces: the size estimate is the point count.
    const int count = shape == 3 ? 2000000 : 2000001;
    // Reserves room for all points at once, so that adding two million of them doesn't keep
    // reallocating. They share only four distinct positions, as only their number matters.
    b.reserve(static_cast<std::size_t>(count), 0, 0);
    for (int i = 0; i < count; ++i)
      b.addPoint({(i % 2) ? 1.0f : -1.0f, (i % 3) ? 1.0f : -1.0f, 0.0f});
  } else {
    return geo;
  }
  geo.addMesh(b.mesh());
  return geo;
}

// Declared ahead because Adapter keeps a reference to the op. The Adapter methods that read the
// op's members are defined further down, where the class is complete.
class RenderTestOp;

// Answers the render component's questions from the op's current knob values. It holds a plain
// reference and copies nothing, so the op has to outlive it; the op ensures this by owning the
// component that holds the adapter.
class Adapter : public Render2dI {
 public:
  explicit Adapter(RenderTestOp& op) : m_op(op) {}
  DD::Image::Node* node() const override;
  const DD::Image::OutputContext& uiContext() const override;
  bool panel_visible() const override;
  glm::mat4 globalTransformationMatAt(double frame) const override;
  DD::Image::Hash singleGeometryHashAt(double frame) override;
  const rg::Geo& transformedGeoAt(double frame) override;
  const rg::RiggedGeo* riggedGeo() override { return nullptr; }
  bool isNodeActive() const override { return true; }
  DD::Image::Format imageFormat() const override { return DD::Image::Format(640, 480); }
  glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
  glm::mat4 cameraProjMatAt(double) const override;
  glm::mat4 cameraViewProjMatAt(double frame) const override {
    return cameraProjMatAt(frame) * cameraViewMatAt(frame);
  }
  cn::WarningsManager& warningsManager() override;
  bool textureAvailable() const override { return false; }
  unsigned int textureIdx() const override { return 0; }
  void loadOrUpdateTexture() override {}
  void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>&) override {}
  void drawingFailed(const char* what) override;

 private:
  RenderTestOp& m_op;
};

class RenderTestOp : public DD::Image::NoIop {
 public:
  explicit RenderTestOp(Node* node)
      : NoIop(node),
        m_warnings(cn::WarningsManager::getWarningsManagerForNode(*this)),
        m_render(boost::make_shared<Adapter>(*this), true) {}

  const char* Class() const override { return "RenderTest"; }

  void knobs(DD::Image::Knob_Closure& f) override {
    DD::Image::IntKnob(f, &m_shape, "shape");
    DD::Image::DoubleKnob(f, &m_tz, "tz");
    DD::Image::DoubleKnob(f, &m_vx, "vx");
    DD::Image::DoubleKnob(f, &m_near, "near");
    DD::Image::DoubleKnob(f, &m_presses, "presses");
    DD::Image::BoolKnob(f, &m_holdDisabler, "hold_disabler");
    m_render.processRenderSetupKnobs(f, true);
    m_render.processColorsSetupKnobs(f);
    m_render.processCenteringViewKnobs(f);
    m_warnings->knobs(f);
    m_hotkeys = cn::customKnob<cn::HotkeysManagerKnob>(f, "HotkeysManagerKnob");
    // The knobs callback runs more than once in a node's life, so without this check 'z' would be
    // bound again. The shortcut captures the node and looks the knob up when pressed, because the
    // host may replace the op while the node stays.
    if (m_hotkeys && !m_hotkeys->isInitialized()) {
      Node* n = node();
      m_hotkeys->addShortcut('z', [n] {
        Knob* k = n->knob("presses");
        k->set_value(k->get_value() + 1.0);
      });
    }
  }

  // The warnings get the first look at a change, then the test's own knob, and the render
  // component takes what is left. A return of 1 says that the change was handled.
  int knob_changed(Knob* k) override {
    if (m_warnings->knobChanged(k)) return 1;
    if (k->name() == "hold_disabler") {
      // The second condition keeps the disabler already held when the knob reports on twice.
      // Switching the knob off destroys it, which ends the hold.
      if (m_holdDisabler && !m_disabler)
        m_disabler.reset(new cn::DrawingDisabler(m_render.disableWireframeDrawing()));
      if (!m_holdDisabler) m_disabler.reset();
      return 1;
    }
    return m_render.knob_changed(k) ? 1 : 0;
  }

  int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }
  void build_handles(DD::Image::ViewerContext* ctx) override {
    build_knob_handles(ctx);
    m_render.build_handles(ctx);
  }

  int m_shape = 0;
  double m_tz = -10.0;
  double m_vx = 0.0;
  double m_near = 0.1;
  double m_presses = 0.0;
  bool m_holdDisabler = false;
  std::unique_ptr<cn::DrawingDisabler> m_disabler;
  rg::Geo m_geo;
  // Shape for which m_geo was built. Negative shapes throw before this is compared, so -1 matches
  // no valid shape and the first request builds the geometry.
  int m_geoShape = -1;
  boost::shared_ptr<cn::WarningsManager> m_warnings;
  cn::HotkeysManagerKnob* m_hotkeys = nullptr;
  // Declared last, so it is constructed after the members that its adapter reads through the op.
  Render2d m_render;
};

Node* Adapter::node() const { return m_op.node(); }
void Adapter::drawingFailed(const char* what) { cn::reportCallbackFailure(m_op, what); }
const DD::Image::OutputContext& Adapter::uiContext() const { return m_op.uiContext(); }
bool Adapter::panel_visible() const { return m_op.panel_visible(); }
// Moves the shape by vx per frame, starting from x = 0 at frame 1. With vx = 2, frame 3 puts it at
// x = 4.
glm::mat4 Adapter::globalTransformationMatAt(double frame) const {
  return glm::translate(glm::mat4(1.0f), glm::vec3(static_cast<float>(m_op.m_vx * (frame - 1.0)),
                                                   0.0f, static_cast<float>(m_op.m_tz)));
}
// Only the shape enters the hash. tz and vx move the object through the transformation matrix and
// leave the points as they are, and the frame plays no part.
DD::Image::Hash Adapter::singleGeometryHashAt(double) {
  DD::Image::Hash h;
  h.append(m_op.m_shape);
  return h;
}
// A negative shape is geometry that can't be built.
const rg::Geo& Adapter::transformedGeoAt(double) {
  if (m_op.m_shape < 0) throw std::runtime_error("no such shape");
  if (m_op.m_geoShape != m_op.m_shape) {
    m_op.m_geo = makeShape(m_op.m_shape);
    // Set only after the build has succeeded, so an exception from makeShape leaves the old tag
    // and the next call tries again. The returned reference is to the op's member, whose content
    // changes with the next new shape.
    m_op.m_geoShape = m_op.m_shape;
  }
  return m_op.m_geo;
}
// Maps straight to pixels and not to the usual -1 to 1 range in x and y. glm indexes the column
// first, so p[2][0] multiplies z. The point (1, 0, -10) gives x = 400 + 3200 = 3600 and w = 10,
// which is pixel 360. Depth does run from -1 at the near plane to 1 at the far plane.
glm::mat4 Adapter::cameraProjMatAt(double) const {
  const float n = static_cast<float>(m_op.m_near), f = 1000.0f;
  glm::mat4 p(0.0f);
  p[0][0] = 400.0f;
  p[1][1] = 400.0f;
  p[2][0] = -320.0f;
  p[2][1] = -240.0f;
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  return p;
}
cn::WarningsManager& Adapter::warningsManager() { return *m_op.m_warnings; }

Op* makeRenderTest(Node* n) { return new RenderTestOp(n); }
// Constructing this static object registers the op with the host when the plugin is loaded. The
// name has to equal what Class() returns.
const Op::Description renderTestDescription("RenderTest", "test", makeRenderTest);

}  // namespace
}  // namespace rendertest

// The keys the node's warning panel shows now, one per line, in key order.
extern "C" __attribute__((visibility("default"))) std::string rendertest_active_warnings(
    DD::Image::Op* op) {
  // The exported C name lets a test find this function in the loaded plugin. It still returns a
  // std::string, so the caller has to be C++ built against the same standard library.
  std::string keys;
  for (const auto& [key, w] : cn::WarningsManager::getWarningsManagerForNode(*op)->activeWarnings()) {
    (void)w;
    // Each key gets its own newline, the last one too, and no warnings give an empty string.
    keys += key + "\n";
  }
  return keys;
}
