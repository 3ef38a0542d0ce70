#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ndk/Box.h"
#include "ndk/Matrix4.h"
#include "ndk/Vector3.h"

namespace DD::Image {

class Knob;
class Node;

enum ViewerMode {
  VIEWER_2D = 0,
  VIEWER_PERSP = 1,
  VIEWER_RIGHT = 2,   // orthographic, looking down -x
  VIEWER_LEFT = 3,    // +x
  VIEWER_TOP = 4,     // -y
  VIEWER_BOTTOM = 5,  // +y
  VIEWER_FRONT = 6,   // -z
  VIEWER_BACK = 7,    // +z
};

enum ViewerEvent {
  NO_EVENT = 0,
  DRAW_OPAQUE = 1,
  DRAW_TRANSPARENT = 2,
  DRAW_STIPPLED = 3,
  DRAW_SHADOW = 4,
  DRAW_LINES = 5,
  PUSH = 7,
  DRAG = 8,
  RELEASE = 9,
  KEY = 10,
  MOVE = 16,
};

// The viewer as drawing and event code sees it, for one pass (a drawing
// event or one mouse or key event). Positions: mouse_x/mouse_y are in the
// viewer's model coordinates (image pixels in 2D, y upward);
// window_mouse_x/window_mouse_y in window pixels with the origin at the
// top left. key_ holds the mouse button (1 left, 3 right) or the key code;
// state_ the modifiers.
class ViewerContext {
 public:
  static constexpr int SHIFT = 0x02000000;
  static constexpr int CTRL = 0x04000000;
  static constexpr int ALT = 0x08000000;
  static constexpr int ANY_MODIFIER = static_cast<int>(0xFE000000u);
  using DrawCallback = void (*)(void* data, Node* node, ViewerContext* ctx);
  using HandleCallback = bool (*)(ViewerContext*, Knob*, int);

  ViewerContext();
  virtual ~ViewerContext();

  int viewer_mode() const { return mode_; }
  int event() const { return event_; }
  float mouse_x() const { return mouseX_; }
  float mouse_y() const { return mouseY_; }
  float window_mouse_x() const { return windowMouseX_; }
  float window_mouse_y() const { return windowMouseY_; }
  const Box& viewport() const { return viewport_; }
  const Matrix4& proj_matrix() const { return proj_; }
  float zoom() const { return zoom_; }
  bool playing() const { return playing_; }
  const Vector3& camera_position() const { return cameraPosition_; }
  // Asks the viewer to pan so that (x, y) (model coordinates) is centred.
  void request_pan(float x, float y);

  // Draw callbacks run in drawing passes after the handles are built, in
  // the order added. mask is kept as given (16: every drawing pass).
  void add_draw_handle(DrawCallback callback, void* data, Node* node, int mask = 16);

  int key_ = 0;
  int state_ = 0;
  Matrix4 modelmatrix;

  // ---- Viewer side ----
  struct DrawHandle {
    DrawCallback callback;
    void* data;
    Node* node;
    int mask;
  };
  const std::vector<DrawHandle>& drawHandles() const { return drawHandles_; }
  void clearDrawHandles() { drawHandles_.clear(); }
  // A knob handle (Knob::begin_handle / make_handle). The default keeps
  // nothing; the viewer records it with its window position.
  virtual void registerHandle(Knob* knob, int context, HandleCallback callback, int index, float x,
                              float y, float z, int cursor);
  // Op::build_knob_handles asks whether the viewer draws the knob's
  // handles later in the pass (true: kept for later) or now (false).
  virtual bool markKnobHandle(Knob* knob) {
    (void)knob;
    return false;
  }
  // What drawing code told the viewer: GL text, pans, matrix handles.
  struct LogEntry {
    std::string what;  // "text", "pan", "matrix_handles"
    std::string text;
    float x, y, z;
  };
  // The newest entries, at most kMaxLogEntries: a viewer drawing for hours
  // keeps what recent passes drew, not all of it.
  static constexpr std::size_t kMaxLogEntries = 4096;
  const std::vector<LogEntry>& log() const { return log_; }
  void addLog(LogEntry e);
  void clearLog() { log_.clear(); }

  void setMode(int mode) { mode_ = mode; }
  void setEvent(int event) { event_ = event; }
  void setMouse(float x, float y, float windowX, float windowY) {
    mouseX_ = x;
    mouseY_ = y;
    windowMouseX_ = windowX;
    windowMouseY_ = windowY;
  }
  void setViewport(const Box& b) { viewport_ = b; }
  void setProjMatrix(const Matrix4& m) { proj_ = m; }
  void setZoom(float z) { zoom_ = z; }
  void setPlaying(bool on) { playing_ = on; }
  void setCameraPosition(const Vector3& p) { cameraPosition_ = p; }

  // The viewer running a pass, for gl_text; null outside passes.
  static ViewerContext* current();
  static void setCurrent(ViewerContext* ctx);

 private:
  int mode_ = VIEWER_2D;
  int event_ = NO_EVENT;
  float mouseX_ = 0, mouseY_ = 0, windowMouseX_ = 0, windowMouseY_ = 0;
  Box viewport_;
  Matrix4 proj_;
  float zoom_ = 1.0f;
  bool playing_ = false;
  Vector3 cameraPosition_;
  std::vector<DrawHandle> drawHandles_;
  std::vector<LogEntry> log_;
};

}  // namespace DD::Image
