/*
 * Checks how geometry travels from a source function through a modifier op, and when each stage is
 * rebuilt. A test edits the fixture's geo, calls touchSource so the source looks again, and then
 * asks for the geometry at frame 0. Hashes kept per group decide what is rebuilt and which bits
 * the modifier's mask carries. Other tests build a GeometryList by hand to check refused
 * primitives and the independence of copies.
 */
#include "ndk/GeoOp.h"
#include "tests/ndk/media_fixture.h"

namespace ndktest {
namespace {

using namespace DD::Image;
using ndk::testing::TestGeometry;

// A unit quad as two triangles, with per-corner normals and uvs.
TestGeometry quad() {
  TestGeometry g;
  g.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  g.faces = {{0, 1, 2}, {0, 2, 3}};
  g.normals.assign(6, glm::vec3(0, 0, 1));
  // There is one entry per triangle corner, in face order, not one per point. Corners 2 and 4 both
  // belong to point 2, so {1, 1} appears twice; the six normals follow the same layout.
  g.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
  return g;
}

class Geometry : public MediaTest {
 protected:
  void SetUp() override {
    geo = quad();
    // The lambda holds the fixture, not a copy of geo, so later edits to geo and fail are seen on
    // its next call. The count goes up before the throw, so failed calls are counted too.
    source = host.geometrySource([this](double) {
      ++calls;
      if (fail) throw std::runtime_error("geometry file unreadable");
      return geo;
    });
    offset = host.createNode("NdkOffset");
    host.connect(offset, 0, source);
  }
  GeoOp& op(ndk::testing::NodeRef n, double frame = 0.0) {
    return *dynamic_cast<GeoOp*>(n->opAt(OutputContext(frame)));
  }

  TestGeometry geo;
  int calls = 0;
  bool fail = false;
  ndk::testing::NodeRef source = nullptr, offset = nullptr;
};

TEST_F(Geometry, SourceRebuildsOnlyWhenItsHashChanges) {
  GeometryList a = host.geometryAt(source, 0.0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].points(), 4u);
  EXPECT_EQ(a[0].primitives(), 2u);
  EXPECT_EQ(op(source).rebuilds(), 1);
  host.geometryAt(source, 0.0);
  host.geometryAt(source, 0.0);
  EXPECT_EQ(op(source).rebuilds(), 1);
  // Three requests so far: the first built the geometry and the next two were answered from the
  // cache, with a single call of the source function.
  EXPECT_EQ(op(source).cacheHits(), 2);
  EXPECT_EQ(calls, 1);
  host.touchSource(source);  // same content: hashes equal, nothing rebuilt
  host.geometryAt(source, 0.0);
  EXPECT_EQ(op(source).rebuilds(), 1);
  geo.points[2].z = 0.5f;
  host.touchSource(source);
  EXPECT_EQ(host.geometryAt(source, 0.0)[0].point_list()->at(2).z, 0.5f);
  EXPECT_EQ(op(source).rebuilds(), 2);
  // Moving one point leaves the other groups' hashes as they were, so the mask holds the points
  // bit alone.
  EXPECT_EQ(op(source).rebuild_mask(), unsigned(Mask_Points));
}

TEST_F(Geometry, ModifierHashesAreInputPlusOwnAndTheMaskHasExactlyTheChangedGroups) {
  GeometryList out = host.geometryAt(offset, 0.0);
  GeoOp& mod = op(offset);
  GeoOp& src = op(source);
  // The first run has no earlier hashes to compare with, so all six bits of the mask are set.
  EXPECT_EQ(media->lastMask(&mod), 0x3fu);
  for (int g = 0; g < Group_Last; ++g) {
    SCOPED_TRACE(g);
    // The expected hash is rebuilt by hand for each group: the source's hash first, then the
    // modifier's own. A change in one source group thus reaches only the matching group here,
    // while a changed knob reaches them all.
    Hash want;
    want.append(src.hash(g));
    want.append(mod.ownHash());
    EXPECT_EQ(mod.hash(g), want);
  }
  EXPECT_EQ(out[0].point_list()->at(1).x, 2.0f);  // dx defaults to 1

  struct Step {
    const char* name;
    std::function<void()> change;
    unsigned mask;
  };
  // The steps build on each other, since geo is not reset between them. Each mask must therefore
  // show the difference from the previous step, not from the original quad.
  const Step steps[] = {
      {"matrix", [&] { geo.matrix[3][0] = 5.0f; }, Mask_Matrix},
      {"points", [&] { geo.points[0].y = -1.0f; }, Mask_Points},
      {"uvs", [&] { geo.uvs[0].x = 0.25f; }, Mask_Attributes},
      {"faces",
       [&] {
         // Swapping two corners keeps the number of faces and points, yet it changes both the
         // primitives and the vertices group.
         geo.faces[1] = {0, 3, 2};
       },
       Mask_Primitives | Mask_Vertices},
      {"points and matrix",
       [&] {
         geo.points[3].x = 2.0f;
         geo.matrix[3][1] = 1.0f;
       },
       Mask_Points | Mask_Matrix},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int before = media->modifyCalls(&mod);
    s.change();
    host.touchSource(source);
    host.geometryAt(offset, 0.0);
    EXPECT_EQ(media->modifyCalls(&mod), before + 1);
    EXPECT_EQ(media->lastMask(&mod), s.mask);
  }
  const int before = media->modifyCalls(&mod);
  host.geometryAt(offset, 0.0);
  EXPECT_EQ(media->modifyCalls(&mod), before);  // nothing changed: the cache answers
  host.setValue(offset, "dx", 3.0);
  out = host.geometryAt(offset, 0.0);
  EXPECT_EQ(media->lastMask(&mod), 0x3fu);
  // Point 1 still has x = 1 in the source, so dx = 3 gives 4. The modifier starts again from its
  // input and does not add to the 2 of its earlier result.
  EXPECT_EQ(out[0].point_list()->at(1).x, 4.0f);
  EXPECT_EQ(host.geometryAt(source, 0.0)[0].point_list()->at(1).x,
            1.0f);  // upstream cache untouched
}

TEST_F(Geometry, AttributesOfEveryUsedTypeRoundTrip) {
  // Two values away from the diagonal, with their mirror places left at zero, make a transposed
  // copy compare unequal.
  Matrix4 m;
  m[3][0] = 7.0f;
  m[1][2] = -2.5f;
  geo.extra = [m](GeometryList& out, int obj) {
    // The element count follows the group: four points, two primitives, one object. Index 3 here
    // is therefore the last point.
    out.writable_attribute(obj, Group_Points, "weight", FLOAT_ATTRIB)->flt(3) = 0.75f;
    out.writable_attribute(obj, Group_Points, "Cf", VECTOR4_ATTRIB)->vector4(1) = {0.1f, 0.2f, 0.3f,
                                                                                   1.0f};
    out.writable_attribute(obj, Group_Primitives, "faceId", INT_ATTRIB)->integer(1) = 42;
    out.writable_attribute(obj, Group_Object, "name", STD_STRING_ATTRIB)->stdstring(0) = "head {x}";
    out.writable_attribute(obj, Group_Object, "xform", MATRIX4_ATTRIB)->matrix4(0) = m;
  };
  host.touchSource(source);
  const GeometryList out = host.geometryAt(offset, 0.0);  // through a modifier: shared, not copied
  const GeoInfo& o = out[0];
  ASSERT_NE(o.get_attribute("weight"), nullptr);
  EXPECT_EQ(o.get_attribute("weight")->size(), 4u);
  EXPECT_EQ(o.get_attribute("weight")->flt(3), 0.75f);
  EXPECT_EQ(o.get_group_attribute(Group_Points, "Cf")->vector4(1), Vector4(0.1f, 0.2f, 0.3f, 1.0f));
  EXPECT_EQ(o.get_group_attribute(Group_Primitives, "faceId")->integer(1), 42);
  EXPECT_EQ(o.get_attribute("name")->stdstring(0), "head {x}");
  EXPECT_EQ(o.get_attribute("xform")->matrix4(0), m);
  EXPECT_EQ(o.get_group_attribute(Group_Vertices, "N")->type(), NORMAL_ATTRIB);
  EXPECT_EQ(o.get_group_attribute(Group_Vertices, "N")->normal(5).z, 1.0f);
  // The two-part uv {1, 1} of corner 2 is stored as four values, with z = 0 and w = 1 filled in.
  EXPECT_EQ(o.get_group_attribute(Group_Vertices, "uv")->vector4(2), Vector4(1, 1, 0, 1));
  EXPECT_EQ(o.get_group_attribute(Group_Points, "N"), nullptr);
  // Element 4 is one past the four points. Reading a float attribute as an integer also throws,
  // where a silent conversion would hide the wrong type.
  EXPECT_THROW(o.get_attribute("weight")->flt(4), std::out_of_range);
  EXPECT_THROW(o.get_attribute("weight")->integer(0), std::logic_error);
}

TEST_F(Geometry, ThrowingSourceFunctionIsAnOpErrorAndKeepsTheCache) {
  const GeometryList good = host.geometryAt(offset, 0.0);
  fail = true;
  geo.points[0].x = 9.0f;
  host.touchSource(source);
  const GeometryList after = host.geometryAt(source, 0.0);
  EXPECT_EQ(host.error(source), "geometry file unreadable");
  ASSERT_EQ(after.size(), 1u);
  // The edit to 9 was made while the function was failing, so both the source and the modifier
  // still give the last good value, 0.
  EXPECT_EQ(after[0].point_list()->at(0).x, 0.0f);
  EXPECT_EQ(host.geometryAt(offset, 0.0)[0].point_list()->at(0).x, good[0].point_list()->at(0).x);
  fail = false;
  // Touching the source makes it try again; the pending edit then comes through and the error text
  // is emptied.
  host.touchSource(source);
  EXPECT_EQ(host.geometryAt(source, 0.0)[0].point_list()->at(0).x, 9.0f);
  EXPECT_EQ(host.error(source), "");
}

TEST_F(Geometry, PrimitivesNamingMissingPointsAreRefused) {
  auto bad = host.createNode("NdkBadPrims");
  const GeometryList out = host.geometryAt(bad, 0.0);
  ASSERT_EQ(out.size(), 1u);
  // The valid primitive survives, and the error names the point that the refused one asked for.
  EXPECT_EQ(out[0].primitives(), 1u);
  EXPECT_NE(host.error(bad).find("point 5 is beyond the 3 points"), std::string::npos)
      << host.error(bad);

  // An object must exist before points or primitives can be added to it, and this list is empty.
  GeometryList list;
  EXPECT_THROW(list.add_primitive(0, new Polygon(0, 1, 2)), std::out_of_range);  // no object 0
  EXPECT_THROW(list.add_object(-1), std::out_of_range);
  EXPECT_THROW(list.writable_points(3), std::out_of_range);
}

// A refused primitive takes its vertex and primitive attribute elements
// with it: the next primitive keeps its own uvs and id.
TEST_F(Geometry, RefusedPrimitivesLeaveNoAttributeElementsBehind) {
  GeometryList list;
  list.add_object(0);
  *list.writable_points(0) = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  list.add_primitive(0, new Polygon(0, 1, 2));
  list.add_primitive(0, new Polygon(0, 5, 2));  // point 5 does not exist
  list.add_primitive(0, new Polygon(2, 1, 0));
  Attribute* uv = list.writable_attribute(0, Group_Vertices, "uv", VECTOR4_ATTRIB);
  ASSERT_EQ(uv->size(), 9u);
  // Each uv carries its own corner number, so the survivors can be recognised. Dropping the middle
  // triangle removes corners 3 to 5 and must leave 0, 1, 2, 6, 7, 8; in the same way ids 10, 11,
  // 12 become 10, 12.
  for (unsigned i = 0; i < 9; ++i) uv->vector4(i) = Vector4(static_cast<float>(i), 0, 0, 1);
  Attribute* id = list.writable_attribute(0, Group_Primitives, "faceId", INT_ATTRIB);
  for (unsigned i = 0; i < 3; ++i) id->integer(i) = 10 + static_cast<int>(i);
  const GeometryList shared = list;  // a copy sharing the attributes keeps them whole

  // add_primitive accepted the missing point 5. It is validate() that finds it, drops the
  // primitive and returns one entry for it.
  ASSERT_EQ(list.validate().size(), 1u);
  const GeoInfo& o = list[0];
  ASSERT_EQ(o.primitives(), 2u);
  const Attribute* uvAfter = o.get_group_attribute(Group_Vertices, "uv");
  ASSERT_EQ(uvAfter->size(), 6u);
  const float expected[] = {0, 1, 2, 6, 7, 8};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(uvAfter->vector4(i).x, expected[i]) << i;
  const Attribute* idAfter = o.get_group_attribute(Group_Primitives, "faceId");
  ASSERT_EQ(idAfter->size(), 2u);
  EXPECT_EQ(idAfter->integer(0), 10);
  EXPECT_EQ(idAfter->integer(1), 12);
  EXPECT_EQ(shared[0].get_group_attribute(Group_Vertices, "uv")->size(), 9u);
}

TEST_F(Geometry, WritingACopyLeavesTheOriginalAlone) {
  GeometryList a;
  a.add_object(0);
  *a.writable_points(0) = {{1, 2, 3}};
  a.writable_attribute(0, Group_Points, "w", FLOAT_ATTRIB)->flt(0) = 1.0f;
  GeometryList b = a;
  (*b.writable_points(0))[0].x = 9.0f;
  // Asking b for writable data must give it storage of its own, otherwise this write would also
  // change a.
  b.writable_attribute(0, Group_Points, "w", FLOAT_ATTRIB)->flt(0) = 2.0f;
  EXPECT_EQ(a[0].point_list()->at(0).x, 1.0f);
  EXPECT_EQ(a[0].get_attribute("w")->flt(0), 1.0f);
  EXPECT_EQ(b[0].get_attribute("w")->flt(0), 2.0f);
}

}  // namespace
}  // namespace ndktest
