/*
 * Turns a printf-like frame pattern into file names, finds which numbered frames exist on disk,
 * and reads image files with errors that say what went wrong. The constructor splits the pattern
 * once into prefix, number format and suffix; naming a frame and searching the folder both work
 * from those parts. The search for the next or previous frame scans the folder anew on each call,
 * and the missing-frame message is built on it. Reading an image is separate: the bytes are loaded
 * whole, checked for truncation, and only then decoded.
 */
#include "tools/track/frame_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace ot::track {

// Splits in one pass: "img%04d.png" gives prefix "img", suffix ".png", width 4 and zero padding. A
// pattern without a field ends up whole in the prefix, with "%%" already reduced to "%".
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
    // Zeros are skipped apart from the width, so "%04d" leaves "4" as the width and "%0d" leaves
    // it empty, which counts as 0.
    std::size_t j = i + 1;
    while (j < pattern.size() && pattern[j] == '0') ++j;
    const std::size_t widthFrom = j;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
    if (j >= pattern.size() || pattern[j] != 'd') {
      // The whole conversion, as printf would take it, for the message.
      std::size_t end = i + 1;
      // The '\0' test is needed because strchr also finds the terminator of its own string.
      while (end < pattern.size() && pattern[end] != '\0' &&
             std::strchr("-+ #0123456789.*hlLqjzt", pattern[end]))
        ++end;
      // `end` may already be the pattern's size when the conversion is cut off, hence the min.
      const std::string conversion = pattern.substr(i, std::min(end + 1, pattern.size()) - i);
      refuse("has " + conversion + ", where only an integer field (%d, %4d, %04d) or %% may stand");
    }
    if (numbered_) refuse("may hold only one %d field");
    const std::string width = pattern.substr(widthFrom, j - widthFrom);
    // The length is tested first, so stoi sees at most two digits and cannot overflow.
    if (width.size() > 2 || (!width.empty() && std::stoi(width) > kMaxFrameWidth))
      refuse("has a field width of " + width + ", over the most taken, " +
             std::to_string(kMaxFrameWidth));
    numbered_ = true;
    zeroPad_ = widthFrom > i + 1;
    width_ = width.empty() ? 0 : std::stoi(width);
    part = &suffix_;
    // Leaves `i` on the 'd'; the loop's own step then moves past it.
    i = j;
  }
}

// Without a field every `n` gives the same name.
std::string FramePattern::name(int n) const {
  if (!numbered_) return prefix_;
  std::string number = std::to_string(n);
  // The width counts the sign, as in printf: -5 at width 4 becomes "-005" with zeros and "  -5"
  // with blanks.
  if (int(number.size()) < width_) {
    const std::size_t pad = std::size_t(width_) - number.size();
    if (zeroPad_)
      number.insert(n < 0 ? 1 : 0, pad, '0');  // after the sign, as printf pads
    else
      number.insert(0, pad, ' ');
  }
  return prefix_ + number + suffix_;
}

// Numbers come in directory order, not sorted. The result is empty for a pattern without a field,
// or when a slash follows the field, since the number would then name a folder.
std::vector<int> FramePattern::files() const {
  namespace fs = std::filesystem;
  std::vector<int> numbers;
  if (!numbered_ || suffix_.find('/') != std::string::npos) return numbers;
  const auto slash = prefix_.rfind('/');
  const fs::path folder =
      slash == std::string::npos ? fs::path(".") : fs::path(prefix_.substr(0, slash + 1));
  const std::string head = slash == std::string::npos ? prefix_ : prefix_.substr(slash + 1);
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a folder that cannot be opened gives an empty list,
  // and a failure midway keeps the numbers found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The strict length test leaves at least one character for the number and keeps head and
    // suffix from overlapping in a short name.
    if (file.size() <= head.size() + suffix_.size() || file.compare(0, head.size(), head) != 0 ||
        file.compare(file.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
      continue;
    std::string_view digits(file);
    digits = digits.substr(head.size(), file.size() - head.size() - suffix_.size());
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    int n = 0;
    // from_chars skips no blanks, hence the loop above, and reports a number too large for int as
    // an error. Anything left after the digits also rules the file out.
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

// Three endings: a later file exists and its number is offered as the start, only earlier files
// exist and the last is named, or neither.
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
    // `at` never passes the size, so the subtraction cannot wrap. The 12 bytes are a chunk's
    // length, type and CRC, without its data.
    while (bytes.size() - at >= 12) {
      std::uint64_t length = 0;
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
      if (bytes.substr(at + 4, 4) == "IEND") return "";
      at += 12;
      // Compared with what remains rather than added to `at` first, so a huge length cannot carry
      // the position past the end.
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
    // At most nine digits are taken, and a tenth makes the field fail. Both sides thus stay below
    // 10^9, and the largest product, 3 * width * height * 2, stays below 6 * 10^18, within 64
    // bits.
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && at - from < 9)
      value = value * 10 + std::uint64_t(bytes[at++] - '0');
    return at > from && (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at])));
  };
  // A PBM header has no maximum, so it stays 1 for kind '4'.
  std::uint64_t width = 0, height = 0, maximum = 1;
  if (!field(width) || !field(height) || (kind != '4' && !field(maximum))) return "";
  if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at]))) return "";
  ++at;  // the one blank before the pixels
  const std::uint64_t sampleBytes = maximum > 255 ? 2 : 1;
  // PBM packs eight pixels to a byte and pads each row to a whole byte: 10 x 3 pixels take 2 * 3 =
  // 6 bytes.
  const std::uint64_t pixels = kind == '4'   ? (width + 7) / 8 * height
                               : kind == '5' ? width * height * sampleBytes
                                             : 3 * width * height * sampleBytes;
  if (bytes.size() - at >= pixels) return "";
  return "it is truncated (" + std::to_string(bytes.size()) + " bytes of the " +
         std::to_string(at + pixels) + " its header calls for)";
}

}  // namespace

// Either returns a non-empty image or throws InputError naming `what` and the path.
cv::Mat readImageFile(const std::string& path, int flags, const std::string& what) {
  const std::string cannot = "Cannot read " + what + " " + path + ": ";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError(cannot + std::strerror(errno) + ".");
  std::string bytes;
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
  // errno is saved before fclose, which may overwrite it.
  const int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) throw InputError(cannot + std::strerror(error) + ".");
  if (bytes.empty()) throw InputError(cannot + "the file is empty.");
  const std::string shortBy = cutShort(bytes);
  if (!shortBy.empty()) throw InputError(cannot + shortBy + ".");
  cv::Mat image;
  try {
    // The Mat is only a header over `bytes`, which must outlive the decoding. Its column count is
    // an int, hence the clamp.
    image = cv::imdecode(cv::Mat(1, int(std::min<std::size_t>(bytes.size(), INT_MAX)), CV_8U,
                                 const_cast<char*>(bytes.data())),
                         flags);
  } catch (const cv::Exception&) {
    // A decoder that throws and one that returns nothing end in the same InputError below.
    image = cv::Mat();
  }
  if (image.empty()) throw InputError(cannot + "it is damaged, or not an image file OpenCV reads.");
  return image;
}

}  // namespace ot::track
