/*
 * Tests the animated pin storage inside a test node that a host loads from a plug-in: editing pins
 * per frame, saving and loading them as script text, undo, and migration of the older pin table.
 * The fixture reaches the storage through the node's op each time it is used, so after a script
 * load only the node handle has to be fetched again. A fake projector gives each surface point a
 * predictable image position, which tells stored positions from projected ones. Edits go through
 * the storage interface, and results are mostly read from the underlying pins and their frames.
 */
#include "pins/pins_storage.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Table_KnobI.h"
#include "ndk/testing/TestHost.h"
#include "pins/projector.h"
#include "tests/pins/plugin/pins_probe.h"

namespace ndk::detail {
// Declared here so that a table knob can be made on its own, without a node or a host, when the
// tests write an older script.
DD::Image::Knob* makeTableKnob(DD::Image::Knob_Closure* f, const char* name, const char* label);
}  // namespace ndk::detail

namespace {

using ndk::testing::TestHost;
using Table = sr::outdated::PointTable;

// Surface point k of the test: corner indices (k, k + 1, k + 2).
hx::SurfacePoint hsp(std::size_t k) {
  // The first corner index doubles as the point's identity: the fake projector computes the
  // position from it, and comparing surface points shows which pin is which after deletions.
  rg::SurfacePoint sp;
  sp.barycentric = {1.0f, 0.0f, 0.0f};
  sp.pointIdxs = {{k, k + 1, k + 2}};
  return hx::detail::convert(sp);
}

// Projects surface point k to (100 k, frame); points with k >= limit can't
// be projected.
class FakeProjector : public sr::Projector {
 public:
  // Above every index used here, so all points project until a test lowers it.
  std::size_t limit = 1000;
  bool getSurfacePoint(double, const rg::SurfacePoint& sp, glm::vec3& out) const override {
    // On failure `out` is left as it was, so a caller that ignored the result would use whatever
    // position it held before.
    if (sp.pointIdxs[0] >= limit) return false;
    out = glm::vec3(100.0f * float(sp.pointIdxs[0]), 0.0f, 0.0f);
    return true;
  }
  cn::scene::Mvp getMvp(double frame) const override {
    cn::scene::Mvp m;
    // The frame goes into the model's y translation, while x comes from the surface point. Point 3
    // at frame 9 is therefore seen at (300, 9), and a projected position reveals the frame it was
    // made for.
    m.model[3][1] = float(frame);
    return m;
  }
};

class PinsStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    host.loadPlugin(PINS_TEST_PLUGIN);
    node = host.createNode("PinsStorageTest", "Pins1");
  }
  // The op is looked up on every call, so no pointer to it outlives a script load. The reference
  // cast throws if the node's op is not a probe.
  pinstest::PinsProbe& probe() { return dynamic_cast<pinstest::PinsProbe&>(*node->uiOp()); }
  sr::GeneralPinsStorageI& storage() { return probe().storage(); }
  // This is the live storage. A test that needs the state before an edit or a load has to copy it.
  const hx::detail::AnimatedPinsStorage& pins() { return probe().holder().pinsStorage(); }
  DD::Image::Knob* storageKnob() { return host.knob(node, "animated_pins_storage"); }
  DD::Image::Table_KnobI& legacy() { return *host.knob(node, "handlers")->tableKnob(); }

  std::string scriptOf(bool quote) {
    std::ostringstream os;
    storageKnob()->to_script(os, nullptr, quote);
    return os.str();
  }

  TestHost host;
  // Loading a script replaces the nodes, so tests fetch this again by name afterwards.
  ndk::testing::NodeRef node = nullptr;
  FakeProjector projector;
};

}  // namespace

TEST_F(PinsStorage, EmptyStorage) {
  EXPECT_EQ(storage().pinsCount(3), 0u);
  // True with no pins at all, since there is none that is pinned.
  EXPECT_TRUE(storage().allHandlersUnpinned(3));
  std::vector<hx::Pin> out;
  storage().fillPointVectors(3, projector, out);
  EXPECT_TRUE(out.empty());
  EXPECT_STREQ(storageKnob()->Class(), "AnimatedPinsStorage");
  // Holds even without pins, so a storage emptied by the user still counts as a value worth
  // saving.
  EXPECT_TRUE(storageKnob()->not_default());
}

TEST_F(PinsStorage, ScriptTextQuotedAndBare) {
  storage().addHandler(5, hx::Pin({1.5f, 2.5f}, hsp(1), true));
  const std::string archive = pins().serialize();
  EXPECT_EQ(scriptOf(false), archive);
  // The quoted form only adds braces, which keep the archive's spaces inside one script word.
  EXPECT_EQ(scriptOf(true), "{" + archive + "}");
}

TEST_F(PinsStorage, ScriptRoundTripThroughTheHost) {
  storage().addHandler(5, hx::Pin({1.5f, 2.5f}, hsp(1), true));
  storage().addHandler(7, hx::Pin({3.0f, 4.0f}, hsp(2), false));
  const hx::detail::AnimatedPinsStorage before = pins();
  host.loadScript(host.saveScript());
  node = host.node("Pins1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(pins(), before);
}

TEST_F(PinsStorage, FailedLoadKeepsThePinsAndReportsAnError) {
  storage().addHandler(5, hx::Pin({1.5f, 2.5f}, hsp(1), true));
  const hx::detail::AnimatedPinsStorage before = pins();
  const std::string good = pins().serialize();
  // Covers no text, text that is no archive, an archive cut in half and a header with nothing
  // after it. The half archive matters most: it can fail after some pins were read, and none of
  // those may reach the storage.
  const std::vector<std::string> bad = {"", "garbage", good.substr(0, good.size() / 2),
                                        "22 serialization::archive 99"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Counted anew for each text, so every failed load has to report an error of its own.
    const std::size_t errors = host.knobErrors().size();
    EXPECT_FALSE(storageKnob()->from_script(text.c_str()));
    EXPECT_EQ(pins(), before);
    EXPECT_GT(host.knobErrors().size(), errors);
  }
}

TEST_F(PinsStorage, EnabledFillSkipsDisabledPinsAndUntouchedPinsCountAsEnabled) {
  storage().addHandler(1, hx::Pin({10, 11}, hsp(1), true));
  storage().addHandler(1, hx::Pin({20, 21}, hsp(2), true));
  storage().addHandler(2, hx::Pin({30, 31}, hsp(3), true));  // no data at frame 1
  storage().unpinHandlers(1);  // keys all three disabled at 1...
  // Only pin 0 gets enabled again. Pin 2 has no position at frame 1, yet the unpin gave it a
  // disabled state there, so it must stay out of the enabled list.
  storage().pinHandler(1, 0);  // ...then pin 0 back on
  std::vector<hx::Pin> enabled;
  storage().fillWithEnabledPointVectors(1, projector, enabled);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].imgPos(), glm::vec2(10, 11));

  // Frame 9: nothing stored, every pin enabled at its projection (100 k, 9).
  std::vector<hx::Pin> at9;
  storage().fillWithEnabledPointVectors(9, projector, at9);
  ASSERT_EQ(at9.size(), 3u);
  EXPECT_EQ(at9[2].imgPos(), glm::vec2(300, 9));
  EXPECT_FALSE(storage().allHandlersUnpinned(9));

  // All, appended after what the list held.
  std::vector<hx::Pin> all = {hx::Pin()};
  storage().fillPointVectors(1, projector, all);
  // The placeholder already in the list and three pins make four. Index 2 is therefore pin 1,
  // which is disabled at frame 1.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[2].enabled());
}

TEST_F(PinsStorage, UnprojectablePinsAreLeftOutNeverPlacedAtTheOrigin) {
  storage().addHandler(1, hx::Pin({10, 11}, hsp(1), true));
  storage().addHandler(1, hx::Pin({20, 21}, hsp(5), true));
  // Point 1 is below the limit and still projects, point 5 is not.
  projector.limit = 3;  // pin 1's surface point no longer projects
  std::vector<hx::Pin> at4;
  std::vector<std::size_t> idx;
  // Skipped pins make positions in the result differ from indices in the storage, so the index
  // list is what leads back from an entry to its pin.
  sr::detail::fillPointVectors(pins(), 4, projector, at4, false, &idx);
  ASSERT_EQ(at4.size(), 1u);
  EXPECT_EQ(idx, std::vector<std::size_t>{0});
  // A stored position needs no projection.
  std::vector<hx::Pin> at1;
  storage().fillPointVectors(1, projector, at1);
  EXPECT_EQ(at1.size(), 2u);

  storage().fixate(4, projector);
  ASSERT_TRUE(pins().pins()[0].frames().count(4));
  EXPECT_EQ(pins().pins()[0].frames().at(4).imgPos(), glm::vec2(100, 4));
  ASSERT_TRUE(pins().pins()[1].frames().count(4));
  // Fixating still gives this pin an entry at frame 4, but with no position in it. An empty
  // position means unknown, whereas (0, 0) would be a real place in the image, and the storage
  // accepts such an entry as valid.
  EXPECT_FALSE(pins().pins()[1].frames().at(4).imgPos().has_value());
  EXPECT_TRUE(pins().isValidState());
}

TEST_F(PinsStorage, DeleteMovesLaterPinsDown) {
  for (std::size_t k = 0; k < 3; ++k) storage().addHandler(int(k), hx::Pin({float(k), 0}, hsp(k), true));
  // Nothing is stored at frame 99: deletion takes the pin away at every frame, whichever one is
  // passed. Frame 1 was keyed by that pin alone, so it leaves the key frames too.
  storage().deleteHandler(99, 1);
  ASSERT_EQ(storage().pinsCount(0), 2u);
  EXPECT_EQ(pins().pins()[1].surfacePoint(), hsp(2));
  EXPECT_EQ(pins().keyframes(), (std::vector<int>{0, 2}));
}

TEST_F(PinsStorage, ClearAtRemovesOnlyThatFramesDataAndPinsLeftWithout) {
  storage().addHandler(1, hx::Pin({1, 1}, hsp(0), true));   // only at 1
  storage().addHandler(1, hx::Pin({2, 2}, hsp(1), true));   // at 1 and 5
  // Moving a pin at a frame where it has no data creates the entry, so pin 1 now has frames 1 and
  // 5.
  storage().moveHandler(5, 1, {3, 3});
  storage().addHandler(5, hx::Pin({4, 4}, hsp(2), false));  // only at 5
  storage().pinHandler(7, 2);

  // Pin 0 had data at frame 1 only and goes altogether, so the old pins 1 and 2 become 0 and 1 in
  // the checks below. The call is made inside the plug-in because undo grouping is kept per
  // module.
  probe().clearAtInUndo(1);
  ASSERT_EQ(pins().pinsCount(), 2u);
  EXPECT_EQ(pins().pins()[0].surfacePoint(), hsp(1));
  EXPECT_EQ(pins().pins()[1].surfacePoint(), hsp(2));
  EXPECT_EQ(pins().keyframes(), (std::vector<int>{5, 7}));
  EXPECT_EQ(pins().pins()[0].frames().at(5).imgPos(), glm::vec2(3, 3));
  EXPECT_FALSE(pins().pins()[1].frames().at(5).enabled());
  EXPECT_TRUE(pins().pins()[1].frames().at(7).enabled());
  EXPECT_EQ(pins().pins()[0].frames().size(), 1u);
  EXPECT_TRUE(pins().isValidState());
  // The undo step closed when the plug-in's call returned. A knob still held open would pull later
  // edits into the same step.
  EXPECT_EQ(probe().openUndoKnobs(), 0u);

  // One host undo step brings frame 1 back.
  ASSERT_FALSE(host.undoEntries().empty());
  EXPECT_EQ(host.undoEntries().back().knobs.size(), 1u);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(pins().pinsCount(), 3u);
  EXPECT_EQ(pins().keyframes(), (std::vector<int>{1, 5, 7}));

  storage().clear();
  EXPECT_EQ(pins().pinsCount(), 0u);
}

namespace {

// Fills the legacy table as an older script had it: three rows on surface
// points 0, 1, 2; x2d/y2d keys at 1 and 10 (and 12.7 on row 0); "unpinned"
// 1 at 10 on every row, 0.5 at 1 on row 2.
void fillOldTable(DD::Image::Table_KnobI& t) {
  // Each row names corners r, r + 1 and r + 2 with the full weight on the first, which is the same
  // surface point as hsp(r). Positions differ by row and frame, as in row 2 at frame 10 with (210,
  // -10), so a mix-up of either would show.
  for (int r = 0; r < 3; ++r) {
    t.addRow();
    t.setCellFloat(r, Table::BX, 1.0f);
    t.setCellFloat(r, Table::P01, float(r));
    t.setCellFloat(r, Table::P11, float(r + 1));
    t.setCellFloat(r, Table::P21, float(r + 2));
    for (double f : {1.0, 10.0}) {
      t.setValueAt(r, Table::X2D, f, 100.0 * r + f);
      t.setValueAt(r, Table::Y2D, f, -f);
      t.setValueAt(r, Table::X3D, f, 7.0);
    }
    t.setValueAt(r, Table::UNPINNED, 10.0, 1.0);
  }
  t.setValueAt(0, Table::X2D, 12.7, 55.0);
  t.setValueAt(0, Table::Y2D, 12.7, 66.0);
  t.setValueAt(2, Table::UNPINNED, 1.0, 0.5);
}

// The script with a "handlers" table knob as older versions wrote it,
// filled outside the host (a table edit inside the node migrates at once).
std::string withOldTable(const std::string& script) {
  std::unique_ptr<DD::Image::Knob> knob(ndk::detail::makeTableKnob(nullptr, "handlers", "handlers"));
  DD::Image::Table_KnobI& t = *knob->tableKnob();
  Table format;
  // Sets up the columns first, since the fill below addresses cells by column number.
  format.formatTableKnob(t);
  fillOldTable(t);
  std::ostringstream table;
  knob->to_script(table, nullptr, true);
  // Takes the last "end" as the one closing the node, so the table goes in after the node's other
  // knobs. The node under test has to come last in the script.
  const std::size_t end = script.rfind("end");
  return script.substr(0, end) + " knob handlers " + table.str() + "\n" + script.substr(end);
}

}  // namespace

TEST_F(PinsStorage, LegacyTableMigratesOnLoadAndEmptiesItself) {
  ASSERT_EQ(legacy().columnCount(), 16);
  EXPECT_EQ(legacy().columnName(Table::UNPINNED), "unpinned");
  EXPECT_EQ(legacy().animatedColumns(), (std::vector<int>{0, 1, 3, 4}));
  // Pins the script's storage knob held already: replaced by the table's.
  storage().addHandler(3, hx::Pin({9, 9}, hsp(40), true));
  host.loadScript(withOldTable(host.saveScript()));
  node = host.node("Pins1");
  ASSERT_NE(node, nullptr);

  // The table has to be empty after migrating. If its rows stayed, the next load would migrate
  // them again and overwrite pins edited since.
  EXPECT_EQ(legacy().rowCount(), 0);
  ASSERT_EQ(pins().pinsCount(), 3u);
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const auto& p = pins().pins()[r];
    EXPECT_EQ(p.surfacePoint(), hsp(r));
    ASSERT_TRUE(p.frames().count(1));
    ASSERT_TRUE(p.frames().count(10));
    EXPECT_EQ(p.frames().at(1).imgPos(), glm::vec2(100.0f * r + 1.0f, -1.0f));
    EXPECT_TRUE(p.frames().at(1).enabled());  // 0.5 on row 2 is not "unpinned"
    EXPECT_EQ(p.frames().at(10).imgPos(), glm::vec2(100.0f * r + 10.0f, -10.0f));
    EXPECT_FALSE(p.frames().at(10).enabled());
  }
  // Key 12.7 becomes frame 12.
  ASSERT_TRUE(pins().pins()[0].frames().count(12));
  // The fraction is cut off, not rounded: 12.7 gives 12 and not 13. Only row 0 has this key.
  EXPECT_EQ(pins().pins()[0].frames().at(12).imgPos(), glm::vec2(55.0f, 66.0f));
  EXPECT_EQ(pins().keyframes(), (std::vector<int>{1, 10, 12}));

  // What the node saves now is the migrated storage, and it stays so.
  const hx::detail::AnimatedPinsStorage migrated = pins();
  host.loadScript(host.saveScript());
  node = host.node("Pins1");
  EXPECT_EQ(pins(), migrated);
  EXPECT_EQ(legacy().rowCount(), 0);
}

// A table without rows must not count as something to migrate, or every ordinary load would
// replace the saved pins with none.
TEST_F(PinsStorage, EmptyLegacyTableLeavesThePins) {
  storage().addHandler(3, hx::Pin({9, 9}, hsp(4), true));
  const hx::detail::AnimatedPinsStorage before = pins();
  host.loadScript(host.saveScript());
  node = host.node("Pins1");
  EXPECT_EQ(pins(), before);
}

TEST(LegacyTable, CameraDescriptorIsProjectionThenView) {
  cn::scene::Mvp m;
  // Element [3][0] is the x translation, as glm stores matrices by column, so 2.5 shows up first
  // in the fourth group of the text. The two matrices are joined without a separator.
  m.view[3][0] = 2.5f;
  const std::string d = sr::outdated::getCameraDescriptor(m);
  const std::string identity =
      "mat4x4((1.000000, 0.000000, 0.000000, 0.000000), (0.000000, 1.000000, 0.000000, 0.000000), "
      "(0.000000, 0.000000, 1.000000, 0.000000), (0.000000, 0.000000, 0.000000, 1.000000))";
  const std::string view =
      "mat4x4((1.000000, 0.000000, 0.000000, 0.000000), (0.000000, 1.000000, 0.000000, 0.000000), "
      "(0.000000, 0.000000, 1.000000, 0.000000), (2.500000, 0.000000, 0.000000, 1.000000))";
  EXPECT_EQ(d, identity + view);
}
