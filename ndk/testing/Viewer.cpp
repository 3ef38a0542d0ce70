/*
 * Runs a node's handle building, drawing and input callbacks against a GL context, the way an
 * interactive viewer would, and records what happens. A pass drops the previous handles, loads the
 * matrices, lets the node's UI op register handles through the Context, then runs the queued draw
 * callbacks and the marked knobs. Mouse and key events are answered from the handles the latest
 * pass recorded, so a pass has to come first. These callbacks run inside a guard that turns
 * exceptions into error entries and undoes changes to GL state. Window coordinates have y pointing
 * down, while GL and model coordinates have y pointing up.
 */
#include "ndk/testing/Viewer.h"

#include <cmath>
#include <cstring>
#include <exception>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "ndk/CameraOp.h"
#include "ndk/GLHelpers.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"

namespace ndk::testing {

using namespace DD::Image;

class Viewer::Context : public ViewerContext {
 public:
  explicit Context(Viewer& v) : viewer(v) {}
  void registerHandle(Knob* knob, int context, HandleCallback callback, int index, float x, float y,
                      float z, int cursor) override {
    // The two 0.0f values are the window position, which addHandle() works out from the GL
    // matrices current at this moment.
    viewer.addHandle({knob, context, callback, index, x, y, z, 0.0f, 0.0f, cursor});
  }
  // Only queues the knob. pass() calls its draw_handle() after build_handles and the draw
  // callbacks have run.
  bool markKnobHandle(Knob* knob) override {
    viewer.marked_.push_back(knob);
    return true;
  }
  Viewer& viewer;
};

namespace {

// The GL state a drawing callback must leave as it found it.
struct GlState {
  float modelview[16], projection[16], color[4], lineWidth, pointSize;
  int matrixMode;
  unsigned char depthTest, blend, lighting, stipple, cull, depthMask, texture2d;
  int polygonMode[2], depthFunc, blendFunc[4];
  unsigned char colorMask[4], stencilTest, scissorTest;
  int stencilMask, stencilBackMask, scissorBox[4], viewport[4], texture2dBinding;
  // Depths are kept beside the matrices so that a push without its pop shows up even when the top
  // matrix is unchanged.
  int attribStackDepth, modelviewStackDepth, projectionStackDepth;
  // Needs a current GL context. The struct starts zeroed, so a query that writes nothing leaves a
  // fixed value rather than garbage, and two reads still compare equal.
  static GlState read() {
    GlState s{};
    glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
    glGetFloatv(GL_CURRENT_COLOR, s.color);
    glGetFloatv(GL_LINE_WIDTH, &s.lineWidth);
    glGetFloatv(GL_POINT_SIZE, &s.pointSize);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
    s.depthTest = glIsEnabled(GL_DEPTH_TEST);
    s.blend = glIsEnabled(GL_BLEND);
    s.lighting = glIsEnabled(GL_LIGHTING);
    s.stipple = glIsEnabled(GL_LINE_STIPPLE);
    s.cull = glIsEnabled(GL_CULL_FACE);
    s.texture2d = glIsEnabled(GL_TEXTURE_2D);
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    s.depthMask = mask;
    glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendFunc[0]);
    glGetIntegerv(GL_BLEND_DST_RGB, &s.blendFunc[1]);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blendFunc[2]);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blendFunc[3]);
    GLboolean colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, colorMask);
    for (int i = 0; i < 4; ++i) s.colorMask[i] = colorMask[i];
    s.stencilTest = glIsEnabled(GL_STENCIL_TEST);
    glGetIntegerv(GL_STENCIL_WRITEMASK, &s.stencilMask);
    glGetIntegerv(GL_STENCIL_BACK_WRITEMASK, &s.stencilBackMask);
    s.scissorTest = glIsEnabled(GL_SCISSOR_TEST);
    glGetIntegerv(GL_SCISSOR_BOX, s.scissorBox);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2dBinding);
    glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &s.attribStackDepth);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.modelviewStackDepth);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &s.projectionStackDepth);
    return s;
  }
  static void enable(GLenum cap, bool on) { on ? glEnable(cap) : glDisable(cap); }
  void restore() const {
    // Stacks first: a pop puts back state of its own, which the rest then
    // overwrites. A stack left shallower cannot be mended.
    GLint depth = 0;
    glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &depth);
    // Pops only the surplus: a saved depth of 1 and a current depth of 3 gives two pops. When the
    // current depth is lower, the loop does not run.
    for (; depth > attribStackDepth; --depth) glPopAttrib();
    glMatrixMode(GL_PROJECTION);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &depth);
    for (; depth > projectionStackDepth; --depth) glPopMatrix();
    // Loaded even when nothing was popped, because a callback can overwrite the top matrix without
    // pushing first.
    glLoadMatrixf(projection);
    glMatrixMode(GL_MODELVIEW);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    for (; depth > modelviewStackDepth; --depth) glPopMatrix();
    glLoadMatrixf(modelview);
    // Comes after the stack work, which switches the matrix mode itself.
    glMatrixMode(static_cast<GLenum>(matrixMode));
    glColor4fv(color);
    glLineWidth(lineWidth);
    glPointSize(pointSize);
    enable(GL_DEPTH_TEST, depthTest);
    enable(GL_BLEND, blend);
    enable(GL_LIGHTING, lighting);
    enable(GL_LINE_STIPPLE, stipple);
    enable(GL_CULL_FACE, cull);
    enable(GL_TEXTURE_2D, texture2d);
    glDepthMask(depthMask);
    glPolygonMode(GL_FRONT, static_cast<GLenum>(polygonMode[0]));
    glPolygonMode(GL_BACK, static_cast<GLenum>(polygonMode[1]));
    glDepthFunc(static_cast<GLenum>(depthFunc));
    glBlendFuncSeparate(static_cast<GLenum>(blendFunc[0]), static_cast<GLenum>(blendFunc[1]),
                        static_cast<GLenum>(blendFunc[2]), static_cast<GLenum>(blendFunc[3]));
    glColorMask(colorMask[0], colorMask[1], colorMask[2], colorMask[3]);
    enable(GL_STENCIL_TEST, stencilTest);
    glStencilMaskSeparate(GL_FRONT, static_cast<GLuint>(stencilMask));
    glStencilMaskSeparate(GL_BACK, static_cast<GLuint>(stencilBackMask));
    enable(GL_SCISSOR_TEST, scissorTest);
    glScissor(scissorBox[0], scissorBox[1], scissorBox[2], scissorBox[3]);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture2dBinding));
  }
  // Gives the names of the differing state joined by ", ", or an empty string when both snapshots
  // agree; guarded() takes empty to mean nothing leaked.
  std::string differences(const GlState& o) const {
    std::string d;
    auto add = [&](bool differ, const char* name) {
      if (differ) d += (d.empty() ? "" : ", ") + std::string(name);
    };
    // The arrays arrive by reference, so sizeof covers the whole array and not a pointer. The
    // comparison is bitwise: a matrix entry that went from 0.0 to -0.0 counts as changed.
    auto differ = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) != 0; };
    add(differ(modelview, o.modelview), "modelview matrix");
    add(differ(projection, o.projection), "projection matrix");
    add(matrixMode != o.matrixMode, "matrix mode");
    add(differ(color, o.color), "colour");
    add(lineWidth != o.lineWidth, "line width");
    add(pointSize != o.pointSize, "point size");
    add(depthTest != o.depthTest, "depth test");
    add(blend != o.blend, "blending");
    add(lighting != o.lighting, "lighting");
    add(stipple != o.stipple, "line stipple");
    add(cull != o.cull, "face culling");
    add(texture2d != o.texture2d, "2D texturing");
    add(depthMask != o.depthMask, "depth mask");
    add(differ(polygonMode, o.polygonMode), "polygon mode");
    add(depthFunc != o.depthFunc, "depth function");
    add(differ(blendFunc, o.blendFunc), "blend function");
    add(differ(colorMask, o.colorMask), "colour mask");
    add(stencilTest != o.stencilTest, "stencil test");
    add(stencilMask != o.stencilMask || stencilBackMask != o.stencilBackMask, "stencil mask");
    add(scissorTest != o.scissorTest, "scissor test");
    add(differ(scissorBox, o.scissorBox), "scissor box");
    add(differ(viewport, o.viewport), "viewport");
    add(texture2dBinding != o.texture2dBinding, "2D texture binding");
    add(attribStackDepth != o.attribStackDepth, "attribute stack depth");
    add(modelviewStackDepth != o.modelviewStackDepth, "modelview stack depth");
    add(projectionStackDepth != o.projectionStackDepth, "projection stack depth");
    return d;
  }
};

}  // namespace

Viewer::Viewer(TestHost& host, Node* node, int width, int height)
    : host_(host),
      node_(node),
      ctx_(std::make_unique<Context>(*this)),
      width_(width),
      height_(height) {
  ctx_->setViewport(Box(0, 0, width_, height_));
  // The image centred at zoom 1: pan to the centre of the node's format.
  panX_ = static_cast<float>(width_) / 2;
  // With the pan at half the window size and zoom 1, the 2D translation in setMatrices() is zero,
  // so one model unit is one window pixel.
  panY_ = static_cast<float>(height_) / 2;
}

Viewer::~Viewer() = default;

bool Viewer::available(std::string* why) { return GlContext::instance(why) != nullptr; }

// Sizes are held at 1 or more because the matrices divide by them. The pan is left alone, so the
// same model point stays at the window centre after a resize.
void Viewer::setSize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  ctx_->setViewport(Box(0, 0, width_, height_));
}
// Zero, negative, infinite and NaN zooms become 1, since the zoom is used as a divisor.
void Viewer::setZoom(float zoom) { zoom_ = zoom > 0 && std::isfinite(zoom) ? zoom : 1.0f; }
void Viewer::setPan(float x, float y) {
  panX_ = x;
  panY_ = y;
}
void Viewer::setMode(int mode) { ctx_->setMode(mode); }
void Viewer::setPlaying(bool on) { playing_ = on; }
void Viewer::setCamera(Node* camera) { camera_ = camera; }
ViewerContext& Viewer::context() { return *ctx_; }
const std::vector<ViewerContext::LogEntry>& Viewer::log() const { return ctx_->log(); }

// Inverts the 2D model matrix after flipping y. In a 640x480 window with zoom 2 and pan (320,
// 240), window point (400, 100) has GL y 380 and gives model ((400-320)/2+320, (380-240)/2+240) =
// (360, 310).
void Viewer::windowToModel(float x, float y, float* mx, float* my) const {
  const float glY = static_cast<float>(height_) - y;
  *mx = (x - static_cast<float>(width_) / 2) / zoom_ + panX_;
  *my = (glY - static_cast<float>(height_) / 2) / zoom_ + panY_;
}

// Has to succeed before other GL calls are made; it makes the context current at this viewer's
// size.
bool Viewer::begin() {
  GlContext* gl = GlContext::instance();
  return gl && gl->makeCurrent(width_, height_);
}

void Viewer::setMatrices() {
  glViewport(0, 0, width_, height_);
  Matrix4 proj, model;
  if (ctx_->viewer_mode() == VIEWER_2D) {
    // The arguments go in column by column. This maps pixels 0..width and 0..height to -1..1, so
    // the model matrix below can work in pixels.
    const glm::mat4 p =
        glm::mat4(2.0f / width_, 0, 0, 0, 0, 2.0f / height_, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1);
    proj = Matrix4(p);
    glm::mat4 m(1.0f);
    m[0][0] = m[1][1] = zoom_;
    // Puts the pan point at the window centre. With width 640, zoom 2 and pan 320 the offset is
    // 320 - 640 = -320, so model x 320 lands on 2*320 - 320 = 320.
    m[3][0] = static_cast<float>(width_) / 2 - panX_ * zoom_;
    m[3][1] = static_cast<float>(height_) / 2 - panY_ * zoom_;
    model = Matrix4(m);
  } else {
    auto* cam = camera_ ? dynamic_cast<CameraOp*>(camera_->uiOp()) : nullptr;
    // Reached when no camera is set and also when the camera node's UI op is not a CameraOp.
    if (!cam) cam = CameraOp::default_camera();
    cam->validate(true);
    const OutputContext ctx(host_.frame());
    proj = cam->projectionAt(ctx);
    // Derives the vertical scale from the horizontal one so that pixels are square in this window:
    // a horizontal scale of 1.5 at 640x480 gives 1.5 * 640 / 480 = 2.
    proj[1][1] = proj[0][0] * static_cast<float>(width_) / static_cast<float>(height_);
    const Matrix4 world = cam->worldMatrixAt(ctx);
    model = world.inverse();
    ctx_->setCameraPosition(Vector3(world[3][0], world[3][1], world[3][2]));
    // The orthographic modes replace the camera's projection, model matrix and position set just
    // above; only the perspective mode keeps them.
    if (ctx_->viewer_mode() != VIEWER_PERSP) {
      // Orthographic views along an axis: the pan point (in the view
      // plane's right and up coordinates) at the window centre, one unit
      // = zoom pixels, looking from 10000 units away.
      glm::vec3 look(0, 0, -1), up(0, 1, 0);
      switch (ctx_->viewer_mode()) {
        case VIEWER_RIGHT:
          look = {-1, 0, 0};
          break;
        case VIEWER_LEFT:
          look = {1, 0, 0};
          break;
        case VIEWER_TOP:
          look = {0, -1, 0};
          // Looking along y needs another up vector: with up parallel to look, the cross product
          // below would be zero.
          up = {0, 0, -1};
          break;
        case VIEWER_BOTTOM:
          look = {0, 1, 0};
          up = {0, 0, 1};
          break;
        case VIEWER_BACK:
          look = {0, 0, 1};
          break;
        default:
          break;
      }
      // For the default view, look (0,0,-1) and up (0,1,0) give right (1,0,0), so a positive pan
      // moves the centre along +x.
      const glm::vec3 right = glm::cross(look, up);
      const glm::vec3 centre = panX_ * right + panY_ * up;
      const glm::vec3 eye = centre - 10000.0f * look;
      model = Matrix4(glm::lookAt(eye, centre, up));
      // Half extents in model units: a width of 640 at zoom 2 shows 160 units on either side of
      // the centre.
      const float hw = static_cast<float>(width_) / 2 / zoom_,
                  hh = static_cast<float>(height_) / 2 / zoom_;
      // With the eye 10000 units back, the depth range 1 to 20000 reaches 9999 units in front of
      // the centre plane and 10000 behind it.
      proj = Matrix4(glm::ortho(-hw, hw, -hh, hh, 1.0f, 20000.0f));
      ctx_->setCameraPosition(Vector3(eye.x, eye.y, eye.z));
    }
  }
  // The context and GL get the same matrices, so callbacks can read either one.
  ctx_->setProjMatrix(proj);
  ctx_->modelmatrix = model;
  ctx_->setZoom(zoom_);
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixf(proj[0]);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(model[0]);
}

// Runs f between two state snapshots. An exception is recorded and not passed on, so the caller's
// code after the call still runs, and the state check happens whether or not f threw.
template <typename F>
void Viewer::guarded(const char* what, F f) {
  const GlState before = GlState::read();
  try {
    f();
  } catch (const std::exception& e) {
    errors_.push_back(std::string(what) + ": " + e.what());
  } catch (...) {
    errors_.push_back(std::string(what) + ": unknown exception");
  }
  const GlState after = GlState::read();
  const std::string diff = before.differences(after);
  if (!diff.empty()) {
    // The entry reads, for example, "draw_handle left blending, line width changed". Restoring
    // right away keeps one callback's leak from being blamed on the next.
    leaks_.push_back(std::string(what) + " left " + diff + " changed");
    before.restore();
  }
}

// Projects with the matrices GL holds now, not those from setMatrices(), so a transform the
// callback applied before registering counts towards the handle's window position.
void Viewer::addHandle(const Handle& h) {
  Handle out = h;
  float m[16], p[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  glGetFloatv(GL_PROJECTION_MATRIX, p);
  Matrix4 mv, pr;
  std::memcpy(mv[0], m, sizeof(m));
  std::memcpy(pr[0], p, sizeof(p));
  float wx = 0, wy = 0, wz = 0;
  if (GLProject(h.x, h.y, h.z, pr * mv, Box(0, 0, width_, height_), &wx, &wy, &wz)) {
    out.windowX = wx;
    out.windowY = static_cast<float>(height_) - wy;
  } else {
    // NaN marks a handle with no window position. mouse() skips it when looking for a point
    // handle, testing windowX alone because both values are set together.
    out.windowX = out.windowY = NAN;
  }
  handles_.push_back(out);
}

void Viewer::pass(int event) {
  handles_.clear();
  marked_.clear();
  ctx_->clearDrawHandles();
  ctx_->setEvent(event);
  ctx_->setPlaying(playing_ || host_.playing());
  setMatrices();
  ViewerContext* previous = ViewerContext::current();
  ViewerContext::setCurrent(ctx_.get());
  Op* op = node_->uiOp();
  // Makes this node the host's thisNode() while its callbacks run. The entry is popped by
  // leaveNode() below, which is reached even after a failing callback because guarded() catches
  // its exceptions.
  host_.enterNode(node_);
  const int modeBit = ctx_->viewer_mode() == VIEWER_2D ? 1 : 2;
  // Event passes only place handles: as in the host's selection passes,
  // nothing they draw reaches the pixels.
  const bool drawing = event >= DRAW_OPAQUE && event <= DRAW_LINES;
  // Masks are closed before the guarded calls, so their snapshots hold the closed masks and a
  // restore after a leak does not reopen them.
  if (!drawing) {
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthMask(GL_FALSE);
    glStencilMask(0);
  }
  // The op must both want handles in this context and list the current kind of view among its
  // viewable modes: bit 1 for 2D, bit 2 for the rest.
  guarded("build_handles", [&] {
    if (op && op->doAnyHandles(ctx_.get()) != 0 && (op->getViewableModes() & modeBit))
      op->build_handles(ctx_.get());
  });
  if (drawing)
    for (size_t i = 0; i < ctx_->drawHandles().size(); ++i) {
      // Indexing and copying the entry keep the loop valid if a callback adds draw handles and the
      // list reallocates. The marked knobs below are walked by index for the same reason.
      const auto dh = ctx_->drawHandles()[i];
      guarded("draw callback", [&] { dh.callback(dh.data, dh.node, ctx_.get()); });
    }
  for (size_t i = 0; i < marked_.size(); ++i) {
    Knob* k = marked_[i];
    guarded("draw_handle", [&] { k->draw_handle(ctx_.get()); });
  }
  // Writes must be open again for later passes and for redraw(), because glClear obeys these
  // masks.
  if (!drawing) {
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(~0u);
  }
  host_.leaveNode(node_);
  ViewerContext::setCurrent(previous);
  glFinish();
}

void Viewer::redraw() {
  if (!begin()) {
    errors_.push_back("no GL context");
    return;
  }
  // glClear is limited by the scissor box, so an enabled test would leave old pixels outside it.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // Drawn before the passes so that the handles come out on top of the image.
  if (backdrop_ && ctx_->viewer_mode() == VIEWER_2D) drawBackdrop();
  for (int e : passes_) pass(e);
}

// Shows the image on input 0 of the node's UI op. It draws nothing when there is no UI op, the
// input is not an image op, or its box is empty.
void Viewer::drawBackdrop() {
  Op* op = node_->uiOp();
  auto* in = op ? dynamic_cast<Iop*>(op->input(0)) : nullptr;
  if (!in) return;
  in->validate(true);
  const Box& b = in->info().box();
  if (b.r <= b.x || b.t <= b.y) return;
  ImagePlane plane(b, true, Mask_RGBA);
  in->fetchPlane(plane);
  // The image's lower left corner in window coordinates; pixels are zoomed.
  const float wx = (static_cast<float>(b.x) - panX_) * zoom_ + static_cast<float>(width_) / 2;
  const float wy = (static_cast<float>(b.y) - panY_) * zoom_ + static_cast<float>(height_) / 2;
  // Saves the pixel zoom and the raster position, which the calls below change.
  glPushAttrib(GL_PIXEL_MODE_BIT | GL_CURRENT_BIT);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelZoom(zoom_, zoom_);
  // Sets the raster position in window pixels, bypassing the matrices. Unlike glRasterPos it is
  // not clipped, so an image whose corner lies outside the window still shows its visible part.
  glWindowPos2f(wx, wy);
  glDrawPixels(b.r - b.x, b.t - b.y, GL_RGBA, GL_FLOAT, plane.readable());
  glPopAttrib();
}

// A handle without a callback, or one whose callback throws, counts as not having used the event.
bool Viewer::call(const Handle& h) {
  bool used = false;
  guarded("handle callback", [&] { used = h.callback && h.callback(ctx_.get(), h.knob, h.index); });
  return used;
}

// Returns whether a handle used the event. With redraw false no pass runs, and the handles of the
// latest pass are used as they stand.
bool Viewer::mouse(int event, float x, float y, int button, int mods, bool redraw) {
  float mx = 0, my = 0;
  windowToModel(x, y, &mx, &my);
  ctx_->setMouse(mx, my, x, y);
  ctx_->key_ = button;
  ctx_->state_ = mods;
  if (!begin()) {
    errors_.push_back("no GL context");
    return false;
  }
  if (redraw) pass(event);
  // Needed when the pass was skipped, since the context would otherwise still hold an earlier
  // event.
  ctx_->setEvent(event);
  ctx_->setMouse(mx, my, x, y);
  host_.enterNode(node_);
  bool used = false;
  // Offers the event to handles of contexts 20 and 22 without any distance test, last registered
  // first, and stops at the first one that uses it.
  auto areas = [&] {
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
      if (it->context != 20 && it->context != 22) continue;
      if (call(*it)) {
        capture_ = *it;
        return true;
      }
    }
    return false;
  };
  if (event == PUSH) {
    captured_ = false;
    const Handle* best = nullptr;
    // Pick radius in window pixels: a handle exactly 6 away still counts, one at 6.1 does not.
    float bestD = 6.0f;
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
      if (it->context != 0 || !std::isfinite(it->windowX)) continue;
      const float d = std::hypot(it->windowX - x, it->windowY - y);
      // After the first hit only a strictly smaller distance wins. As the walk runs backwards, two
      // handles both 4 pixels away resolve to the one registered last.
      if (d <= bestD && (!best || d < bestD)) {
        best = &*it;
        bestD = d;
      }
    }
    // If the nearest point handle declines, the push goes to the area handles and not to the next
    // nearest point.
    if (best && call(*best)) {
      // A copy, because the pass of the following drag clears handles_.
      capture_ = *best;
      used = true;
    } else {
      used = areas();
    }
    captured_ = used;
  } else if (event == DRAG || event == RELEASE) {
    // The captured handle receives drags and the release wherever the pointer is. A push that
    // nothing used leaves them without a receiver.
    if (captured_) used = call(capture_);
    if (event == RELEASE) captured_ = false;
  } else if (event == MOVE) {
    used = areas();
  }
  host_.leaveNode(node_);
  return used;
}

// Runs a pass first, so keys go to freshly registered handles. Only contexts 20 and 22 are asked,
// last registered first, until one uses the key; point handles get none.
bool Viewer::key(int code, int mods) {
  ctx_->key_ = code;
  ctx_->state_ = mods;
  if (!begin()) {
    errors_.push_back("no GL context");
    return false;
  }
  pass(KEY);
  ctx_->setEvent(KEY);
  host_.enterNode(node_);
  bool used = false;
  for (auto it = handles_.rbegin(); it != handles_.rend() && !used; ++it)
    if (it->context == 20 || it->context == 22) used = call(*it);
  host_.leaveNode(node_);
  return used;
}

// Rows come in GL order, so row 0 is the bottom line, with channels as RGBA. Without a context the
// result is all zeros at the viewer's size.
cv::Mat Viewer::pixelsRaw() {
  cv::Mat out(height_, width_, CV_8UC4, cv::Scalar::all(0));
  if (!begin()) return out;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
  return out;
}

cv::Mat Viewer::pixels() {
  cv::Mat raw = pixelsRaw();
  cv::Mat out(raw.rows, raw.cols, raw.type());
  // Turns the image upright: with 480 rows, output row 0 comes from raw row 479.
  for (int r = 0; r < raw.rows; ++r) raw.row(raw.rows - 1 - r).copyTo(out.row(r));
  return out;
}

// Takes x and y from the top left corner. A point outside the window, or a missing context, gives
// 1.0, the same value redraw() clears the depth buffer to.
float Viewer::depthAt(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || !begin()) return 1.0f;
  float d = 1.0f;
  // Pixel rows are counted from 0, hence the extra -1: at height 480, y 0 reads GL row 479.
  glReadPixels(x, height_ - 1 - y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
  return d;
}

}  // namespace ndk::testing
