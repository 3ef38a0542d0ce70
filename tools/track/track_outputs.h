#pragma once

// What a run writes: the per-frame CSV, PNG pictures (checked writes), the
// overlays of a posed mesh on its frame, and line charts per frame.

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

// How a frame's row came about.
enum class RowStatus {
  Key,      // a keyframe: its pose was given (refined on its edges when asked)
  Tracked,  // solved by the tracker
  Lost,     // the tracker's solve failed: no pose
};
const char* statusName(RowStatus status);  // "key", "tracked", "lost"

// One CSV row per frame, flushed at once so that a stopped run keeps every
// row written. The pose columns come first, in the order of the truth files
// (readTruth reads a track.csv as truth).
struct FrameRow {
  int frame = 0;
  RowStatus status = RowStatus::Tracked;
  Pose pose;                  // in the mesh file's frame; not written for a lost frame
  int poseDigits = 9;         // significant digits of the pose columns (mesh_centre.h)
  double focal = 0.0;         // pixels
  double medianError = 0.0;   // pixels: the tracker's feature measure (see track_summary.h)
  double edgeScore = 0.0;     // pixels
  double milliseconds = 0.0;
  // Against the truth, where it has the frame (NaN otherwise: written
  // empty): setTruthError.
  double rotationErrorDeg = NAN;
  double translationError = NAN;     // mesh units
  double translationErrorPct = NAN;  // per cent of the truth's depth
  // The lock verdict (lock_report.h): the pose's edge support, per cent
  // (NaN: not judged, e.g. a lost frame; written empty), whether it locks
  // the frame (never a lost one), and why a judged frame is not locked.
  double edgeSupportPct = NAN;
  bool locked = false;
  std::string notLockedWhy;  // not written to the CSV
};

// The row's error against `truth`, both it and row.pose camera-from-mesh in
// one frame, `boxCentre` the centre of the mesh's bounding box in that
// frame: the angle of the rotation between the two poses (degrees), and
// how far apart they put the box centre in the camera's frame (mesh units;
// per cent of the box centre's depth at the truth). The box centre is a
// point of the mesh itself, so the figures do not depend on where the file
// puts its origin, nor on whether the mesh is held about its centre
// (mesh_centre.h).
void setTruthError(FrameRow& row, const Pose& truth, const glm::dvec3& boxCentre);

class CsvWriter {
 public:
  // Throws OutputError when the file cannot be created or its header not
  // written.
  explicit CsvWriter(const std::string& path);
  // Writes the row and flushes it; throws OutputError, naming the file, when
  // the write fails (a full disk), so that no run ends on a cut-off file.
  void write(const FrameRow& row);
  // Closes the file, checked (a write the system reports only then, on a
  // network file system, say, is an error too): before the run commits.
  // Throws OutputError naming the file.
  void close();

  // "frame,tx,ty,tz,rx,ry,rz,status,focal,median_error_px,edge_score_px,
  // time_ms,rotation_error_deg,translation_error,translation_error_pct,
  // edge_support_pct,locked" (locked: 1 or 0, empty for a lost frame).
  static const char* header();
  static std::string format(const FrameRow& row);

 private:
  void flushChecked();
  std::string path_;
  std::ofstream out_;
};

// `image` (8-bit grey, BGR or BGRA) as a PNG file: encoded in memory and
// written through writeFile, so that a write cut short (a full disk, a
// file size limit) is an error, never a PNG without its end. Throws
// OutputError naming the file when the encoding or a write fails.
void writePng(const std::string& path, const cv::Mat& image);

// The grey image with the visible edges of the posed mesh drawn over it, as
// PNG (writePng): in green on a frame the pose locks, in red on one it
// does not (lock_report.h).
void writeOverlay(const std::string& path, const cv::Mat& grey, const PolyMesh& mesh,
                  const Intrinsics& k, const Pose& pose, bool locked);

// A line chart of values per frame, as PNG: x the frame numbers, y the
// series' units, ticks and numbers on both axes, a legend of the series'
// names in their colours. Series on the right axis get a scale and unit
// of their own there. Non-finite values are left out. Written by writePng.
struct ChartSeries {
  std::string name;            // legend
  std::vector<double> values;  // one per frame
  bool rightAxis = false;
};
void writeChart(const std::string& path, const std::string& title,
                const std::vector<int>& frames, const std::vector<ChartSeries>& series,
                const std::string& leftUnit, const std::string& rightUnit = "");

}  // namespace ot::track
