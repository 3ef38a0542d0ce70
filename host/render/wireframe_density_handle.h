#pragma once

#include <memory>
#include <optional>

#include <glm/mat4x4.hpp>

#include "core/render/aabbox.h"
#include "core/scene/mvp.h"
#include "core/scene/wireframe_density.h"
#include "core/threading/run_parallel.h"
#include "host/render/state_watcher.h"

class Render2dI;

namespace cn::render {

// The on-screen density of a node's wireframe at the current frame (edge
// pixels per pixel of the rows they span, see WireframeDensityCalculator),
// computed on the default worker pool while the viewer goes on drawing.
// Its key is the geometry hash and model-view-projection at the UI frame.
//
// One computation runs at a time. A view change while one runs is
// remembered (the latest one only) and started as soon as the running one
// is found finished, by density() or the next update. With
// restartOnGeometryChange, a new geometry hash drops the cached density and
// starts at once (the superseded task finishes on the pool, unused).
//
// density() returns the newest finished value; it blocks only when no
// value exists yet for the current geometry. Drawing thread only; the task
// owns copies of its inputs and may outlive the handle.
class WireframeDensityHandle : public StateWatcher<cn::scene::SceneState, Render2dI&> {
 public:
  explicit WireframeDensityHandle(bool restartOnGeometryChange);
  ~WireframeDensityHandle() override;

  // Throws std::future_error (no_state) before any computation; rethrows
  // an error raised by the computation.
  double density() const;
  bool computing() const;

 protected:
  void makeUpdating(Render2dI& client) override;
  cn::scene::SceneState createState(Render2dI& client) const override;

 private:
  struct Job {
    std::shared_ptr<rg::Geo> geo;
    glm::mat4 mvp{1.0f};
    ::math::AABBox<int, false> box;
  };
  void start(const Job& job) const;
  void startPendingIfIdle() const;

  WireframeDensityCalculator m_calculator;
  DD::Image::Hash m_lastGeometryHash;
  // The geometry copy of the newest view, shared by its jobs while the
  // hash stays the same.
  std::shared_ptr<rg::Geo> m_geo;
  std::optional<DD::Image::Hash> m_geoHash;
  mutable cn::threading::SharedFuture<double> m_future;
  mutable std::optional<Job> m_pending;
  mutable std::optional<double> m_cachedDensity;
  bool m_restartOnGeometryChange;
};

}  // namespace cn::render
