#pragma once

// A tracking run's input, read and checked before any work: the clip's
// frames (decoded when asked for), the mesh, the camera, the truth and
// the output folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "tools/track/frame_files.h"
#include "tools/track/track_types.h"

namespace ot::track {
struct TrackOptions;  // track_run.h
}  // namespace ot::track

namespace ot::track::detail {

// 8-bit grey of any image OpenCV reads; empty when `image` is.
cv::Mat toGrey(const cv::Mat& image);

// Seconds this thread spent decoding frames (FrameReader).
extern thread_local double decodeSecondsOnThisThread;

// The clip's frames, decoded when asked for (8-bit grey, rows top to
// bottom): memory does not grow with the clip. The last few frames asked
// for are kept, since the analysis, the edge refinement and the outputs ask
// for the same frame in turn, and frames read ahead wait there. Safe to
// call from several threads: image files decode side by side, a thread
// asking for a frame that another is decoding waits for it; a video's
// frames come one at a time from its one reader.
class FrameReader {
 public:
  FrameReader() = default;
  FrameReader(FrameReader&& o) noexcept { *this = std::move(o); }
  FrameReader& operator=(FrameReader&& o) noexcept {
    names_ = std::move(o.names_);
    video_ = std::move(o.video_);
    videoNumbers_ = std::move(o.videoNumbers_);
    cache_.clear();
    decoding_.clear();
    capture_.release();
    next_ = 0;
    decodeSeconds_ = 0.0;
    return *this;
  }
  // Image files by name, or a video's frames by number.
  void setFiles(std::vector<std::string> names) { names_ = std::move(names); }
  void setVideo(const std::string& path, std::vector<int> numbers) {
    video_ = path;
    videoNumbers_ = std::move(numbers);
  }
  std::size_t size() const { return video_.empty() ? names_.size() : videoNumbers_.size(); }
  // Seconds spent decoding frames so far, on every thread.
  double decodeSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decodeSeconds_;
  }

  // Frame i of the clip. Throws InputError when it cannot be read.
  cv::Mat operator[](std::size_t i) const {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (const auto& [index, image] : cache_)
        if (index == i) return image;
      if (std::find(decoding_.begin(), decoding_.end(), i) == decoding_.end()) break;
      decoded_.wait(lock);  // another thread decodes it; it failed if it is not kept then
    }
    decoding_.push_back(i);
    cv::Mat grey;
    std::string why;  // what the file's reader said
    const auto t0 = std::chrono::steady_clock::now();
    try {
      if (video_.empty()) {
        lock.unlock();
        grey = toGrey(readImageFile(names_.at(i), cv::IMREAD_UNCHANGED, "frame"));
        lock.lock();
      } else {
        grey = videoFrame(videoNumbers_.at(i));
      }
    } catch (const InputError& e) {
      why = e.what();
    } catch (...) {
    }
    if (!lock.owns_lock()) lock.lock();
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    decodeSeconds_ += spent;
    decodeSecondsOnThisThread += spent;
    decoding_.erase(std::find(decoding_.begin(), decoding_.end(), i));
    if (!grey.empty()) {
      if (cache_.size() == kCached) cache_.pop_front();
      cache_.emplace_back(i, grey);
    }
    decoded_.notify_all();
    if (grey.empty())
      throw InputError(!why.empty() ? why
                                    : "Cannot read frame " +
                                          (video_.empty() ? names_[i]
                                                          : video_ + " #" + std::to_string(videoNumbers_[i])) +
                                          ".");
    return grey;
  }

 private:
  // The frame being worked on and the one before, and those read ahead.
  static constexpr std::size_t kCached = 6;

  // Reads on from the last frame read; seeks only to go back or far ahead.
  cv::Mat videoFrame(int number) const {
    if (!capture_.isOpened() || number < next_ || number > next_ + 64) {
      if (!capture_.isOpened()) capture_.open(video_, cv::CAP_FFMPEG);
      if (!capture_.isOpened()) return {};
      if (number != next_) capture_.set(cv::CAP_PROP_POS_FRAMES, double(number));
      next_ = number;
    }
    cv::Mat image;
    while (next_ <= number) {
      if (!capture_.read(image)) return {};
      ++next_;
    }
    return toGrey(image);
  }

  std::vector<std::string> names_;
  std::string video_;
  std::vector<int> videoNumbers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable decoded_;
  mutable std::deque<std::pair<std::size_t, cv::Mat>> cache_;
  mutable std::vector<std::size_t> decoding_;  // frames being decoded
  mutable cv::VideoCapture capture_;
  mutable int next_ = 0;
  mutable double decodeSeconds_ = 0.0;
};

struct Clip {
  FrameReader frames;        // frames[i]: decoded on demand
  std::vector<int> numbers;  // frame number of each
  int width = 0, height = 0;
  std::uint64_t fingerprint = 0;  // of all frames' pixels, in order
  std::string source;             // the pattern or video as given
};

// Ctrl-C while the frames are checked: nothing is written.
struct StoppedWhileReading {};

// Everything the run needs, read and checked before any work.
// Poses here are of the mesh as held (PolyMesh::centre): the given ones
// converted from the file's frame as they are read.
struct Input {
  PolyMesh mesh;
  Pose start;                  // the first frame's
  std::optional<Pose> endPose;  // the last frame's, when given
  Clip clip;
  Intrinsics k;
  int width = 0, height = 0;
  std::map<int, Pose> truth;  // by frame number; empty without --truth
  int truthFrames = 0;        // frames of the clip the truth has
  std::string dir;            // the output folder, with a trailing '/'
  std::string analysisPath;
};

// Reads and checks everything the run needs (see runTrack): the mesh, the
// clip (every frame decoded once), intrinsics, poses, truth, and the
// output folder, made and resolved. Throws InputError, or
// StoppedWhileReading when `stop` is set while the frames are checked.
Input readInput(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop);

}  // namespace ot::track::detail
