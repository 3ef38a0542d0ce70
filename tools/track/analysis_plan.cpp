/*
 * Decides whether the analysis kept beside a clip can be reused, and computes a new one when it
 * cannot. A text record ties the steps together: analysisRecord describes the clip and the
 * settings, planAnalysis compares such a text with the one on disk, and analyse stages it next to
 * a finished result. Inside the analysis, frames are indices from 0; the clip's own numbers appear
 * only in the record. What analyse returns is the path to read from: the existing file, the staged
 * one, or an empty string after a stop.
 */
#include "tools/track/analysis_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/track/detail/analysis_plan.h"
#include "tools/track/detail/run_common.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::track {
namespace {

// The suffix is added to the whole name, not put in place of the extension, so files that differ
// only by extension keep separate records.
std::string recordPath(const std::string& analysisPath) { return analysisPath + ".txt"; }

// A record's lines by their first word: "frames" -> "6 0 5".
std::map<std::string, std::string> recordFields(const std::string& record) {
  std::map<std::string, std::string> fields;
  std::istringstream in(record);
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    const std::size_t space = line.find(' ');
    // The title line is kept whole because it is compared as one piece. Of later lines, one
    // without a space is dropped, and a repeated first word keeps its last value.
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
  // Counting from the end makes the leading frame count optional: "6 0 5" and "0 5" both give
  // "frames 0 to 5". With fewer than two words the value is shown as it stands.
  const std::vector<std::string> w = words(value);
  return w.size() >= 2 ? "frames " + w[w.size() - 2] + " to " + w.back() : "frames " + value;
}

}  // namespace

ot::precalc::AnalysisSettings analysisSettingsFor(int width, int height) {
  ot::precalc::AnalysisSettings a;
  // The root of the area ratio is a ratio of lengths, so pixel distances can be multiplied by it.
  // A 1920x1080 frame has 6.75 times the pixels of 640x480, so the scale is about 2.6, corners are
  // 21 pixels apart and flowLevels is 4. The floor of 2 matters only for very small frames.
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
  // The maps are not const because operator[] is used to look up: a line missing from a record
  // then reads as an empty string and counts as a difference if the other record has it.
  std::map<std::string, std::string> a = recordFields(wanted), b = recordFields(found);
  // With another title the remaining lines need not mean the same, so the comparison ends here.
  if (a["kind"] != b["kind"])
    return "its record is not one of this program's (\"" + b["kind"] + "\")";
  // The count is shown as well since clips with the same ends can hold different numbers of
  // frames: "5 0 5" against "6 0 5" reads "frames 0 to 5 (5), not 0 to 5 (6)".
  const auto framesWithCount = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return framesText(value) + (w.size() == 3 ? " (" + w[0] + ")" : "");
  };
  const auto sizeText = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return w.size() == 2 ? w[0] + "x" + w[1] : value;
  };
  std::vector<std::string> parts;
  // framesText starts with the seven characters "frames " in both of its branches, so the substr
  // below stays in range even for an empty value.
  if (a["frames"] != b["frames"])
    parts.push_back("it was made of " + framesWithCount(b["frames"]) + ", not " +
                    framesWithCount(a["frames"]).substr(7));  // without "frames "
  if (a["size"] != b["size"])
    parts.push_back("it was made of " + sizeText(b["size"]) + " frames, not " + sizeText(a["size"]));
  // Other frames or another size bring another fingerprint anyway, so the pixels are mentioned
  // only when neither of those explains it.
  if (parts.empty() && a["pixels"] != b["pixels"])
    parts.push_back("it was made of other pixels (the same frame numbers and size, other images)");
  if (a["settings"] != b["settings"]) {
    static const char* const kNames[] = {"least corner distance", "corner detection levels",
                                         "flow window",           "flow levels",
                                         "flow iterations",       "flow epsilon"};
    const std::vector<std::string> x = words(a["settings"]), y = words(b["settings"]);
    std::string which;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      // Settings are compared as text, place by place in the order of kNames, which must stay the
      // order analysisRecord writes them in. A value one side lacks is shown as "-".
      const std::string here = i < x.size() ? x[i] : "-", there = i < y.size() ? y[i] : "-";
      if (here != there) which += std::string(which.empty() ? "" : ", ") + kNames[i] + " " + there + ", not " + here;
    }
    // `which` stays empty when the six values agree but the lines still differ, for instance by
    // extra words at the end; the found line is then quoted whole.
    parts.push_back("it was made with other settings (" + (which.empty() ? b["settings"] : which) + ")");
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

namespace detail {
namespace {

namespace fs = std::filesystem;

// Hands the clip's frames to ot::precalc::calculate and turns its progress calls into log lines.
// It keeps a reference to the clip and the bare stop pointer, so both must outlive it; the pointer
// may be null.
class AnalysisClient : public ot::precalc::CalculationClient {
 public:
  AnalysisClient(const Clip& clip, std::ostream& log, bool inPlace, const std::atomic<bool>* stop)
      : clip_(clip), progress_(log, "analysis", inPlace), stop_(stop) {}
  bool onProgress(double fraction, const std::string&) override {
    // fraction: frames handed out over both passes (forward, then backward).
    const int n = int(clip_.frames.size());
    // Each frame counts twice, once per pass. With 6 frames a fraction of 0.75 gives 9, shown as
    // backward pass, frame 3 of 6. Rounding, not truncating, keeps a product just under a whole
    // number from losing a frame.
    handedOut_ = int(std::lround(fraction * 2.0 * double(n)));
    const bool forward = handedOut_ <= n;
    progress_.update(fraction, std::string(forward ? "forward" : "backward") + " pass, frame " +
                                   std::to_string(forward ? handedOut_ : handedOut_ - n) + " of " +
                                   std::to_string(n));
    // Answers false once the stop flag is set; without a flag the run is not interrupted from
    // here.
    return !(stop_ && stop_->load());
  }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    // `frame` is a position in the clip, not a file's number; a position outside is answered with
    // false.
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    cv::Mat flipped;
    // Flipping into a new matrix leaves the clip's own frames top to bottom.
    cv::flip(clip_.frames[std::size_t(frame)], flipped, 0);  // the engine's rows run bottom up
    image = flipped;
    return true;
  }
  // Frames handed to the analysis before it ended, over both passes.
  int handedOut() const { return handedOut_; }
  ProgressLog& progress() { return progress_; }

 private:
  const Clip& clip_;
  ProgressLog progress_;
  const std::atomic<bool>* stop_;
  int handedOut_ = 0;
};

// Why the analysis file cannot serve this clip; empty when it can: its
// record matches, and its header and every entry read.
std::string analysisMismatch(const Input& in, const std::string& record) {
  const std::string& path = in.analysisPath;
  // The record is compared before the analysis is opened: it is quick to read and can say what
  // differs in the user's terms, while the entries take a full pass over the file.
  std::ifstream r(recordPath(path));
  if (!r) return "it has no record of what it was made of (" + recordPath(path) + ")";
  std::stringstream text;
  text << r.rdbuf();
  const std::string difference = analysisRecordDifference(record, text.str());
  if (!difference.empty()) return difference;
  try {
    const ot::precalc::Loader loader(path);
    const int n = int(in.clip.numbers.size());
    const ot::precalc::Info info = loader.loadInfo();
    // The header must hold exactly 0 to n - 1: a clip numbered 10 to 15 is stored as frames 0 to
    // 5.
    if (info != ot::precalc::Info(std::uint64_t(in.width), std::uint64_t(in.height), 0, n - 1))
      return "it covers other frames than its record says";
    // The loaded data is dropped; the calls are made only for the exception that an unreadable
    // entry raises.
    for (int f = 0; f < n; ++f) {
      loader.load(f, true);
      loader.load(f, false);
    }
  } catch (const ot::precalc::LoadingException& e) {
    return std::string("it is damaged (") + e.what() + ")";
  }
  return "";
}

}  // namespace

ot::precalc::AnalysisSettings chosenSettings(const TrackOptions& o, int width, int height) {
  ot::precalc::AnalysisSettings settings =
      o.pluginAnalysis ? ot::precalc::AnalysisSettings() : analysisSettingsFor(width, height);
  const ot::precalc::AnalysisSettings& chosen = o.analysis;
  // Zero in the options means "not chosen", so each nonzero field replaces just its own default.
  // Giving only minDistance 12 leaves the other five as the plug-in or the frame size sets them.
  if (chosen.minDistance != 0) settings.minDistance = chosen.minDistance;
  if (chosen.detectionLevels != 0) settings.detectionLevels = chosen.detectionLevels;
  if (chosen.flowWindow != 0) settings.flowWindow = chosen.flowWindow;
  if (chosen.flowLevels != 0) settings.flowLevels = chosen.flowLevels;
  if (chosen.flowIterations != 0) settings.flowIterations = chosen.flowIterations;
  if (chosen.flowEpsilon != 0.0f) settings.flowEpsilon = chosen.flowEpsilon;
  return settings;
}

// The clip must have at least one frame, since its first and last numbers are read. The words that
// start the lines are the keys recordFields looks for, so a change here has to be matched there.
std::string analysisRecord(const Input& in, const ot::precalc::AnalysisSettings& s) {
  std::ostringstream r;
  char pixels[24];
  // Sixteen hexadecimal digits, padded with zeros, and the terminator fit in the 24 characters.
  std::snprintf(pixels, sizeof pixels, "%016llx", static_cast<unsigned long long>(in.clip.fingerprint));
  r << "corvanta_track analysis record 1\n"
    << "frames " << in.clip.numbers.size() << " " << in.clip.numbers.front() << " "
    << in.clip.numbers.back() << "\n"
    << "size " << in.width << " " << in.height << "\n"
    << "pixels " << pixels << "\n"
    << std::setprecision(9) << "settings " << s.minDistance << " " << s.detectionLevels << " "
    << s.flowWindow << " " << s.flowLevels << " " << s.flowIterations << " " << s.flowEpsilon
    << "\n";
  return r.str();
}

AnalysisPlan planAnalysis(const TrackOptions& o, const Input& in, const std::string& record) {
  AnalysisPlan plan;
  // With no file there is nothing to explain: `why` stays empty, and analyse then logs no
  // "redoing" line.
  if (!fs::exists(in.analysisPath)) return plan;
  // A forced redo is settled before the old file is looked at, so even a damaged one does not get
  // in the way.
  if (o.reanalyse) {
    plan.why = "--reanalyse";
    return plan;
  }
  plan.why = analysisMismatch(in, record);
  plan.reuse = plan.why.empty();
  // An analysis file the user named is not replaced unasked: a misfit ends the run. One at the
  // default place is simply redone, with the reason logged.
  if (!plan.reuse && !o.analysisFile.empty())
    throw InputError("The analysis file " + in.analysisPath + " does not fit this clip: " + plan.why +
                     ". Give --reanalyse to analyse the clip anew into it, or another --analysis file.");
  return plan;
}

std::string analyse(const TrackOptions& o, const Input& in, const AnalysisPlan& plan,
                    const std::string& record, StagedFiles& files, std::ostream& log,
                    const std::atomic<bool>* stop, TrackSummary& summary) {
  const int n = int(in.clip.numbers.size());
  const std::string& path = in.analysisPath;
  summary.analysisPath = path;
  if (plan.reuse) {
    summary.analysisReused = true;
    log << "analysis: reusing " << path << " (made of these " << count(n, "frame")
        << " with these settings; --reanalyse redoes it)\n";
    return path;
  }
  if (!plan.why.empty()) log << "analysis: redoing " << path << ": " << plan.why << "\n";
  // The calculation writes to the staged name, not to `path`, and later reading must use the
  // returned name.
  const std::string staged = files.stage(path);
  const auto t0 = Clock::now();
  AnalysisClient analysisClient(in.clip, log, o.progressInPlace, stop);
  try {
    // The range 0 to n - 1 is the one analysisMismatch later asks for. The settings have to be
    // those `record` was built from, or the record would describe another analysis.
    ot::precalc::calculate(staged, static_cast<unsigned long>(in.width),
                           static_cast<unsigned long>(in.height), 0, n - 1, analysisClient,
                           chosenSettings(o, in.width, in.height));
  } catch (const ot::precalc::CalculationException& e) {
    // The engine's message does not name the file (a full disk shows as
    // "Failed to save the analysis").
    throw std::runtime_error("The analysis into " + path + " failed: " + e.what() + ".");
  }
  summary.analysisSeconds = seconds(t0, Clock::now());
  std::ostringstream text;
  text << std::fixed << std::setprecision(2);
  // A stopped run leaves before the record is staged and returns no path to read.
  if (stop && stop->load()) {
    summary.analysisStopped = true;
    const int handed = analysisClient.handedOut();
    // Splits the one counter into the two passes: of 6 frames, 9 handed out means 6 forward and 3
    // backward, and 4 means 4 and 0.
    summary.analysedForward = std::min(n, handed);
    summary.analysedBackward = std::max(0, handed - n);
    text << "analysis stopped after " << summary.analysisSeconds << " s";
    analysisClient.progress().done(text.str());
    return "";
  }
  // The record vouches for a finished analysis only, and moves with it.
  writeFile(files.stage(recordPath(path)), record);
  text << "analysis done: " << count(n, "frame") << " in " << summary.analysisSeconds << " s";
  analysisClient.progress().done(text.str());
  return staged;
}

}  // namespace detail
}  // namespace ot::track
