/*
 * Checks readFbx(), which turns FBX bytes into an HModelGeo. Small builder functions make property
 * and node trees, and cube() joins them into a whole document; most tests alter such a document,
 * write it out and read the file back. Good input is compared value by value, and bad input has to
 * end in an HModelException with the expected message. Generated face data and, where installed,
 * packaged sample files are read by Assimp too, as a second opinion. Tests reach into the cube by
 * child position, so a change to its node order affects them.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include "face/fbx/fbx_document.h"
#include "face/fbx/fbx_mesh.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"
#include "tests/face/model/test_files.h"

namespace mn::geo {
namespace {

using fbx::Node;
using fbx::Property;

Property str(const std::string& s) {
  Property p;
  p.type = 'S';
  p.text = s;
  return p;
}
Property integer(char type, std::int64_t v) {
  Property p;
  p.type = type;
  p.ints = {v};
  return p;
}
// The caller has to match type and length: 'd' and 'f' are arrays, while 'D' is a single number
// and takes a vector of one element.
Property reals(char type, std::vector<double> v) {
  Property p;
  p.type = type;
  p.reals = std::move(v);
  return p;
}
Property ints(char type, std::vector<std::int64_t> v) {
  Property p;
  p.type = type;
  p.ints = std::move(v);
  return p;
}
Node node(const std::string& name, std::vector<Property> props = {}, std::vector<Node> children = {}) {
  Node n;
  n.name = name;
  n.properties = std::move(props);
  n.children = std::move(children);
  return n;
}

// Builds one layer element. Its children have a fixed order: 0 mapping, 1 reference, 2 data and,
// if an index name is given, 3 index. Tests that alter a layer rely on these positions.
Node layer(const std::string& name, std::int64_t layerIndex, const std::string& mapping,
           const std::string& reference, const std::string& dataName, Property data,
           const std::string& indexName = "", Property index = {}) {
  Node n = node(name, {integer('I', layerIndex)},
                {node("MappingInformationType", {str(mapping)}),
                 node("ReferenceInformationType", {str(reference)}), node(dataName, {std::move(data)})});
  if (!indexName.empty()) n.children.push_back(node(indexName, {std::move(index)}));
  return n;
}

// A unit cube: 8 control points, 6 quads, per-corner normals and three UV
// sets in three different layouts; the model node carries a translation
// that the reader must not apply.
fbx::Document cube() {
  std::vector<double> vertices;
  // Bits 0, 1 and 2 of i are x, y and z: point 6 is binary 110 and lies at (0, 1, 1).
  for (int i = 0; i < 8; ++i) vertices.insert(vertices.end(), {double(i & 1), double(i >> 1 & 1), double(i >> 2 & 1)});
  const std::vector<std::vector<std::int64_t>> quads = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                        {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  // The fourth corner of a quad is stored as -index - 1, which closes the polygon: {0, 2, 3, 1}
  // becomes 0, 2, 3, -2.
  std::vector<std::int64_t> pvi;
  for (const auto& q : quads)
    for (std::size_t k = 0; k < 4; ++k) pvi.push_back(k == 3 ? -q[k] - 1 : q[k]);
  std::vector<double> normals;
  // Corner i has the normal (0, 0, i). These are not unit vectors; the number tells which corner a
  // value read back came from.
  for (int i = 0; i < 24; ++i) normals.insert(normals.end(), {0.0, 0.0, double(i)});
  // Four UVs serve all 24 corners: the index array repeats 0, 1, 2, 3 for each quad.
  std::vector<double> uvValues = {0, 0, 1, 0, 1, 1, 0, 1};
  std::vector<std::int64_t> uvIndex;
  for (int i = 0; i < 24; ++i) uvIndex.push_back(i % 4);
  // One UV for each control point, (0.1 * i, 0.2 * i), which the reader has to spread over the
  // corners that use the point.
  std::vector<double> perPoint;
  for (int i = 0; i < 8; ++i) perPoint.insert(perPoint.end(), {0.1 * i, 0.2 * i});
  // One UV for each corner, (i, -i), stored without an index array.
  std::vector<double> direct;
  for (int i = 0; i < 24; ++i) direct.insert(direct.end(), {double(i), -double(i)});

  // Binary FBX joins name and class with the bytes 0 and 1, so the string needs its length: 4 + 2
  // + 8 = 14. The UV layers stand in the order 2, 0, 1, so the reader has to go by layer index and
  // not by position in the file.
  Node geometry = node("Geometry", {integer('L', 10), str(std::string("Cube\0\1Geometry", 14)), str("Mesh")},
                       {node("Vertices", {reals('d', vertices)}), node("PolygonVertexIndex", {ints('i', pvi)}),
                        layer("LayerElementNormal", 0, "ByPolygonVertex", "Direct", "Normals", reals('d', normals)),
                        layer("LayerElementUV", 2, "ByPolygonVertex", "Direct", "UV", reals('f', direct)),
                        layer("LayerElementUV", 0, "ByPolygonVertex", "IndexToDirect", "UV", reals('d', uvValues),
                              "UVIndex", ints('i', uvIndex)),
                        layer("LayerElementUV", 1, "ByControlPoint", "Direct", "UV", reals('d', perPoint))});
  // A reader that applied this translation would move point 6 from (0, 1, 1) to (5, 7, 8), which
  // expectCube() would notice.
  Node model = node("Model", {integer('L', 20), str(std::string("Cube\0\1Model", 11)), str("Mesh")},
                    {node("Properties70", {}, {node("P", {str("Lcl Translation"), str("Lcl Translation"), str(""), str("A"),
                                                          reals('D', {5}), reals('D', {6}), reals('D', {7})})})});
  fbx::Document doc;
  // The geometry is doc.nodes[1].children[1], after a "Null" model without a mesh. The connections
  // tie geometry 10 to model 20, and that model to the root, 0.
  doc.nodes = {node("FBXHeaderExtension", {}, {node("FBXVersion", {integer('I', 7400)})}),
               node("Objects", {}, {node("Model", {integer('L', 30), str("Null"), str("Null")}), geometry, model}),
               node("Connections", {}, {node("C", {str("OO"), integer('L', 10), integer('L', 20)}),
                                        node("C", {str("OO"), integer('L', 20), integer('L', 0)})})};
  return doc;
}

// States what cube() must become whatever the encoding. The single values checked are chosen by
// face and corner, so a wrong order of faces, corners or UV sets shows up.
void expectCube(const HModelGeo& geo) {
  const rg::Mesh& mesh = geo.geo.mesh(0);
  ASSERT_EQ(mesh.pointsCount(), 8u);
  EXPECT_EQ(mesh.point(6), glm::vec3(0, 1, 1));
  ASSERT_EQ(mesh.facesCount(), 6u);
  for (std::size_t f = 0; f < 6; ++f) EXPECT_EQ(mesh.face(f).end() - mesh.face(f).begin(), 4);
  // Face 1 is {4, 5, 7, 6}. Its last corner is stored as -7 and has to come back as 6.
  EXPECT_EQ(mesh.facePoint(1, 3), 6u);
  ASSERT_EQ(mesh.normalsAttribute(), rg::VERTEX_BASED);
  EXPECT_EQ(mesh.normalsCount(), 24u);
  // Corner 1 of face 2 is corner 2 * 4 + 1 = 9 of the file, hence the 9 in z.
  EXPECT_EQ(mesh.normal(2, 1), glm::vec3(0, 0, 9));
  ASSERT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
  EXPECT_EQ(mesh.uvsCount(), 24u);
  // Corner 1 * 4 + 2 = 6 has the UV index 6 % 4 = 2, which is the entry (1, 1).
  EXPECT_EQ(mesh.uv(1, 2), glm::vec2(1, 1));
  // Layer 0 is the mesh's own UV set. The others follow by layer index: the set by control point
  // first, then the direct one.
  ASSERT_EQ(geo.additionalUvs.size(), 2u);
  EXPECT_EQ(geo.additionalUvs[0].size(), 24u);
  EXPECT_EQ(geo.additionalUvs[0][4 * 1 + 2], glm::vec2(0.1f * 7, 0.2f * 7));  // control point 7
  EXPECT_EQ(geo.additionalUvs[1][5], glm::vec2(5, -5));
  EXPECT_TRUE(geo.masks.empty());
  EXPECT_TRUE(geo.uvSetNames.empty());
}

TEST(ReadFbx, ReadsCubeFromEveryEncoding) {
  test::TempDir dir;
  const fbx::Document doc = cube();
  const std::pair<const char*, std::string> files[] = {
      {"binary 7400 deflated", fbx::writeBinary(doc, 7400, 0)},
      {"binary 7400 raw", fbx::writeBinary(doc, 7400, 1u << 30)},
      {"binary 7500", fbx::writeBinary(doc, 7500)},
      {"ascii", fbx::writeAscii(doc)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    expectCube(readFbx(dir.write("cube.fbx", bytes)));
  }
}

TEST(ReadFbx, ReadsAsciiWrittenByHand) {
  test::TempDir dir;
  // The vertex array breaks in the middle of its list. The UV array holds (0.5, 0.25) and (0.1,
  // 2), and the indices 1, 0, -1 give the first corner the second pair and the last corner none.
  const std::string text =
      "; FBX 7.3.0 project file\n"
      "FBXHeaderExtension:  {\n\tFBXVersion: 7300\n}\n"
      "Objects:  {\n"
      "\tGeometry: 1, \"Geometry::Tri\", \"Mesh\" {\n"
      "\t\tVertices: *9 {\n\t\t\ta: 0,0,0,1,0,0,\n0,1,0\n\t\t} \n"
      "\t\tPolygonVertexIndex: *3 {\n\t\t\ta: 0,1,-3\n\t\t} \n"
      "\t\tLayerElementUV: 0 {\n\t\t\tMappingInformationType: \"ByPolygonVertex\"\n"
      "\t\t\tReferenceInformationType: \"IndexToDirect\"\n"
      "\t\t\tUV: *4 {\n\t\t\t\ta: 0.5,0.25,1e-1,2\n\t\t\t}\n"
      "\t\t\tUVIndex: *3 {\n\t\t\t\ta: 1,0,-1\n\t\t\t}\n\t\t}\n"
      "\t}\n}\n";
  const HModelGeo geo = readFbx(dir.write("tri.fbx", text));
  const rg::Mesh& mesh = geo.geo.mesh(0);
  ASSERT_EQ(mesh.facesCount(), 1u);
  EXPECT_EQ(mesh.point(2), glm::vec3(0, 1, 0));
  // The text has no normal layer, which is allowed and is reported as an absent attribute.
  EXPECT_EQ(mesh.normalsAttribute(), rg::NOT_PRESENTED);
  EXPECT_EQ(mesh.uv(0, 0), glm::vec2(0.1f, 2.0f));
  EXPECT_EQ(mesh.uv(0, 2), glm::vec2(0.0f, 0.0f));  // unassigned corner
}

TEST(ReadFbx, DropsCornersAfterTheLastPolygon) {
  test::TempDir dir;
  fbx::Document doc = cube();
  Node& geometry = doc.nodes[1].children[1];
  // The value is not negative, so it opens a seventh polygon that is never closed: 25 corners are
  // stored, but only 24 belong to faces.
  geometry.children[1].properties[0].ints.push_back(3);  // an unclosed corner
  // The normals are mapped by stored corner, so the extra corner needs its own normal, three more
  // numbers, for the layer to fit.
  for (Node& child : geometry.children)
    if (child.name == "LayerElementNormal")
      for (int i = 0; i < 3; ++i) child.children[2].properties[0].reals.push_back(0.0);
  geometry.children.erase(geometry.children.begin() + 3, geometry.children.end());  // no UVs
  const HModelGeo geo = readFbx(dir.write("c.fbx", fbx::writeBinary(doc)));
  EXPECT_EQ(geo.geo.mesh(0).facesCount(), 6u);
  EXPECT_EQ(geo.geo.mesh(0).normalsCount(), 24u);
  EXPECT_EQ(geo.geo.mesh(0).uvsAttribute(), rg::NOT_PRESENTED);
  EXPECT_TRUE(geo.additionalUvs.empty());
}

TEST(ReadFbx, RejectsCorruptFiles) {
  test::TempDir dir;
  const fbx::Document doc = cube();
  // The cube is kept once with deflated arrays and once with raw ones, so that a wrong element
  // count is tried on both kinds.
  const std::string good = fbx::writeBinary(doc, 7400, 0);
  const std::string raw = fbx::writeBinary(doc, 7400, 1u << 30);

  // Takes the document by value, so each case alters its own copy and the cube stays as built.
  auto modified = [](fbx::Document d, auto change) {
    change(d);
    return fbx::writeBinary(d, 7400, 0);
  };
  // Returns the first child of that name; for "LayerElementUV" this would be the layer with index
  // 2. A name that is not there throws, so a case cannot pass over its change unnoticed.
  auto geometryChild = [](fbx::Document& d, const std::string& name) -> Node& {
    for (Node& child : d.nodes[1].children[1].children)
      if (child.name == name) return child;
    throw std::runtime_error(name);
  };
  // Finds the first occurrence of an array header's element count and
  // replaces it (the first array of the file is "Vertices", 24 doubles).
  auto lyingCount = [](std::string bytes, std::uint32_t count) {
    const std::string name = "Vertices";
    const std::size_t at = bytes.find(name) + name.size() + 1;  // after the type byte 'd'
    // The count is the first 32-bit field of an array header and is little-endian. memcpy writes
    // the machine's own byte order, so this relies on a little-endian machine.
    std::memcpy(bytes.data() + at, &count, 4);
    return bytes;
  };
  // A binary file starts with a 27-byte header whose last four bytes, from offset 23, are the
  // version. The first record follows at 27 and, before version 7500, begins with its 32-bit end
  // offset.
  std::string wrongVersion = good;
  const std::uint32_t version = 6100;
  std::memcpy(wrongVersion.data() + 23, &version, 4);
  std::string badEnd = good;
  const std::uint32_t end = 0xFFFFFF;
  std::memcpy(badEnd.data() + 27, &end, 4);

  // The true vertex count is 24, so 25 and 23 are each wrong by one. Point index 8 is one past the
  // last of eight points, and 30 numbers make only 10 normals for 24 corners. The 20-byte file
  // ends inside the header.
  const std::pair<const char*, std::string> cases[] = {
      {"not fbx", "hello world\n{"},
      {"header only", good.substr(0, 20)},
      {"truncated half", good.substr(0, good.size() / 2)},
      {"truncated before closing record", good.substr(0, good.size() - 200)},
      {"wrong version", wrongVersion},
      {"record end outside file", badEnd},
      {"deflated array count lies", lyingCount(good, 25)},
      {"raw array count lies", lyingCount(raw, 23)},
      {"huge array count", lyingCount(good, 0x7FFFFFFF)},
      {"no objects", fbx::writeBinary(fbx::Document{})},
      {"no mesh", modified(doc, [](fbx::Document& d) { d.nodes[1].children.erase(d.nodes[1].children.begin() + 1); })},
      {"point index out of range",
       modified(doc, [&](fbx::Document& d) { geometryChild(d, "PolygonVertexIndex").properties[0].ints[0] = 8; })},
      {"normals too few",
       modified(doc, [&](fbx::Document& d) { geometryChild(d, "LayerElementNormal").children[2].properties[0].reals.resize(30); })},
      {"uv index out of range",
       modified(doc, [&](fbx::Document& d) {
         // Only the layer with index 0 has a "UVIndex" child, at position 3. The value 4 is one
         // past its four UVs.
         for (Node& c : d.nodes[1].children[1].children)
           if (c.name == "LayerElementUV" && c.child("UVIndex")) c.children[3].properties[0].ints[5] = 4;
       })},
      {"unknown mapping",
       modified(doc, [&](fbx::Document& d) { geometryChild(d, "LayerElementNormal").children[0].properties[0].text = "ByEdge"; })},
      {"ascii unterminated", "Objects: {\n Geometry: 1, \"g\", \"Mesh\" {\n"},
      {"ascii array count lies", "Objects: {\n Geometry: 1, \"g\", \"Mesh\" {\n Vertices: *4 { a: 1,2,3 }\n}\n}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.write("bad.fbx", bytes);
    // A try block is used because the message is checked too: an error from the parser has to
    // arrive as HModelException with the common prefix.
    try {
      readFbx(path);
      ADD_FAILURE() << "no exception";
    } catch (const HModelException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("failed to parse face geometry FBX: ", 0), 0u) << e.what();
    }
  }

  // These files are well formed but hold nothing to use, so the whole message is compared, without
  // the parse prefix.
  const std::pair<const char*, const char*> messages[] = {
      {"no points", "face geometry has no points"},
      {"no faces", "face geometry has no faces"},
      {"only an unclosed polygon", "face geometry has no faces"},
  };
  for (const auto& [name, message] : messages) {
    SCOPED_TRACE(name);
    fbx::Document d = cube();
    Node& geometry = d.nodes[1].children[1];
    // Keeps only the vertices and the polygon indices, since the layers would no longer fit the
    // corners changed below.
    geometry.children.resize(2);
    // Without vertices every index is out of range too, yet the message has to be the one about
    // points, so emptiness is what must be reported.
    if (std::string(name) == "no points") geometry.children.erase(geometry.children.begin());
    if (std::string(name) == "no faces") geometry.children[1].properties[0].ints.clear();
    // None of the three entries is negative, so no polygon closes and no face is left.
    if (std::string(name) == "only an unclosed polygon") geometry.children[1].properties[0].ints = {0, 1, 2};
    try {
      readFbx(dir.write("m.fbx", fbx::writeBinary(d)));
      ADD_FAILURE() << "no exception";
    } catch (const HModelException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  try {
    readFbx(dir.file("missing.fbx"));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "failed to open face geometry file");
  }
}

// Small files that claim large memory: deflated arrays that inflate about
// 1000-fold, and a few values mapped onto very many corners. Each is refused
// by the decode budget (tied to the file's size) or the expansion budget
// (tied to the numbers the file holds) before the memory is taken.
TEST(ReadFbx, RefusesFilesThatExpandOutOfProportion) {
  test::TempDir dir;
  // Adds nodes that the mesh does not need. The cube itself stays valid, so a refusal can come
  // only from the size of the additions.
  auto withExtra = [](std::vector<Node> extra) {
    fbx::Document d = cube();
    for (Node& n : extra) d.nodes[1].children[1].children.push_back(std::move(n));
    return fbx::writeBinary(d, 7400, 0);
  };
  Property bools;
  bools.type = 'b';
  // Bool arrays can be given as raw bytes in text, one for each element: 4 << 20 zeros are 4 MiB
  // once inflated.
  bools.text.assign(std::size_t{4} << 20, '\0');
  std::vector<Node> manyArrays;
  // Each array is 8192 * 4 bytes = 32 KiB and all 24 together are 768 KiB, so the budget has to be
  // counted across the whole file and not for each array.
  for (int i = 0; i < 24; ++i) manyArrays.push_back(node("Extra", {ints('i', std::vector<std::int64_t>(8192, 0))}));

  // One polygon of 100000 corners, its normal and 16 UV sets mapped
  // "ByPolygon": 17 layers of 100000 corners from 35 stored values.
  fbx::Document onePolygon = cube();
  {
    // Every corner uses point 1 except the closing one, where -1 means point 0. A run of equal
    // numbers deflates to very little.
    std::vector<std::int64_t> pvi(100000, 1);
    pvi.back() = -1;
    std::vector<Node>& children = onePolygon.nodes[1].children[1].children;
    children.resize(2);
    children[1].properties[0] = ints('i', pvi);
    // The 35 stored values are 3 for the normal and 16 * 2 for the UVs. Spread over 100000 corners
    // they would become 300000 + 3200000 = 3.5 million numbers.
    children.push_back(layer("LayerElementNormal", 0, "ByPolygon", "Direct", "Normals", reals('d', {0, 0, 1})));
    for (int set = 0; set < 16; ++set)
      children.push_back(layer("LayerElementUV", set, "ByPolygon", "Direct", "UV", reals('d', {0.5, 0.5})));
  }

  const std::pair<const char*, std::string> cases[] = {
      {"4 MiB of deflated bools", withExtra({node("Flags", {bools})})},
      {"2 MiB of deflated doubles", withExtra({node("Extra", {reals('d', std::vector<double>(1 << 18, 0.0))})})},
      {"arrays each within the budget, together beyond it", withExtra(manyArrays)},
      {"one polygon mapped onto 17 layers", fbx::writeBinary(onePolygon, 7400, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Holds the premise of the test: the refusal is about proportion, so each file has to be
    // small.
    ASSERT_LT(bytes.size(), 40000u);
    const std::string path = dir.write("hostile.fbx", bytes);
    try {
      readFbx(path);
      ADD_FAILURE() << "no exception";
    } catch (const HModelException& e) {
      // Both budgets use this wording, which tells a refusal for size from other parse errors.
      EXPECT_NE(std::string(e.what()).find("out of proportion"), std::string::npos) << e.what();
    }
  }
}

// "AllSame" layers hold one value; the reader gives it to every corner.
TEST(ReadFbx, GivesAllSameLayersTheirValueAtEveryCorner) {
  test::TempDir dir;
  fbx::Document doc = cube();
  std::vector<Node>& children = doc.nodes[1].children[1].children;
  // Drops the cube's own layers, so the two added below are the only ones.
  children.resize(2);
  children.push_back(layer("LayerElementNormal", 0, "AllSame", "Direct", "Normals", reals('d', {0, 1, 0})));
  children.push_back(layer("LayerElementUV", 0, "AllSame", "IndexToDirect", "UV", reals('d', {0, 0, 0.25, 0.75}),
                           "UVIndex", ints('i', {1})));
  // At this stage a layer still has its single value; readFbx() spreads it over the corners later.
  // The UV index 1 selects the second pair, (0.25, 0.75).
  const fbx::MeshData data = fbx::readFirstMesh(fbx::parse(fbx::writeBinary(doc)));
  ASSERT_EQ(data.normals.size(), 1u);
  ASSERT_EQ(data.uvSets.size(), 1u);
  EXPECT_EQ(data.uvSets[0], (std::vector<glm::dvec2>{{0.25, 0.75}}));

  const HModelGeo geo = readFbx(dir.write("same.fbx", fbx::writeBinary(doc)));
  const rg::Mesh& mesh = geo.geo.mesh(0);
  ASSERT_EQ(mesh.normalsCount(), 24u);
  ASSERT_EQ(mesh.uvsCount(), 24u);
  for (std::size_t f = 0; f < 6; ++f) {
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(mesh.normal(f, k), glm::vec3(0, 1, 0));
      EXPECT_EQ(mesh.uv(f, k), glm::vec2(0.25f, 0.75f));
    }
  }
}

// The FBX files of Debian's assimp-testmodels package, when installed.
std::vector<std::string> packagedFbxFiles() {
  std::vector<std::string> files;
  for (const std::string d : {"/usr/share/assimp/models/FBX", "/usr/share/assimp-testmodels/models/FBX"}) {
    // With an error code, a missing directory ends the loop instead of throwing. Without the
    // package the list stays empty, and the tests that use it are skipped.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string ext = it->path().extension().string();
      // Lower-casing the extension lets files named ".FBX" count too.
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (ext == ".fbx" && it->is_regular_file()) files.push_back(it->path().string());
    }
  }
  // Directory iteration has no fixed order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Binary FBX files written by Blender, read by Assimp too: the first mesh's
// corners must be exactly the vertices of the Assimp meshes made from it.
TEST(ReadFbx, AgreesWithAssimpOnBlenderFiles) {
  std::vector<std::string> files;
  for (const std::string& path : packagedFbxFiles()) {
    // Binary FBX files begin with this signature, so ASCII files are left out here. The word
    // "Blender" may stand anywhere in the file.
    const std::string bytes = test::readFile(path);
    if (bytes.rfind("Kaydara FBX Binary", 0) == 0 && bytes.find("Blender") != std::string::npos)
      files.push_back(path);
  }
  if (files.empty()) GTEST_SKIP() << "assimp-testmodels is not installed";

  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const HModelGeo ours = readFbx(path);
    const rg::Mesh& mesh = ours.geo.mesh(0);
    // Lists the points corner by corner in face order, with repeats, to match a vertex list that
    // has one entry for each corner.
    std::vector<glm::vec3> corners;
    for (std::size_t f = 0; f < mesh.facesCount(); ++f)
      for (const std::uint32_t p : mesh.face(f)) corners.push_back(mesh.point(p));

    Assimp::Importer importer;
    // Flags of 0 ask for no post-processing, so vertices are not joined and polygons are not cut
    // into triangles, and the counts stay comparable.
    const aiScene* scene = importer.ReadFile(path, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    // Rounds to steps of 1e-4, so that floats can serve as map keys: 0.5 and 0.50001 both give
    // 5000.
    auto key = [](float x, float y, float z) {
      return std::make_tuple(std::lround(x * 1e4), std::lround(y * 1e4), std::lround(z * 1e4));
    };
    std::map<std::tuple<long, long, long>, int> ourCorners;
    for (const glm::vec3& c : corners) ++ourCorners[key(c.x, c.y, c.z)];
    std::size_t matchedVertices = 0;
    int matchedMeshes = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
      const aiMesh* am = scene->mMeshes[m];
      // A mesh counts as part of ours only if each of its vertices is among our corners. Assimp
      // makes a separate mesh for each material, so several may belong to the one we read.
      bool all = true;
      for (unsigned v = 0; v < am->mNumVertices && all; ++v)
        all = ourCorners.count(key(am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z)) > 0;
      if (!all) continue;
      ++matchedMeshes;
      matchedVertices += am->mNumVertices;
      // One material: Assimp keeps the corners in file order.
      if (am->mNumVertices == corners.size())
        for (unsigned v = 0; v < am->mNumVertices; ++v) {
          EXPECT_NEAR(am->mVertices[v].x, corners[v].x, 1e-5);
          EXPECT_NEAR(am->mVertices[v].y, corners[v].y, 1e-5);
          EXPECT_NEAR(am->mVertices[v].z, corners[v].z, 1e-5);
        }
    }
    EXPECT_GE(matchedMeshes, 1);
    // The parts have to add up exactly: a mesh of 24 corners split by material into 20 and 4
    // vertices still gives 24.
    EXPECT_EQ(matchedVertices, corners.size());
  }
}

// Every packaged file, binary or ASCII: where Assimp reads it, so do we, and
// our first mesh has as many corners as one of Assimp's meshes has
// vertices; where Assimp fails, we fail with our error, never a crash.
TEST(ReadFbx, ReadsEveryPackagedFileAssimpReads) {
  const std::vector<std::string> files = packagedFbxFiles();
  if (files.empty()) GTEST_SKIP() << "assimp-testmodels is not installed";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    // When Assimp finds no mesh, readFbx() may either succeed or throw HModelException. Another
    // kind of exception would leave the try block and fail the test.
    if (scene == nullptr || scene->mNumMeshes == 0) {
      try {
        readFbx(path);
      } catch (const HModelException&) {
      }
      continue;
    }
    // Not wrapped in a try block: Assimp found a mesh, so an exception here fails the test.
    const HModelGeo ours = readFbx(path);
    const std::size_t corners = ours.geo.mesh(0).verticesCount();
    bool found = false;
    // One equal count is enough, because the file may hold other meshes too.
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) found |= scene->mMeshes[m]->mNumVertices == corners;
    EXPECT_TRUE(found) << corners << " corners";
  }
}

TEST(ReadFbx, ReadsGeneratorOutputLikeTheObj) {
  const std::string& dir = test::smallFaceDataDir();
  const HModelGeo fbx = readFbx(dir + "/mesh103.fbx");
  const HModelGeo obj = readObj(dir + "/mesh103.obj");
  const rg::Mesh& a = fbx.geo.mesh(0);
  const rg::Mesh& b = obj.geo.mesh(0);
  ASSERT_EQ(a.pointsCount(), b.pointsCount());
  ASSERT_EQ(a.facesCount(), b.facesCount());
  // Both files hold the same mesh, and the values are compared exactly, without a tolerance, so
  // they must survive both formats to the last bit of a float.
  for (std::size_t i = 0; i < a.pointsCount(); ++i) EXPECT_EQ(a.point(i), b.point(i));
  for (std::size_t f = 0; f < a.facesCount(); ++f)
    EXPECT_TRUE(std::equal(a.face(f).begin(), a.face(f).end(), b.face(f).begin(), b.face(f).end()));
  ASSERT_EQ(a.uvsCount(), b.uvsCount());
  for (std::size_t i = 0; i < a.uvsCount(); ++i) EXPECT_EQ(a.uv(i), b.uv(i));
  // The second UV set is found only in the FBX file, so it has no OBJ counterpart to compare.
  EXPECT_EQ(fbx.additionalUvs.size(), 1u);

  // Assimp reads our binary FBX too.
  Assimp::Importer importer;
  // A reader written independently tests the writer: a misreading of the format shared by our own
  // writer and reader would pass a round trip unseen.
  const aiScene* scene = importer.ReadFile(dir + "/mesh103.fbx", 0);
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  ASSERT_EQ(scene->mNumMeshes, 1u);
  EXPECT_EQ(scene->mMeshes[0]->mNumVertices, a.verticesCount());
  EXPECT_EQ(scene->mMeshes[0]->mNumFaces, a.facesCount());
}

}  // namespace
}  // namespace mn::geo
