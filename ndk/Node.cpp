/*
 * Runs the life of a graph node and keeps its op copies in step with its knobs. Creation builds
 * the UI op and runs the make and store passes on it; copies for other contexts are built later
 * through a bind pass and their own store pass. A knob change then invalidates the ops and stores
 * the values again, either at once, when the outermost change group closes, or as one more round
 * of a running pass. The counters storing_ and hostEdit_ and the shared group depth decide which.
 */
#include "ndk/Node.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "ndk/Backend.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/UndoManager.h"

namespace ndk {
namespace {

// Shared by the whole process: depth counts the open groups, records gets one entry per outermost
// group, and pending holds the nodes whose store passes wait for that group to close.
struct GroupState {
  int depth = 0;
  std::vector<ChangeGroupRecord> records;
  std::vector<DD::Image::Node*> pending;
};

GroupState& groups() {
  static GroupState state;
  return state;
}

}  // namespace

const std::vector<ChangeGroupRecord>& changeGroups() { return groups().records; }
void clearChangeGroups() { groups().records.clear(); }
int changeGroupDepth() { return groups().depth; }

namespace detail {
// A node about to be deleted must not be flushed by an open group.
void forgetPendingNode(DD::Image::Node* node) {
  auto& p = groups().pending;
  p.erase(std::remove(p.begin(), p.end(), node), p.end());
}
}  // namespace detail

}  // namespace ndk

namespace DD::Image {

KnobChangeGroup::KnobChangeGroup() {
  auto& g = ndk::groups();
  // Only the outermost group starts a record. With two nested groups depth goes 0, 1, 2, and the
  // inner one adds its changes to the record of the outer one.
  if (g.depth++ == 0) g.records.emplace_back();
}

KnobChangeGroup::~KnobChangeGroup() {
  auto& g = ndk::groups();
  if (--g.depth > 0) return;
  std::vector<Node*> pending;
  // The list is emptied before the flush because depth is 0 by now: knob writes made by knobs()
  // during these passes take the direct path instead of joining the list being walked.
  pending.swap(g.pending);
  for (Node* n : pending) {
    n->invalidateAll();
    n->storeAll();
  }
}

namespace {

// Brackets plug-in code run for one node.
struct EnterNode {
  explicit EnterNode(Node* n) : n(n) { ndk::backend()->enterNode(n); }
  ~EnterNode() { ndk::backend()->leaveNode(n); }
  EnterNode(const EnterNode&) = delete;
  EnterNode& operator=(const EnterNode&) = delete;
  Node* n;
};

// Memory blocks of deleted nodes, kept for reuse while on is set. The last block freed is the
// first handed out.
struct Recycler {
  bool on = false;
  std::vector<void*> free;
  ~Recycler() {
    for (void* p : free) ::operator delete(p);
  }
};

Recycler& recycler() {
  static Recycler r;
  return r;
}

}  // namespace

void Node::setReuseAddresses(bool on) {
  auto& r = recycler();
  r.on = on;
  if (on) return;
  for (void* p : r.free) ::operator delete(p);
  r.free.clear();
}

void* Node::operator new(size_t size) {
  auto& r = recycler();
  if (r.on && !r.free.empty()) {
    void* p = r.free.back();
    r.free.pop_back();
    return p;
  }
  return ::operator new(size);
}

void Node::operator delete(void* p) {
  if (!p) return;
  auto& r = recycler();
  if (r.on) {
    r.free.push_back(p);
    return;
  }
  ::operator delete(p);
}

Node::Node(const Op::Description& description, const std::string& name)
    : description_(&description), name_(name), className_(description.name()) {}

std::unique_ptr<Node> Node::create(const Op::Description& description, const std::string& name,
                                   const Options& options) {
  std::unique_ptr<Node> node(new Node(description, name));
  // Declared after node, so if anything below throws, leaveNode runs before the node is destroyed.
  EnterNode enter(node.get());
  Op* op = description.constructor()(node.get());
  if (!op) throw std::runtime_error("the create function of \"" + node->className_ + "\" made no op");
  // Stored at once so that the node owns the op: a throw from knobs() then frees it through the
  // destructor.
  node->uiOp_ = op;
  // The context must be set before the store pass, which evaluates the knobs at it.
  op->setOutputContextForHost(OutputContext(ndk::backend()->uiFrame()));
  node->inputs_.assign(static_cast<size_t>(std::max(0, op->maximum_inputs())), nullptr);
  node->runKnobs(op, static_cast<int>(Knob_Closure::Pass::Make));
  op->refreshInputs();
  node->storePass(op);
  for (int i = 0; i < options.extraOpCopies; ++i) node->makeCopy(op->outputContext());
  return node;
}

Node::~Node() {
  ndk::detail::forgetPendingNode(this);
  ndk::UndoManager::instance().forgetNode(this);
  // Ops go before the knobs, which are deleted last and in reverse order of adoption.
  for (Op* op : copies_) delete op;
  delete uiOp_;
  for (auto it = knobs_.rbegin(); it != knobs_.rend(); ++it) delete *it;
}

Op* Node::newOp(const OutputContext& context) {
  EnterNode enter(this);
  Op* op = description_->constructor()(this);
  if (!op) throw std::runtime_error("the create function of \"" + className_ + "\" made no op");
  op->setOutputContextForHost(context);
  try {
    runKnobs(op, static_cast<int>(Knob_Closure::Pass::Bind));
  } catch (...) {
    // A failed bind pass may already have recorded pointers into this op, so each knob drops them
    // before the op is deleted. The op joins copies_ only after the pass succeeds.
    for (Knob* k : knobs_) k->unbindStorage(op);
    delete op;
    throw;
  }
  copies_.push_back(op);
  op->refreshInputs();
  storePass(op);
  return op;
}

Op* Node::makeCopy(const OutputContext& context) { return newOp(context); }

// Looks for an exact context match, the UI op first, and otherwise builds a copy. The node owns
// the result, which stays valid until collectOpCopies or the node's destruction.
Op* Node::opAt(const OutputContext& context) {
  if (uiOp_ && uiOp_->outputContext() == context) return uiOp_;
  for (Op* op : copies_)
    if (op->outputContext() == context) return op;
  return newOp(context);
}

std::vector<Op*> Node::ops() const {
  std::vector<Op*> all;
  if (uiOp_) all.push_back(uiOp_);
  all.insert(all.end(), copies_.begin(), copies_.end());
  return all;
}

void Node::collectOpCopies() {
  std::vector<Op*> copies;
  copies.swap(copies_);
  for (Op* op : copies) {
    for (Knob* k : knobs_) k->unbindStorage(op);
    delete op;
  }
}

Knob* Node::knob(const std::string& name) const { return name.empty() ? nullptr : matchNamed(name, 0); }

// The node takes ownership and deletes the knob in its destructor. The name is indexed as it is
// now, so it must be set before this call.
void Node::adoptKnob(Knob* knob) {
  knob->setNode(this);
  knobs_.push_back(knob);
  if (knob->name().empty())
    unnamed_.push_back(knob);
  else
    byName_[knob->name()].push_back(knob);
}

// Occurrences count from 0: for a name declared twice, 0 and 1 find the knobs in declaration order
// and 2 gives null.
Knob* Node::matchNamed(const std::string& name, int occurrence) const {
  auto it = byName_.find(name);
  if (it == byName_.end() || occurrence < 0 || occurrence >= static_cast<int>(it->second.size()))
    return nullptr;
  return it->second[static_cast<size_t>(occurrence)];
}

Knob* Node::matchUnnamed(int index) const {
  return index >= 0 && index < static_cast<int>(unnamed_.size()) ? unnamed_[static_cast<size_t>(index)]
                                                                    : nullptr;
}

int Node::inputCount() const { return static_cast<int>(inputs_.size()); }

Node* Node::input(int n) const {
  return n >= 0 && n < inputCount() ? inputs_[static_cast<size_t>(n)] : nullptr;
}

void Node::setInput(int n, Node* upstream) {
  if (n < 0) return;
  // Setting input 4 on a node with 2 inputs grows the list to 5, leaving 2 and 3 unconnected.
  if (n >= inputCount()) inputs_.resize(static_cast<size_t>(n) + 1, nullptr);
  inputs_[static_cast<size_t>(n)] = upstream;
  for (Op* op : ops()) {
    op->refreshInputs();
    op->invalidate();
  }
}

void Node::forgetInput(Node* upstream) {
  bool any = false;
  for (auto& in : inputs_)
    if (in == upstream) {
      in = nullptr;
      any = true;
    }
  if (any)
    for (Op* op : ops()) {
      op->refreshInputs();
      op->invalidate();
    }
}

void Node::setDisabled(bool on) {
  disabled_ = on;
  invalidateAll();
}

void Node::runKnobs(Op* op, int pass) {
  // A knob written from inside knobs() must not start a nested pass: it
  // asks for one more round of storeAll instead.
  struct Depth {
    // A counter with a destructor, so it is restored even when knobs() throws. It is raised in the
    // make and bind passes too.
    explicit Depth(int& d) : d(d) { ++d; }
    ~Depth() { --d; }
    int& d;
  } depth(storing_);
  Knob_Closure f(this, op, static_cast<Knob_Closure::Pass>(pass));
  op->knobs(f);
}

void Node::storePass(Op* op) {
  for (Knob* k : knobs_)
    if (k->flag(Knob::EARLY_STORE))
      if (void* s = k->storageFor(op)) k->store(s, op->outputContext());
  runKnobs(op, static_cast<int>(Knob_Closure::Pass::Store));
}

void Node::storeAll() {
  if (storing_ > 0) {
    storeAgain_ = true;
    return;
  }
  // A knob written by knobs() during the passes asks for one more round;
  // the rounds are bounded so that a plug-in that always writes ends.
  for (int round = 0; round < 4; ++round) {
    storeAgain_ = false;
    for (Op* op : ops()) storePass(op);  // knobs() raises storing_
    if (!storeAgain_) break;
  }
}

void Node::invalidateAll() {
  for (Op* op : ops()) op->invalidate();
}

// The order of the tests matters: a host edit wins over a running pass, and a running pass wins
// over an open group, so a write made by knobs() is never deferred to the group.
void Node::knobValueChanged(Knob* knob) {
  if (hostEdit_ > 0) {
    invalidateAll();
    return;
  }
  if (storing_ > 0) {
    invalidateAll();
    storeAgain_ = true;
    return;
  }
  auto& g = ndk::groups();
  if (g.depth > 0) {
    const std::string id = name_ + "." + knob->name();
    auto& rec = g.records.back().knobs;
    if (std::find(rec.begin(), rec.end(), id) == rec.end()) rec.push_back(id);
    // Records are unique per knob and pending entries per node: ten writes to three named knobs of
    // one node give three records and one flush.
    if (std::find(g.pending.begin(), g.pending.end(), this) == g.pending.end()) g.pending.push_back(this);
    return;
  }
  invalidateAll();
  storeAll();
}

int Node::userKnobChanged(Knob* knob) {
  storeAll();
  const int answer = uiOp_ ? uiOp_->knob_changed(knob) : 0;
  knobChangedLog_.emplace_back(knob ? knob->name() : std::string(), answer);
  // Invalidates after knob_changed, since the plug-in may have altered the op there. A null knob
  // is logged under an empty name.
  invalidateAll();
  return answer;
}

int Node::restoredKnob(Knob* knob) {
  const int answer = uiOp_ ? uiOp_->knob_changed(knob) : 0;
  knobChangedLog_.emplace_back(knob ? knob->name() : std::string(), answer);
  invalidateAll();
  return answer;
}

void Node::addDiagnostic(const std::string& text) {
  diagnostics_.push_back(text);
  ndk::backend()->diagnostic(name_ + ": " + text);
}

}  // namespace DD::Image
