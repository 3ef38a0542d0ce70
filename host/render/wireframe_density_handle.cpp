/*
 * Runs the wireframe density calculation in the background and hands the drawing code the latest
 * finished number. An update either starts a job or, while one is running, parks the view in
 * m_pending, where a newer view replaces it; density() collects results and starts the parked job.
 * If camera moves B and C arrive while A is computed, B is dropped and C runs next.
 */
#include "host/render/wireframe_density_handle.h"

#include <future>

#include "core/geo/geo.h"
#include "host/render/render2d_i.h"

namespace cn::render {

WireframeDensityHandle::WireframeDensityHandle(bool restartOnGeometryChange)
    : m_lastGeometryHash(), m_restartOnGeometryChange(restartOnGeometryChange) {}

WireframeDensityHandle::~WireframeDensityHandle() = default;

cn::scene::SceneState WireframeDensityHandle::createState(Render2dI& client) const {
  const double f = client.uiContext().frame();
  const glm::mat4 mvp = client.cameraViewProjMatAt(f) * client.globalTransformationMatAt(f);
  return cn::scene::SceneState(client.singleGeometryHashAt(f), mvp);
}

void WireframeDensityHandle::start(const Job& job) const {
  const WireframeDensityCalculator calculator = m_calculator;
  m_future = cn::threading::runParallel(
      [calculator, job] { return calculator.calcDensity(job.geo, job.mvp, job.box); });
}

void WireframeDensityHandle::startPendingIfIdle() const {
  if (!m_pending) return;
  if (m_future.valid() && !m_future.isReady()) return;
  if (m_future.valid()) {
    try {
      m_cachedDensity = m_future.get();
    } catch (...) {
      // The finished view's error is superseded by the pending view.
    }
  }
  Job job = std::move(*m_pending);
  // Moving out of an optional leaves it engaged, so without the reset the next call would start a
  // job with a null geometry.
  m_pending.reset();
  start(job);
}

void WireframeDensityHandle::makeUpdating(Render2dI& client) {
  const double f = client.uiContext().frame();
  const glm::mat4 mvp = client.cameraViewProjMatAt(f) * client.globalTransformationMatAt(f);
  const DD::Image::Format format = client.imageFormat();
  const math::AABBox<int, false> box{format.x(), format.y(), format.r(), format.t()};
  const DD::Image::Hash hash = client.singleGeometryHashAt(f);

  if (!m_geoHash || *m_geoHash != hash || !m_geo) {
    // A new allocation, not an assignment into the old one, because a running job may still be
    // reading the previous geometry.
    m_geo = std::make_shared<rg::Geo>(client.transformedGeoAt(f));
    m_geoHash = hash;
  }
  const Job job{m_geo, mvp, box};
  const bool running = m_future.valid() && !m_future.isReady();

  if (m_restartOnGeometryChange && hash != m_lastGeometryHash) {
    m_lastGeometryHash = hash;
    m_cachedDensity.reset();
    m_pending.reset();
    start(job);
    return;
  }
  if (running) {
    // update() stores this view's key once this returns, so a later update with the same key does
    // not repeat the request; m_pending is what keeps it alive.
    m_pending = job;
    return;
  }
  m_pending.reset();
  if (m_future.valid()) {
    try {
      m_cachedDensity = m_future.get();
    } catch (...) {
    }
  }
  start(job);
}

double WireframeDensityHandle::density() const {
  startPendingIfIdle();
  if (m_future.valid()) {
    // Without a cached value get() waits for the running job; with one, an unfinished job is left
    // alone and the older value is returned.
    if (m_future.isReady() || !m_cachedDensity) {
      const double value = m_future.get();  // rethrows the computation's error
      m_cachedDensity = value;
      startPendingIfIdle();
      return value;
    }
    return *m_cachedDensity;
  }
  if (m_cachedDensity) return *m_cachedDensity;
  throw std::future_error(std::future_errc::no_state);
}

bool WireframeDensityHandle::computing() const { return m_future.valid() && !m_future.isReady(); }

}  // namespace cn::render
