/*
 * Decides whether an analysis file already on disk can serve the clip, and runs the engine to make
 * one when it cannot. The link between the two is a text record of the clip and the settings:
 * planAnalysis compares it with the one kept beside the file, and analyse stages it with each
 * finished analysis. The plan has to be made first, since analyse acts on it without checking the
 * file again. The record passed to both must be built from what chosenSettings returns, because
 * analyse calls that function itself for the engine.
 */
#include "tools/track/detail/analysis_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "tools/track/analysis_fit.h"
#include "tools/track/analysis_settings.h"
#include "tools/track/detail/run_common.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::track::detail {
namespace {

namespace fs = std::filesystem;

// Reading and writing the record both go through here, so the two names cannot drift apart:
// "analysis.zip" gives "analysis.zip.txt".
std::string recordPath(const std::string& analysisPath) { return analysisPath + ".txt"; }

// The engine's callbacks during one analysis: it supplies the frames, reports progress and passes
// on a stop request. It keeps a reference to the clip, which must outlive it.
class AnalysisClient : public ot::precalc::CalculationClient {
 public:
  AnalysisClient(const Clip& clip, std::ostream& log, bool inPlace, const std::atomic<bool>* stop)
      : clip_(clip), progress_(log, "analysis", inPlace), stop_(stop) {}
  bool onProgress(double fraction, const std::string&) override {
    // fraction: frames handed out over both passes (forward, then backward).
    const int n = int(clip_.frames.size());
    // Both passes together hand out 2n frames. With n = 100, a fraction of 0.25 gives 50, shown as
    // forward frame 50, and 0.75 gives 150, shown as backward frame 50. Rounding keeps a product
    // just below a whole number from showing one frame too few.
    handedOut_ = int(std::lround(fraction * 2.0 * double(n)));
    const bool forward = handedOut_ <= n;
    progress_.update(fraction, std::string(forward ? "forward" : "backward") + " pass, frame " +
                                   std::to_string(forward ? handedOut_ : handedOut_ - n) + " of " +
                                   std::to_string(n));
    // A null stop_ means the run cannot be stopped, so the answer is then true.
    return !(stop_ && stop_->load());
  }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    // The engine counts frames from 0, as in the range given to calculate, whatever numbers the
    // clip's files bear.
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    cv::Mat flipped;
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

// Why the analysis file (open as `analysis`) cannot serve this clip; empty
// when it can: its record matches, and its header and every entry read.
// The program's own analysis file (not one the user named) and its record
// must be the user's own.
std::string analysisMismatch(const TrackOptions& o, const Input& in, const UsersFile& analysis,
                             const std::string& record) {
  const std::string& path = in.analysisPath;
  // The first reason found is returned, and the check that reads every entry comes last, after the
  // record has matched.
  if (!analysis.why().empty()) return "it is " + analysis.why();
  std::string why;
  const std::optional<std::string> text = readAnalysisRecord(recordPath(path), o.analysisFile.empty(), why);
  // An empty `why` here means there was simply no record; otherwise the reader's own reason is
  // passed on.
  if (!text) return why.empty() ? "it has no record of what it was made of (" + recordPath(path) + ")" : why;
  const std::string difference = analysisRecordDifference(record, *text);
  if (!difference.empty()) return difference;
  // The range is in indices, like the one analyse gives the engine: a clip numbered 101 to 150 is
  // checked for 0 to 49.
  return analysisFileMisfit(analysis, {in.width, in.height, 0, int(in.clip.numbers.size()) - 1, true},
                            true);
}

}  // namespace

ot::precalc::AnalysisSettings chosenSettings(const TrackOptions& o, int width, int height) {
  ot::precalc::AnalysisSettings settings =
      o.pluginAnalysis ? ot::precalc::AnalysisSettings() : analysisSettingsFor(width, height);
  const ot::precalc::AnalysisSettings& chosen = o.analysis;
  // Zero means "not given", so each field is overridden on its own and the others keep their base
  // value.
  if (chosen.minDistance != 0) settings.minDistance = chosen.minDistance;
  if (chosen.detectionLevels != 0) settings.detectionLevels = chosen.detectionLevels;
  if (chosen.flowWindow != 0) settings.flowWindow = chosen.flowWindow;
  if (chosen.flowLevels != 0) settings.flowLevels = chosen.flowLevels;
  if (chosen.flowIterations != 0) settings.flowIterations = chosen.flowIterations;
  if (chosen.flowEpsilon != 0.0f) settings.flowEpsilon = chosen.flowEpsilon;
  return settings;
}

// The clip must hold at least one frame, since the first and last numbers are read
// unconditionally. The text is matched against records of earlier runs, which makes its layout a
// file format.
std::string analysisRecord(const Input& in, const ot::precalc::AnalysisSettings& s) {
  std::ostringstream r;
  char pixels[24];
  std::snprintf(pixels, sizeof pixels, "%016llx", static_cast<unsigned long long>(in.clip.fingerprint));
  // Nine significant digits are enough to tell any two floats apart, so a slightly different
  // flowEpsilon still changes the record.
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
  auto analysis = std::make_shared<UsersFile>(in.analysisPath, o.analysisFile.empty());
  if (!analysis->exists()) return plan;
  // Tested before the mismatch check, so that a named file that does not fit is redone instead of
  // raising the error below.
  if (o.reanalyse) {
    plan.why = "--reanalyse";
    return plan;
  }
  plan.why = analysisMismatch(o, in, *analysis, record);
  plan.reuse = plan.why.empty();
  // Only a reused file stays open; otherwise the handle is released when this function returns,
  // before analyse makes the new file.
  if (plan.reuse) plan.file = std::move(analysis);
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
    return plan.file ? plan.file->readPath() : path;
  }
  // `why` is empty when no file existed, so a first analysis is not logged as a redo.
  if (!plan.why.empty()) log << "analysis: redoing " << path << ": " << plan.why << "\n";
  // The engine writes to a staged path, which leaves a file already at `path` as it is while the
  // analysis runs.
  const std::string staged = files.stage(path);
  const auto t0 = Clock::now();
  AnalysisClient analysisClient(in.clip, log, o.progressInPlace, stop);
  try {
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
  // The flag decides, not how far the engine came: a stop that arrives just as the last frame ends
  // still counts as stopped, and no record is staged.
  if (stop && stop->load()) {
    summary.analysisStopped = true;
    const int handed = analysisClient.handedOut();
    // With n = 100, 130 frames handed out mean 100 forward and 30 backward; 40 mean 40 and 0.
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
  // The staged path is returned because the new file is not yet at its final name.
  return staged;
}

}  // namespace ot::track::detail
