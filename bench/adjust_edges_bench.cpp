// The edge mesh's precalc and the gradient pyramid against their peers.
//
// Arg 0 and 1: building the whole edge mesh (weld, edges, 642 orthographic
// 800 x 800 id renders of the visibility precalc on our CPU rasteriser, and
// the four-band face-type precalc) against Mesa drawing the same 642
// orthographic id views (llvmpipe through EGL on the surfaceless platform,
// LP_NUM_THREADS equal to our worker count, ids read back), renders alone.
// Scene 0 is a 20480-triangle closed bumpy sphere, scene 1 the Wuson model
// of assimp-testmodels subdivided once (14928 triangles). Counters: faces
// Mesa sees from an icosphere direction that our precalc marks hidden for a
// cell at that corner, split into those at most 1.5 px wide in that view
// (our rasteriser snaps corners to pixel centres and may lose them) and
// wider ones (must stay below 0.5 % of the faces Mesa sees: Wuson's
// overlapping shells meet at equal depths, which the two rasterisers settle
// differently), peak
// memory and the bytes of the precalc tables against the budget of 1280 B
// per polygon (visibility) + 4 x 1280 B per triangle (types).
//
// Arg 2: the three normalised gradient levels of a 1920 x 1080 photograph
// (buildGradientLvls) against the bare OpenCV calls it consists of (two
// Gaussian blurs, two Sobel filters, magnitudes, two nth_element
// selections on one plain copy of the magnitudes, the normalisation as
// OpenCV array operations). Both sides on the calling thread (ours builds
// the levels in turn; OpenCV's filters do not split the work). Counter:
// the largest difference between the two fields (must stay below 1e-6).
// Three rounds, ours and the peer alternating; each side's fastest round
// counts.
//
// Arg 3 and 4: the edge refinement's two levels (the sharpest and the
// twice-blurred field) of a castle frame (mbt-depth/castel, 640 x 480) over
// a view 10 px inside the frame, the region a whole-frame model gives,
// against the same bare OpenCV calls (two blurs, two fields) on the
// calling thread. Arg 3 is the path of the default refinement,
// Gauss-Newton on the edge samples (BlurredThenSharpest, which the
// refinement makes when no levels were made ahead: the blurred field in
// bands of rows on pool workers and the calling thread, the sharpest on
// one more worker beside it); arg 4 the basin-hopping search's
// (buildSharpestAndBlurredGradients: both fields in bands, one after the
// other). On one usable processor both run in turn on the calling thread;
// run under `taskset -c 0` for one processor on both sides. Counter: the
// largest difference (below 1e-6). Three rounds, alternating.
//
// Every run prints the threads its side works on ("threads") and the cores
// its timed calls kept busy ("coresBusy": process CPU time over wall time).
//
// Goals, checked after the run: the edge-mesh build faster than Mesa's
// renders; the pyramid and the two levels (both paths) no slower than
// OpenCV. A missed goal or a failed check prints FAILED and sets the exit
// status; so does a missing input (the photograph, the castle frame or
// Wuson).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <assimp/Importer.hpp>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/face_visibility_checker.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/icosphere.h"
#include "adjust/edges/mesh.h"
#include "bench/support/fastest_times.h"
#include "bench/support/mesa_ids.h"
#include "bench/support/ratios.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/threading/thread_pool.h"
#include "core/utils/progress_callback.h"

namespace {

constexpr int kSize = edges::details::precalc::kVisibilityRenderSize;

// ---------------------------------------------------------------------------
// Scenes.

struct Scene {
  std::string name;
  rg::Geo geo;
  // The welded polygons every precalc render draws, fan-triangulated for GL,
  // with the polygon of each GL triangle.
  std::vector<glm::vec3> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> polygonOfTriangle;
  std::size_t polygons = 0;
};

void addTriangles(rg::MeshBuilder& b, const std::vector<glm::vec3>& pts,
                  const std::vector<glm::uvec3>& tris) {
  for (const auto& p : pts) b.addPoint(p);
  for (const auto& t : tris) b.addFace({t.x, t.y, t.z});
}

// Every triangle split into four at its edge midpoints.
void subdivide(std::vector<glm::vec3>& pts, std::vector<glm::uvec3>& tris, bool onSphere) {
  std::map<std::pair<unsigned, unsigned>, unsigned> mid;
  const auto midpoint = [&](unsigned a, unsigned b) {
    const auto key = std::make_pair(std::min(a, b), std::max(a, b));
    const auto it = mid.find(key);
    if (it != mid.end()) return it->second;
    const glm::vec3 m = 0.5f * (pts[a] + pts[b]);
    pts.push_back(onSphere ? glm::normalize(m) : m);
    return mid[key] = static_cast<unsigned>(pts.size() - 1);
  };
  std::vector<glm::uvec3> next;
  next.reserve(tris.size() * 4);
  for (const auto& t : tris) {
    const unsigned ab = midpoint(t.x, t.y), bc = midpoint(t.y, t.z), ca = midpoint(t.z, t.x);
    next.push_back({t.x, ab, ca});
    next.push_back({t.y, bc, ab});
    next.push_back({t.z, ca, bc});
    next.push_back({ab, bc, ca});
  }
  tris.swap(next);
}

rg::Geo bumpySphere() {
  const float t = 1.618034f;
  std::vector<glm::vec3> pts = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<glm::uvec3> tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                  {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                  {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                  {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (auto& p : pts) p = glm::normalize(p);
  for (int l = 0; l < 5; ++l) subdivide(pts, tris, true);
  for (auto& p : pts) p *= 1.0f + 0.15f * std::sin(6.0f * p.x) * std::cos(5.0f * p.y + 2.0f * p.z);
  rg::MeshBuilder b;
  addTriangles(b, pts, tris);
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

rg::Geo wuson() {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      "/usr/share/assimp/models/OBJ/WusonOBJ.obj",
      aiProcess_PreTransformVertices | aiProcess_JoinIdenticalVertices | aiProcess_Triangulate);
  rg::Geo geo;
  if (!scene) return geo;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* in = scene->mMeshes[m];
    std::vector<glm::vec3> pts;
    std::vector<glm::uvec3> tris;
    for (unsigned v = 0; v < in->mNumVertices; ++v)
      pts.emplace_back(in->mVertices[v].x, in->mVertices[v].y, in->mVertices[v].z);
    for (unsigned f = 0; f < in->mNumFaces; ++f)
      if (in->mFaces[f].mNumIndices == 3)
        tris.emplace_back(in->mFaces[f].mIndices[0], in->mFaces[f].mIndices[1],
                          in->mFaces[f].mIndices[2]);
    subdivide(pts, tris, false);
    rg::MeshBuilder b;
    addTriangles(b, pts, tris);
    geo.addMesh(b.mesh());
  }
  return geo;
}

Scene makeScene(int which) {
  Scene s;
  s.name = which == 0 ? "bumpy sphere" : "Wuson subdivided";
  s.geo = which == 0 ? bumpySphere() : wuson();
  std::vector<edges::details::FaceRecord> faces;
  edges::details::flattenGeo(s.geo, s.vertices, faces);
  edges::details::joinVertices(edges::details::kJoinTolerance, s.vertices, faces);
  s.polygons = faces.size();
  for (std::size_t p = 0; p < faces.size(); ++p) {
    const auto& f = faces[p].first;
    for (std::size_t k = 1; k + 1 < f.size(); ++k) {
      s.indices.insert(s.indices.end(), {f[0], f[k], f[k + 1]});
      s.polygonOfTriangle.push_back(static_cast<std::uint32_t>(p));
    }
  }
  return s;
}

Scene& scene(int which) {
  static std::unique_ptr<Scene> scenes[2];
  if (!scenes[which]) scenes[which] = std::make_unique<Scene>(makeScene(which));
  return *scenes[which];
}

// The 642 view matrices of the precalc, straight to GL clip space: the
// centred mesh turned so that the direction looks along -z, its box stretched
// onto pixels 1 ... 799 and its depth range onto [-1, 1] (nearest -1).
std::vector<glm::mat4> viewMatrices(const Scene& s) {
  const edges::details::precalc::Icosphere ico(3);
  const edges::details::precalc::Centering centering(s.vertices.begin(), s.vertices.end());
  std::vector<glm::mat4> out;
  for (const glm::vec3& dir : ico.vertices) {
    const glm::mat4 r =
        edges::details::precalc::rotationToPositiveZ(dir) * centering.centeringMat();
    glm::vec3 lo(FLT_MAX), hi(-FLT_MAX);
    for (const glm::vec3& p : s.vertices) {
      const glm::vec3 q = glm::vec3(r * glm::vec4(p, 1.0f));
      lo = glm::min(lo, q);
      hi = glm::max(hi, q);
    }
    glm::mat4 toPixels(1.0f);
    toPixels[0][0] = static_cast<float>(kSize - 2) / (hi.x - lo.x);
    toPixels[3][0] = 1.0f - lo.x * toPixels[0][0];
    toPixels[1][1] = static_cast<float>(kSize - 2) / (hi.y - lo.y);
    toPixels[3][1] = 1.0f - lo.y * toPixels[1][1];
    toPixels[2][2] = -2.0f / (hi.z - lo.z);
    toPixels[3][2] = 1.0f + 2.0f * lo.z / (hi.z - lo.z);
    // Pixel (i, j) is centred on (i, j) in ours and on (i + 0.5, j + 0.5)
    // in GL window coordinates.
    out.push_back(bench::pixelCentresToNdc(kSize, kSize) * toPixels * r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The peer: Mesa llvmpipe through EGL, surfaceless platform, one 800 x 800
// R32UI colour buffer with a float depth buffer.

class MesaIds {
 public:
  MesaIds() { init(); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& renderer() const { return renderer_; }

 private:
  void init() {
    std::string why;
    if (!bench::makeMesaCoreContext(why, &renderer_)) return fail(why.c_str());
    program_ = bench::makeIdProgram(why);
    if (!program_) return fail(why.c_str());
    glUseProgram(program_);
    toClip_ = glGetUniformLocation(program_, "toClip");

    if (!framebuffer_.create(kSize, kSize, why)) return fail(why.c_str());
    ok_ = true;
  }

 public:
  void setScene(const Scene& s) { mesh_.upload(s.vertices, s.indices); }

  // One view: draw, then read the ids back.
  const std::vector<std::uint32_t>& render(const glm::mat4& toClip) {
    framebuffer_.clear();
    glUniformMatrix4fv(toClip_, 1, GL_FALSE, &toClip[0][0]);
    mesh_.draw();
    framebuffer_.read(ids_);
    return ids_;
  }

 private:
  void fail(const char* what) {
    error_ = what;
    ok_ = false;
  }

  bool ok_ = false;
  std::string error_, renderer_;
  GLuint program_ = 0;
  bench::IdMesh mesh_;
  bench::IdFramebuffer framebuffer_;
  GLint toClip_ = -1;
  std::vector<std::uint32_t> ids_;
};

MesaIds& mesa() {
  static MesaIds peer;
  return peer;
}

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Mean seconds per iteration of each run, for the goal check.
std::map<std::string, double> g_seconds;
std::map<std::string, std::string> g_failures;

// Times fn() per iteration and counts the cores its calls kept busy
// (process CPU time over wall time) into the "coresBusy" counter.
template <class Fn>
void timeLoop(benchmark::State& state, const std::string& key, Fn&& fn) {
  double total = 0.0, cpu = 0.0;
  std::size_t n = 0;
  for (auto _ : state) {
    const double c0 = bench::processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench::processCpuSeconds() - c0;
    ++n;
  }
  if (!n) return;
  state.counters["coresBusy"] = total > 0.0 ? cpu / total : 0.0;
  // Of repeated runs, the fastest.
  const double mean = total / static_cast<double>(n);
  const auto it = g_seconds.find(key);
  if (it == g_seconds.end() || mean < it->second) g_seconds[key] = mean;
}

std::shared_ptr<edges::details::Mesh> g_lastMesh[2];

// Skips the run when scene 1's model could not be read; true when it can run.
bool sceneReady(benchmark::State& state, const Scene& s) {
  if (s.polygons > 0) return true;
  state.SkipWithError("/usr/share/assimp/models/OBJ/WusonOBJ.obj is missing (assimp-testmodels)");
  return false;
}

void edgeMeshOurs(benchmark::State& state, int which) {
  const Scene& s = scene(which);
  if (!sceneReady(state, s)) return;
  const rg::FaceIdSet none;
  Quiet quiet;
  g_lastMesh[which] = edges::createMesh(s.geo, none, quiet);  // warm-up
  timeLoop(state, "ours" + std::to_string(which), [&] {
    g_lastMesh[which].reset();
    g_lastMesh[which] = edges::createMesh(s.geo, none, quiet);
    benchmark::DoNotOptimize(g_lastMesh[which].get());
  });
  const auto& mesh = *g_lastMesh[which];
  std::size_t visibilityBytes = 0, typeBytes = 0, listBytes = 0;
  for (const auto& m : mesh.visibilityChecker.visibilityMasks) visibilityBytes += m.size();
  std::vector<std::uint8_t> types;
  for (const auto& band : mesh.typeChecker.checkers) {
    for (std::size_t c = 0; c < band.cellsCount(); ++c) {
      band.loadFaceTypes(c, types);
      typeBytes += types.size();
      listBytes += 4 * (band.facesToProcess(c).size() + band.verticesToProject(c).size() +
                        band.edgesToCheck(c).size());
    }
  }
  const double budget = 1280.0 * static_cast<double>(s.polygons) +
                        4.0 * 1280.0 * static_cast<double>(mesh.triangles.size());
  state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
  state.counters["tablesMB"] = static_cast<double>(visibilityBytes + typeBytes) / 1e6;
  state.counters["listsMB"] = static_cast<double>(listBytes) / 1e6;
  state.counters["budgetMB"] = budget / 1e6;
  state.counters["peakRssMB"] = peakMegabytes();
  state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
  if (static_cast<double>(visibilityBytes + typeBytes) > budget * 1.0001)
    g_failures["tables" + std::to_string(which)] = "precalc tables above the budget";
}

void edgeMeshPeer(benchmark::State& state, int which) {
  const Scene& s = scene(which);
  if (!sceneReady(state, s)) return;
  MesaIds& peer = mesa();
  if (!peer.ok()) {
    state.SkipWithError(("Mesa EGL unavailable: " + peer.error()).c_str());
    return;
  }
  peer.setScene(s);
  const std::vector<glm::mat4> views = viewMatrices(s);
  for (const auto& v : views) peer.render(v);  // warm-up
  timeLoop(state, "peer" + std::to_string(which), [&] {
    for (const auto& v : views) benchmark::DoNotOptimize(peer.render(v).data());
  });

  // Agreement: faces Mesa sees from a direction must be visible in every
  // cell that has the direction as a corner.
  const auto& mesh = g_lastMesh[which];
  if (!mesh) return;
  const auto& ico = mesh->visibilityChecker.icosphere;
  std::vector<std::vector<std::size_t>> cellsOfVertex(ico.vertices.size());
  for (std::size_t f = 0; f < ico.faces.size(); ++f)
    for (const unsigned v : {ico.faces[f].x, ico.faces[f].y, ico.faces[f].z})
      cellsOfVertex[v].push_back(f);
  // Our rasteriser snaps corners to pixel centres, so polygons at most a
  // pixel or so wide may be lost where Mesa still samples them; those are
  // counted apart and only the wider ones must agree.
  std::vector<std::vector<std::uint32_t>> trianglesOf(s.polygons);
  for (std::uint32_t t = 0; t < s.polygonOfTriangle.size(); ++t)
    trianglesOf[s.polygonOfTriangle[t]].push_back(t);
  // The width of a polygon in a view: the least height of its triangles
  // over their longest side, in pixels (area / length for a sliver).
  const auto pixelWidth = [&](const glm::mat4& toClip, std::size_t polygon) {
    double width = 1e30;
    for (const std::uint32_t t : trianglesOf[polygon]) {
      glm::dvec2 q[3];
      for (int k = 0; k < 3; ++k)
        q[k] = glm::dvec2(glm::vec2(toClip * glm::vec4(s.vertices[s.indices[3 * t + k]], 1.0f))) *
               (0.5 * kSize);
      const double area2 =
          std::fabs((q[1].x - q[0].x) * (q[2].y - q[0].y) - (q[1].y - q[0].y) * (q[2].x - q[0].x));
      const double longest =
          std::max({glm::length(q[1] - q[0]), glm::length(q[2] - q[1]), glm::length(q[0] - q[2])});
      width = std::min(width, longest > 0.0 ? area2 / longest : 0.0);
    }
    return width;
  };
  std::size_t seen = 0, missedSmall = 0, missedLarge = 0;
  std::vector<std::uint8_t> mark(s.polygons);
  for (std::size_t v = 0; v < views.size(); ++v) {
    std::fill(mark.begin(), mark.end(), 0);
    for (const std::uint32_t id : peer.render(views[v]))
      if (id != 0xffffffffu && id < s.polygonOfTriangle.size()) mark[s.polygonOfTriangle[id]] = 1;
    for (std::size_t p = 0; p < s.polygons; ++p) {
      if (!mark[p]) continue;
      for (const std::size_t cell : cellsOfVertex[v]) {
        ++seen;
        if (mesh->visibilityChecker.visibilityMasks[cell][p]) continue;
        if (pixelWidth(views[v], p) <= 1.5)
          ++missedSmall;
        else
          ++missedLarge;
      }
    }
  }
  const double total = std::max<double>(1.0, static_cast<double>(seen));
  state.counters["missedThinPct"] = 100.0 * static_cast<double>(missedSmall) / total;
  state.counters["missedWiderPct"] = 100.0 * static_cast<double>(missedLarge) / total;
  state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
  if (seen == 0 || static_cast<double>(missedLarge) > 0.005 * total)
    g_failures["agreement" + std::to_string(which)] =
        "faces wider than 1.5 px that Mesa sees marked hidden";
}

// ---------------------------------------------------------------------------
// Gradient pyramid.

const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// Empty when the photograph cannot be read (opencv-doc not installed).
cv::Mat_<float> photo1080p() {
  static cv::Mat_<float> image;
  if (image.empty()) {
    cv::Mat grey = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) return image;
    cv::resize(grey, grey, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    grey.convertTo(image, CV_32F, 1.0 / 255.0);
  }
  return image;
}

// The arrays of one field from bare OpenCV calls, kept from call to call
// as OpenCV's documentation recommends (outputs of the same size and type
// are filled in place).
struct FieldArrays {
  cv::Mat dx, dy, mag, scale, out;
  std::vector<float> sorted;
};

// One normalised field from bare OpenCV calls, in `a.out`.
const cv::Mat& opencvField(const cv::Mat& image, FieldArrays& a) {
  cv::Mat &dx = a.dx, &dy = a.dy, &mag = a.mag, &scale = a.scale, &out = a.out;
  cv::Sobel(image, dx, CV_32F, 1, 0, 3, 0.125);
  cv::Sobel(image, dy, CV_32F, 0, 1, 3, 0.125);
  cv::magnitude(dx, dy, mag);
  // The selections reorder their input: one plain copy of the magnitudes.
  std::vector<float>& sorted = a.sorted;
  sorted.clear();
  for (int r = 0; r < mag.rows; ++r) sorted.insert(sorted.end(), mag.ptr<float>(r), mag.ptr<float>(r) + mag.cols);
  const std::size_t n = sorted.size();
  const std::size_t kLo = static_cast<std::size_t>(0.1 * n),
                    kHi = static_cast<std::size_t>(0.995 * n);
  std::nth_element(sorted.begin(), sorted.begin() + kLo, sorted.end());
  std::nth_element(sorted.begin() + kLo + 1, sorted.begin() + kHi, sorted.end());
  const double lo = 0.99f * sorted[kLo], hi = sorted[kHi];
  // scale = clamp((m - lo) / (hi - lo), 0, 1) / m
  cv::subtract(mag, lo, scale);
  scale *= 1.0 / (hi - lo);
  cv::max(scale, 0.0, scale);
  cv::min(scale, 1.0, scale);
  cv::divide(scale, mag, scale);
  cv::multiply(dx, scale, dx);
  cv::multiply(dy, scale, dy);
  cv::patchNaNs(dx, 0.0);
  cv::patchNaNs(dy, 0.0);
  cv::merge(std::vector<cv::Mat>{dx, dy}, out);
  return out;
}

// The pyramid from bare OpenCV calls.
std::array<cv::Mat, 3> opencvPyramid(const cv::Mat_<float>& image) {
  cv::Mat b1, b2;
  cv::GaussianBlur(image, b1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_DEFAULT);
  cv::GaussianBlur(b1, b2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_DEFAULT);
  FieldArrays a[3];
  return {opencvField(image, a[0]), opencvField(b1, a[1]), opencvField(b2, a[2])};
}

edges::details::GradientLvls g_lastLvls;

void pyramidOurs(benchmark::State& state) {
  const cv::Mat_<float> image = photo1080p();
  if (image.empty())
    return state.SkipWithError((std::string(kPhoto) + " is missing (opencv-doc)").c_str());
  g_lastLvls = edges::details::buildGradientLvls(image);
  timeLoop(state, "ours2", [&] {
    g_lastLvls = edges::details::buildGradientLvls(image);
    benchmark::DoNotOptimize(&g_lastLvls);
  });
  state.counters["threads"] = 1;
}

void pyramidPeer(benchmark::State& state) {
  const cv::Mat_<float> image = photo1080p();
  if (image.empty())
    return state.SkipWithError((std::string(kPhoto) + " is missing (opencv-doc)").c_str());
  std::array<cv::Mat, 3> lvls = opencvPyramid(image);
  timeLoop(state, "peer2", [&] {
    lvls = opencvPyramid(image);
    benchmark::DoNotOptimize(lvls[0].data);
  });
  double worst = 0.0;
  for (int l = 0; l < 3; ++l) {
    cv::Mat diff;
    cv::absdiff(lvls[static_cast<std::size_t>(l)].reshape(1),
                g_lastLvls[static_cast<std::size_t>(l)].derivatives().reshape(1), diff);
    double m = 0.0;
    cv::minMaxLoc(diff, nullptr, &m);
    worst = std::max(worst, m);
  }
  state.counters["maxDiff"] = worst;
  state.counters["threads"] = 1;
  if (!(worst < 1e-6)) g_failures["pyramid"] = "gradient fields differ by more than 1e-6";
}

// ---------------------------------------------------------------------------
// The edge refinement's two levels of a castle frame (mbt-depth/castel,
// 640 x 480) over the region a whole-frame model gives (a view 10 px inside
// the frame, as the refinement's region is a view of the frame).

const char* const kCastle =
    "/usr/share/visp-images-data/ViSP-images/mbt-depth/castel/castel/image_0000.pgm";

// Empty when the frame cannot be read (visp-images-data not installed).
cv::Mat_<float> castleRegion() {
  static cv::Mat_<float> frame;
  if (frame.empty()) {
    cv::Mat grey = cv::imread(kCastle, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) return frame;
    grey.convertTo(frame, CV_32F, 1.0 / 255.0);
  }
  return frame(cv::Rect(10, 10, frame.cols - 20, frame.rows - 20));
}

// The two levels of the last run of ours, [0] the sharpest.
std::array<edges::details::Gradient, 2> g_lastTwo;

// The threads the two levels of `region` are made on: the bands' (the
// calling thread among them) and, on the Gauss-Newton path, the worker
// making the sharpest beside them where BlurredThenSharpest hands it one
// (a region split in bands of 150,000 pixels or more).
int twoLevelsThreads(const cv::Mat_<float>& region, bool gaussNewton) {
  const int bands = edges::details::sharpestAndBlurredBands(region);
  return bands > 1 && gaussNewton && region.total() >= 150000 ? bands + 1 : bands;
}

// Arg 3: the Gauss-Newton refinement's path; arg 4: the hop search's.
void twoLevelsOurs(benchmark::State& state, bool gaussNewton) {
  const cv::Mat_<float> region = castleRegion();
  if (region.empty())
    return state.SkipWithError((std::string(kCastle) + " is missing (visp-images-data)").c_str());
  const auto make = [&] {
    if (!gaussNewton) {
      g_lastTwo = edges::details::buildSharpestAndBlurredGradients(region);
      return;
    }
    const edges::details::BlurredThenSharpest levels(region);
    g_lastTwo = {levels.sharpest(), levels.blurred()};
  };
  make();  // warm-up
  timeLoop(state, gaussNewton ? "ours3" : "ours4", [&] {
    make();
    benchmark::DoNotOptimize(&g_lastTwo);
  });
  state.counters["threads"] = twoLevelsThreads(region, gaussNewton);
}

void twoLevelsPeer(benchmark::State& state, int which) {
  const cv::Mat_<float> region = castleRegion();
  if (region.empty())
    return state.SkipWithError((std::string(kCastle) + " is missing (visp-images-data)").c_str());
  std::array<cv::Mat, 2> fields;
  cv::Mat b1, b2;
  FieldArrays arrays[2];
  const auto both = [&] {
    cv::GaussianBlur(region, b1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_DEFAULT);
    cv::GaussianBlur(b1, b2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_DEFAULT);
    fields = {opencvField(region, arrays[0]), opencvField(b2, arrays[1])};
  };
  both();
  timeLoop(state, "peer" + std::to_string(which), [&] {
    both();
    benchmark::DoNotOptimize(fields[0].data);
  });
  double worst = 0.0;
  for (std::size_t l = 0; l < 2; ++l) {
    cv::Mat diff;
    cv::absdiff(fields[l].reshape(1), g_lastTwo[l].derivatives().reshape(1), diff);
    double m = 0.0;
    cv::minMaxLoc(diff, nullptr, &m);
    worst = std::max(worst, m);
  }
  state.counters["maxDiff"] = worst;
  state.counters["threads"] = 1;
  if (!(worst < 1e-6))
    g_failures["twoLevels" + std::to_string(which)] = "the two levels differ by more than 1e-6";
}

void BM_Ours(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (which < 2)
    edgeMeshOurs(state, which);
  else if (which == 2)
    pyramidOurs(state);
  else
    twoLevelsOurs(state, which == 3);
}

void BM_Peer(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (which < 2)
    edgeMeshPeer(state, which);
  else if (which == 2)
    pyramidPeer(state);
  else
    twoLevelsPeer(state, which);
}

BENCHMARK(BM_Ours)
    ->ArgName("case")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Peer)
    ->ArgName("case")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The gradient pyramid: three rounds, the two sides alternating.
BENCHMARK(BM_Ours)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// The refinement's two levels, the Gauss-Newton path (3) and the hop
// search's (4): three rounds each, alternating.
BENCHMARK(BM_Ours)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->ArgName("case")->Arg(4)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As many llvmpipe rasteriser threads as our worker pool has; set before
  // the driver loads.
  const std::string threads = std::to_string(cn::threading::concurrencyLevel());
  setenv("LP_NUM_THREADS", threads.c_str(), 1);
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  std::printf(
      "case 0: edge mesh of a 20480-triangle bumpy sphere; case 1: edge mesh of Wuson subdivided "
      "(14928 triangles): ours = whole build, peer = Mesa's 642 id renders of 800 x 800 alone, "
      "%s threads each\ncase 2: gradient pyramid of a 1920 x 1080 image, ours vs bare OpenCV "
      "calls, one thread each\ncase 3: the edge refinement's two levels of a 620 x 460 castle "
      "region, the Gauss-Newton refinement's path; case 4: the same, the hop search's path; ours "
      "on up to %d threads (see \"threads\"; one CPU: taskset -c 0) vs bare OpenCV calls on one\n",
      threads.c_str(), static_cast<int>(cn::threading::usableProcessors()) + 1);
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer");
  if (mesa().ok()) std::printf("peer renderer: %s\n", mesa().renderer().c_str());
  const struct {
    const char* what;
    const char* ours;
    const char* peer;
    double goal;
  } goals[] = {
      {"edge mesh, sphere: ours / Mesa renders", "ours0", "peer0", 1.0},
      {"edge mesh, Wuson: ours / Mesa renders", "ours1", "peer1", 1.0},
      {"gradient pyramid: ours / OpenCV", "ours2", "peer2", 1.0},
      {"castle region, two levels, Gauss-Newton path: ours / OpenCV", "ours3", "peer3", 1.0},
      {"castle region, two levels, hop search's path: ours / OpenCV", "ours4", "peer4", 1.0}};
  bool ok = rc == 0;
  for (const auto& g : goals) {
    const auto o = g_seconds.find(g.ours), p = g_seconds.find(g.peer);
    if (o == g_seconds.end() || p == g_seconds.end()) continue;
    const double ratio = o->second / p->second;
    const bool met = ratio <= g.goal;
    ok &= met;
    std::printf("%-42s %8.3f (goal <= %.1f) %s\n", g.what, ratio, g.goal,
                met ? "met" : "NOT MET  FAILED");
  }
  for (const auto& [key, what] : g_failures) {
    std::printf("FAILED %s: %s\n", key.c_str(), what.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
