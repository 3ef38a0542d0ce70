/*
 * Feeds the test host's nodes from a clip, a mesh and a calibrated camera, and carries out two
 * user actions on a node: keying a pose and answering the analysis prompt. A clip is either read
 * from disk through a small cache or held in memory; both constructors check every frame's size
 * and fold its pixels into one fingerprint, so later reads rely on a single size. The image
 * functions share ownership of the clip and convert each frame on request. Clip rows run from the
 * top and host rows from the bottom, so the images and the camera's principal point are flipped
 * together; changing one alone would misalign mesh and picture.
 */
#include "tools/session/sources.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/math/geometry_math.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/FakePython.h"
#include "tools/track/pose_geometry.h"

namespace ot::session {
namespace {

// Limit on decoded frames held for a clip read from disk.
constexpr std::size_t kCached = 4;

cv::Mat readGrey(const std::string& path) {
  return ot::track::readImageFile(path, cv::IMREAD_GRAYSCALE, "frame");
}

}  // namespace

// 64-bit FNV-1a over the size and every 4th byte of every 2nd row.
void ClipFrames::addToFingerprint(const cv::Mat& grey) {
  // Continues from the previous frame's state, so the order of the frames counts as well as their
  // content.
  std::uint64_t h = fingerprint_;
  const auto add = [&h](unsigned char b) { h = (h ^ b) * 0x100000001b3ULL; };
  // Shifting the bytes out, lowest first, gives the same hash on any byte order: a width of 640
  // adds 128, 2, 0, 0.
  for (int v : {grey.cols, grey.rows})
    for (int k = 0; k < 4; ++k) add(static_cast<unsigned char>(v >> (8 * k)));
  // Samples about one pixel in eight; a change confined to skipped pixels leaves the fingerprint
  // as it was.
  for (int y = 0; y < grey.rows; y += 2) {
    const unsigned char* row = grey.ptr<unsigned char>(y);
    for (int x = 0; x < grey.cols; x += 4) add(row[x]);
  }
  fingerprint_ = h;
}

// Decodes every frame once to check and hash it but keeps none; grey() reads them again on demand.
ClipFrames::ClipFrames(const std::string& pattern, int first, int last)
    : pattern_(pattern), first_(first) {
  if (last < first) throw ot::track::InputError("The frame range of " + pattern + " is empty.");
  for (int n = first; n <= last; ++n) {
    const std::string file = pattern_.name(n);
    // With an error code the check does not throw; a path that cannot be queried counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      if (n == first)
        throw ot::track::InputError(ot::track::missingFirstFrameMessage(pattern_, n, ""));
      throw ot::track::InputError("Missing frame " + file + ".");
    }
    const cv::Mat g = readGrey(file);
    addToFingerprint(g);
    if (n == first) {
      width_ = g.cols;
      height_ = g.rows;
    } else if (g.cols != width_ || g.rows != height_) {
      throw ot::track::InputError("Frame " + file + " differs in size from the first frame.");
    }
  }
  count_ = std::size_t(last - first + 1);
}

ClipFrames::ClipFrames(std::vector<cv::Mat> grey) : memory_(std::move(grey)) {
  if (memory_.empty()) throw ot::track::InputError("The clip has no frames.");
  width_ = memory_[0].cols;
  height_ = memory_[0].rows;
  for (const cv::Mat& g : memory_) {
    if (g.type() != CV_8UC1 || g.cols != width_ || g.rows != height_)
      throw ot::track::InputError("The clip's frames must be 8-bit grey of one size.");
    addToFingerprint(g);
  }
  count_ = memory_.size();
}

std::string ClipFrames::name(int frame) const {
  return memory_.empty() ? pattern_.name(frame) : "frame " + std::to_string(frame);
}

// Gives an empty image outside the clip. The result shares its pixels with the cache or the stored
// clip, so callers must not write into it.
cv::Mat ClipFrames::grey(int frame) const {
  if (frame < first() || frame > last()) return {};
  if (!memory_.empty()) return memory_[std::size_t(frame - first_)];
  // Held through the decoding too, so threads asking for the same frame do not read it twice.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [n, image] : cache_)
    if (n == frame) return image;
  cv::Mat g = readGrey(pattern_.name(frame));
  // Drops the frame loaded longest ago, even if just used: after 1, 2, 3, 4, loading 5 drops 1.
  if (cache_.size() == kCached) cache_.pop_front();
  cache_.emplace_back(frame, g);
  return g;
}

cv::Mat ClipFrames::hostImage(double frame) const {
  // Frame 12.7 shows 12, and times outside the clip hold its first or last frame, so grey() is
  // never asked for a missing one.
  const int n = std::clamp(int(std::floor(frame)), first(), last());
  cv::Mat flipped, f, rgb;
  cv::flip(grey(n), flipped, 0);
  flipped.convertTo(f, CV_32F, 1.0 / 255.0);
  cv::cvtColor(f, rgb, cv::COLOR_GRAY2RGB);
  return rgb;
}

ndk::testing::ImageFunction clipImages(std::shared_ptr<const ClipFrames> clip) {
  return [clip](double frame) { return clip->hostImage(frame); };
}

ndk::testing::ImageFunction opaqueClipImages(std::shared_ptr<const ClipFrames> clip) {
  return [clip](double frame) {
    const cv::Mat rgb = clip->hostImage(frame);
    cv::Mat alpha(rgb.size(), CV_32FC1, cv::Scalar(1.0f)), rgba;
    cv::merge(std::vector<cv::Mat>{rgb, alpha}, rgba);
    return rgba;
  };
}

ndk::testing::TestGeometry meshGeometry(const ot::track::PolyMesh& mesh, bool fans) {
  ndk::testing::TestGeometry g;
  g.points.reserve(mesh.points.size());
  for (const glm::dvec3& p : mesh.points) g.points.emplace_back(p);
  for (const auto& face : mesh.faces) {
    if (!fans) {
      g.faces.emplace_back(face.begin(), face.end());
      continue;
    }
    // A fan around the first corner: a quad 0 1 2 3 becomes 0 1 2 and 0 2 3. Faces of fewer than
    // three corners give nothing.
    for (std::size_t i = 1; i + 1 < face.size(); ++i) g.faces.push_back({face[0], face[i], face[i + 1]});
  }
  return g;
}

ndk::testing::TestCamera calibratedCamera(const ot::track::Intrinsics& k, int width, int height,
                                          const ot::track::ClipPlanes& planes) {
  // Measures cy from the bottom row: with height 1080, 500 becomes 579.
  return ndk::testing::pinholeCamera(k.fx, k.fy, k.cx, double(height - 1) - k.cy,
                                     DD::Image::Format(width, height), planes.near, planes.far);
}

// Rotation first, in radians, then translation.
std::pair<glm::vec3, glm::vec3> globalTransformOf(const ot::track::Pose& pose) {
  return math::toEulerAnglesAndTranslation(ot::track::toEngineModel(pose));
}

void keyPoseOnToolbar(ndk::testing::TestHost& host, ndk::testing::NodeRef node, int frame,
                      const ot::track::Pose& pose) {
  host.setFrame(frame);
  const auto [rotation, translation] = globalTransformOf(pose);
  for (int c = 0; c < 3; ++c) {
    host.setValue(node, "rotate", glm::degrees(double(rotation[c])), {}, c);
    host.setValue(node, "translate", double(translation[c]), {}, c);
  }
  // Pressed last, once all six values are entered.
  host.metaKey(node, ndk::testing::TestHost::MetaKey::Add, frame);
}

void answerAnalysisPrompt(ndk::testing::TestHost& host,
                          std::function<std::string(ndk::testing::NodeRef)> answer) {
  // The handler keeps a reference to the host, which must outlive it, but its own copy of the
  // answer function.
  host.python().on("_corvanta_run_analysis", [&host, answer](const std::string&,
                                                             const std::smatch&) {
    using Result = ndk::testing::FakePython::Result;
    const ndk::testing::NodeRef node = host.thisNode();
    if (node == nullptr) return Result{false, "NameError: no node is running this script"};
    std::string text;
    if (answer) {
      text = answer(node);
    } else {
      // The default: the bg input's range (the project's when it has none).
      int first = 1, last = 100;
      if (ndk::testing::NodeRef source = node->input(0)) {
        try {
          first = int(host.knob(source, "first_frame")->get_value());
          last = int(host.knob(source, "last_frame")->get_value());
        } catch (const ndk::testing::HostError&) {
          // A source without a frame range: the project's.
        }
      }
      text = std::to_string(first) + "-" + std::to_string(last);
    }
    std::vector<int> frames;
    if (text.empty() || !ndk::testing::parseFrameRanges(text, frames) || frames.empty())
      return Result{true, ""};  // cancelled, or no frame: the script ends quietly
    // Only the extremes are kept: an answer covering 1-10 and 20-30 sets 1 and 30. The check above
    // guarantees there is an element to point to.
    const auto [lo, hi] = std::minmax_element(frames.begin(), frames.end());
    host.knob(node, "_analysis_first_frame")->set_value(*lo);
    host.knob(node, "_analysis_last_frame")->set_value(*hi);
    host.pressFromScript(node, "_run_analysis");
    return Result{true, ""};
  });
}

}  // namespace ot::session
