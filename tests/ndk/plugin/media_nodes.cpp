// Test nodes for images, geometry and viewer drawing.
#include <GL/gl.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ndk/ConvertibleToIop.h"
#include "ndk/GeoOp.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/ViewerContext.h"
#include "tests/ndk/plugin/media_probe.h"

namespace ndktest {
namespace {

using namespace DD::Image;

// 1 - v in every channel of input 0.
class InvertOp : public Iop {
 public:
  using Iop::Iop;
  const char* Class() const override { return "NdkInvert"; }
  // The base call fills the row from input 0 first, because the loop then inverts those samples in
  // place over the half-open span x to r. A sample of 0.25 becomes 0.75. The counter goes up once
  // per call, before any work is done.
  void engine(int y, int x, int r, const ChannelSet& channels, Row& row) override {
    ++rows;
    Iop::engine(y, x, r, channels, row);
    for (Channel c : channels) {
      float* p = row.writable(c);
      for (int i = x; i < r; ++i) p[i] = 1.0f - p[i];
    }
  }
  int rows = 0;
};

// Passes input 0 through.
class PassOp : public NoIop {
 public:
  using NoIop::NoIop;
  const char* Class() const override { return "NdkPass"; }
};

// Doubles input 0, a whole stripe at a time.
class PlanarOp : public PlanarIop {
 public:
  using PlanarIop::PlanarIop;
  const char* Class() const override { return "NdkPlanar"; }
  // Fetches the input over the same box, channels and packing as the output plane, so one (x, y,
  // c) addresses the same sample in both. The top b.t and right b.r are exclusive. An input value
  // of 0.4 is written as 0.8.
  void renderStripe(ImagePlane& plane) override {
    ++stripes;
    Iop* in = iopInput(0);
    // An unconnected input falls back to the default input for this context, so the fetch below
    // has an op to call.
    if (!in) in = Iop::default_input(outputContext());
    ImagePlane src(plane.bounds(), plane.packed(), plane.channels(), plane.nComps());
    in->fetchPlane(src);
    const Box& b = plane.bounds();
    for (int y = b.y; y < b.t; ++y)
      for (int x = b.x; x < b.r; ++x)
        for (int c = 0; c < plane.nComps(); ++c) plane.writableAt(x, y, c) = 2.0f * src.at(x, y, c);
  }
  int stripes = 0;
};

// Aborts its node when asked for row "abort_row"; otherwise passes through.
class AbortRowOp : public Iop {
 public:
  using Iop::Iop;
  const char* Class() const override { return "NdkAbortRow"; }
  void knobs(Knob_Closure& f) override { IntKnob(f, &abortRow_, "abort_row"); }
  void engine(int y, int x, int r, const ChannelSet& channels, Row& row) override {
    // Counted before the row is compared, so the row that aborts is included in the total.
    ++rows;
    if (y == abortRow_) abort();
    Iop::engine(y, x, r, channels, row);
  }
  int rows = 0;

 private:
  int abortRow_ = 10;
};

// Moves every point by "dx" along x.
class OffsetOp : public ModifyGeo {
 public:
  using ModifyGeo::ModifyGeo;
  const char* Class() const override { return "NdkOffset"; }
  void knobs(Knob_Closure& f) override {
    // The base class declares its own knobs first; without this call they would be missing from
    // the node.
    GeoOp::knobs(f);
    FloatKnob(f, &dx_, "dx");
  }
  void modify_geometry(int obj, Scene&, GeometryList& out) override {
    ++calls;
    // Taken on each call, so the probe reports the mask of the latest modification, not a running
    // union.
    mask = rebuild_mask();
    PointList* p = out.writable_points(obj);
    // Adds to the x already in the list, so with the default dx of 1 a point at x = 2 ends at 3.
    for (auto& v : *p) v.x += dx_;
  }
  int calls = 0;
  unsigned mask = 0;

 private:
  float dx_ = 1.0f;
};

// Makes three points and two triangles, one naming point 5.
class BadPrimsOp : public SourceGeo {
 public:
  using SourceGeo::SourceGeo;
  const char* Class() const override { return "NdkBadPrims"; }
  void create_geometry(Scene&, GeometryList& out) override {
    // Clears what an earlier run left, so object 0 is built afresh instead of gaining more
    // primitives.
    out.delete_objects();
    out.add_object(0);
    *out.writable_points(0) = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    out.add_primitive(0, new Polygon(0, 1, 2));
    out.add_primitive(0, new Polygon(0, 1, 5));
  }
};

// One log shared by the three handle callbacks. The static is built on first use and keeps its
// address, so a pointer to it stays good; nothing here empties it, so entries pile up until the
// holder of that pointer clears them.
std::vector<std::string>& drawEvents() {
  static std::vector<std::string> events;
  return events;
}

const char* eventName(int e) {
  switch (e) {
    case PUSH:
      return "push";
    case DRAG:
      return "drag";
    case RELEASE:
      return "release";
    case MOVE:
      return "move";
    case KEY:
      return "key";
    // Events without a case above, drawing passes among them, are logged as "draw".
    default:
      return "draw";
  }
}

// Reads a switch from the op that owns the knob. A knob with no op, or an op with no knob of that
// name, counts as off.
bool flagOf(Knob* k, const char* name) {
  Knob* b = k->op() ? k->op()->knob(name) : nullptr;
  return b && b->get_value() != 0.0;
}

// Logs before the throw, so a failing callback still leaves its entry, such as "point 1 push". The
// result tells whether the event was taken, which is yes unless "points_decline" is set.
bool pointHandle(ViewerContext* ctx, Knob* k, int index) {
  drawEvents().push_back("point " + std::to_string(index) + " " + eventName(ctx->event()));
  if (flagOf(k, "throw_in_callback")) throw std::runtime_error("handle callback failed");
  return !flagOf(k, "points_decline");
}

bool areaHandle(ViewerContext* ctx, Knob* k, int index) {
  drawEvents().push_back("area " + std::to_string(index) + " " + eventName(ctx->event()));
  // Mouse moves are taken whatever the switch says; other events are taken only while
  // "area_takes_push" is on.
  return ctx->event() == MOVE || flagOf(k, "area_takes_push");
}

bool keyHandle(ViewerContext* ctx, Knob*, int index) {
  // The key value is appended for every event, not just for key presses, so these entries have
  // four words where the others have three.
  drawEvents().push_back("keyarea " + std::to_string(index) + " " + eventName(ctx->event()) + " " +
                         std::to_string(ctx->key_));
  return ctx->event() == KEY;
}

// Two point handles at (100, 100) and (104, 100), a mouse area and a key
// area; draws no pixels.
class PointsKnob : public Knob {
 public:
  PointsKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}
  const char* Class() const override { return "PointsKnob"; }
  bool build_handle(ViewerContext*) override { return true; }
  void draw_handle(ViewerContext* ctx) override {
    // Both points share one callback and differ by the index passed to it, which is how the log
    // tells them apart though they lie only 4 units from each other.
    make_handle(0, ctx, pointHandle, 0, 100.0f, 100.0f);
    make_handle(0, ctx, pointHandle, 1, 104.0f, 100.0f);
    make_handle(20, ctx, areaHandle, 0);
    make_handle(22, ctx, keyHandle, 0);
  }
};

// Holds the matrix in OpenGL's column-major order, with the translation in elements 12 to 14. It
// is all zeros until drawLine first runs, and each later call overwrites it.
float lastModelview[16];

// Draws a green line from (50, 200.5) to (250, 200.5) in model coordinates.
void drawLine(void* data, Node*, ViewerContext* ctx) {
  auto* op = static_cast<Op*>(data);
  // Captured ahead of the event test, so passes that draw nothing record their matrix too.
  glGetFloatv(GL_MODELVIEW_MATRIX, lastModelview);
  if (ctx->event() != DRAW_LINES) return;
  const bool leak = op->knob("leak_state") && op->knob("leak_state")->get_value() != 0.0;
  // Saves colour and line width for the matching pop below. In leak mode both calls are skipped,
  // so green and a width of 3 remain set after the return.
  if (!leak) glPushAttrib(GL_CURRENT_BIT | GL_LINE_BIT);
  glLineWidth(leak ? 3.0f : 1.0f);
  glColor3f(0.0f, 1.0f, 0.0f);
  glBegin(GL_LINES);
  glVertex2f(50.0f, 200.5f);
  glVertex2f(250.0f, 200.5f);
  glEnd();
  if (!leak) glPopAttrib();
  // One more piece of state left behind, by kind.
  const int kind = op->knob("leak_kind") ? static_cast<int>(op->knob("leak_kind")->get_value()) : 0;
  // Runs after the pop and does not depend on "leak_state", so the chosen change outlives this
  // function either way. Kind 10 leaves an extra entry on the attribute stack instead of a changed
  // value; kind 0 leaves nothing.
  switch (kind) {
    case 1: glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); break;
    case 2: glDepthFunc(GL_ALWAYS); break;
    case 3: glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); break;
    case 4: glColorMask(GL_FALSE, GL_TRUE, GL_TRUE, GL_TRUE); break;
    case 5: glStencilMask(0x0F); break;
    case 6: glEnable(GL_STENCIL_TEST); break;
    case 7: glEnable(GL_SCISSOR_TEST); break;
    case 8: glViewport(0, 0, 10, 10); break;
    case 9: glBindTexture(GL_TEXTURE_2D, 7); break;
    case 10: glPushAttrib(GL_ENABLE_BIT); break;
    case 11: glDepthMask(GL_FALSE); break;
    default: break;
  }
}

class DrawOp : public NoIop {
 public:
  using NoIop::NoIop;
  const char* Class() const override { return "NdkDraw"; }
  void knobs(Knob_Closure& f) override {
    // The knob object is created only in the make pass; other passes give null and the same name.
    CustomKnob(f, f.makeKnobs() ? new PointsKnob(&f, "points") : nullptr, "points");
    // The names of these switches are looked up as strings by drawLine and flagOf, so renaming one
    // here would silently turn it off there.
    BoolKnob(f, &leak_, "leak_state");
    IntKnob(f, &leakKind_, "leak_kind");
    BoolKnob(f, &areaTakes_, "area_takes_push");
    BoolKnob(f, &decline_, "points_decline");
    BoolKnob(f, &throw_, "throw_in_callback");
  }
  int doAnyHandles(ViewerContext*) override { return 3; }
  void build_handles(ViewerContext* ctx) override {
    // Sets up the handles of the knobs, PointsKnob included, before the op adds its own line. The
    // op itself is passed as the data that drawLine casts back.
    build_knob_handles(ctx);
    ctx->add_draw_handle(drawLine, this, node());
  }

 private:
  bool leak_ = false;
  int leakKind_ = 0;
  bool areaTakes_ = false;
  bool decline_ = false;
  bool throw_ = false;
};

// A non-image op that the host shows through an "NdkPass" helper.
class ConvertibleOp : public Op, public ConvertibleToIop {
 public:
  using Op::Op;
  const char* Class() const override { return "NdkConvertible"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  // Must match the name under which PassOp is registered below.
  const char* conversionHelperNodeClass() const override { return "NdkPass"; }
  const Format* convertibleFormat() const override { return nullptr; }
};

Op* makeConvertible(Node* n) { return new ConvertibleOp(n); }
const Op::Description convertibleDescription("NdkConvertible", "test", makeConvertible);

Op* makeInvert(Node* n) { return new InvertOp(n); }
Op* makePass(Node* n) { return new PassOp(n); }
Op* makePlanar(Node* n) { return new PlanarOp(n); }
Op* makeAbortRow(Node* n) { return new AbortRowOp(n); }
Op* makeOffset(Node* n) { return new OffsetOp(n); }
Op* makeBadPrims(Node* n) { return new BadPrimsOp(n); }
Op* makeDraw(Node* n) { return new DrawOp(n); }

// Constructing these static objects registers the nodes when the plug-in is loaded. Each name must
// equal the string its op returns from Class().
const Op::Description invertDescription("NdkInvert", "test", makeInvert);
const Op::Description passDescription("NdkPass", "test", makePass);
const Op::Description planarDescription("NdkPlanar", "test", makePlanar);
const Op::Description abortRowDescription("NdkAbortRow", "test", makeAbortRow);
const Op::Description offsetDescription("NdkOffset", "test", makeOffset);
const Op::Description badPrimsDescription("NdkBadPrims", "test", makeBadPrims);
const Op::Description drawDescription("NdkDraw", "test", makeDraw);

// Finds the counter by the op's real type. Null or an op of another type gives -1, which differs
// from 0, a node that has not run yet.
int engineRows(Op* op) {
  if (auto* i = dynamic_cast<InvertOp*>(op)) return i->rows;
  if (auto* a = dynamic_cast<AbortRowOp*>(op)) return a->rows;
  return -1;
}
int stripes(Op* op) {
  auto* p = dynamic_cast<PlanarOp*>(op);
  return p ? p->stripes : -1;
}
int modifyCalls(Op* op) {
  auto* o = dynamic_cast<OffsetOp*>(op);
  return o ? o->calls : -1;
}
// Here 0 is ambiguous: it can mean another type of op, or an offset node that has not modified
// anything yet.
unsigned lastMask(Op* op) {
  auto* o = dynamic_cast<OffsetOp*>(op);
  return o ? o->mask : 0u;
}
std::vector<std::string>* events() { return &drawEvents(); }

// The initialisers follow the field order of MediaProbe. The first three functions have the same
// signature, so swapping them would still compile.
const MediaProbe probe{engineRows, stripes, modifyCalls, lastMask, events};

}  // namespace
}  // namespace ndktest

// C linkage keeps the symbol name plain for lookup by name, and default visibility exports it even
// when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const ndktest::MediaProbe* ndktest_media_probe() {
  return &ndktest::probe;
}

extern "C" __attribute__((visibility("default"))) const float* ndktest_last_modelview() {
  return ndktest::lastModelview;
}
