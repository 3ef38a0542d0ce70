/*
 * Reads camera and pose numbers from option texts and files, and throws InputError with the option
 * or file named when they are not acceptable. Camera files are searched as plain text for the tags
 * needed, not parsed as XML in general. Reading and judging are separate steps: readVispCameraXml
 * does not know the frame size, so its result still has to go through checkIntrinsics with one.
 */
#include "tools/track/camera_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

#include "tools/track/detail/read_checks.h"

namespace ot::track {
namespace {

using detail::checkRegularFile;
using detail::shown;

// The most a camera file may hold: beyond any real one, and short of what
// reading takes seconds or gigabytes.
constexpr std::uintmax_t kMaxCameraFileBytes = std::uintmax_t(16) << 20;
// This is the limit above in words for the messages; the two must be changed together.
constexpr const char* kMaxCameraFileText = "16 MiB";

}  // namespace

std::vector<double> numberList(const std::string& text, std::size_t count,
                               const std::string& option) {
  static const char* const kPlaces[] = {"first", "second", "third", "fourth", "fifth", "sixth"};
  const auto place = [](std::size_t i) {
    // Places beyond the sixth are named by number, the seventh being "number 7".
    return i < std::size(kPlaces) ? std::string(kPlaces[i]) : "number " + std::to_string(i + 1);
  };
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  const std::string takes = option + " takes " + std::to_string(count) + " numbers";
  // The count is checked first, so a missing or surplus number is reported as such and not as a
  // fault of one of the words.
  if (words.size() != count)
    throw InputError(takes + ", not " + std::to_string(words.size()) + " (\"" + shown(text) + "\").");
  std::vector<double> values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // from_chars reads the C locale's numbers, "nan" and "inf" among them,
    // but no leading '+'.
    std::string_view w = words[i];
    // One plus sign is dropped by hand. "+-5" keeps its plus and so is refused, where dropping it
    // would have let it pass as -5.
    if (w.size() > 1 && w[0] == '+' && w[1] != '-') w.remove_prefix(1);
    double x = 0.0;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), x);
    const std::string which = takes + ": the " + place(i) + ", ";
    // Parsing must use up the whole word, so "1.5x" is refused. An out-of-range result is let
    // through to the next test, which gives "1e999" its own message.
    if (end != w.data() + w.size() || (error != std::errc() && error != std::errc::result_out_of_range))
      throw InputError(which + "\"" + shown(words[i]) + "\", is not a number.");
    if (error == std::errc::result_out_of_range)
      throw InputError(which + shown(words[i]) + ", is out of range.");
    // "nan" and "inf" parse without an error and are caught only here.
    if (!std::isfinite(x)) throw InputError(which + shown(words[i]) + ", is not finite.");
    values.push_back(x);
  }
  return values;
}

Pose readPos(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the pose file " + path + ".");
  const std::string bad = "The pose file " + path + " must hold six numbers: tx ty tz and theta*u.";
  double v[6];
  for (double& x : v) {
    // Too few numbers, a word among them and a value that is not finite all end in the same
    // message.
    if (!(in >> x) || !std::isfinite(x)) throw InputError(bad);
  }
  std::string rest;
  if (in >> rest) throw InputError(bad);  // a seventh number, or words after the six
  Pose p;
  // The order in the file is translation, then the rotation vector, whose length is the angle in
  // radians: "0.1 0 0.5 0 0 1.57" is about a quarter turn around z.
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
  // Moves `i` past a run of digits and returns how many there were, so that an empty run can be
  // told from a present one.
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
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e5" do
  // not. This also refuses an empty text and words such as "nan", which from_chars alone would
  // take.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  if (i != s.size()) return false;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A well-formed number too large for a double, such as "1e999", is refused here as well.
  return error == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

Intrinsics readVispCameraXml(const std::string& path) {
  checkRegularFile(path, "camera file", kMaxCameraFileBytes, kMaxCameraFileText);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("Cannot open the camera file " + path + ".");
  // One byte more than the limit is asked for: if that byte arrives the file is too large, and
  // there is no need to read on to find out.
  std::string text(kMaxCameraFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A file shorter than the buffer ends the read early and sets the stream's fail state, so the
  // count of bytes received is used and not the state.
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
  // The 8 is the length of "<camera>". The view points into `text`, which must stay unchanged
  // while it is in use.
  const std::string_view camera = all.substr(open + 8, close - open - 8);
  // Searches only inside the first <camera>, so tags of a later camera cannot fill a gap. The
  // start tag must match exactly, and its first occurrence is taken.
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
  // The largest focal length grows with the longer side: 64000 pixels for a 640x480 frame.
  const double maxFocal = 100.0 * double(std::max(width, height));
  // Focal lengths must be above zero, while the principal point may lie on the border: cx from 0
  // up to and including 640 is accepted for a width of 640.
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

}  // namespace ot::track
