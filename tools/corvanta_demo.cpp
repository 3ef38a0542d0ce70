#include <chrono>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <vector>

#include <boost/program_options/value_semantic.hpp>

#include "core/math/geometry_math.h"
#include "core/threading/parallel_for.h"
#include "core/threading/run_parallel.h"
#include "core/utils/base_exception.h"
#include "core/utils/logging.h"
#include "core/utils/module_paths.h"
#include "core/utils/opt_processor.h"
#include "core/utils/progress_callback.h"
#include "core/utils/time_texts.h"

namespace {

void demoException() {
  try {
    throw utils::BaseException("demo: the exception path works");
  } catch (const utils::BaseException& e) {
    std::cout << e.what() << "\n";
  }
}

// Sum of i^2 over [0, count) by a parallel loop with per-index results,
// checked against the closed form.
void demoParallelLoop(std::size_t count) {
  std::vector<std::uint64_t> squares(count);
  cn::threading::parallelFor(count,
                             [&squares](std::size_t i) { squares[i] = std::uint64_t(i) * i; });
  const std::uint64_t sum = std::accumulate(squares.begin(), squares.end(), std::uint64_t{0});
  const std::uint64_t n = count;
  const std::uint64_t expected = n == 0 ? 0 : (n - 1) * n * (2 * n - 1) / 6;
  std::cout << "parallel loop: sum of i^2 for i < " << count << " = " << sum
            << (sum == expected ? " (matches the closed form)" : " (WRONG)") << " on "
            << cn::threading::defaultThreadPool().size() << " pool threads\n";

  // A job that posts jobs and waits for them, on the same pool.
  auto outer = cn::threading::runParallel([] {
    std::vector<cn::threading::SharedFuture<int>> inner;
    for (int k = 1; k <= 4; ++k) inner.push_back(cn::threading::runParallel([k] { return k * k; }));
    int total = 0;
    for (const auto& f : inner) total += f.get();
    return total;
  });
  std::cout << "nested jobs: 1 + 4 + 9 + 16 = " << outer.get() << "\n";
}

void demoProgress() {
  utils::CrossThreadProgressCallback worker;
  utils::ProgressIntervalWrapper secondHalf(worker, 0.5, 1.0);
  secondHalf.setProgressAndCheckAbort(0.5);
  std::cout << "progress: half of the second half reads as " << worker.currentProgress() << "\n";
}

void demoGeometry() {
  const glm::vec3 angles(0.3f, -0.4f, 1.2f);
  const glm::vec3 translation(1.0f, 2.0f, -5.0f);
  const auto [back, t] = math::toEulerAnglesAndTranslation(math::toMat4(angles, translation));
  std::cout << "pose round trip: angles (" << back.x << ", " << back.y << ", " << back.z
            << "), translation (" << t.x << ", " << t.y << ", " << t.z << ")\n";
}

void demoPathsLogAndTime() {
  std::cout << "module: " << utils::getCurrentModulePath() << "\n";
  std::cout << "data path: " << utils::getCurrentDataPath() << "\n";
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::int64_t seconds = utils::toUnixTimestamp(now);
  std::cout << "now: " << seconds << " s since 1970 = "
            << utils::datetimeStr(std::chrono::duration<std::int64_t>(seconds)) << "\n";
  std::cout << "after 2038: "
            << utils::datetimeStr(std::chrono::duration<std::int64_t>(4102444800LL)) << "\n";
  std::cout << "log line (WARN is below the maximum severity and dropped, ERROR is written):\n";
  std::cout.flush();
  CN_LOG_WARN << "this warning is not written";
  CN_LOG_ERROR << "demo: an error record through the log";
}

}  // namespace

// Exercises what is built so far and prints what it did.
int main(int argc, char** argv) {
  utils::OptProcessor options;
  std::size_t count = 1000000;
  options.addOptions()("count,n", boost::program_options::value<std::size_t>(&count),
                       "Indices of the demo's parallel loop");
  const auto [stop, code] = options.process(argc, argv);
  if (stop) return code;

  demoException();
  demoParallelLoop(count);
  demoProgress();
  demoGeometry();
  demoPathsLogAndTime();
  return 0;
}
