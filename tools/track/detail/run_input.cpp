#include "tools/track/detail/run_input.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "tools/track/camera_readers.h"
#include "tools/track/detail/frame_rows.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/outputs/own_outputs.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"

namespace ot::track::detail {

thread_local double decodeSecondsOnThisThread = 0.0;

cv::Mat toGrey(const cv::Mat& image) {
  if (image.empty()) return image;
  cv::Mat grey;
  if (image.channels() == 1) grey = image;
  else cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U, grey.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
  return grey;
}

namespace {

namespace fs = std::filesystem;

// 64-bit FNV-1a, folded over `bytes`.
std::uint64_t fold(std::uint64_t h, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

// A fingerprint of a frame's pixels: every 8th byte of every 2nd row and
// the size (enough to tell a re-rendered or replaced frame at a sixteenth
// of a full hash's time).
std::uint64_t fingerprint(const cv::Mat& grey) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const int size[2] = {grey.cols, grey.rows};
  h = fold(h, size, sizeof size);
  for (int y = 0; y < grey.rows; y += 2) {
    const unsigned char* row = grey.ptr<unsigned char>(y);
    for (int x = 0; x < grey.cols; x += 8) h = (h ^ row[x]) * 0x100000001b3ULL;
  }
  return h;
}

// Every frame is decoded once here, so that a missing, unreadable or
// odd-sized frame is refused before any work; none is kept.
Clip readClip(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  Clip clip;
  clip.source = o.frames;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](const cv::Mat& image, int number, const std::string& what) {
    if (stop && stop->load()) throw StoppedWhileReading();
    const cv::Mat grey = toGrey(image);
    if (grey.empty()) throw InputError("Cannot read frame " + what + ".");
    if (clip.numbers.empty()) {
      clip.width = grey.cols;
      clip.height = grey.rows;
    } else if (grey.cols != clip.width || grey.rows != clip.height) {
      throw InputError("Frame " + what + " differs in size from the first frame.");
    }
    const std::uint64_t f = fingerprint(grey);
    h = fold(h, &f, sizeof f);
    clip.numbers.push_back(number);
  };
  if (const FramePattern pattern(o.frames); pattern.numbered()) {
    if (o.first < 0 || (o.last >= 0 && o.last < o.first))
      throw InputError("The frame range is empty or negative.");
    std::vector<std::string> names;
    for (int n = o.first; o.last < 0 || n <= o.last; ++n) {
      const std::string name = pattern.name(n);
      if (!std::filesystem::exists(name)) {
        if (n > o.first && o.stopAtGap) {
          log << "stopping at the first gap: " << name << " is missing\n";
          break;
        }
        if (o.last < 0 && n > o.first) {
          // The end of the clip, unless frames go on after a gap.
          const int next = pattern.nextFile(n);
          if (next < 0) break;
          throw InputError("Missing frame " + name + " (the clip goes on at " +
                           pattern.name(next) +
                           "); give --stop-at-gap to track up to the gap, or --last.");
        }
        if (n == o.first) throw InputError(missingFirstFrameMessage(pattern, n, "--first"));
        throw InputError("Missing frame " + name + ".");
      }
      add(readImageFile(name, cv::IMREAD_UNCHANGED, "frame"), n, name);
      names.push_back(name);
    }
    clip.frames.setFiles(std::move(names));
  } else {
    if (!std::filesystem::exists(o.frames)) throw InputError("Missing video " + o.frames + ".");
    // FFmpeg only: probing every backend on a file that is not a video opens
    // camera libraries (and leaks in them).
    cv::VideoCapture cap(o.frames, cv::CAP_FFMPEG);
    if (!cap.isOpened()) throw InputError("Cannot read the video " + o.frames + ".");
    cv::Mat image;
    for (int n = 0; cap.read(image); ++n) {
      if (n < o.first) continue;
      if (o.last >= 0 && n > o.last) break;
      add(image, n, o.frames + " #" + std::to_string(n));
    }
    if (clip.numbers.empty()) throw InputError("The video " + o.frames + " has no frames in range.");
    clip.frames.setVideo(o.frames, clip.numbers);
  }
  if (clip.numbers.size() < 2) throw InputError("The clip needs at least two frames.");
  if (clip.width < 16 || clip.height < 16) throw InputError("The frames are too small to track.");
  clip.fingerprint = h;
  return clip;
}

}  // namespace

Input readInput(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  Input in;
  in.mesh = loadPolyMesh(o.mesh);
  in.clip = readClip(o, log, stop);
  in.width = in.clip.width;
  in.height = in.clip.height;
  in.k = o.intrinsics;
  if (o.centreWhenNegative && in.k.cx < 0.0 && in.k.cy < 0.0) {
    in.k.cx = 0.5 * double(in.width - 1);
    in.k.cy = 0.5 * double(in.height - 1);
  }
  checkIntrinsics(in.k, in.width, in.height);
  in.start = poseFromFileFrame(o.start, in.mesh.centre);
  if (o.endPose) in.endPose = poseFromFileFrame(*o.endPose, in.mesh.centre);
  checkInFront(in.mesh, in.start);
  if (in.endPose) checkInFront(in.mesh, *in.endPose);
  for (const auto& [pose, which] : {std::pair{&in.start, "start"}, std::pair{in.endPose ? &*in.endPose : nullptr, "end"}}) {
    if (pose == nullptr) continue;
    const std::string why = poseOutOfView(in.mesh, in.k, *pose, in.width, in.height);
    if (!why.empty())
      throw InputError("The " + std::string(which) + " pose cannot be tracked from: " + why + ".");
  }
  if (!(o.edgeTime > 0.0 && o.edgeTime <= 10.0))
    throw InputError("The edge refinement's time per frame must lie in (0, 10] seconds.");
  if (!(o.edgeCap > 0.0 && o.edgeCap <= 60.0))
    throw InputError("The edge refinement's safety cap per frame must lie in (0, 60] seconds.");
  if (o.edgeHops > 100000)
    throw InputError("The edge refinement's hop budget per frame must be at most 100000.");
  checkOverlayEvery(o.overlayEvery);
  if (!o.truth.empty()) {
    for (const auto& [number, pose] : readTruth(o.truth))
      in.truth[number] = poseFromFileFrame(pose, in.mesh.centre);
    for (int number : in.clip.numbers) in.truthFrames += int(in.truth.count(number));
    if (in.truthFrames == 0)
      throw InputError("The truth file " + o.truth + " has none of the clip's frames (" +
                       std::to_string(in.clip.numbers.front()) + " to " +
                       std::to_string(in.clip.numbers.back()) + ").");
  }
  // The folder by its physical path, once: the files, the analysis file's
  // reuse check and the messages all name the folder the system writes.
  // Not made yet: the run makes it when it takes it.
  in.dir = outputFolder(o.outDir) + "/";
  in.analysisPath = o.analysisFile.empty() ? in.dir + "analysis.zip" : o.analysisFile;
  // A named analysis file (or the record made beside it) that is one of
  // the run's own outputs would be overwritten by them, or they by it.
  if (!o.analysisFile.empty()) {
    const std::string folder = in.dir.substr(0, in.dir.size() - 1);
    refuseOwnOutput(in.analysisPath, folder, isOwnOutput, "The analysis file");
    refuseOwnOutput(in.analysisPath + ".txt", folder, isOwnOutput, "The analysis file's record");
  }
  const fs::path analysisFolder = fs::path(in.analysisPath).parent_path();
  std::error_code ec;
  if (fs::is_directory(in.analysisPath, ec) ||
      (!o.analysisFile.empty() &&
       !fs::is_directory(analysisFolder.empty() ? fs::path(".") : analysisFolder, ec)))
    throw InputError("Cannot write the analysis file " + in.analysisPath + ".");
  return in;
}

}  // namespace ot::track::detail
