#pragma once

// Each frame's edge distances for a run, made once and shared by the edge
// refinement's guard and the rows' scores.

#include <cstddef>
#include <memory>
#include <mutex>

#include "core/threading/claimed_job.h"
#include "tools/track/detail/run_input.h"
#include "tools/track/edge_score.h"

namespace ot::track::detail {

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

}  // namespace ot::track::detail
