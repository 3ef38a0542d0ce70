// The clip analysis's optical flow against the truth on the rendered duck
// clip (the one the accuracy benchmark tracks: 100 frames, 640 x 480, a
// 60 degree turn) and against OpenCV's pyramidal Lucas-Kanade run on the
// same frames and points.
//
// For every frame pair (k, k + 1) the points are the analysis's features
// of frame k; each is anchored on the mesh under the TRUE pose of frame k
// and projected under the true pose of frame k + 1: the true flow. Every
// flow's error is split along the true motion (its mean is the bias: < 0
// means the flow moves too little) and across it; the spread (standard
// deviation along the motion) is the noise. Flows compared:
// - ours: ot::precalc::details::moveFeaturesBySparseFlow (the analysis's
//   own function: 31 x 31 window, 4 levels, 100 iterations / 0.001) on the
//   rendered frames as they are;
// - ours cond: the same on the frames conditioned by
//   math::preprocessForBetterPrecalc, as the tracker nodes hand them to the
//   analysis;
// - file: the analysis file's positions of the same ids in frame k + 1
//   (the analysis runs on conditioned frames: equal to "ours cond");
// - cv tight: cv::calcOpticalFlowPyrLK on the rendered frames, the same
//   window and levels, 300 iterations / 1e-6;
// - cv 15x15: a 15 x 15 window, 3 levels, 100 / 0.001;
// - cv 7x7: a 7 x 7 window, 4 levels, 100 / 0.001;
// - ours near / ours far: ours for the features within 16 px of the
//   silhouette (its 31 x 31 window takes in background and the
//   silhouette's edge) and for the others.
// The same is printed for the turn rendered without shading (each surface
// point keeps its brightness) and for a clip without rotation (translation
// and a small depth change only), where a sound flow and renderer leave no
// bias.
//
// Also printed: the drift of features chained frame to frame from frame 0
// (each method carrying its own positions) against the truth at frames 25,
// 50, 75 and 99, median and mean along the motion.
//
// Timing: the time of one forward-backward flow per frame pair (about
// 1000 features), ours and OpenCV's bare calls (same window, levels and
// criteria), with the bias of each next to it; FAILED when ours and
// OpenCV's differ in bias or spread by 0.001 px or more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/support/ratios.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/sparse_flow.h"
#include "tracking/precalc/image_conditioning.h"

namespace {

namespace tt = ot::tracking::test;
using ot::precalc::FeatureInfo;

constexpr int kFrames = 100;
constexpr double kAgreePx = 0.001;

struct Clip {
  tt::RenderedClip clip;
  std::vector<std::vector<FeatureInfo>> lists;  // forward pass, per frame
  bool ok = false;
};

Clip makeClip(double rotationDeg, bool shading, const std::string& path) {
  Clip out;
  if (!tt::realDataInstalled()) return out;
  tt::ClipOptions o;
  o.width = 640;
  o.height = 480;
  o.frames = kFrames;
  o.totalRotationDeg = rotationDeg;
  o.shading = shading;
  out.clip = tt::renderClip(o);
  tt::analyseClip(out.clip, path);
  ot::precalc::Loader loader(path);
  for (int f = 0; f < kFrames; ++f) out.lists.push_back(loader.load(f, true));
  out.ok = true;
  return out;
}

const Clip& turningClip() {
  static const Clip c = makeClip(60.0, true, "/tmp/corvanta_bench_flow_bias_turn.zip");
  return c;
}

const Clip& unshadedClip() {
  static const Clip c = makeClip(60.0, false, "/tmp/corvanta_bench_flow_bias_flat.zip");
  return c;
}

const Clip& translatingClip() {
  static const Clip c = makeClip(0.0, true, "/tmp/corvanta_bench_flow_bias_shift.zip");
  return c;
}

glm::vec2 project(const tt::RenderedClip& clip, int frame, const glm::vec3& p) {
  const glm::vec4 c = clip.projections[std::size_t(frame)] * clip.models[std::size_t(frame)] *
                      glm::vec4(p, 1.0f);
  return glm::vec2(c.x / c.w, c.y / c.w);
}

// The mesh points under the true pose of `frame` at the image points; false
// where a point misses the mesh.
void anchor(const tt::RenderedClip& clip, int frame, const std::vector<cv::Point2f>& points,
            std::vector<glm::vec3>& anchors, std::vector<bool>& hit,
            std::vector<float>* silhouetteDistance = nullptr) {
  cn::render::IdsRenderer renderer(clip.width, clip.height);
  const glm::mat4& model = clip.models[std::size_t(frame)];
  const glm::mat4& projection = clip.projections[std::size_t(frame)];
  renderer.render(clip.geo, model, projection, false);
  const cn::scene::Mvp mvp{model, glm::mat4(1.0f), glm::mat4(1.0f), projection};
  const cn::scene::IdsMaskGeometer geometer(clip.geo, mvp, renderer.ids);
  if (silhouetteDistance) {
    // Distance (px) of every pixel on the object to the nearest background
    // pixel.
    cv::Mat1b inside(clip.height, clip.width);
    for (int y = 0; y < clip.height; ++y) {
      for (int x = 0; x < clip.width; ++x) {
        inside(y, x) = renderer.ids.at(std::size_t(x), std::size_t(y)) ==
                               cn::render::IdsRenderer::kNoFace
                           ? 0
                           : 255;
      }
    }
    cv::Mat1f distance;
    cv::distanceTransform(inside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    silhouetteDistance->assign(points.size(), 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const int x = std::clamp(int(std::lround(points[i].x)), 0, clip.width - 1);
      const int y = std::clamp(int(std::lround(points[i].y)), 0, clip.height - 1);
      (*silhouetteDistance)[i] = distance(y, x);
    }
  }
  anchors.assign(points.size(), glm::vec3(0.0f));
  hit.assign(points.size(), false);
  for (std::size_t i = 0; i < points.size(); ++i) {
    glm::vec3 p;
    if (geometer.unproject({points[i].x, points[i].y}, &p, nullptr) !=
        cn::scene::Geometer::kNoFace) {
      anchors[i] = p;
      // Points on a silhouette slide along it: keep only those whose
      // neighbourhood is all surface, by re-projecting exactly.
      const glm::vec2 back = project(clip, frame, p);
      hit[i] = std::hypot(back.x - points[i].x, back.y - points[i].y) < 0.01f;
    }
  }
}

struct Stats {
  double sumAlong = 0, sumAlong2 = 0, sumAcross = 0, sumAcross2 = 0;
  std::vector<double> magnitudes;
  long n = 0;
  void add(glm::vec2 error, glm::vec2 motion) {
    const float m = glm::length(motion);
    if (m < 0.05f) return;
    const glm::vec2 u = motion / m;
    const double along = glm::dot(error, u);
    const double across = u.x * error.y - u.y * error.x;
    sumAlong += along;
    sumAlong2 += along * along;
    sumAcross += across;
    sumAcross2 += across * across;
    magnitudes.push_back(glm::length(error));
    ++n;
  }
  double bias() const { return n ? sumAlong / double(n) : 0.0; }
  double noise() const {
    if (n < 2) return 0.0;
    const double m = bias();
    return std::sqrt(std::max(0.0, sumAlong2 / double(n) - m * m));
  }
  double acrossBias() const { return n ? sumAcross / double(n) : 0.0; }
  double median() const {
    if (magnitudes.empty()) return 0.0;
    std::vector<double> v = magnitudes;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
};

struct Method {
  std::string name;
  std::vector<cv::Point2f> (*flow)(const cv::Mat&, const cv::Mat&,
                                   const std::vector<cv::Point2f>&, std::vector<bool>&);
};

std::vector<cv::Point2f> lk(const cv::Mat& a, const cv::Mat& b, const std::vector<cv::Point2f>& p,
                            std::vector<bool>& ok, cv::Size window, int levels,
                            cv::TermCriteria criteria) {
  std::vector<cv::Point2f> q;
  std::vector<unsigned char> status;
  std::vector<float> error;
  cv::calcOpticalFlowPyrLK(a, b, p, q, status, error, window, levels, criteria, 0, 1e-4);
  ok.resize(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) ok[i] = status[i] != 0;
  return q;
}

std::vector<cv::Point2f> ours(const cv::Mat& a, const cv::Mat& b,
                              const std::vector<cv::Point2f>& p, std::vector<bool>& ok) {
  std::vector<FeatureInfo> in(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    in[i] = FeatureInfo{};
    in[i].x = p[i].x;
    in[i].y = p[i].y;
  }
  const auto out = ot::precalc::details::moveFeaturesBySparseFlow(a, b, in);
  std::vector<cv::Point2f> q(p.size());
  ok.resize(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    q[i] = cv::Point2f(out[i].x, out[i].y);
    ok[i] = out[i].flowQuality.tracked;
  }
  return q;
}

std::vector<cv::Point2f> cvTight(const cv::Mat& a, const cv::Mat& b,
                                 const std::vector<cv::Point2f>& p, std::vector<bool>& ok) {
  return lk(a, b, p, ok, cv::Size(31, 31), 4,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 300, 1e-6));
}

std::vector<cv::Point2f> cvSmall(const cv::Mat& a, const cv::Mat& b,
                                 const std::vector<cv::Point2f>& p, std::vector<bool>& ok) {
  return lk(a, b, p, ok, cv::Size(15, 15), 3,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001));
}

template <int W>
std::vector<cv::Point2f> cvWin(const cv::Mat& a, const cv::Mat& b,
                               const std::vector<cv::Point2f>& p, std::vector<bool>& ok) {
  return lk(a, b, p, ok, cv::Size(W, W), 4,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001));
}

cv::Mat conditioned(const cv::Mat& m) {
  // Conditioned frames by the address of their pixels (the clips live to
  // the end of the program).
  static std::map<const void*, cv::Mat> cache;
  auto it = cache.find(m.data);
  if (it != cache.end()) return it->second;
  cv::Mat_<float> f;
  m.convertTo(f, CV_32F, 1.0 / 255.0);
  cv::Mat_<unsigned char> out;
  math::preprocessForBetterPrecalc(f, out);
  cache[m.data] = out;
  return out;
}

std::vector<cv::Point2f> oursConditioned(const cv::Mat& a, const cv::Mat& b,
                              const std::vector<cv::Point2f>& p, std::vector<bool>& ok) {
  return ours(conditioned(a), conditioned(b), p, ok);
}

const std::vector<Method>& methods() {
  static const std::vector<Method> m{{"ours", ours}, {"cv tight", cvTight}, {"cv 15x15", cvSmall},
    {"cv 7x7", cvWin<7>}, {"ours cond", oursConditioned}};
  return m;
}

// Frame-to-frame errors per method ("file" included), in quarters of the
// clip.
void frameToFrame(const char* title, const Clip& c) {
  const tt::RenderedClip& clip = c.clip;
  constexpr int kParts = 4;
  std::map<std::string, std::vector<Stats>> stats;
  for (int k = 0; k + 1 < kFrames; ++k) {
    const int part = std::min(kParts - 1, k * kParts / (kFrames - 1));
    const auto& list = c.lists[std::size_t(k)];
    std::vector<cv::Point2f> points;
    for (const auto& f : list) points.emplace_back(f.x, f.y);
    std::vector<glm::vec3> anchors;
    std::vector<bool> hit;
    std::vector<float> distance;
    anchor(clip, k, points, anchors, hit, &distance);
    std::map<std::uint32_t, glm::vec2> next;
    for (const auto& f : c.lists[std::size_t(k + 1)]) next[f.id] = glm::vec2(f.x, f.y);
    std::vector<std::vector<cv::Point2f>> moved;
    std::vector<std::vector<bool>> ok;
    for (const auto& m : methods()) {
      ok.emplace_back();
      moved.push_back(m.flow(clip.frames[std::size_t(k)], clip.frames[std::size_t(k + 1)],
                             points, ok.back()));
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!hit[i]) continue;
      const glm::vec2 start(points[i].x, points[i].y);
      const glm::vec2 truth = project(clip, k + 1, anchors[i]);
      const glm::vec2 motion = truth - start;
      bool all = true;
      for (const auto& o : ok) all = all && o[i];
      const auto it = next.find(list[i].id);
      if (!all || it == next.end()) continue;
      for (std::size_t m = 0; m < methods().size(); ++m) {
        auto& s = stats[methods()[m].name];
        s.resize(kParts);
        s[std::size_t(part)].add(glm::vec2(moved[m][i].x, moved[m][i].y) - truth, motion);
      }
      auto& s = stats["file"];
      s.resize(kParts);
      s[std::size_t(part)].add(it->second - truth, motion);
      // Ours split by the window's reach: a 31 x 31 window around a
      // feature within 16 px of the silhouette takes in background and the
      // silhouette's own edge.
      auto& split = stats[distance[i] < 16.0f ? "ours near" : "ours far"];
      split.resize(kParts);
      split[std::size_t(part)].add(glm::vec2(moved[0][i].x, moved[0][i].y) - truth, motion);
    }
  }
  std::printf("\n%s: frame-to-frame flow error against the truth (px), per quarter of the clip\n",
              title);
  std::printf("%-10s %7s | %28s | %28s | %28s | %28s\n", "flow", "", "frames 0-24", "25-49",
              "50-74", "75-98");
  for (const auto& [name, parts] : stats) {
    std::printf("%-10s %7s |", name.c_str(), "");
    for (const auto& s : parts) {
      std::printf(" bias %+6.3f sd %5.3f med %5.3f |", s.bias(), s.noise(), s.median());
    }
    std::printf("\n");
  }
  std::printf("%-10s %7s |", "(across)", "");
  for (const auto& s : stats["ours"]) {
    std::printf(" across-bias %+6.3f n %9ld |", s.acrossBias(), s.n);
  }
  std::printf("\n");
}

// Features of frame 0 carried by each method alone to the end, against the
// truth.
void chained(const char* title, const Clip& c) {
  const tt::RenderedClip& clip = c.clip;
  std::vector<cv::Point2f> start;
  for (const auto& f : c.lists[0]) start.emplace_back(f.x, f.y);
  std::vector<glm::vec3> anchors;
  std::vector<bool> hit;
  anchor(clip, 0, start, anchors, hit);
  std::printf("\n%s: features of frame 0 chained frame to frame (px against the truth)\n", title);
  for (const auto& m : methods()) {
    std::vector<cv::Point2f> p = start;
    std::vector<bool> alive = hit;
    std::printf("%-10s", m.name.c_str());
    for (int k = 0; k + 1 < kFrames; ++k) {
      std::vector<bool> ok;
      p = m.flow(clip.frames[std::size_t(k)], clip.frames[std::size_t(k + 1)], p, ok);
      for (std::size_t i = 0; i < p.size(); ++i) alive[i] = alive[i] && ok[i];
      const int f = k + 1;
      if (f == 25 || f == 50 || f == 75 || f == 99) {
        Stats s;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (!alive[i]) continue;
          const glm::vec2 truth = project(clip, f, anchors[i]);
          const glm::vec2 motion = truth - glm::vec2(start[i].x, start[i].y);
          s.add(glm::vec2(p[i].x, p[i].y) - truth, motion);
        }
        std::printf(" | f%2d along %+6.2f med %5.2f n %5ld", f, s.bias(), s.median(), s.n);
      }
    }
    std::printf("\n");
  }
}

// Both flows on raw frames 40 .. 59 of the shaded turn, forward and back;
// the bias is measured after timing on the forward result.
Stats flowBias(const Clip& c, bool opencv, int first, int pairs, bool measure) {
  Stats s;
  for (int k = first; k < first + pairs; ++k) {
    const auto& list = c.lists[std::size_t(k)];
    std::vector<cv::Point2f> points;
    for (const auto& f : list) points.emplace_back(f.x, f.y);
    std::vector<cv::Point2f> q;
    std::vector<bool> ok;
    const cv::Mat& a = c.clip.frames[std::size_t(k)];
    const cv::Mat& b = c.clip.frames[std::size_t(k + 1)];
    if (opencv) {
      const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100,
                                  double(0.001f));
      q = lk(a, b, points, ok, cv::Size(31, 31), 4, crit);
      std::vector<bool> ok2;
      const auto back = lk(b, a, q, ok2, cv::Size(31, 31), 4, crit);
      benchmark::DoNotOptimize(back.data());
    } else {
      q = ours(a, b, points, ok);
    }
    if (!measure) continue;
    std::vector<glm::vec3> anchors;
    std::vector<bool> hit;
    anchor(c.clip, k, points, anchors, hit);
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!hit[i] || !ok[i]) continue;
      const glm::vec2 truth = project(c.clip, k + 1, anchors[i]);
      s.add(glm::vec2(q[i].x, q[i].y) - truth, truth - glm::vec2(points[i].x, points[i].y));
    }
  }
  return s;
}

// Check: ours is the analysis's flow, so it must carry no bias of its own:
// its bias and spread equal OpenCV's within 0.001 px. (Both flows share the
// bias the shading and the window leave on this clip; the tables below
// separate those.)
void flowTimed(benchmark::State& state, bool opencv) {
  const Clip& c = turningClip();
  if (!c.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  constexpr int kFirst = 40;
  constexpr int kPairs = 20;
  flowBias(c, opencv, kFirst, kPairs, false);
  for (auto _ : state) flowBias(c, opencv, kFirst, kPairs, false);
  const Stats s = flowBias(c, opencv, kFirst, kPairs, true);
  const Stats other = flowBias(c, !opencv, kFirst, kPairs, true);
  state.counters["ms_per_pair"] =
      benchmark::Counter(double(state.iterations() * kPairs),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bias_px"] = s.bias();
  state.counters["noise_px"] = s.noise();
  char what[240];
  std::snprintf(what, sizeof what,
                "bias along the motion %+.4f px, sd %.4f px (the other flow: %+.4f, %.4f; "
                "agree within %.3f)",
                s.bias(), s.noise(), other.bias(), other.noise(), kAgreePx);
  const bool agree = s.n > 1000 && std::fabs(s.bias() - other.bias()) < kAgreePx &&
                     std::fabs(s.noise() - other.noise()) < kAgreePx;
  bench::recordCheck(opencv ? "BM_PeerFlow" : "BM_OursFlow", bench::argsOf(state, 0), agree,
                     what);
}

void BM_OursFlow(benchmark::State& state) { flowTimed(state, false); }
void BM_PeerFlow(benchmark::State& state) { flowTimed(state, true); }

BENCHMARK(BM_OursFlow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PeerFlow)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  std::printf("OpenCV threads %d\n", cv::getNumThreads());
  const int code = bench::runAndPrintRatios(argc, argv, "BM_OursFlow", "BM_PeerFlow");
  if (turningClip().ok) {
    frameToFrame("60 degree turn", turningClip());
    chained("60 degree turn", turningClip());
    frameToFrame("60 degree turn, no shading", unshadedClip());
    chained("60 degree turn, no shading", unshadedClip());
    frameToFrame("no rotation", translatingClip());
    chained("no rotation", translatingClip());
  }
  return code;
}
