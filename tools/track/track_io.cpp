#include "tools/track/track_io.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "rig/import_check.h"

namespace ot::track {
namespace {

constexpr double kScoreCap = 20.0;

// Tokens of a .cao file with '#' comments removed.
std::vector<std::string> caoTokens(std::istream& in) {
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string t;
    while (ls >> t) tokens.push_back(t);
  }
  return tokens;
}

class TokenReader {
 public:
  TokenReader(std::vector<std::string> tokens, std::string path)
      : tokens_(std::move(tokens)), path_(std::move(path)) {}
  double number() {
    if (i_ >= tokens_.size()) fail("ends early");
    const std::string& t = tokens_[i_++];
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0' || !std::isfinite(v)) fail("has \"" + t + "\" where a number belongs");
    return v;
  }
  std::size_t count(std::size_t limit) {
    const double v = number();
    if (v < 0.0 || v != std::floor(v) || v > double(limit)) fail("has a bad count");
    return std::size_t(v);
  }
  std::string word() {
    if (i_ >= tokens_.size()) fail("ends early");
    return tokens_[i_++];
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw InputError("The mesh file " + path_ + " " + what + ".");
  }
  bool done() const { return i_ >= tokens_.size(); }

 private:
  std::vector<std::string> tokens_;
  std::string path_;
  std::size_t i_ = 0;
};

}  // namespace

PolyMesh readCao(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the mesh file " + path + ".");
  TokenReader r(caoTokens(in), path);
  const std::string version = r.word();
  if (version != "V1") r.fail("is not a V1 .cao file");
  // Counts are bounded by the number of tokens left, so a hostile count
  // cannot make us allocate more than the file's size.
  constexpr std::size_t kMax = 10'000'000;
  PolyMesh mesh;
  const std::size_t nPoints = r.count(kMax);
  for (std::size_t i = 0; i < nPoints; ++i) {
    const double x = r.number(), y = r.number(), z = r.number();
    mesh.points.emplace_back(x, y, z);
  }
  if (r.count(kMax) != 0) r.fail("has 3D lines, which are not supported");
  if (r.count(kMax) != 0) r.fail("has faces from lines, which are not supported");
  const std::size_t nFaces = r.count(kMax);
  for (std::size_t f = 0; f < nFaces; ++f) {
    const std::size_t n = r.count(kMax);
    if (n < 3) r.fail("has a face of fewer than 3 points");
    std::vector<std::uint32_t> face;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t idx = r.count(kMax);
      if (idx >= mesh.points.size()) r.fail("has a face with a point index out of range");
      face.push_back(std::uint32_t(idx));
    }
    mesh.faces.push_back(std::move(face));
  }
  // Cylinders and circles (optional trailing counts) must be absent.
  while (!r.done()) {
    if (r.count(kMax) != 0) r.fail("has cylinders or circles, which are not supported");
  }
  if (mesh.faces.empty()) r.fail("has no faces");
  return mesh;
}

PolyMesh loadPolyMesh(const std::string& path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == "cao") return readCao(path);
  if (!std::ifstream(path).good()) throw InputError("Cannot open the mesh file " + path + ".");
  // What Assimp would be asked to read is checked first, by content
  // (declared counts against the file's size, indices inside their lists,
  // finite coordinates): its readers trust headers and may crash, run out
  // of memory or leak on a hostile file.
  if (const std::string why = rrg::checkImportInput(path); !why.empty())
    throw InputError("The mesh file " + path + " is refused: " + why + ".");
  Assimp::Importer importer;
  // Polygons stay polygons: a quad's diagonal is no edge of the object, and
  // the overlays, the edge score and a .cao written from the mesh must not
  // show it. The structure is validated before any other step runs.
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_ValidateDataStructure | aiProcess_JoinIdenticalVertices |
                aiProcess_PreTransformVertices);
  if (!scene || scene->mNumMeshes == 0)
    throw InputError("The mesh file " + path + " does not parse: " + importer.GetErrorString());
  if (const std::string why = rrg::checkImportedScene(*scene); !why.empty())
    throw InputError("The mesh file " + path + " is refused: " + why + ".");
  PolyMesh mesh;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* am = scene->mMeshes[m];
    const auto base = std::uint32_t(mesh.points.size());
    for (unsigned v = 0; v < am->mNumVertices; ++v)
      mesh.points.emplace_back(am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z);
    for (unsigned f = 0; f < am->mNumFaces; ++f) {
      const aiFace& face = am->mFaces[f];
      if (face.mNumIndices < 3) continue;  // points and lines
      std::vector<std::uint32_t> corners;
      for (unsigned i = 0; i < face.mNumIndices; ++i) {
        if (face.mIndices[i] >= am->mNumVertices)
          throw InputError("The mesh file " + path + " has a face with a bad corner.");
        corners.push_back(base + face.mIndices[i]);
      }
      mesh.faces.push_back(std::move(corners));
    }
  }
  if (mesh.faces.empty()) throw InputError("The mesh file " + path + " has no faces.");
  // Placed by the file's node transforms: still finite and bounded.
  for (const glm::dvec3& p : mesh.points)
    for (const double c : {p.x, p.y, p.z})
      if (!std::isfinite(c) || std::fabs(c) > rrg::kMaxCoordinate) {
        std::ostringstream os;
        os << "The mesh file " << path << " has a point at " << c << ", not finite or beyond "
           << rrg::kMaxCoordinate << ".";
        throw InputError(os.str());
      }
  return mesh;
}

rg::Geo toGeo(const PolyMesh& mesh) {
  rg::MeshBuilder b;
  for (const glm::dvec3& p : mesh.points) b.addPoint(glm::vec3(p));
  for (const auto& f : mesh.faces)
    for (std::size_t i = 1; i + 1 < f.size(); ++i) b.addFace({f[0], f[i], f[i + 1]});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

Pose readPos(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the pose file " + path + ".");
  const std::string bad = "The pose file " + path + " must hold six numbers: tx ty tz and theta*u.";
  double v[6];
  for (double& x : v) {
    if (!(in >> x) || !std::isfinite(x)) throw InputError(bad);
  }
  std::string rest;
  if (in >> rest) throw InputError(bad);  // a seventh number, or words after the six
  Pose p;
  p.translation = {v[0], v[1], v[2]};
  p.rotation = {v[3], v[4], v[5]};
  return p;
}

Intrinsics readVispCameraXml(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("Cannot open the camera file " + path + ".");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto cam = text.find("<camera>");
  if (cam == std::string::npos) throw InputError("The camera file " + path + " has no <camera> element.");
  auto value = [&](const std::string& tag) {
    const auto a = text.find("<" + tag + ">", cam);
    const auto b = text.find("</" + tag + ">", cam);
    if (a == std::string::npos || b == std::string::npos || b < a)
      throw InputError("The camera file " + path + " has no <" + tag + ">.");
    const std::string s = text.substr(a + tag.size() + 2, b - a - tag.size() - 2);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) throw InputError("The camera file " + path + " has a bad <" + tag + ">.");
    return v;
  };
  Intrinsics k;
  k.fx = value("px");
  k.fy = value("py");
  k.cx = value("u0");
  k.cy = value("v0");
  return k;
}

void checkIntrinsics(const Intrinsics& k, int width, int height) {
  const double maxFocal = 100.0 * double(std::max(width, height));
  const bool ok = std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) &&
                  std::isfinite(k.cy) && k.fx > 0.0 && k.fy > 0.0 && k.fx <= maxFocal &&
                  k.fy <= maxFocal && k.cx >= 0.0 && k.cx <= double(width) && k.cy >= 0.0 &&
                  k.cy <= double(height);
  if (!ok) {
    std::ostringstream m;
    m << "Intrinsics out of range: fx " << k.fx << ", fy " << k.fy << ", cx " << k.cx << ", cy "
      << k.cy << " (focal lengths in (0, " << maxFocal << "], principal point inside the "
      << width << "x" << height << " image).";
    throw InputError(m.str());
  }
}

glm::dmat3 rotationMatrix(const glm::dvec3& w) {
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(w.x, w.y, w.z), r);
  glm::dmat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[j][i] = r.at<double>(i, j);
  return m;
}

glm::dvec3 rotationVector(const glm::dmat3& m) {
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = m[j][i];
  cv::Vec3d w;
  cv::Rodrigues(r, w);
  return {w[0], w[1], w[2]};
}

void checkInFront(const PolyMesh& mesh, const Pose& pose) {
  if (!std::isfinite(pose.translation.z) || !std::isfinite(pose.rotation.x) ||
      !std::isfinite(pose.rotation.y) || !std::isfinite(pose.rotation.z))
    throw InputError("The start pose is not finite.");
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  for (const glm::dvec3& p : mesh.points) {
    if ((r * p + pose.translation).z <= 0.0)
      throw InputError("The start pose puts the object (partly) behind the camera.");
  }
}

// The engine's camera: x right, y up, looking down -z; ours: y down, +z.
// Both are right-handed, so the change is the rotation diag(1, -1, -1).
glm::mat4 toEngineModel(const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  glm::dmat4 m(1.0);
  for (int c = 0; c < 3; ++c) {
    m[c][0] = r[c][0];
    m[c][1] = -r[c][1];
    m[c][2] = -r[c][2];
  }
  m[3][0] = pose.translation.x;
  m[3][1] = -pose.translation.y;
  m[3][2] = -pose.translation.z;
  return glm::mat4(m);
}

Pose fromEngineModel(const glm::mat4& model) {
  glm::dmat3 r;
  for (int c = 0; c < 3; ++c) {
    r[c][0] = model[c][0];
    r[c][1] = -double(model[c][1]);
    r[c][2] = -double(model[c][2]);
  }
  // Re-orthonormalise against float rounding before taking the vector.
  cv::Matx33d a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a(i, j) = r[j][i];
  cv::Mat w, u, vt;
  cv::SVD::compute(a, w, u, vt);
  cv::Mat rr = u * vt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[j][i] = rr.at<double>(i, j);
  Pose p;
  p.rotation = rotationVector(r);
  p.translation = {model[3][0], -double(model[3][1]), -double(model[3][2])};
  return p;
}

// Pixel rows flip (row y of ours is row height-1-y of the engine's), so the
// engine's principal point is at height - 1 - cy.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near, float far) {
  glm::mat4 p(0.0f);
  p[0][0] = float(k.fx);
  p[1][1] = float(k.fy);
  p[2][0] = -float(k.cx);
  p[2][1] = -float(double(height - 1) - k.cy);
  p[2][2] = -(far + near) / (far - near);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * far * near / (far - near);
  return p;
}

double rotationDifferenceDeg(const Pose& a, const Pose& b) {
  const glm::dmat3 d = glm::transpose(rotationMatrix(a.rotation)) * rotationMatrix(b.rotation);
  const double c = std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / M_PI;
}

double translationDifference(const Pose& a, const Pose& b) {
  return glm::length(a.translation - b.translation);
}

std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose) {
  const glm::dmat3 r = rotationMatrix(pose.rotation);
  std::vector<glm::dvec3> cam;
  cam.reserve(mesh.points.size());
  for (const glm::dvec3& p : mesh.points) cam.push_back(r * p + pose.translation);
  std::vector<std::pair<glm::dvec2, glm::dvec2>> out;
  auto project = [&](const glm::dvec3& c) {
    return glm::dvec2(k.cx + k.fx * c.x / c.z, k.cy + k.fy * c.y / c.z);
  };
  for (const auto& f : mesh.faces) {
    const glm::dvec3 n = glm::cross(cam[f[1]] - cam[f[0]], cam[f[2]] - cam[f[0]]);
    if (glm::dot(n, cam[f[0]]) >= 0.0) continue;  // turned away
    for (std::size_t i = 0; i < f.size(); ++i) {
      const glm::dvec3& a = cam[f[i]];
      const glm::dvec3& b = cam[f[(i + 1) % f.size()]];
      if (a.z <= 0.0 || b.z <= 0.0) continue;
      out.emplace_back(project(a), project(b));
    }
  }
  return out;
}

double edgeScore(const cv::Mat& grey, const PolyMesh& mesh, const Intrinsics& k,
                 const Pose& pose) {
  cv::Mat blurred, edges, dist;
  cv::GaussianBlur(grey, blurred, cv::Size(0, 0), 1.0);
  cv::Canny(blurred, edges, 40, 100);
  cv::distanceTransform(255 - edges, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    const double len = glm::length(b - a);
    if (!std::isfinite(len)) continue;
    const int steps = std::max(1, int(std::min(len, 1e4)));
    for (int s = 0; s <= steps; ++s) {
      const glm::dvec2 p = a + (b - a) * (double(s) / steps);
      const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
      if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) continue;
      sum += std::min(kScoreCap, double(dist.at<float>(y, x)));
      ++n;
    }
  }
  return n == 0 ? kScoreCap : sum / double(n);
}

const char* statusName(RowStatus status) {
  switch (status) {
    case RowStatus::Key: return "key";
    case RowStatus::Tracked: return "tracked";
    case RowStatus::Lost: return "lost";
  }
  return "?";
}

CsvWriter::CsvWriter(const std::string& path) : out_(path) {
  if (!out_) throw InputError("Cannot write the CSV file " + path + ".");
  out_ << header() << '\n' << std::flush;
}

const char* CsvWriter::header() {
  return "frame,tx,ty,tz,rx,ry,rz,status,focal,median_error_px,edge_score_px,time_ms,"
         "rotation_error_deg,translation_error,translation_error_pct";
}

std::string CsvWriter::format(const FrameRow& row) {
  std::ostringstream s;
  const auto field = [&](double v) {
    s << ',';
    if (std::isfinite(v)) s << v;
  };
  const bool lost = row.status == RowStatus::Lost;
  s << row.frame << std::setprecision(9);
  for (double v : {row.pose.translation.x, row.pose.translation.y, row.pose.translation.z,
                   row.pose.rotation.x, row.pose.rotation.y, row.pose.rotation.z})
    field(lost ? NAN : v);
  s << ',' << statusName(row.status) << std::setprecision(6);
  field(lost ? NAN : row.focal);
  field(lost ? NAN : row.medianError);
  field(lost ? NAN : row.edgeScore);
  field(row.milliseconds);
  field(row.rotationErrorDeg);
  field(row.translationError);
  field(row.translationErrorPct);
  return s.str();
}

void CsvWriter::write(const FrameRow& row) { out_ << format(row) << '\n' << std::flush; }

void writeOverlay(const std::string& path, const cv::Mat& grey, const PolyMesh& mesh,
                  const Intrinsics& k, const Pose& pose) {
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  constexpr int kShift = 4;  // sub-pixel line ends
  for (const auto& [a, b] : visibleEdges(mesh, k, pose)) {
    const double lim = 1e6;
    if (std::fabs(a.x) > lim || std::fabs(a.y) > lim || std::fabs(b.x) > lim || std::fabs(b.y) > lim) continue;
    cv::line(colour, cv::Point(int(std::lround(a.x * 16)), int(std::lround(a.y * 16))),
             cv::Point(int(std::lround(b.x * 16)), int(std::lround(b.y * 16))),
             cv::Scalar(0, 255, 0), 1, cv::LINE_AA, kShift);
  }
  bool ok = false;
  try {
    ok = cv::imwrite(path, colour);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw InputError("Cannot write the overlay " + path + ".");
}

namespace {

// About `count` round steps (1, 2 or 5 times a power of ten) over [lo, hi].
double tickStep(double lo, double hi, int count) {
  const double raw = std::max(1e-12, (hi - lo) / double(count));
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  return 10.0 * p;
}

std::string tickText(double v) {
  std::ostringstream s;
  s << std::setprecision(4) << (std::fabs(v) < 1e-12 ? 0.0 : v);
  return s.str();
}

}  // namespace

void writeChart(const std::string& path, const std::string& title,
                const std::vector<int>& frames, const std::vector<ChartSeries>& series,
                const std::string& leftUnit, const std::string& rightUnit) {
  constexpr int kW = 800, kH = 400, kL = 70, kR = 70, kT = 70, kB = 50;
  const cv::Scalar black(0, 0, 0), grid(225, 225, 225);
  const auto font = cv::FONT_HERSHEY_SIMPLEX;
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(255, 255, 255));
  int f0 = std::numeric_limits<int>::max(), f1 = std::numeric_limits<int>::min();
  for (int f : frames) f0 = std::min(f0, f), f1 = std::max(f1, f);
  if (frames.empty()) f0 = 0, f1 = 1;
  if (f1 == f0) f1 = f0 + 1;
  // Each axis from 0 (or its least value, when negative) to a round top.
  struct Axis {
    double lo = 0.0, hi = 0.0, step = 1.0;
    bool used = false;
  } axes[2];
  for (const ChartSeries& s : series) {
    Axis& a = axes[s.rightAxis ? 1 : 0];
    a.used = true;
    for (double v : s.values)
      if (std::isfinite(v)) a.lo = std::min(a.lo, v), a.hi = std::max(a.hi, v);
  }
  for (Axis& a : axes) {
    if (a.hi <= a.lo) a.hi = a.lo + 1.0;
    a.step = tickStep(a.lo, a.hi, 5);
    a.lo = std::floor(a.lo / a.step) * a.step;
    a.hi = std::ceil(a.hi / a.step) * a.step;
  }
  const auto xOf = [&](double f) { return kL + int(std::lround((f - f0) / double(f1 - f0) * (kW - kL - kR))); };
  const auto yOf = [&](const Axis& a, double v) {
    return kH - kB - int(std::lround((v - a.lo) / (a.hi - a.lo) * (kH - kT - kB)));
  };
  // Grid and ticks: y on the left (and right) axis, x along the bottom.
  for (int side = 0; side < 2; ++side) {
    const Axis& a = axes[side];
    if (side == 1 && !a.used) break;
    for (double v = a.lo; v <= a.hi + 0.5 * a.step; v += a.step) {
      const int y = yOf(a, v);
      if (side == 0) cv::line(img, cv::Point(kL, y), cv::Point(kW - kR, y), grid);
      const int x = side == 0 ? kL : kW - kR;
      cv::line(img, cv::Point(x - 4, y), cv::Point(x + 4, y), black);
      const std::string t = tickText(v);
      const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
      cv::putText(img, t, cv::Point(side == 0 ? x - 8 - w : x + 8, y + 4), font, 0.4, black);
    }
    const std::string& unit = side == 0 ? leftUnit : rightUnit;
    const int w = cv::getTextSize(unit, font, 0.45, 1, nullptr).width;
    cv::putText(img, unit, cv::Point(side == 0 ? std::max(2, kL - w - 8) : std::min(kW - kR + 8, kW - w - 2), kT - 10),
                font, 0.45, black);
  }
  const double xStep = std::max(1.0, tickStep(f0, f1, 8));
  for (double f = std::ceil(f0 / xStep) * xStep; f <= f1; f += xStep) {
    const int x = xOf(f);
    cv::line(img, cv::Point(x, kT), cv::Point(x, kH - kB), grid);
    cv::line(img, cv::Point(x, kH - kB), cv::Point(x, kH - kB + 5), black);
    const std::string t = tickText(f);
    const int w = cv::getTextSize(t, font, 0.4, 1, nullptr).width;
    cv::putText(img, t, cv::Point(x - w / 2, kH - kB + 18), font, 0.4, black);
  }
  cv::putText(img, "frame", cv::Point((kW - 40) / 2, kH - 10), font, 0.45, black);
  cv::rectangle(img, cv::Point(kL, kT), cv::Point(kW - kR, kH - kB), black);
  cv::putText(img, title, cv::Point(10, 20), font, 0.55, black);
  const cv::Scalar colours[] = {cv::Scalar(200, 60, 0), cv::Scalar(0, 0, 220), cv::Scalar(0, 150, 0),
                                cv::Scalar(150, 0, 150)};
  int legendX = 10;
  for (std::size_t c = 0; c < series.size(); ++c) {
    const ChartSeries& s = series[c];
    const cv::Scalar colour = colours[c % 4];
    const Axis& a = axes[s.rightAxis ? 1 : 0];
    const std::string name = s.name + (axes[1].used ? (s.rightAxis ? " (right)" : " (left)") : "");
    cv::line(img, cv::Point(legendX, 38), cv::Point(legendX + 20, 38), colour, 2);
    cv::putText(img, name, cv::Point(legendX + 25, 42), font, 0.45, colour);
    legendX += 40 + cv::getTextSize(name, font, 0.45, 1, nullptr).width;
    bool have = false;
    cv::Point prev;
    for (std::size_t i = 0; i < frames.size() && i < s.values.size(); ++i) {
      if (!std::isfinite(s.values[i])) {
        have = false;
        continue;
      }
      const cv::Point p(xOf(frames[i]), yOf(a, s.values[i]));
      if (have) cv::line(img, prev, p, colour, 1, cv::LINE_AA);
      cv::circle(img, p, 1, colour, cv::FILLED);
      prev = p;
      have = true;
    }
  }
  bool ok = false;
  try {
    ok = cv::imwrite(path, img);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw InputError("Cannot write the chart " + path + ".");
}

const char* caoFeaturesRead() {
  return "a ViSP .cao (version V1) gives its points and its polygon faces from points;\n"
         "  a file with lines, faces from lines, cylinders or circles is refused. Other formats\n"
         "  (OBJ, PLY, OFF, ...) through Assimp: polygons kept, points and lines left out.";
}

}  // namespace ot::track
