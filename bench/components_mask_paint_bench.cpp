// Surface-mask brush costs on 100k- and 1M-triangle views, each against a
// peer on the same input.
//
// Stroke start (scene 0: 100k triangles, 1: 1M): ours is the whole
// rebuild of the visible-surface data (projection to window pixels, the id
// render of the geometry's on-screen box stretched over 2048 x 2048, the
// per-face lists of window points, the edge-on filter, the face boxes and
// their grid for the drag); the peer is Mesa (llvmpipe, LP_NUM_THREADS=1,
// EGL surfaceless) drawing the same triangles with the same stretch into a
// 2048 x 2048 R32UI id buffer with float depth and reading the ids back,
// nothing else (the on-screen box it stretches is computed once, untimed;
// the triangles stay in GL buffers). Both single-threaded, warmed up.
// Accuracy, checked: the faces each side shows; the faces only one side
// shows must stay below 0.1 % (100k) and 2 % (1M, where slivers of about
// four pixels each decide on single pixel centres) of Mesa's faces.
//
// Drag hit test (same scenes, brush of 30 px at the viewport centre): ours
// is facesUnderBrush over the stored data, through the grid of face boxes
// (goal at most 2 ms on the 100k view); the peer is a nanoflann k-d tree radius search over the same
// visible window points, giving the faces owning a point in the disc
// (tree built once, untimed). Accuracy, checked: every face the peer finds
// is among ours or lies within half an id pixel of the disc (the id
// render snaps corners to pixel centres), and ours cover the disc (their
// area between 1 and 2 discs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/mesa_ids.h"
#include "bench/support/ratios.h"
#include "components/mask3d_knob.h"
#include "components/visible_surface.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"
#include "tests/components/support/id_image_view.h"

namespace {

constexpr int kIdSize = ot::mask3d::details::GeoDataHandle::kIdImageSize;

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
  glm::mat4 projection;
  View() {
    projection = glm::perspective(glm::radians(40.0f), 1920.0f / 1080.0f, 0.1f, 100.0f);
    ctx.setMode(1);
    ctx.setViewport(DD::Image::Box(0, 0, 1920, 1080));
    ctx.setProjMatrix(DD::Image::Matrix4::fromGlm(projection));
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

// The visible-surface data of a scene's view, built once for the checks.
const ot::mask3d::details::GeoDataHandle& builtData(int arg) {
  static ot::mask3d::details::GeoDataHandle data[2];
  static bool built[2] = {false, false};
  if (!built[arg]) {
    data[arg].update(client(grid(arg), View(), 1));
    built[arg] = true;
  }
  return data[arg];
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

// ---------------------------------------------------------------------------
// Mesa: the same ids, the same stretch, read back.

class MesaStrokePeer {
 public:
  MesaStrokePeer() {
    std::string why;
    if (!bench::makeMesaCoreContext(why, &renderer_) || !(program_ = bench::makeIdProgram(why)) ||
        !framebuffer_.create(kIdSize, kIdSize, why)) {
      error_ = why;
      return;
    }
    glUseProgram(program_);
    toClip_ = glGetUniformLocation(program_, "toClip");
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& renderer() const { return renderer_; }

  void setScene(const rg::Geo& geo) {
    const rg::Mesh& mesh = geo.mesh(0);
    const std::vector<glm::vec3> points(mesh.pBegin(), mesh.pEnd());
    std::vector<std::uint32_t> indices;
    indices.reserve(mesh.facesCount() * 3);
    for (const auto face : mesh.faces())
      for (const std::uint32_t i : face) indices.push_back(i);
    mesh_.upload(points, indices);
  }

  // Object to clip space of the id image, as the visible-surface data
  // draws it.
  static glm::mat4 toClip(const View& v, const glm::vec2& lo, const glm::vec2& hi) {
    return ot::components::test::idImageClipFromObject(v.ctx.viewport(), v.projection,
                                                       v.viewerModel, lo, hi, kIdSize);
  }

  const std::vector<std::uint32_t>& render(const glm::mat4& toClip) {
    framebuffer_.clear();
    glUniformMatrix4fv(toClip_, 1, GL_FALSE, &toClip[0][0]);
    mesh_.draw();
    framebuffer_.read(ids_);
    return ids_;
  }

 private:
  bool ok_ = false;
  std::string error_, renderer_;
  unsigned program_ = 0;
  int toClip_ = -1;
  bench::IdFramebuffer framebuffer_;
  bench::IdMesh mesh_;
  std::vector<std::uint32_t> ids_;
};

MesaStrokePeer& mesa() {
  static MesaStrokePeer peer;
  return peer;
}

// The on-screen box of the geometry as the visible-surface data finds it:
// its projected points' bounds within the viewport.
void screenBox(const ot::mask3d::details::GeoDataHandle& data, const View& v, glm::vec2& lo,
               glm::vec2& hi) {
  lo = glm::vec2(1e30f);
  hi = glm::vec2(-1e30f);
  for (const glm::vec3& p : data.projectedMesh().points()) {
    lo = glm::min(lo, glm::vec2(p));
    hi = glm::max(hi, glm::vec2(p));
  }
  const DD::Image::Box vp = v.ctx.viewport();
  lo = glm::max(lo, glm::vec2(float(vp.x), float(vp.y)));
  hi = glm::min(hi, glm::vec2(float(vp.r - 1), float(vp.t - 1)));
}

void BM_PeerStrokeStart(benchmark::State& state) {
  const int arg = static_cast<int>(state.range(0));
  MesaStrokePeer& peer = mesa();
  if (!peer.ok()) {
    state.SkipWithError(("Mesa EGL unavailable: " + peer.error()).c_str());
    return;
  }
  const rg::Geo& geo = grid(arg);
  const View view;
  const auto& ours = builtData(arg);
  glm::vec2 lo, hi;
  screenBox(ours, view, lo, hi);
  peer.setScene(geo);
  const glm::mat4 toClip = MesaStrokePeer::toClip(view, lo, hi);
  peer.render(toClip);  // warm-up: llvmpipe compiles its shaders on the first draw
  for (auto _ : state) benchmark::DoNotOptimize(peer.render(toClip).data());

  // The faces each side shows.
  std::vector<std::uint8_t> seen(geo.facesCount(), 0);
  for (const std::uint32_t id : peer.render(toClip))
    if (id < seen.size()) seen[id] = 1;
  std::size_t mesaFaces = 0, onlyMesa = 0, onlyOurs = 0;
  for (std::size_t f = 0; f < seen.size(); ++f) {
    const bool o = ours.visibleFaces().contains(f);
    mesaFaces += seen[f];
    onlyMesa += seen[f] && !o;
    onlyOurs += !seen[f] && o;
  }
  state.counters["mesaFaces"] = double(mesaFaces);
  state.counters["onlyMesa"] = double(onlyMesa);
  state.counters["onlyOurs"] = double(onlyOurs);
  const double share = mesaFaces ? double(onlyMesa + onlyOurs) / double(mesaFaces) : 1.0;
  const double bound = arg == 0 ? 0.001 : 0.02;
  char what[200];
  std::snprintf(what, sizeof what,
                "Mesa shows %zu faces; %zu only Mesa, %zu only ours: %.4f %% apart (bound %.1f %%)",
                mesaFaces, onlyMesa, onlyOurs, 100.0 * share, 100.0 * bound);
  bench::recordCheck("BM_PeerStrokeStart", "/scene:" + std::to_string(arg),
                     mesaFaces > 0 && share <= bound, what);
}

// ---------------------------------------------------------------------------
// Drag hit test.

const glm::vec2 kCentre(960.0f, 540.0f);
constexpr float kRadius = 30.0f;

void BM_OursDragHitTest(benchmark::State& state) {
  const rg::Geo& geo = grid(static_cast<int>(state.range(0)));
  View view;
  ot::mask3d::details::GeoDataHandle data;
  data.update(client(geo, view, 1));
  const rg::Geo& projected = data.projectedMesh();
  std::vector<std::size_t> hit;
  ot::mask3d::facesUnderBrush(data, kCentre, kRadius, hit);  // warm-up
  for (auto _ : state) {
    ot::mask3d::facesUnderBrush(data, kCentre, kRadius, hit);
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
  const double disc = 3.14159265 * kRadius * kRadius;
  state.counters["hits"] = double(hits);
  // The goal of at most 2 ms per drag event on the 100k view, timed again
  // here over 100 events so that the check sees it.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ot::mask3d::facesUnderBrush(data, kCentre, kRadius, hit);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 100.0;
  const bool fastEnough = state.range(0) != 0 || ms <= 2.0;
  char what[240];
  std::snprintf(what, sizeof what, "%zu faces hit, covering %.0f px for a %.0f px disc (bound: "
                "between 1 and 2 times the disc); %.3f ms per event%s", hits, hitArea, disc, ms,
                state.range(0) == 0 ? " (goal <= 2 ms)" : "");
  bench::recordCheck("BM_OursDragHitTest", "/scene:" + std::to_string(state.range(0)),
                     hitArea >= disc && hitArea <= 2.0 * disc && fastEnough, what);
}

// Distance in window pixels from c to the polygon of a projected face
// (0 when c is inside).
double distanceToFace(const rg::Mesh& window, std::size_t face, const glm::vec2& c) {
  const auto corners = window.face(face);
  const std::size_t n = corners.size();
  double best = 1e30;
  bool inside = false;
  for (std::size_t k = 0, j = n - 1; k < n; j = k++) {
    const glm::dvec2 a(window.point(corners[j])), b(window.point(corners[k]));
    const glm::dvec2 p(c);
    if (((b.y > p.y) != (a.y > p.y)) && p.x < (a.x - b.x) * (p.y - b.y) / (a.y - b.y) + b.x)
      inside = !inside;
    const glm::dvec2 e = b - a;
    const double len2 = glm::dot(e, e);
    const double t = len2 > 0.0 ? std::clamp(glm::dot(p - a, e) / len2, 0.0, 1.0) : 0.0;
    best = std::min(best, glm::length(p - (a + t * e)));
  }
  return inside ? 0.0 : best;
}

// The visible window points with the face owning each, as nanoflann's
// dataset adaptor.
struct PointCloud {
  std::vector<glm::vec2> points;
  std::vector<std::size_t> faces;
  std::size_t kdtree_get_point_count() const { return points.size(); }
  float kdtree_get_pt(std::size_t i, std::size_t dim) const { return points[i][int(dim)]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const { return false; }
};

using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>,
                                                   PointCloud, 2, std::uint32_t>;

void BM_PeerDragHitTest(benchmark::State& state) {
  const int arg = static_cast<int>(state.range(0));
  const auto& data = builtData(arg);
  PointCloud cloud;
  for (const std::size_t f : data.visibleFaces()) {
    const auto pts = data.visiblePoints(f);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      cloud.points.emplace_back(pts[i].x, pts[i].y);
      cloud.faces.push_back(f);
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  KdTree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  const double buildMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::vector<std::pair<std::uint32_t, float>> found;
  std::vector<std::size_t> faces;
  const float query[2] = {kCentre.x, kCentre.y};
  const nanoflann::SearchParams params(32, 0.0f, false);
  const auto search = [&] {
    found.clear();
    tree.radiusSearch(query, kRadius * kRadius, found, params);
    faces.clear();
    for (const auto& [i, d] : found) faces.push_back(cloud.faces[i]);
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  };
  search();  // warm-up
  for (auto _ : state) {
    search();
    benchmark::DoNotOptimize(faces.data());
  }
  std::vector<std::size_t> ours;
  ot::mask3d::facesUnderBrush(data, kCentre, kRadius, ours);
  std::sort(ours.begin(), ours.end());
  // A visible point is an id-image pixel centre, and the id render snaps
  // corners to those centres: a face's points may lie up to half an id
  // pixel's diagonal outside its polygon. Faces the peer finds that ours
  // misses must lie within that of the disc.
  glm::vec2 lo, hi;
  screenBox(data, View(), lo, hi);
  const double slack = 0.5 * std::hypot((hi.x - lo.x) / (kIdSize - 2), (hi.y - lo.y) / (kIdSize - 2));
  std::size_t missed = 0, missedFar = 0;
  for (const std::size_t f : faces)
    if (!std::binary_search(ours.begin(), ours.end(), f)) {
      ++missed;
      missedFar += distanceToFace(data.projectedMesh().mesh(0), f, kCentre) > kRadius + slack;
    }
  state.counters["points"] = double(cloud.points.size());
  state.counters["treeBuildMs"] = buildMs;
  state.counters["inDisc"] = double(found.size());
  state.counters["faces"] = double(faces.size());
  char what[240];
  std::snprintf(what, sizeof what, "peer: %zu faces own a point in the disc, %zu of them not hit "
                "by ours, %zu of those farther than %.2f px from the disc (bound 0); ours hit %zu",
                faces.size(), missed, missedFar, slack, ours.size());
  bench::recordCheck("BM_PeerDragHitTest", "/scene:" + std::to_string(arg),
                     !faces.empty() && missedFar == 0, what);
}

BENCHMARK(BM_OursStrokeStart)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerStrokeStart)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursDragHitTest)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerDragHitTest)->ArgName("scene")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One llvmpipe rasteriser thread, like our single-threaded rebuild; set
  // before the driver loads.
  setenv("LP_NUM_THREADS", "1", 1);
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  std::printf("scene 0: 100k-triangle grid, scene 1: 1M-triangle grid, 1920 x 1080 3D view; "
              "single thread on both sides\n");
  if (mesa().ok()) std::printf("stroke-start peer: %s\n", mesa().renderer().c_str());
  return bench::runAndPrintRatios(argc, argv, {{"BM_OursStrokeStart", "BM_PeerStrokeStart"},
                                               {"BM_OursDragHitTest", "BM_PeerDragHitTest"}});
}
