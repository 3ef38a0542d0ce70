#pragma once

#include <map>
#include <string>
#include <vector>

#include "ndk/Channel.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"

namespace DD::Image {

class Op;
class Node;

// The argument of Op::knobs(): the host runs knobs() on every op copy in
// one of three passes. In the make pass (the node's first op) declarations
// create the knobs, taking their defaults from the storage; in the bind
// pass (later copies) they return the existing knob and record the copy's
// storage; in the store pass they write the knob values at the copy's
// frame into the storage, EARLY_STORE knobs before knobs() even runs.
class Knob_Closure {
 public:
  enum class Pass { Make, Bind, Store };

  Knob_Closure(Node* node, Op* op, Pass pass) : node_(node), op_(op), pass_(pass) {}

  bool makeKnobs() const { return pass_ == Pass::Make; }
  Pass pass() const { return pass_; }
  // The knob declared last in this pass (SetFlags and friends target it).
  Knob* lastMadeKnob() const { return last_; }
  Op* op() const { return op_; }
  Node* node() const { return node_; }

  // Declares one knob. `make` creates it (make pass, or late in a later
  // pass when no knob matches, with a diagnostic). Returns the knob.
  template <typename Make>
  Knob* declare(const char* name, void* storage, Make make) {
    Knob* k = find(name);
    bool created = false;
    if (!k) {
      k = make();
      created = true;
    }
    return finish(k, storage, created);
  }
  // Adopts an already made knob (custom knobs).
  Knob* adopt(const char* name, Knob* made);
  // Whether the knob last declared was created in this pass: the helpers
  // below only change knobs that were just made.
  bool lastWasMade() const { return lastMade_; }

 private:
  Knob* find(const char* name);
  Knob* finish(Knob* k, void* storage, bool created);

  Node* node_;
  Op* op_;
  Pass pass_;
  Knob* last_ = nullptr;
  bool lastMade_ = false;
  std::map<std::string, int> occurrences_;
  int unnamed_ = 0;
};

// Helpers on the knob declared last; they act when it was just made.
void SetFlags(Knob_Closure& f, Knob::FlagMask flags);
void ClearFlags(Knob_Closure& f, Knob::FlagMask flags);
void Tooltip(Knob_Closure& f, const char* text);
void SetRange(Knob_Closure& f, double min, double max);

// Knob type numbers where the host's numbering is known.
enum KnobTypeId {
  kPinKnob = 21,  // a custom knob declared with this type
  kPyScriptKnob = 22,
  kSpacerKnob = 25,
  kTextKnob = 26,
  kButtonKnob = 32,
  kDividerKnob = 76,
};

// Declarations. Storage pointers belong to the declaring op copy; names
// and labels may be null where noted. Each returns the knob.
Knob* TextKnob(Knob_Closure& f, const char* text, const char* name = nullptr,
               const char* label = nullptr);
Knob* SpacerKnob(Knob_Closure& f, int width);
Knob* ButtonKnob(Knob_Closure& f, const char* name, const char* label = nullptr);
Knob* PyScriptKnob(Knob_Closure& f, const char* script, const char* name,
                   const char* label = nullptr);
Knob* DividerKnob(Knob_Closure& f, const char* label = nullptr);
Knob* BoolKnob(Knob_Closure& f, bool* storage, const char* name, const char* label = nullptr);
Knob* IntKnob(Knob_Closure& f, int* storage, const char* name, const char* label = nullptr);
Knob* FloatKnob(Knob_Closure& f, float* storage, const char* name, const char* label = nullptr);
Knob* DoubleKnob(Knob_Closure& f, double* storage, const char* name, const char* label = nullptr);
// `items` is null-terminated.
Knob* EnumerationKnob(Knob_Closure& f, int* storage, const char* const* items, const char* name,
                      const char* label = nullptr);
Knob* ColorKnob(Knob_Closure& f, float* storage3, const char* name, const char* label = nullptr);
Knob* AColorKnob(Knob_Closure& f, float* storage4, const char* name, const char* label = nullptr);
Knob* ArrayKnob(Knob_Closure& f, float* storage, int width, int height, const char* name,
                const char* label = nullptr);
Knob* XYZKnob(Knob_Closure& f, const char* name, const char* label = nullptr);
Knob* AxisKnob(Knob_Closure& f, const char* name, const char* label = nullptr);
Knob* FileKnob(Knob_Closure& f, const char** storage, const char* name, const char* label = nullptr);
Knob* StringKnob(Knob_Closure& f, std::string* storage, const char* name,
                 const char* label = nullptr);
Knob* FormatKnob(Knob_Closure& f, FormatPair* storage, const char* name,
                 const char* label = nullptr);
Knob* RangeKnob(Knob_Closure& f, float* storage2, const char* name, const char* label = nullptr);
Knob* InputChannelSetKnob(Knob_Closure& f, ChannelSet* storage, int input, const char* name,
                          const char* label = nullptr);
Knob* TabKnob(Knob_Closure& f, const char* label);
// closed: the group starts folded (value 2 in the host's terms).
Knob* BeginGroup(Knob_Closure& f, const char* name, const char* label = nullptr,
                 bool closed = false);
Knob* EndGroup(Knob_Closure& f);
Knob* BeginToolbar(Knob_Closure& f, const char* name, const char* label = nullptr,
                   int position = 16);
Knob* EndToolbar(Knob_Closure& f);
Knob* TableKnob(Knob_Closure& f, const char* name, const char* label = nullptr);
Knob* MetaKeyFrameKnob(Knob_Closure& f, const char* name, const char* label = nullptr,
                       int options = 0);
// Adopts `madeOrNull` in the make pass (the plug-in constructs it only
// when f.makeKnobs()); returns the existing knob in the other passes.
Knob* CustomKnob(Knob_Closure& f, Knob* madeOrNull, const char* name, void* data = nullptr,
                 int type = 0);

}  // namespace DD::Image
