/*
 * Reads a text mesh in the OBJ format and builds a geometry with optional normals, texture
 * coordinates and masks from its named groups. The first pass goes line by line, sends points to
 * the mesh builder and collects the other elements and the faces. The second pass turns the corner
 * indices into zero-based ones, which has to wait for the end of the file because a positive index
 * may point to an element defined further down. Negative indices are the exception: they count
 * from the current position and are settled while reading. Errors in the content carry the line
 * number.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "face/model/detail/mesh_groups.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"

namespace mn::geo {
namespace {

// One face corner as read: indices are 1-based absolute (positive) or
// already resolved relative ones (made positive); 0 means "not given".
struct Vertex {
  std::int64_t pointIndex = 0;
  std::int64_t uvIndex = 0;
  std::int64_t normalIndex = 0;
};

struct Face {
  std::vector<Vertex> corners;
  // Kept so that an index found bad after the whole file is read can still be reported with its
  // line.
  std::size_t line = 0;
};

// Being noreturn, it lets the parsing functions go on after a failed check without a dummy return
// value.
[[noreturn]] void parseError(std::size_t line, const std::string& what) {
  throw HModelException("failed to parse model geometry: line " + std::to_string(line) + ": " +
                        what);
}

// The carriage return counts as blank because the file is opened in binary mode, where lines
// ending in CR LF keep it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The tokens are views into the caller's text and become invalid when that line is overwritten by
// the next one.
std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // Blanks at the end of the text leave i equal to start, so no empty token is produced.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Reads up to N coordinates; reading stops at the first missing or
// unreadable one, which and whose followers stay 0. A non-finite value is an
// error.
template <int N>
void readCoordinates(const std::vector<std::string_view>& tokens, std::size_t line, float* out) {
  for (int i = 0; i < N; ++i) out[i] = 0.0f;
  // Token 0 is the keyword, so coordinate i is token i + 1. Tokens beyond the first N coordinates
  // are ignored.
  for (int i = 0; i < N && static_cast<std::size_t>(i) + 1 < tokens.size(); ++i) {
    std::string_view token = tokens[i + 1];
    // from_chars does not accept a leading plus sign.
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token must be a number: in "v 1 2x 3" reading stops at the second coordinate and
    // the point is (1, 0, 0). A value out of range for float, such as 1e99, ends the reading in
    // the same way.
    if (ec != std::errc() || end != token.data() + token.size()) return;
    // from_chars does parse "inf" and "nan", so these get past the test above and are rejected
    // here.
    if (!std::isfinite(value)) parseError(line, "coordinate '" + std::string(tokens[i + 1]) + "' is not finite");
    out[i] = value;
  }
}

// A corner index part: a non-zero decimal integer with an optional sign.
// Negative values count back from `countSoFar` (-1 is the last element read
// so far) and are resolved here; positive ones are checked once the whole
// file is read.
std::int64_t readIndex(std::string_view part, std::size_t line, std::size_t countSoFar,
                       const char* kind) {
  std::string_view digits = part;
  bool negative = false;
  // One sign at most is removed. The number is then parsed as unsigned, so a second sign, as in
  // "+-3", is an error.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A number that does not fit 32 bits fails to parse and is reported like any other unreadable
  // index.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    parseError(line, std::string(kind) + " index '" + std::string(part) + "' is not a number");
  if (value == 0) parseError(line, std::string(kind) + " index 0 is not valid (indices start at 1)");
  if (!negative) return value;
  if (value > countSoFar)
    parseError(line, std::string(kind) + " index " + std::string(part) + " reaches before the first " + kind);
  // With 10 elements read so far, -1 gives 10, -3 gives 8 and -10 gives 1; the check above has
  // refused -11.
  return static_cast<std::int64_t>(countSoFar) - value + 1;
}

// Splits a corner at its slashes into point, texture coordinate and normal. In "7//3" the middle
// part is empty, so uvIndex stays 0. The three counts are those reached at this line, which is
// what relative indices refer to.
Vertex readCorner(std::string_view token, std::size_t line, std::size_t points, std::size_t uvs,
                  std::size_t normals) {
  std::string_view parts[3];
  int count = 0;
  std::size_t start = 0;
  // Stops after three parts; text behind a third slash is ignored.
  while (count < 3) {
    const std::size_t slash = token.find('/', start);
    parts[count++] = token.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Vertex vertex;
  // The point is the one part that is required: an empty one is passed on to readIndex, which
  // rejects it.
  vertex.pointIndex = readIndex(parts[0], line, points, "point");
  if (count > 1 && !parts[1].empty()) vertex.uvIndex = readIndex(parts[1], line, uvs, "texture coordinate");
  if (count > 2 && !parts[2].empty()) vertex.normalIndex = readIndex(parts[2], line, normals, "normal");
  return vertex;
}

// Resolves a 1-based index (0: not given, meaning the first element).
std::size_t resolve(std::int64_t index, std::size_t count, std::size_t line, const char* kind) {
  const std::size_t zeroBased = index == 0 ? 0 : static_cast<std::size_t>(index - 1);
  // Also refuses index 0 when count is 0, as there is then no first element to fall back on.
  if (zeroBased >= count)
    parseError(line, std::string(kind) + " index " + std::to_string(index) + " is beyond the " +
                         std::to_string(count) + " read");
  return zeroBased;
}

}  // namespace

HModelGeo readObj(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw HModelException("failed to read model geometry");

  rg::MeshBuilder builder;
  // Counts along with the builder, for relative indices while reading and for the range check
  // afterwards.
  std::size_t pointsCount = 0;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> texCoords;
  std::vector<Face> faces;
  detail::GroupTable groups;
  // Stays empty until a group or object line names one, so faces before that are filed under the
  // empty name.
  std::string group;

  std::string text;
  std::size_t lineNumber = 0;
  while (std::getline(file, text)) {
    ++lineNumber;
    std::string_view line(text);
    // A comment may start anywhere in a line; what stands before it is still parsed.
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> tokens = splitBlanks(line);
    if (tokens.empty()) continue;
    // Keywords that match none of the branches below are skipped without an error.
    const std::string_view keyword = tokens[0];
    if (keyword == "v") {
      float xyz[3];
      readCoordinates<3>(tokens, lineNumber, xyz);
      builder.addPoint(glm::vec3(xyz[0], xyz[1], xyz[2]));
      ++pointsCount;
    } else if (keyword == "vn") {
      float xyz[3];
      readCoordinates<3>(tokens, lineNumber, xyz);
      normals.emplace_back(xyz[0], xyz[1], xyz[2]);
    } else if (keyword == "vt") {
      float uv[2];
      readCoordinates<2>(tokens, lineNumber, uv);
      texCoords.emplace_back(uv[0], uv[1]);
    } else if (keyword == "g" || keyword == "o") {
      // A line without a name leaves the current group in force, and names after the first are
      // ignored.
      if (tokens.size() > 1) group = std::string(tokens[1]);
    } else if (keyword == "f") {
      Face face;
      face.line = lineNumber;
      for (std::size_t i = 1; i < tokens.size(); ++i)
        face.corners.push_back(
            readCorner(tokens[i], lineNumber, pointsCount, texCoords.size(), normals.size()));
      // A face needs three corners; lines and points in "f" statements are
      // dropped rather than handed on as degenerate faces.
      if (face.corners.size() < 3) continue;
      // faces.size() is the index the face gets in the next line, so the two must keep this order.
      // Dropped faces take no number, which keeps the group entries in step with the faces passed
      // to the builder.
      groups[group].push_back(faces.size());
      faces.push_back(std::move(face));
    }
  }
  // The loop ends at the end of the file as well as on a read error; only the latter sets bad.
  if (file.bad()) throw HModelException("failed to read model geometry");

  std::vector<glm::vec3> cornerNormals;
  std::vector<glm::vec2> cornerUvs;
  std::vector<std::uint32_t> indices;
  for (const Face& face : faces) {
    indices.clear();
    for (const Vertex& corner : face.corners) {
      if (corner.pointIndex == 0) parseError(face.line, "corner without a point index");
      indices.push_back(static_cast<std::uint32_t>(resolve(corner.pointIndex, pointsCount, face.line, "point")));
      // Once the file has any normals, each corner gets one, the first normal if it names none.
      // Skipping such corners would shift the entries of those after them. Texture coordinates are
      // handled the same way.
      if (!normals.empty())
        cornerNormals.push_back(normals[resolve(corner.normalIndex, normals.size(), face.line, "normal")]);
      if (!texCoords.empty())
        cornerUvs.push_back(
            texCoords[resolve(corner.uvIndex, texCoords.size(), face.line, "texture coordinate")]);
    }
    builder.addFace(indices);
  }
  // Both lists hold one entry per face corner, in the order in which the faces were added, and not
  // one per point.
  if (!cornerNormals.empty()) builder.setNormalsAttribute(rg::AttributeType::VERTEX_BASED, cornerNormals);
  if (!cornerUvs.empty()) builder.setUvsAttribute(rg::AttributeType::VERTEX_BASED, cornerUvs);

  HModelGeo result;
  result.geo.addMesh(builder.mesh());
  // The group table holds positions in `faces`, so the masks rely on the mesh keeping its faces in
  // the order of the addFace calls.
  result.masks = detail::buildMeshMasks(groups, result.geo.facesCount());
  // Texture coordinates that no face makes use of, in a file without faces, do not produce a set
  // name.
  if (!cornerUvs.empty()) result.uvSetNames.push_back("default uv");
  return result;
}

}  // namespace mn::geo
