// The face-model node's face geometry: FaceGeo::geometry() (a copy of the
// model's mesh, the 115 identity arguments applied, the masks combined and
// applied) on the generator's head mesh (3072 points), against a plain
// Eigen dense product of the same displacements added to a copy of the same
// mesh. Both sides alternate, three rounds each; the fastest run of each is
// compared. Single-threaded on both sides.
// Checked: our points equal the peer's to float rounding, and the ratio
// stays within 1.3. geometryHash() at 3k and 30k points: computed from knob
// values alone, so its time must not grow with the mesh (checked: the 30k
// time within 1.5 of the 3k time).
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Core>
#include <boost/make_shared.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/geo.h"
#include "face/model/face_model.h"
#include "face/solver/model_args_animated_storage.h"
#include "facetool/face_geo.h"
#include "facetool/model_args_storage_knobs.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "tools/datagen/face_data_generator.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "FACETOOL_BENCH_DATA_ROOT";

// <root>/<points>/face_data for the two mesh sizes.
std::string dataPath(int points) {
  return std::string(std::getenv(kRootVariable)) + "/" + std::to_string(points);
}

mn::datagen::FaceDataOptions optionsFor(int points) {
  mn::datagen::FaceDataOptions options;
  options.seed = 3;
  options.writeObj = false;
  if (points > 10000) {
    options.rings = 150;
    options.segments = 200;
  }
  return options;
}

class NoNode : public mn::sr::FaceGeoBaseI {
 public:
  DD::Image::Op* op() override { return nullptr; }
  float scale() override { return 1.0f; }
  void showWarning(const std::string&, const std::string&) override {}
  void hideWarning(const std::string&) override {}
};

bool accuracyOk = true;
std::string accuracyText = "not checked";

std::vector<double> arguments(std::size_t count) {
  std::vector<double> args(count);
  for (std::size_t j = 0; j < count; ++j) args[j] = 0.01 * static_cast<double>(j % 13) - 0.05;
  return args;
}

// A FaceGeo with its knobs made outside a node and the arguments loaded
// the way a script loads them, on the face data of one mesh size.
struct Face {
  explicit Face(int points) {
    setenv("CORVANTA_DATA_PATH", dataPath(points).c_str(), 1);
    geo = std::make_unique<FaceGeo>(boost::make_shared<NoNode>());
    DD::Image::Knob_Closure f(nullptr, nullptr, DD::Image::Knob_Closure::Pass::Make);
    geo->processModelKnobs(f);
    args = arguments(geo->faceModel().faceMods().model.argsCount());
    mn::sr::ModelArgsAnimatedStorage storage(args.size(), mn::LATEST_FACE_VERSION.id);
    storage.setModelArgs(args);
    geo->argsKnob()->from_script(storage.serialize().c_str());
  }
  std::unique_ptr<FaceGeo> geo;
  std::vector<double> args;
};

Face& face(int points) {
  static std::map<int, std::unique_ptr<Face>> faces;
  auto& slot = faces[points];
  if (!slot) slot = std::make_unique<Face>(points);
  return *slot;
}

void BM_OursGeometry(benchmark::State& state) {
  Face& f = face(3072);
  rg::Geo out;
  for (auto _ : state) {
    out = f.geo->geometry();
    benchmark::DoNotOptimize(&out);
  }
  state.counters["points"] = static_cast<double>(out.pointsCount());
  state.counters["args"] = static_cast<double>(f.args.size());

  // Against the peer's result: the neutral mesh plus the dense product.
  const mn::FaceModel& model = f.geo->faceModel();
  const mn::model::MWModel& mods = model.faceMods().model;
  const Eigen::Index rows = static_cast<Eigen::Index>(3 * mods.verticesCount());
  const Eigen::Index cols = static_cast<Eigen::Index>(mods.argsCount());
  const Eigen::VectorXd d = Eigen::Map<const Eigen::MatrixXd>(mods.data().data(), rows, cols) *
                            Eigen::Map<const Eigen::VectorXd>(f.args.data(), cols);
  double worst = 0.0;
  const rg::Geo& neutral = model.mesh().geo;
  bool sameSize =
      out.pointsCount() == neutral.pointsCount() && out.facesCount() == neutral.facesCount();
  for (std::size_t v = 0; sameSize && v < out.pointsCount(); ++v)
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(static_cast<double>(out.point(v)[c]) -
                                       (static_cast<double>(neutral.point(v)[c]) +
                                        d[static_cast<Eigen::Index>(3 * v) + c])));
  state.counters["maxDiff"] = worst;
  constexpr double kBound = 1e-4;
  char what[160];
  std::snprintf(what, sizeof what, "max coordinate difference to the peer %.3g (bound %.0e)%s",
                worst, kBound, sameSize ? "" : ", sizes differ");
  accuracyOk = accuracyOk && sameSize && worst <= kBound;
  accuracyText = what;
}

void BM_PeerGeometry(benchmark::State& state) {
  Face& f = face(3072);
  const mn::FaceModel& model = f.geo->faceModel();
  const mn::model::MWModel& mods = model.faceMods().model;
  const Eigen::Index rows = static_cast<Eigen::Index>(3 * mods.verticesCount());
  const Eigen::Index cols = static_cast<Eigen::Index>(mods.argsCount());
  const Eigen::MatrixXd matrix = Eigen::Map<const Eigen::MatrixXd>(mods.data().data(), rows, cols);
  const Eigen::VectorXd args = Eigen::Map<const Eigen::VectorXd>(f.args.data(), cols);
  const rg::Geo& neutral = model.mesh().geo;
  rg::Geo out;
  for (auto _ : state) {
    // A fresh copy, as ours returns one.
    rg::Geo copy = neutral;
    const Eigen::VectorXd d = matrix * args;
    const double* delta = d.data();
    for (glm::vec3& p : copy.points()) {
      p.x += static_cast<float>(delta[0]);
      p.y += static_cast<float>(delta[1]);
      p.z += static_cast<float>(delta[2]);
      delta += 3;
    }
    out = std::move(copy);
    benchmark::DoNotOptimize(&out);
  }
}

void BM_GeometryHash(benchmark::State& state) {
  Face& f = face(static_cast<int>(state.range(0)));
  DD::Image::Hash h;
  for (auto _ : state) {
    h = f.geo->geometryHash();
    benchmark::DoNotOptimize(&h);
  }
  state.counters["points"] = static_cast<double>(f.geo->faceModel().mesh().geo.pointsCount());
}

}  // namespace

// Alternating rounds: ours, the peer, the hash at both sizes.
#define FACE_GEO_ROUND()                                               \
  BENCHMARK(BM_OursGeometry)->Unit(benchmark::kMicrosecond);           \
  BENCHMARK(BM_PeerGeometry)->Unit(benchmark::kMicrosecond);           \
  BENCHMARK(BM_GeometryHash)->Arg(3072)->Unit(benchmark::kNanosecond); \
  BENCHMARK(BM_GeometryHash)->Arg(30000)->Unit(benchmark::kNanosecond)
FACE_GEO_ROUND();
FACE_GEO_ROUND();
FACE_GEO_ROUND();

int main(int argc, char** argv) {
  // The face-model versions info (mask names, point counts) is read from
  // the data directory as it was when the program started: the data is
  // generated first and the program starts again with it.
  if (!std::getenv(kRootVariable)) {
    const std::string root = (fs::temp_directory_path() / "corvanta_facetool_bench").string();
    for (const int points : {3072, 30000}) {
      const std::string dir = root + "/" + std::to_string(points) + "/face_data";
      if (!fs::exists(dir + "/mn_mods103.dat"))
        mn::datagen::generateFaceData(dir, optionsFor(points));
    }
    setenv(kRootVariable, root.c_str(), 1);
    setenv("CORVANTA_DATA_PATH", (root + "/3072").c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }

  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool geometryOk =
      bench::checkRatio("FaceGeo::geometry (copy, 115 arguments, masks) / Eigen product + copy",
                        times, "BM_OursGeometry", "BM_PeerGeometry", 1.3);
  std::printf("accuracy: %s%s\n", accuracyText.c_str(), accuracyOk ? "" : "  FAILED");
  const bool hashOk = bench::checkRatio("geometryHash at 30000 points / at 3072 points", times,
                                        "BM_GeometryHash/30000", "BM_GeometryHash/3072", 1.5);
  return bench::exitStatus(geometryOk && accuracyOk && hashOk);
}
