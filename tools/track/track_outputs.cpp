/*
 * Turns frame results into a CSV table, overlay pictures and line charts. CSV rows are formatted
 * into text first, then written and flushed one at a time, so the stream's state is checked after
 * each row; close() makes the last check and has to run before the file counts as complete.
 * Pictures are drawn in memory and pass through writePng, which encodes the whole image before
 * handing the bytes to writeFile. Failures found here are thrown as OutputError. NaN is the shared
 * mark for "no value": an empty CSV field, a gap in a chart line.
 */
#include "tools/track/track_outputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string_view>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/mesh_centre.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"

namespace ot::track {

const char* statusName(RowStatus status) {
  switch (status) {
    case RowStatus::Key: return "key";
    case RowStatus::Tracked: return "tracked";
    case RowStatus::Lost: return "lost";
  }
  return "?";
}

// Both poses are re-expressed about the box centre before their translations are compared. The
// angle is taken from the poses as given, since moving the origin does not change a rotation. The
// percentage uses the truth's depth, not the row's, so a bad pose cannot alter its own scale.
void setTruthError(FrameRow& row, const Pose& truth, const glm::dvec3& boxCentre) {
  const Pose truthAbout = poseFromFileFrame(truth, boxCentre);
  const Pose poseAbout = poseFromFileFrame(row.pose, boxCentre);
  row.rotationErrorDeg = rotationDifferenceDeg(truth, row.pose);
  row.translationError = translationDifference(truthAbout, poseAbout);
  const double depth = std::fabs(truthAbout.translation.z);
  // An error of 2 at a truth depth of 50 gives 4 per cent. A depth of zero gives NaN, which the
  // CSV leaves empty.
  row.translationErrorPct = depth > 0.0 ? 100.0 * row.translationError / depth : NAN;
}

namespace {

// The stream's failure as an error naming the file and the system's reason
// (errno, cleared before the stream's call: the open, write or close that
// failed set it).
OutputError csvFailure(const std::string& path) {
  // Copied before the message is built, because the string work may itself change errno.
  const int error = errno;
  return OutputError("Cannot write the CSV file " + path + ": " +
                     (error != 0 ? std::strerror(error) : "the write failed") + ".");
}

}  // namespace

CsvWriter::CsvWriter(const std::string& path) : path_(path) {
  // Cleared so that a failure is not blamed on an error left by some earlier call.
  errno = 0;
  out_.open(path);
  if (!out_) throw csvFailure(path);
  out_ << header() << '\n';
  // Flushing the header at once makes an unwritable file fail in the constructor, before any row
  // exists.
  flushChecked();
}

// Does nothing when the file is already closed, so a second call is harmless. Buffered text is
// flushed first, so that a failed write is reported before the close is tried.
void CsvWriter::close() {
  if (!out_.is_open()) return;
  errno = 0;
  flushChecked();
  out_.close();
  if (!out_) throw csvFailure(path_);
}

// Stream errors stick, so this one check also covers the insertions made before the flush. After a
// failure, later writes throw too.
void CsvWriter::flushChecked() {
  out_.flush();
  if (!out_) throw csvFailure(path_);
}

const char* CsvWriter::header() {
  return "frame,tx,ty,tz,rx,ry,rz,status,focal,median_error_px,edge_score_px,time_ms,"
         "rotation_error_deg,translation_error,translation_error_pct,edge_support_pct,locked";
}

// The fields must stay in the order of header(), 17 in all. A lost frame keeps its number, status,
// time and truth errors; its pose and the values that rest on it are left empty.
std::string CsvWriter::format(const FrameRow& row) {
  std::ostringstream s;
  // The comma goes out even when the value does not, so an empty field never shifts the columns
  // after it.
  const auto field = [&](double v) {
    s << ',';
    if (std::isfinite(v)) s << v;
  };
  const bool lost = row.status == RowStatus::Lost;
  s << row.frame << std::setprecision(row.poseDigits);
  for (double v : {row.pose.translation.x, row.pose.translation.y, row.pose.translation.z,
                   row.pose.rotation.x, row.pose.rotation.y, row.pose.rotation.z})
    field(lost ? NAN : v);
  // The precision set for the pose columns would otherwise stay in force; from here on 1234.5678
  // is written as 1234.57.
  s << ',' << statusName(row.status) << std::setprecision(6);
  field(lost ? NAN : row.focal);
  field(lost ? NAN : row.medianError);
  field(lost ? NAN : row.edgeScore);
  field(row.milliseconds);
  field(row.rotationErrorDeg);
  field(row.translationError);
  field(row.translationErrorPct);
  field(lost ? NAN : row.edgeSupportPct);
  field(lost ? NAN : row.locked ? 1.0 : 0.0);
  return s.str();
}

void CsvWriter::write(const FrameRow& row) {
  errno = 0;
  out_ << format(row) << '\n';
  flushChecked();
}

void writePng(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> png;
  bool encoded = false;
  // The encoder can fail by throwing or by returning false; both end as an OutputError naming the
  // path.
  try {
    encoded = cv::imencode(".png", image, png);
  } catch (const cv::Exception& e) {
    throw OutputError("Cannot encode " + path + " as PNG: " + e.what());
  }
  if (!encoded) throw OutputError("Cannot encode " + path + " as PNG.");
  writeFile(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void writeOverlay(const std::string& path, const cv::Mat& grey, const PolyMesh& mesh,
                  const Intrinsics& k, const Pose& pose, bool locked) {
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  // Coordinates are passed in sixteenths of a pixel, so the factor 16 below must stay equal to 1
  // << kShift. For example, 10.3 becomes 165, drawn at 10.3125.
  constexpr int kShift = 4;  // sub-pixel line ends
  for (const auto& [a, b] : visibleEdges(mesh, k, pose, grey.cols, grey.rows)) {
    // An edge with an end beyond this is skipped whole: scaled by 16, a far larger coordinate
    // would not fit an int.
    const double lim = 1e6;
    if (std::fabs(a.x) > lim || std::fabs(a.y) > lim || std::fabs(b.x) > lim || std::fabs(b.y) > lim) continue;
    cv::line(colour, cv::Point(int(std::lround(a.x * 16)), int(std::lround(a.y * 16))),
             cv::Point(int(std::lround(b.x * 16)), int(std::lround(b.y * 16))),
             locked ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255), 1, cv::LINE_AA, kShift);
  }
  writePng(path, colour);
}

namespace {

// About `count` round steps (1, 2 or 5 times a power of ten) over [lo, hi].
double tickStep(double lo, double hi, int count) {
  // The lower bound keeps the logarithm's argument above zero when the range is empty.
  const double raw = std::max(1e-12, (hi - lo) / double(count));
  // The step is rounded up: a range of 0 to 12 in 5 steps gives raw 2.4 and p 1, hence a step of
  // 5; 0 to 37 gives raw 7.4, past 5, hence 10.
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  return 10.0 * p;
}

std::string tickText(double v) {
  std::ostringstream s;
  // Repeated adding of a step can miss zero by a tiny amount, which would print as something like
  // 1e-17.
  s << std::setprecision(4) << (std::fabs(v) < 1e-12 ? 0.0 : v);
  return s.str();
}

}  // namespace

void writeChart(const std::string& path, const std::string& title,
                const std::vector<int>& frames, const std::vector<ChartSeries>& series,
                const std::string& leftUnit, const std::string& rightUnit) {
  constexpr int kW = 800, kH = 400, kL = 70, kR = 70, kT = 70, kB = 50;
  const cv::Scalar black(0, 0, 0), grid(225, 225, 225);
  const auto font = cv::FONT_HERSHEY_SIMPLEX;
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(255, 255, 255));
  int f0 = std::numeric_limits<int>::max(), f1 = std::numeric_limits<int>::min();
  for (int f : frames) f0 = std::min(f0, f), f1 = std::max(f1, f);
  if (frames.empty()) f0 = 0, f1 = 1;
  // A single frame would make xOf divide by zero, so frame 7 alone gets the range 7 to 8.
  if (f1 == f0) f1 = f0 + 1;
  // Each axis from 0 (or its least value, when negative) to a round top.
  struct Axis {
    double lo = 0.0, hi = 0.0, step = 1.0;
    bool used = false;
  } axes[2];
  for (const ChartSeries& s : series) {
    Axis& a = axes[s.rightAxis ? 1 : 0];
    a.used = true;
    for (double v : s.values)
      if (std::isfinite(v)) a.lo = std::min(a.lo, v), a.hi = std::max(a.hi, v);
  }
  for (Axis& a : axes) {
    // Happens when the axis has no finite value or only zeros; it then runs from 0 to 1.
    if (a.hi <= a.lo) a.hi = a.lo + 1.0;
    a.step = tickStep(a.lo, a.hi, 5);
    // Both ends move outwards to whole steps: values from -3 to 12 give a step of 5 and an axis
    // from -5 to 15.
    a.lo = std::floor(a.lo / a.step) * a.step;
    a.hi = std::ceil(a.hi / a.step) * a.step;
  }
  const auto xOf = [&](double f) { return kL + int(std::lround((f - f0) / double(f1 - f0) * (kW - kL - kR))); };
  // Image rows count downwards, so the value is subtracted from the bottom edge: a.lo lands on row
  // 350 and a.hi on row 70.
  const auto yOf = [&](const Axis& a, double v) {
    return kH - kB - int(std::lround((v - a.lo) / (a.hi - a.lo) * (kH - kT - kB)));
  };
  // Grid and ticks: y on the left (and right) axis, x along the bottom.
  for (int side = 0; side < 2; ++side) {
    const Axis& a = axes[side];
    if (side == 1 && !a.used) break;
    // The half step of slack keeps the top tick when the added steps overshoot a.hi by a rounding
    // error.
    for (double v = a.lo; v <= a.hi + 0.5 * a.step; v += a.step) {
      const int y = yOf(a, v);
      if (side == 0) cv::line(img, cv::Point(kL, y), cv::Point(kW - kR, y), grid);
      const int x = side == 0 ? kL : kW - kR;
      cv::line(img, cv::Point(x - 4, y), cv::Point(x + 4, y), black);
      const std::string t = tickText(v);
      const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
      cv::putText(img, t, cv::Point(side == 0 ? x - 8 - w : x + 8, y + 4), font, 0.4, black);
    }
    const std::string& unit = side == 0 ? leftUnit : rightUnit;
    const int w = cv::getTextSize(unit, font, 0.45, 1, nullptr).width;
    cv::putText(img, unit, cv::Point(side == 0 ? std::max(2, kL - w - 8) : std::min(kW - kR + 8, kW - w - 2), kT - 10),
                font, 0.45, black);
  }
  // Frame numbers are whole, so ticks are never closer than one frame.
  const double xStep = std::max(1.0, tickStep(f0, f1, 8));
  // Starts at the first multiple of the step inside the range: frames 13 to 80 get a step of 10
  // and a first tick at 20.
  for (double f = std::ceil(f0 / xStep) * xStep; f <= f1; f += xStep) {
    const int x = xOf(f);
    cv::line(img, cv::Point(x, kT), cv::Point(x, kH - kB), grid);
    cv::line(img, cv::Point(x, kH - kB), cv::Point(x, kH - kB + 5), black);
    const std::string t = tickText(f);
    const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
    cv::putText(img, t, cv::Point(x - w / 2, kH - kB + 18), font, 0.4, black);
  }
  cv::putText(img, "frame", cv::Point((kW - 40) / 2, kH - 10), font, 0.45, black);
  cv::rectangle(img, cv::Point(kL, kT), cv::Point(kW - kR, kH - kB), black);
  cv::putText(img, title, cv::Point(10, 20), font, 0.55, black);
  const cv::Scalar colours[] = {cv::Scalar(200, 60, 0), cv::Scalar(0, 0, 220), cv::Scalar(0, 150, 0),
                                cv::Scalar(150, 0, 150)};
  int legendX = 10;
  for (std::size_t c = 0; c < series.size(); ++c) {
    const ChartSeries& s = series[c];
    // Colours repeat from the fifth series on.
    const cv::Scalar colour = colours[c % 4];
    const Axis& a = axes[s.rightAxis ? 1 : 0];
    const std::string name = s.name + (axes[1].used ? (s.rightAxis ? " (right)" : " (left)") : "");
    cv::line(img, cv::Point(legendX, 38), cv::Point(legendX + 20, 38), colour, 2);
    cv::putText(img, name, cv::Point(legendX + 25, 42), font, 0.45, colour);
    legendX += 40 + cv::getTextSize(name, font, 0.45, 1, nullptr).width;
    bool have = false;
    cv::Point prev;
    for (std::size_t i = 0; i < frames.size() && i < s.values.size(); ++i) {
      if (!std::isfinite(s.values[i])) {
        // Breaks the line, so that the next finite point is not joined across the gap.
        have = false;
        continue;
      }
      const cv::Point p(xOf(frames[i]), yOf(a, s.values[i]));
      if (have) cv::line(img, prev, p, colour, 1, cv::LINE_AA);
      // The dot keeps a lone value between two gaps visible, where no line is drawn.
      cv::circle(img, p, 1, colour, cv::FILLED);
      prev = p;
      have = true;
    }
  }
  writePng(path, img);
}

}  // namespace ot::track
