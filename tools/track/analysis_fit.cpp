/*
 * Judges whether an analysis file can serve a clip, and fetches the text record kept beside it.
 * The misfit check goes from cheap to costly: what the handle already knows, the header's size and
 * frame range, then on request the entries themselves. The first objection found becomes the
 * returned sentence, and an empty string means none was found.
 */
#include "tools/track/analysis_fit.h"

#include <cstdint>

#include "tools/track/outputs/users_file.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::track {
namespace {

// The most a record of what an analysis was made of may hold.
constexpr std::uintmax_t kRecordMaxBytes = 64u << 10;

}  // namespace

std::string analysisFileMisfit(const UsersFile& analysis, const AnalysedFrames& frames,
                               bool everyEntry) {
  if (!analysis.why().empty()) return "it is " + analysis.why();
  try {
    const ot::precalc::Loader loader(analysis.readPath());
    const ot::precalc::Info info = loader.loadInfo();
    if (info.width != std::uint64_t(frames.width) || info.height != std::uint64_t(frames.height))
      return "Analysis file format (" + std::to_string(info.width) + "x" + std::to_string(info.height) +
             ") doesn't match image format (" + std::to_string(frames.width) + "x" +
             std::to_string(frames.height) + ")";
    // For a clip of frames 2 to 4, a file holding 0 to 9 passes when `exact` is false and fails
    // when it is true.
    const bool covers = frames.exact ? info.firstFrame == frames.first && info.lastFrame == frames.last
                                     : info.firstFrame <= frames.first && info.lastFrame >= frames.last;
    if (!covers)
      return "it covers frames " + std::to_string(info.firstFrame) + " to " + std::to_string(info.lastFrame) +
             (frames.exact ? ", not the clip's " : ", not all of the clip's ") +
             std::to_string(frames.first) + " to " + std::to_string(frames.last);
    if (!everyEntry) return "";
    // The inner try gives a bad entry its own wording; without it the outer handler would report
    // the file as failing to load, although its header had read well.
    try {
      for (int f = frames.first; f <= frames.last; ++f) {
        loader.load(f, true);
        loader.load(f, false);
      }
    } catch (const ot::precalc::LoadingException& e) {
      return std::string("it is damaged (") + e.what() + ")";
    }
  } catch (const ot::precalc::LoadingException& e) {
    return std::string("Failed to load analysis file: ") + e.what();
  }
  return "";
}

std::optional<std::string> readAnalysisRecord(const std::string& recordPath, bool ownOnly,
                                              std::string& why) {
  why.clear();
  const UsersFile kept(recordPath, ownOnly, kRecordMaxBytes);
  if (!kept.why().empty()) {
    why = "its record " + recordPath + " is " + kept.why();
    return std::nullopt;
  }
  // `why` is still empty here, which is how a caller tells an absent record from a refused one.
  if (!kept.exists()) return std::nullopt;
  std::optional<std::string> text = kept.text();
  if (!text) why = "its record " + recordPath + " cannot be read";
  return text;
}

}  // namespace ot::track
