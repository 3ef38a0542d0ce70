// Saving and loading a pin storage's text archive with our codec, against
// Boost.Serialization's text archive writing and reading the same layout
// (map of keyframes to vectors of pins). Both produce the same tokens; the
// counter "bytes" shows the text size of each. Checked: our round trip
// gives back the saved pins to the archive's 8 significant digits.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "bench/support/ratios.h"
#include "core/hx/pins_storage.h"

namespace {

constexpr int kPinsPerKeyframe = 12;

struct BoostPin {
  float x = 0, y = 0;
  float w[3] = {0, 0, 0};
  unsigned idx[3] = {0, 0, 0};
  bool enabled = true;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & x & y & w[0] & w[1] & w[2] & idx[0] & idx[1] & idx[2] & enabled;
  }
};

float value(int k, int i, int c) { return 0.37f * static_cast<float>(k * 31 + i * 7 + c) + 0.013f; }

hx::detail::PinsStorage makeStorage(int keyframes) {
  hx::detail::PinsStorage storage;
  for (int k = 0; k < keyframes; ++k)
    for (int i = 0; i < kPinsPerKeyframe; ++i)
      storage.addPin(k, hx::Pin({value(k, i, 0), value(k, i, 1)},
                                hx::SurfacePoint{{0.2f, 0.3f, 0.5f},
                                                 {static_cast<unsigned>(i), 40000u + i, 7u}},
                                i % 3 != 0));
  return storage;
}

std::map<int, std::vector<BoostPin>> makeBoostStorage(int keyframes) {
  std::map<int, std::vector<BoostPin>> storage;
  for (int k = 0; k < keyframes; ++k)
    for (int i = 0; i < kPinsPerKeyframe; ++i) {
      BoostPin pin;
      pin.x = value(k, i, 0);
      pin.y = value(k, i, 1);
      pin.w[0] = 0.2f;
      pin.w[1] = 0.3f;
      pin.w[2] = 0.5f;
      pin.idx[0] = static_cast<unsigned>(i);
      pin.idx[1] = 40000u + i;
      pin.idx[2] = 7u;
      pin.enabled = i % 3 != 0;
      storage[k].push_back(pin);
    }
  return storage;
}

void BM_OursSaveLoad(benchmark::State& state) {
  const hx::detail::PinsStorage storage = makeStorage(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  bool roundTrip = false;
  for (auto _ : state) {
    const std::string text = storage.serialize();
    hx::detail::PinsStorage loaded;
    benchmark::DoNotOptimize(roundTrip = loaded.deserialize(text));
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The archive writes floats with 8 significant digits, as Boost's text
  // archive does: the loaded pins equal the saved ones to that precision
  // (half a unit in the 8th digit), and saving them again gives the same
  // text.
  hx::detail::PinsStorage loaded;
  const std::string text = storage.serialize();
  bool ok = roundTrip && loaded.deserialize(text) && loaded.serialize() == text;
  double worst = 0.0;
  for (const int k : storage.keyframes()) {
    ok = ok && loaded.pinsCount(k) == storage.pinsCount(k);
    for (std::size_t i = 0; ok && i < storage.pinsCount(k); ++i) {
      const hx::Pin a = storage.pin(k, i), b = loaded.pin(k, i);
      ok = ok && a.surfacePoint() == b.surfacePoint() && a.enabled() == b.enabled();
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst, std::abs(static_cast<double>(a.imgPos()[c] - b.imgPos()[c])) /
                                    std::abs(static_cast<double>(a.imgPos()[c])));
    }
  }
  constexpr double kBound = 1e-7;
  ok = ok && worst <= kBound;
  char what[160];
  std::snprintf(what, sizeof what,
                "round trip: largest relative position change %.2g (bound %.0e), rest exact", worst,
                kBound);
  bench::recordCheck("BM_OursSaveLoad", bench::argsOf(state, 1), ok, what);
}

void BM_BoostSaveLoad(benchmark::State& state) {
  const auto storage = makeBoostStorage(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream os;
    {
      boost::archive::text_oarchive ar(os, 0);
      ar << storage;
    }
    const std::string text = os.str();
    std::istringstream is(text);
    std::map<int, std::vector<BoostPin>> loaded;
    {
      boost::archive::text_iarchive ar(is, 0);
      ar >> loaded;
    }
    benchmark::DoNotOptimize(loaded);
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_OursSaveLoad)->Arg(1)->Arg(20)->Arg(500);
BENCHMARK(BM_BoostSaveLoad)->Arg(1)->Arg(20)->Arg(500);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_OursSaveLoad", "BM_BoostSaveLoad");
}
