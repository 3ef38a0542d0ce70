// Surface-mask brush costs on 100k- and 1M-triangle views: the stroke start
// (projection, stretched 2048 x 2048 id render, per-face points, edge-on
// filter) and the hit test of one drag event over the stored data. The
// goal for the drag is at most 2 ms on the 100k view. No peer yet: the
// times are printed with the accuracy checks (visible share of the faces,
// hits against the disc's exact area).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/ratios.h"
#include "components/mask3d_knob.h"
#include "components/visible_surface.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"

namespace {

// An n x n grid of triangle pairs over [-1, 1]^2 at z = 0, facing +z.
rg::Geo triangleGrid(int n) {
  rg::MeshBuilder mb;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j)
      mb.addPoint({-1.0f + 2.0f * float(j) / float(n), -1.0f + 2.0f * float(i) / float(n), 0.0f});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const auto p = [&](int a, int b) { return std::uint32_t(a * (n + 1) + b); };
      mb.addFace({p(i, j), p(i, j + 1), p(i + 1, j + 1)});
      mb.addFace({p(i, j), p(i + 1, j + 1), p(i + 1, j)});
    }
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  return geo;
}

struct View {
  DD::Image::ViewerContext ctx;
  glm::mat4 viewerModel;
  View() {
    ctx.setMode(1);
    ctx.setViewport(DD::Image::Box(0, 0, 1920, 1080));
    ctx.setProjMatrix(DD::Image::Matrix4::fromGlm(
        glm::perspective(glm::radians(40.0f), 1920.0f / 1080.0f, 0.1f, 100.0f)));
    ctx.setCameraPosition(DD::Image::Vector3(0.3f, -0.4f, 3.0f));
    viewerModel = glm::lookAt(glm::vec3(0.3f, -0.4f, 3.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
  }
};

int gridFor(int arg) { return arg == 0 ? 224 : 708; }  // 100352 / 1002528 triangles

const rg::Geo& grid(int arg) {
  static const rg::Geo small = triangleGrid(gridFor(0));
  static const rg::Geo large = triangleGrid(gridFor(1));
  return arg == 0 ? small : large;
}

ot::mask3d::details::GeoDataClient client(const rg::Geo& geo, const View& v, std::uint64_t hash) {
  return {geo, DD::Image::Hash(hash), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f),
          v.viewerModel, v.ctx, true};
}

void BM_OursStrokeStart(benchmark::State& state) {
  const rg::Geo& geo = grid(static_cast<int>(state.range(0)));
  View view;
  ot::mask3d::details::GeoDataHandle data;
  std::uint64_t hash = 1;
  data.update(client(geo, view, hash++));  // warm-up: buffers allocated
  for (auto _ : state) data.update(client(geo, view, hash++));  // a new hash rebuilds
  const double share = double(data.visibleFaces().size()) / double(geo.facesCount());
  state.counters["faces"] = double(geo.facesCount());
  state.counters["visibleShare"] = share;
  char what[120];
  // 1M triangles over about 4M id pixels: some slivers cover no pixel
  // centre, so the bound is lower there.
  const double bound = state.range(0) == 0 ? 0.99 : 0.95;
  std::snprintf(what, sizeof what, "visible share %.4f of a fully shown grid (bound >= %.2f)",
                share, bound);
  bench::recordCheck("BM_OursStrokeStart", "/scene:" + std::to_string(state.range(0)),
                     share >= bound, what);
}

void BM_OursDragHitTest(benchmark::State& state) {
  const rg::Geo& geo = grid(static_cast<int>(state.range(0)));
  View view;
  ot::mask3d::details::GeoDataHandle data;
  data.update(client(geo, view, 1));
  const rg::Geo& projected = data.projectedMesh();
  const glm::vec2 centre(960.0f, 540.0f);
  const float radius = 30.0f;
  std::vector<std::size_t> hit;
  ot::mask3d::facesUnderBrush(data, centre, radius, hit);  // warm-up
  for (auto _ : state) {
    ot::mask3d::facesUnderBrush(data, centre, radius, hit);
    benchmark::DoNotOptimize(hit.data());
  }
  const std::size_t hits = hit.size();
  // The disc covers about pi r^2 pixels; the hit faces cover at least that.
  double hitArea = 0.0;
  for (std::size_t f : hit) {
    const rg::Mesh& mesh = projected.mesh(0);
    const auto face = mesh.face(f);
    double a = 0.0;
    for (std::size_t k = 0; k < face.size(); ++k) {
      const glm::vec3& p = mesh.point(face[k]);
      const glm::vec3& q = mesh.point(face[(k + 1) % face.size()]);
      a += double(p.x) * q.y - double(q.x) * p.y;
    }
    hitArea += std::fabs(a) * 0.5;
  }
  const double disc = 3.14159265 * radius * radius;
  state.counters["hits"] = double(hits);
  char what[160];
  std::snprintf(what, sizeof what, "%zu faces hit, covering %.0f px for a %.0f px disc (bound: "
                "between 1 and 2 times the disc)", hits, hitArea, disc);
  bench::recordCheck("BM_OursDragHitTest", "/scene:" + std::to_string(state.range(0)),
                     hitArea >= disc && hitArea <= 2.0 * disc, what);
}

BENCHMARK(BM_OursStrokeStart)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursDragHitTest)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("scene 0: 100k-triangle grid, scene 1: 1M-triangle grid, 1920 x 1080 3D view; "
              "single thread; no peer yet\n");
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
}
