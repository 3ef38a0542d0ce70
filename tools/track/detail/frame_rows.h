#pragma once

// A run's rows as they come in, and what it writes of them: the CSV, the
// overlays and the charts, the summary's rows, errors against truth and
// warnings, and the log line of each frame.

#include <iosfwd>
#include <string>

#include "tools/track/detail/edge_maps.h"
#include "tools/track/detail/run_common.h"
#include "tools/track/detail/run_input.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_outputs.h"
#include "tools/track/track_types.h"

namespace ot::track {
struct TrackOptions;  // track_run.h
struct TrackSummary;  // track_summary.h
}  // namespace ot::track

namespace ot::track::detail {

// Files this program writes into its output folder (all but the analysis
// file, which is kept for reuse).
bool isOwnOutput(const std::string& name);

// The run's outputs as rows come in: the CSV, the summary's rows and errors
// against truth, overlays, the log line of each frame (or the progress),
// the estimated focal length's checks, and the charts; every file staged
// in `files`. Poses come in in the frame of the mesh as held (Input) and
// are written in the file's.
class Outputs {
 public:
  Outputs(const TrackOptions& o, const Input& in, std::ostream& log, TrackSummary& summary,
          EdgeMaps& maps, StagedFiles& files);

  // The first frame at its given (or refined) pose.
  void first(const Pose& start, bool refined);

  // Seconds spent writing rows (measures, CSV, overlays, log), frame
  // decoding left out.
  double seconds() const { return seconds_; }

  // One frame after the first (`index` into the clip): CSV, summary, error
  // against truth, overlay, log line. A lost frame has no pose; `why` is
  // its reason on its log line (default: the solve failed).
  void row(int index, RowStatus status, const Pose& pose, const Intrinsics& kf, double metric,
           double milliseconds, const std::string& why = {});

  // The end of the tracking's progress (a line drawn in place ended).
  void endProgress() { progress_.breakLine(); }

  // The warnings of the whole run, into the summary.
  void finish();

  // Closes track.csv (checked), and writes chart.png, and error.png with
  // truth, of the rows: once the run has ended well, before it commits.
  void charts();

 private:
  // Adds the time of its scope, less the frames it decoded meanwhile, to
  // seconds().
  struct Timer {
    explicit Timer(Outputs& o) : outputs(o), decoded(decodeSecondsOnThisThread), start(Clock::now()) {}
    ~Timer() {
      outputs.seconds_ += ::ot::track::detail::seconds(start, Clock::now()) -
                          (decodeSecondsOnThisThread - decoded);
    }
    Outputs& outputs;
    double decoded;
    Clock::time_point start;
  };
  static constexpr double kFocalBand = 1.5;   // plausible: within this factor of the start value
  static constexpr double kFocalJump = 0.05;  // plausible change between neighbouring frames

  int frameCount() const { return int(in_.clip.frames.size()); }
  bool wantOverlay(int i) const;
  std::string overlayName(int number) const;
  void logPose(const FrameRow& row);
  // The lock verdict of the row's pose on its frame.
  void judge(FrameRow& row, int index, const Intrinsics& k);
  // The row's error against the truth (setTruthError), the row and the
  // truth in the frame of the mesh as held.
  void addError(FrameRow& row);
  // The row's pose, judged, into the file's frame for the CSV, the log and
  // the summary (PolyMesh::centre).
  void inFileFrame(FrameRow& row) const;
  static std::string percentText(double share);
  std::string band() const;
  void warnOnce(bool& done, const std::string& text);
  void checkFocal(int frame, double focal);

  const TrackOptions& o_;
  const Input& in_;
  std::ostream& log_;
  TrackSummary& summary_;
  EdgeMaps& maps_;
  StagedFiles& files_;
  CsvWriter csv_;
  ProgressLog progress_;
  // The mesh's box centre as held, about which the errors against truth
  // are measured (setTruthError).
  glm::dvec3 boxCentre_;
  double previousFocal_ = 0.0;
  int focalOutside_ = 0, firstOutside_ = 0, focalJumps_ = 0, firstJump_ = 0;
  bool outsideWarned_ = false, jumpWarned_ = false, lostWarned_ = false;
  double seconds_ = 0.0;
};

}  // namespace ot::track::detail
