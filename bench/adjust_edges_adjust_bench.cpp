// The edge-based pose adjustment on a 1080p frame.
//
// Scene: the spider of assimp-testmodels (762 points, 1368 polygons), fitted
// into a box of diagonal 2, rendered with our id rasteriser and flat
// shading (0.25 + 0.6 |cos| per face, 3x3 box blur) into a 1920 x 1080 frame
// at 1400 px focal length, about 450 px tall.
//
// BM_Ours vs BM_Peer: one evaluation of the mesh-based edge
// integral at the true pose on the frame's normalised gradient. Ours is the
// production MeshBasedIntegralCalculator; the peer does the same work with
// plain OpenCV calls: the same precalc lookup of faces, vertices and edges
// for the view, cv::perspectiveTransform of the listed vertices, the same
// per-pose face test and contour rule, and cv::remap (bilinear) of the
// derivative image at the same samples. Counters: the score of each side;
// FAILED when they differ by more than 1 % (remap quantises positions to
// 1/32 px). Goal: ours within 1.2x of the peer.
//
// BM_Gradient8Threads vs BM_GradientSerial, ours against ourselves: one
// gradient request of the search's objective (13 evaluations: the centre
// and +-0.001 along each of the six parameters), shared out between the
// calling thread and a hot team of 7 workers of an 8-worker pool (8 threads
// in all), kept awake between requests as during an adjustment, against
// the same code with every evaluation on the calling thread. FAILED when
// the two gradients differ. Goal: at least 5/8 of the threads the machine
// can run at once, min(8, usable CPUs), faster: 5x on 8 CPUs, 1.25x on 2.
// The goal follows the machine: on a CI or development machine of 2 or 4
// CPUs, 8 threads cannot give 5x.
//
// Both pairs run in turn, three rounds (the side that starts turns), and
// the fastest run of each side counts. Every goal and accuracy check below
// that prints FAILED also sets the exit status.
//
// BM_OursGradientThreads/<threads>: the same request on <threads> threads
// (the caller and <threads> - 1 team members), for the scaling table; on a
// loaded machine the figures drop with the cores other work takes.
//
// BM_GradientInterleaved/<groups>: serial and 8-thread requests (ours and,
// for reference, the same request with every record split into parts and
// with every record whole, one per index, on the same team) alternated group by group, so that all
// see the same machine; prints the means, the medians and the median of the ratios within a group,
// then the CPU time per request over a block of each kind (the 8-thread figure counts every thread,
// spinning included) and the CPU-time efficiency, serial CPU over 8-thread CPU. No goal: a serial
// request (300 us) lasts longer than the team's spin window (100 us, core/threading/hot_team.h),
// so the members fall asleep between the 8-thread requests of this loop and each of them wakes
// seven threads first, which an adjustment, whose requests follow each other, does not (1.3x to
// 1.75x here against 4.6x to 6x back to back, on the same machine). A goal here would measure
// the wake-up, not the request.
//
// BM_OursAdjust/<ms>: whole adjustments from a start turned by 3 degrees and
// moved by 3 % of the camera distance, with the stage-1 limits of the
// tracking refinement (0.2 s minimum, <ms> maximum; the minimum is cut to
// the maximum below 200 ms). Counters: vertex RMS error in pixels and
// rotation error in degrees after the adjustment, objective evaluations
// per second. The machine may be shared: timings of the time-boxed stage
// are wall-clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <assimp/Importer.hpp>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/edge_objective.h"
#include "adjust/edges/edjust_model.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mesh.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/mvp.h"
#include "core/threading/hot_team.h"
#include "core/threading/thread_pool.h"
#include "core/utils/progress_callback.h"

namespace {

using edges::details::Gradient;
using edges::details::Mask2D;
using edges::details::MeshBasedIntegralCalculator;

constexpr int kWidth = 1920, kHeight = 1080;
const char* const kSpider = "/usr/share/assimp/models/OBJ/spider.obj";

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

glm::mat4 pixelProjection(float focal, float cx, float cy) {
  const float near = 0.1f, far = 1000.0f;
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -(far + near) / (far - near);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * far * near / (far - near);
  return p;
}

rg::Geo loadSpider() {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(kSpider, aiProcess_PreTransformVertices);
  rg::Geo geo;
  if (!scene) return geo;
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    for (unsigned v = 0; v < scene->mMeshes[m]->mNumVertices; ++v) {
      const auto& p = scene->mMeshes[m]->mVertices[v];
      lo = glm::min(lo, glm::vec3(p.x, p.y, p.z));
      hi = glm::max(hi, glm::vec3(p.x, p.y, p.z));
    }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float scale = 2.0f / glm::length(hi - lo);
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* in = scene->mMeshes[m];
    rg::MeshBuilder b;
    for (unsigned v = 0; v < in->mNumVertices; ++v)
      b.addPoint((glm::vec3(in->mVertices[v].x, in->mVertices[v].y, in->mVertices[v].z) - centre) *
                 scale);
    for (unsigned f = 0; f < in->mNumFaces; ++f) {
      const aiFace& face = in->mFaces[f];
      if (face.mNumIndices < 3) continue;
      b.addFace(std::vector<std::uint32_t>(face.mIndices, face.mIndices + face.mNumIndices));
    }
    geo.addMesh(b.mesh());
  }
  return geo;
}

cv::Mat_<float> renderShaded(const rg::Geo& geo, const cn::scene::Mvp& mvp) {
  cn::render::IdsRenderer renderer(kWidth, kHeight);
  glm::mat4 shift(1.0f);
  shift[3] = glm::vec4(-0.5f, -0.5f, 0.0f, 1.0f);
  const glm::mat4 modelView = mvp.view * mvp.model;
  renderer.render(geo, modelView, shift * mvp.projection, true);
  std::vector<float> shade(geo.facesCount(), 0.05f);
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    std::vector<glm::vec3> c;
    for (const auto& v : geo.faceVertices(f)) c.push_back(math::transform(*v.point, modelView));
    const glm::vec3 n = glm::normalize(glm::cross(c[1] - c[0], c[2] - c[0]));
    shade[f] = 0.25f + 0.6f * std::abs(glm::dot(n, glm::normalize(-c[0])));
  }
  cv::Mat_<float> image(kHeight, kWidth, 0.05f);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t id =
          renderer.ids.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      if (id < shade.size()) image(y, x) = shade[id];
    }
  cv::Mat_<float> blurred;
  cv::blur(image, blurred, cv::Size(3, 3));
  return blurred;
}

struct Scene {
  rg::Geo geo;
  std::shared_ptr<edges::details::Mesh> mesh;
  cn::scene::Mvp mvp;
  cv::Mat_<float> image;
  Gradient gradient;
  glm::mat4 start{1.0f};
};

const Scene& scene() {
  static const Scene s = [] {
    Scene s;
    s.geo = loadSpider();
    Quiet quiet;
    s.mesh = edges::createMesh(s.geo, rg::FaceIdSet(), quiet);
    s.mvp.model = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 1, 0));
    s.mvp.view = glm::lookAt(glm::vec3(0.5f, 2.0f, 2.5f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    s.mvp.inverseView = glm::inverse(s.mvp.view);
    s.mvp.projection = pixelProjection(1400.0f, 960.0f, 540.0f);
    s.image = renderShaded(s.geo, s.mvp);
    s.gradient = Gradient(s.image, true, Gradient::InterpolationMethod::Bilinear,
                          Gradient::DerivationMethod::Sobel);
    // Start: 3 degrees about a fixed oblique axis, 3 % of the distance
    // towards the camera and 1 % sideways.
    const glm::vec3 eye(0.5f, 2.0f, 2.5f);
    const glm::vec3 towards = glm::normalize(eye);
    const float distance = glm::length(eye);
    const glm::vec3 side = glm::normalize(glm::cross(towards, glm::vec3(0, 1, 0)));
    s.start =
        glm::translate(glm::mat4(1.0f), towards * 0.03f * distance + side * 0.01f * distance) *
        s.mvp.model *
        glm::rotate(glm::mat4(1.0f), glm::radians(3.0f), glm::normalize(glm::vec3(1, 2, -1)));
    return s;
  }();
  return s;
}

double vertexRmsPx(const Scene& s, const glm::mat4& model) {
  const glm::mat4 a = s.mvp.projection * s.mvp.view * s.mvp.model;
  const glm::mat4 b = s.mvp.projection * s.mvp.view * model;
  double sum = 0.0;
  for (const glm::vec3& v : s.mesh->vertices) {
    const glm::vec3 pa = math::transform(v, a), pb = math::transform(v, b);
    sum += (pa.x - pb.x) * (pa.x - pb.x) + (pa.y - pb.y) * (pa.y - pb.y);
  }
  return std::sqrt(sum / static_cast<double>(s.mesh->vertices.size()));
}

double rotationErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  double trace = 0.0;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) trace += static_cast<double>(a[c][r]) * b[c][r];
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

// --- the OpenCV baseline of one evaluation ---------------------------------

struct PeerEvaluator {
  const edges::details::Mesh& mesh;
  const cv::Mat_<cv::Vec2f>& derivatives;
  std::vector<std::uint8_t> types;
  cv::Mat listed, projected;
  std::vector<glm::vec2> positions;
  cv::Mat_<float> mapX, mapY;
  std::vector<glm::vec2> normals;
  cv::Mat sampled;

  double operator()(const glm::mat4& modelView, const glm::mat4& projection) {
    types.assign(mesh.triangles.size(), 0);
    const auto [faces, vertices, edgeList] =
        mesh.typeChecker.loadTypeMasksAndGetIndices(modelView, types);
    const glm::vec3 camera = glm::vec3(glm::inverse(modelView)[3]);
    for (const std::uint32_t f : faces) {
      types[f] |= 0xF0;
      if (glm::dot(camera - mesh.planes[f].point, mesh.planes[f].normal) > 0.0f) types[f] |= 1;
    }
    listed.create(static_cast<int>(vertices.size()), 1, CV_32FC3);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      const glm::vec3& v = mesh.vertices[vertices[i]];
      listed.at<cv::Vec3f>(static_cast<int>(i)) = cv::Vec3f(v.x, v.y, v.z);
    }
    const glm::mat4 full = projection * modelView;
    cv::Matx44f m;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m(r, c) = full[c][r];
    cv::perspectiveTransform(listed, projected, m);
    positions.resize(mesh.vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      const cv::Vec3f p = projected.at<cv::Vec3f>(static_cast<int>(i));
      positions[vertices[i]] = glm::vec2(p[0], p[1]);
    }
    std::vector<float> xs, ys;
    normals.clear();
    const float cols = static_cast<float>(derivatives.cols),
                rows = static_cast<float>(derivatives.rows);
    for (const std::uint32_t e : edgeList) {
      const auto& edge = mesh.edgeInfos[e];
      const std::uint8_t t0 = types[edge.face0], t1 = types[edge.face1];
      const bool contour = (t0 == 0xF1 && !(t1 & 1)) || (t1 == 0xF1 && !(t0 & 1));
      if (!contour && !(edge.isSharp && t0 == 0xF1 && t1 == 0xF1)) continue;
      const glm::vec2 a = positions[edge.vertex0], d = positions[edge.vertex1] - a;
      const float length = glm::length(d);
      if (!(length > 0.0f) || !std::isfinite(length)) continue;
      const int n = std::max(1, static_cast<int>(std::lround(length * 0.2)));
      for (int i = 0; i < n; ++i) {
        const glm::vec2 p = a + (static_cast<float>(i) + 0.5f) / static_cast<float>(n) * d;
        const float x = p.x - 0.5f, y = p.y - 0.5f;
        if (!(x >= 0.0f && y >= 0.0f && x < cols - 1.0f && y < rows - 1.0f)) continue;
        xs.push_back(x);
        ys.push_back(y);
        normals.emplace_back(-d.y / length, d.x / length);
      }
    }
    if (xs.empty()) return 0.0;
    mapX = cv::Mat_<float>(1, static_cast<int>(xs.size()), xs.data());
    mapY = cv::Mat_<float>(1, static_cast<int>(ys.size()), ys.data());
    cv::remap(derivatives, sampled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    double sum = 0.0;
    for (int i = 0; i < sampled.cols; ++i) {
      const cv::Vec2f g = sampled.at<cv::Vec2f>(0, i);
      sum += std::abs(g[0] * normals[i].x + g[1] * normals[i].y);
    }
    return sum / static_cast<double>(sampled.cols);
  }
};

// Set by any accuracy check that fails during the runs.
bool gWrong = false;
void fail(benchmark::State& state, const char* label) {
  state.SetLabel(label);
  gWrong = true;
}

double gOursEvalNs = 0.0, gPeerEvalNs = 0.0, gPeerScore = 0.0, gOursScore = 0.0;
double gOursGradNs = 0.0, gPeerGradNs = 0.0;
// Medians of single requests: a request whose thread lost its core to other
// work on a shared machine costs a scheduler slice; the median shows the
// request itself, the mean what the shared machine gave.
double gOursGradMedianNs = 0.0, gPeerGradMedianNs = 0.0;
double gParallelGrad[6], gSerialGrad[6];

template <typename F>
double timedNs(benchmark::State& state, F&& f) {
  for (int i = 0; i < 20; ++i) f();  // warm-up
  std::int64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    f();
    ++n;
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(std::max<std::int64_t>(n, 1));
}

template <typename F>
double medianNs(F&& f, int samples = 1001) {
  std::vector<double> ns(static_cast<std::size_t>(samples));
  for (double& t : ns) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  std::nth_element(ns.begin(), ns.begin() + samples / 2, ns.end());
  return ns[static_cast<std::size_t>(samples / 2)];
}

cn::threading::ThreadPool& eightWorkers() {
  static cn::threading::ThreadPool pool(8);
  return pool;
}

void gradientRequest(benchmark::State& state, unsigned threads, double* gradient, double& nsOut,
                     double& medianOut) {
  const Scene& s = scene();
  MeshBasedIntegralCalculator calc(*s.mesh, Mask2D(), 0.2);
  calc.setGradient(s.gradient);
  const edges::details::NanCatcher<MeshBasedIntegralCalculator> catcher{calc};
  const auto adapter = edges::details::createScaledIntegralAdapter(
      catcher, s.mesh->vertices, s.start, s.mvp.view, s.mvp.projection, nullptr);
  edges::details::EdgeObjective<MeshBasedIntegralCalculator> objective;
  objective.adapter = &adapter;
  std::unique_ptr<cn::threading::HotTeam> team;
  if (threads > 1) team = std::make_unique<cn::threading::HotTeam>(eightWorkers(), threads - 1);
  objective.team = team.get();
  const double x[6] = {0.01, -0.02, 0.03, 0.01, 0.0, -0.01};
  const double ns = timedNs(state, [&] {
    benchmark::DoNotOptimize(
        edges::details::calcEdgeIntegral<MeshBasedIntegralCalculator>(6, x, gradient, &objective));
  });
  const double median = medianNs([&] {
    benchmark::DoNotOptimize(
        edges::details::calcEdgeIntegral<MeshBasedIntegralCalculator>(6, x, gradient, &objective));
  });
  state.counters["medianUs"] = median / 1e3;
  // Of repeated runs, the least disturbed counts.
  nsOut = nsOut > 0.0 ? std::min(nsOut, ns) : ns;
  medianOut = medianOut > 0.0 ? std::min(medianOut, median) : median;
}

void BM_Peer(benchmark::State& state) {
  const Scene& s = scene();
  PeerEvaluator peer{*s.mesh, s.gradient.derivatives(), {}, {}, {}, {}, {}, {}, {}, {}};
  const glm::mat4 modelView = s.mvp.view * s.mvp.model;
  const double ns = timedNs(state, [&] { gPeerScore = peer(modelView, s.mvp.projection); });
  gPeerEvalNs = gPeerEvalNs > 0.0 ? std::min(gPeerEvalNs, ns) : ns;
  state.counters["score"] = gPeerScore;
}

void BM_Ours(benchmark::State& state) {
  const Scene& s = scene();
  MeshBasedIntegralCalculator calc(*s.mesh, Mask2D(), 0.2);
  calc.setGradient(s.gradient);
  const glm::mat4 modelView = s.mvp.view * s.mvp.model;
  const double ns = timedNs(state, [&] { gOursScore = calc(modelView, s.mvp.projection); });
  gOursEvalNs = gOursEvalNs > 0.0 ? std::min(gOursEvalNs, ns) : ns;
  state.counters["score"] = gOursScore;
  state.SetItemsProcessed(state.iterations());
}

void BM_GradientSerial(benchmark::State& state) {
  gradientRequest(state, 1, gSerialGrad, gPeerGradNs, gPeerGradMedianNs);
}

void BM_Gradient8Threads(benchmark::State& state) {
  gradientRequest(state, 8, gParallelGrad, gOursGradNs, gOursGradMedianNs);
}

// Serial and 8-thread requests alternated, one after the other, so that
// all see the same machine: on a shared machine the ratio within each group
// is a fairer figure than the ratio of two runs taken seconds apart. Beside
// ours (8 records whole, the other 5 cut into parts), the same request
// with every record split and with every record whole, as references for
// the sharing itself.
constexpr int kVariants = 4;
struct Interleaved {
  int groups = 0;
  // serial, ours on 8 threads, all split, all whole
  double meanNs[kVariants] = {};
  double medianNs[kVariants] = {};
  double ratioMedian[kVariants] = {};  // median of serial / variant within a group
  // Process CPU time per 8-thread request over a block of them (the
  // caller and the members, spinning included), the wall time of that
  // block per request, and the caller's CPU time per serial request.
  double parallelCpuNs = 0.0, parallelBlockNs = 0.0, serialCpuNs = 0.0;
  bool same = true;
};
Interleaved gInterleaved;

double cpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_GradientInterleaved(benchmark::State& state) {
  using Objective = edges::details::EdgeObjective<MeshBasedIntegralCalculator>;
  const Scene& s = scene();
  MeshBasedIntegralCalculator calc(*s.mesh, Mask2D(), 0.2);
  calc.setGradient(s.gradient);
  const edges::details::NanCatcher<MeshBasedIntegralCalculator> catcher{calc};
  const auto adapter = edges::details::createScaledIntegralAdapter(
      catcher, s.mesh->vertices, s.start, s.mvp.view, s.mvp.projection, nullptr);
  // 0: serial; 1: ours on 8 threads; 2: every record split into parts;
  // 3: every record whole, one per index.
  std::unique_ptr<Objective> objectives[kVariants];
  cn::threading::HotTeam team(eightWorkers(), 7);
  for (int v = 0; v < kVariants; ++v) {
    objectives[v] = std::make_unique<Objective>();
    objectives[v]->adapter = &adapter;
    if (v > 0) objectives[v]->team = &team;
  }
  objectives[2]->wholeEvaluations = 0;
  objectives[3]->wholeEvaluations = 13;
  const double x[6] = {0.01, -0.02, 0.03, 0.01, 0.0, -0.01};
  double g[kVariants][6];
  double f[kVariants] = {};
  const auto request = [&](int v) {
    f[v] = edges::details::calcEdgeIntegral<MeshBasedIntegralCalculator>(6, x, g[v],
                                                                         objectives[v].get());
  };
  for (int i = 0; i < 50; ++i)
    for (int v = 0; v < kVariants; ++v) request(v);
  const int groups = static_cast<int>(state.range(0));
  std::vector<double> t[kVariants], ratio[kVariants];
  Interleaved r;
  r.groups = groups;
  for (auto _ : state) {
    for (int v = 0; v < kVariants; ++v) {
      t[v].clear();
      ratio[v].clear();
    }
    for (int i = 0; i < groups; ++i) {
      double ns[kVariants];
      // The order turns from group to group: no variant always follows
      // another.
      for (int j = 0; j < kVariants; ++j) {
        const int v = (i + j) % kVariants;
        const auto t0 = std::chrono::steady_clock::now();
        request(v);
        ns[v] =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      }
      for (int v = 0; v < kVariants; ++v) {
        t[v].push_back(ns[v]);
        ratio[v].push_back(ns[0] / ns[v]);
        for (int k = 0; k < 6; ++k) r.same = r.same && g[v][k] == g[0][k];
        r.same = r.same && f[v] == f[0];
      }
    }
    // CPU time over blocks of requests of one kind: the process clock sees
    // other threads' time only at scheduler ticks, so single requests
    // cannot be timed with it.
    const int block = std::max(1, groups / 3);
    const auto cpuPerRequest = [&](int variant, clockid_t clock) {
      const double c0 = cpuNs(clock);
      for (int i = 0; i < block; ++i) request(variant);
      return (cpuNs(clock) - c0) / block;
    };
    r.serialCpuNs = cpuPerRequest(0, CLOCK_THREAD_CPUTIME_ID);
    const auto w0 = std::chrono::steady_clock::now();
    r.parallelCpuNs = cpuPerRequest(1, CLOCK_PROCESS_CPUTIME_ID);
    r.parallelBlockNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count() /
        block;
  }
  for (int v = 0; v < kVariants; ++v) {
    double sum = 0.0;
    for (const double ns : t[v]) sum += ns;
    r.meanNs[v] = sum / static_cast<double>(t[v].size());
    r.medianNs[v] = median(t[v]);
    r.ratioMedian[v] = median(ratio[v]);
  }
  gInterleaved = r;
  state.counters["speedupMean"] = r.meanNs[0] / r.meanNs[1];
  state.counters["speedupMedian"] = r.medianNs[0] / r.medianNs[1];
  if (r.same)
    state.SetLabel("gradient identical");
  else
    fail(state, "FAILED (gradient differs)");
}

struct ThreadFigure {
  double ns = 0.0;
  double median = 0.0;
  bool same = false;
};
ThreadFigure gThreadFigures[9];

void BM_OursGradientThreads(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  double gradient[6];
  gradientRequest(state, threads, gradient, gThreadFigures[threads].ns,
                  gThreadFigures[threads].median);
  bool same = true;
  for (int k = 0; k < 6; ++k) same = same && gradient[k] == gSerialGrad[k];
  gThreadFigures[threads].same = same;
  if (same)
    state.SetLabel("gradient identical");
  else
    fail(state, "FAILED (gradient differs)");
}

void BM_OursAdjust(benchmark::State& state) {
  const Scene& s = scene();
  const double second = static_cast<double>(state.range(0)) / 1000.0;
  const double first = std::min(0.2, second);
  cn::scene::Mvp start = s.mvp;
  start.model = s.start;
  Quiet quiet;
  glm::mat4 model(1.0f);
  for (auto _ : state) {
    model = edges::edjustModel(*s.mesh, start, s.image, {}, {}, quiet, nullptr, first, second);
  }
  state.counters["startRmsPx"] = vertexRmsPx(s, s.start);
  state.counters["rmsPx"] = vertexRmsPx(s, model);
  state.counters["rotErrDeg"] = rotationErrorDeg(model, s.mvp.model);
  // Sub-pixel on the rendered frame is the bar for every limit.
  if (vertexRmsPx(s, model) < 1.0)
    state.SetLabel("ok");
  else
    fail(state, "FAILED accuracy");
}

}  // namespace

int main(int argc, char** argv) {
  if (scene().geo.pointsCount() == 0) {
    std::printf("%s cannot be read (assimp-testmodels): nothing to measure  FAILED\n", kSpider);
    return 1;
  }
  // The two pairs first, three rounds each, then the scaling and adjustment runs
  // (which compare their gradients with the serial one).
  const auto micro = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  bench::registerInTurn("BM_Ours", BM_Ours, "BM_Peer", BM_Peer, 3, micro);
  bench::registerInTurn("BM_Gradient8Threads", BM_Gradient8Threads, "BM_GradientSerial",
                        BM_GradientSerial, 3, micro);
  // Registered after the pairs, so they run after them.
  benchmark::RegisterBenchmark("BM_OursGradientThreads", BM_OursGradientThreads)
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->Arg(6)
      ->Arg(8)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GradientInterleaved", BM_GradientInterleaved)
      ->Arg(2000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_OursAdjust", BM_OursAdjust)
      ->Arg(50)
      ->Arg(100)
      ->Arg(200)
      ->Arg(1000)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  if (bench::runAndTakeFastest(argc, argv).empty()) return bench::exitStatus(false);
  bool ok = !gWrong;
  // The speed-up goal, 5/8 of the threads the machine can run at once.
  const double speedupGoal =
      5.0 / 8.0 * static_cast<double>(std::min(8u, std::max(1u, cn::threading::usableProcessors())));
  std::printf("\nGoals\n");
  if (gOursEvalNs <= 0.0 || gPeerEvalNs <= 0.0 || gOursGradNs <= 0.0 || gPeerGradNs <= 0.0) {
    std::printf("a pair was not measured  FAILED\n");
    ok = false;
  }
  if (gOursEvalNs > 0.0 && gPeerEvalNs > 0.0) {
    const double ratio = gOursEvalNs / gPeerEvalNs;
    const bool accurate = std::abs(gOursScore - gPeerScore) <= 0.01 * std::abs(gPeerScore);
    std::printf(
        "evaluation: ours %.1f us (%.0f /s), OpenCV %.1f us, ratio %.3f (goal <= 1.2) %s; "
        "scores %.5f vs %.5f %s\n",
        gOursEvalNs / 1e3, 1e9 / gOursEvalNs, gPeerEvalNs / 1e3, ratio,
        ratio <= 1.2 ? "ok" : "FAILED", gOursScore, gPeerScore, accurate ? "ok" : "FAILED");
    ok = ok && ratio <= 1.2 && accurate;
  }
  if (gOursGradNs > 0.0 && gPeerGradNs > 0.0) {
    bool same = true;
    for (int k = 0; k < 6; ++k) same = same && gParallelGrad[k] == gSerialGrad[k];
    const double speedup = gPeerGradNs / gOursGradNs;
    std::printf(
        "gradient request (mean), ours against ourselves: 8 threads %.1f us, serial %.1f us, "
        "speed-up %.2fx (goal >= %.2f, 5/8 of min(8, usable CPUs)) "
        "%s; gradients %s\n",
        gOursGradNs / 1e3, gPeerGradNs / 1e3, speedup, speedupGoal, speedup >= speedupGoal ? "ok" : "FAILED",
        same ? "identical" : "FAILED (differ)");
    const double medianSpeedup = gPeerGradMedianNs / gOursGradMedianNs;
    std::printf(
        "gradient request (median of 1001): 8 threads %.1f us, serial %.1f us, speed-up %.2fx "
        "(goal >= %.2f) %s\n",
        gOursGradMedianNs / 1e3, gPeerGradMedianNs / 1e3, medianSpeedup, speedupGoal,
        medianSpeedup >= speedupGoal ? "ok" : "FAILED");
    ok = ok && same && speedup >= speedupGoal && medianSpeedup >= speedupGoal;
  }
  if (gInterleaved.groups > 0) {
    const Interleaved& r = gInterleaved;
    std::printf(
        "gradient request, %d interleaved groups: serial mean %.1f us median %.1f us; ours on 8 "
        "threads mean %.1f us median %.1f us; gradients %s\n",
        r.groups, r.meanNs[0] / 1e3, r.medianNs[0] / 1e3, r.meanNs[1] / 1e3, r.medianNs[1] / 1e3,
        r.same ? "identical" : "FAILED (differ)");
    std::printf(
        "  speed-up over serial: ours %.2fx of means, %.2fx of medians, %.2fx median within a "
        "group (no goal: the team wakes for each request here, see the header)\n",
        r.meanNs[0] / r.meanNs[1], r.medianNs[0] / r.medianNs[1], r.ratioMedian[1]);
    ok = ok && r.same;
    const char* const names[kVariants] = {"", "", "every record split", "every record whole"};
    for (int v = 2; v < kVariants; ++v)
      std::printf(
          "  %s on 8 threads: mean %.1f us, median %.1f us; speed-up %.2fx of means, %.2fx of "
          "medians, %.2fx median within a group\n",
          names[v], r.meanNs[v] / 1e3, r.medianNs[v] / 1e3, r.meanNs[0] / r.meanNs[v],
          r.medianNs[0] / r.medianNs[v], r.ratioMedian[v]);
    std::printf(
        "  CPU per request (blocks of %d): serial %.1f us, ours on 8 threads %.1f us (all "
        "threads, spinning included) in %.1f us wall: %.2f cores busy, CPU-time efficiency "
        "(serial CPU / 8-thread CPU) %.0f %%\n",
        std::max(1, r.groups / 3), r.serialCpuNs / 1e3, r.parallelCpuNs / 1e3,
        r.parallelBlockNs / 1e3, r.parallelCpuNs / r.parallelBlockNs,
        100.0 * r.serialCpuNs / r.parallelCpuNs);
  }
  if (gPeerGradNs > 0.0) {
    for (unsigned t = 1; t <= 8; ++t) {
      if (gThreadFigures[t].ns <= 0.0) continue;
      std::printf(
          "gradient request on %u threads: mean %.1f us (%.2fx), median %.1f us (%.2fx) over "
          "serial; %s\n",
          t, gThreadFigures[t].ns / 1e3, gPeerGradNs / gThreadFigures[t].ns,
          gThreadFigures[t].median / 1e3, gPeerGradMedianNs / gThreadFigures[t].median,
          gThreadFigures[t].same ? "gradient identical" : "FAILED (gradient differs)");
    }
  }
  return bench::exitStatus(ok);
}
