/*
 * Checks the FBX parser and its two writers by writing a document, parsing it back and comparing,
 * and then by feeding input that has to end in FbxError. scalar() and triangle() build the small
 * trees that the tests put together. Several tests pass the parsed tree on to readFirstMesh(), to
 * show that it still yields the geometry. The limits on decoded size and on nesting depth are
 * tested here as well.
 */
#include "face/fbx/fbx_document.h"

#include <gtest/gtest.h>

#include "face/fbx/fbx_mesh.h"

namespace mn::fbx {
namespace {

// Types 'F' and 'D' keep the value in reals; for the others it is cut to an integer and kept in
// ints.
Property scalar(char type, double value) {
  Property p;
  p.type = type;
  if (type == 'F' || type == 'D') p.reals = {value};
  else p.ints = {static_cast<std::int64_t>(value)};
  return p;
}

// One triangle with the points (0,0,0), (1,0,0) and (0,1,0). FBX closes a polygon by storing its
// last corner as -index - 1, so -3 means point 2.
Node triangle() {
  Node geometry{"Geometry", {scalar('L', 7), Property{'S', {}, {}, "Geometry::T"}, Property{'S', {}, {}, "Mesh"}}, {}};
  geometry.children.push_back({"Vertices", {Property{'d', {}, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}}}, {}});
  geometry.children.push_back({"PolygonVertexIndex", {Property{'i', {0, 1, -3}, {}, {}}}, {}});
  return geometry;
}

TEST(FbxDocument, BinaryRoundTripKeepsEveryPropertyType) {
  Document doc;
  Node all{"All", {}, {}};
  // Gives 1 for 'C' and -3 for the other types, because 'C' is a one-byte boolean and could not
  // carry -3.
  for (const char type : {'Y', 'C', 'I', 'L'}) all.properties.push_back(scalar(type, -3 + (type == 'C') * 4));
  all.properties.push_back(scalar('F', 1.5));
  all.properties.push_back(scalar('D', -2.25));
  // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
  // the string would end after "a".
  all.properties.push_back(Property{'S', {}, {}, std::string("a\0b", 3)});
  all.properties.push_back(Property{'R', {}, {}, "raw"});
  all.properties.push_back(Property{'b', {1, 0, 1}, {}, {}});
  all.properties.push_back(Property{'i', {-1, 2, 3}, {}, {}});
  // This value needs more than 32 bits, so a reader that narrowed 'l' arrays would be noticed.
  all.properties.push_back(Property{'l', {1ll << 40}, {}, {}});
  all.properties.push_back(Property{'f', {}, {0.5, 0.25}, {}});
  all.properties.push_back(Property{'d', {}, {1e300}, {}});
  doc.nodes = {all, Node{"Objects", {}, {triangle()}}};
  // Binary records use 32-bit header fields before version 7500 and 64-bit ones from there on, so
  // the list covers both layouts.
  for (const std::uint32_t version : {7100u, 7400u, 7500u, 7700u}) {
    // A minimum of 0 deflates the arrays, while 1 MiB leaves arrays as small as these raw.
    for (const std::size_t compressMin : {std::size_t{0}, std::size_t{1} << 20}) {
      SCOPED_TRACE(version);
      const Document back = parse(writeBinary(doc, version, compressMin));
      EXPECT_TRUE(back.binary);
      EXPECT_EQ(back.version, version);
      ASSERT_EQ(back.nodes.size(), 2u);
      const std::vector<Property>& p = back.nodes[0].properties;
      ASSERT_EQ(p.size(), all.properties.size());
      for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].type, all.properties[i].type);
        if (p[i].type == 'b') {  // bools come back one byte each
          EXPECT_EQ(p[i].toInts(), all.properties[i].ints);
          EXPECT_EQ(p[i].text, std::string("\1\0\1", 3));
          continue;
        }
        EXPECT_EQ(p[i].ints, all.properties[i].ints);
        EXPECT_EQ(p[i].reals, all.properties[i].reals);
        EXPECT_EQ(p[i].text, all.properties[i].text);
      }
      EXPECT_EQ(readFirstMesh(back).points.size(), 3u);
    }
  }
}

TEST(FbxDocument, ReadsFbx6AsciiWithContinuedLines) {
  // In this older form the mesh data sit in the Model node and the arrays have no "*count" header.
  // The vertex list breaks after five numbers and goes on with a comma: 5 + 4 = 9 numbers, or
  // three points.
  const std::string text =
      "; FBX 6.1.0 project file\n"
      "Objects:  {\n"
      "\tModel: \"Model::Tri\", \"Mesh\" {\n"
      "\t\tVertices: 0.0,0.0,0.0,1.0,0.0\n"
      ",0.0,0.0,1.0,0.0\n"
      "\t\tPolygonVertexIndex: 0,1,-3\n"
      "\t\tLayerElementNormal: 0 {\n"
      "\t\t\tMappingInformationType: \"ByVertice\"\n"
      "\t\t\tReferenceInformationType: \"Direct\"\n"
      "\t\t\tNormals: 0,0,1,0,0,1,0,0,-1\n"
      "\t\t}\n"
      "\t}\n"
      "}\n";
  const MeshData mesh = readFirstMesh(parse(text));
  ASSERT_EQ(mesh.points.size(), 3u);
  EXPECT_EQ(mesh.points[2], glm::dvec3(0, 1, 0));
  EXPECT_EQ(mesh.polygonVertexIndex, (std::vector<std::int32_t>{0, 1, -3}));
  ASSERT_EQ(mesh.normals.size(), 3u);
  EXPECT_EQ(mesh.normals[2], glm::dvec3(0, 0, -1));  // control point 2's normal
}

TEST(FbxDocument, AsciiWriterOutputParsesBack) {
  Document doc;
  doc.nodes = {Node{"Objects", {}, {triangle()}}};
  const Document back = parse(writeAscii(doc));
  EXPECT_FALSE(back.binary);
  const MeshData mesh = readFirstMesh(back);
  EXPECT_EQ(mesh.points.size(), 3u);
  EXPECT_EQ(mesh.polygonVertexIndex, (std::vector<std::int32_t>{0, 1, -3}));
}

TEST(FbxDocument, DecodeBudgetFollowsTheFileSize) {
  Document doc;
  Property zeros;
  zeros.type = 'd';
  zeros.reals.assign(std::size_t{1} << 18, 0.0);  // 2 MiB, deflates to about 2 KiB
  doc.nodes = {Node{"Objects", {}, {triangle()}}, Node{"Zeros", {zeros}, {}}};
  const std::string packed = writeBinary(doc, 7400, 0);
  // The packed file is only a few KiB, so 2 MiB of decoded numbers exceed what its size allows.
  EXPECT_THROW(parse(packed), FbxError);
  const std::string raw = writeBinary(doc, 7400, std::size_t{1} << 30);
  // Stored raw, the same array makes the file itself larger than 2 MiB, and the budget grows with
  // it.
  EXPECT_EQ(parse(raw).nodes[1].properties[0].reals.size(), zeros.reals.size());
}

TEST(FbxDocument, RejectsDeepNesting) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "N: {\n";
  EXPECT_THROW(parse(text), FbxError);
  Node deep{"N", {}, {}};
  // Each pass wraps the tree so far in a new parent, so 100 passes give 101 levels.
  for (int i = 0; i < 100; ++i) deep = Node{"N", {}, {deep}};
  Document doc;
  doc.nodes = {deep};
  EXPECT_THROW(parse(writeBinary(doc)), FbxError);
}

// Every byte prefix of a small file fails cleanly (under the sanitizers this
// also shows that no read leaves the buffer).
TEST(FbxDocument, EveryTruncationFailsCleanly) {
  Document doc;
  doc.nodes = {Node{"Objects", {}, {triangle()}}};
  for (const std::size_t compressMin : {std::size_t{0}, std::size_t{1} << 20}) {
    // The sum on the left of the loop condition avoids the unsigned wrap that bytes.size() - 190
    // would have for a shorter file.
    const std::string bytes = writeBinary(doc, 7400, compressMin);
    // The closing record and the footer (up to 188 bytes) follow the data.
    for (std::size_t size = 0; size + 190 < bytes.size(); ++size) {
      SCOPED_TRACE(size);
      // Either call may raise the error: what counts is the whole way from bytes to mesh.
      EXPECT_THROW(readFirstMesh(parse(bytes.substr(0, size))), FbxError);
    }
  }
}

}  // namespace
}  // namespace mn::fbx
