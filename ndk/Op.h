#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ndk/Hash.h"
#include "ndk/OutputContext.h"

namespace DD::Image {

class Knob;
class Knob_Closure;
class Node;
class ViewerContext;

// An operator: one copy of a node evaluated at one output context. The host
// makes several copies of one node (the UI op at the UI frame, plus one per
// other context that evaluation asks for); all copies share the node's
// knobs and its Node*, but not their member variables.
class Op {
 public:
  // A node class, registered with the process when constructed (plug-ins
  // keep them in statics). `create` allocates the op with plain new; a
  // create function that throws is a failed creation.
  class Description {
   public:
    using Constructor = Op* (*)(Node*);
    Description(const char* name, const char* buildStamp, Constructor create);
    Description(const char* name, Constructor create) : Description(name, "", create) {}
    ~Description();
    Description(const Description&) = delete;
    Description& operator=(const Description&) = delete;

    const char* name() const { return name_; }
    const char* buildStamp() const { return buildStamp_; }
    Constructor constructor() const { return create_; }

    // The description registered under `name`, or null.
    static const Description* find(const std::string& name);
    static std::vector<const Description*> all();

   private:
    const char* name_;
    const char* buildStamp_;
    Constructor create_;
  };

  explicit Op(Node* node);
  virtual ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // ---- Virtuals the nodes override ----
  virtual const char* Class() const = 0;
  virtual const char* node_help() const { return ""; }
  virtual void knobs(Knob_Closure&) {}
  virtual int knob_changed(Knob*) { return 0; }
  virtual int minimum_inputs() const { return 1; }
  virtual int maximum_inputs() const { return 1; }
  virtual int optional_input() const { return minimum_inputs(); }
  virtual bool test_input(int input, Op* op) const;
  virtual Op* default_input(int input) const;
  virtual const char* input_label(int input, char* buffer) const;
  virtual int split_input(int input) const;
  // The context of copy `offset` of input n; the default is this op's own.
  virtual const OutputContext& inputContext(int n, int offset, OutputContext& scratch) const;
  // The context at which the viewer shows input n; null means "the UI's".
  virtual const OutputContext* inputUIContext(int n, OutputContext& scratch) const;
  virtual void _validate(bool forReal);
  virtual void append(Hash& hash);
  virtual void build_handles(ViewerContext*) {}
  virtual int doAnyHandles(ViewerContext*) { return 0; }
  // Bit 1: the op draws in 2D viewers; bit 2: in 3D viewers.
  virtual int getViewableModes() const { return 3; }
  virtual void add_input_handle(int input, ViewerContext*) { (void)input; }
  virtual void draw_handle(ViewerContext*) {}

  // ---- Services ----
  Node* node() const { return node_; }
  Knob* knob(const char* name) const;
  bool panel_visible() const;
  bool node_selected() const;
  bool node_disabled() const;

  const OutputContext& outputContext() const { return context_; }
  // The UI context: the host's current frame.
  const OutputContext& uiContext() const;
  // Moves this copy to `context`: inputs are asked for their contexts
  // again, the op is invalidated and its knob values stored at the new
  // frame; `update` also validates. On the UI op it also moves the UI.
  void gotoContext(const OutputContext& context, bool update);

  // Inputs, flattened over split inputs: copy k of input n is
  // input(inputNumber(n, k)). Copies are resolved lazily, on first use
  // after the op was (re)connected or invalidated: an op with hundreds of
  // split copies pays only for the copies it reads, and consecutive copies
  // of one input at the same context share one lookup.
  Op* input(int flatIndex) const;
  Op* input0() const { return input(0); }
  Op* input1() const { return input(1); }
  int inputNumber(int n, int offset) const;
  int inputs() const { return static_cast<int>(inputs_.size()); }
  // The op that input n gives at `context` (this op's own context when
  // null), without moving this op: the upstream node's copy at that
  // context, or default_input(n) when nothing is connected.
  Op* node_input(int n, const OutputContext* context = nullptr) const;

  // Computes the hash (class, knobs without NO_RERENDER at this op's frame,
  // append(), the inputs' hashes) and runs _validate when it changed or the
  // op was invalidated. Each op is validated once per pass (the outermost
  // call on a thread), however many paths reach it. A required input
  // (below minimum_inputs() and optional_input()) without an op sets the
  // node's error instead of running _validate.
  void validate(bool forReal = true);
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  void forget_request() {}
  const Hash& hash() const { return hash_; }

  // Viewer handles of the knobs (knobs whose build_handle is true and that
  // lack NO_HANDLES are asked to draw).
  void build_knob_handles(ViewerContext* ctx);
  void build_input_handles(ViewerContext* ctx);
  void add_draw_handle(ViewerContext* ctx);

  // Errors and messages. error() sets the node's error text (not a dialog).
  void error(const char* fmt, ...);
  void warning(const char* fmt, ...);
  // A dialog: '!' error, '?' question (the answer is returned: 1 yes,
  // 0 no), 'i' information. Without a host the answer is 0.
  static int message_f(char type, const char* fmt, ...);

  // Progress of a long operation on this node's progress bar.
  void progressMessage(const char* fmt, ...);
  void progressFraction(double fraction, int status = 0);
  bool cancelled() const;
  bool aborted() const;
  void abort() const;
  void cancel() const;

  // Host scripting. Each script_command takes the script lock once;
  // script_unlock releases it once.
  static bool script_command(const char* text, bool python = true, bool eval = true);
  static const char* script_result(bool python = true);
  static void script_unlock();

  // ---- Host side ----
  void setOutputContextForHost(const OutputContext& context) { context_ = context; }
  // Forgets the resolved input ops; they are resolved again from the
  // node's connections and inputContext() on use.
  void refreshInputs();

 private:
  Node* node_;
  OutputContext context_;
  // Resolves flat input i (its op, or null) and caches it.
  Op* resolveInput(int flatIndex) const;

  // Per flat input: the resolved op, whether it is resolved, and the input
  // number it is a copy of.
  mutable std::vector<Op*> inputs_;
  mutable std::vector<unsigned char> resolved_;
  std::vector<int> inputOf_;
  std::vector<int> firstOf_;  // flat index of copy 0 of each input
  Hash hash_;
  bool valid_ = false;
  std::uint64_t validatedInPass_ = 0;
};

// The free form of Op::script_unlock.
void script_unlock();

}  // namespace DD::Image
