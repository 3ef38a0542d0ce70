/*
 * Compares the density that a wireframe handle computes in the background with one calculated
 * directly for the same node. The tests pass a FakeRender2d node to update() and read the result
 * through density(), which may have to wait. Where a computation must still be running at a known
 * point, a PoolBlocker first occupies the default thread pool, so that later jobs queue up until
 * release() or the destructor.
 */
#include "host/render/wireframe_density_handle.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "core/threading/thread_pool.h"
#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

// Holds every worker of the default pool until released, so that a
// computation posted meanwhile is deterministically still running.
class PoolBlocker {
 public:
  PoolBlocker() : state_(std::make_shared<State>()) {
    auto& pool = cn::threading::defaultThreadPool();
    // Each blocked job keeps its worker, so as many jobs as workers fill the pool. Waiting on the
    // condition variable gives up the mutex, which lets the next job count itself.
    for (unsigned i = 0; i < pool.size(); ++i)
      pool.post([state = state_] {
        std::unique_lock<std::mutex> lock(state->m);
        ++state->waiting;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->released; });
      });
    // Returning before all jobs have counted themselves would leave a worker free to run the
    // computation under test.
    std::unique_lock<std::mutex> lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->waiting == static_cast<int>(pool.size()); });
  }
  ~PoolBlocker() { release(); }
  void release() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  // Shared with the blocking jobs, which may wake after the blocker is gone.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

double directDensity(const FakeRender2d& n) {
  cn::render::WireframeDensityCalculator calc;
  return calc.calcDensity(std::make_shared<rg::Geo>(n.geo), n.projection * n.view * n.model,
                          math::AABBox<int, false>{0, 0, kWidth, kHeight});
}

FakeRender2d squareNode() {
  FakeRender2d n;
  n.geo = cubeGeo();
  n.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
  return n;
}

TEST(WireframeDensityHandle, FirstDensityWaitsForTheComputation) {
  FakeRender2d n = squareNode();
  cn::render::WireframeDensityHandle h(false);
  // Before the first update() there is nothing to wait for, so the call has to throw instead of
  // blocking.
  EXPECT_THROW(h.density(), std::future_error);
  h.update(n);
  EXPECT_DOUBLE_EQ(h.density(), directDensity(n));
  EXPECT_GT(h.density(), 0.0);
}

TEST(WireframeDensityHandle, GeometryOutsideTheImageHasDensityZero) {
  FakeRender2d n = squareNode();
  n.model = glm::translate(glm::mat4(1.0f), glm::vec3(100, 0, -10));
  cn::render::WireframeDensityHandle h(true);
  h.update(n);
  EXPECT_EQ(h.density(), 0.0);
}

TEST(WireframeDensityHandle, ViewChangesWhileComputingUseTheCachedValueThenTheLatestView) {
  FakeRender2d n = squareNode();
  cn::render::WireframeDensityHandle h(false);
  h.update(n);
  const double first = h.density();

  // Must come after the first density(): with the pool already blocked, that call would wait for a
  // job that cannot start.
  PoolBlocker blocker;
  n.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -20));  // camera moves
  h.update(n);
  EXPECT_TRUE(h.computing());
  EXPECT_EQ(h.density(), first);  // never waits once a value exists
  n.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5));
  h.update(n);  // remembered, not started
  EXPECT_EQ(h.density(), first);
  blocker.release();

  // The running view finishes, then the latest one is started and used.
  const double latest = directDensity(n);
  // density() no longer waits here, so the test polls, for at least two seconds before giving up.
  for (int i = 0; i < 2000 && h.density() != latest; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_DOUBLE_EQ(h.density(), latest);
  EXPECT_NE(latest, first);
}

TEST(WireframeDensityHandle, RestartingHandleWaitsForANewGeometry) {
  FakeRender2d n = squareNode();
  cn::render::WireframeDensityHandle h(true);
  h.update(n);
  h.density();
  n.geo = squareGeo();
  n.geometryHash = DD::Image::Hash(43);
  h.update(n);
  // Read once without polling: returning the cube's old value here would fail, so the handle has
  // to wait for the square.
  EXPECT_DOUBLE_EQ(h.density(), directDensity(n));
}

TEST(WireframeDensityHandle, NonRestartingHandleKeepsTheOldGeometryWhileComputing) {
  FakeRender2d n = squareNode();
  cn::render::WireframeDensityHandle h(false);
  h.update(n);
  const double cube = h.density();
  {
    // The inner scope ends the blocking before the handle, declared outside it, is destroyed.
    PoolBlocker blocker;
    n.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -12));
    h.update(n);
    n.geo = squareGeo();
    n.geometryHash = DD::Image::Hash(43);
    h.update(n);
    EXPECT_EQ(h.density(), cube);
  }
}

}  // namespace
}  // namespace rendertest
