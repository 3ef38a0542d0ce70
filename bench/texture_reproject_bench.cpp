// Baking eight 1920 x 1080 frames of the duck (tests/texture/duck_scene.h:
// assimp's textured duck drawn by GL over a photograph from eight cameras
// around it) into a 2048 x 2048 texture.
//
//   BM_Ours: texture_reproject::buildTexture, the production bake (face
//     confidence exponent 10, back faces culled, no equalisation, no
//     expansion).
//   BM_Peer: a plain OpenCV remap-and-blend bake of the same frames: the
//     UV layout rasterised once into a texel -> (face, barycentric weights)
//     map (cv::fillConvexPoly, larger face id last), then per frame the same
//     id render (cn::render::IdsRenderer) for the visible faces, texel ->
//     pixel maps through the frame's view and projection, cv::remap with
//     INTER_LINEAR, and the weighted accumulation with the same face
//     confidence; normalised at the end.
//   BM_Alternating: the two alternated in pairs after a warm-up of each;
//     the goal, ours <= 1.3 x the peer per frame, is checked on the best
//     of each side; the two textures must agree (PSNR >= 30 dB over the
//     texels both cover).
// Both sides run on one thread (cv::setNumThreads(1); our bake has no
// threads of its own).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "tests/texture/duck_scene.h"
#include "texture/texture_reproject.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kTexture = 2048;
constexpr float kAffection = 10.0f;
using Image = cv::Mat_<cv::Vec4f>;

const texturetest::DuckScene& scene() {
  static const texturetest::DuckScene s = texturetest::makeDuckScene(kW, kH, 8);
  return s;
}

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

Image bakeOurs(const texturetest::DuckScene& s) {
  const texture_reproject::FrameLoader loader = [&](std::uint64_t i, Image& image, cn::scene::Mvp& mvp,
                                                    rg::Geo& geo) {
    image = s.frames[i];
    mvp.view = s.views[i];
    mvp.inverseView = glm::inverse(s.views[i]);
    mvp.projection = s.projections[i];
    geo = s.geo;
    return true;
  };
  Image result;
  NoProgress progress;
  texture_reproject::buildTexture(s.frames.size(), kTexture, kTexture, kAffection, 0.0f, true, false,
                                  false, loader, result, progress);
  return result;
}

Image bakePeer(const texturetest::DuckScene& s) {
  const rg::Geo& geo = s.geo;
  // UV rasterisation: owner face and barycentric weights per texel.
  cv::Mat1i owner(kTexture, kTexture, -1);
  std::vector<std::array<glm::vec3, 3>> tri;  // 3D corners of each owner triangle
  std::vector<std::array<glm::vec2, 3>> triUv;
  std::vector<int> triFace;
  cv::Mat1i triOf(kTexture, kTexture, -1);
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    std::vector<glm::vec3> p;
    std::vector<glm::vec2> uv;
    for (const auto& fv : geo.faceVertices(f)) {
      if (!fv.uv) break;
      p.push_back(*fv.point);
      uv.emplace_back(fv.uv->x * kTexture, fv.uv->y * kTexture);
    }
    if (p.size() < 3 || uv.size() != p.size()) continue;
    for (std::size_t k = 2; k < p.size(); ++k) {
      const int t = static_cast<int>(tri.size());
      tri.push_back({p[0], p[k - 1], p[k]});
      triUv.push_back({uv[0], uv[k - 1], uv[k]});
      triFace.push_back(static_cast<int>(f));
      const cv::Point pts[3] = {cv::Point(cvRound(uv[0].x), cvRound(uv[0].y)),
                                cv::Point(cvRound(uv[k - 1].x), cvRound(uv[k - 1].y)),
                                cv::Point(cvRound(uv[k].x), cvRound(uv[k].y))};
      cv::fillConvexPoly(triOf, pts, 3, cv::Scalar(t));
    }
  }
  // Per texel: its 3D point (frame-independent, the geometry is in world space).
  cv::Mat3f points(kTexture, kTexture, cv::Vec3f(0, 0, 0));
  for (int y = 0; y < kTexture; ++y)
    for (int x = 0; x < kTexture; ++x) {
      const int t = triOf(y, x);
      if (t < 0) continue;
      const auto& u = triUv[static_cast<std::size_t>(t)];
      const glm::vec2 e0 = u[1] - u[0], e1 = u[2] - u[0], e2 = glm::vec2(x, y) - u[0];
      const float d00 = glm::dot(e0, e0), d01 = glm::dot(e0, e1), d11 = glm::dot(e1, e1);
      const float den = d00 * d11 - d01 * d01;
      if (std::abs(den) < 1e-5f) {
        triOf(y, x) = -1;
        continue;
      }
      const float b1 = (d11 * glm::dot(e2, e0) - d01 * glm::dot(e2, e1)) / den;
      const float b2 = (d00 * glm::dot(e2, e1) - d01 * glm::dot(e2, e0)) / den;
      const auto& q = tri[static_cast<std::size_t>(t)];
      const glm::vec3 p = (1 - b1 - b2) * q[0] + b1 * q[1] + b2 * q[2];
      points(y, x) = cv::Vec3f(p.x, p.y, p.z);
    }
  cv::Mat_<cv::Vec4d> acc(kTexture, kTexture, cv::Vec4d(0, 0, 0, 0));
  cv::Mat1f mapX(kTexture, kTexture), mapY(kTexture, kTexture), weight(kTexture, kTexture);
  Image sampled;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const Image& frame = s.frames[i];
    cn::render::IdsRenderer ids(frame.cols, frame.rows);
    ids.render(geo, s.views[i], s.projections[i], true);
    std::vector<float> confidence(geo.facesCount(), 0.0f);
    for (const std::size_t f : ids.faceIdSet()) {
      std::vector<glm::vec3> eye;
      std::vector<glm::vec2> image;
      for (const auto& fv : geo.faceVertices(f)) {
        const glm::vec4 e = s.views[i] * glm::vec4(*fv.point, 1.0f);
        eye.emplace_back(e);
        const glm::vec4 c = s.projections[i] * e;
        image.emplace_back(c.x / c.w, c.y / c.w);
      }
      confidence[f] = texture_reproject::detail::getPixelConfidence(eye, image, s.projections[i], kAffection);
    }
    const glm::mat4 toPixel = s.projections[i] * s.views[i];
    for (int y = 0; y < kTexture; ++y)
      for (int x = 0; x < kTexture; ++x) {
        const int t = triOf(y, x);
        const float w = t < 0 ? 0.0f : confidence[static_cast<std::size_t>(triFace[static_cast<std::size_t>(t)])];
        weight(y, x) = w;
        if (w == 0.0f) {
          mapX(y, x) = mapY(y, x) = -1.0f;
          continue;
        }
        const cv::Vec3f& p = points(y, x);
        const glm::vec4 c = toPixel * glm::vec4(p[0], p[1], p[2], 1.0f);
        mapX(y, x) = c.x / c.w;
        mapY(y, x) = c.y / c.w;
      }
    cv::remap(frame, sampled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    for (int y = 0; y < kTexture; ++y)
      for (int x = 0; x < kTexture; ++x) {
        const float w = weight(y, x) * sampled(y, x)[3];
        if (w == 0.0f) continue;
        cv::Vec4d& a = acc(y, x);
        a[0] += w * sampled(y, x)[0];
        a[1] += w * sampled(y, x)[1];
        a[2] += w * sampled(y, x)[2];
        a[3] += w;
      }
  }
  Image result(kTexture, kTexture, cv::Vec4f(0, 0, 0, 0));
  for (int y = 0; y < kTexture; ++y)
    for (int x = 0; x < kTexture; ++x) {
      const cv::Vec4d& a = acc(y, x);
      if (a[3] < 1e-7) continue;
      result(y, x) = cv::Vec4f(float(a[0] / a[3]), float(a[1] / a[3]), float(a[2] / a[3]), 1.0f);
    }
  return result;
}

// PSNR of RGB over the texels both textures cover.
double agreement(const Image& a, const Image& b) {
  double sum = 0;
  long n = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x) {
      if (a(y, x)[3] <= 0 || b(y, x)[3] <= 0) continue;
      for (int k = 0; k < 3; ++k) sum += (a(y, x)[k] - b(y, x)[k]) * (a(y, x)[k] - b(y, x)[k]);
      ++n;
    }
  return n ? 10 * std::log10(1.0 / (sum / (3.0 * n))) : 0.0;
}

bool sceneReady(benchmark::State& state) {
  if (scene().ok) return true;
  state.SkipWithError(scene().why.c_str());
  return false;
}

void BM_Ours(benchmark::State& state) {
  if (!sceneReady(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(bakeOurs(scene()));
  state.counters["frames"] = 8;
}

void BM_Peer(benchmark::State& state) {
  if (!sceneReady(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(bakePeer(scene()));
  state.counters["frames"] = 8;
}

void BM_Alternating(benchmark::State& state) {
  if (!sceneReady(state)) return;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Image ours = bakeOurs(scene());
  Image peer = bakePeer(scene());
  double bestOurs = 1e30, bestPeer = 1e30;
  for (auto _ : state) {
    for (int pair = 0; pair < 3; ++pair) {
      const bool oursFirst = pair % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const auto t0 = Clock::now();
        if ((side == 0) == oursFirst)
          ours = bakeOurs(scene());
        else
          peer = bakePeer(scene());
        const double t = ms(Clock::now() - t0);
        if ((side == 0) == oursFirst)
          bestOurs = std::min(bestOurs, t);
        else
          bestPeer = std::min(bestPeer, t);
      }
    }
  }
  const double ratio = bestOurs / bestPeer;
  const double db = agreement(ours, peer);
  state.counters["oursMsPerFrame"] = bestOurs / 8;
  state.counters["peerMsPerFrame"] = bestPeer / 8;
  state.counters["ratio"] = ratio;
  state.counters["agreementDb"] = db;
  char what[160];
  std::snprintf(what, sizeof what, "per frame %.1f ms vs %.1f ms, ratio %.2f (goal <= 1.3); agreement %.1f dB (>= 30)",
                bestOurs / 8, bestPeer / 8, ratio, db);
  bench::recordCheck("BM_Alternating", "", ratio <= 1.3 && db >= 30.0, what);
  std::printf("%s%s\n", ratio <= 1.3 && db >= 30.0 ? "" : "FAILED: ", what);
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
}
