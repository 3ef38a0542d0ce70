/*
 * Derives analysis settings from a frame size, and puts into words how two analysis records
 * differ. A record is text with a title line followed by lines of a key word and its values; both
 * texts are split into maps and compared key by key. The differences are joined into one sentence,
 * which is empty when the compared fields agree. The functions keep no state between calls.
 */
#include "tools/track/analysis_settings.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

namespace ot::track {
namespace {

// A record's lines by their first word: "frames" -> "6 0 5".
std::map<std::string, std::string> recordFields(const std::string& record) {
  std::map<std::string, std::string> fields;
  std::istringstream in(record);
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    const std::size_t space = line.find(' ');
    // The title has no key of its own, so it is stored under "kind"; later lines are cut at their
    // first space, "size 640 480" becoming "size" and "640 480".
    if (first) fields["kind"] = line;
    else if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
  }
  return fields;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "frames 0 to 5": the last two numbers of a record's frames line.
std::string framesText(const std::string& value) {
  const std::vector<std::string> w = words(value);
  return w.size() >= 2 ? "frames " + w[w.size() - 2] + " to " + w.back() : "frames " + value;
}

}  // namespace

ot::precalc::AnalysisSettings analysisSettingsFor(int width, int height) {
  ot::precalc::AnalysisSettings a;
  // Doubling both sides gives four times the area and a scale of 2: at 1280x960 corners are 16
  // pixels apart and flowLevels is 4.
  const double scale = std::sqrt(double(width) * double(height) / (640.0 * 480.0));
  a.minDistance = std::max(2, int(std::lround(8.0 * scale)));
  a.detectionLevels = -1;
  a.flowWindow = 21;
  a.flowLevels = 3 + (scale > 1.5 ? 1 : 0) + (scale > 3.0 ? 1 : 0);
  a.flowIterations = 30;
  a.flowEpsilon = 0.01f;
  return a;
}

std::string analysisRecordDifference(const std::string& wanted, const std::string& found) {
  // Looking up with operator[] adds an empty value for a missing key, so an incomplete record
  // shows up as a difference instead of failing.
  std::map<std::string, std::string> a = recordFields(wanted), b = recordFields(found);
  if (a["kind"] != b["kind"])
    return "its record is not one of this program's (\"" + b["kind"] + "\")";
  // The count in front is shown only when the line has all three numbers, "6 0 5" giving "frames 0
  // to 5 (6)".
  const auto framesWithCount = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return framesText(value) + (w.size() == 3 ? " (" + w[0] + ")" : "");
  };
  const auto sizeText = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return w.size() == 2 ? w[0] + "x" + w[1] : value;
  };
  std::vector<std::string> parts;
  if (a["frames"] != b["frames"])
    parts.push_back("it was made of " + framesWithCount(b["frames"]) + ", not " +
                    framesWithCount(a["frames"]).substr(7));  // without "frames "
  if (a["size"] != b["size"])
    parts.push_back("it was made of " + sizeText(b["size"]) + " frames, not " + sizeText(a["size"]));
  // `parts` is tested so that a changed fingerprint is reported only when frame numbers and size
  // agree, as the message itself claims.
  if (parts.empty() && a["pixels"] != b["pixels"])
    parts.push_back("it was made of other pixels (the same frame numbers and size, other images)");
  if (a["settings"] != b["settings"]) {
    static const char* const kNames[] = {"least corner distance", "corner detection levels",
                                         "flow window",           "flow levels",
                                         "flow iterations",       "flow epsilon"};
    const std::vector<std::string> x = words(a["settings"]), y = words(b["settings"]);
    std::string which;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const std::string here = i < x.size() ? x[i] : "-", there = i < y.size() ? y[i] : "-";
      // The found value comes first, then the wanted one: 8 in the file against 16 wanted reads
      // "least corner distance 8, not 16".
      if (here != there) which += std::string(which.empty() ? "" : ", ") + kNames[i] + " " + there + ", not " + here;
    }
    // If no single value differs, only the spacing or surplus words do, and the found line is
    // given in full.
    parts.push_back("it was made with other settings (" + (which.empty() ? b["settings"] : which) + ")");
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

}  // namespace ot::track
