#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ndk/ViewerContext.h"

namespace cv {
class Mat;
}  // namespace cv

namespace DD::Image {
class Knob;
class Node;
}  // namespace DD::Image

namespace ndk::testing {

class TestHost;

// A viewer of one node drawing into the process's GlContext. In 2D, model
// coordinates are image pixels: window = (p - pan) * zoom + centre (GL
// window coordinates, y upward), which is exactly GL_MODELVIEW, with
// GL_PROJECTION = ortho(0, W, 0, H, -1, 1). In 3D, the camera node's view
// and projection. Window positions given to and returned by the viewer
// have their origin at the top left (y downward), as a window's mouse.
//
// redraw() runs one pass per drawing event (DRAW_OPAQUE then DRAW_LINES by
// default): the handle registry is cleared, the UI op builds its handles
// (when doAnyHandles is non-zero and the op draws in the mode), draw
// callbacks run in order, then the knobs marked by build_knob_handles
// draw. Mouse and key events run a pass of their own in which handles are
// placed but nothing reaches the pixels. Handles are registered at the window position their GL
// matrices give. Exceptions thrown by plug-in code in a pass are caught and logged (errors()); the
// pass goes on. GL state changed and not restored by a callback is logged (stateLeaks()) and put
// back.
class Viewer {
 public:
  struct Handle {
    DD::Image::Knob* knob;
    int context;  // 0 point, 20 mouse area, 22 key area
    DD::Image::ViewerContext::HandleCallback callback;
    int index;
    float x, y, z;           // model coordinates
    float windowX, windowY;  // top-left origin
    int cursor;
  };

  Viewer(TestHost& host, DD::Image::Node* node, int width = 640, int height = 480);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // False (with the reason) when no GL context can be made.
  static bool available(std::string* why = nullptr);

  void setSize(int width, int height);
  void setZoom(float zoom);
  void setPan(float x, float y);
  void setMode(int mode);                   // DD::Image::ViewerMode
  void setPlaying(bool on);                 // playing() is also true while the host plays
  void setCamera(DD::Image::Node* camera);  // for 3D modes
  void setPassEvents(std::vector<int> events) { passes_ = std::move(events); }
  const std::vector<int>& passEvents() const { return passes_; }
  // In 2D, draw the node's image input 0 (RGBA at the UI frame) under the
  // handles, for demos.
  void setBackdrop(bool on) { backdrop_ = on; }
  int width() const { return width_; }
  int height() const { return height_; }

  void redraw();
  // A mouse event at window (x, y): sets the event, button, modifiers and
  // positions, runs a pass with that event (unless redraw is false), then
  // dispatches: PUSH to the nearest point handle within 6 px (the last
  // registered wins ties), else to the area handles in reverse order; DRAG
  // and RELEASE to the handle that took the PUSH; MOVE to area handles.
  // Returns whether a handle used the event.
  bool mouse(int event, float x, float y, int button = 1, int mods = 0, bool redraw = true);
  // A key event (KEY) to the area handles, last registered first.
  bool key(int code, int mods = 0);

  // Read-back of the last pass: RGBA8 top-down (row 0 is the top of the
  // window), bottom-up as GL stores it, and window depth in [0, 1].
  cv::Mat pixels();
  cv::Mat pixelsRaw();
  float depthAt(int x, int y);

  const std::vector<Handle>& handles() const { return handles_; }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& stateLeaks() const { return leaks_; }
  DD::Image::ViewerContext& context();
  const std::vector<DD::Image::ViewerContext::LogEntry>& log() const;
  // Model coordinates of a window position (top-left origin), z = 0 in 2D.
  void windowToModel(float x, float y, float* mx, float* my) const;

 private:
  class Context;
  friend class Context;
  void addHandle(const Handle& h);
  bool begin();
  void setMatrices();
  void pass(int event);
  void drawBackdrop();
  template <typename F>
  void guarded(const char* what, F f);
  bool call(const Handle& h);

  TestHost& host_;
  DD::Image::Node* node_;
  DD::Image::Node* camera_ = nullptr;
  std::unique_ptr<Context> ctx_;
  int width_;
  int height_;
  float zoom_ = 1.0f;
  float panX_ = 0.0f;
  float panY_ = 0.0f;
  bool playing_ = false;
  bool backdrop_ = false;
  std::vector<int> passes_{DD::Image::DRAW_OPAQUE, DD::Image::DRAW_LINES};
  std::vector<Handle> handles_;
  std::vector<DD::Image::Knob*> marked_;
  bool captured_ = false;
  Handle capture_{};
  std::vector<std::string> errors_;
  std::vector<std::string> leaks_;
};

}  // namespace ndk::testing
