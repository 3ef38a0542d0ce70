/*
 * Decides whether a pose fits a frame, and puts the result in words for one frame or a whole run.
 * The edge support is tested first, and the outline's contrast is measured only if that passes.
 * The reason text relies on the same order, reading the fields the judging filled in.
 */
#include "tools/track/lock/frame_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>

#include <opencv2/core.hpp>

#include "tools/track/lock/detail/silhouette.h"

namespace ot::track {

// However small the frame, at least 8 samples are asked for.
int lockMinSamples(int width, int height) {
  return std::max(8, int(std::lround(lockThreshold(width, height, 24.0))));
}

bool supportLocks(const EdgeSupport& support, int width, int height) {
  // Displaced samples count against aligned ones: of 100 samples, 70 aligned and 10 displaced give
  // 60 per cent.
  return support.samples >= lockMinSamples(width, height) && support.percent() >= kLockSupportPct;
}

FrameVerdict judgeFrame(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                        const Pose& pose) {
  FrameVerdict v;
  if (grey.empty() || grey.type() != CV_8UC1)
    throw InputError("The lock verdict needs a non-empty 8-bit grey frame.");
  // Both tests judge the pose on one drawing of its silhouette.
  const lock::detail::PoseSilhouette silhouette =
      lock::detail::poseSilhouette(mesh, k, pose, grey.cols, grey.rows);
  v.support = edgeSupport(grey, mesh, k, pose, silhouette);
  // Set before the early return below, so that why() can tell too few samples from weak support.
  v.fewSamples = v.support.samples < lockMinSamples(grey.cols, grey.rows);
  if (!supportLocks(v.support, grey.cols, grey.rows)) return v;
  v.blank = v.support.blankShare() >= kMostBlankShare;
  v.outline = outlineContrast(grey, mesh, k, pose, silhouette);
  // Reached only with enough support; a blank share or either outline finding still refuses the
  // lock.
  v.locked = !v.blank && !v.outline.beside() && !v.outline.partBeside();
  return v;
}

std::string FrameVerdict::why() const {
  if (locked) return "";
  // The first matching reason wins, so a frame that is both blank and better matched beside its
  // outline reports the outline.
  std::ostringstream out;
  out << std::fixed << std::setprecision(0);
  if (fewSamples)
    out << "too little of the model's edges in the frame to judge";
  else if (outline.beside())
    out << "its outline shows more contrast " << outline.movedByPx << " px off";
  else if (outline.partBeside() && outline.besideAlike)
    out << "stretches apart on its outline show their line beside them, shifted alike";
  else if (outline.partBeside())
    out << outline.stretchesBeside << " stretches of its outline show their line beside them";
  else if (blank)
    out << std::lround(100.0 * support.blankShare())
        << "% of its drawn edges lie where the image shows no line near them";
  else
    out << "edge support under " << kLockSupportPct << "%";
  return out.str();
}

LockReport judgeLock(const std::vector<int>& frameNumbers, const std::vector<bool>& locked) {
  LockReport r;
  // Stops at the end of the shorter list, so frames counts pairs.
  for (std::size_t i = 0; i < locked.size() && i < frameNumbers.size(); ++i) {
    ++r.frames;
    if (i == 0) r.firstLocked = locked[i];
    if (locked[i])
      ++r.locked;
    else
      r.unlocked.push_back(frameNumbers[i]);
  }
  return r;
}

std::string LockReport::text() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << "locked: " << locked << " of " << frames
      << " frames (edge support at least " << kLockSupportPct
      << "%, the outline's contrast greatest where it is drawn)";
  if (!unlocked.empty()) {
    out << "; not locked: frame";
    if (unlocked.size() > 1) out << "s";
    // Names at most ten frames: with 12 unlocked, ten numbers are followed by "and 2 more".
    for (std::size_t i = 0; i < unlocked.size() && i < 10; ++i)
      out << (i ? ", " : " ") << unlocked[i];
    if (unlocked.size() > 10) out << " and " << unlocked.size() - 10 << " more";
  }
  // An empty run has no first frame to blame, hence the test on frames.
  if (frames > 0 && !firstLocked)
    out << "; the first frame already fails: the start pose (or the model) does not fit the image";
  return out.str();
}

}  // namespace ot::track
