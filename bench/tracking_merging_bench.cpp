// Merging a refine of 10,000 frames of a 30-bone rig: the global transform
// (with the centring fix: the rig's origin lies below its box) and 30 bone
// transforms, beside a plain Eigen loop doing the same blend.
//
// Input: one smooth true trajectory per transform; the forward pass drifts
// (a turn and a slide growing per frame) after frame K, the backward pass
// with the mirrored drift before frame J. The per-frame measure of both
// passes is the RMS pixel error of the global transform's object points
// (the keyframes 0), as the executor reports it.
//   /0 drifting passes: K = 3000, J = 7000, the passes hand over where
//      their errors cross the trusted error (a window of a few frames);
//   /1 passes trusted throughout (drift below the trusted error): the
//      window spans the whole range, every frame of every transform blends.
//
// Ours: preprocessMeasures (absolute, 1920 x 1080) and mergeTransforms, the
// refine command's path, in float (glm::mat4).
// Peer: the same steps (qualities, running minima, window and widening,
// quality-weighted bends, smoothed share weights, centring) as plain loops
// over Eigen double quaternions and vectors: bends by AngleAxis on the
// object's side, blends by slerp and lerp. Timed on the same job as ours,
// from the same matrices to matrices: its input turned into quaternions and
// vectors, the merge, and its output turned back. One thread on both
// sides.
// Printed: both times and their ratio; our largest deviation from the peer
// (rotation in degrees, translation in scene units); and against the truth,
// per frame of the global transform, how much worse than the better pass
// the merged pose is at worst (pixels; it must stay under the trusted error
// t = 2.73 px) and the mean errors. Goal: ours no slower than the peer
// measured in the same run; FAILED when the goal or an accuracy bound is
// missed.
//
// The goal is that ratio, not a time: on another machine, or beside other
// work, both sides take longer alike (ours 70-76 ms and the peer 69-72 ms
// on one idle 8-core machine, 28-34 ms and 22-28 ms on another), so a time
// alone would say nothing about our code. Both sides do the whole job from
// the same input to the same kind of output.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"

namespace {

constexpr std::size_t kFrames = 10000;
constexpr std::size_t kBones = 30;
constexpr std::size_t kTransforms = kBones + 1;
constexpr unsigned long kPixels = 1920ul * 1080ul;
constexpr double kPxPerUnit = 200.0;
// Ours at most this times the peer's time (see the header).
constexpr double kRatioGoal = 1.0;

// A fixed pseudo-random sequence, the same on every machine.
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(s >> 11) * 0x1.0p-53;
  }
  float in(float lo, float hi) { return lo + float(next()) * (hi - lo); }
  glm::vec3 vec(float lo, float hi) { return {in(lo, hi), in(lo, hi), in(lo, hi)}; }
};

using Series = std::vector<glm::mat4>;

struct Input {
  std::vector<Series> truth, forward, backward;  // [transform][frame]
  std::vector<double> measuresF, measuresB;      // pixels
  glm::vec3 boxMin{-0.4f, 0.1f, -0.3f}, boxMax{0.4f, 1.9f, 0.3f};
  std::vector<glm::vec3> points;  // in the box
};

double errorPx(const glm::mat4& a, const glm::mat4& b, const std::vector<glm::vec3>& points) {
  double sum = 0.0;
  for (const glm::vec3& p : points) {
    const glm::vec3 d = math::transform(p, a) - math::transform(p, b);
    sum += glm::dot(d, d);
  }
  return kPxPerUnit * std::sqrt(sum / double(points.size()));
}

Input makeInput(bool trustedThroughout) {
  Input in;
  Lcg rng{777};
  const glm::vec3 centre = (in.boxMin + in.boxMax) * 0.5f;
  for (int i = 0; i < 16; ++i) in.points.push_back(centre + rng.vec(-0.4f, 0.4f));
  const std::size_t K = trustedThroughout ? 0 : 3000;
  const std::size_t J = trustedThroughout ? kFrames - 1 : 7000;
  // Per frame; the trusted error is 2.73 px, at 200 px per unit about
  // 0.0137 units at the object.
  const float turnRate = trustedThroughout ? 1.0e-7f : 4.0e-6f;
  const float slideRate = trustedThroughout ? 1.0e-7f : 2.0e-6f;

  in.truth.resize(kTransforms);
  in.forward.resize(kTransforms);
  in.backward.resize(kTransforms);
  for (std::size_t t = 0; t < kTransforms; ++t) {
    const glm::vec3 a0 = rng.vec(-0.5f, 0.5f), aAmp = rng.vec(0.05f, 0.4f);
    const glm::vec3 m0 = t == 0 ? glm::vec3(0, 0, -8) : rng.vec(-0.3f, 0.3f);
    const glm::vec3 mAmp = t == 0 ? rng.vec(0.2f, 1.0f) : glm::vec3(0.0f);
    const float period = rng.in(300.0f, 1500.0f);
    const glm::vec3 axis = glm::normalize(rng.vec(-1.0f, 1.0f));
    const glm::vec3 slide = glm::normalize(rng.vec(-1.0f, 1.0f)) * slideRate;
    const glm::vec3 pivot = t == 0 ? centre : glm::vec3(0.0f);
    auto drift = [&](float frames) {
      return glm::translate(glm::mat4(1.0f), pivot + frames * slide) *
             glm::rotate(glm::mat4(1.0f), frames * turnRate, axis) *
             glm::translate(glm::mat4(1.0f), -pivot);
    };
    for (std::size_t k = 0; k < kFrames; ++k) {
      const float phase = 6.2831853f * float(k) / period;
      const glm::mat4 truth =
          math::toMat4(a0 + aAmp * std::sin(phase), m0 + mAmp * std::cos(0.7f * phase));
      const float afterK = k > K ? float(k - K) : 0.0f;
      const float beforeJ = k < J ? float(J - k) : 0.0f;
      in.truth[t].push_back(truth);
      in.forward[t].push_back(truth * drift(afterK));
      in.backward[t].push_back(truth * drift(-beforeJ));
    }
  }
  for (std::size_t k = 0; k < kFrames; ++k) {
    in.measuresF.push_back(errorPx(in.forward[0][k], in.truth[0][k], in.points));
    in.measuresB.push_back(errorPx(in.backward[0][k], in.truth[0][k], in.points));
  }
  in.measuresF.front() = in.measuresF.back() = in.measuresB.front() = in.measuresB.back() = 0.0;
  return in;
}

const Input& input(int scenario) {
  static const Input drifting = makeInput(false);
  static const Input trusted = makeInput(true);
  return scenario == 0 ? drifting : trusted;
}

// ---------------------------------------------------------------- ours

std::vector<Series> runOurs(const Input& in) {
  std::vector<double> q1 = in.measuresF, q2 = in.measuresB;
  const double threshold = ot::merging::preprocessMeasures(q1, q2, kPixels);
  bool fixUsed = false;
  return ot::merging::mergeTransforms(in.forward, in.backward, q1, q2, threshold, in.boxMin,
                                      in.boxMax, &fixUsed);
}

// ---------------------------------------------------------------- peer

struct Pose {
  Eigen::Quaterniond q;
  Eigen::Vector3d t;
};
using PeerSeries = std::vector<Pose>;

Pose toPose(const glm::mat4& m) {
  Eigen::Matrix3d r;
  for (int c = 0; c < 3; ++c)
    for (int rw = 0; rw < 3; ++rw) r(rw, c) = m[c][rw];
  return {Eigen::Quaterniond(r).normalized(), Eigen::Vector3d(m[3][0], m[3][1], m[3][2])};
}

struct PeerInput {
  std::vector<PeerSeries> forward, backward;
  Eigen::Vector3d centre;
  bool fix;
};

PeerInput peerInput(const Input& in) {
  PeerInput p;
  for (std::size_t t = 0; t < kTransforms; ++t) {
    PeerSeries f, b;
    f.reserve(kFrames);
    b.reserve(kFrames);
    for (std::size_t k = 0; k < kFrames; ++k) {
      f.push_back(toPose(in.forward[t][k]));
      b.push_back(toPose(in.backward[t][k]));
    }
    p.forward.push_back(std::move(f));
    p.backward.push_back(std::move(b));
  }
  const glm::vec3 c = (in.boxMin + in.boxMax) * 0.5f;
  p.centre = Eigen::Vector3d(c.x, c.y, c.z);
  p.fix = in.boxMin.x > 0 || in.boxMax.x < 0 || in.boxMin.y > 0 || in.boxMax.y < 0 ||
          in.boxMin.z > 0 || in.boxMax.z < 0;
  return p;
}

double peerQuality(double e, double lower, double upper) {
  if (!std::isfinite(e)) return 0.0;
  const double d = 9.0 / (upper + 8.0);
  if (e < lower) return 1.0;
  if (e < upper) return (9.0 / (e + 8.0) - d) / (1.0 - d);
  return 0.0;
}

// Bends stretch[0..count) (stride +1 or -1 from `first`) onto target.
void peerBend(const Pose& target, Pose* first, std::ptrdiff_t stride, std::size_t count,
              const double* q, std::ptrdiff_t qStride) {
  Pose& last = first[stride * std::ptrdiff_t(count - 1)];
  const Eigen::AngleAxisd rel(last.q.conjugate() * target.q);
  const Eigen::Vector3d dt = target.t - last.t;
  const double q0 = q[0], qz = q[qStride * std::ptrdiff_t(count - 1)];
  for (std::size_t s = 0; s + 1 < count; ++s) {
    const double r = q0 - qz > 1e-7 ? (q0 - q[qStride * std::ptrdiff_t(s)]) / (q0 - qz) : 1.0;
    const double f = r * double(s) / double(count - 1);
    Pose& x = first[stride * std::ptrdiff_t(s)];
    x.q = x.q * Eigen::AngleAxisd(f * rel.angle(), rel.axis());
    x.t += f * dt;
  }
  last = target;
}

std::vector<PeerSeries> runPeer(const Input& in, const PeerInput& p) {
  const std::size_t n = kFrames;
  std::vector<double> q1 = in.measuresF, q2 = in.measuresB;
  const double t = 0.6 * std::max(2.0, std::sqrt(double(kPixels) / 100000.0));
  for (double& e : q1) e = peerQuality(e, t / 3, 6 * t);
  for (double& e : q2) e = peerQuality(e, t / 3, 6 * t);
  const double threshold = peerQuality(t, t / 3, 6 * t);
  for (std::size_t k = 1; k < n; ++k) q1[k] = std::min(q1[k], q1[k - 1]);
  for (std::size_t k = n - 1; k-- > 0;) q2[k] = std::min(q2[k], q2[k + 1]);
  std::size_t e = 0;
  while (e < n && !(q1[e] < threshold)) ++e;
  const std::size_t h = e == 0 ? 0 : e - 1;
  std::size_t g = 0;
  for (std::size_t k = n; k-- > 0;)
    if (q2[k] < threshold) {
      g = std::min(k + 1, n - 1);
      break;
    }
  std::size_t lo = std::min(h, g), hi = std::max(h, g);
  const bool oneFrame = lo == hi;
  std::vector<double> w(n, 0.0);
  if (!oneFrame) {
    while (hi - lo <= 3 && hi - lo + 1 < n) {
      if (lo == 0 || lo < n - hi)
        ++hi;
      else
        --lo;
    }
    std::vector<double> raw(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double den = q1[k] + q2[k];
      raw[k] = k <= lo ? 0.0 : k >= hi ? 1.0 : std::abs(den) < 1e-7 ? 0.5 : q2[k] / den;
    }
    for (std::size_t k = 1; k + 1 < n; ++k)
      w[k] = 0.25 * raw[k - 1] + 0.5 * raw[k] + 0.25 * raw[k + 1];
    w[n - 1] = 1.0;
  }

  std::vector<PeerSeries> out(kTransforms);
  PeerSeries a, b;
  for (std::size_t tr = 0; tr < kTransforms; ++tr) {
    a = p.forward[tr];
    b = p.backward[tr];
    const bool fix = tr == 0 && p.fix;
    if (fix)
      for (std::size_t k = 0; k < n; ++k) {
        a[k].t += a[k].q * p.centre;
        b[k].t += b[k].q * p.centre;
      }
    PeerSeries& r = out[tr];
    if (oneFrame) {
      const std::size_t m = lo;
      const Pose mid{a[m].q.slerp(0.5, b[m].q), 0.5 * (a[m].t + b[m].t)};
      r.assign(a.begin(), a.begin() + std::ptrdiff_t(m + 1));
      peerBend(mid, r.data(), 1, m + 1, q1.data(), 1);
      r.insert(r.end(), b.begin() + std::ptrdiff_t(m + 1), b.end());
      r[m] = b[m];
      peerBend(mid, r.data() + (n - 1), -1, n - m, q2.data() + (n - 1), -1);
    } else {
      peerBend(b[hi], a.data() + lo, 1, hi - lo + 1, q1.data() + lo, 1);
      peerBend(a[lo], b.data() + hi, -1, hi - lo + 1, q2.data() + hi, -1);
      r.resize(n);
      for (std::size_t k = 0; k < n; ++k)
        r[k] = {a[k].q.slerp(w[k], b[k].q), a[k].t + w[k] * (b[k].t - a[k].t)};
    }
    if (fix)
      for (Pose& x : r) x.t -= x.q * p.centre;
  }
  return out;
}

// ---------------------------------------------------------------- accuracy

struct Accuracy {
  double maxDevDeg = 0.0, maxDevUnits = 0.0;  // ours against the peer
  double worstOverBetterPx = -1e9;            // merged error minus the better pass's
  double meanMerged = 0.0, meanForward = 0.0, meanBackward = 0.0;
  double peerWorstOverBetterPx = -1e9;
};

glm::mat4 toMat(const Pose& p) {
  const Eigen::Matrix3d r = p.q.toRotationMatrix();
  glm::mat4 m(1.0f);
  for (int c = 0; c < 3; ++c)
    for (int rw = 0; rw < 3; ++rw) m[c][rw] = float(r(rw, c));
  m[3] = glm::vec4(float(p.t.x()), float(p.t.y()), float(p.t.z()), 1.0f);
  return m;
}

// The peer's whole job from the same matrices ours reads to matrices as
// ours returns: quaternions and vectors made of the input, merged, and
// turned back into matrices.
std::vector<Series> runPeerOnMatrices(const Input& in) {
  const std::vector<PeerSeries> merged = runPeer(in, peerInput(in));
  std::vector<Series> out(merged.size());
  for (std::size_t t = 0; t < merged.size(); ++t) {
    out[t].reserve(merged[t].size());
    for (const Pose& p : merged[t]) out[t].push_back(toMat(p));
  }
  return out;
}

Accuracy measure(const Input& in, const std::vector<Series>& ours,
                 const std::vector<PeerSeries>& peer) {
  Accuracy acc;
  for (std::size_t t = 0; t < kTransforms; ++t)
    for (std::size_t k = 0; k < kFrames; ++k) {
      const Pose o = toPose(ours[t][k]);
      acc.maxDevDeg = std::max(acc.maxDevDeg, o.q.angularDistance(peer[t][k].q) * 180.0 / M_PI);
      acc.maxDevUnits = std::max(acc.maxDevUnits, (o.t - peer[t][k].t).norm());
    }
  for (std::size_t k = 0; k < kFrames; ++k) {
    const double em = errorPx(ours[0][k], in.truth[0][k], in.points);
    const double ep = errorPx(toMat(peer[0][k]), in.truth[0][k], in.points);
    const double ef = errorPx(in.forward[0][k], in.truth[0][k], in.points);
    const double eb = errorPx(in.backward[0][k], in.truth[0][k], in.points);
    acc.worstOverBetterPx = std::max(acc.worstOverBetterPx, em - std::min(ef, eb));
    acc.peerWorstOverBetterPx = std::max(acc.peerWorstOverBetterPx, ep - std::min(ef, eb));
    acc.meanMerged += em / kFrames;
    acc.meanForward += ef / kFrames;
    acc.meanBackward += eb / kFrames;
  }
  return acc;
}

struct Row {
  double oursMs = 0.0, peerMs = 0.0;
  Accuracy acc;
  bool measured = false;
};
Row rows[2];

void BM_MergeTransforms(benchmark::State& state) {
  const int scenario = int(state.range(0));
  const Input& in = input(scenario);
  std::vector<Series> merged = runOurs(in);  // warm-up
  for (auto _ : state) {
    merged = runOurs(in);
    benchmark::DoNotOptimize(merged.data());
    benchmark::ClobberMemory();
  }
  const PeerInput p = peerInput(in);
  rows[scenario].acc = measure(in, merged, runPeer(in, p));
  rows[scenario].measured = true;
  state.counters["devDeg"] = rows[scenario].acc.maxDevDeg;
  state.counters["overBetterPx"] = rows[scenario].acc.worstOverBetterPx;
}

void BM_EigenMerge(benchmark::State& state) {
  const int scenario = int(state.range(0));
  const Input& in = input(scenario);
  std::vector<Series> merged = runPeerOnMatrices(in);  // warm-up
  for (auto _ : state) {
    merged = runPeerOnMatrices(in);
    benchmark::DoNotOptimize(merged.data());
    benchmark::ClobberMemory();
  }
  state.counters["overBetterPx"] = rows[scenario].acc.peerWorstOverBetterPx;
}

BENCHMARK(BM_MergeTransforms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EigenMerge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Times per call, measured again outside the framework for the summary.
double timeMs(const std::function<void()>& run) {
  run();
  const int reps = 5;
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_MergeTransforms", "BM_EigenMerge");
  const double trustedPx = 0.6 * std::sqrt(double(kPixels) / 100000.0);
  const char* names[] = {"drifting passes", "trusted throughout"};
  std::printf("\n%-20s %10s %10s %7s %10s %10s %12s %12s %22s\n", "10000 frames x 31", "ours [ms]",
              "peer [ms]", "ratio", "dev [deg]", "dev [unit]", "over best px", "peer over px",
              "mean px merged/fw/bw");
  bool ok = true;
  for (int s = 0; s < 2; ++s) {
    const Input& in = input(s);
    const PeerInput p = peerInput(in);
    Row& row = rows[s];
    // Ours, the peer, the peer, ours: the best of each, so that neither
    // side always runs first.
    row.oursMs = timeMs([&] { benchmark::DoNotOptimize(runOurs(in)); });
    row.peerMs = timeMs([&] { benchmark::DoNotOptimize(runPeerOnMatrices(in)); });
    row.peerMs = std::min(row.peerMs, timeMs([&] { benchmark::DoNotOptimize(runPeerOnMatrices(in)); }));
    row.oursMs = std::min(row.oursMs, timeMs([&] { benchmark::DoNotOptimize(runOurs(in)); }));
    if (!row.measured) row.acc = measure(in, runOurs(in), runPeer(in, p));
    const bool fine = row.oursMs <= kRatioGoal * row.peerMs && row.acc.maxDevDeg < 1e-3 && row.acc.maxDevUnits < 1e-4 &&
                      row.acc.worstOverBetterPx < trustedPx;
    ok = ok && fine;
    std::printf("%-20s %10.2f %10.2f %7.2f %10.2e %10.2e %12.3f %12.3f %8.3f/%.3f/%.3f %s\n",
                names[s], row.oursMs, row.peerMs, row.oursMs / row.peerMs, row.acc.maxDevDeg,
                row.acc.maxDevUnits, row.acc.worstOverBetterPx, row.acc.peerWorstOverBetterPx,
                row.acc.meanMerged, row.acc.meanForward, row.acc.meanBackward,
                fine ? "ok" : "FAILED");
  }
  std::printf(
      "goal: ours at most %.1f times the peer's time (same job, same run), within 1e-3 deg / 1e-4 units of the peer, "
      "never more than %.2f px worse than the better pass: %s\n",
      kRatioGoal, trustedPx, ok ? "met" : "FAILED");
  return ok ? rc : 1;
}
