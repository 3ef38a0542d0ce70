// Face-model loading (cold and cached) and applying the 115-argument
// face-building model to its mesh, against a plain Eigen matrix-vector
// product of the same size in the same program. Checked: our applied
// points equal the neutral points plus the peer's product, to float rounding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include "bench/support/ratios.h"
#include "tools/datagen/face_data_generator.h"
#include "face/model/face_model.h"

namespace {

// The generator's full-size data, written once per run.
const std::string& faceDataDir() {
  // The generator runs on the first call only. The benchmarks call this before their loops, which
  // keeps the writing of the files out of the timings.
  static const std::string dir = [] {
    const std::string path =
        (std::filesystem::temp_directory_path() / "corvanta_face_model_bench").string();
    mn::datagen::generateFaceData(path);
    return path;
  }();
  return dir;
}

const mn::FaceModelVersion& version() { return mn::LATEST_FACE_VERSION; }

std::vector<double> arguments(std::size_t count) {
  std::vector<double> args(count);
  // Repeats 13 values from -0.05 to 0.07 in steps of 0.01, so both signs occur: index 0 gives
  // -0.05, 12 gives 0.07 and 13 gives -0.05 again.
  for (std::size_t j = 0; j < count; ++j) args[j] = 0.01 * static_cast<double>(j % 13) - 0.05;
  return args;
}

void BM_LoadCold(benchmark::State& state) {
  const std::string& dir = faceDataDir();
  for (auto _ : state) {
    // No handle survives the iteration, so every request reads the files.
    const mn::FaceModel model = mn::FaceModel::instance(version(), dir);
    // The model goes out of scope here, so releasing it is part of the measured time.
    benchmark::DoNotOptimize(&model.mesh());
  }
}

void BM_LoadCached(benchmark::State& state) {
  const std::string& dir = faceDataDir();
  // Keeps one handle alive through the loop, so the requests below find the model already loaded.
  // Without it each iteration would be a cold load.
  const mn::FaceModel holder = mn::FaceModel::instance(version(), dir);
  for (auto _ : state) {
    const mn::FaceModel model = mn::FaceModel::instance(version(), dir);
    benchmark::DoNotOptimize(&model.mesh());
  }
}

void BM_OursApply(benchmark::State& state) {
  const mn::FaceModel model = mn::FaceModel::instance(version(), faceDataDir());
  const mn::model::MWModel& mods = model.faceMods().model;
  const std::vector<double> args = arguments(mods.argsCount());
  // A private copy, since apply writes into the geometry it is given. It goes through many
  // applications in the loop, which is why the check below begins with a new copy.
  rg::Geo geo = model.geo().geo;
  for (auto _ : state) {
    mods.apply(args, geo);
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(geo.pointsCount());
  state.counters["args"] = static_cast<double>(mods.argsCount());
  // One application to the neutral mesh against neutral + the peer's
  // product: equal to float rounding.
  rg::Geo once = model.geo().geo;
  mods.apply(args, once);
  // The model data is read in place as a column-major matrix: one column per argument, three rows
  // per vertex. The y displacement of vertex 2 is therefore row 3 * 2 + 1 = 7 of the product.
  const Eigen::Index rows = static_cast<Eigen::Index>(3 * mods.verticesCount());
  const Eigen::Index cols = static_cast<Eigen::Index>(mods.argsCount());
  const Eigen::VectorXd d = Eigen::Map<const Eigen::MatrixXd>(mods.data().data(), rows, cols) *
                            Eigen::Map<const Eigen::VectorXd>(args.data(), cols);
  double worst = 0.0;
  // Needs the geometry to have no more points than the model has vertices, as d holds three rows
  // for each model vertex.
  for (std::size_t v = 0; v < once.pointsCount(); ++v)
    for (int c = 0; c < 3; ++c) {
      const double expected = static_cast<double>(model.geo().geo.point(v)[c]) +
                              d[static_cast<Eigen::Index>(3 * v) + c];
      worst = std::max(worst, std::abs(static_cast<double>(once.point(v)[c]) - expected));
    }
  state.counters["maxDiff"] = worst;
  constexpr double kBound = 1e-4;
  char what[120];
  std::snprintf(what, sizeof what, "max coordinate difference to neutral + peer product %.3g (bound %.0e)",
                worst, kBound);
  bench::recordCheck("BM_OursApply", "", worst <= kBound, what);
}

void BM_PeerApply(benchmark::State& state) {
  const mn::FaceModel model = mn::FaceModel::instance(version(), faceDataDir());
  const mn::model::MWModel& mods = model.faceMods().model;
  const Eigen::Index rows = static_cast<Eigen::Index>(3 * mods.verticesCount());
  const Eigen::Index cols = static_cast<Eigen::Index>(mods.argsCount());
  // Copies the data into Eigen's own storage before timing, so the peer multiplies ordinary Eigen
  // objects instead of mapped memory.
  const Eigen::MatrixXd matrix = Eigen::Map<const Eigen::MatrixXd>(mods.data().data(), rows, cols);
  const std::vector<double> a = arguments(mods.argsCount());
  const Eigen::VectorXd args = Eigen::Map<const Eigen::VectorXd>(a.data(), cols);
  for (auto _ : state) {
    // The result vector is new in each iteration, so its allocation is timed along with the
    // product. Adding the neutral points is not part of this side.
    Eigen::VectorXd d = matrix * args;
    benchmark::DoNotOptimize(d.data());
  }
}

BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OursApply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerApply)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Only the two apply benchmarks form a ratio; the loading times stand alone.
  return bench::runAndPrintRatios(argc, argv, "BM_OursApply", "BM_PeerApply");
}
