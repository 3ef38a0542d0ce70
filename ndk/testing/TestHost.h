#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ndk/Backend.h"
#include "ndk/Channel.h"
#include "ndk/Exception.h"
#include "ndk/Format.h"
#include "ndk/Hash.h"
#include "ndk/ImagePlane.h"
#include "ndk/LinkableI.h"
#include "ndk/Node.h"
#include "ndk/UndoManager.h"
#include "ndk/testing/FakePython.h"
#include "ndk/testing/Sources.h"

#include <glm/vec3.hpp>

namespace DD::Image {
class Knob;
class Table_KnobI;
}  // namespace DD::Image

namespace ndk::testing {

class Viewer;
using NodeRef = DD::Image::Node*;

// Drops the function bound to a source node (the node is going away).
void forgetSourceBinding(const DD::Image::Node* node);

// A node could not be made (unknown class, or its create function threw).
class CreationFailed : public Exception {
 public:
  using Exception::Exception;
};

// A test asked for something that is not there (a knob, an item).
class HostError : public Exception {
 public:
  using Exception::Exception;
};

// Dialogs shown through Op::message_f: every one is logged; '?' answers
// come from a queue, else the default (yes).
class Dialogs {
 public:
  struct Entry {
    char type;
    std::string text;
    int answer;
  };
  Dialogs& answer(char type, std::vector<bool> answers);
  Dialogs& setDefault(bool yes) { defaultYes_ = yes; return *this; }
  const std::vector<Entry>& log() const { return log_; }
  void clear() { log_.clear(); }
  int show(char type, const std::string& text);

 private:
  std::map<char, std::vector<bool>> queue_;
  std::vector<Entry> log_;
  bool defaultYes_ = true;
};

// Progress of long operations, with rules that cancel or abort the run:
// at a fraction, at the n-th progress call (messages and fractions count,
// from 1), or on a message matching a pattern. onEvent hooks run inside
// the operation, as a host processing events during progress would.
class Progress {
 public:
  struct Event {
    std::string node;
    bool isMessage = false;
    std::string message;
    double fraction = 0.0;
    int status = 0;
  };
  // Rules are defined in the .cpp so that std::regex is compiled there only.
  Progress& cancelAtFraction(double f);
  Progress& abortAtFraction(double f);
  Progress& cancelAtCall(int n);
  Progress& abortAtCall(int n);
  Progress& cancelOnMessage(const std::string& regex);
  Progress& onEvent(std::function<void(const Event&)> fn) { hooks_.push_back(std::move(fn)); return *this; }
  const std::vector<Event>& log() const { return log_; }
  void clearRules();
  void record(DD::Image::Op* op, Event e);

 private:
  enum class Kind { Fraction, Call, Message };
  struct Rule {
    Kind kind;
    bool cancel;
    double fraction;
    int call;
    std::regex message;
    bool fired = false;
  };
  std::vector<Rule> rules_;
  std::vector<std::function<void(const Event&)>> hooks_;
  std::vector<Event> log_;
};

// The disk cache as the test host sets it up (a fresh directory per host).
class DiskCache {
 public:
  enum Fault { Read = 1, Write = 2, Open = 4, Create = 8 };
  DiskCache& setActive(bool on);
  DiskCache& failNext(int faults);
  DiskCache& corrupt(const DD::Image::Hash& hash);
  const std::string& directory() const { return directory_; }

 private:
  friend class TestHost;
  std::string directory_;
};

// A headless host: loads plug-ins, makes nodes, edits knobs the way a user
// does, saves and loads scripts, undoes, and records everything the layer
// does on the host's behalf. It installs itself as the layer's backend and
// starts with an empty undo history; when destroyed it puts back the
// backend and cache directory it found. Use one host at a time: a nested
// host takes the process's undo history and script lock over.
class TestHost : public Backend {
 public:
  struct Options {
    int extraOpCopies = 0;     // more op copies per node, made at creation
    bool reuseNodeHandles = false;  // a new node may take a deleted node's address
    std::string cacheDirectory;     // empty: a fresh temporary directory
  };
  struct GotoCall {
    std::string node;
    double frame;
    bool update;
    bool uiOp;
  };
  struct KnobError {
    std::string node;
    std::string knob;
    std::string text;
  };
  struct HandleRecord {
    std::string node;
    std::string knob;
    int context;
    int index;
    float x, y, z;
    int cursor;
  };
  enum class MetaKey { Add = 0, Delete = 1, Previous = 2, Next = 3 };

  TestHost();
  explicit TestHost(Options options);
  ~TestHost() override;
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Loads a plug-in module; its node descriptions register. Plug-ins stay
  // loaded for the rest of the process, as in the host. Throws HostError.
  void loadPlugin(const std::string& path);

  // Nodes.
  NodeRef createNode(const std::string& className, const std::string& name = "");
  void deleteNode(NodeRef node);
  NodeRef node(const std::string& name) const;
  const std::vector<NodeRef>& nodes() const { return order_; }
  // Refuses (HostError, graph unchanged) an input the node does not have
  // (beyond maximum_inputs()), a connection that would close a cycle and
  // an upstream op the node's test_input() turns down. A loaded script's
  // refused connections are left open and reported in scriptDiagnostics().
  void connect(NodeRef node, int input, NodeRef upstream);
  void disconnect(NodeRef node, int input);
  // Destroys every op copy but the UI ops (as the host does at times).
  void collectOpCopies();
  // The host does so by itself at the end of an outermost action (a user
  // edit, a press, a hash, image or geometry request) once a node holds
  // more copies than this, so that visiting frame after frame does not keep
  // a copy of each. An Op* of a copy is good until the next such action.
  static constexpr std::size_t kMaxOpCopiesPerNode = 32;
  void collectCrowdedOpCopies();
  DD::Image::Knob* knob(NodeRef node, const std::string& name) const;  // throws HostError

  // User-side edits: one undo entry each, then store passes and
  // knob_changed on the UI op. Top-level actions first reset the node's
  // cancel and abort flags.
  void setValue(NodeRef node, const std::string& knob, double value, std::optional<double> frame = {},
                int channel = -1);
  void setKey(NodeRef node, const std::string& knob, double frame, int channel = -1);
  void setText(NodeRef node, const std::string& knob, const std::string& text);
  void setEnum(NodeRef node, const std::string& knob, const std::string& item);
  // A drag of an Axis knob's handle in the viewer: one user edit that sets
  // its rotation (degrees) and translation (an undo entry unless the knob
  // is NO_UNDO), then knob_changed. Throws HostError for other knobs.
  void dragAxis(NodeRef node, const std::string& knob, const glm::vec3& rotationDeg,
                const glm::vec3& translation);
  // A button press; a PyScript button runs its script through Python.
  void press(NodeRef node, const std::string& knob);
  void metaKey(NodeRef node, MetaKey key, double frame);

  // User edits of a table (change codes 1 rows, 2 cells, 3 selection).
  class TableEdit {
   public:
    TableEdit& editCell(int row, int column, double value, std::optional<double> frame = {});
    TableEdit& editText(int row, int column, const std::string& text);
    TableEdit& selectRows(const std::vector<int>& rows);
    TableEdit& addRow();
    TableEdit& deleteSelectedRows();
    DD::Image::Table_KnobI& table() const { return *table_; }

   private:
    friend class TestHost;
    TableEdit(TestHost& host, NodeRef node, DD::Image::Knob* knob, DD::Image::Table_KnobI* table)
        : host_(host), node_(node), knob_(knob), table_(table) {}
    template <typename F>
    TableEdit& userEdit(int code, std::set<std::pair<int, int>> cells, F edit);
    TestHost& host_;
    NodeRef node_;
    DD::Image::Knob* knob_;
    DD::Image::Table_KnobI* table_;
  };
  TableEdit table(NodeRef node, const std::string& knob);

  // UI state.
  void openPanel(NodeRef node, bool open);
  void select(NodeRef node, bool selected);
  void setDisabled(NodeRef node, bool disabled);
  void setFrame(double frame);
  double frame() const { return uiFrame_; }
  // Steps the UI frame from first to last, calling onFrame at each.
  void play(int first, int last, const std::function<void(int)>& onFrame = {});
  bool playing() const { return playing_; }

  // Sources: nodes of the classes "TestImage", "TestGeo" and "TestCamera"
  // whose content comes from a function of the frame. A source's hash
  // covers the frame and its version; touchSource() bumps the version (its
  // function now answers differently). bindSource() gives a source (for
  // example one loaded from a script) its function.
  NodeRef imageSource(ImageFunction fn, const DD::Image::Format& format = DD::Image::Format(640, 480),
                      std::pair<int, int> frameRange = {1, 100});
  NodeRef geometrySource(GeometryFunction fn);
  NodeRef cameraSource(CameraFunction fn);
  void bindSource(NodeRef node, ImageFunction fn);
  void bindSource(NodeRef node, GeometryFunction fn);
  void bindSource(NodeRef node, CameraFunction fn);
  void touchSource(NodeRef node);
  // A node of the conversion helper class the node names (ConvertibleToIop),
  // with the node on its input 0. Throws HostError when it names none.
  NodeRef asImage(NodeRef node);
  // The default (black) image format of ops without an input.
  void setDefaultFormat(const DD::Image::Format& format);

  // Evaluation.
  DD::Image::Hash hashAt(NodeRef node, double frame);
  // The node's image at a frame through fetchPlane over its format: a
  // float matrix with one channel per channel of `channels` (in channel
  // order), row k = image line y + k. Throws HostError if the node's op is
  // not an image op.
  cv::Mat imageAt(NodeRef node, double frame, DD::Image::ChannelSet channels = DD::Image::Mask_RGBA);
  // The same plane as the host keeps it (packed, the format's area), with
  // no copy into a matrix: what a render of the node costs the host.
  DD::Image::ImagePlane planeAt(NodeRef node, double frame,
                                DD::Image::ChannelSet channels = DD::Image::Mask_RGBA);
  // The node's geometry at a frame (get_geometry of its op copy there).
  DD::Image::GeometryList geometryAt(NodeRef node, double frame);

  // The viewer of a node (made on first use; one per node).
  Viewer& viewer(NodeRef node);
  std::string error(NodeRef node) const { return node->errorText(); }

  // Scripts. loadScript replaces the whole graph.
  std::string saveScript();
  void loadScript(const std::string& text);
  const std::vector<std::string>& scriptDiagnostics() const { return scriptDiagnostics_; }

  // Undo.
  bool undo();
  bool redo();
  const std::vector<UndoManager::Entry>& undoEntries() const;

  // Records.
  FakePython& python() { return python_; }
  Dialogs& dialogs() { return dialogs_; }
  const Dialogs& dialogs() const { return dialogs_; }
  Progress& progress() { return progress_; }
  DiskCache& diskCache() { return diskCache_; }
  const std::vector<GotoCall>& gotoLog() const { return gotoLog_; }
  const std::vector<ChangeGroupRecord>& changeGroups() const;
  int scriptLockDepth() const;
  const std::vector<KnobError>& knobErrors() const { return knobErrors_; }
  const std::vector<std::pair<std::string, std::string>>& warnings() const { return warnings_; }
  const std::vector<std::string>& diagnostics() const { return diagnostics_; }
  const std::vector<HandleRecord>& handles() const { return handles_; }
  // Keys the timeline shows: get_key_list of knobs whose
  // keyframesDisplayed() is true, plus the meta delegates' keys.
  std::set<int> timelineKeys(NodeRef node) const;
  bool hasKeyAt(NodeRef node, const std::string& knob, double t) const;
  std::vector<DD::Image::LinkableKnobInfo> linkableKnobs(NodeRef node, int type) const;

  // The node Python's nuke.thisNode() means (the one being dispatched).
  NodeRef thisNode() const { return current_.empty() ? nullptr : current_.back(); }
  // A re-entrant press (Python execute()).
  void pressFromScript(NodeRef node, const std::string& knob);
  void setTextFromScript(NodeRef node, const std::string& knob, const std::string& text);

  // ---- Backend ----
  double uiFrame() const override { return uiFrame_; }
  int message(char type, const std::string& text) override;
  ScriptResult script(DD::Image::Op* op, const std::string& text, bool python, bool eval) override;
  void progressMessage(DD::Image::Op* op, const std::string& text) override;
  void progressFraction(DD::Image::Op* op, double fraction, int status) override;
  void gotoContext(DD::Image::Op* op, double frame, bool update) override;
  void setUiFrame(double frame) override;
  std::string cacheDirectory() const override { return diskCache_.directory(); }
  void knobError(DD::Image::Knob* knob, const std::string& text) override;
  void nodeWarning(DD::Image::Node* node, const std::string& text) override;
  void handle(DD::Image::Knob* knob, int context, DD::Image::ViewerContext* viewer,
              bool (*callback)(DD::Image::ViewerContext*, DD::Image::Knob*, int), int index, float x,
              float y, float z, int cursor) override;
  void diagnostic(const std::string& text) override { diagnostics_.push_back(text); }
  void enterNode(DD::Image::Node* node) override { current_.push_back(node); }
  void leaveNode(DD::Image::Node*) override { current_.pop_back(); }

 private:
  // Why connecting `upstream` to `input` of `node` is refused; empty when it is not.
  std::string refusedConnection(NodeRef node, int input, NodeRef upstream) const;
  struct Dispatch;
  std::string uniqueName(const std::string& base) const;
  void moveUiOps(double frame);
  template <typename F>
  void userEdit(NodeRef node, DD::Image::Knob* knob, bool topLevel, F edit);
  void clearGraph();

  Options options_;
  std::vector<std::unique_ptr<DD::Image::Node>> owned_;
  std::vector<NodeRef> order_;
  std::vector<NodeRef> current_;
  double uiFrame_ = 0.0;
  bool playing_ = false;
  bool ownsCacheDirectory_ = false;
  Backend* previousBackend_ = nullptr;
  std::string previousCacheDirectory_;
  FakePython python_;
  Dialogs dialogs_;
  Progress progress_;
  DiskCache diskCache_;
  std::vector<GotoCall> gotoLog_;
  std::vector<KnobError> knobErrors_;
  std::vector<std::pair<std::string, std::string>> warnings_;
  std::vector<std::string> diagnostics_;
  std::vector<std::string> scriptDiagnostics_;
  std::vector<HandleRecord> handles_;
  std::map<NodeRef, std::unique_ptr<Viewer>> viewers_;
};

}  // namespace ndk::testing
