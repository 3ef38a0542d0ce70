#include "rig/import_check.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <emmintrin.h>

#include <assimp/scene.h>

namespace rrg {
namespace {

// A reason to refuse, carried out of the walkers.
struct Refusal {
  std::string why;
};

[[noreturn]] void refuse(const std::string& why) { throw Refusal{why}; }

// ASCII letters lowered, other bytes kept: the keywords looked for are
// ASCII, and the C library's tolower would follow the host's locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The number a token holds (all of it, or with `whole` false the number it
// starts with, as lenient readers take "3.1+e2"), else nothing.
std::optional<double> number(std::string_view token, bool whole = true) {
  if (token.empty() || token.size() > 64) return std::nullopt;
  if (whole) {
    // Plain decimals, most of a file's numbers, without the C library's
    // locale and buffer: both round correctly, so what the fast reader takes
    // whole is what strtod gives. Signs, hexadecimal, values out of range
    // and partial reads go on to strtod.
    double v = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec == std::errc() && end == token.data() + token.size()) return v;
  }
  char buffer[72];
  std::memcpy(buffer, token.data(), token.size());
  buffer[token.size()] = '\0';
  char* end = nullptr;
  const double v = std::strtod(buffer, &end);
  if (end == buffer || (whole && end != buffer + token.size())) return std::nullopt;
  return v;
}

// A non-negative integer of the whole token (digits only), else nothing.
std::optional<std::uint64_t> count(std::string_view token) {
  if (token.empty() || token.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// An integer of the whole token, with an optional sign.
std::optional<std::int64_t> integer(std::string_view token) {
  const bool sign = !token.empty() && (token[0] == '-' || token[0] == '+');
  const auto v = count(sign ? token.substr(1) : token);
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(*v);
  return sign && token[0] == '-' ? -magnitude : magnitude;
}

void checkCoordinate(double v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinate) {
    std::ostringstream os;
    os << what << " " << v << " is not a finite number within " << kMaxCoordinate;
    refuse(os.str());
  }
}

// A count or size held in a double, as a user reads it: a whole number in
// all its digits (a stream's default six would print 2171580 as
// 2.17158e+06), anything else as the stream prints it.
std::string whole(double n) {
  std::ostringstream os;
  if (n == std::floor(n) && std::fabs(n) < 1e18) os << std::fixed << std::setprecision(0);
  os << n;
  return os.str();
}

std::string declared(const char* what, double n, std::size_t bytes) {
  std::ostringstream os;
  os << "it declares " << whole(n) << " " << what << ", more than its " << bytes << " bytes can hold";
  return os.str();
}

// Whitespace-separated tokens of a text, line by line.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line (without its end), false at the end of the text.
  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', at_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    line = text_.substr(at_, stop - at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
    return true;
  }
  std::size_t offset() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The first whitespace-separated token of a line (empty when none), the
// text from `comment` on left out.
std::string_view firstToken(std::string_view line, char comment) {
  const std::size_t c = line.find(comment);
  if (c != std::string_view::npos) line = line.substr(0, c);
  std::size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  const std::size_t start = i;
  while (i < line.size() && !isSpace(line[i])) ++i;
  return line.substr(start, i - start);
}

std::vector<std::string_view> tokens(std::string_view line, char comment = '\0') {
  if (comment != '\0') {
    const std::size_t c = line.find(comment);
    if (c != std::string_view::npos) line = line.substr(0, c);
  }
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// ---- PLY ----

struct PlyProperty {
  std::string name;
  int bytes = 0;        // of the scalar, or of a list's entries
  int countBytes = 0;   // of a list's count; 0 for a scalar
  bool floating = false;
  bool isSigned = false;
};

struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

// Byte size, float and sign of a PLY scalar type; 0 bytes when unknown.
void plyType(const std::string& t, PlyProperty& p, bool list) {
  int bytes = 0;
  bool floating = false, isSigned = false;
  if (t == "char" || t == "int8") bytes = 1, isSigned = true;
  else if (t == "uchar" || t == "uint8") bytes = 1;
  else if (t == "short" || t == "int16") bytes = 2, isSigned = true;
  else if (t == "ushort" || t == "uint16") bytes = 2;
  else if (t == "int" || t == "int32") bytes = 4, isSigned = true;
  else if (t == "uint" || t == "uint32") bytes = 4;
  else if (t == "float" || t == "float32") bytes = 4, floating = true, isSigned = true;
  else if (t == "double" || t == "float64") bytes = 8, floating = true, isSigned = true;
  else refuse("its header names the unknown type \"" + t + "\"");
  if (list) {
    p.countBytes = bytes;
    if (floating) refuse("its header gives a list a floating-point count");
  } else {
    p.bytes = bytes;
    p.floating = floating;
    p.isSigned = isSigned;
  }
}

class PlyBody {
 public:
  PlyBody(std::string_view body, bool binary, bool bigEndian)
      : body_(body), binary_(binary), bigEndian_(bigEndian) {}

  // The next value as a double (a binary scalar of `bytes`, or a token).
  double value(int bytes, bool floating, bool isSigned) {
    if (!binary_) {
      const std::string_view t = token();
      const auto v = number(t);
      if (!v) refuse("its body has \"" + std::string(t.substr(0, 32)) + "\" where a number belongs");
      return *v;
    }
    if (body_.size() - at_ < static_cast<std::size_t>(bytes)) refuse("its body ends early");
    unsigned char raw[8];
    std::memcpy(raw, body_.data() + at_, bytes);
    at_ += bytes;
    if (bigEndian_) std::reverse(raw, raw + bytes);
    switch (bytes) {
      case 1:
        return isSigned ? double(static_cast<std::int8_t>(raw[0])) : double(raw[0]);
      case 2: {
        std::uint16_t u;
        std::memcpy(&u, raw, 2);
        return isSigned ? double(static_cast<std::int16_t>(u)) : double(u);
      }
      case 4: {
        if (floating) {
          float f;
          std::memcpy(&f, raw, 4);
          return f;
        }
        std::uint32_t u;
        std::memcpy(&u, raw, 4);
        return isSigned ? double(static_cast<std::int32_t>(u)) : double(u);
      }
      default: {
        double d;
        std::memcpy(&d, raw, 8);
        return d;
      }
    }
  }

 private:
  std::string_view token() {
    while (at_ < body_.size() && isSpace(body_[at_])) ++at_;
    if (at_ >= body_.size()) refuse("its body ends early");
    const std::size_t start = at_;
    while (at_ < body_.size() && !isSpace(body_[at_])) ++at_;
    return body_.substr(start, at_ - start);
  }

  std::string_view body_;
  bool binary_;
  bool bigEndian_;
  std::size_t at_ = 0;
};

void checkPly(std::string_view bytes) {
  // The header: lines up to "end_header", all of it inside the file.
  Lines lines(bytes);
  std::string_view line;
  if (!lines.next(line) || tokens(line).empty() || tokens(line)[0] != "ply")
    refuse("it does not start with \"ply\"");
  bool binary = false, bigEndian = false, formatSeen = false, ended = false;
  std::vector<PlyElement> elements;
  while (lines.next(line)) {
    const auto t = tokens(line);
    if (t.empty()) continue;
    if (t[0] == "end_header") {
      ended = true;
      break;
    }
    if (t[0] == "format") {
      if (t.size() < 2) refuse("its header has a format line without a format");
      formatSeen = true;
      if (t[1] == "ascii") binary = false;
      else if (t[1] == "binary_little_endian") binary = true;
      else if (t[1] == "binary_big_endian") binary = bigEndian = true;
      else refuse("its header names the unknown format \"" + std::string(t[1]) + "\"");
    } else if (t[0] == "element") {
      const auto n = t.size() >= 3 ? count(t[2]) : std::nullopt;
      if (!n) refuse("its header has an element without a count");
      elements.push_back({std::string(t[1]), *n, {}});
    } else if (t[0] == "property") {
      if (elements.empty()) refuse("its header has a property before any element");
      PlyProperty p;
      if (t.size() >= 2 && t[1] == "list") {
        if (t.size() < 5) refuse("its header has an incomplete list property");
        plyType(std::string(t[2]), p, true);
        plyType(std::string(t[3]), p, false);
        p.name = std::string(t[4]);
      } else {
        if (t.size() < 3) refuse("its header has an incomplete property");
        plyType(std::string(t[1]), p, false);
        p.name = std::string(t[2]);
      }
      elements.back().properties.push_back(p);
    }
  }
  if (!ended) refuse("its header has no end_header line");
  if (!formatSeen) refuse("its header names no format");
  const std::string_view body = bytes.substr(lines.offset());

  // Declared counts against the bytes left: a binary element takes at
  // least its scalars and list counts, an ASCII one two bytes a property.
  double need = 0.0;
  for (const PlyElement& e : elements) {
    double each = 0.0;
    for (const PlyProperty& p : e.properties)
      each += binary ? (p.countBytes ? p.countBytes : p.bytes) : 2.0;
    need += double(e.count) * std::max(each, e.properties.empty() ? 0.0 : 1.0);
  }
  if (need > double(body.size())) {
    std::ostringstream os;
    os << "its header declares elements of at least " << whole(need) << " bytes, more than the "
       << body.size() << " after it";
    refuse(os.str());
  }

  // The body, value by value: coordinates finite, face indices inside the
  // vertex list, list lengths inside the file.
  std::uint64_t vertices = 0;
  for (const PlyElement& e : elements)
    if (e.name == "vertex") vertices = e.count;
  PlyBody reader(body, binary, bigEndian);
  for (const PlyElement& e : elements) {
    const bool vertex = e.name == "vertex";
    for (std::uint64_t i = 0; i < e.count; ++i) {
      for (const PlyProperty& p : e.properties) {
        if (p.countBytes == 0) {
          const double v = reader.value(p.bytes, p.floating, p.isSigned);
          if (vertex && (p.name == "x" || p.name == "y" || p.name == "z")) checkCoordinate(v, "a vertex coordinate");
          else if (!std::isfinite(v)) refuse("its body holds a value that is not a finite number");
          continue;
        }
        const double n = reader.value(p.countBytes, false, false);
        if (!(n >= 0.0) || n != std::floor(n) || n > double(body.size()))
          refuse("its body holds a list of bad length");
        const bool indices = p.name == "vertex_indices" || p.name == "vertex_index";
        const bool strips = e.name == "tristrips";
        for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(n); ++k) {
          const double v = reader.value(p.bytes, p.floating, p.isSigned);
          if (!std::isfinite(v)) refuse("its body holds a value that is not a finite number");
          if (indices && !(strips && v == -1.0) && !(v >= 0.0 && v < double(vertices))) {
            std::ostringstream os;
            os << "a face names vertex " << whole(v) << " of " << vertices;
            refuse(os.str());
          }
        }
      }
    }
  }
}

// ---- OFF ----

void checkOff(std::string_view bytes) {
  // Comments ('#' to the end of a line) and blank lines anywhere.
  Lines lines(bytes);
  std::vector<std::string_view> header;
  std::string_view line;
  auto nextTokens = [&](std::vector<std::string_view>& t) {
    while (lines.next(line)) {
      t = tokens(line, '#');
      if (!t.empty()) return true;
    }
    return false;
  };
  std::vector<std::string_view> t;
  if (!nextTokens(t)) refuse("it is empty");
  const std::string keyword(t[0]);
  if (keyword.size() < 3 || keyword.compare(keyword.size() - 3, 3, "OFF") != 0)
    refuse("it does not start with an OFF keyword");
  if (keyword.find('n') != std::string::npos || keyword.find('4') != std::string::npos)
    refuse("only three-dimensional OFF files are read");
  // The counts may follow the keyword on its line, or come on the next.
  std::vector<std::string_view> counts(t.begin() + 1, t.end());
  while (counts.size() < 2) {
    if (!nextTokens(t)) refuse("its header ends before its vertex and face counts");
    counts.insert(counts.end(), t.begin(), t.end());
  }
  const auto v = count(counts[0]);
  const auto f = count(counts[1]);
  if (!v || !f) refuse("its header has no vertex and face counts");
  // A vertex takes at least "0 0 0\n", a face at least "1 0\n".
  if (double(*v) * 6.0 + double(*f) * 4.0 > double(bytes.size()))
    refuse(declared("vertices and faces", double(*v) + double(*f), bytes.size()));
  for (std::uint64_t i = 0; i < *v; ++i) {
    if (!nextTokens(t)) refuse("it ends before its vertices do");
    if (t.size() < 3) refuse("a vertex has fewer than three coordinates");
    for (int k = 0; k < 3; ++k) {
      const auto c = number(t[k]);
      if (!c) refuse("a vertex has \"" + std::string(t[k].substr(0, 32)) + "\" where a number belongs");
      checkCoordinate(*c, "a vertex coordinate");
    }
  }
  for (std::uint64_t i = 0; i < *f; ++i) {
    if (!nextTokens(t)) refuse("it ends before its faces do");
    const auto n = count(t[0]);
    if (!n || *n + 1 > t.size()) refuse("a face lists fewer corners than it declares");
    for (std::uint64_t k = 1; k <= *n; ++k) {
      const auto index = count(t[k]);
      if (!index || *index >= *v) refuse("a face names a vertex outside the vertex list");
    }
  }
}

// ---- OBJ ----

void checkObj(std::string_view bytes) {
  // Vertex, uv and normal counts; face, line and point corners (1-based,
  // negative ones counted back from the current end) inside them.
  std::uint64_t counts[3] = {0, 0, 0};
  std::uint64_t largest[3] = {0, 0, 0};
  Lines lines(bytes);
  std::string_view line;
  while (lines.next(line)) {
    const auto t = tokens(line, '#');
    if (t.empty()) continue;
    if (t[0] == "v" || t[0] == "vt" || t[0] == "vn") {
      const int kind = t[0] == "v" ? 0 : t[0] == "vt" ? 1 : 2;
      const std::size_t need = kind == 1 ? 1 : 3;
      if (t.size() < need + 1) refuse("a \"" + std::string(t[0]) + "\" line has too few numbers");
      for (std::size_t k = 1; k < t.size() && k <= 4; ++k) {
        const auto c = number(t[k], /*whole=*/false);
        if (!c) {
          if (k <= need) refuse("a \"" + std::string(t[0]) + "\" line has \"" +
                                std::string(t[k].substr(0, 32)) + "\" where a number belongs");
          break;
        }
        checkCoordinate(*c, kind == 0 ? "a vertex coordinate" : "a uv or normal value");
      }
      ++counts[kind];
    } else if (t[0] == "f" || t[0] == "l" || t[0] == "p") {
      for (std::size_t k = 1; k < t.size(); ++k) {
        std::string_view corner = t[k];
        for (int kind = 0; kind < 3 && !corner.empty(); ++kind) {
          const std::size_t slash = corner.find('/');
          const std::string_view part = corner.substr(0, slash);
          corner = slash == std::string_view::npos ? std::string_view() : corner.substr(slash + 1);
          if (part.empty()) {
            if (kind == 0) refuse("a face corner names no vertex");
            continue;
          }
          const auto index = integer(part);
          if (!index || *index == 0) refuse("a face corner has a bad index \"" + std::string(part.substr(0, 32)) + "\"");
          if (*index < 0) {
            if (static_cast<std::uint64_t>(-*index) > counts[kind])
              refuse("a face corner counts back past the start of its list");
          } else {
            largest[kind] = std::max(largest[kind], static_cast<std::uint64_t>(*index));
          }
        }
      }
    }
  }
  for (int kind = 0; kind < 3; ++kind)
    if (largest[kind] > counts[kind]) {
      std::ostringstream os;
      os << "a face corner names " << (kind == 0 ? "vertex " : kind == 1 ? "uv " : "normal ")
         << largest[kind] << " of " << counts[kind];
      refuse(os.str());
    }
}

// ---- NFF ----

// The importer draws a sphere of tessellation level n ("tess n") with
// 20 * 4^n triangles and a cone with 4 * 4^n: a line of a few bytes can
// ask for more triangles than memory holds. Levels above kMaxNffTess are
// refused, and so is a file whose shapes come to more triangles than
// kNffTriangles plus kNffTrianglesPerByte a byte of the file.
constexpr std::uint64_t kMaxNffTess = 12;
constexpr double kNffTriangles = 1 << 22;
constexpr double kNffTrianglesPerByte = 1000.0;

void checkNffNumbers(const std::vector<std::string_view>& t, std::size_t from, std::size_t need,
                     const char* what) {
  if (t.size() < from + need)
    refuse(std::string("a ") + what + " has fewer than " + std::to_string(need) + " numbers");
  for (std::size_t k = from; k < from + need; ++k) {
    const auto c = number(t[k]);
    if (!c) refuse(std::string("a ") + what + " has \"" + std::string(t[k].substr(0, 32)) +
                   "\" where a number belongs");
    checkCoordinate(*c, "a coordinate");
  }
}

// The classic text NFF: shapes by keyword ("s" sphere, "c" cone of two
// lines, "p" and "pp" polygons of a declared number of vertex lines,
// "hex", "tet", "oct", "dod" solids) between colour, light and view
// statements. Sense8's variant (first word "nff") passes unchecked.
void checkNff(std::string_view bytes) {
  Lines lines(bytes);
  std::string_view line;
  std::vector<std::string_view> t;
  auto nextTokens = [&]() {
    while (lines.next(line)) {
      t = tokens(line, '#');
      if (!t.empty()) return true;
    }
    return false;
  };
  bool first = true;
  std::uint64_t tess = 0;
  double triangles = 0.0;
  const double budget = kNffTriangles + kNffTrianglesPerByte * double(bytes.size());
  const auto add = [&](double perLevel) {
    triangles += perLevel * std::pow(4.0, double(tess));
    if (triangles > budget) {
      std::ostringstream os;
      os << "its shapes at their \"tess\" levels come to more than " << whole(std::floor(budget))
         << " triangles, out of proportion to its " << bytes.size() << " bytes";
      refuse(os.str());
    }
  };
  while (nextTokens()) {
    if (first && t[0] == "nff") return;
    first = false;
    if (t[0] == "s") {
      checkNffNumbers(t, 1, 4, "sphere");
      add(20.0);
    } else if (t[0] == "hex" || t[0] == "tet" || t[0] == "oct" || t[0] == "dod") {
      checkNffNumbers(t, 1, 4, "solid");
    } else if (t[0] == "tess") {
      const auto n = t.size() > 1 ? count(t[1]) : std::nullopt;
      if (!n) refuse("a \"tess\" line has no level");
      if (*n > kMaxNffTess)
        refuse("a \"tess\" level of " + std::to_string(*n) + " is above " +
               std::to_string(kMaxNffTess) + " (20 * 4^level triangles a sphere)");
      tess = *n;
    } else if (t[0] == "c") {
      // Base and apex, each a point and a radius, on lines of their own
      // (or on the keyword's line).
      std::vector<std::string_view> numbers(t.begin() + 1, t.end());
      while (numbers.size() < 8) {
        if (!nextTokens()) refuse("it ends inside a cone");
        numbers.insert(numbers.end(), t.begin(), t.end());
      }
      checkNffNumbers(numbers, 0, 8, "cone");
      add(4.0);
    } else if (t[0] == "tpp") {
      // Its vertex lines hold a point, a normal and a texture coordinate,
      // which may run on to the next line: only its count is checked.
      const auto n = t.size() > 1 ? count(t[1]) : std::nullopt;
      if (!n) refuse("a polygon has no vertex count");
      if (double(*n) * 6.0 > double(bytes.size() - lines.offset()))
        refuse(declared("polygon vertices", double(*n), bytes.size()));
    } else if (t[0] == "p" || t[0] == "pp") {
      // A patch's vertex lines hold a normal too.
      const std::size_t perVertex = t[0] == "pp" ? 6 : 3;
      const auto n = t.size() > 1 ? count(t[1]) : std::nullopt;
      if (!n) refuse("a polygon has no vertex count");
      // A vertex line takes at least "0 0 0\n".
      if (double(*n) * 6.0 > double(bytes.size() - lines.offset()))
        refuse(declared("polygon vertices", double(*n), bytes.size()));
      for (std::uint64_t i = 0; i < *n; ++i) {
        if (!nextTokens()) refuse("it ends before a polygon's vertices do");
        checkNffNumbers(t, 0, perVertex, "polygon vertex");
      }
    }
  }
}

// ---- STL ----

void checkStl(std::string_view bytes) {
  const bool ascii = startsWith(bytes, "solid") &&
                     bytes.find("facet", 5) != std::string_view::npos &&
                     std::none_of(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 512),
                                  [](char c) { return c == '\0'; });
  if (!ascii) {
    if (bytes.size() < 84) refuse("it is too short for a binary STL header");
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 80, 4);
    if (84.0 + 50.0 * double(n) != double(bytes.size()))
      refuse(declared("triangles", n, bytes.size()) + " (or fewer than it holds)");
    for (std::uint32_t i = 0; i < n; ++i)
      for (int k = 0; k < 12; ++k) {
        float c;
        std::memcpy(&c, bytes.data() + 84 + 50 * std::size_t(i) + 4 * k, 4);
        checkCoordinate(c, "a coordinate");
      }
    return;
  }
  Lines lines(bytes);
  std::string_view line;
  int corners = -1;  // outside a facet
  bool inSolid = false;
  while (lines.next(line)) {
    const auto t = tokens(line);
    if (t.empty()) continue;
    if (t[0] == "solid") {
      inSolid = true;
    } else if (t[0] == "endsolid") {
      inSolid = false;
    } else if (t[0] == "facet") {
      corners = 0;
    } else if (t[0] == "vertex") {
      if (t.size() < 4) refuse("a vertex has fewer than three coordinates");
      for (int k = 1; k <= 3; ++k) {
        const auto c = number(t[k]);
        if (!c) refuse("a vertex has \"" + std::string(t[k].substr(0, 32)) + "\" where a number belongs");
        checkCoordinate(*c, "a vertex coordinate");
      }
      if (corners >= 0) ++corners;
    } else if (t[0] == "endfacet") {
      if (corners != 3) refuse("a facet does not have three vertices");
      corners = -1;
    }
  }
  // The importer takes what it read of a file cut short as the whole mesh.
  if (corners >= 0) refuse("it ends inside a facet: the file is cut short");
  if (inSolid) refuse("it ends before its \"endsolid\": the file is cut short");
}

// ---- DirectX .x (text) ----

// Byte classes of a text .x file: separators (white space, ',' and ';'),
// braces (a token each, and the end of any other), the first bytes of
// number tokens, and the bytes that may open a string or a comment.
namespace xbytes {

// Bit k set where byte k of the 16 at p is of the class.
struct Masks {
  unsigned separator, brace, numberStart, special;
};

inline Masks classify(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // c - lo <= hi - lo, unsigned: the saturating difference is zero.
  const auto in = [&](char lo, char hi) {
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))),
                          _mm_setzero_si128());
  };
  const __m128i separator =
      _mm_or_si128(_mm_or_si128(in('\t', '\r'), eq(' ')), _mm_or_si128(eq(','), eq(';')));
  const __m128i brace = _mm_or_si128(eq('{'), eq('}'));
  const __m128i numberStart =
      _mm_or_si128(_mm_or_si128(in('0', '9'), eq('-')), _mm_or_si128(eq('+'), eq('.')));
  const __m128i special = _mm_or_si128(_mm_or_si128(eq('"'), eq('#')), eq('/'));
  return {unsigned(_mm_movemask_epi8(separator)), unsigned(_mm_movemask_epi8(brace)),
          unsigned(_mm_movemask_epi8(numberStart)), unsigned(_mm_movemask_epi8(special))};
}

// Set bits of a 16-bit mask, without the library call that
// __builtin_popcount makes on processors the build does not assume POPCNT of.
inline unsigned bitsSet(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555u);
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return (mask + (mask >> 8)) & 0x1Fu;
}

bool isSeparator(char c) { return isSpace(c) || c == ',' || c == ';'; }
bool isBrace(char c) { return c == '{' || c == '}'; }
bool isNumberStart(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
}

}  // namespace xbytes

// Tokens of a text .x file: names, numbers, strings and braces; ',' and ';'
// only separate. Read in one pass, in order: the check looks back one token
// and ahead two, so only the last few are kept (a file of any size costs no
// memory beyond them). The number tokens after a given one come from a
// first pass that only counts them, 16 bytes at a time.
class XTokens {
 public:
  explicit XTokens(std::string_view text) : text_(text), numbers_(countNumbers(text)) {}
  static bool isNumber(std::string_view t) { return !t.empty() && xbytes::isNumberStart(t[0]); }
  // Token i, empty past the last one. i must not lie kWindow or more
  // tokens behind the furthest token asked for so far.
  std::string_view at(std::size_t i) {
    fill(i);
    return window_[i % kWindow].token;
  }
  // Number tokens after token i.
  std::size_t numbersAfter(std::size_t i) {
    fill(i);
    const Entry& e = window_[i % kWindow];
    return e.token.empty() ? 0 : numbers_ - e.numbersThrough;
  }

 private:
  static constexpr std::size_t kWindow = 8;

  // Where the counting pass stands between two bytes.
  enum class State { Between, InToken, InString, InComment };

  // The number tokens of the text, as read() would find them: a number
  // starts where a number's first byte follows a separator, a brace, a
  // string's end or the text's start. Blocks of 16 bytes between tokens or
  // inside one, holding no byte that may open a string or a comment, are
  // counted from their masks; the others byte by byte.
  static std::size_t countNumbers(std::string_view text) {
    const char* t = text.data();
    const std::size_t n = text.size();
    std::size_t numbers = 0, at = 0;
    State state = State::Between;
    while (at < n) {
      if (at + 16 <= n && (state == State::Between || state == State::InToken)) {
        const xbytes::Masks m = xbytes::classify(t + at);
        if (m.special == 0) {
          const unsigned ends = m.separator | m.brace;
          const unsigned after = (ends << 1) | (state == State::Between ? 1u : 0u);
          numbers += xbytes::bitsSet(m.numberStart & after & 0xFFFFu);
          const bool lastEnds = (ends >> 15) & 1u;
          state = lastEnds ? State::Between : State::InToken;
          at += 16;
          continue;
        }
      }
      const char c = t[at];
      switch (state) {
        case State::Between:
          if (xbytes::isSeparator(c) || xbytes::isBrace(c)) {
          } else if (c == '#' || (c == '/' && at + 1 < n && t[at + 1] == '/')) {
            state = State::InComment;
          } else if (c == '"') {
            state = State::InString;
          } else {
            if (xbytes::isNumberStart(c)) ++numbers;
            state = State::InToken;
          }
          break;
        case State::InToken:
          if (xbytes::isSeparator(c) || xbytes::isBrace(c)) state = State::Between;
          break;
        case State::InString:
          if (c == '"') state = State::Between;
          break;
        case State::InComment:
          if (c == '\n') state = State::Between;
          break;
      }
      ++at;
    }
    return numbers;
  }

  // The next token, empty at the end of the text. Runs of separators and a
  // token's bytes are found 16 at a time while 16 bytes are left.
  std::string_view read() {
    const std::size_t n = text_.size();
    const char* t = text_.data();
    std::size_t at = at_;
    while (at < n) {
      if (at + 16 <= n) {
        const xbytes::Masks m = xbytes::classify(t + at);
        const unsigned others = ~m.separator & 0xFFFFu;
        if (others == 0) {
          at += 16;
          continue;
        }
        at += static_cast<std::size_t>(__builtin_ctz(others));
      }
      const char c = t[at];
      if (xbytes::isSeparator(c)) {
        ++at;
      } else if (c == '#' || (c == '/' && at + 1 < n && t[at + 1] == '/')) {
        const std::size_t end = text_.find('\n', at);
        at = end == std::string_view::npos ? n : end;
      } else {
        break;
      }
    }
    if (at >= n) {
      at_ = n;
      return {};
    }
    const std::size_t start = at;
    const char c = t[at];
    if (xbytes::isBrace(c)) {
      ++at;
    } else if (c == '"') {
      const std::size_t end = text_.find('"', at + 1);
      at = end == std::string_view::npos ? n : end + 1;
    } else {
      ++at;
      for (;;) {
        if (at + 16 <= n) {
          const xbytes::Masks m = xbytes::classify(t + at);
          const unsigned ends = m.separator | m.brace;
          if (ends == 0) {
            at += 16;
            continue;
          }
          at += static_cast<std::size_t>(__builtin_ctz(ends));
          break;
        }
        while (at < n && !xbytes::isSeparator(t[at]) && !xbytes::isBrace(t[at])) ++at;
        break;
      }
    }
    at_ = at;
    return text_.substr(start, at - start);
  }

  struct Entry {
    std::string_view token;
    std::size_t numbersThrough = 0;  // number tokens up to and including this one
  };

  void fill(std::size_t i) {
    assert(i + kWindow > read_);
    while (read_ <= i) {
      const std::string_view t = read();
      if (isNumber(t)) ++numbersRead_;
      window_[read_ % kWindow] = {t, numbersRead_};
      ++read_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  const std::size_t numbers_;
  std::size_t read_ = 0, numbersRead_ = 0;
  Entry window_[kWindow];
};

void checkX(std::string_view bytes) {
  if (bytes.size() < 16) refuse("its header is cut short");
  const std::string_view format = bytes.substr(8, 4);
  if (format != "txt ") {
    // Binary and compressed files are left to the importer, which reads
    // their token lists as it goes.
    if (format == "bin " || format == "tzip" || format == "bzip") return;
    refuse("its header names the unknown format \"" + std::string(format) + "\"");
  }
  XTokens x(bytes.substr(16));
  // The counts each template declares ahead of its lists must be within
  // the numbers that follow them; a mesh's faces name its vertices.
  auto countAt = [&](std::size_t i, const char* what) {
    const auto n = count(x.at(i));
    if (!n) refuse(std::string("a ") + what + " has no count");
    if (*n > x.numbersAfter(i)) refuse(declared(what, *n, bytes.size()));
    return *n;
  };
  for (std::size_t i = 0;; ++i) {
    const std::string_view name = x.at(i);
    if (name.empty()) break;  // the end of the text
    // The template's first token after its brace (an optional name first).
    std::size_t open = i + 1;
    if (x.at(open) != "{") ++open;
    if (x.at(open) != "{") continue;
    const std::size_t first = open + 1;
    if (i > 0 && x.at(i - 1) == "template") continue;  // a declaration, not data
    if (name == "Mesh") {
      // The vertex list, then the faces, in the file's order.
      const std::uint64_t vertices = countAt(first, "mesh vertex list");
      for (std::uint64_t v = 0; v < vertices; ++v)
        for (int k = 0; k < 3; ++k) {
          const auto c = number(x.at(first + 1 + 3 * v + k));
          if (!c) refuse("a vertex has a coordinate that is not a number");
          checkCoordinate(*c, "a vertex coordinate");
        }
      const std::size_t facesAt = first + 1 + 3 * vertices;
      const std::uint64_t faces = countAt(facesAt, "mesh face list");
      std::size_t at = facesAt + 1;
      for (std::uint64_t f = 0; f < faces; ++f) {
        const std::uint64_t corners = countAt(at, "mesh face");
        for (std::uint64_t k = 1; k <= corners; ++k) {
          const auto index = count(x.at(at + k));
          if (!index || *index >= vertices) refuse("a face names a vertex outside the vertex list");
        }
        at += 1 + corners;
      }
      i = at - 1;
    } else if (name == "MeshNormals" || name == "MeshTextureCoords" || name == "MeshVertexColors") {
      countAt(first, "normal, uv or colour list");
    } else if (name == "MeshMaterialList" || name == "VertexDuplicationIndices") {
      countAt(first, "material or index list");
      countAt(first + 1, "material or index list");
    } else if (name == "SkinWeights") {
      countAt(first + 1, "skin weight list");
    } else if (name == "AnimationKey") {
      countAt(first + 1, "animation key list");
    }
  }
}

// ---- Collada ----

// The value of every `attribute="N"` in the text, with where it stands.
template <typename F>
void forEachAttribute(std::string_view text, std::string_view attribute, F f) {
  const std::string needle = " " + std::string(attribute) + "=\"";
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const std::size_t start = at + needle.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) refuse("an attribute \"" + std::string(attribute) + "\" is not closed");
    f(text.substr(start, end - start), at);
  }
}

// Every element `<tag ...>text</tag>`'s text.
template <typename F>
void forEachElementText(std::string_view text, std::string_view tag, F f) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after >= text.size() || (text[after] != '>' && !isSpace(text[after]) && text[after] != '/')) continue;
    const std::size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) refuse("an element <" + std::string(tag) + "> is not closed");
    if (text[gt - 1] == '/') continue;  // empty element
    const std::size_t end = text.find(close, gt);
    if (end == std::string_view::npos) refuse("an element <" + std::string(tag) + "> is not closed");
    f(text.substr(gt + 1, end - gt - 1));
  }
}

// The value of attribute `name` inside the tag text `tag` ("<x a=\"1\" ...>").
std::optional<std::string_view> tagAttribute(std::string_view tag, std::string_view name) {
  const std::string needle = " " + std::string(name) + "=";
  for (std::size_t at = tag.find(needle); at != std::string_view::npos; at = tag.find(needle, at + 1)) {
    const std::size_t q = at + needle.size();
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    const std::size_t end = tag.find(tag[q], q + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(q + 1, end - q - 1);
  }
  return std::nullopt;
}

// Data arrays hold as many values as their count says, and every accessor
// reads inside the array it names: the importer sizes its reads by the
// accessor and its storage by the array.
void checkColladaArrays(std::string_view bytes) {
  std::map<std::string, std::uint64_t, std::less<>> arrays;
  for (const char* kind : {"float_array", "int_array", "bool_array", "Name_array", "IDREF_array"}) {
    const std::string open = "<" + std::string(kind);
    const std::string close = "</" + std::string(kind) + ">";
    for (std::size_t at = bytes.find(open); at != std::string_view::npos; at = bytes.find(open, at + 1)) {
      const std::size_t gt = bytes.find('>', at);
      if (gt == std::string_view::npos) refuse(std::string("a <") + kind + "> is not closed");
      const std::string_view tag = bytes.substr(at, gt - at);
      const auto declaredCount = tagAttribute(tag, "count");
      const auto n = declaredCount ? count(*declaredCount) : std::nullopt;
      if (!n) refuse(std::string("a <") + kind + "> has no count");
      std::uint64_t held = 0;
      if (bytes[gt - 1] != '/') {
        const std::size_t end = bytes.find(close, gt);
        if (end == std::string_view::npos) refuse(std::string("a <") + kind + "> is not closed");
        held = tokens(bytes.substr(gt + 1, end - gt - 1)).size();
      }
      if (held != *n) {
        std::ostringstream os;
        os << "a <" << kind << "> declares " << *n << " values and holds " << held;
        refuse(os.str());
      }
      if (const auto id = tagAttribute(tag, "id")) arrays[std::string(*id)] = *n;
    }
  }
  for (std::size_t at = bytes.find("<accessor"); at != std::string_view::npos;
       at = bytes.find("<accessor", at + 1)) {
    const std::size_t gt = bytes.find('>', at);
    if (gt == std::string_view::npos) refuse("an <accessor> is not closed");
    const std::string_view tag = bytes.substr(at, gt - at);
    const auto source = tagAttribute(tag, "source");
    if (!source || source->empty() || (*source)[0] != '#') refuse("an <accessor> names no array of the file");
    const auto array = arrays.find(source->substr(1));
    if (array == arrays.end()) refuse("an <accessor> names an array the file does not hold");
    auto number = [&](const char* name, std::uint64_t otherwise) {
      const auto text = tagAttribute(tag, name);
      if (!text) return otherwise;
      const auto n = count(*text);
      if (!n) refuse(std::string("an <accessor> has a bad ") + name);
      return *n;
    };
    const std::uint64_t n = number("count", 0), stride = number("stride", 1), offset = number("offset", 0);
    if (n > 0 && (double(offset) + double(n) * double(stride) > double(array->second) || stride == 0))
      refuse("an <accessor> reads beyond the array it names");
  }
}

void checkCollada(std::string_view bytes) {
  checkColladaArrays(bytes);
  // Every count and stride must fit the file (each counted element takes
  // at least two bytes); every index in a primitive's <p> or a skin's <v>
  // must be below the largest accessor count; vertex counts of polygons
  // (<vcount>) must sum to what the file can hold.
  const double limit = double(bytes.size()) / 2.0;
  std::uint64_t largestAccessor = 0;
  for (const char* attribute : {"count", "stride"})
    forEachAttribute(bytes, attribute, [&](std::string_view value, std::size_t at) {
      const auto n = count(value);
      if (!n) refuse(std::string("an attribute \"") + attribute + "\" holds \"" + std::string(value.substr(0, 32)) + "\"");
      if (double(*n) > limit) refuse(declared("elements", *n, bytes.size()));
      const std::size_t tag = bytes.rfind('<', at);
      if (std::string(attribute) == "count" && tag != std::string_view::npos && bytes.compare(tag, 9, "<accessor") == 0)
        largestAccessor = std::max(largestAccessor, *n);
    });
  forEachElementText(bytes, "vcount", [&](std::string_view text) {
    double sum = 0.0;
    for (const auto t : tokens(text)) {
      const auto n = count(t);
      if (!n) refuse("a <vcount> holds \"" + std::string(t.substr(0, 32)) + "\"");
      sum += double(*n);
    }
    if (sum > limit) refuse(declared("polygon corners", sum, bytes.size()));
  });
  for (const char* tag : {"p", "v", "vcount"})
    forEachElementText(bytes, tag, [&](std::string_view text) {
      for (const auto t : tokens(text)) {
        const auto index = integer(t);
        if (!index || *index < -1) refuse(std::string("a <") + tag + "> holds \"" + std::string(t.substr(0, 32)) + "\"");
        if (*index >= 0 && std::string(tag) != "vcount" && static_cast<std::uint64_t>(*index) >= std::max<std::uint64_t>(largestAccessor, 1))
          refuse(std::string("a <") + tag + "> names element " + std::string(t) + " of at most " +
                 std::to_string(largestAccessor));
      }
    });
}

// ---- glTF ----

void checkGlb(std::string_view bytes) {
  // The chunks must lie inside the file (the length in the header is not
  // always the file's, and the importer does not rely on it).
  if (bytes.size() < 20) refuse("its header is cut short");
  const std::size_t length = bytes.size();
  std::uint32_t version = 0, chunk = 0;
  std::memcpy(&version, bytes.data() + 4, 4);
  if (version == 1) {
    // One JSON content block after a 20-byte header, the body after it.
    std::memcpy(&chunk, bytes.data() + 12, 4);
    if (chunk > length - 20) refuse(declared("content bytes", chunk, bytes.size()));
    return;
  }
  std::size_t at = 12;
  while (at + 8 <= length) {
    std::memcpy(&chunk, bytes.data() + at, 4);
    if (chunk > length - at - 8) refuse(declared("chunk bytes", chunk, bytes.size()));
    at += 8 + chunk;
  }
}

// Numbers after `"key":` in a JSON text.
template <typename F>
void forEachJsonNumber(std::string_view text, std::string_view key, F f) {
  // `key"` looked for and its opening quote checked: a search for the
  // quote first would stop at every string of the text.
  const std::string needle = std::string(key) + "\"";
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (at == 0 || text[at - 1] != '"') continue;
    std::size_t i = at + needle.size();
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                               text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+'))
      ++i;
    f(text.substr(start, i - start));
  }
}

// A .gltf's counts and lengths against the bytes the file and the buffer
// files next to it hold.
void checkGltf(std::string_view bytes, const std::filesystem::path& dir) {
  double available = double(bytes.size());
  const std::string needle = "uri\"";  // after its opening quote, as below
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
    if (at == 0 || bytes[at - 1] != '"') continue;
    const std::size_t q = bytes.find('"', bytes.find(':', at + needle.size()) + 1);
    if (q == std::string_view::npos) break;
    const std::size_t end = bytes.find('"', q + 1);
    if (end == std::string_view::npos) break;
    const std::string_view uri = bytes.substr(q + 1, end - q - 1);
    if (startsWith(uri, "data:") || dir.empty()) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / std::string(uri), ec);
    if (!ec) available += double(size);
  }
  for (const char* key : {"count", "byteLength", "byteOffset", "byteStride"})
    forEachJsonNumber(bytes, key, [&](std::string_view value) {
      const auto n = number(value);
      if (!n || *n < 0.0 || *n != std::floor(*n)) refuse(std::string("its \"") + key + "\" holds \"" + std::string(value.substr(0, 32)) + "\"");
      if (*n > available) refuse(declared("elements or bytes", *n, static_cast<std::size_t>(available)));
    });
}

// ---- SMD ----

void checkSmd(std::string_view bytes) {
  // Node ids and the bones of vertex links must name declared nodes;
  // triangles come as a material line and three vertex lines.
  Lines lines(bytes);
  std::string_view line;
  std::string section;
  std::int64_t nodes = 0;
  int inTriangle = 0;
  while (lines.next(line)) {
    const auto t = tokens(line);
    if (t.empty()) continue;
    if (section.empty()) {
      if (t[0] == "nodes" || t[0] == "skeleton" || t[0] == "triangles" || t[0] == "vertexanimation")
        section = std::string(t[0]);
      continue;
    }
    if (t[0] == "end") {
      if (section == "triangles" && inTriangle != 0) refuse("a triangle has fewer than three vertices");
      section.clear();
      continue;
    }
    if (section == "nodes") {
      // id "name" parent, the name closed on its line (the importer reads
      // on past the line end, and can run in circles, when it is not).
      const auto id = integer(t[0]);
      if (!id || *id < 0 || double(*id) > double(bytes.size())) refuse("a node has a bad id");
      const std::size_t open = line.find('"');
      const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
      if (close == std::string_view::npos) refuse("a node's name is not quoted on its line");
      const auto parent = tokens(line.substr(close + 1));
      const auto parentId = parent.empty() ? std::nullopt : integer(parent[0]);
      if (!parentId || *parentId < -1) refuse("a node has a bad parent");
      nodes = std::max(nodes, *id + 1);
    } else if (section == "triangles") {
      if (inTriangle == 0) {
        inTriangle = 1;  // the material line
        continue;
      }
      if (t.size() < 9) refuse("a triangle vertex has fewer than nine values");
      const auto parent = integer(t[0]);
      if (!parent || *parent < -1 || *parent >= std::max<std::int64_t>(nodes, 1)) refuse("a vertex names a bone that is not a node");
      for (int k = 1; k <= 3; ++k) {
        const auto c = number(t[k]);
        if (!c) refuse("a vertex has a coordinate that is not a number");
        checkCoordinate(*c, "a vertex coordinate");
      }
      if (t.size() > 9) {
        const auto links = count(t[9]);
        if (!links || 10 + 2 * *links > t.size()) refuse("a vertex lists fewer links than it declares");
        for (std::uint64_t k = 0; k < *links; ++k) {
          const auto bone = integer(t[10 + 2 * k]);
          if (!bone || *bone < 0 || *bone >= nodes) refuse("a vertex links a bone that is not a node");
        }
      }
      inTriangle = inTriangle == 3 ? 0 : inTriangle + 1;
    } else if (section == "skeleton") {
      // "time n", or a bone's id and six numbers.
      if (t[0] == "time") {
        if (t.size() < 2 || !number(t[1])) refuse("a skeleton time has no number");
        continue;
      }
      const auto id = integer(t[0]);
      if (!id || *id < 0 || *id >= nodes || t.size() < 7) refuse("a skeleton line names no node or has too few values");
      for (int k = 1; k <= 6; ++k) {
        const auto c = number(t[k]);
        if (!c) refuse("a skeleton line has a value that is not a number");
        checkCoordinate(*c, "a bone position or angle");
      }
    }
  }
  // The importer reads on past the end of a section that is not closed.
  if (!section.empty()) refuse("its \"" + section + "\" section has no \"end\"");
}

}  // namespace

ImportFormat detectImportFormat(std::string_view head) {
  // Leading white space and a UTF-8 byte order mark do not count.
  std::size_t i = startsWith(head, "\xEF\xBB\xBF") ? 3 : 0;
  const std::string_view raw = head;
  if (startsWith(raw, "ply\n") || startsWith(raw, "ply\r\n") || startsWith(raw, "ply ")) return ImportFormat::Ply;
  if (startsWith(raw, "xof ")) return ImportFormat::X;
  if (startsWith(raw, "glTF")) return ImportFormat::Glb;
  while (i < head.size() && isSpace(head[i])) ++i;
  const std::string_view text = head.substr(i);
  const std::string low = lower(text.substr(0, std::min<std::size_t>(text.size(), 4096)));
  if (low.find("<collada") != std::string::npos) return ImportFormat::Collada;
  if (startsWith(text, "{") && low.find("\"asset\"") != std::string::npos) return ImportFormat::Gltf;
  if (startsWith(low, "solid")) return ImportFormat::Stl;
  if (startsWith(low, "version 1")) return ImportFormat::Smd;
  // OFF: its keyword first, after comment lines.
  {
    Lines lines(text);
    std::string_view line;
    while (lines.next(line)) {
      const std::string_view k = firstToken(line, '#');
      if (k.empty()) continue;
      if (k.size() >= 3 && k.size() <= 6 && k.compare(k.size() - 3, 3, "OFF") == 0) return ImportFormat::Off;
      break;
    }
  }
  // OBJ or NFF: the first statement within the first lines that tells
  // them apart. Both have "v" and "f" lines: OBJ's "v" holds a vertex's
  // coordinates and its "f" the vertices' indices (whole numbers, never 0);
  // NFF's "v" stands alone, opening the view, and its "f" sets a colour of
  // fractions. Sense8's NFF opens with "nff".
  {
    Lines lines(text);
    std::string_view line;
    for (int n = 0; n < 64 && lines.next(line); ++n) {
      const auto t = tokens(line, '#');
      if (t.empty()) continue;
      const std::string_view k = t[0];
      if (n == 0 && k == "nff") return ImportFormat::Nff;
      if (k == "vt" || k == "vn" || k == "mtllib" || k == "usemtl") return ImportFormat::Obj;
      if (k == "v") return t.size() == 1 ? ImportFormat::Nff : ImportFormat::Obj;
      if (k == "f") {
        const bool indices = std::all_of(t.begin() + 1, t.end(), [](std::string_view corner) {
          const auto index = integer(corner.substr(0, corner.find('/')));
          return index && *index != 0;
        });
        return indices ? ImportFormat::Obj : ImportFormat::Nff;
      }
      if (k == "from" || k == "at" || k == "up" || k == "angle" || k == "hither" ||
          k == "resolution" || k == "tess" || k == "b" || k == "c" || k == "pp" || k == "hex" ||
          k == "tet" || k == "oct" || k == "dod")
        return ImportFormat::Nff;
      if (k == "s" && t.size() >= 5) return ImportFormat::Nff;  // a sphere; OBJ's "s" names a group
    }
  }
  return ImportFormat::Unknown;
}

ImportFormat formatOfExtension(const std::string& path) {
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  if (ext == ".ply") return ImportFormat::Ply;
  if (ext == ".off") return ImportFormat::Off;
  if (ext == ".obj") return ImportFormat::Obj;
  if (ext == ".stl") return ImportFormat::Stl;
  if (ext == ".x") return ImportFormat::X;
  if (ext == ".dae") return ImportFormat::Collada;
  if (ext == ".gltf") return ImportFormat::Gltf;
  if (ext == ".glb") return ImportFormat::Glb;
  if (ext == ".smd") return ImportFormat::Smd;
  if (ext == ".nff") return ImportFormat::Nff;
  return ImportFormat::Unknown;
}

const char* formatName(ImportFormat format) {
  switch (format) {
    case ImportFormat::Ply: return "PLY";
    case ImportFormat::Off: return "OFF";
    case ImportFormat::Obj: return "OBJ";
    case ImportFormat::Stl: return "STL";
    case ImportFormat::X: return "DirectX";
    case ImportFormat::Collada: return "Collada";
    case ImportFormat::Gltf: return "glTF";
    case ImportFormat::Glb: return "binary glTF";
    case ImportFormat::Smd: return "SMD";
    case ImportFormat::Nff: return "NFF";
    case ImportFormat::Unknown: break;
  }
  return "unknown";
}

namespace {

std::string checkAs(std::string_view bytes, ImportFormat format, const std::filesystem::path& dir) {
  try {
    switch (format) {
      case ImportFormat::Ply: checkPly(bytes); break;
      case ImportFormat::Off: checkOff(bytes); break;
      case ImportFormat::Obj: checkObj(bytes); break;
      case ImportFormat::Stl: checkStl(bytes); break;
      case ImportFormat::X: checkX(bytes); break;
      case ImportFormat::Collada: checkCollada(bytes); break;
      case ImportFormat::Gltf: checkGltf(bytes, dir); break;
      case ImportFormat::Glb: checkGlb(bytes); break;
      case ImportFormat::Smd: checkSmd(bytes); break;
      case ImportFormat::Nff: checkNff(bytes); break;
      case ImportFormat::Unknown: break;
    }
  } catch (const Refusal& r) {
    return std::string("as a ") + formatName(format) + " file, " + r.why;
  }
  return {};
}

}  // namespace

std::string checkImportBytes(std::string_view bytes, ImportFormat format) {
  return checkAs(bytes, format, {});
}

std::string checkImportInput(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // Read at once into a string of the file's size (a stream's buffer would
  // grow and copy as it fills); what a file that is still being written
  // holds past that size is read as it comes.
  std::string bytes;
  if (const std::streamoff size = in.tellg(); size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(bytes.data(), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    in.clear();
  } else {
    in.seekg(0);
  }
  for (char chunk[4096]; in.read(chunk, sizeof chunk) || in.gcount() > 0;)
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  ImportFormat byContent = detectImportFormat(std::string_view(bytes).substr(0, 4096));
  if (byContent == ImportFormat::Unknown && bytes.size() >= 84) {
    // A binary STL has no magic: 80 bytes of header, a triangle count and
    // 50 bytes a triangle. The importer takes a file for one when its
    // first bytes say "STL"; so do we, and when the sizes agree.
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 80, 4);
    if (84.0 + 50.0 * double(n) == double(bytes.size()) ||
        lower(std::string_view(bytes).substr(0, 200)).find("stl") != std::string::npos)
      byContent = ImportFormat::Stl;
  }
  const ImportFormat byName = formatOfExtension(path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (std::string why = checkAs(bytes, byContent, dir); !why.empty()) return why;
  if (byName != byContent) return checkAs(bytes, byName, dir);
  return {};
}

std::string checkImportedScene(const aiScene& scene) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh* mesh = scene.mMeshes ? scene.mMeshes[m] : nullptr;
    if (!mesh) return "mesh " + std::to_string(m) + " is missing";
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      const aiVector3D& p = mesh->mVertices[v];
      for (const float c : {p.x, p.y, p.z})
        if (!std::isfinite(c) || std::fabs(c) > kMaxCoordinate) {
          std::ostringstream os;
          os << "mesh " << m << " has a vertex at (" << p.x << ", " << p.y << ", " << p.z
             << "), not finite or beyond " << kMaxCoordinate;
          return os.str();
        }
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      for (unsigned k = 0; k < face.mNumIndices; ++k)
        if (face.mIndices[k] >= mesh->mNumVertices)
          return "mesh " + std::to_string(m) + " has a face naming vertex " +
                 std::to_string(face.mIndices[k]) + " of " + std::to_string(mesh->mNumVertices);
    }
  }
  return {};
}

}  // namespace rrg
