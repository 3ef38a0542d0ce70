#include "tools/track/track_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include <assimp/postprocess.h>
#include <emmintrin.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/occluders.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "rig/import_check.h"
#include "tools/track/run_outputs.h"

namespace ot::track {
namespace {

// `text` as one sentence: a full stop added unless it ends in one already,
// as it does when it ends in another message.
std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

// A token of a file for a message: control bytes shown as '?', and cut
// after 40 bytes.
std::string shown(std::string_view token) {
  constexpr std::size_t kShown = 40;
  std::string s(token.substr(0, kShown));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return token.size() > kShown ? s + "..." : s;
}

// The most a mesh file and a camera file may hold: beyond any real one, and
// short of what reading takes seconds or gigabytes.
constexpr std::uintmax_t kMaxMeshFileBytes = std::uintmax_t(1) << 30;
constexpr const char* kMaxMeshFileText = "1 GiB";
constexpr std::uintmax_t kMaxCameraFileBytes = std::uintmax_t(16) << 20;
constexpr const char* kMaxCameraFileText = "16 MiB";

// Throws InputError unless `path` names a regular file (a link to one
// counts) of at most `limit` bytes: a device, a pipe or a folder would be
// read without end or not at all. `what` names the file for the user ("mesh
// file").
void checkRegularFile(const std::string& path, const std::string& what, std::uintmax_t limit,
                      const char* limitText) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw InputError("Cannot open the " + what + " " + path + ".");
  if (!fs::is_regular_file(status))
    throw InputError("The " + what + " " + path + " is not a regular file.");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw InputError("Cannot open the " + what + " " + path + ".");
  if (size > limit)
    throw InputError("The " + what + " " + path + " is larger than " + limitText +
                     ", the most read here.");
}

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

}  // namespace

FramePattern::FramePattern(const std::string& pattern) : text_(pattern) {
  const auto refuse = [&pattern](const std::string& why) {
    throw InputError("The frame pattern " + pattern + " " + why + ".");
  };
  std::string* part = &prefix_;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      *part += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pattern.size() && pattern[j] == '0') ++j;
    const std::size_t widthFrom = j;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
    if (j >= pattern.size() || pattern[j] != 'd') {
      // The whole conversion, as printf would take it, for the message.
      std::size_t end = i + 1;
      while (end < pattern.size() && pattern[end] != '\0' &&
             std::strchr("-+ #0123456789.*hlLqjzt", pattern[end]))
        ++end;
      const std::string conversion = pattern.substr(i, std::min(end + 1, pattern.size()) - i);
      refuse("has " + conversion + ", where only an integer field (%d, %4d, %04d) or %% may stand");
    }
    if (numbered_) refuse("may hold only one %d field");
    const std::string width = pattern.substr(widthFrom, j - widthFrom);
    if (width.size() > 2 || (!width.empty() && std::stoi(width) > kMaxFrameWidth))
      refuse("has a field width of " + width + ", over the most taken, " +
             std::to_string(kMaxFrameWidth));
    numbered_ = true;
    zeroPad_ = widthFrom > i + 1;
    width_ = width.empty() ? 0 : std::stoi(width);
    part = &suffix_;
    i = j;
  }
}

std::string FramePattern::name(int n) const {
  if (!numbered_) return prefix_;
  std::string number = std::to_string(n);
  if (int(number.size()) < width_) {
    const std::size_t pad = std::size_t(width_) - number.size();
    if (zeroPad_)
      number.insert(n < 0 ? 1 : 0, pad, '0');  // after the sign, as printf pads
    else
      number.insert(0, pad, ' ');
  }
  return prefix_ + number + suffix_;
}

std::vector<int> FramePattern::files() const {
  namespace fs = std::filesystem;
  std::vector<int> numbers;
  if (!numbered_ || suffix_.find('/') != std::string::npos) return numbers;
  const auto slash = prefix_.rfind('/');
  const fs::path folder =
      slash == std::string::npos ? fs::path(".") : fs::path(prefix_.substr(0, slash + 1));
  const std::string head = slash == std::string::npos ? prefix_ : prefix_.substr(slash + 1);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() <= head.size() + suffix_.size() || file.compare(0, head.size(), head) != 0 ||
        file.compare(file.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
      continue;
    std::string_view digits(file);
    digits = digits.substr(head.size(), file.size() - head.size() - suffix_.size());
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    int n = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || stop != digits.data() + digits.size()) continue;
    // Only the name the pattern makes of the number ("img7.png" is no
    // frame of "img%04d.png"), in the folder as the pattern names it.
    if (fs::path(name(n)).filename().string() == file) numbers.push_back(n);
  }
  return numbers;
}

int FramePattern::nextFile(int after) const {
  int next = -1;
  for (const int n : files())
    if (n > after && (next < 0 || n < next)) next = n;
  return next;
}

int FramePattern::previousFile(int before) const {
  int previous = -1;
  for (const int n : files())
    if (n < before && n > previous) previous = n;
  return previous;
}

std::string missingFirstFrameMessage(const FramePattern& frames, int n,
                                     const std::string& startOption) {
  const std::string missing = "Missing frame " + frames.name(n);
  const int next = frames.nextFile(n);
  if (next < 0) {
    const int last = frames.previousFile(n);
    if (last < 0) return missing + ".";
    return missing + ": the clip's last frame is " + std::to_string(last) + " (" +
           frames.name(last) + ").";
  }
  const std::string number = std::to_string(next);
  return missing + "; later files exist, from " + frames.name(next) + " on: " +
         (startOption.empty() ? "start the clip at frame " + number
                              : startOption + " " + number + " sets the start") +
         ".";
}

namespace {

// Why the bytes of an image file cannot be decoded whole, for the formats
// whose files tell their own length: a binary PBM, PGM or PPM shorter than
// its header's width, height and depth make, a PNG whose chunks run past
// the end or stop before its end chunk. "" when nothing is missing (or the
// format tells nothing; a header that does not parse is the decoder's to
// refuse, which it does without a word).
std::string cutShort(std::string_view bytes) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.substr(0, kPng.size()) == kPng) {
    // Chunks: a 4-byte big-endian length, a 4-byte type, the data, a CRC.
    std::size_t at = kPng.size();
    while (bytes.size() - at >= 12) {
      std::uint64_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
      if (bytes.substr(at + 4, 4) == "IEND") return "";
      at += 12;
      if (length > bytes.size() - at) break;
      at += std::size_t(length);
    }
    return "it is truncated (its PNG chunks stop short of their end)";
  }
  if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] < '4' || bytes[1] > '6') return "";
  const char kind = bytes[1];
  std::size_t at = 2;
  // Blanks and '#' comments, then a decimal number.
  const auto field = [&](std::uint64_t& value) {
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at >= bytes.size() || bytes[at] != '#') break;
      while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
    }
    const std::size_t from = at;
    value = 0;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && at - from < 9)
      value = value * 10 + std::uint64_t(bytes[at++] - '0');
    return at > from && (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at])));
  };
  std::uint64_t width = 0, height = 0, maximum = 1;
  if (!field(width) || !field(height) || (kind != '4' && !field(maximum))) return "";
  if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at]))) return "";
  ++at;  // the one blank before the pixels
  const std::uint64_t sampleBytes = maximum > 255 ? 2 : 1;
  const std::uint64_t pixels = kind == '4'   ? (width + 7) / 8 * height
                               : kind == '5' ? width * height * sampleBytes
                                             : 3 * width * height * sampleBytes;
  if (bytes.size() - at >= pixels) return "";
  return "it is truncated (" + std::to_string(bytes.size()) + " bytes of the " +
         std::to_string(at + pixels) + " its header calls for)";
}

}  // namespace

cv::Mat readImageFile(const std::string& path, int flags, const std::string& what) {
  const std::string cannot = "Cannot read " + what + " " + path + ": ";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError(cannot + std::strerror(errno) + ".");
  std::string bytes;
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) throw InputError(cannot + std::strerror(error) + ".");
  if (bytes.empty()) throw InputError(cannot + "the file is empty.");
  const std::string shortBy = cutShort(bytes);
  if (!shortBy.empty()) throw InputError(cannot + shortBy + ".");
  cv::Mat image;
  try {
    image = cv::imdecode(cv::Mat(1, int(std::min<std::size_t>(bytes.size(), INT_MAX)), CV_8U,
                                 const_cast<char*>(bytes.data())),
                         flags);
  } catch (const cv::Exception&) {
    image = cv::Mat();
  }
  if (image.empty()) throw InputError(cannot + "it is damaged, or not an image file OpenCV reads.");
  return image;
}

std::vector<double> numberList(const std::string& text, std::size_t count,
                               const std::string& option) {
  static const char* const kPlaces[] = {"first", "second", "third", "fourth", "fifth", "sixth"};
  const auto place = [](std::size_t i) {
    return i < std::size(kPlaces) ? std::string(kPlaces[i]) : "number " + std::to_string(i + 1);
  };
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  const std::string takes = option + " takes " + std::to_string(count) + " numbers";
  if (words.size() != count)
    throw InputError(takes + ", not " + std::to_string(words.size()) + " (\"" + shown(text) + "\").");
  std::vector<double> values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // from_chars reads the C locale's numbers, "nan" and "inf" among them,
    // but no leading '+'.
    std::string_view w = words[i];
    if (w.size() > 1 && w[0] == '+' && w[1] != '-') w.remove_prefix(1);
    double x = 0.0;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), x);
    const std::string which = takes + ": the " + place(i) + ", ";
    if (end != w.data() + w.size() || (error != std::errc() && error != std::errc::result_out_of_range))
      throw InputError(which + "\"" + shown(words[i]) + "\", is not a number.");
    if (error == std::errc::result_out_of_range)
      throw InputError(which + shown(words[i]) + ", is out of range.");
    if (!std::isfinite(x)) throw InputError(which + shown(words[i]) + ", is not finite.");
    values.push_back(x);
  }
  return values;
}

PolyMesh readCao(const std::string& path) {
  PolyMesh mesh;
  std::vector<std::string> loaded;
  readCaoInto(path, mesh, loaded, 0);
  if (mesh.faces.empty()) throw InputError("The mesh file " + path + " has no faces.");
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
  // Polygons stay polygons: a quad's diagonal is no edge of the object, and
  // the overlays, the edge score and a .cao written from the mesh must not
  // show it. The structure is validated before any other step runs.
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_ValidateDataStructure | aiProcess_JoinIdenticalVertices |
                aiProcess_PreTransformVertices);
  if (!scene || scene->mNumMeshes == 0)
    throw InputError(
        sentence("The mesh file " + path + " does not parse: " + importer.GetErrorString()));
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

Pose readPos(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the pose file " + path + ".");
  const std::string bad = "The pose file " + path + " must hold six numbers: tx ty tz and theta*u.";
  double v[6];
  for (double& x : v) {
    if (!(in >> x) || !std::isfinite(x)) throw InputError(bad);
  }
  std::string rest;
  if (in >> rest) throw InputError(bad);  // a seventh number, or words after the six
  Pose p;
  p.translation = {v[0], v[1], v[2]};
  p.rotation = {v[3], v[4], v[5]};
  return p;
}

namespace {

// `s` when it is a plain decimal number (a sign, digits with or without a
// fraction, an exponent) and nothing else, read the same in any locale;
// blanks around it are XML's and skipped.
bool plainDecimal(std::string_view s, double& v) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != s.size()) return false;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  return error == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

Intrinsics readVispCameraXml(const std::string& path) {
  checkRegularFile(path, "camera file", kMaxCameraFileBytes, kMaxCameraFileText);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("Cannot open the camera file " + path + ".");
  std::string text(kMaxCameraFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  if (text.size() > kMaxCameraFileBytes)  // grown since it was checked
    throw InputError("The camera file " + path + " is larger than " + kMaxCameraFileText +
                     ", the most read here.");
  const std::string bad = "The camera file " + path + " ";
  // The first <camera> element, whose own px, py, u0 and v0 are read.
  const std::string_view all(text);
  const auto open = all.find("<camera>");
  if (open == std::string_view::npos) throw InputError(bad + "has no <camera> element.");
  const auto close = all.find("</camera>", open);
  if (close == std::string_view::npos)
    throw InputError(bad + "has a <camera> without its </camera>.");
  const std::string_view camera = all.substr(open + 8, close - open - 8);
  const auto value = [&](const std::string& tag) {
    const std::string start = "<" + tag + ">", stop = "</" + tag + ">";
    const auto a = camera.find(start);
    if (a == std::string_view::npos)
      throw InputError(bad + "has no " + start + " in its <camera>.");
    const auto b = camera.find(stop, a + start.size());
    if (b == std::string_view::npos)
      throw InputError(bad + "has a " + start + " without its " + stop + " in its <camera>.");
    const std::string_view s = camera.substr(a + start.size(), b - a - start.size());
    double v = 0.0;
    if (!plainDecimal(s, v))
      throw InputError(bad + "has " + start + shown(s) + stop +
                       ", where a plain decimal number belongs.");
    return v;
  };
  Intrinsics k;
  k.fx = value("px");
  k.fy = value("py");
  k.cx = value("u0");
  k.cy = value("v0");
  return k;
}

void checkIntrinsics(const Intrinsics& k, int width, int height) {
  const double maxFocal = 100.0 * double(std::max(width, height));
  const bool ok = std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) &&
                  std::isfinite(k.cy) && k.fx > 0.0 && k.fy > 0.0 && k.fx <= maxFocal &&
                  k.fy <= maxFocal && k.cx >= 0.0 && k.cx <= double(width) && k.cy >= 0.0 &&
                  k.cy <= double(height);
  if (!ok) {
    std::ostringstream m;
    m << "Intrinsics out of range: fx " << k.fx << ", fy " << k.fy << ", cx " << k.cx << ", cy "
      << k.cy << " (focal lengths in (0, " << maxFocal << "], principal point inside the "
      << width << "x" << height << " image).";
    throw InputError(m.str());
  }
}

glm::dmat3 rotationMatrix(const glm::dvec3& w) {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(w.x, w.y, w.z), r);
  glm::dmat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[j][i] = r.at<double>(i, j);
  return m;
}

glm::dvec3 rotationVector(const glm::dmat3& m) {
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = m[j][i];
  cv::Vec3d w;
  cv::Rodrigues(r, w);
  return {w[0], w[1], w[2]};
}

namespace {

std::string shortNumber(double v) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << std::setprecision(3) << v;
  return s.str();
}

}  // namespace

void checkInFront(const PolyMesh& mesh, const Pose& pose) {
  if (!std::isfinite(pose.translation.z) || !std::isfinite(pose.rotation.x) ||
      !std::isfinite(pose.rotation.y) || !std::isfinite(pose.rotation.z))
    throw InputError("The start pose is not finite.");
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  bool behind = false;
  glm::dvec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::dvec3& p : mesh.points) {
    behind = behind || !((r * p + pose.translation).z > 0.0);
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  if (!behind) return;
  // A mesh in other units than the pose (millimetres against metres) is
  // the usual cause: its size against the depth the pose gives its origin
  // says so.
  const glm::dvec3 extent = hi - lo;
  const double across = std::max({extent.x, extent.y, extent.z});
  const double depth = pose.translation.z;
  std::string m =
      "The start pose puts the object (partly) behind the camera: it puts the mesh's "
      "origin at depth " +
      shortNumber(depth);
  if (depth > 0.0)
    m += " while the mesh is " + shortNumber(across) +
         " units across: are the mesh and the pose in the same units?";
  else
    m += ", behind the camera, while the mesh is " + shortNumber(across) + " units across.";
  throw InputError(m);
}

// The engine's camera: x right, y up, looking down -z; ours: y down, +z.
// Both are right-handed, so the change is the rotation diag(1, -1, -1).
glm::mat4 toEngineModel(const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  glm::dmat4 m(1.0);
  for (int c = 0; c < 3; ++c) {
    m[c][0] = r[c][0];
    m[c][1] = -r[c][1];
    m[c][2] = -r[c][2];
  }
  m[3][0] = pose.translation.x;
  m[3][1] = -pose.translation.y;
  m[3][2] = -pose.translation.z;
  return glm::mat4(m);
}

Pose fromEngineModel(const glm::mat4& model) {
  glm::dmat3 r;
  for (int c = 0; c < 3; ++c) {
    r[c][0] = model[c][0];
    r[c][1] = -double(model[c][1]);
    r[c][2] = -double(model[c][2]);
  }
  // Re-orthonormalise against float rounding before taking the vector.
  cv::Matx33d a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = r[j][i];
  cv::Mat w, u, vt;
  cv::SVD::compute(a, w, u, vt);
  cv::Mat rr = u * vt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[j][i] = rr.at<double>(i, j);
  Pose p;
  p.rotation = rotationVector(r);
  p.translation = {model[3][0], -double(model[3][1]), -double(model[3][2])};
  return p;
}

// Pixel rows flip (row y of ours is row height-1-y of the engine's), so the
// engine's principal point is at height - 1 - cy.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near, float far) {
  glm::mat4 p(0.0f);
  p[0][0] = float(k.fx);
  p[1][1] = float(k.fy);
  p[2][0] = -float(k.cx);
  p[2][1] = -float(double(height - 1) - k.cy);
  p[2][2] = -(far + near) / (far - near);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * far * near / (far - near);
  return p;
}

double rotationDifferenceDeg(const Pose& a, const Pose& b) {
  const glm::dmat3 d = glm::transpose(rotationMatrix(a.rotation)) * rotationMatrix(b.rotation);
  const double c = std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / M_PI;
}

double translationDifference(const Pose& a, const Pose& b) {
  return glm::length(a.translation - b.translation);
}

std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(mesh.points.size());
  for (const glm::dvec3& p : mesh.points) cam.push_back(r * p + pose.translation);
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  auto project = [&](const glm::dvec3& c) {
    return glm::dvec2(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
  };
  std::vector<glm::dvec2> image;
  image.reserve(cam.size());
  for (const glm::dvec3& c : cam)
    image.push_back(c.z > 0.0 ? project(c) : glm::dvec2(NAN));
  // Each edge is tested against the faces that may hide some of it (most
  // edges have none, and need no test), as the edge refinement tests its
  // samples: a face that hides a point of the edge is one of them.
  edges::Occluders occluders;
  occluders.build(mesh.faces, cam, image, glm::dvec3(0.0, 0.0, 1.0), false);
  std::vector<std::uint32_t> hiders;
  for (const auto& f : mesh.faces) {
    const glm::dvec3 n = glm::cross(cam[f[1]] - cam[f[0]], cam[f[2]] - cam[f[0]]);
    if (glm::dot(n, cam[f[0]]) >= 0.0) continue;  // turned away
    for (std::size_t i = 0; i < f.size(); ++i) {
      const glm::dvec3& a = cam[f[i]];
      const glm::dvec3& b = cam[f[(i + 1) % f.size()]];
      if (a.z <= 0.0 || b.z <= 0.0) continue;
      const glm::dvec2 pa = project(a), pb = project(b);
      if (occluders.faceCount() < 2) {
        out.emplace_back(pa, pb);
        continue;
      }
      // Runs of unhidden points, tested every 2 px (the ends included).
      const double length = glm::length(pb - pa);
      const int steps = std::isfinite(length) ? std::clamp(int(length / 2.0), 1, 5000) : 1;
      occluders.candidates(a, b, pa, pb, hiders);
      if (hiders.empty()) {
        // One run, from the first point tested to the last.
        out.emplace_back(project(a + (b - a) * (0.0 / steps)),
                         project(a + (b - a) * (double(steps) / steps)));
        continue;
      }
      int runStart = -1;
      for (int s = 0; s <= steps + 1; ++s) {
        const glm::dvec3 x = a + (b - a) * (double(s) / steps);
        const bool shown = s <= steps && !occluders.hidesAmong(hiders, x, project(x));
        if (shown && runStart < 0) runStart = s;
        if (!shown && runStart >= 0) {
          const int runEnd = s - 1;
          if (runEnd > runStart)
            out.emplace_back(project(a + (b - a) * (double(runStart) / steps)),
                             project(a + (b - a) * (double(runEnd) / steps)));
          runStart = -1;
        }
      }
    }
  }
  return out;
}

std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : mesh.points) {
    const double z = (r * p + pose.translation).z;
    if (!(z > 0.0)) return "the pose puts the model (partly) behind the camera";
  }
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    // An edge whose box meets the image, tested by clipping it to the image.
    cv::Point2d p(a.x, a.y), q(b.x, b.y);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y))
      continue;
    const auto inside = [&](const cv::Point2d& x) {
      return x.x >= -0.5 && x.y >= -0.5 && x.x < width - 0.5 && x.y < height - 0.5;
    };
    if (inside(p) || inside(q)) return "";
    // Both ends outside: a sample every pixel, as the edge score takes them.
    const double len = std::hypot(q.x - p.x, q.y - p.y);
    const int steps = std::max(1, int(std::min(len, 1e5)));
    for (int s = 1; s < steps; ++s)
      if (inside(p + (q - p) * (double(s) / steps))) return "";
  }
  return "no edge of a face turned to the camera lies inside the image";
}

cv::Mat edgeDistanceMap(const cv::Mat& grey) {
  cv::Mat blurred, edges, dist;
  cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 1.0);
  cv::Canny(blurred, edges, 40, 100);
  cv::distanceTransform(255 - edges, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  return dist;
}

namespace {

// Each pixel's distance to the nearest edge pixel of its column, counted up
// to `far` (an 8-bit edge map, rows x cols values row by row): down the
// columns, then up. Built for AVX2 and for any x86-64 like
// cappedEdgeDistances.
__attribute__((target_clones("avx2", "default")))
void columnEdgeDistances(const cv::Mat& edges, std::int16_t far, std::vector<std::int16_t>& column) {
  const int rows = edges.rows, cols = edges.cols;
  column.resize(std::size_t(rows) * std::size_t(cols));
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* e = edges.ptr<std::uint8_t>(r);
    std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    const std::int16_t* above = r > 0 ? g - cols : nullptr;
    for (int c = 0; c < cols; ++c) {
      const std::int16_t next = above ? std::int16_t(std::min<int>(far, above[c] + 1)) : far;
      g[c] = e[c] != 0 ? std::int16_t(0) : next;
    }
  }
  for (int r = rows - 2; r >= 0; --r) {
    std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    const std::int16_t* below = g + cols;
    for (int c = 0; c < cols; ++c) g[c] = std::min<std::int16_t>(g[c], std::int16_t(below[c] + 1));
  }
}

}  // namespace

// Built twice, for AVX2 and for any x86-64, the one the processor runs
// chosen at load time: the compiler unrolls its loops 16 distances at a
// time on AVX2, 8 without; integers and the same table either way.
__attribute__((target_clones("avx2", "default")))
void cappedEdgeDistances(const cv::Mat& edges, double cap, cv::Mat& out) {
  if (edges.type() != CV_8UC1)
    throw InputError("The capped edge distances need an 8-bit, one-channel edge map.");
  if (!(cap >= 0.0 && cap <= 100.0))
    throw InputError("The edge distances' cap must lie in [0, 100] pixels.");
  const int rows = edges.rows, cols = edges.cols;
  out.create(rows, cols, CV_32F);
  if (rows == 0 || cols == 0) return;
  // An edge further than `reach` pixels along a column or a row adds more
  // than the cap to a squared distance, so column distances are counted up
  // to `far` only, and a row's pixels look `reach` pixels either way: a
  // squared distance that these limits change stays at or above far^2, and
  // that of the full transform with it, both capped alike. Every sum fits
  // in 16 bits (at most 100^2 + 101^2).
  const int reach = int(std::floor(cap));
  const std::int16_t far = std::int16_t(reach + 1);
  const int farSq = int(far) * int(far);
  std::vector<std::int16_t> column;
  columnEdgeDistances(edges, far, column);
  // Along each row: the least of dx^2 + g^2 over |dx| <= reach, the row
  // padded with far^2 either side.
  std::vector<std::int16_t> padded(std::size_t(cols) + 2 * std::size_t(reach), std::int16_t(farSq));
  std::vector<std::int16_t> best(static_cast<std::size_t>(cols));
  // sqrt of each squared distance as the transform takes it (in float),
  // capped as cv::min caps it; far^2 and beyond give the cap.
  std::vector<float> root(std::size_t(farSq) + 1);
  const float capF = float(cap);
  for (int d2 = 0; d2 <= farSq; ++d2) root[std::size_t(d2)] = std::min(std::sqrt(float(d2)), capF);
  std::int16_t* row = padded.data() + reach;
  for (int r = 0; r < rows; ++r) {
    const std::int16_t* g = column.data() + std::size_t(r) * std::size_t(cols);
    for (int c = 0; c < cols; ++c) row[c] = std::int16_t(g[c] * g[c]);
    std::copy(row, row + cols, best.begin());
    std::int16_t* b = best.data();
    for (int d = 1; d <= reach; ++d) {
      const std::int16_t dd = std::int16_t(d * d);
      const std::int16_t* left = row - d;
      const std::int16_t* right = row + d;
      for (int c = 0; c < cols; ++c)
        b[c] = std::min<std::int16_t>(b[c], std::int16_t(std::min(left[c], right[c]) + dd));
    }
    float* o = out.ptr<float>(r);
    for (int c = 0; c < cols; ++c) o[c] = root[std::size_t(std::min<int>(b[c], farSq))];
  }
}

namespace {

// Scratch of cannyEdges, kept per thread: the frames' edges are found on
// the look-ahead pool's threads and on the tracking thread alike.
struct CannyScratch {
  std::vector<std::uint8_t> state;             // (rows + 2) x (cols + 2)
  std::vector<std::int16_t> gx, gy, magnitude;  // rings of rows
  std::vector<std::uint8_t*> stack;
};

// One row's Sobel derivatives (3 x 3, the image's border replicated) and
// their L1 norm, into dx, dy and mag (mag[-1] and mag[cols] stay 0). The
// rows' loops run in vector lanes; like cappedEdgeDistances, they are
// built for AVX2 and for any x86-64, chosen at load time.
__attribute__((target_clones("avx2", "default"))) void sobelRow(
    const std::uint8_t* __restrict up, const std::uint8_t* __restrict mid,
    const std::uint8_t* __restrict down, int cols, std::int16_t* __restrict dx,
    std::int16_t* __restrict dy, std::int16_t* __restrict mag) {
  const auto at = [&](const std::uint8_t* row, int c) {
    return std::int16_t(row[std::clamp(c, 0, cols - 1)]);
  };
  const auto one = [&](int c) {
    const std::int16_t l = std::int16_t(c - 1), r = std::int16_t(c + 1);
    dx[c] = std::int16_t(at(up, r) - at(up, l) + 2 * (at(mid, r) - at(mid, l)) + at(down, r) - at(down, l));
    dy[c] = std::int16_t(at(down, l) + 2 * at(down, c) + at(down, r) - at(up, l) - 2 * at(up, c) - at(up, r));
    mag[c] = std::int16_t(std::abs(dx[c]) + std::abs(dy[c]));
  };
  if (cols <= 2) {
    for (int c = 0; c < cols; ++c) one(c);
    return;
  }
  one(0);
  for (int c = 1; c + 1 < cols; ++c) {
    const std::int16_t ul = up[c - 1], ur = up[c + 1], ml = mid[c - 1], mr = mid[c + 1];
    const std::int16_t dl = down[c - 1], dr = down[c + 1];
    const std::int16_t x = std::int16_t(ur - ul + 2 * (mr - ml) + dr - dl);
    const std::int16_t y = std::int16_t(dl + 2 * std::int16_t(down[c]) + dr - ul - 2 * std::int16_t(up[c]) - ur);
    dx[c] = x;
    dy[c] = y;
    mag[c] = std::int16_t((x < 0 ? -x : x) + (y < 0 ? -y : y));
  }
  one(cols - 1);
}

// Non-maximum suppression of one row: 0 no edge, 1 a weak candidate, 2 a
// strong one. A pixel stands when its norm exceeds `low` and is a maximum
// across the gradient's direction, quantised to four by tan(22.5 deg) in
// 15-bit fixed point: strictly above the neighbour behind, at least the one
// ahead (both strictly on the diagonals).
__attribute__((target_clones("avx2", "default"))) void suppressRow(
    const std::int16_t* __restrict above, const std::int16_t* __restrict mag,
    const std::int16_t* __restrict below, const std::int16_t* __restrict dx,
    const std::int16_t* __restrict dy, int cols, int low, int high, std::uint8_t* __restrict out) {
  constexpr int kTan22 = 13573;  // tan(22.5 deg) * 2^15
  // Every test is taken and combined bit by bit, without branches, so that
  // the loop runs in vector lanes.
  for (int c = 0; c < cols; ++c) {
    const int m = mag[c];
    const int xs = dx[c], ys = dy[c];
    const int x = xs < 0 ? -xs : xs;
    const int y = (ys < 0 ? -ys : ys) << 15;
    const int tg22x = x * kTan22;
    const int tg67x = tg22x + (x << 16);
    const int across = int(m > mag[c - 1]) & int(m >= mag[c + 1]);
    const int along = int(m > above[c]) & int(m >= below[c]);
    const int rising = int(m > above[c - 1]) & int(m > below[c + 1]);
    const int falling = int(m > above[c + 1]) & int(m > below[c - 1]);
    const int opposite = int((xs ^ ys) < 0);
    const int flat = int(y < tg22x), steep = int(y > tg67x) & (flat ^ 1);
    const int slanted = (flat | steep) ^ 1;
    const int diagonal = (opposite & falling) | ((opposite ^ 1) & rising);
    const int peak = (flat & across) | (steep & along) | (slanted & diagonal);
    const int keep = int(m > low) & peak;
    out[c] = std::uint8_t(keep + (keep & int(m > high)));
  }
}

}  // namespace

void cannyEdges(const cv::Mat& grey, int low, int high, cv::Mat& edges) {
  if (grey.type() != CV_8UC1) throw InputError("Canny's edges need an 8-bit, one-channel image.");
  if (!(low >= 0 && low <= high && high <= 32767))
    throw InputError("Canny's thresholds must satisfy 0 <= low <= high <= 32767.");
  const int rows = grey.rows, cols = grey.cols;
  edges.create(rows, cols, CV_8U);
  if (rows == 0 || cols == 0) return;
  thread_local CannyScratch s;
  const std::size_t step = std::size_t(cols) + 2;
  s.state.assign(step * (std::size_t(rows) + 2), 0);
  // Three rows of norms (row r - 1, r, r + 1), each padded with a 0 either
  // side, and two rows of derivatives (r, r + 1).
  s.magnitude.assign(3 * step, 0);
  s.gx.resize(2 * step);
  s.gy.resize(2 * step);
  std::int16_t* mag[3] = {s.magnitude.data() + 1, s.magnitude.data() + step + 1,
                          s.magnitude.data() + 2 * step + 1};
  std::int16_t* gx[2] = {s.gx.data(), s.gx.data() + step};
  std::int16_t* gy[2] = {s.gy.data(), s.gy.data() + step};
  const auto rowOf = [&](int r) { return grey.ptr<std::uint8_t>(std::clamp(r, 0, rows - 1)); };
  // mag[0] holds the row above (zeros above the image), mag[1] the row,
  // mag[2] the row below.
  sobelRow(rowOf(-1), rowOf(0), rowOf(1), cols, gx[0], gy[0], mag[1]);
  s.stack.clear();
  for (int r = 0; r < rows; ++r) {
    if (r + 1 < rows) {
      sobelRow(rowOf(r), rowOf(r + 1), rowOf(r + 2), cols, gx[1], gy[1], mag[2]);
    } else {
      std::fill(mag[2], mag[2] + cols, std::int16_t(0));
    }
    std::uint8_t* out = s.state.data() + (std::size_t(r) + 1) * step + 1;
    suppressRow(mag[0], mag[1], mag[2], gx[0], gy[0], cols, low, high, out);
    // The strong ones start the hysteresis: eight pixels at a time (each
    // 0, 1 or 2) are skipped unless one of them is 2.
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
      std::uint64_t word;
      std::memcpy(&word, out + c, 8);
      if ((word & 0x0202020202020202ull) == 0) continue;
      for (int i = c; i < c + 8; ++i)
        if (out[i] == 2) s.stack.push_back(out + i);
    }
    for (; c < cols; ++c)
      if (out[c] == 2) s.stack.push_back(out + c);
    std::rotate(mag, mag + 1, mag + 3);
    std::swap(gx[0], gx[1]);
    std::swap(gy[0], gy[1]);
  }
  // Hysteresis: the candidates joined to a strong one through candidates,
  // 8-connected. The padding holds no candidate, so nothing leaves the map.
  const std::ptrdiff_t st = std::ptrdiff_t(step);
  const std::ptrdiff_t around[8] = {-st - 1, -st, -st + 1, -1, 1, st - 1, st, st + 1};
  while (!s.stack.empty()) {
    std::uint8_t* p = s.stack.back();
    s.stack.pop_back();
    for (const std::ptrdiff_t d : around)
      if (p[d] == 1) {
        p[d] = 2;
        s.stack.push_back(p + d);
      }
  }
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* in = s.state.data() + (std::size_t(r) + 1) * step + 1;
    std::uint8_t* e = edges.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c) e[c] = in[c] == 2 ? 255 : 0;
  }
}

namespace {

// The mean of distance(x, y), capped, over points every pixel along the
// pose's visible edges, rounded to the pixels of a cols x rows frame.
template <typename Distance>
double meanAlongVisibleEdges(int cols, int rows, const PolyMesh& mesh, const Intrinsics& k,
                             const Pose& pose, const Distance& distance) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    const double len = glm::length(b - a);
    if (!std::isfinite(len)) continue;
    const int steps = std::max(1, int(std::min(len, 1e4)));
    for (int s = 0; s <= steps; ++s) {
      const glm::dvec2 p = a + (b - a) * (double(s) / steps);
      if (!(p.x > -1.0 && p.y > -1.0 && p.x < double(cols) && p.y < double(rows))) continue;
      const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
      if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
      sum += std::min(kEdgeScoreCap, double(distance(x, y)));
      ++n;
    }
  }
  return n == 0 ? kEdgeScoreCap : sum / double(n);
}

}  // namespace

double edgeScoreOnMap(const cv::Mat& dist, const PolyMesh& mesh, const Intrinsics& k,
                      const Pose& pose) {
  return meanAlongVisibleEdges(dist.cols, dist.rows, mesh, k, pose,
                               [&dist](int x, int y) { return dist.at<float>(y, x); });
}

// Pixels of the frame around the distances' box that the box's edges are
// found with: the blur (radius 3 at sigma 1), the Sobel derivatives and the
// non-maximum suppression (1 each) make edges further than 5 pixels from
// the border of the part (where it is not the frame's) those of Canny on the
// whole frame, but for a chain of weak gradients that joins a strong one
// only through pixels outside the part. The margin leaves such chains room
// to close within it.
constexpr int kEdgeMarginPx = 24;

// The score's distances are found where its points fall, not over the
// whole box: of the capped transform (cappedEdgeDistances) only the column
// distances are made for the box, and a point's distance is the least of
// dx^2 + (column distance)^2 over the 2 kReach + 1 pixels of its row around
// it, as the transform's row pass finds it. A score reads a few thousand
// points; the row pass would visit every pixel of the box kReach times.
constexpr int kReach = int(kEdgeScoreCap);  // floor of the cap
constexpr int kFar = kReach + 1;
constexpr int kFarSq = kFar * kFar;
static_assert(double(kReach) == kEdgeScoreCap, "the distances' reach is the whole cap");

struct EdgeDistances::Maps {
  cv::Mat grey;      // the frame (shared, not copied)
  // The squared column distances of the transformed box, row by row, each
  // row with kReach values of kFarSq (no edge within the cap) either side:
  // only inside the box, where a pose's samples lie (between its projected
  // points, inside the box made for it).
  std::vector<std::int16_t> squares;
  std::size_t stride = 0;
  int doneX0 = 0, doneY0 = 0, doneX1 = 0, doneY1 = 0;  // transformed: [x0, x1) x [y0, y1)
  int transforms = 0;

  // The capped distance at a pixel of the box (the cap elsewhere), the
  // float cappedEdgeDistances gives there.
  float distanceAt(int x, int y) const {
    if (x < doneX0 || y < doneY0 || x >= doneX1 || y >= doneY1) return float(kEdgeScoreCap);
    const std::int16_t* row = squares.data() + std::size_t(y - doneY0) * stride + std::size_t(x - doneX0);
    // dx^2 + g^2 over dx in [-kReach, kReach]: eight at a time in 16-bit
    // lanes (every sum is at most kFarSq + kReach^2), the last alone.
    static_assert(2 * kReach == 40, "five vectors of eight, then one");
    alignas(16) static constexpr std::int16_t kAcross[40] = {
        400, 361, 324, 289, 256, 225, 196, 169, 144, 121, 100, 81, 64, 49, 36, 25, 16, 9, 4, 1,
        0,   1,   4,   9,   16,  25,  36,  49,  64,  81,  100, 121, 144, 169, 196, 225, 256, 289, 324, 361};
    __m128i m = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(kAcross)));
    for (int d = 8; d < 40; d += 8)
      m = _mm_min_epi16(m, _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + d)),
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(kAcross + d))));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
    const int best = std::min(_mm_extract_epi16(m, 0), int(row[40]) + kReach * kReach);
    return roots()[std::size_t(std::min(best, kFarSq))];
  }

  // sqrt of each squared distance in float, capped (cappedEdgeDistances'
  // table).
  static const std::array<float, kFarSq + 1>& roots() {
    static const std::array<float, kFarSq + 1> table = [] {
      std::array<float, kFarSq + 1> t{};
      for (int d2 = 0; d2 <= kFarSq; ++d2)
        t[std::size_t(d2)] = std::min(std::sqrt(float(d2)), float(kEdgeScoreCap));
      return t;
    }();
    return table;
  }
};

EdgeDistances::EdgeDistances(const cv::Mat& grey) : maps_(std::make_unique<Maps>()) {
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The edge score needs a non-empty 8-bit grey frame.");
  maps_->grey = grey;
}

EdgeDistances::~EdgeDistances() = default;
EdgeDistances::EdgeDistances(EdgeDistances&&) noexcept = default;
EdgeDistances& EdgeDistances::operator=(EdgeDistances&&) noexcept = default;

double EdgeDistances::score(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose) {
  cover(mesh, k, pose, 0);
  const Maps& m = *maps_;
  return meanAlongVisibleEdges(m.grey.cols, m.grey.rows, mesh, k, pose,
                               [&m](int x, int y) { return m.distanceAt(x, y); });
}

void EdgeDistances::prepare(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx) {
  cover(mesh, k, pose, std::max(0, slackPx));
}

int EdgeDistances::transforms() const { return maps_->transforms; }

void EdgeDistances::cover(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx) {
  Maps& m = *maps_;
  const int cols = m.grey.cols, rows = m.grey.rows;
  // The box of the projected points, widened beyond the cap and the
  // samples' rounding; the whole frame when a point has no projection.
  int x0 = 0, y0 = 0, x1 = cols, y1 = rows;
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
  bool whole = mesh.points.empty();
  for (const glm::dvec3& p : mesh.points) {
    const glm::dvec3 c = r * p + pose.translation;
    const double x = k.cx + k.fx * c.x / c.z, y = k.cy + k.fy * c.y / c.z;
    if (!(c.z > 0.0) || !std::isfinite(x) || !std::isfinite(y)) {
      whole = true;
      break;
    }
    lx = std::min(lx, x);
    ly = std::min(ly, y);
    hx = std::max(hx, x);
    hy = std::max(hy, y);
  }
  if (!whole) {
    const double margin = kEdgeScoreCap + 3.0 + double(slackPx);
    x0 = int(std::clamp(std::floor(lx - margin), 0.0, double(cols)));
    y0 = int(std::clamp(std::floor(ly - margin), 0.0, double(rows)));
    x1 = int(std::clamp(std::ceil(hx + margin), 0.0, double(cols)));
    y1 = int(std::clamp(std::ceil(hy + margin), 0.0, double(rows)));
  }
  const bool inside = m.doneX0 < m.doneX1 && x0 >= m.doneX0 && y0 >= m.doneY0 && x1 <= m.doneX1 &&
                      y1 <= m.doneY1;
  if (!inside && x0 < x1 && y0 < y1) {
    // A few pixels more: the poses that follow on this frame (a refinement's
    // steps, the start it is judged against) then find the distances made,
    // instead of transforming the grown box again.
    constexpr int kSlackPx = 12;
    x0 = std::max(0, x0 - kSlackPx);
    y0 = std::max(0, y0 - kSlackPx);
    x1 = std::min(cols, x1 + kSlackPx);
    y1 = std::min(rows, y1 + kSlackPx);
    if (m.doneX0 < m.doneX1) {
      x0 = std::min(x0, m.doneX0);
      y0 = std::min(y0, m.doneY0);
      x1 = std::max(x1, m.doneX1);
      y1 = std::max(y1, m.doneY1);
    }
    const cv::Rect box(x0, y0, x1 - x0, y1 - y0);
    // The box's edges, found on the box and a margin around it (see
    // kEdgeMarginPx) rather than on the whole frame.
    const cv::Rect around = cv::Rect(x0 - kEdgeMarginPx, y0 - kEdgeMarginPx, box.width + 2 * kEdgeMarginPx,
                                     box.height + 2 * kEdgeMarginPx) &
                            cv::Rect(0, 0, cols, rows);
    // A copy, not a view: OpenCV blurs a view of a larger image by another
    // path whose rounding differs by a level here and there.
    cv::Mat blurred, edges;
    cv::GaussianBlur(m.grey(around).clone(), blurred, cv::Size(0, 0), 1.0);
    cannyEdges(blurred, 40, 100, edges);
    // Only distances under the cap count (the score caps the others).
    thread_local std::vector<std::int16_t> column;
    columnEdgeDistances(edges(box - around.tl()), std::int16_t(kFar), column);
    m.stride = std::size_t(box.width) + 2 * kReach;
    m.squares.resize(m.stride * std::size_t(box.height));
    for (int r = 0; r < box.height; ++r) {
      const std::int16_t* g = column.data() + std::size_t(r) * std::size_t(box.width);
      std::int16_t* out = m.squares.data() + std::size_t(r) * m.stride;
      std::fill(out, out + kReach, std::int16_t(kFarSq));
      out += kReach;
      for (int c = 0; c < box.width; ++c) out[c] = std::int16_t(g[c] * g[c]);
      std::fill(out + box.width, out + box.width + kReach, std::int16_t(kFarSq));
    }
    m.doneX0 = x0;
    m.doneY0 = y0;
    m.doneX1 = x1;
    m.doneY1 = y1;
    ++m.transforms;
  }
}

double edgeScore(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                 const Pose& pose) {
  // The edges and distances where the pose's edges read them, not over
  // the whole frame: the same score (see EdgeDistances).
  return EdgeDistances(grey).score(mesh, k, pose);
}

const char* statusName(RowStatus status) {
  switch (status) {
    case RowStatus::Key: return "key";
    case RowStatus::Tracked: return "tracked";
    case RowStatus::Lost: return "lost";
  }
  return "?";
}

CsvWriter::CsvWriter(const std::string& path) : path_(path), out_(path) {
  if (!out_) throw OutputError("Cannot write the CSV file " + path + ".");
  out_ << header() << '\n';
  flushChecked();
}

void CsvWriter::flushChecked() {
  out_.flush();
  if (!out_) throw OutputError("Cannot write the CSV file " + path_ + ".");
}

const char* CsvWriter::header() {
  return "frame,tx,ty,tz,rx,ry,rz,status,focal,median_error_px,edge_score_px,time_ms,"
         "rotation_error_deg,translation_error,translation_error_pct,edge_support_pct";
}

std::string CsvWriter::format(const FrameRow& row) {
  std::ostringstream s;
  const auto field = [&](double v) {
    s << ',';
    if (std::isfinite(v)) s << v;
  };
  const bool lost = row.status == RowStatus::Lost;
  s << row.frame << std::setprecision(9);
  for (double v : {row.pose.translation.x, row.pose.translation.y, row.pose.translation.z,
                   row.pose.rotation.x, row.pose.rotation.y, row.pose.rotation.z})
    field(lost ? NAN : v);
  s << ',' << statusName(row.status) << std::setprecision(6);
  field(lost ? NAN : row.focal);
  field(lost ? NAN : row.medianError);
  field(lost ? NAN : row.edgeScore);
  field(row.milliseconds);
  field(row.rotationErrorDeg);
  field(row.translationError);
  field(row.translationErrorPct);
  field(lost ? NAN : row.edgeSupportPct);
  return s.str();
}

void CsvWriter::write(const FrameRow& row) {
  out_ << format(row) << '\n';
  flushChecked();
}

void writePng(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> png;
  bool encoded = false;
  try {
    encoded = cv::imencode(".png", image, png);
  } catch (const cv::Exception& e) {
    throw OutputError("Cannot encode " + path + " as PNG: " + e.what());
  }
  if (!encoded) throw OutputError("Cannot encode " + path + " as PNG.");
  writeFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void writeOverlay(const std::string& path, const cv::Mat& grey, const PolyMesh& mesh,
                  const Intrinsics& k, const Pose& pose) {
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  constexpr int kShift = 4;  // sub-pixel line ends
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    const double lim = 1e6;
    if (std::fabs(a.x) > lim || std::fabs(a.y) > lim || std::fabs(b.x) > lim || std::fabs(b.y) > lim) continue;
    cv::line(colour, cv::Point(int(std::lround(a.x * 16)), int(std::lround(a.y * 16))),
             cv::Point(int(std::lround(b.x * 16)), int(std::lround(b.y * 16))),
             cv::Scalar(0, 255, 0), 1, cv::LINE_AA, kShift);
  }
  writePng(path, colour);
}

namespace {

// About `count` round steps (1, 2 or 5 times a power of ten) over [lo, hi].
double tickStep(double lo, double hi, int count) {
  const double raw = std::max(1e-12, (hi - lo) / double(count));
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  return 10.0 * p;
}

std::string tickText(double v) {
  std::ostringstream s;
  s << std::setprecision(4) << (std::fabs(v) < 1e-12 ? 0.0 : v);
  return s.str();
}

}  // namespace

void writeChart(const std::string& path, const std::string& title,
                const std::vector<int>& frames, const std::vector<ChartSeries>& series,
                const std::string& leftUnit, const std::string& rightUnit) {
  constexpr int kW = 800, kH = 400, kL = 70, kR = 70, kT = 70, kB = 50;
  const cv::Scalar black(0, 0, 0), grid(225, 225, 225);
  const auto font = cv::FONT_HERSHEY_SIMPLEX;
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(255, 255, 255));
  int f0 = std::numeric_limits<int>::max(), f1 = std::numeric_limits<int>::min();
  for (int f : frames) f0 = std::min(f0, f), f1 = std::max(f1, f);
  if (frames.empty()) f0 = 0, f1 = 1;
  if (f1 == f0) f1 = f0 + 1;
  // Each axis from 0 (or its least value, when negative) to a round top.
  struct Axis {
    double lo = 0.0, hi = 0.0, step = 1.0;
    bool used = false;
  } axes[2];
  for (const ChartSeries& s : series) {
    Axis& a = axes[s.rightAxis ? 1 : 0];
    a.used = true;
    for (double v : s.values)
      if (std::isfinite(v)) a.lo = std::min(a.lo, v), a.hi = std::max(a.hi, v);
  }
  for (Axis& a : axes) {
    if (a.hi <= a.lo) a.hi = a.lo + 1.0;
    a.step = tickStep(a.lo, a.hi, 5);
    a.lo = std::floor(a.lo / a.step) * a.step;
    a.hi = std::ceil(a.hi / a.step) * a.step;
  }
  const auto xOf = [&](double f) { return kL + int(std::lround((f - f0) / double(f1 - f0) * (kW - kL - kR))); };
  const auto yOf = [&](const Axis& a, double v) {
    return kH - kB - int(std::lround((v - a.lo) / (a.hi - a.lo) * (kH - kT - kB)));
  };
  // Grid and ticks: y on the left (and right) axis, x along the bottom.
  for (int side = 0; side < 2; ++side) {
    const Axis& a = axes[side];
    if (side == 1 && !a.used) break;
    for (double v = a.lo; v <= a.hi + 0.5 * a.step; v += a.step) {
      const int y = yOf(a, v);
      if (side == 0) cv::line(img, cv::Point(kL, y), cv::Point(kW - kR, y), grid);
      const int x = side == 0 ? kL : kW - kR;
      cv::line(img, cv::Point(x - 4, y), cv::Point(x + 4, y), black);
      const std::string t = tickText(v);
      const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
      cv::putText(img, t, cv::Point(side == 0 ? x - 8 - w : x + 8, y + 4), font, 0.4, black);
    }
    const std::string& unit = side == 0 ? leftUnit : rightUnit;
    const int w = cv::getTextSize(unit, font, 0.45, 1, nullptr).width;
    cv::putText(img, unit, cv::Point(side == 0 ? std::max(2, kL - w - 8) : std::min(kW - kR + 8, kW - w - 2), kT - 10),
                font, 0.45, black);
  }
  const double xStep = std::max(1.0, tickStep(f0, f1, 8));
  for (double f = std::ceil(f0 / xStep) * xStep; f <= f1; f += xStep) {
    const int x = xOf(f);
    cv::line(img, cv::Point(x, kT), cv::Point(x, kH - kB), grid);
    cv::line(img, cv::Point(x, kH - kB), cv::Point(x, kH - kB + 5), black);
    const std::string t = tickText(f);
    const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
    cv::putText(img, t, cv::Point(x - w / 2, kH - kB + 18), font, 0.4, black);
  }
  cv::putText(img, "frame", cv::Point((kW - 40) / 2, kH - 10), font, 0.45, black);
  cv::rectangle(img, cv::Point(kL, kT), cv::Point(kW - kR, kH - kB), black);
  cv::putText(img, title, cv::Point(10, 20), font, 0.55, black);
  const cv::Scalar colours[] = {cv::Scalar(200, 60, 0), cv::Scalar(0, 0, 220), cv::Scalar(0, 150, 0),
                                cv::Scalar(150, 0, 150)};
  int legendX = 10;
  for (std::size_t c = 0; c < series.size(); ++c) {
    const ChartSeries& s = series[c];
    const cv::Scalar colour = colours[c % 4];
    const Axis& a = axes[s.rightAxis ? 1 : 0];
    const std::string name = s.name + (axes[1].used ? (s.rightAxis ? " (right)" : " (left)") : "");
    cv::line(img, cv::Point(legendX, 38), cv::Point(legendX + 20, 38), colour, 2);
    cv::putText(img, name, cv::Point(legendX + 25, 42), font, 0.45, colour);
    legendX += 40 + cv::getTextSize(name, font, 0.45, 1, nullptr).width;
    bool have = false;
    cv::Point prev;
    for (std::size_t i = 0; i < frames.size() && i < s.values.size(); ++i) {
      if (!std::isfinite(s.values[i])) {
        have = false;
        continue;
      }
      const cv::Point p(xOf(frames[i]), yOf(a, s.values[i]));
      if (have) cv::line(img, prev, p, colour, 1, cv::LINE_AA);
      cv::circle(img, p, 1, colour, cv::FILLED);
      prev = p;
      have = true;
    }
  }
  writePng(path, img);
}

const char* caoFeaturesRead() {
  return "a ViSP .cao (version V1) as ViSP writes it: load(\"part.cao\") of part files (relative\n"
         "  to the including file), its points, faces from points and faces from 3D lines, name=\n"
         "  labels and # comments; cylinders and circles are refused, naming the line. Other\n"
         "  formats (OBJ, PLY, OFF, ...) through Assimp: polygons kept, points and lines left out.";
}

}  // namespace ot::track
