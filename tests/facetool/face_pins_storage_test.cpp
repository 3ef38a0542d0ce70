/*
 * Checks how the face node keeps its pins: edits through the pins interface, the text form in
 * scripts, undo, and the move of old table rows into the storage. Tests write through pins() and
 * read the result back through storage(), two views of the same node's pins. Both look up the
 * current node, so a test that loads a script has to set node again before using them. The pins
 * here are static ones, which keep the image position they were given.
 */
#include "facetool/face_pins_storage.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/hx/pins_storage.h"
#include "ndk/Knob.h"
#include "ndk/Table_KnobI.h"
#include "pins/projector.h"
#include "tests/facetool/face_fixture.h"

namespace facetest {
namespace {

using Table = sr::outdated::PointTable;

// The point lies on three consecutive indices starting at k, so k alone tells the test points
// apart: point(3) uses 3, 4 and 5. The weights add up to 1.
hx::SurfacePoint point(std::size_t k) {
  rg::SurfacePoint sp;
  sp.barycentric = {0.25f, 0.5f, 0.25f};
  sp.pointIdxs = {{k, k + 1, k + 2}};
  return hx::detail::convert(sp);
}

// Static pins need no projection: a projector that must not be asked.
class UnusedProjector : public sr::Projector {
 public:
  bool getSurfacePoint(double, const rg::SurfacePoint&, glm::vec3&) const override {
    ADD_FAILURE() << "the face pins storage projected a pin";
    return false;
  }
  // Asking for the matrices is allowed and does not fail the test, unlike asking for a surface
  // point.
  cn::scene::Mvp getMvp(double) const override { return {}; }
};

class FacePinsStorageTest : public FaceTest {
 protected:
  void SetUp() override {
    // Has to run first: creating the node needs the loaded plug-in and the data directory.
    FaceTest::SetUp();
    node = makeFaceNode();
  }
  sr::GeneralPinsStorageI& pins() { return face(node).pins(); }
  const hx::detail::PinsStorage& storage() { return face(node).pinsStorage(); }
  DD::Image::Knob* storageKnob() { return knob(node, "pins_storage"); }
  std::string scriptOf(bool quote) {
    std::ostringstream os;
    storageKnob()->to_script(os, nullptr, quote);
    return os.str();
  }

  ndk::testing::NodeRef node = nullptr;
  UnusedProjector projector;
};

TEST_F(FacePinsStorageTest, LegacyRowsBecomeKeyframePinsOnce) {
  // These two pins must be gone after the migration. The rows replace what the storage held, so
  // frame 30 disappears and frame 10 ends with two pins, not three.
  pins().addHandler(10, hx::Pin({1.0f, 1.0f}, point(90), true));
  pins().addHandler(30, hx::Pin({2.0f, 2.0f}, point(91), true));
  DD::Image::Table_KnobI& table = *knob(node, "handlers")->tableKnob();
  ASSERT_EQ(table.columnCount(), 17);
  EXPECT_EQ(table.columnName(16), "frame");
  EXPECT_EQ(table.columnName(15), "unpinned");
  struct Row {
    double frame;
    glm::vec2 position;
    std::size_t point;
    bool unpinned;
  };
  // Frame 10.7 is cut to 10, not rounded to 11, so the first two rows end up on one keyframe in
  // row order.
  const Row rows[] = {{10.0, {100.0f, 50.0f}, 3, false},
                      {10.7, {110.0f, 55.0f}, 7, true},
                      {20.0, {5.0f, 6.0f}, 11, false}};
  // The rows arrive together, as a script load brings them.
  auto group = std::make_unique<DD::Image::KnobChangeGroup>();
  for (const Row& row : rows) {
    const int r = table.addRow();
    table.setValueAt(r, Table::X2D, row.frame, row.position.x);
    table.setValueAt(r, Table::Y2D, row.frame, row.position.y);
    // Another key at another time must not be taken.
    table.setValueAt(r, Table::X2D, row.frame + 50.0, -1.0);
    table.setCellFloat(r, Table::BX, 0.25f);
    table.setCellFloat(r, Table::BY, 0.5f);
    table.setCellFloat(r, Table::BZ, 0.25f);
    table.setCellFloat(r, Table::P01, static_cast<float>(row.point));
    table.setCellFloat(r, Table::P11, static_cast<float>(row.point + 1));
    table.setCellFloat(r, Table::P21, static_cast<float>(row.point + 2));
    if (row.unpinned) table.setValueAt(r, Table::UNPINNED, row.frame, 1.0);
    // This column says at which time the animated cells are to be read. For the first row, time 10
    // gives x = 100, while the key at 60 holds the -1 that must not appear.
    table.setCellFloat(r, 16, static_cast<float>(row.frame));
  }
  // Destroying the group closes the batch. All rows have to be in by then, since the migration
  // empties the table.
  group.reset();
  // The next knob pass migrates (as after a script load).
  host.setValue(node, "scale", 1.0);
  EXPECT_EQ(table.rowCount(), 0);
  EXPECT_EQ(storage().keyframes(), (std::vector<int>{10, 20}));
  ASSERT_EQ(storage().pinsCount(10), 2u);
  ASSERT_EQ(storage().pinsCount(20), 1u);
  EXPECT_EQ(storage().pin(10, 0), hx::Pin({100.0f, 50.0f}, point(3), true));
  // The row marked as unpinned becomes the same kind of pin as the others; the old mark is not
  // carried over.
  EXPECT_EQ(storage().pin(10, 1), hx::Pin({110.0f, 55.0f}, point(7), true));
  EXPECT_EQ(storage().pin(20, 0), hx::Pin({5.0f, 6.0f}, point(11), true));
  // Once only: the next pass keeps the storage.
  pins().addHandler(20, hx::Pin({9.0f, 9.0f}, point(1), true));
  host.setValue(node, "scale", 1.0);
  // One migrated pin and the one just added. Replacing the storage a second time would have lost
  // the added one.
  EXPECT_EQ(storage().pinsCount(20), 2u);
}

TEST_F(FacePinsStorageTest, ScriptFormIsTheArchiveInBracesWhenQuoted) {
  pins().addHandler(4, hx::Pin({1.5f, 2.5f}, point(1), true));
  const std::string archive = storage().serialize();
  EXPECT_EQ(scriptOf(false), archive);
  EXPECT_EQ(scriptOf(true), "{" + archive + "}");
  EXPECT_STREQ(storageKnob()->Class(), "PinsStorageKnob");
  EXPECT_TRUE(storageKnob()->not_default());

  // The second pin differs in its last argument and its frame, so the round trip covers both pin
  // states and more than one keyframe.
  pins().addHandler(9, hx::Pin({3.0f, 4.0f}, point(2), false));
  const hx::detail::PinsStorage before = storage();
  host.loadScript(host.saveScript());
  node = host.node("Face1");
  EXPECT_EQ(storage(), before);
}

TEST_F(FacePinsStorageTest, FailedScriptLoadKeepsThePins) {
  pins().addHandler(4, hx::Pin({1.5f, 2.5f}, point(1), true));
  // A copy is needed, because storage() returns a reference to the live pins and would be compared
  // with itself.
  const hx::detail::PinsStorage before = storage();
  const std::string good = storage().serialize();
  // The half archive begins correctly and then breaks off. A load that filled the storage while
  // reading would leave it changed and fail the comparison below.
  for (const std::string& text : {std::string("garbage"), good.substr(0, good.size() / 2),
                                  std::string("22 serialization::archive 99")}) {
    SCOPED_TRACE(text);
    // Errors pile up over the loop, so each text is measured against the count just before it.
    const std::size_t errors = host.knobErrors().size();
    EXPECT_FALSE(storageKnob()->from_script(text.c_str()));
    EXPECT_EQ(storage(), before);
    EXPECT_GT(host.knobErrors().size(), errors);
  }
}

TEST_F(FacePinsStorageTest, ClearEmptiesAndClearAtDropsOneKeyframe) {
  for (const int frame : {1, 5, 9})
    pins().addHandler(frame, hx::Pin({1.0f, 2.0f}, point(frame), true));
  face(node).clearPinsAt(5);
  EXPECT_EQ(storage().keyframes(), (std::vector<int>{1, 9}));
  // Clearing one keyframe is a single undo step.
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(storage().keyframes(), (std::vector<int>{1, 5, 9}));
  face(node).clearPinsAt(7);  // no pins there: nothing happens
  EXPECT_EQ(storage().keyframes(), (std::vector<int>{1, 5, 9}));
  face(node).clearPins();
  EXPECT_TRUE(storage().keyframes().empty());
}

TEST_F(FacePinsStorageTest, StaticPinsAnswerTheInterface) {
  pins().addHandler(3, hx::Pin({1.0f, 1.0f}, point(1), true));
  pins().addHandler(3, hx::Pin({2.0f, 2.0f}, point(2), true));
  pins().addHandler(3, hx::Pin({3.0f, 3.0f}, point(3), true));
  pins().addHandler(8, hx::Pin({4.0f, 4.0f}, point(4), true));
  EXPECT_EQ(pins().pinsCount(3), 3u);
  EXPECT_EQ(pins().pinsCount(4), 0u);
  pins().moveHandler(3, 1, {20.0f, 21.0f});
  // Deleting pin 0 moves the later ones down. The pin just moved as index 1 is now index 0, and
  // point(3) is at index 1.
  pins().deleteHandler(3, 0);
  ASSERT_EQ(pins().pinsCount(3), 2u);
  EXPECT_EQ(storage().pin(3, 0).imgPos(), glm::vec2(20.0f, 21.0f));

  // Unpinning disables the pins but keeps them stored, which is why the two fill calls below
  // differ: none enabled, two in all.
  pins().unpinHandlers(3);
  std::vector<hx::Pin> enabled;
  std::vector<hx::Pin> all;
  pins().fillWithEnabledPointVectors(3, projector, enabled);
  pins().fillPointVectors(3, projector, all);
  EXPECT_TRUE(enabled.empty());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].enabled());
  EXPECT_FALSE(pins().allHandlersUnpinned(3));  // static pins are never "all unpinned"
  pins().pinHandler(3, 1);
  // Emptied before each refill, so the count shows what that one call delivers.
  enabled.clear();
  pins().fillWithEnabledPointVectors(3, projector, enabled);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].surfacePoint(), point(3));
  pins().pinHandlers(3);
  enabled.clear();
  pins().fillWithEnabledPointVectors(3, projector, enabled);
  EXPECT_EQ(enabled.size(), 2u);

  const hx::detail::PinsStorage before = storage();
  // Neither call may change static pins, and the projector fails the test if fixate asks it for a
  // surface point.
  pins().springPinsBack(3);
  pins().fixate(3, projector);
  EXPECT_EQ(storage(), before);
}

}  // namespace
}  // namespace facetest
