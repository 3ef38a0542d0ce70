/*
 * Evaluates one copy of a node at one output context: it finds the upstream ops lazily, hashes
 * what the op depends on, and runs _validate only when that hash changed or the op was
 * invalidated. refreshInputs lays out a flat table of inputs, input() fills its entries on first
 * use through resolveInput, and validate() walks them depth first, folding their hashes into its
 * own. The class registry, the ops in error, the script lock depth and the last script result are
 * shared by the process, while the current validation pass belongs to a thread.
 */
#include "ndk/Op.h"
#include "ndk/OpError.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <mutex>
#include <unordered_set>

#include "ndk/Backend.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/detail/format.h"

namespace DD::Image {
namespace {

// Built at the latest inside the first Description's constructor, so it is ready for statics of
// any translation unit and is destroyed after them, when their destructors still use it.
std::vector<const Op::Description*>& registry() {
  static std::vector<const Op::Description*> descriptions;
  return descriptions;
}

int& lockDepth() {
  static int depth = 0;
  return depth;
}

std::string& lastResult() {
  static std::string result;
  return result;
}

}  // namespace

Op::Description::Description(const char* name, const char* buildStamp, Constructor create)
    : name_(name ? name : ""), buildStamp_(buildStamp ? buildStamp : ""), create_(create) {
  registry().push_back(this);
}

Op::Description::~Description() {
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

const Op::Description* Op::Description::find(const std::string& name) {
  const auto& r = registry();
  // Newest first: of two descriptions with one name the later registration wins, and the earlier
  // one is found again once the later is destroyed.
  for (auto it = r.rbegin(); it != r.rend(); ++it)
    if (name == (*it)->name()) return *it;
  return nullptr;
}

std::vector<const Op::Description*> Op::Description::all() { return registry(); }

namespace {

// The op copies that reported an error since their last validation.
std::mutex& errorsMutex() {
  // Held by markError and opHasError, the two places that touch the set, so ops on different
  // threads can report errors at once.
  static std::mutex m;
  return m;
}
std::unordered_set<const Op*>& opsInError() {
  static std::unordered_set<const Op*> s;
  return s;
}
void markError(const Op* op, bool on) {
  std::lock_guard<std::mutex> lock(errorsMutex());
  if (on)
    opsInError().insert(op);
  else
    opsInError().erase(op);
}

}  // namespace

bool opHasError(const Op& op) {
  std::lock_guard<std::mutex> lock(errorsMutex());
  return opsInError().count(&op) != 0;
}

Op::Op(Node* node) : node_(node) {}

// The error set is keyed by address. An op that stayed in it after its end would make a new op at
// the same address look as if it had failed.
Op::~Op() { markError(this, false); }

bool Op::test_input(int, Op*) const { return true; }

Op* Op::default_input(int) const { return nullptr; }

const char* Op::input_label(int, char*) const { return ""; }

int Op::split_input(int) const { return 1; }

// The caller keeps `scratch` alive for as long as it uses the result, so an override can fill it
// and return a reference to it; the default has no need of it.
const OutputContext& Op::inputContext(int, int, OutputContext&) const { return context_; }

const OutputContext* Op::inputUIContext(int, OutputContext&) const { return nullptr; }

void Op::_validate(bool) {}

void Op::append(Hash&) {}

Knob* Op::knob(const char* name) const { return node_ && name ? node_->knob(name) : nullptr; }

bool Op::panel_visible() const { return node_ && node_->panelVisible(); }

bool Op::node_selected() const { return node_ && node_->selected(); }

bool Op::node_disabled() const { return node_ && node_->disabled(); }

const OutputContext& Op::uiContext() const { return ndk::uiContext(); }

void Op::gotoContext(const OutputContext& context, bool update) {
  context_ = context;
  ndk::backend()->gotoContext(this, context.frame(), update);
  if (node_ && node_->uiOp() == this) ndk::backend()->setUiFrame(context.frame());
  // The cached inputs belong to the old context, and invalidate() makes _validate run even if the
  // hash comes out the same at the new one. Both need context_ to be set already.
  refreshInputs();
  invalidate();
  // Stored before validating, so that _validate runs with the knob values of the new frame.
  if (node_) node_->storePass(this);
  if (update) validate(true);
}

// Before the first refreshInputs() the table is empty, so every index gives null.
Op* Op::input(int flatIndex) const {
  if (flatIndex < 0 || flatIndex >= inputs()) return nullptr;
  const auto i = static_cast<size_t>(flatIndex);
  return resolved_[i] ? inputs_[i] : resolveInput(flatIndex);
}

// Takes an input number, not a flat index. It neither reads nor fills the cache behind input(),
// and does not ask inputContext().
Op* Op::node_input(int n, const OutputContext* context) const {
  if (n < 0 || !node_ || n >= node_->inputCount()) return nullptr;
  Node* upstream = node_->input(n);
  if (!upstream) return default_input(n);
  return upstream->opAt(context ? *context : context_);
}

// With splits of 1, 3 and 1 the inputs start at flat 0, 1 and 4, so (1, 2) gives 3. Inputs the
// table does not hold are counted from split_input() instead. The offset is not checked against
// the split.
int Op::inputNumber(int n, int offset) const {
  if (n >= 0 && n < static_cast<int>(firstOf_.size())) return firstOf_[static_cast<size_t>(n)] + offset;
  int flat = 0;
  for (int i = 0; i < n; ++i) flat += std::max(1, split_input(i));
  return flat + offset;
}

// Only lays out the table and looks up no op. Splits of 2 and 3 give inputOf_ 0 0 1 1 1 and
// firstOf_ 0 2.
void Op::refreshInputs() {
  inputs_.clear();
  resolved_.clear();
  inputOf_.clear();
  firstOf_.clear();
  if (!node_) return;
  const int count = node_->inputCount();
  for (int n = 0; n < count; ++n) {
    firstOf_.push_back(static_cast<int>(inputOf_.size()));
    // A split below 1 counts as 1, so each input has a copy 0 for validate() to check.
    const int split = std::max(1, split_input(n));
    inputOf_.insert(inputOf_.end(), static_cast<size_t>(split), n);
  }
  inputs_.assign(inputOf_.size(), nullptr);
  resolved_.assign(inputOf_.size(), 0);
}

// The index must be in range; input() checks it. With splits of 2 and 3, flat index 4 is input 1,
// copy 4 - 2 = 2.
Op* Op::resolveInput(int flatIndex) const {
  const auto i = static_cast<size_t>(flatIndex);
  const int n = inputOf_[i];
  const int k = flatIndex - firstOf_[static_cast<size_t>(n)];
  Node* upstream = node_ ? node_->input(n) : nullptr;
  Op* op = nullptr;
  if (upstream) {
    OutputContext scratch;
    const OutputContext& context = inputContext(n, k, scratch);
    // The previous copy of the same input at the same context is the same op.
    if (k > 0 && resolved_[i - 1] && inputs_[i - 1] &&
        inputs_[i - 1]->outputContext() == context && inputs_[i - 1]->node() == upstream)
      op = inputs_[i - 1];
    else
      op = upstream->opAt(context);
  } else {
    op = default_input(n);
  }
  // A null result is cached too: resolved_ is what tells "no op" from "not looked up yet".
  inputs_[i] = op;
  resolved_[i] = 1;
  return op;
}

namespace {

// Validation passes: the outermost validate() on a thread opens a pass, and
// an op validated in the current pass is not validated again in it, so a
// graph that shares upstream ops costs one validation per op, not one per
// path.
std::atomic<std::uint64_t> lastPass{0};
// Ids come from one shared counter, so passes on different threads never share an id. The first is
// 1, which leaves 0 in an op to mean "never validated".
thread_local std::uint64_t currentPass = 0;
thread_local int validateDepth = 0;

class ValidatePass {
 public:
  ValidatePass() {
    if (validateDepth++ == 0) currentPass = ++lastPass;
  }
  // Runs on an exception as well; otherwise the depth would stay above zero and the thread would
  // never open a new pass.
  ~ValidatePass() { --validateDepth; }
  ValidatePass(const ValidatePass&) = delete;
  ValidatePass& operator=(const ValidatePass&) = delete;
  std::uint64_t id() const { return currentPass; }
};

}  // namespace

void Op::validate(bool forReal) {
  const ValidatePass pass;
  // An op invalidated later in the same pass therefore waits for the next pass to run again.
  if (validatedInPass_ == pass.id()) return;
  // Marked before the inputs: were the graph ever cyclic, the walk would
  // still end.
  validatedInPass_ = pass.id();
  Hash h;
  h.append(Class());
  if (node_)
    for (Knob* k : node_->knobs())
      if (!k->flag(Knob::NO_RERENDER)) k->append(h, &context_);
  append(h);
  // An invalidated op asks its inputs for their contexts again: the
  // contexts may follow knobs that changed.
  if (!valid_) std::fill(resolved_.begin(), resolved_.end(), 0);
  // An input is validated before its hash is read, because validate() is what brings that hash up
  // to date.
  for (int i = 0; i < inputs(); ++i) {
    Op* in = input(i);
    if (!in) continue;
    in->validate(forReal);
    h.append(in->hash());
  }
  // Leaving here also keeps an error from the last run, which still holds while nothing has
  // changed.
  if (valid_ && h == hash_) return;
  hash_ = h;
  // Valid once _validate has returned: one that throws leaves the op
  // invalid, so the next validation runs it again.
  valid_ = false;
  // Clears this copy's mark and the node's text before the new run, so that what is set afterwards
  // comes from this run.
  markError(this, false);
  if (node_) node_->clearError();
  // Inputs before optional_input() (and minimum_inputs()) must have an op:
  // a connection or a default input. Without one the op reports the input
  // and is not validated.
  const int required = std::min(minimum_inputs(), optional_input());
  // Only copy 0 of each required input is checked. With a minimum of 3 and optional_input() of 1,
  // input 0 alone is required.
  for (int n = 0; n < required; ++n) {
    if (input(inputNumber(n, 0)) != nullptr) continue;
    // The label may point into this buffer, so it has to live until error() has formatted the
    // text. A label "mask" on input 1 gives "input 1 (mask) is not connected".
    char buffer[64] = {0};
    const char* label = input_label(n, buffer);
    error("input %d%s%s%s is not connected", n, label && *label ? " (" : "", label ? label : "",
          label && *label ? ")" : "");
    valid_ = true;  // validated, with its error
    return;
  }
  _validate(forReal);
  valid_ = true;
}

void Op::build_knob_handles(ViewerContext* ctx) {
  if (!node_) return;
  for (Knob* k : node_->knobs())
    if (!k->flag(Knob::NO_HANDLES) && k->build_handle(ctx) && !(ctx && ctx->markKnobHandle(k)))
      k->draw_handle(ctx);
}

// Goes through input(), so it resolves every copy that is still pending.
void Op::build_input_handles(ViewerContext* ctx) {
  for (int i = 0; i < inputs(); ++i)
    if (Op* in = input(i)) in->build_handles(ctx);
}

void Op::add_draw_handle(ViewerContext* ctx) { draw_handle(ctx); }

// The mark is per copy while the text is shared by the node's copies, so opHasError() can tell
// which copy failed. The mark stays until validate() next gets past its hash check or the op is
// destroyed.
void Op::error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = ndk::detail::vformat(fmt, args);
  va_end(args);
  markError(this, true);
  if (node_) node_->setError(text);
}

void Op::warning(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = ndk::detail::vformat(fmt, args);
  va_end(args);
  ndk::backend()->nodeWarning(node_, text);
}

int Op::message_f(char type, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = ndk::detail::vformat(fmt, args);
  va_end(args);
  return ndk::backend()->message(type, text);
}

void Op::progressMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = ndk::detail::vformat(fmt, args);
  va_end(args);
  ndk::backend()->progressMessage(this, text);
}

void Op::progressFraction(double fraction, int status) {
  ndk::backend()->progressFraction(this, fraction, status);
}

bool Op::cancelled() const { return node_ && node_->cancelledFlag(); }

bool Op::aborted() const { return node_ && node_->abortedFlag(); }

void Op::abort() const {
  if (node_) node_->setAborted();
}

void Op::cancel() const {
  if (node_) node_->setCancelled();
}

bool Op::script_command(const char* text, bool python, bool eval) {
  // Taken whether or not the command succeeds, so a failed command needs its script_unlock() too.
  ++lockDepth();
  ndk::Backend::ScriptResult r = ndk::backend()->script(nullptr, text ? text : "", python, eval);
  lastResult() = r.result;
  return r.ok;
}

// The pointer refers to the shared string and holds only until the next script_command() or
// resetScriptLock().
const char* Op::script_result(bool) { return lastResult().c_str(); }

void Op::script_unlock() {
  // Surplus unlocks are ignored, so the depth never goes negative and a later lock still counts.
  if (lockDepth() > 0) --lockDepth();
}

void script_unlock() { Op::script_unlock(); }

}  // namespace DD::Image

namespace ndk {

int scriptLockDepth() { return DD::Image::lockDepth(); }

void resetScriptLock() {
  DD::Image::lockDepth() = 0;
  DD::Image::lastResult().clear();
}

}  // namespace ndk
