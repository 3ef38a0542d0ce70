/*
 * Picks a parser by file extension, and each parser pulls lines of tokens from a shared Lines
 * reader, which also holds the path and line number for error messages. Points go straight into
 * the mesh, while a face's corner numbers are gathered as doubles and pass through addFace, which
 * checks them before narrowing them to 32-bit indices. Once a parser returns a mesh, compacted
 * drops the unused points and renumbers the faces. Damaged input leaves by an InputError
 * exception, so no half-read mesh is returned.
 */
#include "tools/track/text_mesh_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

namespace ot::track {
namespace {

// The views point into the caller's buffer and are good only while it is unchanged. A carriage
// return counts as white space, so files with CRLF line ends split the same way.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > begin) out.push_back(line.substr(begin, i - begin));
  }
  return out;
}

// A whole token as a finite number.
bool number(std::string_view token, double& v) {
  // strtod needs a terminated string, which a view into the middle of a line is not. Comparing the
  // end pointer refuses tokens such as "1.5x", and the finite test refuses "nan", "inf" and
  // overflows such as "1e999".
  const std::string text(token);
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(v);
}

// A whole token as an integer (a number with no fraction).
bool integer(std::string_view token, double& v) { return number(token, v) && v == std::floor(v); }

class Lines {
 public:
  explicit Lines(const std::string& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw InputError("Cannot open the mesh file " + path + ".");
  }
  // The next line's tokens ('#' comments cut off when `comments`); false
  // at the end.
  bool next(std::vector<std::string_view>& t, bool comments = true) {
    // Lines left empty after cutting are skipped but still counted, so the reported number matches
    // the one a text editor shows.
    while (std::getline(in_, text_)) {
      ++number_;
      if (comments) {
        const auto hash = text_.find('#');
        if (hash != std::string::npos) text_.resize(hash);
      }
      t = tokens(text_);
      if (!t.empty()) return true;
    }
    return false;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw InputError("The mesh file " + path_ + ", line " + std::to_string(number_) + ", " + what +
                     ".");
  }
  [[noreturn]] void failEnd(const std::string& what) const {
    throw InputError("The mesh file " + path_ + " ends early, where " + what + " belongs.");
  }

 private:
  std::string path_;
  std::ifstream in_;
  // The tokens handed out by next() view this buffer, so the following call to next() invalidates
  // them. Anything needed longer must be copied into a string or a number first.
  std::string text_;
  long number_ = 0;
};

// The mesh with the points no face uses dropped (order kept).
PolyMesh compacted(PolyMesh mesh) {
  // The largest value marks an unused point and 0 a used one, until the loop below overwrites the
  // marks with new indices. With four points and one face 0 2 3, point 1 is dropped and the face
  // becomes 0 1 2. Every face index must already be in range here.
  std::vector<std::uint32_t> index(mesh.points.size(), std::numeric_limits<std::uint32_t>::max());
  for (const auto& f : mesh.faces)
    for (const std::uint32_t v : f) index[v] = 0;
  std::uint32_t next = 0;
  std::vector<glm::dvec3> kept;
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index[i] == 0) {
      index[i] = next++;
      kept.push_back(mesh.points[i]);
    }
  for (auto& f : mesh.faces)
    for (std::uint32_t& v : f) v = index[v];
  mesh.points = std::move(kept);
  return mesh;
}

// Corner indices are checked against `points`, the count of the file's
// points (so far, where a face may only name points before it).
void addFace(Lines& lines, PolyMesh& mesh, const std::vector<double>& corners, double points) {
  // This returns before the range check, so corners of a dropped point or line are not validated.
  if (corners.size() < 3) return;  // points and lines
  std::vector<std::uint32_t> face;
  for (const double c : corners) {
    if (!(c >= 0.0 && c < points)) lines.fail("has a face with a point index out of range");
    // The OBJ and OFF readers have already refused fractions, but PLY list values arrive through
    // number() and are first tested for them here.
    if (c != std::floor(c)) lines.fail("has a face with a point index that is not a whole number");
    face.push_back(std::uint32_t(c));
  }
  mesh.faces.push_back(std::move(face));
}

PolyMesh readObj(const std::string& path) {
  Lines lines(path);
  PolyMesh mesh;
  std::vector<std::string_view> t;
  std::vector<double> corners;
  while (lines.next(t)) {
    if (t[0] == "v") {
      double x, y, z;
      if (t.size() < 4 || !number(t[1], x) || !number(t[2], y) || !number(t[3], z))
        lines.fail("has a point that is not three numbers");
      mesh.points.emplace_back(x, y, z);
    } else if (t[0] == "f") {
      corners.clear();
      for (std::size_t k = 1; k < t.size(); ++k) {
        double i = 0.0;
        if (!integer(t[k].substr(0, t[k].find('/')), i) || i == 0.0)
          lines.fail("has a face corner \"" + std::string(t[k].substr(0, 32)) + "\" that names no point");
        // Positive indices count from 1 and negative ones back from the latest point. With 5
        // points read, 1 gives 0, -1 gives 4, and -6 gives -1, which addFace refuses.
        corners.push_back(i > 0.0 ? i - 1.0 : double(mesh.points.size()) + i);
      }
      addFace(lines, mesh, corners, double(mesh.points.size()));
    }
  }
  return mesh;
}

PolyMesh readOff(const std::string& path) {
  Lines lines(path);
  PolyMesh mesh;
  std::vector<std::string_view> t;
  if (!lines.next(t) || t[0].size() < 3 || t[0].substr(t[0].size() - 3) != "OFF")
    lines.fail("does not start with OFF");
  // The counts follow the keyword on its line or on the next.
  std::vector<std::string_view> counts(t.begin() + 1, t.end());
  if (counts.empty()) {
    if (!lines.next(t)) lines.failEnd("the counts");
    counts = t;
  }
  double nPoints = 0.0, nFaces = 0.0;
  if (counts.size() < 2 || !integer(counts[0], nPoints) || !integer(counts[1], nFaces) ||
      nPoints < 0.0 || nFaces < 0.0)
    lines.fail("has bad counts");
  std::vector<double> corners;
  // Points are appended as they are read, with nothing reserved from the header, so a count larger
  // than the file ends in failEnd rather than a huge allocation.
  for (double i = 0.0; i < nPoints; ++i) {
    if (!lines.next(t)) lines.failEnd("a point");
    double x, y, z;
    if (t.size() < 3 || !number(t[0], x) || !number(t[1], y) || !number(t[2], z))
      lines.fail("has a point that is not three numbers");
    mesh.points.emplace_back(x, y, z);
  }
  for (double f = 0.0; f < nFaces; ++f) {
    if (!lines.next(t)) lines.failEnd("a face");
    double n = 0.0;
    // The corner count and its corners must fit on one line: a triangle needs at least 4 tokens.
    // Tokens after the corners are ignored.
    if (!integer(t[0], n) || n < 0.0 || n + 1.0 > double(t.size())) lines.fail("has a bad face");
    corners.clear();
    for (std::size_t k = 1; k <= std::size_t(n); ++k) {
      double i = 0.0;
      if (!integer(t[k], i)) lines.fail("has a bad face");
      corners.push_back(i);
    }
    addFace(lines, mesh, corners, double(mesh.points.size()));
  }
  return mesh;
}

struct PlyElement {
  std::string name;
  double count = 0.0;
  std::vector<std::string> properties;  // names
  // Runs parallel to properties: true where that property is a list with its own length in front.
  std::vector<bool> lists;
};

// nullopt for a binary PLY.
std::optional<PolyMesh> readPly(const std::string& path) {
  Lines lines(path);
  std::vector<std::string_view> t;
  std::vector<PlyElement> elements;
  bool ascii = false;
  for (;;) {
    // Comment cutting is off, so a '#' in a PLY line stays part of its token. Header lines with
    // other keywords, such as the opening one, fall through unread.
    if (!lines.next(t, false)) lines.failEnd("the header's end_header");
    if (t[0] == "end_header") break;
    if (t[0] == "format") {
      if (t.size() < 2) lines.fail("has a bad format line");
      // Leaves before any element data is read as text.
      if (t[1] != "ascii") return std::nullopt;
      ascii = true;
    } else if (t[0] == "element") {
      PlyElement e;
      if (t.size() < 3 || !integer(t[2], e.count) || e.count < 0.0) lines.fail("has a bad element line");
      e.name = std::string(t[1]);
      elements.push_back(e);
    } else if (t[0] == "property") {
      if (elements.empty()) lines.fail("has a property before any element");
      const bool list = t.size() >= 2 && t[1] == "list";
      if (t.size() < (list ? 5u : 3u)) lines.fail("has a bad property line");
      // The name comes last in both forms, "property float x" and "property list uchar int
      // vertex_indices".
      elements.back().properties.emplace_back(t.back());
      elements.back().lists.push_back(list);
    }
  }
  if (!ascii) lines.fail("names no format");
  PolyMesh mesh;
  std::vector<double> corners;
  double points = 0.0;  // the vertex element's count: faces may come first
  for (const PlyElement& e : elements)
    if (e.name == "vertex") points = e.count;
  for (const PlyElement& e : elements) {
    const bool vertex = e.name == "vertex", face = e.name == "face";
    // SIZE_MAX means the axis was not found. The positions are looked up by name, so x, y and z
    // may stand in any order among other properties.
    std::size_t axis[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    if (vertex)
      for (std::size_t p = 0; p < e.properties.size(); ++p)
        for (int a = 0; a < 3; ++a)
          if (e.properties[p] == std::string(1, char('x' + a)) && !e.lists[p]) axis[a] = p;
    if (vertex && (axis[0] == SIZE_MAX || axis[1] == SIZE_MAX || axis[2] == SIZE_MAX))
      lines.fail("has a vertex element without x, y and z");
    for (double i = 0.0; i < e.count; ++i) {
      if (!lines.next(t, false)) lines.failEnd("an element of " + e.name);
      std::size_t at = 0;
      glm::dvec3 point(0.0);
      for (std::size_t p = 0; p < e.properties.size(); ++p) {
        // A plain property is treated as a list of one, so both kinds share the loop below.
        double n = 1.0;
        // Reading the length moves `at` past it, so for "3 0 1 2" the test is 3 + 1 against 4
        // tokens. It also bounds n before the cast to an integer below.
        if (e.lists[p] && (at >= t.size() || !integer(t[at++], n) || n < 0.0 || n + double(at) > double(t.size())))
          lines.fail("has a bad list in an element of " + e.name);
        const bool indices = face && e.lists[p] &&
                             (e.properties[p] == "vertex_indices" || e.properties[p] == "vertex_index");
        if (indices) corners.clear();
        for (std::size_t k = 0; k < std::size_t(n); ++k) {
          double v = 0.0;
          // Values of properties nobody uses are still parsed, which keeps `at` lined up with the
          // next property.
          if (at >= t.size() || !number(t[at++], v)) lines.fail("has a bad value in an element of " + e.name);
          if (indices) corners.push_back(v);
          for (int a = 0; a < 3; ++a)
            if (vertex && p == axis[a]) point[a] = v;
        }
        if (indices) addFace(lines, mesh, corners, points);
      }
      if (vertex) mesh.points.push_back(point);
    }
  }
  return mesh;
}

}  // namespace

std::optional<PolyMesh> readTextMeshInDouble(const std::string& path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::optional<PolyMesh> mesh;
  if (ext == "obj") mesh = readObj(path);
  else if (ext == "off") mesh = readOff(path);
  else if (ext == "ply") mesh = readPly(path);
  // An empty result, from an unknown extension or a binary PLY, passes through untouched.
  if (mesh) *mesh = compacted(std::move(*mesh));
  return mesh;
}

}  // namespace ot::track
