#include "tools/track/track_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <optional>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "core/threading/claimed_job.h"
#include "tracking/executor/executor.h"
#include "tracking/executor/experimental_postprocessing.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"
#include "tools/track/run_outputs.h"
#include "tools/track/truth_clip.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/precalc.h"

namespace ot::track {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// 8-bit grey of any image OpenCV reads; empty when `image` is.
cv::Mat toGrey(const cv::Mat& image) {
  if (image.empty()) return image;
  cv::Mat grey;
  if (image.channels() == 1) grey = image;
  else cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U, grey.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
  return grey;
}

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

// Seconds this thread spent decoding frames (FrameReader).
thread_local double decodeSecondsOnThisThread = 0.0;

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

class AnalysisClient : public ot::precalc::CalculationClient {
 public:
  AnalysisClient(const Clip& clip, std::ostream& log, bool inPlace, const std::atomic<bool>* stop)
      : clip_(clip), progress_(log, "analysis", inPlace), stop_(stop) {}
  bool onProgress(double fraction, const std::string&) override {
    // fraction: frames handed out over both passes (forward, then backward).
    const int n = int(clip_.frames.size());
    handedOut_ = int(std::lround(fraction * 2.0 * double(n)));
    const bool forward = handedOut_ <= n;
    progress_.update(fraction, std::string(forward ? "forward" : "backward") + " pass, frame " +
                                   std::to_string(forward ? handedOut_ : handedOut_ - n) + " of " +
                                   std::to_string(n));
    return !(stop_ && stop_->load());
  }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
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

// Threads of the work done ahead of the tracking: a frame's edge distances
// and the frames read ahead.
constexpr unsigned kAheadThreads = 2;

// Each frame's edge distances (EdgeDistances), made once: the refinement's
// guard and the frame's row in the results score poses on the same frame.
// Keeps the last two frames'; safe from several threads. A frame's
// distances may be made ahead, on another thread, around a pose predicted
// for it (prepare): the scores are the same wherever and whenever they
// were made, since what is made depends on the frame and that pose alone.
class EdgeMaps {
 public:
  // `pool`: where the distances made ahead are made.
  EdgeMaps(const Clip& clip, cn::threading::ThreadPool& pool) : clip_(clip), pool_(pool) {}
  EdgeMaps(const EdgeMaps&) = delete;
  EdgeMaps& operator=(const EdgeMaps&) = delete;

  // Makes the frame's distances around `pose` and `slackPx` pixels beyond
  // (EdgeDistances::prepare): offered to the pool when `ahead` (and made
  // by the first score if no worker has taken them), else here and now.
  // `mesh` must outlive this. A frame that cannot be read fails its first
  // score.
  void prepare(std::size_t frame, const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
               int slackPx, bool ahead) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = replace(frame);
    e.prepared = true;
    ++prepared_;
    const Clip& clip = clip_;
    auto make = [&clip, &mesh, frame, k, pose, slackPx] {
      auto distances = std::make_shared<EdgeDistances>(clip.frames[frame]);
      distances->prepare(mesh, k, pose, slackPx);
      return distances;
    };
    if (!ahead) {
      e.distances = make();
      return;
    }
    e.pending = cn::threading::ClaimedJob<std::shared_ptr<EdgeDistances>>(std::move(make), pool_);
  }

  // edgeScore of the pose on the frame.
  double score(std::size_t frame, const PolyMesh& mesh, const Intrinsics& k, const Pose& pose) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.frame != frame || !(e.distances || e.pending.valid())) continue;
      if (e.pending.valid()) {
        e.distances = e.pending.get();  // rethrows the frame's read error
        e.pending = {};
      }
      const double score = e.distances->score(mesh, k, pose);
      if (e.prepared && !e.grown && e.distances->transforms() > 1) {
        e.grown = true;
        ++grown_;
      }
      return score;
    }
    Entry& e = replace(frame);
    e.distances = std::make_shared<EdgeDistances>(clip_.frames[frame]);
    return e.distances->score(mesh, k, pose);
  }

  // Frames whose distances were made ahead, and of those, frames where a
  // pose scored later reached beyond them, so that they were grown.
  int prepared() const { return prepared_; }
  int grown() const { return grown_; }

 private:
  struct Entry {
    std::size_t frame = 0;
    std::shared_ptr<EdgeDistances> distances;
    cn::threading::ClaimedJob<std::shared_ptr<EdgeDistances>> pending;
    bool prepared = false, grown = false;
  };

  // The entry for `frame`, in place of the older one (its work ended).
  Entry& replace(std::size_t frame) {
    Entry& e = entries_[next_];
    next_ = 1 - next_;
    e = Entry();
    e.frame = frame;
    return e;
  }

  const Clip& clip_;
  cn::threading::ThreadPool& pool_;
  std::mutex mutex_;
  Entry entries_[2];
  int next_ = 0;
  int prepared_ = 0, grown_ = 0;
};

// The frames for the edge refinement: grey levels in [0, 1] as R = G = B,
// rows bottom up like the analysis images. Judges every refinement by the
// image measure the program prints (edgeScore): a refined pose that scores
// worse than its start is dropped, and the start stands.
class EdgeProvider : public ::tracking::ExperimentalDataProvider {
 public:
  EdgeProvider(const Clip& clip, std::shared_ptr<edges::details::Mesh> mesh, const PolyMesh& polyMesh,
               const Intrinsics& k, const TrackOptions& o, TrackSummary& summary, EdgeMaps& maps,
               cn::threading::ThreadPool& pool, bool lookAhead)
      : clip_(clip), pool_(pool), lookAhead_(lookAhead), mesh_(std::move(mesh)), polyMesh_(polyMesh), k_(k), o_(o),
        summary_(summary), maps_(maps) {}
  std::pair<double, double> edgeTimeLimits() override {
    return o_.edgeHops > 0 ? std::pair{o_.edgeCap, o_.edgeCap}
                           : std::pair{o_.edgeTime, 5.0 * o_.edgeTime};
  }
  std::uint64_t edgeHopBudget() override { return o_.edgeHops; }
  EdgeSearch edgeSearch() override {
    return o_.edgeGaussNewton ? EdgeSearch::GaussNewton : EdgeSearch::BasinHopping;
  }
  bool acceptRefinedPose(int frame, const glm::mat4& solved, const glm::mat4& refined,
                         bool capped) override {
    return judge(frame, fromEngineModel(solved), fromEngineModel(refined), capped);
  }
  bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& image) override {
    cv::Mat_<float> grey;
    if (!loadGreyImageAt(frame, grey)) return false;
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    image = rgb;
    return true;
  }
  // The grey frame as it is: the same levels as through RGB, without the
  // two conversions. Read ahead when prepareFrame asked for it. A frame is
  // read once and every caller gets the same image: the refinement uses
  // the gradient levels made ahead only for the very image they were made
  // of, and makes its own for any other.
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return false;
    if (lookAhead_) {
      readAhead(frame);  // a no-op when it is read or under way
      for (auto& [f, levels] : ahead_)
        if (f == frame) {
          image = levels.get();  // rethrows the frame's read error
          return true;
        }
    }
    if (lastRead_.first != frame || lastRead_.second.empty())
      lastRead_ = {frame, greyLevels(clip_, frame)};
    image = lastRead_.second;
    return true;
  }
  // The frame's edge distances made around the predicted pose, and the
  // next frames read, while the features are solved: on the worker pool
  // with look-ahead, else the distances here and now (the same ones).
  void prepareFrame(int frame, const glm::mat4& predicted, int nextFrame) override {
    if (frame < 0 || frame >= int(clip_.frames.size())) return;
    maps_.prepare(std::size_t(frame), polyMesh_, k_, fromEngineModel(predicted), kPredictionSlackPx,
                  lookAhead_);
    if (!lookAhead_) return;
    readAhead(frame);
    if (nextFrame < 0) return;
    const int step = nextFrame - frame;
    for (int ahead = 0, f = nextFrame; ahead < kFramesAhead; ++ahead, f += step) readAhead(f);
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return mesh_; }

  // How far the refinement may move a given pose: a pose a user gives (by
  // hand or from another tool) is off by a few degrees at most. A search
  // held by no features can run much further where the model leaves out
  // what makes the image's strongest edges (ViSP's castle, without its
  // battlements and stones, is drawn 13 degrees and 41 mm off its given
  // pose, which the sequence's depth frames confirm to 5 mm); a move beyond
  // this reach says the model and the image disagree, not that the pose was
  // that far off, and the given pose stands.
  static constexpr double kKeyReachDeg = 3.0;
  static constexpr double kKeyReachDepth = 0.03;  // of the pose's distance
  // A given pose may be further off than a tracked one: more iterations
  // and a longer reach on the blurred level.
  static constexpr edges::EdgeGaussNewtonOptions kKeyGaussNewton{20, 10, 16.0, 3.0};

  // Refines a keyframe's given pose on its frame (25 times a frame's budget,
  // or time) under the same guard and within the reach above; true when the
  // refined pose stands. `why` says why the given pose stood when the
  // refinement went beyond its reach.
  bool refineKeyPose(int frame, Pose& pose, const glm::mat4& projection, std::string& why) {
    cv::Mat_<float> grey;
    loadGreyImageAt(frame, grey);
    // The edge adjustment reads the frame in its own pixel frame (see
    // edgeImageProjection), as the executor's refinement of later frames does.
    const cn::scene::Mvp mvp{toEngineModel(pose), glm::mat4(1.0f), glm::mat4(1.0f),
                             ::tracking::experimental::edgeImageProjection(projection)};
    Silent progress;
    const edges::EdjustOutcome out =
        o_.edgeGaussNewton
            ? edges::edjustModelGaussNewton(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
                                            nullptr, kKeyGaussNewton)
        : o_.edgeHops > 0
            ? edges::edjustModelWithBudget(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(), {},
                                           progress, nullptr,
                                           edges::EdjustBudget{25 * o_.edgeHops, 25.0 * o_.edgeCap})
            : edges::edjustModelWithOutcome(*mesh_, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(),
                                            {}, progress, nullptr, 25.0 * o_.edgeTime,
                                            125.0 * o_.edgeTime);
    const Pose refined = out.refined ? fromEngineModel(out.model) : pose;
    if (!out.refined || !judge(frame, pose, refined, out.capped)) return false;
    const double turnDeg = rotationDifferenceDeg(pose, refined);
    const double shift = translationDifference(pose, refined) / glm::length(pose.translation);
    if (!(turnDeg <= kKeyReachDeg && shift <= kKeyReachDepth)) {
      std::ostringstream text;
      text << std::setprecision(3) << "the edge refinement moved frame " << clip_.numbers[std::size_t(frame)]
           << "'s given pose by " << turnDeg << " deg and " << 100.0 * shift
           << " % of its distance, beyond the " << kKeyReachDeg << " deg and " << 100.0 * kKeyReachDepth
           << " % a given pose is trusted to be off: the model and the image disagree there, and "
              "the given pose stands";
      why = text.str();
      return false;
    }
    pose = refined;
    return true;
  }

 private:
  class Silent : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double) override { return false; }
  };

  bool judge(int frame, const Pose& start, const Pose& refined, bool capped) {
    ++summary_.edgeRefinements;
    if (capped) ++summary_.edgeCapped;
    const double before = maps_.score(std::size_t(frame), polyMesh_, k_, start);
    const double after = maps_.score(std::size_t(frame), polyMesh_, k_, refined);
    if (after > before) {
      ++summary_.edgeGuardFired;
      return false;
    }
    return true;
  }

  // How far the solved and refined poses of a frame may lie from its
  // predicted pose (pixels at the object's edges, besides the 12 that
  // EdgeDistances adds) and still find the distances made ahead; a pose
  // beyond grows them (EdgeMaps::grown: 1 of ViSP's 29 castle frames, none
  // of the cube's, box's or low-texture clip's). More would only cost the
  // run on one CPU, which makes them too, around the same box.
  static constexpr int kPredictionSlackPx = 8;
  // Frames read ahead of the one being tracked.
  static constexpr int kFramesAhead = 2;

  // The frame's grey levels in [0, 1], rows bottom up.
  static cv::Mat_<float> greyLevels(const Clip& clip, int frame) {
    cv::Mat flipped, grey;
    cv::flip(clip.frames[std::size_t(frame)], flipped, 0);
    flipped.convertTo(grey, CV_32F, 1.0 / 255.0);
    return grey;
  }

  // Offers the frame's reading to the pool unless it is under way (read
  // here when asked for before a worker took it); forgets the oldest frame
  // read ahead.
  void readAhead(int frame) {
    if (frame < 0 || frame >= int(clip_.frames.size())) return;
    for (const auto& [f, levels] : ahead_)
      if (f == frame) return;
    if (ahead_.size() == kFramesAhead + 2) ahead_.pop_front();
    const Clip& clip = clip_;
    ahead_.emplace_back(frame, cn::threading::ClaimedJob<cv::Mat_<float>>(
                                   [&clip, frame] { return greyLevels(clip, frame); }, pool_));
  }

  const Clip& clip_;
  cn::threading::ThreadPool& pool_;  // reads ahead
  bool lookAhead_;
  // Frames read ahead (and the one being tracked): the grey levels, or the
  // frame's read error.
  std::deque<std::pair<int, cn::threading::ClaimedJob<cv::Mat_<float>>>> ahead_;
  // The frame read last without look-ahead.
  std::pair<int, cv::Mat_<float>> lastRead_{-1, cv::Mat_<float>()};
  std::shared_ptr<edges::details::Mesh> mesh_;
  const PolyMesh& polyMesh_;
  Intrinsics k_;
  const TrackOptions& o_;
  TrackSummary& summary_;
  EdgeMaps& maps_;
};

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class TrackClient : public ot::tracking::ExecutorClient {
 public:
  // (frame, result, median reprojection error, lost: the solve failed)
  using WriteFn = std::function<void(int, const ot::tracking::ExecutorResult&, float, bool)>;
  // `keyModels`: the model matrix of each keyframe; other frames ask for the
  // first keyframe's.
  TrackClient(const rg::Geo& geo, const glm::mat4& projection, std::map<int, glm::mat4> keyModels,
              float startFocal, const std::atomic<bool>* stop, WriteFn write)
      : geo_(geo), projection_(projection), keyModels_(std::move(keyModels)),
        startFocal_(startFocal), stop_(stop), write_(std::move(write)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return projection_; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return geo_; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    const auto it = keyModels_.find(frame);
    const glm::mat4& model = it != keyModels_.end() ? it->second : keyModels_.begin()->second;
    a.transforms.push_back(math::toEulerAnglesAndTranslation(model));
    a.projectionScale = startFocal_;
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return !(stop_ && stop_->load()); }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    pending_[frame] = r;
  }
  void onTrackedMetricAt(int frame, float metric) override {
    const auto it = pending_.find(frame);
    if (it == pending_.end()) return;  // the start keyframe
    write_(frame, it->second, metric, false);
    pending_.erase(it);
  }
  void onLostAt(int frame, const ot::tracking::ExecutorResult& r) override {
    write_(frame, r, NAN, true);
  }

 private:
  const rg::Geo& geo_;
  glm::mat4 projection_;
  std::map<int, glm::mat4> keyModels_;
  float startFocal_;
  const std::atomic<bool>* stop_;
  WriteFn write_;
  rg::SceneHolder holder_;
  std::map<int, ot::tracking::ExecutorResult> pending_;
};

}  // namespace

ot::precalc::AnalysisSettings analysisSettingsFor(int width, int height) {
  ot::precalc::AnalysisSettings a;
  const double scale = std::sqrt(double(width) * double(height) / (640.0 * 480.0));
  a.minDistance = std::max(2, int(std::lround(8.0 * scale)));
  a.detectionLevels = -1;
  a.flowWindow = 21;
  a.flowLevels = 3 + (scale > 1.5 ? 1 : 0) + (scale > 3.0 ? 1 : 0);
  a.flowIterations = 30;
  a.flowEpsilon = 0.01f;
  return a;
}

namespace {

namespace fs = std::filesystem;

// "1 frame", "2 frames".
std::string count(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// Everything the run needs, read and checked before any work.
struct Input {
  PolyMesh mesh;
  Clip clip;
  Intrinsics k;
  int width = 0, height = 0;
  std::map<int, Pose> truth;  // by frame number; empty without --truth
  int truthFrames = 0;        // frames of the clip the truth has
  std::string dir;            // the output folder, with a trailing '/'
  std::string analysisPath;
};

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
  checkInFront(in.mesh, o.start);
  if (o.endPose) checkInFront(in.mesh, *o.endPose);
  for (const auto& [pose, which] : {std::pair{&o.start, "start"}, std::pair{o.endPose ? &*o.endPose : nullptr, "end"}}) {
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
    for (const auto& [number, pose] : readTruth(o.truth)) in.truth[number] = pose;
    for (int number : in.clip.numbers) in.truthFrames += int(in.truth.count(number));
    if (in.truthFrames == 0)
      throw InputError("The truth file " + o.truth + " has none of the clip's frames (" +
                       std::to_string(in.clip.numbers.front()) + " to " +
                       std::to_string(in.clip.numbers.back()) + ").");
  }
  // The folder by its physical path, once: the files, the analysis file's
  // reuse check and the messages all name the folder the system writes.
  in.dir = outputFolder(o.outDir) + "/";
  in.analysisPath = o.analysisFile.empty() ? in.dir + "analysis.zip" : o.analysisFile;
  const fs::path analysisFolder = fs::path(in.analysisPath).parent_path();
  if (fs::is_directory(in.analysisPath) ||
      !fs::is_directory(analysisFolder.empty() ? fs::path(".") : analysisFolder))
    throw InputError("Cannot write the analysis file " + in.analysisPath + ".");
  return in;
}

// Files this program writes into its output folder (all but the analysis
// file, which is kept for reuse).
bool isOwnOutput(const std::string& name) {
  if (name == "track.csv" || name == "chart.png" || name == "error.png") return true;
  return isNumberedFile(name, "overlay_", 5, ".png");
}

// The run's outputs as rows come in: the CSV, the summary's rows and errors
// against truth, overlays, the log line of each frame (or the progress),
// the estimated focal length's checks, and the charts; every file staged
// in `files`.
class Outputs {
 public:
  Outputs(const TrackOptions& o, const Input& in, std::ostream& log, TrackSummary& summary,
          EdgeMaps& maps, StagedFiles& files)
      : o_(o), in_(in), log_(log), summary_(summary), maps_(maps), files_(files),
        csv_(files.stage(in.dir + "track.csv")), progress_(log, "tracking", o.progressInPlace) {}

  // The first frame at its given (or refined) pose.
  void first(const Pose& start, bool refined) {
    const Timer timer(*this);
    FrameRow row;
    row.frame = in_.clip.numbers[0];
    row.status = RowStatus::Key;
    row.pose = start;
    row.focal = in_.k.fx;
    row.medianError = 0.0;
    row.edgeScore = maps_.score(0, in_.mesh, in_.k, start);
    judge(row, in_.clip.frames[0], in_.k);
    addError(row);
    csv_.write(row);
    summary_.rows.push_back(row);
    if (wantOverlay(0)) writeOverlay(overlayName(row.frame), in_.clip.frames[0], in_.mesh, in_.k, start);
    if (o_.printFrames) {
      log_ << "frame " << row.frame << "  start pose " << (refined ? "(refined on the edges)" : "(given)");
      logPose(row);
    }
  }

  // Seconds spent writing rows (measures, CSV, overlays, log), frame
  // decoding left out.
  double seconds() const { return seconds_; }

  // One frame after the first (`index` into the clip): CSV, summary, error
  // against truth, overlay, log line. A lost frame has no pose.
  void row(int index, RowStatus status, const Pose& pose, const Intrinsics& kf, double metric,
           double milliseconds) {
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
    std::string outOfView;
    if (status == RowStatus::Tracked) {
      outOfView = poseOutOfView(in_.mesh, kf, pose, in_.width, in_.height);
      if (!outOfView.empty()) {
        row.status = status = RowStatus::Lost;
        progress_.breakLine();
        log_ << "warning: frame " << row.frame << " is lost: " << outOfView << "\n";
      }
    }
    if (status == RowStatus::Lost) {
      row.edgeScore = row.medianError = row.focal = NAN;
      ++summary_.framesLost;
      if (outOfView.empty())
        warnOnce(lostWarned_, "frame " + std::to_string(row.frame) +
                                  " is lost: the tracker's solve failed there (more in the summary)");
    } else {
      row.edgeScore = maps_.score(i, in_.mesh, kf, row.pose);
      if (status == RowStatus::Tracked && !(row.edgeScore < kEdgeScoreCap)) {
        // Not one image edge near any drawn model edge: nothing in the frame
        // confirms the pose.
        outOfView = "no edge of the image lies within " + std::to_string(int(kEdgeScoreCap)) +
                    " px of the model's drawn edges";
        row.status = status = RowStatus::Lost;
        row.edgeScore = row.medianError = row.focal = NAN;
        ++summary_.framesLost;
        progress_.breakLine();
        log_ << "warning: frame " << row.frame << " is lost: " << outOfView << "\n";
      } else {
        judge(row, in_.clip.frames[i], kf);
        if (o_.estimateFocal) checkFocal(row.frame, kf.fx);
        addError(row);
        if (wantOverlay(index))
          writeOverlay(overlayName(row.frame), in_.clip.frames[i], in_.mesh, kf, row.pose);
      }
    }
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
      progress_.update(double(index) / double(frameCount() - 1),
                       "frame " + std::to_string(index) + " of " + std::to_string(frameCount() - 1));
    }
  }

  // The end of the tracking's progress (a line drawn in place ended).
  void endProgress() { progress_.breakLine(); }

  // The warnings of the whole run, into the summary.
  void finish() {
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

  // chart.png, and error.png with truth, of the rows so far.
  void charts() {
    std::vector<int> frames;
    ChartSeries median{"feature error", {}}, edge{"edge score", {}};
    ChartSeries rotation{"rotation error", {}}, translation{"translation error", {}, true};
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

 private:
  // Adds the time of its scope, less the frames it decoded meanwhile, to
  // seconds().
  struct Timer {
    explicit Timer(Outputs& o) : outputs(o), decoded(decodeSecondsOnThisThread), start(Clock::now()) {}
    ~Timer() {
      outputs.seconds_ += ::ot::track::seconds(start, Clock::now()) -
                          (decodeSecondsOnThisThread - decoded);
    }
    Outputs& outputs;
    double decoded;
    Clock::time_point start;
  };
  static constexpr double kFocalBand = 1.5;   // plausible: within this factor of the start value
  static constexpr double kFocalJump = 0.05;  // plausible change between neighbouring frames

  int frameCount() const { return int(in_.clip.frames.size()); }
  bool wantOverlay(int i) const {
    return i == 0 || i == frameCount() - 1 || (o_.overlayEvery > 0 && i % o_.overlayEvery == 0);
  }
  std::string overlayName(int number) const {
    return files_.stage(in_.dir + overlayFileName(number));
  }
  void logPose(const FrameRow& row) { writePoseColumns(log_, row, !in_.truth.empty()); }
  // The lock verdict of the row's pose on its frame.
  void judge(FrameRow& row, const cv::Mat& grey, const Intrinsics& k) {
    const EdgeSupport support = edgeSupport(grey, in_.mesh, k, row.pose);
    row.edgeSupportPct = support.percent();
    row.locked = supportLocks(support, in_.width, in_.height);
  }
  void addError(FrameRow& row) {
    if (in_.truth.empty()) return;
    const auto it = in_.truth.find(row.frame);
    if (it != in_.truth.end()) {
      row.rotationErrorDeg = rotationDifferenceDeg(it->second, row.pose);
      row.translationError = translationDifference(it->second, row.pose);
      const double depth = std::fabs(it->second.translation.z);
      if (depth > 0.0) row.translationErrorPct = 100.0 * row.translationError / depth;
    }
    summary_.rotationErrorDeg.push_back(row.rotationErrorDeg);
    summary_.translationError.push_back(row.translationError);
  }
  static std::string percentText(double share) {
    return std::to_string(int(std::lround(100.0 * share))) + "%";
  }
  std::string band() const {
    std::ostringstream s;
    s << std::fixed << std::setprecision(0) << in_.k.fx / kFocalBand << " to " << in_.k.fx * kFocalBand
      << " px (the start value " << in_.k.fx << " px divided or multiplied by " << std::setprecision(1)
      << kFocalBand << ")";
    return s.str();
  }
  void warnOnce(bool& done, const std::string& text) {
    if (done) return;
    done = true;
    progress_.breakLine();
    log_ << "warning: " << text << "\n";
  }
  void checkFocal(int frame, double focal) {
    const double start = in_.k.fx;
    if (!(focal >= start / kFocalBand && focal <= start * kFocalBand)) {
      if (focalOutside_++ == 0) firstOutside_ = frame;
      warnOnce(outsideWarned_, "the estimated focal length " + std::to_string(int(std::lround(focal))) +
                                   " px at frame " + std::to_string(frame) + " lies outside " + band());
    }
    if (previousFocal_ > 0.0 && std::fabs(focal / previousFocal_ - 1.0) > kFocalJump) {
      if (focalJumps_++ == 0) firstJump_ = frame;
      warnOnce(jumpWarned_, "the estimated focal length jumped from " +
                                std::to_string(int(std::lround(previousFocal_))) + " to " +
                                std::to_string(int(std::lround(focal))) + " px at frame " +
                                std::to_string(frame));
    }
    previousFocal_ = focal;
  }

  const TrackOptions& o_;
  const Input& in_;
  std::ostream& log_;
  TrackSummary& summary_;
  EdgeMaps& maps_;
  StagedFiles& files_;
  CsvWriter csv_;
  ProgressLog progress_;
  double previousFocal_ = 0.0;
  int focalOutside_ = 0, firstOutside_ = 0, focalJumps_ = 0, firstJump_ = 0;
  bool outsideWarned_ = false, jumpWarned_ = false, lostWarned_ = false;
  double seconds_ = 0.0;
};

// The analysis settings: the plug-in's or the frame size's, with the
// options' non-zero fields over them.
ot::precalc::AnalysisSettings chosenSettings(const TrackOptions& o, int width, int height) {
  ot::precalc::AnalysisSettings settings =
      o.pluginAnalysis ? ot::precalc::AnalysisSettings() : analysisSettingsFor(width, height);
  const ot::precalc::AnalysisSettings& chosen = o.analysis;
  if (chosen.minDistance != 0) settings.minDistance = chosen.minDistance;
  if (chosen.detectionLevels != 0) settings.detectionLevels = chosen.detectionLevels;
  if (chosen.flowWindow != 0) settings.flowWindow = chosen.flowWindow;
  if (chosen.flowLevels != 0) settings.flowLevels = chosen.flowLevels;
  if (chosen.flowIterations != 0) settings.flowIterations = chosen.flowIterations;
  if (chosen.flowEpsilon != 0.0f) settings.flowEpsilon = chosen.flowEpsilon;
  return settings;
}

// What an analysis file was made of, as kept in the record beside it.
std::string analysisRecord(const Input& in, const ot::precalc::AnalysisSettings& s) {
  std::ostringstream r;
  char pixels[24];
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

std::string recordPath(const std::string& analysisPath) { return analysisPath + ".txt"; }

// A record's lines by their first word: "frames" -> "6 0 5".
std::map<std::string, std::string> recordFields(const std::string& record) {
  std::map<std::string, std::string> fields;
  std::istringstream in(record);
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    const std::size_t space = line.find(' ');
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
  const std::vector<std::string> w = words(value);
  return w.size() >= 2 ? "frames " + w[w.size() - 2] + " to " + w.back() : "frames " + value;
}

// Why the analysis file cannot serve this clip; empty when it can: its
// record matches, and its header and every entry read.
std::string analysisMismatch(const Input& in, const std::string& record) {
  const std::string& path = in.analysisPath;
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
    if (info != ot::precalc::Info(std::uint64_t(in.width), std::uint64_t(in.height), 0, n - 1))
      return "it covers other frames than its record says";
    for (int f = 0; f < n; ++f) {
      loader.load(f, true);
      loader.load(f, false);
    }
  } catch (const ot::precalc::LoadingException& e) {
    return std::string("it is damaged (") + e.what() + ")";
  }
  return "";
}

// Whether the analysis file there serves as it is, or why it is made anew.
struct AnalysisPlan {
  bool reuse = false;
  std::string why;  // why an existing file is made anew; empty when there is none
};

// Throws InputError for an analysis file the user named (--analysis) that
// does not fit the clip, unless asked to make it anew (--reanalyse): a
// file one names is not replaced unasked. The program's own analysis.zip
// in the output folder is made anew when it does not fit.
AnalysisPlan planAnalysis(const TrackOptions& o, const Input& in, const std::string& record) {
  AnalysisPlan plan;
  if (!fs::exists(in.analysisPath)) return plan;
  if (o.reanalyse) {
    plan.why = "--reanalyse";
    return plan;
  }
  plan.why = analysisMismatch(in, record);
  plan.reuse = plan.why.empty();
  if (!plan.reuse && !o.analysisFile.empty())
    throw InputError("The analysis file " + in.analysisPath + " does not fit this clip: " + plan.why +
                     ". Give --reanalyse to analyse the clip anew into it, or another --analysis file.");
  return plan;
}

// Analyses the clip into the analysis file, staged in `files` (moved into
// place with the run's other files when it ends), or reuses the file there
// as `plan` says. Returns the path the tracking reads the analysis from;
// empty when stopped.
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
  if (stop && stop->load()) {
    summary.analysisStopped = true;
    const int handed = analysisClient.handedOut();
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

// What the tracking modes share: the engine's view of the clip and mesh.
struct Tracking {
  const TrackOptions& o;
  const Input& in;
  const rg::Geo& geo;
  const glm::mat4& projection;
  const ot::tracking::Executor& executor;
  std::ostream& log;
  const std::atomic<bool>* stop;
  TrackSummary& summary;
  Outputs& out;

  int frameCount() const { return int(in.clip.frames.size()); }
  bool stopAsked() const { return stop && stop->load(); }
  // The frame's intrinsics: the solved focal length when it is estimated.
  Intrinsics focalOf(const ot::tracking::ExecutorResult& r) const {
    Intrinsics kf = in.k;
    if (o.estimateFocal && r.projectionScale > 0.0f) {
      kf.fx = r.projectionScale;
      kf.fy = r.projectionScale * float(in.k.fy / in.k.fx);
    }
    return kf;
  }
};

int countRows(const TrackSummary& s, bool lost) {
  return int(std::count_if(s.rows.begin(), s.rows.end(), [&](const FrameRow& r) {
    return (r.status == RowStatus::Lost) == lost;
  }));
}

// One pass forward from the first frame, each frame written as it is solved.
void trackForward(Tracking& t, const Pose& start) {
  const int n = t.frameCount();
  auto last = Clock::now();
  const auto tTrack = last;
  TrackClient client(
      t.geo, t.projection, {{0, toEngineModel(start)}}, float(t.in.k.fx), t.stop,
      [&](int frame, const ot::tracking::ExecutorResult& r, float metric, bool lost) {
        const double ms = 1000.0 * seconds(last, Clock::now());
        const Pose pose = r.transforms.empty() ? Pose() : fromEngineModel(math::toMat4(r.transforms[0]));
        const bool failed = lost || r.transforms.empty();
        t.out.row(frame, failed ? RowStatus::Lost : RowStatus::Tracked, pose, t.focalOf(r), metric, ms);
        last = Clock::now();
      });
  const double decoded = t.in.clip.frames.decodeSeconds(), written = t.out.seconds();
  const ot::tracking::TrackingResult result = t.executor.doTracking(0, n, client, false, false);
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  t.summary.trackingDecodeSeconds = t.in.clip.frames.decodeSeconds() - decoded;
  t.summary.trackingOutputSeconds = t.out.seconds() - written;
  t.summary.stopped = !result.completed || t.stopAsked();
  t.out.endProgress();
}

// One pass of the refine between two keyframes: per frame its model, the
// solve's median reprojection error (infinite where the solve failed) and
// focal length.
struct Pass {
  std::vector<glm::mat4> models;
  std::vector<double> measures;
  std::vector<float> focals;
  std::vector<bool> lost;
};

// Tracks from one keyframe to the other; false when stopped or incomplete.
bool trackPass(Tracking& t, bool forward, const glm::mat4& startModel, const glm::mat4& endModel,
               Pass& pass) {
  const int n = t.frameCount();
  const std::map<int, glm::mat4> keys{{0, startModel}, {n - 1, endModel}};
  pass.models.assign(std::size_t(n), forward ? startModel : endModel);
  pass.models[forward ? std::size_t(n - 1) : 0] = forward ? endModel : startModel;
  pass.measures.assign(std::size_t(n), 0.0);  // keyframes: 0
  pass.focals.assign(std::size_t(n), float(t.in.k.fx));
  pass.lost.assign(std::size_t(n), false);
  int previous = forward ? 0 : n - 1;
  ProgressLog progress(t.log, forward ? "forward pass" : "backward pass", t.o.progressInPlace);
  TrackClient client(t.geo, t.projection, keys, float(t.in.k.fx), t.stop,
                     [&](int frame, const ot::tracking::ExecutorResult& r, float metric, bool lost) {
                       const std::size_t i = std::size_t(frame);
                       const bool failed = lost || r.transforms.empty();
                       // A lost frame keeps its neighbour's pose, never trusted.
                       pass.models[i] = failed ? pass.models[std::size_t(previous)]
                                               : math::toMat4(r.transforms[0]);
                       pass.measures[i] = failed ? HUGE_VAL : double(metric);
                       pass.focals[i] = float(t.focalOf(r).fx);
                       pass.lost[i] = failed;
                       previous = frame;
                       const int done = forward ? frame : n - 1 - frame;
                       progress.update(double(done) / double(n - 1),
                                       "frame " + std::to_string(t.in.clip.numbers[i]));
                     });
  const ot::tracking::TrackingResult r =
      t.executor.doTracking(forward ? 0 : n - 1, forward ? n - 1 : 0, client, true, false);
  progress.breakLine();
  return r.completed && !t.stopAsked();
}

// The passes merged frame by frame where each is trusted (by its median
// reprojection errors), with a smooth hand-over between them; every frame
// after the first written. A frame lost in both passes is lost.
void writeMerged(Tracking& t, const Pass& forward, const Pass& backward, const Pose& endPose) {
  const int n = t.frameCount();
  std::vector<double> qf = forward.measures, qb = backward.measures;
  const double threshold = ot::merging::preprocessMeasures(
      qf, qb, static_cast<unsigned long>(t.in.width) * static_cast<unsigned long>(t.in.height));
  glm::vec3 boxMin(std::numeric_limits<float>::max()), boxMax(-std::numeric_limits<float>::max());
  for (const glm::dvec3& p : t.in.mesh.points) {
    boxMin = glm::min(boxMin, glm::vec3(p));
    boxMax = glm::max(boxMax, glm::vec3(p));
  }
  const std::vector<glm::mat4> merged =
      ot::merging::mergeTransforms({forward.models}, {backward.models}, qf, qb, threshold, boxMin,
                                   boxMax, nullptr)[0];
  std::vector<float> focals(std::size_t(n), float(t.in.k.fx));
  if (t.o.estimateFocal)
    focals = ot::merging::mergeFocalLengths(forward.focals, qf, backward.focals, qb, 0.0, threshold);
  const float aspect = float(t.in.k.fy / t.in.k.fx);
  const double msPerFrame = 1000.0 * t.summary.trackingSeconds / std::max(1, n - 1);
  for (int frame = 1; frame < n; ++frame) {
    const std::size_t i = std::size_t(frame);
    Intrinsics kf = t.in.k;
    kf.fx = focals[i];
    kf.fy = focals[i] * aspect;
    // The pass trusted more at this frame reports its error.
    const double metric = qf[i] >= qb[i] ? forward.measures[i] : backward.measures[i];
    const RowStatus status = frame == n - 1                      ? RowStatus::Key
                             : forward.lost[i] && backward.lost[i] ? RowStatus::Lost
                                                                   : RowStatus::Tracked;
    t.out.row(frame, status, frame == n - 1 ? endPose : fromEngineModel(merged[i]), kf,
              frame == n - 1 ? 0.0 : metric, msPerFrame);
  }
  t.out.endProgress();
}

// The refine between two keyframes: a forward pass from the first frame
// and a backward pass from the last, merged.
void trackBetweenKeys(Tracking& t, const Pose& start, const Pose& endPose) {
  const auto tTrack = Clock::now();
  t.summary.betweenKeys = true;
  const glm::mat4 startModel = toEngineModel(start), endModel = toEngineModel(endPose);
  Pass forward, backward;
  const double decoded = t.in.clip.frames.decodeSeconds();
  const bool completed = trackPass(t, true, startModel, endModel, forward) &&
                         trackPass(t, false, startModel, endModel, backward);
  t.summary.trackingSeconds = seconds(tTrack, Clock::now());
  t.summary.trackingDecodeSeconds = t.in.clip.frames.decodeSeconds() - decoded;
  if (!completed) {
    t.summary.stopped = true;
    return;
  }
  writeMerged(t, forward, backward, endPose);
}

// The run's work once its input is read and its folders taken: the
// analysis, the tracking, every output staged in `files`, and the commit.
TrackSummary trackAndWrite(const TrackOptions& o, const Input& in, const std::string& record,
                           const AnalysisPlan& plan, StagedFiles& files, std::ostream& log,
                           const std::atomic<bool>* stop) {
  TrackSummary summary;
  summary.outDir = in.dir.substr(0, in.dir.size() - 1);
  summary.framesRead = int(in.clip.frames.size());
  summary.width = in.width;
  summary.height = in.height;
  summary.truthFrames = in.truthFrames;
  if (!in.truth.empty() && in.truthFrames < summary.framesRead) {
    summary.warnings.push_back("the truth file " + o.truth + " covers " +
                               std::to_string(in.truthFrames) + " of the clip's " +
                               count(summary.framesRead, "frame") +
                               ": the others have no error against truth");
    log << "warning: " << summary.warnings.back() << "\n";
  }
  // Work done ahead of the tracking: on threads of its own, so that it
  // never holds up the solves' parallel loops on the shared pool; not on
  // one CPU, where it could only take turns with the tracking.
  const bool lookAhead = o.edgeRefine && o.lookAhead && cn::threading::usableProcessors() > 1;
  cn::threading::ThreadPool aheadPool(lookAhead ? kAheadThreads : 0);
  EdgeMaps maps(in.clip, aheadPool);
  Outputs out(o, in, log, summary, maps, files);

  const rg::Geo geo = toGeo(in.mesh);
  const glm::mat4 projection = toEngineProjection(in.k, in.height);
  std::unique_ptr<EdgeProvider> edgeProvider;
  Pose start = o.start;
  Pose endPose = o.endPose ? *o.endPose : o.start;
  bool startRefined = false;
  if (o.edgeRefine) {
    NoProgress progress;
    edgeProvider = std::make_unique<EdgeProvider>(
        in.clip,
        edges::createMesh(geo, rg::FaceIdSet(), progress,
                          edges::details::MeshOptions{o.boundaryEdges, o.occlusion}),
        in.mesh, in.k, o, summary, maps, aheadPool, lookAhead);
    // The given start (and end) pose refined on its frame's edges: the
    // features' surface points come from the start pose, so every later pose
    // inherits its error.
    for (const bool end : {false, true}) {
      if (end && !o.endPose) break;
      std::string why;
      const int key = end ? summary.framesRead - 1 : 0;
      const bool refined = edgeProvider->refineKeyPose(key, end ? endPose : start, projection, why);
      if (!end) startRefined = refined;
      if (refined) summary.keysRefined.push_back(in.clip.numbers[std::size_t(key)]);
      if (!why.empty()) {
        summary.warnings.push_back(why);
        log << "warning: " << why << "\n";
      }
    }
  }
  out.first(start, startRefined);

  const auto finish = [&]() {
    summary.framesTracked = countRows(summary, false);
    summary.edgeMapsPrepared = maps.prepared();
    summary.edgeMapsGrown = maps.grown();
    out.finish();
  };
  const std::string analysis = analyse(o, in, plan, record, files, log, stop, summary);
  if (analysis.empty()) {
    summary.stopped = true;
    finish();
    return summary;
  }

  ot::precalc::Loader loader(analysis);
  const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, in.width, in.height},
                                        rg::FaceIdSet(), o.estimateFocal, false,
                                        ot::tracking::SmoothingCoeffs(), edgeProvider.get());
  Tracking t{o, in, geo, projection, executor, log, stop, summary, out};
  if (o.endPose) trackBetweenKeys(t, start, endPose);
  else trackForward(t, start);
  finish();
  if (summary.stopped) return summary;
  out.charts();
  files.commit();
  return summary;
}

}  // namespace

TrackSummary runTrack(const TrackOptions& o, std::ostream& log, const std::atomic<bool>* stop) {
  Input in;
  try {
    in = readInput(o, log, stop);  // all input is checked before any work
  } catch (const StoppedWhileReading&) {
    TrackSummary stopped;
    stopped.stopped = true;
    return stopped;
  }
  // Every file of the run is staged and moved into place when it ends
  // well, the earlier run's files it does not write again removed then; a
  // run stopped or failed leaves the earlier files as they were. The
  // folder is this run's from here on: another run writing into it is
  // refused here, before any work.
  StagedFiles files;
  files.addSet(in.dir, isOwnOutput);
  const std::string record = analysisRecord(in, chosenSettings(o, in.width, in.height));
  const AnalysisPlan plan = planAnalysis(o, in, record);
  // A named analysis file made anew is staged in its own folder: that
  // folder is this run's from here on too.
  if (!plan.reuse) files.addFolder(fs::path(in.analysisPath).parent_path().string());
  try {
    return trackAndWrite(o, in, record, plan, files, log, stop);
  } catch (const OutputError& e) {
    // A writer names the staged path it was given; the user looks for the
    // file where the run puts it.
    throw OutputError(files.withTargetNames(e.what()));
  }
}

void writePoseColumns(std::ostream& out, const FrameRow& row, bool withTruth) {
  out << "  edge " << std::fixed << std::setprecision(2) << row.edgeScore << " px  support "
      << std::setprecision(0) << row.edgeSupportPct << "%" << (row.locked ? "" : " (not locked)")
      << "  t ("
      << std::setprecision(4) << row.pose.translation.x << ", " << row.pose.translation.y << ", "
      << row.pose.translation.z << ")  focal " << std::setprecision(1) << row.focal;
  if (row.status != RowStatus::Key) out << "  " << std::setprecision(1) << row.milliseconds << " ms";
  if (withTruth) {
    if (std::isfinite(row.rotationErrorDeg))
      out << "  error " << std::setprecision(3) << row.rotationErrorDeg << " deg "
          << std::setprecision(5) << row.translationError;
    else
      out << "  (no truth)";
  }
  out << "\n" << std::defaultfloat;
}

LockReport lockOf(const TrackSummary& s) {
  std::vector<int> numbers;
  std::vector<bool> locked;
  for (const FrameRow& r : s.rows) {
    numbers.push_back(r.frame);
    locked.push_back(r.status != RowStatus::Lost && r.locked);
  }
  return judgeLock(numbers, locked);
}

void writeSummary(std::ostream& out, const TrackSummary& s, const std::string& outDir) {
  std::vector<double> median, edge, support;
  std::vector<int> lost;
  int tracked = 0;
  for (const FrameRow& r : s.rows) {
    if (r.status == RowStatus::Lost) {
      lost.push_back(r.frame);
      continue;
    }
    if (r.status == RowStatus::Tracked) {
      ++tracked;
      if (std::isfinite(r.medianError)) median.push_back(r.medianError);  // unknown: left out
    }
    edge.push_back(r.edgeScore);
    if (std::isfinite(r.edgeSupportPct)) support.push_back(r.edgeSupportPct);  // else not judged
  }
  const int keys = int(s.rows.size()) - tracked - int(lost.size());
  const int first = s.rows.empty() ? 0 : s.rows.front().frame;
  out << std::fixed << std::setprecision(2) << "summary: ";
  if (s.rows.empty()) {
    out << "stopped while the frames were checked; nothing was written\n" << std::defaultfloat;
    return;
  }
  if (s.analysisStopped) {
    out << "stopped during the analysis (" << count(s.analysedForward, "frame") << " of "
        << s.framesRead << " handed to its forward pass";
    if (s.analysedBackward > 0) out << ", " << s.analysedBackward << " to its backward pass";
    out << "; it starts over on the next run); nothing tracked beyond the start frame "
        << first << "\n";
  } else {
    const int automatic = int(s.keysAutomatic.size());
    const int given = keys - automatic;
    out << count(s.framesRead, "frame") << " from frame " << first << ": "
        << count(given, "keyframe") << " at the given pose" << (given == 1 ? "" : "s");
    // With edge refinement a keyframe's row may hold its refined pose.
    const std::vector<int>& refined = s.keysRefined;
    if (!refined.empty() && int(refined.size()) >= given) {
      out << " refined on the image's edges";
    } else if (!refined.empty()) {
      out << ", frame";
      for (std::size_t i = 0; i < refined.size(); ++i) out << (i ? ", " : " ") << refined[i];
      out << "'s refined on the image's edges";
    }
    if (automatic > 0) {
      out << ", " << count(automatic, "automatic keyframe") << " (frame" << (automatic == 1 ? "" : "s");
      for (int i = 0; i < automatic; ++i) out << (i ? ", " : " ") << s.keysAutomatic[std::size_t(i)];
      out << ")";
    }
    out << ", " << tracked << " tracked, " << lost.size() << " lost";
    if (!lost.empty()) {
      out << " (frame" << (lost.size() == 1 ? " " : "s ");
      for (std::size_t i = 0; i < lost.size() && i < 10; ++i) out << (i ? ", " : "") << lost[i];
      out << (lost.size() > 10 ? ", ...)" : ")");
    }
    if (s.stopped) out << "; stopped before the end, after " << s.rows.size() << " of " << s.framesRead << " frames";
    out << "\n";
  }
  if (!median.empty())
    out << "feature error median " << percentile(median, 0.5) << " px, max "
        << percentile(median, 1.0) << " px\n"
        << "  (how far the tracked features lie from where the pose puts them, plus the error\n"
           "  each feature carried over from the frame where it was first found; it grows on\n"
           "  long turns even while the overlays stay aligned: judge the fit by the edge support)\n"
        << (s.betweenKeys ? "  (between two keyframes, each frame's is that of the pass trusted more there)\n"
                          : "");
  if (!edge.empty()) {
    const double edge0 = s.rows.front().edgeScore;
    out << "edge score (mean distance from the drawn model edges to the image's edges) frame "
        << first << " " << edge0 << " px";
    if (edge.size() > 1)
      out << ", median " << percentile(edge, 0.5) << " px, max " << percentile(edge, 1.0) << " px";
    out << "\n";
  }
  if (!support.empty()) {
    out << "edge support (drawn edges on image edges, less those beside them) ";
    const bool firstJudged = std::isfinite(s.rows.front().edgeSupportPct);
    out << std::setprecision(0);
    if (firstJudged) out << "frame " << first << " " << s.rows.front().edgeSupportPct << "%";
    if (support.size() > 1)
      out << (firstJudged ? ", " : "") << "median " << percentile(support, 0.5) << "%, least "
          << percentile(support, 0.0) << "%";
    out << "\n" << std::setprecision(2);
  }
  if (!s.rows.empty()) out << lockOf(s).text() << "\n";
  if (s.edgeRefinements > 0) {
    out << "edge refinement: " << count(s.edgeRefinements, "pose") << " refined; the unrefined pose kept on "
        << s.edgeGuardFired << ", where the refinement scored worse\n";
    if (s.edgeCapped > 0)
      out << "  " << count(s.edgeCapped, "search") << " ended by the safety cap (--edge-cap): "
          << "those poses may differ from run to run\n";
    if (s.edgeMapsPrepared > 0)
      out << "  the image's edge distances made around the predicted pose "
          << (s.betweenKeys ? count(s.edgeMapsPrepared, "time") + ", grown after the solve " +
                                  count(s.edgeMapsGrown, "time")
                            : "on " + count(s.edgeMapsPrepared, "frame") + ", grown after the solve on " +
                                  std::to_string(s.edgeMapsGrown))
          << "\n";
    // The counts are of refinements, not of frames.
    if (s.betweenKeys)
      out << "  (counted per pass: every frame between the two keyframes is refined in each pass)\n";
  }
  const int worked = std::max(1, int(s.rows.size()));
  out << "analysis ";
  if (s.analysisReused) out << "reused";
  else out << s.analysisSeconds << " s";
  if (s.analysisStopped) out << " until the stop";
  else
    out << ", tracking " << s.trackingSeconds << " s, "
        << 1000.0 * (s.analysisSeconds + s.trackingSeconds) / worked << " ms per frame in all";
  // Only what was measured: the session's node decodes and writes on its own.
  std::vector<std::string> parts;
  std::ostringstream part;
  part << std::fixed << std::setprecision(2);
  if (std::isfinite(s.trackingOutputSeconds)) {
    part << "rows scored and written " << s.trackingOutputSeconds << " s";
    parts.push_back(part.str());
    part.str("");
  }
  if (std::isfinite(s.trackingDecodeSeconds)) {
    part << "frames decoded " << s.trackingDecodeSeconds << " s on every thread";
    parts.push_back(part.str());
  }
  if (s.trackingSeconds > 0.0 && !parts.empty()) {
    out << " (of the tracking: " << parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out << "; " << parts[i];
    out << ")";
  }
  out << "\n";
  std::vector<double> rot, trans;
  for (std::size_t i = 0; i < s.rotationErrorDeg.size(); ++i) {
    if (std::isfinite(s.rotationErrorDeg[i])) rot.push_back(s.rotationErrorDeg[i]);
    if (std::isfinite(s.translationError[i])) trans.push_back(s.translationError[i]);
  }
  if (!rot.empty())
    out << std::defaultfloat << std::setprecision(4) << "error against truth over "
        << count(long(rot.size()), "frame") << ": rotation median " << percentile(rot, 0.5)
        << " deg, 95th percentile " << percentile(rot, 0.95) << " deg, max "
        << percentile(rot, 1.0) << " deg; translation median " << percentile(trans, 0.5)
        << ", 95th percentile " << percentile(trans, 0.95) << ", max " << percentile(trans, 1.0)
        << " (mesh units)\n";
  for (const std::string& w : s.warnings) out << "warning: " << w << "\n";
  if (s.stopped) {
    out << std::defaultfloat;
    return;
  }
  out << "results in " << outDir << ": track.csv, chart.png"
      << (s.rotationErrorDeg.empty() ? "" : ", error.png") << ", overlay_*.png";
  if (!s.analysisPath.empty()) out << ", " << s.analysisPath;
  out << "\n" << std::defaultfloat;
}

std::string analysisRecordDifference(const std::string& wanted, const std::string& found) {
  std::map<std::string, std::string> a = recordFields(wanted), b = recordFields(found);
  if (a["kind"] != b["kind"])
    return "its record is not one of this program's (\"" + b["kind"] + "\")";
  const auto framesWithCount = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return framesText(value) + (w.size() == 3 ? " (" + w[0] + ")" : "");
  };
  const auto sizeText = [](const std::string& value) {
    const std::vector<std::string> w = words(value);
    return w.size() == 2 ? w[0] + "x" + w[1] : value;
  };
  std::vector<std::string> parts;
  if (a["frames"] != b["frames"])
    parts.push_back("it was made of " + framesWithCount(b["frames"]) + ", not " +
                    framesWithCount(a["frames"]).substr(7));  // without "frames "
  if (a["size"] != b["size"])
    parts.push_back("it was made of " + sizeText(b["size"]) + " frames, not " + sizeText(a["size"]));
  if (parts.empty() && a["pixels"] != b["pixels"])
    parts.push_back("it was made of other pixels (the same frame numbers and size, other images)");
  if (a["settings"] != b["settings"]) {
    static const char* const kNames[] = {"least corner distance", "corner detection levels",
                                         "flow window",           "flow levels",
                                         "flow iterations",       "flow epsilon"};
    const std::vector<std::string> x = words(a["settings"]), y = words(b["settings"]);
    std::string which;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const std::string here = i < x.size() ? x[i] : "-", there = i < y.size() ? y[i] : "-";
      if (here != there) which += std::string(which.empty() ? "" : ", ") + kNames[i] + " " + there + ", not " + here;
    }
    parts.push_back("it was made with other settings (" + (which.empty() ? b["settings"] : which) + ")");
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

void keepFreedMemoryInProcess() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace ot::track
