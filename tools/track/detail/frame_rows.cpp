/*
 * Turns each frame's pose into a result row: it scores and judges the pose, may declare the frame
 * lost, and sends the row to the CSV, the summary, the log and, for some frames, an overlay. The
 * calls go in order: first, then row for each later frame, then finish for the run's warnings and
 * charts for the plots, which are drawn from the rows gathered in the summary. Within a row, all
 * measuring and drawing uses the pose in the frame of the mesh as held; only then is it converted
 * for output. The focal length checks carry state from one row to the next, so rows must come in
 * clip order.
 */
#include "tools/track/detail/frame_rows.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

#include "tools/track/lock_report.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_run.h"
#include "tools/track/track_summary.h"

namespace ot::track::detail {

bool isOwnOutput(const std::string& name) {
  if (name == "track.csv" || name == "chart.png" || name == "error.png") return true;
  return isNumberedFile(name, "overlay_", 5, ".png");
}

// track.csv is staged and its writer set up at construction, before any row exists. The options,
// input, summary and the other references are kept, so they must outlive this object.
Outputs::Outputs(const TrackOptions& o, const Input& in, std::ostream& log, TrackSummary& summary,
                 EdgeMaps& maps, StagedFiles& files)
    : o_(o), in_(in), log_(log), summary_(summary), maps_(maps), files_(files),
      csv_(files.stage(in.dir + "track.csv")), progress_(log, "tracking", o.progressInPlace),
      boxCentre_(boxCentre(in.mesh)) {}

// Nothing has been tracked yet, so the median error is 0 and the start intrinsics are used. The
// focal checks are not fed from here either.
void Outputs::first(const Pose& start, bool refined) {
  const Timer timer(*this);
  FrameRow row;
  row.frame = in_.clip.numbers[0];
  row.status = RowStatus::Key;
  row.pose = start;
  row.focal = in_.k.fx;
  row.medianError = 0.0;
  row.edgeScore = maps_.score(0, in_.mesh, in_.k, start);
  judge(row, 0, in_.k);
  addError(row);
  // Must follow judge and addError, which need the pose in the held mesh's frame. The overlay
  // below takes `start` for the same reason: row.pose is already converted by then.
  inFileFrame(row);
  csv_.write(row);
  summary_.rows.push_back(row);
  if (wantOverlay(0))
    writeOverlay(overlayName(row.frame), in_.clip.frames[0], in_.mesh, in_.k, start, row.locked);
  if (o_.printFrames) {
    log_ << "frame " << row.frame << "  start pose " << (refined ? "(refined on the edges)" : "(given)");
    logPose(row);
  }
}

// A frame that comes in as Tracked can still be turned into Lost here, either because the model is
// out of view or because no image edge is near it. A Key frame is never demoted, as both tests ask
// for Tracked.
void Outputs::row(int index, RowStatus status, const Pose& pose, const Intrinsics& kf, double metric,
                  double milliseconds, const std::string& why) {
  const Timer timer(*this);
  const std::size_t i = std::size_t(index);
  FrameRow row;
  row.frame = in_.clip.numbers[i];
  row.status = status;
  row.pose = pose;
  row.focal = kf.fx;
  row.medianError = metric;
  row.milliseconds = milliseconds;
  // A solved pose that shows nothing of the model in the frame is no pose.
  std::string outOfView = status == RowStatus::Lost ? why : std::string();
  if (status == RowStatus::Tracked) {
    outOfView = poseOutOfView(in_.mesh, kf, pose, in_.width, in_.height);
    if (!outOfView.empty()) {
      // The local `status` changes along with the row's, since the branches below test the local
      // one.
      row.status = status = RowStatus::Lost;
      progress_.breakLine();
      log_ << "warning: frame " << row.frame << " is lost: " << outOfView << "\n";
    }
  }
  if (status == RowStatus::Lost) {
    // NaN marks the measures as absent, so that a lost frame does not pass for one with an error
    // of zero.
    row.edgeScore = row.medianError = row.focal = NAN;
    ++summary_.framesLost;
    // Only a failed solve arrives here without a reason; the other losses have one already.
    if (outOfView.empty())
      warnOnce(lostWarned_, "frame " + std::to_string(row.frame) +
                                " is lost: the tracker's solve failed there (more in the summary)");
  } else {
    row.edgeScore = maps_.score(i, in_.mesh, kf, row.pose);
    // Written as a negation so that a NaN score counts as lost too, like one at the cap.
    if (status == RowStatus::Tracked && !(row.edgeScore < kEdgeScoreCap)) {
      // Not one image edge near any drawn model edge: nothing in the frame
      // confirms the pose.
      outOfView = "no edge of the image lies within " + std::to_string(int(kEdgeScoreCap)) +
                  " px of the model's drawn edges";
      row.status = status = RowStatus::Lost;
      row.edgeScore = row.medianError = row.focal = NAN;
      // This branch and the one above exclude each other, so a frame is counted as lost once at
      // most.
      ++summary_.framesLost;
      progress_.breakLine();
      log_ << "warning: frame " << row.frame << " is lost: " << outOfView << "\n";
    } else {
      // judge comes before the overlay, which is given row.locked. Lost frames skip this whole
      // branch: they add no error against truth, get no overlay and leave the last focal length in
      // place for the next comparison.
      judge(row, index, kf);
      if (o_.estimateFocal) checkFocal(row.frame, kf.fx);
      addError(row);
      if (wantOverlay(index))
        writeOverlay(overlayName(row.frame), in_.clip.frames[i], in_.mesh, kf, row.pose, row.locked);
    }
  }
  inFileFrame(row);
  csv_.write(row);
  summary_.rows.push_back(row);
  if (o_.printFrames) {
    log_ << "frame " << row.frame;
    if (status == RowStatus::Lost) {
      log_ << (outOfView.empty() ? "  lost (the solve failed)  " : "  lost (" + outOfView + ")  ") << std::fixed << std::setprecision(1)
           << row.milliseconds << " ms\n" << std::defaultfloat;
    } else {
      // A keyframe's pose was given (and perhaps refined), not solved.
      if (status == RowStatus::Key)
        log_ << "  end pose "
             << (std::count(summary_.keysRefined.begin(), summary_.keysRefined.end(), row.frame)
                     ? "(refined on the edges)"
                     : "(given)");
      else
        log_ << "  median " << std::fixed << std::setprecision(2) << row.medianError << " px";
      logPose(row);
    }
  } else {
    // Rows start at index 1, so there are at least two frames and the divisor is not zero. Index
    // 50 of 101 frames gives 0.5 and "frame 50 of 100".
    progress_.update(double(index) / double(frameCount() - 1),
                     "frame " + std::to_string(index) + " of " + std::to_string(frameCount() - 1));
  }
}

// Each kind of focal trouble becomes one warning with its count and first frame, whereas the log
// got a line only at the first occurrence. Without --estimate-focal both counters stay 0, as only
// checkFocal raises them.
void Outputs::finish() {
  if (focalOutside_ > 0)
    summary_.warnings.push_back(
        "the estimated focal length left " + band() + " on " + count(focalOutside_, "frame") +
        " (first frame " + std::to_string(firstOutside_) + "): the poses there are doubtful; " +
        "give the measured focal length (--intrinsics, --camera-xml) without --estimate-focal");
  if (focalJumps_ > 0)
    summary_.warnings.push_back(
        "the estimated focal length jumped by more than " + percentText(kFocalJump) +
        " between neighbouring frames " + count(focalJumps_, "time") + " (first at frame " +
        std::to_string(firstJump_) + "): the estimate is unsteady, and the poses with it");
}

void Outputs::charts() {
  csv_.close();
  std::vector<int> frames;
  ChartSeries median{"feature error", {}}, edge{"edge score", {}};
  ChartSeries rotation{"rotation error", {}}, translation{"translation error", {}, true};
  // Every row adds one value to each series, lost rows included, so the series stay aligned with
  // `frames`.
  for (const FrameRow& r : summary_.rows) {
    frames.push_back(r.frame);
    median.values.push_back(r.medianError);
    edge.values.push_back(r.edgeScore);
    rotation.values.push_back(r.rotationErrorDeg);
    translation.values.push_back(r.translationErrorPct);
  }
  writeChart(files_.stage(in_.dir + "chart.png"), "per frame (see the summary for what each measures)",
             frames, {median, edge}, "px");
  if (!in_.truth.empty())
    writeChart(files_.stage(in_.dir + "error.png"), "error against truth", frames,
               {rotation, translation}, "deg", "% of depth");
}

bool Outputs::wantOverlay(int i) const {
  // With overlayEvery = 10 and 25 frames, this picks 0, 10, 20 and 24. Zero leaves just the first
  // and last, and the test for > 0 also keeps the remainder from dividing by zero.
  return i == 0 || i == frameCount() - 1 || (o_.overlayEvery > 0 && i % o_.overlayEvery == 0);
}

// Asking for the name already stages the file, so call this only when the overlay is really
// written.
std::string Outputs::overlayName(int number) const {
  return files_.stage(in_.dir + overlayFileName(number));
}

// Converts in place, so it must run exactly once per row; a second call would convert a converted
// pose.
void Outputs::inFileFrame(FrameRow& row) const {
  row.pose = poseToFileFrame(row.pose, in_.mesh.centre);
  row.poseDigits = fileDigits(in_.mesh.centre);
}

void Outputs::logPose(const FrameRow& row) { writePoseColumns(log_, row, !in_.truth.empty()); }

void Outputs::judge(FrameRow& row, int index, const Intrinsics& k) {
  const FrameVerdict verdict = judgeFrame(in_.clip.frames[std::size_t(index)], in_.mesh, k, row.pose);
  row.edgeSupportPct = verdict.support.percent();
  row.locked = verdict.locked;
  row.notLockedWhy = verdict.why();
  if (!row.locked) return;
  // A refined pose that the tracked features stopped short lies between
  // where they and the image put the object: the image's edges would have
  // moved it further. The row holds that pose as the engine's float matrix
  // gave it back.
  const auto same = [&](const Pose& pose) {
    // The tolerances absorb the rounding to float: 0.001 degrees, and a hundred-thousandth of the
    // distance, which is 0.00002 for a translation of length 2.
    return rotationDifferenceDeg(pose, row.pose) < 1e-3 &&
           translationDifference(pose, row.pose) <= 1e-5 * glm::length(pose.translation);
  };
  // Keyed by index into the clip, not by frame number, and one frame may have several poses; a
  // match with any of them withdraws the lock.
  const auto [begin, end] = summary_.edgeAtFeatureLimit.equal_range(index);
  for (auto it = begin; it != end; ++it)
    if (same(it->second)) {
      row.locked = false;
      row.notLockedWhy =
          "the edge refinement stopped where the tracked features allowed no further: "
          "the image's edges and the features disagree";
      return;
    }
}

void Outputs::addError(FrameRow& row) {
  if (in_.truth.empty()) return;
  const auto it = in_.truth.find(row.frame);
  // A frame missing from the truth still appends the values its row started with, so both lists
  // keep one entry for each row that has a pose.
  if (it != in_.truth.end()) setTruthError(row, it->second, boxCentre_);
  summary_.rotationErrorDeg.push_back(row.rotationErrorDeg);
  summary_.translationError.push_back(row.translationError);
}

std::string Outputs::percentText(double share) {
  return std::to_string(int(std::lround(100.0 * share))) + "%";
}

// For a start value of 1200 px this reads "800 to 1800 px (the start value 1200 px divided or
// multiplied by 1.5)".
std::string Outputs::band() const {
  std::ostringstream s;
  s << std::fixed << std::setprecision(0) << in_.k.fx / kFocalBand << " to " << in_.k.fx * kFocalBand
    << " px (the start value " << in_.k.fx << " px divided or multiplied by " << std::setprecision(1)
    << kFocalBand << ")";
  return s.str();
}

// The caller passes the flag, so each kind of warning is silenced separately. The progress line is
// ended first, or the warning would run on from it.
void Outputs::warnOnce(bool& done, const std::string& text) {
  if (done) return;
  done = true;
  progress_.breakLine();
  log_ << "warning: " << text << "\n";
}

void Outputs::checkFocal(int frame, double focal) {
  const double start = in_.k.fx;
  // The negated form makes a NaN focal length count as outside.
  if (!(focal >= start / kFocalBand && focal <= start * kFocalBand)) {
    if (focalOutside_++ == 0) firstOutside_ = frame;
    warnOnce(outsideWarned_, "the estimated focal length " + std::to_string(int(std::lround(focal))) +
                                 " px at frame " + std::to_string(frame) + " lies outside " + band());
  }
  // Zero means no estimate has come in yet. From 1000 px, a step to 1060 is a change of 0.06 and
  // counts as a jump, while 1040 does not.
  if (previousFocal_ > 0.0 && std::fabs(focal / previousFocal_ - 1.0) > kFocalJump) {
    if (focalJumps_++ == 0) firstJump_ = frame;
    warnOnce(jumpWarned_, "the estimated focal length jumped from " +
                              std::to_string(int(std::lround(previousFocal_))) + " to " +
                              std::to_string(int(std::lround(focal))) + " px at frame " +
                              std::to_string(frame));
  }
  // Updated after a jump as well, so a lasting step to a new level is counted once and not on
  // every later frame.
  previousFocal_ = focal;
}

}  // namespace ot::track::detail
