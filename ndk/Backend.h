#pragma once

#include <string>

namespace DD::Image {
class OutputContext;
class Knob;
class Node;
class Op;
class ViewerContext;
}  // namespace DD::Image

namespace ndk {

// What the layer asks of the application around the nodes: the UI frame,
// dialogs, scripting, progress, the disk-cache directory, and notices of
// what the layer did on the host's behalf. The test host implements it;
// without a backend every call answers a neutral value.
class Backend {
 public:
  struct ScriptResult {
    bool ok = false;
    std::string result;
  };

  virtual ~Backend() = default;

  virtual double uiFrame() const { return 0.0; }
  // A dialog of type '!', '?' or 'i'; returns the answer (1 yes, 0 no).
  virtual int message(char type, const std::string& text) { (void)type; (void)text; return 0; }
  virtual ScriptResult script(DD::Image::Op* op, const std::string& text, bool python, bool eval) {
    (void)op; (void)text; (void)python; (void)eval;
    return {};
  }
  virtual void progressMessage(DD::Image::Op* op, const std::string& text) { (void)op; (void)text; }
  virtual void progressFraction(DD::Image::Op* op, double fraction, int status) {
    (void)op; (void)fraction; (void)status;
  }
  virtual void gotoContext(DD::Image::Op* op, double frame, bool update) {
    (void)op; (void)frame; (void)update;
  }
  // The UI op moved the UI to `frame`.
  virtual void setUiFrame(double frame) { (void)frame; }
  virtual std::string cacheDirectory() const { return {}; }
  virtual void redraw(DD::Image::Knob* knob) { (void)knob; }
  virtual void knobError(DD::Image::Knob* knob, const std::string& text) { (void)knob; (void)text; }
  virtual void nodeWarning(DD::Image::Node* node, const std::string& text) { (void)node; (void)text; }
  // A handle registered by a knob's draw_handle (begin_handle/make_handle).
  virtual void handle(DD::Image::Knob* knob, int context, DD::Image::ViewerContext* viewer,
                      bool (*callback)(DD::Image::ViewerContext*, DD::Image::Knob*, int), int index,
                      float x, float y, float z, int cursor) {
    (void)knob; (void)context; (void)viewer; (void)callback; (void)index; (void)x; (void)y; (void)z;
    (void)cursor;
  }
  // The layer runs plug-in code of `node` (its constructor and passes)
  // between these two calls; the host's scripting then means this node.
  virtual void enterNode(DD::Image::Node* node) { (void)node; }
  virtual void leaveNode(DD::Image::Node* node) { (void)node; }
  // Layer diagnostics (late-created knobs, unreadable script text, ...).
  virtual void diagnostic(const std::string& text) { (void)text; }
};

// Installs (or, with null, removes) the process's backend.
void setBackend(Backend* backend);
Backend* backend();           // never null: a neutral backend when none is set
Backend* installedBackend();  // the one set, or null

// The context of what the user sees: the backend's UI frame, read anew on
// every call. The reference is to one context per thread, valid until the
// thread's next call. Knob::uiContext and Op::uiContext answer with it.
const DD::Image::OutputContext& uiContext();

}  // namespace ndk
