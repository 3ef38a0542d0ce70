#include "tools/track/mesh_readers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <assimp/postprocess.h>
#include <assimp/config.h>
#include <assimp/scene.h>
#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/LogStream.hpp>
#include <glm/geometric.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "rig/import_check.h"
#include "tools/track/detail/read_checks.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/text_mesh_reader.h"

namespace ot::track {
namespace {

using detail::checkRegularFile;
using detail::shown;

// `text` as one sentence: a full stop added unless it ends in one already,
// as it does when it ends in another message.
std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

// The most a mesh file may hold: beyond any real one, and short of what
// reading takes seconds or gigabytes.
constexpr std::uintmax_t kMaxMeshFileBytes = std::uintmax_t(1) << 30;
constexpr const char* kMaxMeshFileText = "1 GiB";

// A .cao file as ViSP writes it, read line by line as the records are
// asked for: '#' starts a comment; every count and every record (point,
// line, face, cylinder, circle) starts a line of its own; records may end
// in labels "key=value" (name=, useLod= and the like), which are skipped.
// Only the line being read is held, its tokens as views into it.
class CaoReader {
 public:
  explicit CaoReader(const std::string& path) : path_(path) {
    checkRegularFile(path, "mesh file", kMaxMeshFileBytes, kMaxMeshFileText);
    in_.open(path, std::ios::binary);
    if (!in_) throw InputError("Cannot open the mesh file " + path + ".");
    advance();
  }

  bool done() const { return tokens_.empty(); }
  // The next line's first token, "" at the end.
  std::string_view peek() const { return done() ? std::string_view() : tokens_.front(); }
  // The next line's number; at the end, the last line read's.
  int lineNumber() const { return number_; }

  // The next line whole: its tokens joined by single spaces (a load
  // statement).
  std::string takeLineText() {
    std::string text;
    for (const std::string_view t : tokens_) {
      if (!text.empty()) text += ' ';
      text += t;
    }
    advance();
    return text;
  }

  // A line of `count` numbers (then labels only); the line number comes
  // back. `what` names the record ("a point", "the count of faces").
  int record(std::size_t count, std::vector<double>& values, const std::string& what) {
    if (done()) fail("ends early, where " + what + " belongs");
    values.clear();
    std::size_t t = 0;
    for (; t < tokens_.size() && values.size() < count; ++t) {
      const std::string_view token = tokens_[t];
      if (token.find('=') != std::string_view::npos) break;
      double v = 0.0;
      if (!number(token, v))
        fail(number_, "has \"" + shown(token) + "\" in " + what + ", where a number belongs");
      values.push_back(v);
    }
    if (values.size() < count) fail(number_, "has too few numbers for " + what);
    for (; t < tokens_.size(); ++t) {
      if (tokens_[t].find('=') == std::string_view::npos)
        fail(number_, "has \"" + shown(tokens_[t]) + "\" after " + what);
    }
    const int line = number_;
    advance();
    return line;
  }
  // A count line; the count must not exceed `limit`. `what` is what is
  // counted ("points").
  std::size_t count(const std::string& what, std::size_t limit) {
    std::vector<double> v;
    const int line = record(1, v, "the count of " + what);
    if (v[0] < 0.0 || v[0] != std::floor(v[0]) || v[0] > double(limit))
      fail(line, "has a bad count of " + what);
    return std::size_t(v[0]);
  }
  // A record's leading count, at most `limit`, followed by that many
  // indices on the same line, each below `bound` (else the line "has a
  // face with a `indexName` out of range"). Every value is checked before
  // it becomes an index.
  int indexedRecord(std::vector<std::size_t>& indices, const std::string& what, std::size_t limit,
                    std::size_t bound, const std::string& indexName) {
    if (done()) fail("ends early, where " + what + " belongs");
    double n = 0.0;
    if (!number(tokens_.front(), n) || !(n >= 0.0) || n != std::floor(n) || n > double(limit))
      fail(number_, "has a bad corner count for " + what);
    std::vector<double> v;
    const int line = record(std::size_t(n) + 1, v, what);
    indices.clear();
    for (std::size_t k = 1; k < v.size(); ++k) {
      if (v[k] < 0.0 || v[k] != std::floor(v[k])) fail(line, "has a bad index in " + what);
      if (v[k] >= double(bound)) fail(line, "has a face with a " + indexName + " out of range");
      indices.push_back(std::size_t(v[k]));
    }
    return line;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw InputError(sentence("The mesh file " + path_ + " " + what));
  }
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw InputError(
        sentence("The mesh file " + path_ + ", line " + std::to_string(line) + ", " + what));
  }

 private:
  // A whole token as a finite number (strtod's forms); the token ends in a
  // NUL of the line (see advance), so strtod stops there at the latest.
  static bool number(std::string_view token, double& v) {
    char* end = nullptr;
    v = std::strtod(token.data(), &end);
    return end == token.data() + token.size() && !token.empty() && std::isfinite(v);
  }

  // On to the next line that holds a token, or to the end. The line's
  // blanks after each token become NULs, so that every token is a
  // NUL-ended string in place.
  void advance() {
    tokens_.clear();
    while (tokens_.empty() && std::getline(in_, text_)) {
      ++lines_;
      read_ += text_.size() + 1;
      if (read_ > kMaxMeshFileBytes + 1)  // grown since it was checked
        fail(std::string("is larger than ") + kMaxMeshFileText + ", the most read here");
      const auto hash = text_.find('#');
      if (hash != std::string::npos) text_.resize(hash);
      const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
      };
      std::size_t i = 0;
      while (i < text_.size()) {
        while (i < text_.size() && blank(text_[i])) ++i;
        const std::size_t begin = i;
        while (i < text_.size() && !blank(text_[i])) ++i;
        if (i > begin) tokens_.emplace_back(text_.data() + begin, i - begin);
        if (i < text_.size()) text_[i++] = '\0';
      }
    }
    if (!tokens_.empty()) number_ = lines_;
  }

  std::string path_;
  std::ifstream in_;
  std::string text_;                      // the line read, blanks turned to NULs
  std::vector<std::string_view> tokens_;  // into text_; empty at the end
  int lines_ = 0;                         // lines read so far
  int number_ = 0;                        // the number of the line tokens_ holds (or held last)
  std::uintmax_t read_ = 0;               // bytes read so far
};

// Counts beyond any model tracked here are refused. The records are read
// as they come, so a count the file does not hold only costs the error.
constexpr std::size_t kCaoMax = 10'000'000;

// One .cao file and, first, the files it loads (paths relative to its own
// folder; a file already read is not read again). Points, faces and the
// loaded files' content are appended to `mesh`.
void readCaoInto(const std::string& path, PolyMesh& mesh, std::vector<std::string>& loaded,
                 int depth) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  const std::string key = ec ? path : canonical.string();
  if (std::find(loaded.begin(), loaded.end(), key) != loaded.end()) return;
  loaded.push_back(key);
  CaoReader r(path);
  if (r.done() || r.peek() != "V1") r.fail("is not a V1 .cao file");
  r.takeLineText();
  while (r.peek().rfind("load(", 0) == 0) {
    const int number = r.lineNumber();
    const std::string text = r.takeLineText();
    const auto open = text.find('"'), close = text.rfind('"');
    if (open == std::string::npos || close <= open + 1 || text.back() != ')')
      r.fail(number, "has a load statement that is not load(\"file\")");
    fs::path part(text.substr(open + 1, close - open - 1));
    if (part.is_relative()) part = fs::path(path).parent_path() / part;
    if (depth >= 32) r.fail(number, "loads files nested more than 32 deep");
    try {
      readCaoInto(part.string(), mesh, loaded, depth + 1);
    } catch (const InputError& e) {
      r.fail(number, std::string("loads a file that cannot be read: ") + e.what());
    }
  }
  const std::size_t base = mesh.points.size();
  std::vector<double> v;
  const std::size_t nPoints = r.count("points", kCaoMax);
  for (std::size_t i = 0; i < nPoints; ++i) {
    r.record(3, v, "a point");
    mesh.points.emplace_back(v[0], v[1], v[2]);
  }
  std::vector<std::size_t> indices;
  // 3D lines: only faces made of lines use them here.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  const std::size_t nLines = r.count("3D lines", kCaoMax);
  for (std::size_t i = 0; i < nLines; ++i) {
    const int number = r.record(2, v, "a 3D line");
    for (double x : v)
      if (x < 0.0 || x != std::floor(x) || x >= double(nPoints))
        r.fail(number, "has a 3D line with a point index out of range");
    lines.emplace_back(std::size_t(v[0]), std::size_t(v[1]));
  }
  // The corners are indices of this file's points (checked as read).
  const auto addFace = [&](const std::vector<std::size_t>& corners) {
    std::vector<std::uint32_t> face;
    face.reserve(corners.size());
    for (std::size_t idx : corners) face.push_back(std::uint32_t(base + idx));
    mesh.faces.push_back(std::move(face));
  };
  const std::size_t nLineFaces = r.count("faces from 3D lines", kCaoMax);
  for (std::size_t f = 0; f < nLineFaces; ++f) {
    const int number =
        r.indexedRecord(indices, "a face from 3D lines", kCaoMax, lines.size(), "line index");
    if (indices.size() < 3) r.fail(number, "has a face of fewer than 3 lines");
    // The lines in order make a closed chain; its corners are the face's.
    const auto& [a0, b0] = lines[indices[0]];
    const auto& [a1, b1] = lines[indices[1]];
    std::size_t at = (b0 == a1 || b0 == b1) ? b0 : a0;
    std::vector<std::size_t> corners{at == b0 ? a0 : b0};
    for (std::size_t k = 1; k <= indices.size(); ++k) {
      corners.push_back(at);
      if (k == indices.size()) break;
      const auto& [a, b] = lines[indices[k]];
      if (a == at) at = b;
      else if (b == at) at = a;
      else r.fail(number, "has a face whose lines do not join end to end");
    }
    corners.pop_back();
    if (at != corners.front()) r.fail(number, "has a face whose lines do not close");
    addFace(corners);
  }
  const std::size_t nFaces = r.count("faces from 3D points", kCaoMax);
  for (std::size_t f = 0; f < nFaces; ++f) {
    const int number = r.indexedRecord(indices, "a face", kCaoMax, nPoints, "point index");
    if (indices.size() < 3) r.fail(number, "has a face of fewer than 3 points");
    addFace(indices);
  }
  // Cylinders and circles (optional trailing counts) cannot be meshed here.
  if (!r.done()) {
    const int number = r.lineNumber();
    if (r.count("3D cylinders", kCaoMax) != 0)
      r.fail(number, "has cylinders, which this program cannot track (only polygons)");
  }
  if (!r.done()) {
    const int number = r.lineNumber();
    if (r.count("3D circles", kCaoMax) != 0)
      r.fail(number, "has circles, which this program cannot track (only polygons)");
  }
  if (!r.done()) r.fail(r.lineNumber(), "has more than the file's sections hold");
}


// Assimp's warnings and errors during a read on this thread. Its importers
// drop what they cannot use and only say so in the log (a glTF face whose
// index lies beyond its points is left out); a read that dropped
// anything is refused here. The log is Assimp's one process-wide logger:
// made once (when no one made it before) with no output of its own, and
// its messages go to the list of the thread that reads.
thread_local std::vector<std::string>* assimpMessages = nullptr;

class AssimpMessages : public Assimp::LogStream {
 public:
  void write(const char* message) override {
    if (assimpMessages != nullptr) assimpMessages->emplace_back(message);
  }
};

class ListenToAssimp {
 public:
  explicit ListenToAssimp(std::vector<std::string>& messages) {
    static std::once_flag once;
    std::call_once(once, [] {
      if (Assimp::DefaultLogger::isNullLogger())
        Assimp::DefaultLogger::create(nullptr, Assimp::Logger::NORMAL, 0);
      Assimp::DefaultLogger::get()->attachStream(new AssimpMessages,
                                                 Assimp::Logger::Warn | Assimp::Logger::Err);
    });
    assimpMessages = &messages;
  }
  ~ListenToAssimp() { assimpMessages = nullptr; }
  ListenToAssimp(const ListenToAssimp&) = delete;
  ListenToAssimp& operator=(const ListenToAssimp&) = delete;
};

// The first message that says the importer dropped part of the file's
// geometry (faces or points, or an index of them out of range), "" when
// none does. Messages on materials, colours, normals and texture
// coordinates do not count: the mesh's shape is whole without them.
std::string droppedPart(const std::vector<std::string>& messages) {
  const auto has = [](const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  for (std::string m : messages) {
    std::string lower = m;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (has(lower, {"material", "color", "colour", "normal", "uv", "texture", "channel"})) continue;
    const bool dropped = has(lower, {"dropped"});
    const bool badIndex = has(lower, {"face", "vertex", "polygon", "position"}) &&
                          has(lower, {"out of range", "out-of-range", "out of bounds", "invalid index"});
    if (!dropped && !badIndex) continue;
    // Assimp's prefix ("Warn,  T0: ") and line end are not the message.
    const auto colon = m.find(": ");
    if (colon != std::string::npos && colon < 16) m = m.substr(colon + 2);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return m;
  }
  return "";
}

void box(const PolyMesh& mesh, glm::dvec3& lo, glm::dvec3& hi) {
  lo = glm::dvec3(std::numeric_limits<double>::max());
  hi = glm::dvec3(-std::numeric_limits<double>::max());
  for (const glm::dvec3& p : mesh.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
}

std::string pointText(const glm::dvec3& p) {
  std::ostringstream os;
  os << std::setprecision(10) << "(" << p.x << ", " << p.y << ", " << p.z << ")";
  return os.str();
}

// A float keeps a coordinate to its spacing there; that spacing past this
// share of the mesh's size (its box diagonal) shows as steps in the
// surface: at 640 px across the object, a tenth of a pixel.
constexpr double kFloatStepOfSize = 1.5e-4;

// A mesh read in float (by Assimp) whose points lie far from its origin:
// read again in double where the format's text allows (OBJ, OFF, ASCII
// PLY), refused where a float's step at its coordinates is coarse against
// its size, kept as read otherwise.
void keepFarPointsExact(PolyMesh& mesh, const std::string& path) {
  glm::dvec3 lo, hi;
  box(mesh, lo, hi);
  if (!farFromOrigin(lo, hi)) return;
  if (std::optional<PolyMesh> exact = readTextMeshInDouble(path)) {
    mesh = std::move(*exact);
    return;
  }
  const double out = std::max({std::fabs(lo.x), std::fabs(lo.y), std::fabs(lo.z), std::fabs(hi.x),
                               std::fabs(hi.y), std::fabs(hi.z)});
  const float f = float(out);
  const double step = double(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
  const double size = glm::length(hi - lo);
  if (step <= kFloatStepOfSize * size) return;
  std::ostringstream os;
  os << "The mesh file " << path << " has its points from " << pointText(lo) << " to "
     << pointText(hi) << ", " << std::setprecision(3) << out
     << " units from its origin: its format is read in single precision, which holds them only to "
     << step << " units on a mesh " << size
     << " across. Move the points near the origin, or write them as OBJ, OFF or ASCII PLY, "
        "which are read in double.";
  throw InputError(os.str());
}

// Faces of zero area make no surface to render or track: a mesh of only
// such faces is refused. A face counts as such when its area (Newell's
// vector) is under this share of the square of the mesh's size.
constexpr double kLeastAreaOfSize = 1e-12;

void checkSomeArea(const PolyMesh& mesh, const std::string& path) {
  glm::dvec3 lo, hi;
  box(mesh, lo, hi);
  const double size = glm::length(hi - lo);
  for (const auto& face : mesh.faces) {
    glm::dvec3 normal(0.0);
    for (std::size_t i = 0; i < face.size(); ++i) {
      const glm::dvec3& a = mesh.points[face[i]];
      const glm::dvec3& b = mesh.points[face[(i + 1) % face.size()]];
      normal += glm::cross(a, b);
    }
    if (0.5 * glm::length(normal) > kLeastAreaOfSize * size * size) return;
  }
  throw InputError("The mesh file " + path + " has " + std::to_string(mesh.faces.size()) +
                   (mesh.faces.size() == 1 ? " face" : " faces") +
                   ", all of zero area: there is no surface to show or track.");
}

// Polygons stay polygons: a quad's diagonal is no edge of the object, and
// the overlays, the edge score and a .cao written from the mesh must not
// show it. The structure is validated before any other step runs.
constexpr unsigned kReadSteps =
    aiProcess_ValidateDataStructure | aiProcess_JoinIdenticalVertices | aiProcess_PreTransformVertices;

// Whether the file, which gives no mesh of its own, gives one when the
// importer may build its stand-in of bone shapes: a file of bones only.
bool onlyBones(const std::string& path) {
  Assimp::Importer importer;
  std::vector<std::string> messages;
  const ListenToAssimp listen(messages);
  const aiScene* scene = importer.ReadFile(path, kReadSteps);
  return scene != nullptr && scene->mNumMeshes > 0;
}

}  // namespace

PolyMesh readCao(const std::string& path) {
  PolyMesh mesh;
  std::vector<std::string> loaded;
  readCaoInto(path, mesh, loaded, 0);
  if (mesh.faces.empty()) throw InputError("The mesh file " + path + " has no faces.");
  centreFarMesh(mesh);
  checkSomeArea(mesh, path);
  return mesh;
}

PolyMesh loadPolyMesh(const std::string& path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "cao") return readCao(path);
  checkRegularFile(path, "mesh file", kMaxMeshFileBytes, kMaxMeshFileText);
  // What Assimp would be asked to read is checked first, by content
  // (declared counts against the file's size, indices inside their lists,
  // finite coordinates): its readers trust headers and may crash, run out
  // of memory or leak on a hostile file.
  if (const std::string why = rrg::checkImportInput(path); !why.empty())
    throw InputError(sentence("The mesh file " + path + " is refused: " + why));
  Assimp::Importer importer;
  // A file of bones and no surface (BVH, CSM, an MD5 animation) is given a
  // stand-in mesh of bone shapes by the importer unless told not to; that
  // is no model of the object, so it is not made.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
  std::vector<std::string> messages;
  const aiScene* scene = nullptr;
  {
    const ListenToAssimp listen(messages);
    scene = importer.ReadFile(path, kReadSteps);
  }
  if (!scene || scene->mNumMeshes == 0) {
    if (onlyBones(path))
      throw InputError("The mesh file " + path +
                       " holds a skeleton (bones) and no surface: there is nothing to show or "
                       "track.");
    throw InputError(
        sentence("The mesh file " + path + " does not parse: " + importer.GetErrorString()));
  }
  if (const std::string why = droppedPart(messages); !why.empty())
    throw InputError(sentence("The mesh file " + path +
                              " is refused: the importer left out part of it (\"" + why + "\")"));
  if (const std::string why = rrg::checkImportedScene(*scene); !why.empty())
    throw InputError(sentence("The mesh file " + path + " is refused: " + why));
  PolyMesh mesh;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* am = scene->mMeshes[m];
    const auto base = std::uint32_t(mesh.points.size());
    for (unsigned v = 0; v < am->mNumVertices; ++v)
      mesh.points.emplace_back(am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z);
    for (unsigned f = 0; f < am->mNumFaces; ++f) {
      const aiFace& face = am->mFaces[f];
      if (face.mNumIndices < 3) continue;  // points and lines
      std::vector<std::uint32_t> corners;
      for (unsigned i = 0; i < face.mNumIndices; ++i) {
        if (face.mIndices[i] >= am->mNumVertices)
          throw InputError("The mesh file " + path + " has a face with a bad corner.");
        corners.push_back(base + face.mIndices[i]);
      }
      mesh.faces.push_back(std::move(corners));
    }
  }
  if (mesh.faces.empty()) throw InputError("The mesh file " + path + " has no faces.");
  // Placed by the file's node transforms: still finite and bounded.
  for (const glm::dvec3& p : mesh.points)
    for (const double c : {p.x, p.y, p.z})
      if (!std::isfinite(c) || std::fabs(c) > rrg::kMaxCoordinate) {
        std::ostringstream os;
        os << "The mesh file " << path << " has a point at " << c << ", not finite or beyond "
           << rrg::kMaxCoordinate << ".";
        throw InputError(os.str());
      }
  keepFarPointsExact(mesh, path);
  if (mesh.faces.empty()) throw InputError("The mesh file " + path + " has no faces.");
  centreFarMesh(mesh);
  checkSomeArea(mesh, path);
  return mesh;
}

rg::Geo toGeo(const PolyMesh& mesh) {
  rg::MeshBuilder b;
  for (const glm::dvec3& p : mesh.points) b.addPoint(glm::vec3(p));
  for (const auto& f : mesh.faces)
    for (std::size_t i = 1; i + 1 < f.size(); ++i) b.addFace({f[0], f[i], f[i + 1]});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

const char* caoFeaturesRead() {
  return "a ViSP .cao (version V1) as ViSP writes it: load(\"part.cao\") of part files (relative\n"
         "  to the including file), its points, faces from points and faces from 3D lines, name=\n"
         "  labels and # comments; cylinders and circles are refused, naming the line. Other\n"
         "  formats (OBJ, PLY, OFF, ...) through Assimp: polygons kept, points and lines left out.\n"
         "  Points far from the file's origin (georeferenced) are held about their centre, read in\n"
         "  double from OBJ, OFF and ASCII PLY; poses in and out stay in the file's coordinates.";
}

}  // namespace ot::track
