/*
 * Runs a node graph in-process and stands in as the backend its ops call, so that a test can drive
 * nodes as a user or a script would. Construction resets process-wide state (main cache, undo
 * stack, change groups, script lock) and installs the host; destruction clears the graph and puts
 * the earlier backend and cache directory back. Value edits pass through userEdit, which wraps
 * them in undo and host-edit brackets and then tells the node its knob changed. Calls coming back
 * from ops end up in logs, in the dialog queue or in the Python runner. The owning list and the
 * creation-order list of nodes must change together, because the second holds plain references
 * into the first.
 */
#include "ndk/testing/TestHost.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/Viewer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "ndk/Image_Cache.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Knobs.h"
#include "ndk/LinkableI.h"
#include "ndk/Script.h"
#include "ndk/Table_KnobI.h"

namespace ndk::testing {

namespace fs = std::filesystem;
using DD::Image::Knob;
using DD::Image::Node;

// Marks `node` as the one Python's nuke.thisNode() means while an action
// runs; top-level actions also reset its cancel and abort flags.
struct TestHost::Dispatch {
  Dispatch(TestHost& host, NodeRef node, bool topLevel) : host(host) {
    // A nested action leaves the flags alone, so a cancel raised during the outer action on the
    // same node stays in force.
    if (topLevel && node) node->resetRunFlags();
    host.current_.push_back(node);
  }
  ~Dispatch() {
    host.current_.pop_back();
    // Waits for the outermost action to end, because an outer action may still be running inside
    // an op copy that a collection would drop.
    if (host.current_.empty()) host.collectCrowdedOpCopies();
  }
  TestHost& host;
};

// ---- Dialogs ----

Dialogs& Dialogs::answer(char type, std::vector<bool> answers) {
  // Repeated calls append, and show() takes answers from the front, so they are used in the order
  // given. Only the queue for '?' is read there.
  auto& q = queue_[type];
  q.insert(q.end(), answers.begin(), answers.end());
  return *this;
}

int Dialogs::show(char type, const std::string& text) {
  // Answers {true, false} followed by three questions give 1, 0 and then the default. Message
  // types other than '?' are logged with answer 0 and use up nothing.
  int answer = 0;
  if (type == '?') {
    auto& q = queue_[type];
    if (!q.empty()) {
      answer = q.front() ? 1 : 0;
      q.erase(q.begin());
    } else {
      answer = defaultYes_ ? 1 : 0;
    }
  }
  log_.push_back({type, text, answer});
  return answer;
}

// ---- Progress ----

Progress& Progress::cancelAtFraction(double f) {
  // The second field picks the effect when the rule fires: true cancels the op, false aborts it.
  rules_.push_back({Kind::Fraction, true, f, 0, {}});
  return *this;
}
Progress& Progress::abortAtFraction(double f) {
  rules_.push_back({Kind::Fraction, false, f, 0, {}});
  return *this;
}
Progress& Progress::cancelAtCall(int n) {
  // Messages and fractions both count as calls, so n = 3 fires on the third event of either kind.
  rules_.push_back({Kind::Call, true, 0.0, n, {}});
  return *this;
}
Progress& Progress::abortAtCall(int n) {
  rules_.push_back({Kind::Call, false, 0.0, n, {}});
  return *this;
}
Progress& Progress::cancelOnMessage(const std::string& regex) {
  rules_.push_back({Kind::Message, true, 0.0, 0, std::regex(regex)});
  return *this;
}
// Drops the hooks as well as the rules; the log and its call count stay.
void Progress::clearRules() {
  rules_.clear();
  hooks_.clear();
}

void Progress::record(DD::Image::Op* op, Event e) {
  // Logged before the rules are checked, so the count includes the event at hand: the first event
  // is call 1.
  log_.push_back(e);
  const int call = static_cast<int>(log_.size());
  for (auto& r : rules_) {
    // A rule fires at most once, so an op that goes on reporting is not stopped again by the same
    // rule.
    if (r.fired) continue;
    bool hit = false;
    switch (r.kind) {
      case Kind::Fraction: hit = !e.isMessage && e.fraction >= r.fraction; break;
      // At or past the call, not just equal: a rule for call 3 added after five events still fires
      // on the sixth.
      case Kind::Call: hit = call >= r.call; break;
      case Kind::Message: hit = e.isMessage && std::regex_search(e.message, r.message); break;
    }
    if (!hit) continue;
    r.fired = true;
    // An event may come without an op; the rule then counts as fired with nothing to stop.
    if (op) r.cancel ? op->cancel() : op->abort();
  }
  // Hooks run after the rules, so a hook that looks at the op sees a cancel or abort this event
  // has just caused.
  for (auto& hook : hooks_) hook(e);
}

// ---- DiskCache ----

DiskCache& DiskCache::setActive(bool on) {
  // The main cache is shared by the whole process, so this setting is not confined to one host.
  DD::Image::Image_Cache::mainCache().setActive(on);
  return *this;
}

DiskCache& DiskCache::failNext(int faults) {
  DD::Image::Image_Cache::mainCache().failNext(faults);
  return *this;
}

DiskCache& DiskCache::corrupt(const DD::Image::Hash& hash) {
  if (!DD::Image::Image_Cache::mainCache().corrupt(hash))
    throw HostError("no cache file to corrupt for the hash");
  return *this;
}

// ---- TestHost ----

TestHost::TestHost() : TestHost(Options{}) {}

TestHost::TestHost(Options options) : options_(std::move(options)), python_(*this) {
  if (options_.cacheDirectory.empty()) {
    // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the real path. A
    // failure throws before any of the process-wide state below is touched.
    std::string pattern = (fs::temp_directory_path() / "ndk_cache_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw HostError("cannot make a cache directory");
    diskCache_.directory_ = pattern;
    ownsCacheDirectory_ = true;
  } else {
    // A directory given by the caller is not marked as owned, so the destructor leaves it and its
    // files in place.
    diskCache_.directory_ = options_.cacheDirectory;
  }
  auto& cache = DD::Image::Image_Cache::mainCache();
  // Directory and backend are read before they are replaced, since the destructor needs the
  // earlier values.
  previousCacheDirectory_ = cache.directory();
  previousBackend_ = installedBackend();
  cache.resetForHost();
  cache.setDirectory(diskCache_.directory_);
  UndoManager::instance().clear();
  clearChangeGroups();
  resetScriptLock();
  Node::setReuseAddresses(options_.reuseNodeHandles);
  // Installed last, so that calls from ops reach this host only once its cache directory and undo
  // state are set up.
  setBackend(this);
}

TestHost::~TestHost() {
  // The graph goes while this host is still the installed backend, so anything an op reports as it
  // is destroyed still has somewhere to go.
  clearGraph();
  UndoManager::instance().clear();
  clearChangeGroups();
  resetScriptLock();
  DD::Image::Image_Cache::mainCache().setDirectory(previousCacheDirectory_);
  Node::setReuseAddresses(false);
  // If another backend has been installed since, it stays. With hosts nested, the inner one hands
  // back to the outer, and the outer to whatever came before it.
  if (installedBackend() == this) setBackend(previousBackend_);
  if (ownsCacheDirectory_) {
    // The error code overload keeps a file system failure from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(diskCache_.directory_, ec);
  }
}

void TestHost::clearGraph() {
  viewers_.clear();
  for (NodeRef n : order_) forgetSourceBinding(n);
  // Every link between nodes is cut before the first node is destroyed, so no node is left with an
  // input that is already gone.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it)
    for (auto& n : owned_) n->forgetInput(*it);
  // Emptied before the nodes are destroyed, so a lookup by name made meanwhile cannot return a
  // dying node.
  order_.clear();
  // Downstream first, so no node outlives what points at it.
  while (!owned_.empty()) owned_.pop_back();
}

void TestHost::loadPlugin(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. The handle is
  // never closed, so the plug-in's code stays loaded for the nodes made from it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw HostError("cannot load plug-in \"" + path + "\": " + (why ? why : "unknown error"));
  }
}

std::string TestHost::uniqueName(const std::string& base) const {
  // Takes the lowest free number: with Blur1 and Blur3 in the graph, the base "Blur" gives Blur2.
  // The name of a deleted node can therefore come back.
  for (int i = 1;; ++i) {
    const std::string name = base + std::to_string(i);
    if (!node(name)) return name;
  }
}

NodeRef TestHost::createNode(const std::string& className, const std::string& name) {
  const auto* d = DD::Image::Op::Description::find(className);
  if (!d) throw CreationFailed("no node class \"" + className + "\" is registered");
  // Names must be unique because lookups and script inputs go by name and node() returns the first
  // match.
  if (!name.empty() && node(name)) throw CreationFailed("a node named \"" + name + "\" exists");
  Node::Options o;
  o.extraOpCopies = options_.extraOpCopies;
  std::unique_ptr<Node> n;
  try {
    n = Node::create(*d, name.empty() ? uniqueName(className) : name, o);
  } catch (const std::exception& e) {
    // Any standard exception becomes CreationFailed, which loadScript catches so that it can skip
    // one node and carry on with the rest.
    throw CreationFailed("creating \"" + className + "\" failed: " + e.what());
  }
  // Taken before the move below, which leaves n empty.
  NodeRef ref = n.get();
  owned_.push_back(std::move(n));
  order_.push_back(ref);
  return ref;
}

void TestHost::deleteNode(NodeRef node) {
  // Everything that refers to the node is cleaned up first; removing it from owned_ comes last
  // because that destroys it.
  viewers_.erase(node);
  forgetSourceBinding(node);
  for (auto& n : owned_) n->forgetInput(node);
  order_.erase(std::remove(order_.begin(), order_.end(), node), order_.end());
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(), [&](auto& p) { return p.get() == node; }),
               owned_.end());
}

NodeRef TestHost::node(const std::string& name) const {
  for (NodeRef n : order_)
    if (n->name() == name) return n;
  return nullptr;
}

namespace {

// Whether `target` is `from` or lies upstream of it.
bool reaches(NodeRef from, NodeRef target) {
  // Depth-first walk up the inputs. A node reaches itself, which is how connecting a node to its
  // own input gets refused.
  std::vector<NodeRef> stack{from};
  std::set<NodeRef> seen;
  while (!stack.empty()) {
    NodeRef n = stack.back();
    stack.pop_back();
    if (n == target) return true;
    // A node feeding several branches is expanded once; otherwise each diamond in the graph would
    // multiply the work.
    if (!seen.insert(n).second) continue;
    for (int i = 0; i < n->inputCount(); ++i)
      if (NodeRef up = n->input(i)) stack.push_back(up);
  }
  return false;
}

}  // namespace

// Returns an empty string when the connection is allowed and the reason when it is not. connect()
// throws that text, while loadScript() records it and goes on.
std::string TestHost::refusedConnection(NodeRef node, int input, NodeRef upstream) const {
  DD::Image::Op* op = node->uiOp();
  // A node without a UI op counts as having no inputs, so the range check below returns and op is
  // not null after it.
  const int maximum = op ? op->maximum_inputs() : 0;
  if (input < 0 || input >= maximum)
    return node->name() + " has no input " + std::to_string(input) + " (it takes " + std::to_string(maximum) + ")";
  if (!upstream) return {};
  // The new link leads from node up to upstream, so it closes a loop exactly when node already
  // lies upstream of upstream. If B reads A, connecting B into A is refused.
  if (reaches(upstream, node))
    return "connecting " + upstream->name() + " to input " + std::to_string(input) + " of " + node->name() +
           " would make a cycle";
  DD::Image::OutputContext scratch;
  // The test uses the upstream op for the context this input asks for, which need not be the
  // upstream node's UI op.
  DD::Image::Op* upstreamOp = upstream->opAt(op->inputContext(input, 0, scratch));
  if (!op->test_input(input, upstreamOp))
    return node->name() + " does not take " + upstream->name() + " at input " + std::to_string(input);
  return {};
}

void TestHost::connect(NodeRef node, int input, NodeRef upstream) {
  const std::string refused = refusedConnection(node, input, upstream);
  if (!refused.empty()) throw HostError(refused);
  node->setInput(input, upstream);
}

void TestHost::disconnect(NodeRef node, int input) { node->setInput(input, nullptr); }

void TestHost::collectCrowdedOpCopies() {
  for (NodeRef n : order_)
    if (n->ops().size() > kMaxOpCopiesPerNode + 1) {  // + 1: the UI op
      // One call collects over the whole graph, so the first crowded node settles it and the loop
      // can stop.
      collectOpCopies();
      return;
    }
}

void TestHost::collectOpCopies() {
  // All nodes are collected before any input is refreshed; in a single pass, an input could be
  // resolved to a copy that a later node then drops.
  for (NodeRef n : order_) n->collectOpCopies();
  // Inputs that pointed at collected copies are resolved again.
  for (NodeRef n : order_)
    for (DD::Image::Op* op : n->ops()) op->refreshInputs();
}

Knob* TestHost::knob(NodeRef node, const std::string& name) const {
  Knob* k = node ? node->knob(name) : nullptr;
  // Throws instead of returning null, so callers use the result unchecked. A null node is reported
  // the same way.
  if (!k) throw HostError("no knob \"" + name + "\" on " + (node ? node->name() : std::string("null")));
  return k;
}

// Callers check their arguments before coming here, so a refused edit opens no undo entry and
// resets no flags. Both brackets are closed on either way out, but the knob-changed call happens
// only when the edit succeeded.
template <typename F>
void TestHost::userEdit(NodeRef node, Knob* knob, bool topLevel, F edit) {
  Dispatch d(*this, node, topLevel);
  UndoManager::instance().beginUserEdit(knob, node->name() + "." + knob->name());
  node->beginHostEdit();
  try {
    edit();
  } catch (...) {
    node->endHostEdit();
    UndoManager::instance().endUserEdit();
    throw;
  }
  node->endHostEdit();
  UndoManager::instance().endUserEdit();
  // Runs after the brackets are closed but with the Dispatch still alive, so a Python callback
  // sees this node as nuke.thisNode().
  node->userKnobChanged(knob);
}

void TestHost::setValue(NodeRef node, const std::string& name, double value, std::optional<double> frame,
                        int channel) {
  Knob* k = knob(node, name);
  if (frame && k->flag(Knob::NO_ANIMATION))
    throw HostError("knob \"" + name + "\" cannot be animated");
  userEdit(node, k, true, [&] {
    // The value passes through the knob's range first, so the knob may end up holding something
    // other than what was passed in.
    const double v = k->clampToRange(value);
    if (frame)
      k->set_value_at(v, *frame, channel);
    else
      k->set_value(v, channel);
  });
}

void TestHost::setKey(NodeRef node, const std::string& name, double frame, int channel) {
  Knob* k = knob(node, name);
  if (k->flag(Knob::NO_ANIMATION)) throw HostError("knob \"" + name + "\" cannot be animated");
  userEdit(node, k, true, [&] { k->set_key(frame, channel); });
}

void TestHost::setText(NodeRef node, const std::string& name, const std::string& text) {
  Knob* k = knob(node, name);
  userEdit(node, k, true, [&] { k->set_text(text.c_str()); });
}

void TestHost::setEnum(NodeRef node, const std::string& name, const std::string& item) {
  Knob* k = knob(node, name);
  auto* e = k->enumerationKnob();
  if (!e) throw HostError("knob \"" + name + "\" is not a menu");
  const auto& items = e->menu();
  const auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end()) throw HostError("menu \"" + name + "\" has no item \"" + item + "\"");
  // The knob stores the item's position: in a menu of a, b, c, choosing c stores 2. With duplicate
  // items the first one wins.
  userEdit(node, k, true, [&] { k->set_value(static_cast<double>(it - items.begin())); });
}

void TestHost::dragAxis(NodeRef node, const std::string& name, const glm::vec3& rotationDeg,
                        const glm::vec3& translation) {
  Knob* k = knob(node, name);
  auto* axis = k->axisKnob();
  if (!axis) throw HostError("knob \"" + name + "\" is not an axis");
  // Both parts are set in one edit, so the node gets a single knob-changed call that already sees
  // the new rotation and translation together.
  userEdit(node, k, true, [&] {
    axis->setRotation(rotationDeg);
    axis->setTranslation(translation);
  });
}

void TestHost::press(NodeRef node, const std::string& name) {
  Knob* k = knob(node, name);
  Dispatch d(*this, node, true);
  // A script button runs its own text as Python; any other knob goes to the node's knob-changed
  // handler. No value is edited, so no undo bracket is opened here.
  if (k->knobType() == DD::Image::kPyScriptKnob) {
    DD::Image::Op::script_command(k->get_text().c_str(), true, false);
    // Pairs with script_command, which leaves the script lock held so its result can be read;
    // without this the lock depth would stay raised.
    DD::Image::Op::script_unlock();
    return;
  }
  node->userKnobChanged(k);
}

void TestHost::pressFromScript(NodeRef node, const std::string& name) {
  Knob* k = knob(node, name);
  // Differs from press() only in being nested: the node's cancel and abort flags keep the state
  // the calling action left them in.
  Dispatch d(*this, node, false);
  if (k->knobType() == DD::Image::kPyScriptKnob) {
    DD::Image::Op::script_command(k->get_text().c_str(), true, false);
    DD::Image::Op::script_unlock();
    return;
  }
  node->userKnobChanged(k);
}

void TestHost::setTextFromScript(NodeRef node, const std::string& name, const std::string& text) {
  Knob* k = knob(node, name);
  userEdit(node, k, false, [&] { k->set_text(text.c_str()); });
}

void TestHost::metaKey(NodeRef node, MetaKey key, double frame) {
  for (Knob* k : node->knobs()) {
    auto* meta = k->metaKeyFrameKnob();
    if (!meta) continue;
    if (!meta->delegate()) throw HostError("the keyframe toolbar of " + node->name() + " has no delegate");
    Dispatch d(*this, node, true);
    // The cast goes through int, so MetaKey and KeyPressed must give matching keys the same
    // numeric values.
    meta->delegate()->metaKeyFrameKeyPressed(
        meta, static_cast<DD::Image::MetaKeyFrameDelegate::KeyPressed>(static_cast<int>(key)),
        static_cast<float>(frame));
    // Only the first keyframe toolbar found on the node gets the key.
    return;
  }
  throw HostError(node->name() + " has no keyframe toolbar");
}

TestHost::TableEdit TestHost::table(NodeRef node, const std::string& name) {
  Knob* k = knob(node, name);
  auto* t = k->tableKnob();
  if (!t) throw HostError("knob \"" + name + "\" is not a table");
  return TableEdit(*this, node, k, t);
}

template <typename F>
TestHost::TableEdit& TestHost::TableEdit::userEdit(int code, std::set<std::pair<int, int>> cells, F edit) {
  // The change record is written inside the edit, before the knob-changed call, so the node's
  // handler can ask what changed. The callers below pass 1 for added or deleted rows, 2 for an
  // edited cell and 3 for a selection.
  host_.userEdit(node_, knob_, true, [&] {
    edit();
    table_->setLastChange(code, cells);
  });
  return *this;
}

TestHost::TableEdit& TestHost::TableEdit::editCell(int row, int column, double value,
                                                   std::optional<double> frame) {
  // A value at a frame is passed as a double, but one without a frame is narrowed to float, so 0.1
  // is stored as the nearest float.
  return userEdit(2, {{row, column}}, [&] {
    if (frame)
      table_->setValueAt(row, column, *frame, value);
    else
      table_->setCellFloat(row, column, static_cast<float>(value));
  });
}

TestHost::TableEdit& TestHost::TableEdit::editText(int row, int column, const std::string& text) {
  return userEdit(2, {{row, column}}, [&] { table_->setCellString(row, column, text); });
}

TestHost::TableEdit& TestHost::TableEdit::selectRows(const std::vector<int>& rows) {
  // Replaces the selection instead of adding to it; an empty list deselects everything.
  return userEdit(3, {}, [&] {
    table_->clearSelection();
    for (int r : rows) table_->selectRow(r, true);
  });
}

TestHost::TableEdit& TestHost::TableEdit::addRow() {
  return userEdit(1, {}, [&] { table_->addRow(-1); });
}

TestHost::TableEdit& TestHost::TableEdit::deleteSelectedRows() {
  return userEdit(1, {}, [&] { table_->deleteSelectedRows(); });
}

void TestHost::openPanel(NodeRef node, bool open) { node->setPanelVisible(open); }

void TestHost::select(NodeRef node, bool selected) { node->setSelected(selected); }

void TestHost::setDisabled(NodeRef node, bool disabled) { node->setDisabled(disabled); }

void TestHost::moveUiOps(double frame) {
  for (NodeRef n : order_) {
    DD::Image::Op* op = n->uiOp();
    // An op already at the frame is skipped, so setting the same frame again invalidates nothing.
    if (!op || op->outputContext().frame() == frame) continue;
    // The context must change before the inputs are refreshed, since they are resolved for the
    // op's own frame. Only UI ops move; other op copies keep their contexts.
    op->setOutputContextForHost(DD::Image::OutputContext(frame));
    op->refreshInputs();
    op->invalidate();
    n->storePass(op);
  }
}

void TestHost::setFrame(double frame) {
  uiFrame_ = frame;
  moveUiOps(frame);
}

void TestHost::play(int first, int last, const std::function<void(int)>& onFrame) {
  playing_ = true;
  const int step = first <= last ? 1 : -1;
  // Both ends are played, in either direction: 5 to 3 visits 5, 4, 3, and equal ends give one
  // frame. Testing before the step means f never goes beyond last.
  for (int f = first;; f += step) {
    setFrame(f);
    if (onFrame) onFrame(f);
    if (f == last) break;
  }
  playing_ = false;
}

DD::Image::Hash TestHost::hashAt(NodeRef node, double frame) {
  Dispatch d(*this, node, false);
  DD::Image::Op* op = node->opAt(DD::Image::OutputContext(frame));
  // Validation comes first because it is what brings the hash up to date. The hash is copied out
  // before the Dispatch ends, as that may collect the op copy.
  op->validate(true);
  return op->hash();
}

std::string TestHost::saveScript() {
  scriptDiagnostics_.clear();
  return writeScript(order_, &scriptDiagnostics_);
}

void TestHost::loadScript(const std::string& text) {
  const std::vector<ScriptNode> parsed = readScript(text);  // throws before touching the graph
  clearGraph();
  UndoManager::instance().clear();
  scriptDiagnostics_.clear();
  auto& undo = UndoManager::instance();
  // Building the graph goes through the same knob and input calls as editing, so undo recording is
  // paused to keep the load off the undo stack; the catch below resumes it on failure.
  undo.setSuspended(true);
  std::vector<std::pair<NodeRef, const ScriptNode*>> made;
  try {
    for (const ScriptNode& sn : parsed) {
      NodeRef n = nullptr;
      try {
        n = createNode(sn.className, sn.name);
      } catch (const CreationFailed& e) {
        // A node that cannot be made is noted and left out. Nodes that name it as an input then
        // get a missing-node diagnostic in the next pass.
        scriptDiagnostics_.push_back(e.what());
        continue;
      }
      made.emplace_back(n, &sn);
      n->beginHostEdit();
      for (const auto& [name, value] : sn.knobs) {
        Knob* k = n->knob(name);
        if (!k) {
          // An unknown knob is recorded as a knob error, and the node's other knobs are still
          // read.
          knobErrors_.push_back({n->name(), name, "no such knob"});
          continue;
        }
        k->from_script(value.c_str());
      }
      n->endHostEdit();
    }
    // Inputs are connected in a second pass, once all nodes exist, because a node may name one
    // that appears later in the script.
    for (auto& [n, sn] : made)
      for (size_t i = 0; i < sn->inputs.size(); ++i) {
        // An empty name keeps an unconnected input's place: the list {"", "Read1"} connects Read1
        // to input 1 and leaves input 0 alone.
        if (sn->inputs[i].empty()) continue;
        NodeRef up = node(sn->inputs[i]);
        const std::string refused =
            up ? refusedConnection(n, static_cast<int>(i), up) : std::string();
        if (up && refused.empty())
          n->setInput(static_cast<int>(i), up);
        else if (up)
          scriptDiagnostics_.push_back(refused);
        else
          scriptDiagnostics_.push_back(n->name() + ": input " + std::to_string(i) + " names missing node \"" +
                                       sn->inputs[i] + "\"");
      }
    for (auto& [n, sn] : made) {
      (void)sn;
      n->storeAll();
    }
  } catch (...) {
    undo.setSuspended(false);
    throw;
  }
  undo.setSuspended(false);
}

bool TestHost::undo() { return UndoManager::instance().undo(); }

bool TestHost::redo() { return UndoManager::instance().redo(); }

const std::vector<UndoManager::Entry>& TestHost::undoEntries() const {
  // Although the method is const, it acts on the shared undo manager: the open entry is sealed
  // before the list is read.
  UndoManager::instance().sealOpen();
  return UndoManager::instance().entries();
}

const std::vector<ChangeGroupRecord>& TestHost::changeGroups() const { return ndk::changeGroups(); }

int TestHost::scriptLockDepth() const { return ndk::scriptLockDepth(); }

std::set<int> TestHost::timelineKeys(NodeRef node) const {
  std::set<int> keys;
  for (Knob* k : node->knobs()) {
    if (k->keyframesDisplayed()) {
      std::set<int> some;
      k->get_key_list(some);
      keys.insert(some.begin(), some.end());
    }
    if (auto* meta = k->metaKeyFrameKnob())
      if (meta->delegate()) {
        std::set<float> frames;
        meta->delegate()->getKeyFrames(meta, frames);
        // The cast drops the fraction, so a key at 12.7 is reported as 12. Converting a float
        // outside int's range is undefined, hence the bounds, and NaN fails both comparisons.
        for (float f : frames)
          if (f > -2147483649.0f && f < 2147483648.0f) keys.insert(static_cast<int>(f));  // int frames only
      }
  }
  return keys;
}

bool TestHost::hasKeyAt(NodeRef node, const std::string& name, double t) const {
  DD::Image::ValueStuffI::ValueStuffArg arg{t};
  return knob(node, name)->value_stuff(DD::Image::ValueStuffI::kIsKeyAt, &arg) != 0;
}

std::vector<DD::Image::LinkableKnobInfo> TestHost::linkableKnobs(NodeRef node, int type) const {
  // The cast of a null op gives null, so a node without a UI op returns an empty list, as does one
  // whose op is not linkable.
  auto* linkable = dynamic_cast<DD::Image::LinkableI*>(node->uiOp());
  if (!linkable) return {};
  return linkable->getLinkableKnobs(type);
}

int TestHost::message(char type, const std::string& text) { return dialogs_.show(type, text); }

Backend::ScriptResult TestHost::script(DD::Image::Op*, const std::string& text, bool python, bool eval) {
  // The op is not passed on; the node a script sees as its own comes from the Dispatch stack.
  return python_.run(text, python, eval);
}

void TestHost::progressMessage(DD::Image::Op* op, const std::string& text) {
  Progress::Event e;
  // The op may be null or belong to no node; the event is then logged under an empty name.
  e.node = op && op->node() ? op->node()->name() : std::string();
  e.isMessage = true;
  e.message = text;
  progress_.record(op, e);
}

void TestHost::progressFraction(DD::Image::Op* op, double fraction, int status) {
  Progress::Event e;
  e.node = op && op->node() ? op->node()->name() : std::string();
  e.fraction = fraction;
  e.status = status;
  progress_.record(op, e);
}

void TestHost::gotoContext(DD::Image::Op* op, double frame, bool update) {
  // Tells a request from the node's UI op apart from one made by another copy. The request is only
  // logged; the UI frame does not move.
  const bool ui = op->node() && op->node()->uiOp() == op;
  gotoLog_.push_back({op->node() ? op->node()->name() : std::string(), frame, update, ui});
}

void TestHost::setUiFrame(double frame) {
  // A frame change asked for by an op has the same effect as the test calling setFrame().
  uiFrame_ = frame;
  moveUiOps(frame);
}

void TestHost::knobError(Knob* knob, const std::string& text) {
  knobErrors_.push_back({knob->node() ? knob->node()->name() : std::string(), knob->name(), text});
}

void TestHost::nodeWarning(Node* node, const std::string& text) {
  warnings_.emplace_back(node ? node->name() : std::string(), text);
}

void TestHost::handle(Knob* knob, int context, DD::Image::ViewerContext* viewer,
                      bool (*callback)(DD::Image::ViewerContext*, Knob*, int), int index, float x, float y, float z,
                      int cursor) {
  // Logged even without a viewer, so a test can check an op's handles without opening one; with a
  // viewer, the handle is registered there as well.
  handles_.push_back({knob->node() ? knob->node()->name() : std::string(), knob->name(), context, index, x, y, z,
                      cursor});
  if (viewer) viewer->registerHandle(knob, context, callback, index, x, y, z, cursor);
}

}  // namespace ndk::testing
