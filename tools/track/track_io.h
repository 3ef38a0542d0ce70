#pragma once

// Inputs and outputs of the corvanta_track program: polygon meshes (ViSP's
// .cao, anything else through Assimp), start poses, intrinsics, the per-frame
// CSV, overlay pictures and charts, and an image-based alignment score.
//
// Conventions here are the usual computer-vision ones, as in the files the
// program reads: the camera looks down +z with x right and y down, image rows
// run top to bottom, and a pose is camera-from-object (a rotation vector
// theta*u in radians and a translation in the mesh's units). The tracking
// engine looks down -z with y up and rows bottom to top; toEngineModel,
// toEngineProjection and the row flip of the frames convert.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/utils/base_exception.h"

namespace cv {
class Mat;
}  // namespace cv

namespace rg {
class Geo;
}  // namespace rg

namespace ot::track {

// Bad input given to the program: the message names the file or option.
// The programs exit with status 2 for it.
class InputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// An output that could not be written, moved into place or removed (a full
// disk, a file size limit, a folder gone): the message names the file and
// the system's reason. Not bad input: the programs exit with status 1 for
// it, as for any other failure of a run under way.
class OutputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

struct Intrinsics {
  double fx = 0.0, fy = 0.0;  // pixels
  double cx = 0.0, cy = 0.0;  // pixels, from the top-left pixel's centre
};

struct Pose {
  glm::dvec3 rotation{0.0};     // theta * u, radians
  glm::dvec3 translation{0.0};  // mesh units
};

// A mesh as polygons (faces of 3 or more corners, counter-clockwise seen
// from outside).
struct PolyMesh {
  std::vector<glm::dvec3> points;
  std::vector<std::vector<std::uint32_t>> faces;
};

// A pattern of numbered frame files, as printf writes the names: at most
// one integer field "%d", with an optional zero flag and width ("%04d",
// "%4d"; the width at most kMaxFrameWidth), and "%%" for a percent sign.
// A pattern without a field names one file for every frame (a video's
// path, say). The names are made here, not by printf, so that no pattern
// can make it read arguments that are not there.
constexpr int kMaxFrameWidth = 16;
class FramePattern {
 public:
  // Throws InputError, naming the pattern, for any other conversion, a
  // second field or a wider width.
  explicit FramePattern(const std::string& pattern);

  const std::string& text() const { return text_; }
  bool numbered() const { return numbered_; }
  // The file of frame `n` (the pattern, unescaped, when it has no field).
  std::string name(int n) const;
  // The least frame number above `after` whose file the pattern names in
  // its folder (with the name the pattern makes of that number, so
  // "img7.png" is not frame 7 of "img%04d.png"), or -1: none, or the field
  // is in a folder's name.
  int nextFile(int after) const;
  // The same for the greatest frame number below `before`.
  int previousFile(int before) const;

 private:
  // The frame numbers of the files the pattern names in its folder, in no
  // order (none when the field is in a folder's name).
  std::vector<int> files() const;
  std::string text_;
  std::string prefix_, suffix_;  // around the field, "%%" unescaped
  bool numbered_ = false;
  bool zeroPad_ = false;
  int width_ = 0;
};

// What a user reads when the first frame `n` of a clip is missing: "Missing
// frame NAME." and, when the pattern names files further on, the first of
// them and how to start the clip there: with `startOption` (e.g. "--first")
// that option and the number, else the frame to start at; when it names
// files only before `n`, where the clip ends ("the clip's last frame is 29").
std::string missingFirstFrameMessage(const FramePattern& frames, int n,
                                     const std::string& startOption);

// The image in the file at `path`, decoded as cv::imread decodes it with
// `flags` (cv::ImreadModes). The file is read into memory and decoded
// there, and a binary PBM, PGM or PPM shorter than its header says or a
// PNG without its end chunk is refused before decoding, so that no decoder
// prints its own complaint on the terminal. Throws InputError, "Cannot read
// <what> <path>: " and why (missing, truncated, not an image).
cv::Mat readImageFile(const std::string& path, int flags, const std::string& what);

// `count` numbers in `text` (blanks between them), for the option `option`
// ("--pose"). Throws InputError naming the option and, when that is what
// is wrong, the word that is no number or the number that is not finite
// (NaN, infinity) and its place in the list.
std::vector<double> numberList(const std::string& text, std::size_t count,
                               const std::string& option);

// ViSP .cao, version V1, as ViSP writes it: load("file") statements after
// the version line read part files first (relative paths from the including
// file's folder; a file already read is skipped), each with its own point
// numbering; faces from points and faces from 3D lines become polygons;
// "key=value" labels (name=...) and '#' comments are skipped. Lines that
// make no face are left out. Throws InputError, naming the file and line,
// for cylinders and circles (only polygons are tracked) and damaged files,
// and, naming the file, for what is not a regular file or holds more than
// 1 GiB. The file is read a line at a time: memory goes to the mesh.
PolyMesh readCao(const std::string& path);
// What readCao takes of a .cao file, for the user.
const char* caoFeaturesRead();
// .cao through readCao, other formats through Assimp (polygons kept, points
// and lines left out). Throws InputError, also for what is not a regular
// file or holds more than 1 GiB.
PolyMesh loadPolyMesh(const std::string& path);
// The triangulated mesh (fans) for the engine.
rg::Geo toGeo(const PolyMesh& mesh);

// Six numbers: translation then theta*u. Throws InputError.
Pose readPos(const std::string& path);
// px, py, u0, v0 inside the first <camera> element of a ViSP tracker XML
// file, each a plain decimal number (blanks around it allowed). Throws
// InputError, naming the element, for a missing or malformed value, and
// for what is not a regular file or holds more than 16 MiB.
Intrinsics readVispCameraXml(const std::string& path);

// Throws InputError when the intrinsics are not finite, the focal lengths
// are not in (0, 100 * width], or the principal point is outside the image.
void checkIntrinsics(const Intrinsics& k, int width, int height);
// Throws InputError when a mesh point is not in front of the camera; the
// message gives the depth of the mesh's origin against the mesh's size
// (a mesh in millimetres posed in metres is the usual cause).
void checkInFront(const PolyMesh& mesh, const Pose& pose);

glm::dmat3 rotationMatrix(const glm::dvec3& thetaU);
glm::dvec3 rotationVector(const glm::dmat3& r);
// The engine's model matrix for a camera-from-object pose.
glm::mat4 toEngineModel(const Pose& pose);
Pose fromEngineModel(const glm::mat4& model);
// The engine's projection (camera to pixels, y up) for an image `height` rows high.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near = 0.01f,
                             float far = 1000.0f);

// Angle of a^-1 b in degrees, and the translation distance.
double rotationDifferenceDeg(const Pose& a, const Pose& b);
double translationDifference(const Pose& a, const Pose& b);

// The projected edges of faces turned to the camera, less the stretches
// that a nearer face hides (an object of several parts, or a concave one,
// hides some of its own edges): pairs of image points, pixels. An edge is
// tested every 2 pixels of its projection against the faces, as the edge
// refinement tests its samples (edges::Occluders); a hidden stretch ends
// within that of where it truly ends.
std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose);

// Why a pose cannot be a tracked pose of a `width` x `height` frame: "" when
// it can; else the reason (some point of the model behind the camera, or no
// edge of a face turned to the camera inside the image).
std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height);

// Mean distance in pixels from points sampled every pixel along the visible
// edges (inside the image) to the nearest strong gradient of the 8-bit grey
// image (Canny edges after a light blur), each distance capped at
// kEdgeScoreCap. Returns the cap when no sample falls inside the image; a
// score at the cap means no image edge lies near any drawn model edge.
constexpr double kEdgeScoreCap = 20.0;
double edgeScore(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                 const Pose& pose);
// The same in two steps, for several poses on one frame: the distance to
// the nearest strong gradient of every pixel (32-bit float), then the score
// on it.
cv::Mat edgeDistanceMap(const cv::Mat& grey);
// Each pixel's distance to the nearest non-zero pixel of `edges` (8-bit,
// one channel) capped at `cap` pixels, into `out` (32-bit float, the size of
// `edges`): bit for bit what cv::distanceTransform gives on the inverted map
// with DIST_L2 and DIST_MASK_PRECISE, then capped with cv::min (the cap
// also where `edges` holds no edge at all). Exact squared distances in
// integers, looked for only within the cap: a few times faster than the
// whole transform. Throws InputError for another image type or a cap
// outside [0, 100].
void cappedEdgeDistances(const cv::Mat& edges, double cap, cv::Mat& out);
// Canny's edges of an 8-bit grey image (255 on an edge, else 0), with a
// 3 x 3 Sobel (the border replicated), the L1 norm of the gradient and
// integer thresholds: bit for bit cv::Canny(grey, edges, low, high), found
// in vector lanes on one thread, about four times faster. Throws
// InputError for another image type or thresholds outside
// 0 <= low <= high <= 32767.
void cannyEdges(const cv::Mat& grey, int low, int high, cv::Mat& edges);
double edgeScoreOnMap(const cv::Mat& distance, const PolyMesh& mesh, const Intrinsics& k,
                      const Pose& pose);

// The same score for several poses on one frame, with the edges and
// distances made only where a pose's edges can read them: over the box of
// the pose's projected points widened by more than the cap (and a few
// pixels of slack for the poses that follow), grown as later poses reach
// further (the whole frame when a point lies behind the camera), the
// frame's Canny edges as edgeDistanceMap finds them (found on the box and a
// margin around it) and their distance transform. Every score equals
// edgeScoreOnMap's on the whole frame's map, bit for bit: a distance under
// the cap ends at an edge inside that box, and the edges there are those of
// the whole frame, but for a chain of weak gradients that reaches a strong
// one only beyond the margin (none on the ViSP and truth clips).
// Throws InputError unless `grey` is a non-empty 8-bit grey image.
// Not thread-safe.
class EdgeDistances {
 public:
  explicit EdgeDistances(const cv::Mat& grey);
  ~EdgeDistances();
  EdgeDistances(EdgeDistances&&) noexcept;
  EdgeDistances& operator=(EdgeDistances&&) noexcept;
  double score(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose);
  // Makes the distances that `pose`'s score reads, and those of poses up to
  // `slackPx` pixels further out, without scoring: done ahead of the poses
  // to be scored (e.g. around a predicted pose), so that their scores find
  // the distances made. Their scores are the same either way.
  void prepare(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx);
  // How often the distances were made or grown so far.
  int transforms() const;

 private:
  void cover(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int slackPx);
  struct Maps;  // keeps OpenCV out of this header
  std::unique_ptr<Maps> maps_;
};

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
  Pose pose;                  // not written for a lost frame
  double focal = 0.0;         // pixels
  double medianError = 0.0;   // pixels: the tracker's feature measure (see track_run.h)
  double edgeScore = 0.0;     // pixels
  double milliseconds = 0.0;
  // Against the truth, where it has the frame (NaN otherwise: written empty).
  double rotationErrorDeg = NAN;
  double translationError = NAN;     // mesh units
  double translationErrorPct = NAN;  // per cent of the truth's depth
  // The lock verdict (lock_report.h): the pose's edge support, per cent
  // (NaN: not judged, e.g. a lost frame; written empty), and whether it
  // locks the frame (never a lost one).
  double edgeSupportPct = NAN;
  bool locked = false;
};

class CsvWriter {
 public:
  // Throws OutputError when the file cannot be created or its header not
  // written.
  explicit CsvWriter(const std::string& path);
  // Writes the row and flushes it; throws OutputError, naming the file, when
  // the write fails (a full disk), so that no run ends on a cut-off file.
  void write(const FrameRow& row);

  // "frame,tx,ty,tz,rx,ry,rz,status,focal,median_error_px,edge_score_px,
  // time_ms,rotation_error_deg,translation_error,translation_error_pct,
  // edge_support_pct".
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
// PNG (writePng).
void writeOverlay(const std::string& path, const cv::Mat& grey, const PolyMesh& mesh,
                  const Intrinsics& k, const Pose& pose);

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
