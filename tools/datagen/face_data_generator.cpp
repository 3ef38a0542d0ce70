/*
 * Builds a synthetic head and writes a matching set of test data from it: meshes, face groups, UV
 * set names, a texture and deformation models with their options. generateFaceData drives the
 * work: it makes one HeadMesh and hands it to the writers and to the two model makers, so the
 * outputs agree on point and face numbers. The mesh keeps UVs and normals per face corner, in the
 * order met when walking the faces one after another; code that reads them steps a running counter
 * in that same order. Landmarks are point indices in a fixed order, which the expression modes use
 * to find their centres.
 */
#include "tools/datagen/face_data_generator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <sstream>

#include <glm/geometric.hpp>

#include "face/fbx/fbx_document.h"
#include "face/model/detail/mesh_groups.h"
#include "face/model/hmodel_exception.h"

namespace mn::datagen {
namespace {

constexpr double PI = 3.14159265358979323846;
// Latitude band of the head: from the crown opening to the neck.
constexpr double THETA_TOP = 0.12 * PI;
// Theta runs from the crown downward, so the band covers 0.74 pi, from about 22 to about 155
// degrees. Ring positions, landmark rings and the identity waves are scaled to these two limits,
// and changing one moves them together.
constexpr double THETA_BOTTOM = 0.86 * PI;
// Ellipsoid radii in centimetres.
constexpr double RADIUS_X = 7.6;
// Y is the vertical axis. Z points out of the face and X to the sides, as headPoint lays them out.
constexpr double RADIUS_Y = 11.0;
constexpr double RADIUS_Z = 9.6;
// Share of the legacy layout's v range taken by the band; the crown disc
// lies above it.
constexpr double BAND_V = 0.82;

// Uniform numbers from the engine's raw output, identical on every
// standard library (the standard distributions are not).
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // The upper 53 bits of the draw, as many as a double holds exactly, are scaled to [0, 1) and
  // then to the range. A raw value of 2^63 becomes 2^52 after the shift and 0.5 after the scaling,
  // so uniform(0.3, 0.8) gives 0.55.
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  }

 private:
  // Each draw advances this state, so adding or removing one call changes the numbers that later
  // calls on the same object return.
  std::mt19937_64 engine_;
};

// A bump of height 1 at a = b = 0. The exponent has no factor of one half, so at a = sa the value
// is exp(-1), about 0.37, not the 0.61 of a usual Gaussian.
double gaussian2(double a, double sa, double b, double sb) {
  return std::exp(-(a / sa) * (a / sa) - (b / sb) * (b / sb));
}

// Runs smoothly from 0 at e0 to 1 at e1 and stays flat outside. e0 may be the larger one, which
// gives a falling step; the jaw modes use that. The two must differ, as their difference is the
// divisor.
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Azimuth relative to the front of the face, in (-pi, pi].
double frontAzimuth(double phi) {
  // phi goes from +x toward +z, so the front lies at pi/2. The +x side comes out negative: phi = 0
  // gives -pi/2. phi = 1.75 pi gives 1.25 pi here and -0.75 pi after the wrap.
  double d = phi - PI / 2;
  while (d > PI) d -= 2 * PI;
  while (d <= -PI) d += 2 * PI;
  return d;
}

// Takes a point on the ellipsoid, pushes it along the surface normal by the sum of the feature
// bumps and then narrows the neck. theta is measured from +y, phi around the vertical axis.
glm::dvec3 headPoint(double theta, double phi) {
  const glm::dvec3 dir(std::sin(theta) * std::cos(phi), std::cos(theta),
                       std::sin(theta) * std::sin(phi));
  glm::dvec3 p(RADIUS_X * dir.x, RADIUS_Y * dir.y, RADIUS_Z * dir.z);
  // The normal of an ellipsoid is the direction divided by the radii, not the direction itself;
  // the two agree only on the axes when the radii differ.
  const glm::dvec3 n = glm::normalize(
      glm::dvec3(dir.x / RADIUS_X, dir.y / RADIUS_Y, dir.z / RADIUS_Z));
  const double a = frontAzimuth(phi);
  double bump = 0.0;
  // Features add up where they overlap. At the tip of the nose the bridge still contributes 0.6 *
  // exp(-2.25), about 0.06, on top of the 1.8. Widths are angles in radians, heights are
  // centimetres.
  bump += 1.8 * gaussian2(a, 0.12, theta - 0.56 * PI, 0.09 * PI);   // nose
  bump += 0.6 * gaussian2(a, 0.08, theta - 0.47 * PI, 0.06 * PI);   // nose bridge
  // A side feature needs two mirrored terms, one for each sign of the azimuth, to keep the head
  // symmetric. The minus sign makes a hollow.
  bump -= 0.8 * gaussian2(a - 0.33, 0.12, theta - 0.45 * PI, 0.05 * PI);  // eye sockets
  bump -= 0.8 * gaussian2(a + 0.33, 0.12, theta - 0.45 * PI, 0.05 * PI);
  bump += 0.5 * gaussian2(a, 0.5, theta - 0.40 * PI, 0.04 * PI);    // brow ridge
  bump += 0.5 * gaussian2(a - 0.5, 0.2, theta - 0.56 * PI, 0.07 * PI);  // cheeks
  bump += 0.5 * gaussian2(a + 0.5, 0.2, theta - 0.56 * PI, 0.07 * PI);
  bump += 0.8 * gaussian2(a, 0.25, theta - 0.74 * PI, 0.05 * PI);   // chin
  bump += 0.4 * gaussian2(a, 0.22, theta - 0.66 * PI, 0.03 * PI);   // lips
  p += bump * n;
  // The factor is 1 down to 0.75 pi and falls to 0.65 at the lower rim; halfway, at 0.805 pi, it
  // is 0.825. It scales x and z alone, so heights stay as they are.
  const double neck = 1.0 - 0.35 * smoothstep(0.75 * PI, THETA_BOTTOM, theta);
  p.x *= neck;
  p.z *= neck;
  return p;
}

std::string number(double value) {
  char buffer[64];
  // to_chars ignores the locale and writes the shortest text that reads back as the same value.
  // The cast to float matters: 0.1f prints as 0.1, while the same number as a double would need
  // many more digits. No terminating zero is written, so the string is cut at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<float>(value));
  return std::string(buffer, result.ptr);
}

// Binary mode keeps line ends and the bytes of pictures and FBX data unchanged. The flush is part
// of the test because a buffered write may fail only at that point.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file || !file.write(text.data(), static_cast<std::streamsize>(text.size())) || !file.flush())
    throw HModelException("failed to write " + path);
}

fbx::Property stringProperty(const std::string& text) {
  fbx::Property p;
  p.type = 'S';
  p.text = text;
  return p;
}

fbx::Property intProperty(char type, std::int64_t value) {
  fbx::Property p;
  p.type = type;
  p.ints.push_back(value);
  return p;
}

fbx::Node node(const std::string& name, std::vector<fbx::Property> properties = {},
               std::vector<fbx::Node> children = {}) {
  fbx::Node n;
  n.name = name;
  n.properties = std::move(properties);
  n.children = std::move(children);
  return n;
}

// The lower-case letter marks an array in FBX: d holds doubles, and i in the next function holds
// 32-bit integers.
fbx::Property realArray(std::vector<double> values) {
  fbx::Property p;
  p.type = 'd';
  p.reals = std::move(values);
  return p;
}

fbx::Property intArray(std::vector<std::int64_t> values) {
  fbx::Property p;
  p.type = 'i';
  p.ints = std::move(values);
  return p;
}

// Hashes the list with one entry per corner, not the shared values that writeFbx stores. Both name
// files go through here, so their hashes are made with the same two settings.
std::string uvHash(const std::vector<glm::vec2>& uvs) {
  return geo::detail::calculateUvHash(uvs.data(), uvs.data() + uvs.size(), 50000, 3);
}

}  // namespace

// Lays rings of points from crown to neck, joins them with quads, closes the top with one polygon
// and leaves the neck open. Normals, the second UV layout and the landmarks are then derived from
// the finished faces and points.
HeadMesh makeHeadMesh(const FaceDataOptions& options) {
  if (options.rings < 3 || options.segments < 3)
    throw HModelException("face data generator: the head needs at least 3 rings of 3 points");
  const int rings = options.rings;
  const int segments = options.segments;
  HeadMesh head;
  std::vector<double> thetas(static_cast<std::size_t>(rings));
  for (int i = 0; i < rings; ++i) {
    // Both limits are included: three rings lie at 0.12, 0.49 and 0.86 pi. The check for at least
    // 3 rings also keeps the divisor from being zero.
    thetas[i] = THETA_TOP + (THETA_BOTTOM - THETA_TOP) * i / (rings - 1);
    for (int j = 0; j < segments; ++j)
      head.points.push_back(glm::vec3(headPoint(thetas[i], 2 * PI * j / segments)));
  }
  // Points are numbered ring by ring. The modulo joins the last column to the first: with 4
  // segments, index(1, 4) is point 4, the same as index(1, 0).
  auto index = [segments](int i, int j) {
    return static_cast<std::uint32_t>(i * segments + (j % segments));
  };
  // Unlike index, this does not wrap j. The last column of quads ends at u = 1 and not at 0, which
  // would squeeze the whole texture into it backwards; a seam point therefore has two UVs. v falls
  // from 0.82 at the first ring to 0 at the neck.
  auto legacyUv = [&](int i, int j) {
    return glm::vec2(static_cast<float>(static_cast<double>(j) / segments),
                     static_cast<float>(BAND_V * (1.0 - static_cast<double>(i) / (rings - 1))));
  };
  // Latitude is tested before azimuth, so a quad close to the crown is scalp even at the front.
  // The azimuth limits are in radians and apply alike to both sides.
  auto groupOf = [&](double theta, double phi) -> std::string {
    const double a = std::abs(frontAzimuth(phi));
    if (theta < 0.28 * PI) return "scalp";
    if (theta > 0.78 * PI) return "neck";
    if (a < 0.75) return "face";
    if (a < 1.25) return "sides";
    return "back_head";
  };

  for (int i = 0; i + 1 < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      // Counter-clockwise seen from outside: along the ring, then down.
      head.faces.push_back({index(i, j), index(i, j + 1), index(i + 1, j + 1), index(i + 1, j)});
      // Must list the corners in the same order as the face above, since UVs are matched to
      // corners by position alone.
      const glm::vec2 uvs[4] = {legacyUv(i, j), legacyUv(i, j + 1), legacyUv(i + 1, j + 1),
                                legacyUv(i + 1, j)};
      head.legacyUvs.insert(head.legacyUvs.end(), uvs, uvs + 4);
      // The centre of the quad decides, so a quad that straddles a limit still gets a single
      // group.
      head.faceGroups.push_back(
          groupOf(0.5 * (thetas[i] + thetas[i + 1]), 2 * PI * (j + 0.5) / segments));
    }
  }
  // The crown: one polygon over the first ring, counter-clockwise seen from
  // above, laid out as a disc above the band.
  std::vector<std::uint32_t> cap;
  // Counting down makes the cap run along the first ring against the direction of the quads below
  // it, which gives both the same outward side.
  for (int j = segments - 1; j >= 0; --j) {
    cap.push_back(index(0, j));
    const double phi = 2 * PI * j / segments;
    // The disc spans v from 0.83 to 0.99, clear of the band that ends at 0.82. Its UVs follow
    // those of the quads because the cap is the last face.
    head.legacyUvs.emplace_back(static_cast<float>(0.5 + 0.08 * std::cos(phi)),
                                static_cast<float>(0.91 + 0.08 * std::sin(phi)));
  }
  head.faces.push_back(cap);
  head.faceGroups.push_back("scalp");

  // Per-point normals from Newell's face normals, repeated per corner.
  std::vector<glm::dvec3> pointNormals(head.points.size(), glm::dvec3(0.0));
  // Newell's sum also copes with the cap, whose many corners need not lie in one plane. Its length
  // is twice the area (a unit square gives 2), and it is added without normalizing, so large faces
  // weigh more in a point's normal.
  for (const auto& face : head.faces) {
    glm::dvec3 n(0.0);
    for (std::size_t k = 0; k < face.size(); ++k) {
      const glm::dvec3 a(head.points[face[k]]);
      const glm::dvec3 b(head.points[face[(k + 1) % face.size()]]);
      n += glm::dvec3((a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y));
    }
    for (const std::uint32_t p : face) pointNormals[p] += n;
  }
  for (const auto& face : head.faces)
    for (const std::uint32_t p : face) head.cornerNormals.push_back(glm::vec3(glm::normalize(pointNormals[p])));

  // Shrinks the legacy layout to leave a margin of 0.04 around it: 0 becomes 0.04 and 1 becomes
  // 0.96. There is one entry per corner, as in the source list.
  for (const glm::vec2& uv : head.legacyUvs)
    head.atlasUvs.emplace_back(0.04f + 0.92f * uv.x, 0.04f + 0.92f * uv.y);

  // Landmarks: jaw, mouth centre, mouth corners, brows, upper eyelids,
  // cheeks (left of the head first: positive x).
  const std::array<std::pair<double, double>, 10> marks = {{{0.72, 0.0},
                                                           {0.66, 0.0},
                                                           {0.66, -0.25},
                                                           {0.66, 0.25},
                                                           {0.40, -0.33},
                                                           {0.40, 0.33},
                                                           {0.44, -0.33},
                                                           {0.44, 0.33},
                                                           {0.58, -0.5},
                                                           {0.58, 0.5}}};
  for (const auto& [theta, azimuth] : marks) {
    // Takes the nearest ring. With 41 rings the jaw at 0.72 pi gives 32.4 and so ring 32.
    const int i = std::clamp(
        static_cast<int>(std::lround((theta * PI - THETA_TOP) / (THETA_BOTTOM - THETA_TOP) * (rings - 1))),
        0, rings - 1);
    // Takes the nearest column; with 48 segments azimuth 0 gives column 12 and -0.25 gives column
    // 10. On a coarse mesh several landmarks can fall on the same point.
    const int j = static_cast<int>(std::lround((PI / 2 + azimuth) / (2 * PI) * segments)) % segments;
    head.landmarks.push_back(index(i, j));
  }
  return head;
}

// Makes one smooth wave over the whole head per argument and stores, for each point, the offset
// that the wave gives it. The shapes are fixed by the mode order; the seed affects their strength
// and sideways direction.
model::MWModel makeIdentityModel(const HeadMesh& head, std::uint64_t argsCount, std::uint64_t seed) {
  Random random(seed);
  // Modes cos(pi·a·t)·cos|sin(b·phi), lowest frequencies first.
  struct Mode {
    // a counts half waves from crown to neck, b whole waves around the head.
    int a, b;
    bool sine;
    double amplitude;
    // One random vector for the whole mode, added to each point's normal at 0.3 of its size. It is
    // not fitted to the surface.
    glm::dvec3 tangent;
  };
  std::vector<Mode> modes;
  // Goes through the sums a + b in rising order: the sum 0 gives one mode and the sum 1 three
  // more. The inner loops test the size as well, so the list stops at exactly argsCount.
  for (int total = 0; modes.size() < argsCount; ++total)
    for (int a = 0; a <= total && modes.size() < argsCount; ++a) {
      const int b = total - a;
      // With b = 0 the sine is zero everywhere and would make an argument without effect, so the
      // cosine alone is taken.
      for (int s = 0; s < (b == 0 ? 1 : 2) && modes.size() < argsCount; ++s) {
        Mode mode{a, b, s == 1, random.uniform(0.3, 0.8) / (1.0 + 0.3 * total),
                  glm::dvec3(random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1))};
        modes.push_back(mode);
      }
    }

  // Corner normals are gathered back into one direction per point. The counter relies on
  // cornerNormals having been filled in this same order of faces and corners; the sum is
  // normalized where it is used.
  std::vector<glm::dvec3> normals(head.points.size(), glm::dvec3(0.0));
  std::size_t corner = 0;
  for (const auto& face : head.faces)
    for (const std::uint32_t p : face) normals[p] += glm::dvec3(head.cornerNormals[corner++]);

  std::vector<std::vector<glm::dvec3>> mods(head.points.size(), std::vector<glm::dvec3>(argsCount));
  for (std::size_t v = 0; v < head.points.size(); ++v) {
    const glm::dvec3 p(head.points[v]);
    const glm::dvec3 n = glm::normalize(normals[v]);
    // The angle is recovered from the height alone, so for points moved by a bump it differs a
    // little from the angle they were built with. The clamp keeps acos within its domain.
    const double theta = std::acos(std::clamp(p.y / RADIUS_Y, -1.0, 1.0));
    const double t = std::clamp((theta - THETA_TOP) / (THETA_BOTTOM - THETA_TOP), 0.0, 1.0);
    // atan2 gives (-pi, pi] while the mesh was built with 0 to 2 pi. The whole turn between them
    // makes no difference, since b is an integer.
    const double phi = std::atan2(p.z, p.x);
    for (std::size_t j = 0; j < argsCount; ++j) {
      const Mode& m = modes[j];
      const double f = std::cos(PI * m.a * t) * (m.sine ? std::sin(m.b * phi) : std::cos(m.b * phi));
      mods[v][j] = m.amplitude * f * (n + 0.3 * m.tangent);
    }
  }
  return model::MWModel(mods);
}

namespace {

// Eighteen expression modes: sixteen that a model's arguments take in turn,
// then the two eyelids, which are always a model's last two arguments: its
// blinking arguments, which the tracker holds fixed when blinking is not
// tracked.
constexpr std::size_t kModes = 18;
constexpr std::size_t kLidModes = 2;

// The landmarks, in HeadMesh::landmarks' order.
enum Mark { JAW, MOUTH, CORNER_L, CORNER_R, BROW_L, BROW_R, LID_L, LID_R, CHEEK_L, CHEEK_R };
// A local push around one landmark. direction is the offset at full weight and sigma the reach in
// centimetres; for kind 4 only the length of direction counts.
struct Mode {
  Mark mark;
  double sigma;
  glm::dvec3 direction;
  int kind;  // 0 plain, 1 jaw (lower face), 2 lips part, 3 stretch, 4 along the normal
  bool oneWay;         // jaw and mouth opening, brow raises and eyelids
  bool pairsWithNext;  // the left of a left and right pair that move together
};
// The order carries meaning: the two eyelids must stay last, where expressionMode looks for them,
// and the right half of a pair must directly follow its left half, which makeOptions checks by
// mode number.
const Mode kExpressionModes[kModes] = {
    {JAW, 4.5, {0.0, -1.2, -0.4}, 1, true, false},
    {JAW, 4.5, {0.6, 0.0, 0.0}, 1, false, false},
    {JAW, 4.5, {-0.6, 0.0, 0.0}, 1, false, false},
    {MOUTH, 1.2, {0.0, 0.3, 0.0}, 2, true, false},
    {CORNER_L, 1.2, {0.3, 0.4, -0.1}, 0, false, true},
    {CORNER_R, 1.2, {-0.3, 0.4, -0.1}, 0, false, false},
    {CORNER_L, 1.2, {0.1, -0.35, 0.0}, 0, false, true},
    {CORNER_R, 1.2, {-0.1, -0.35, 0.0}, 0, false, false},
    {MOUTH, 1.3, {0.0, 0.0, 0.5}, 0, false, false},
    {MOUTH, 1.6, {0.4, 0.0, -0.1}, 3, false, false},
    {BROW_L, 1.5, {0.0, 0.5, 0.0}, 0, true, true},
    {BROW_R, 1.5, {0.0, 0.5, 0.0}, 0, true, false},
    {BROW_L, 1.5, {0.0, -0.35, 0.05}, 0, false, true},
    {BROW_R, 1.5, {0.0, -0.35, 0.05}, 0, false, false},
    {CHEEK_L, 1.8, {0.5, 0.0, 0.0}, 4, false, true},
    {CHEEK_R, 1.8, {0.5, 0.0, 0.0}, 4, false, false},
    {LID_L, 0.7, {0.0, -0.45, 0.05}, 0, true, true},
    {LID_R, 0.7, {0.0, -0.45, 0.05}, 0, true, false}};

bool isLid(const Mode& mode) { return mode.mark == LID_L || mode.mark == LID_R; }

// The mode of argument j of argsCount: the eyelids for the last two, the
// others in turn before them.
std::size_t expressionMode(std::uint64_t j, std::uint64_t argsCount) {
  // With 20 arguments, j = 18 and 19 give modes 16 and 17, the eyelids, while j = 17 wraps to mode
  // 1. The test adds to j instead of subtracting from argsCount, because these are unsigned
  // numbers. A model with one argument has no eyelids and gets mode 0.
  if (argsCount >= kLidModes && j + kLidModes >= argsCount)
    return kModes - kLidModes + std::size_t(j + kLidModes - argsCount);
  return std::size_t(j % (kModes - kLidModes));
}

// Whether argument j is its mode's first (the others move at half gain).
bool firstOfItsMode(std::uint64_t j, std::uint64_t argsCount) {
  // With 20 arguments, 0 to 15 and the eyelids 18 and 19 are first ones; 16 and 17 repeat modes 0
  // and 1.
  return j < kModes - kLidModes || j + kLidModes >= argsCount;
}

}  // namespace

// Each argument pushes the points around one landmark, with a weight that falls off with distance
// and a direction that some kinds change from point to point.
model::MWModel makeExpressionModel(const HeadMesh& head, std::uint64_t argsCount,
                                   std::uint64_t seed) {
  Random random(seed);

  std::vector<glm::dvec3> normals(head.points.size(), glm::dvec3(0.0));
  std::size_t corner = 0;
  for (const auto& face : head.faces)
    for (const std::uint32_t p : face) normals[p] += glm::dvec3(head.cornerNormals[corner++]);

  std::vector<std::vector<glm::dvec3>> mods(head.points.size(), std::vector<glm::dvec3>(argsCount));
  for (std::size_t j = 0; j < argsCount; ++j) {
    const Mode& mode = kExpressionModes[expressionMode(j, argsCount)];
    // Varies the strength by up to 10 percent either way. A repeated mode has the same shape as
    // its first argument, at about half the strength.
    const double gain = random.uniform(0.9, 1.1) * (firstOfItsMode(j, argsCount) ? 1.0 : 0.5);
    const glm::dvec3 centre(head.points[head.landmarks[mode.mark]]);
    for (std::size_t v = 0; v < head.points.size(); ++v) {
      const glm::dvec3 p(head.points[v]);
      // Straight-line distance, not distance along the surface. The weight below is 1 at the
      // landmark and about 0.61 at a distance of sigma.
      const double d2 = glm::dot(p - centre, p - centre);
      double w = std::exp(-d2 / (2 * mode.sigma * mode.sigma));
      // Only the face side moves.
      if (p.z < 0) w *= std::exp(-(p.z / 2.0) * (p.z / 2.0));
      glm::dvec3 direction = mode.direction;
      switch (mode.kind) {
        case 1:
          // The limits are given from high to low for a falling step: full weight up to 1.5 cm
          // above the jaw point, half at 2.5 cm and none from 3.5 cm, so the upper face stays
          // still.
          w *= smoothstep(centre.y + 3.5, centre.y + 1.5, p.y);
          break;
        case 2:
          // Points below the mouth centre go down while the others take the table's upward
          // direction, which opens the lips from a single argument.
          direction = p.y >= centre.y ? direction : glm::dvec3(0.0, -0.35, 0.0);
          break;
        case 3:
          // Mirrors the push about the mouth centre, so both sides move apart together, or toward
          // each other for a negative value.
          direction.x = p.x >= centre.x ? direction.x : -direction.x;
          break;
        case 4:
          direction = glm::length(direction) * glm::normalize(normals[v]);
          break;
        default:
          break;
      }
      mods[v][j] = gain * w * direction;
    }
  }
  return model::MWModel(mods);
}

// Fills the options that go with a model of the same kind and argument count. The tracking variant
// halves the weight of the residuals, doubles the identity terms and halves the plain expression
// terms; eyelid and pair terms are the same in both.
model::HModelOptions makeOptions(std::uint64_t argsCount, bool expressions, bool tracking) {
  model::HModelOptions options(argsCount);
  options.residualsWeight = tracking ? 30.0 : 60.0;
  // Appends one regularization term. Equal indices concern a single argument, different ones tie
  // two together.
  auto term = [&options](std::uint64_t a, std::uint64_t b, std::uint64_t code, double weight) {
    model::RegularizationDescription d;
    d.firstArg = a;
    d.secondArg = b;
    d.functionType = code;
    d.weight = weight;
    options.regularizations.push_back(d);
  };
  if (!expressions) {
    // The weight rises slowly with j, from 0.5 to 1.0 at j = 50 before the tracking factor.
    // makeIdentityModel orders its waves by frequency, so finer shapes are held back more.
    for (std::uint64_t j = 0; j < argsCount; ++j)
      term(j, j, 1, (tracking ? 2.0 : 1.0) * (0.5 + 0.01 * static_cast<double>(j)));
    return options;
  }
  // The first argument of a one-way mode acts one way only.
  for (std::uint64_t j = 0; j < argsCount; ++j)
    if (firstOfItsMode(j, argsCount) && kExpressionModes[expressionMode(j, argsCount)].oneWay)
      options.activations[j] = 1;
  for (std::uint64_t j = 0; j < argsCount; ++j) {
    if (isLid(kExpressionModes[expressionMode(j, argsCount)])) term(j, j, 3, 0.5);
    else term(j, j, 1, tracking ? 0.5 : 1.0);
  }
  // Left and right counterparts move together (their first arguments).
  for (std::uint64_t j = 0; j + 1 < argsCount; ++j) {
    // The next argument must really be the counterpart. With 7 arguments, number 4 is the left
    // mouth corner, but number 5 is already an eyelid, so that pair gets no term.
    const std::size_t mode = expressionMode(j, argsCount);
    if (kExpressionModes[mode].pairsWithNext && firstOfItsMode(j, argsCount) &&
        expressionMode(j + 1, argsCount) == mode + 1)
      term(j, j + 1, 1, 0.3);
  }
  return options;
}

void writeObj(const std::string& path, const HeadMesh& head, bool withUvs) {
  std::ostringstream out;
  out << "# corvanta synthetic face mesh\n";
  for (const glm::vec3& p : head.points)
    out << "v " << number(p.x) << ' ' << number(p.y) << ' ' << number(p.z) << '\n';
  if (withUvs)
    for (const glm::vec2& uv : head.legacyUvs) out << "vt " << number(uv.x) << ' ' << number(uv.y) << '\n';
  for (const glm::vec3& n : head.cornerNormals)
    out << "vn " << number(n.x) << ' ' << number(n.y) << ' ' << number(n.z) << '\n';
  // Starts empty so that the first face writes its group line. Only the neck keeps its own name;
  // the cap comes after the neck faces, so the head group is opened a second time at the end.
  std::string group;
  // OBJ counts from 1. The one counter numbers both UVs and normals, as both lists have one entry
  // per corner: a corner reads 5/17/17, or 5//17 without UVs.
  std::size_t corner = 1;
  for (std::size_t f = 0; f < head.faces.size(); ++f) {
    const std::string faceGroup = head.faceGroups[f] == "neck" ? "neck" : "head";
    if (faceGroup != group) out << "g " << (group = faceGroup) << '\n';
    out << 'f';
    for (const std::uint32_t p : head.faces[f]) {
      out << ' ' << p + 1 << '/';
      if (withUvs) out << corner;
      out << '/' << corner;
      ++corner;
    }
    out << '\n';
  }
  writeText(path, out.str());
}

// Writes one mesh with its normals and the given UV sets as binary FBX. uvSets and uvSetNames go
// together by position; a missing name throws through at().
void writeFbx(const std::string& path, const HeadMesh& head,
              const std::vector<const std::vector<glm::vec2>*>& uvSets,
              const std::vector<std::string>& uvSetNames) {
  // The two ids tie the geometry to the model in the Connections node. They must differ from each
  // other and from 0, which stands for the scene root there.
  constexpr std::int64_t GEOMETRY_ID = 1000001;
  constexpr std::int64_t MODEL_ID = 1000002;
  std::vector<double> vertices;
  for (const glm::vec3& p : head.points) vertices.insert(vertices.end(), {p.x, p.y, p.z});
  // FBX marks the end of a polygon by storing its last index i as -i - 1: the quad 0, 1, 5, 4 is
  // written 0, 1, 5, -5. The offset by one lets point 0 be marked too.
  std::vector<std::int64_t> polygonVertexIndex;
  for (const auto& face : head.faces)
    for (std::size_t k = 0; k < face.size(); ++k)
      polygonVertexIndex.push_back(k + 1 == face.size() ? -static_cast<std::int64_t>(face[k]) - 1
                                                        : static_cast<std::int64_t>(face[k]));
  std::vector<double> normals;
  for (const glm::vec3& n : head.cornerNormals) normals.insert(normals.end(), {n.x, n.y, n.z});

  // The name holds a zero byte between name and class, so its length is given explicitly: 4 + 2 +
  // 8 = 14. Without it the string would end after head.
  fbx::Node geometry = node("Geometry", {intProperty('L', GEOMETRY_ID),
                                         stringProperty(std::string("head\0\1Geometry", 14)),
                                         stringProperty("Mesh")});
  geometry.children.push_back(node("Vertices", {realArray(vertices)}));
  geometry.children.push_back(node("PolygonVertexIndex", {intArray(polygonVertexIndex)}));
  geometry.children.push_back(node("GeometryVersion", {intProperty('I', 124)}));
  geometry.children.push_back(
      node("LayerElementNormal", {intProperty('I', 0)},
           {node("Version", {intProperty('I', 101)}), node("Name", {stringProperty("")}),
            node("MappingInformationType", {stringProperty("ByPolygonVertex")}),
            node("ReferenceInformationType", {stringProperty("Direct")}),
            node("Normals", {realArray(normals)})}));
  for (std::size_t s = 0; s < uvSets.size(); ++s) {
    // Shared UV values with an index per corner, as modelling tools write.
    std::vector<double> values;
    std::vector<std::int64_t> indices;
    std::map<std::pair<float, float>, std::int64_t> seen;
    for (const glm::vec2& uv : *uvSets[s]) {
      // The size is read before the insertion, so a new value gets the next free index and a known
      // one returns its old index. The corners A, B, A give two values and the indices 0, 1, 0.
      const auto [it, added] = seen.emplace(std::make_pair(uv.x, uv.y), static_cast<std::int64_t>(seen.size()));
      if (added) values.insert(values.end(), {uv.x, uv.y});
      indices.push_back(it->second);
    }
    geometry.children.push_back(
        node("LayerElementUV", {intProperty('I', static_cast<std::int64_t>(s))},
             {node("Version", {intProperty('I', 101)}), node("Name", {stringProperty(uvSetNames.at(s))}),
              node("MappingInformationType", {stringProperty("ByPolygonVertex")}),
              node("ReferenceInformationType", {stringProperty("IndexToDirect")}),
              node("UV", {realArray(values)}), node("UVIndex", {intArray(indices)})}));
  }
  // At least one layer is written, even without UV sets, because the normals hang on layer 0. UV
  // set s goes into layer s.
  for (std::size_t s = 0; s < std::max<std::size_t>(uvSets.size(), 1); ++s) {
    fbx::Node layer = node("Layer", {intProperty('I', static_cast<std::int64_t>(s))},
                           {node("Version", {intProperty('I', 100)})});
    if (s == 0)
      layer.children.push_back(node("LayerElement", {}, {node("Type", {stringProperty("LayerElementNormal")}),
                                                          node("TypedIndex", {intProperty('I', 0)})}));
    if (s < uvSets.size())
      layer.children.push_back(node("LayerElement", {}, {node("Type", {stringProperty("LayerElementUV")}),
                                                          node("TypedIndex", {intProperty('I', static_cast<std::int64_t>(s))})}));
    geometry.children.push_back(layer);
  }

  fbx::Node model = node("Model", {intProperty('L', MODEL_ID), stringProperty(std::string("head\0\1Model", 11)),
                                   stringProperty("Mesh")},
                         {node("Version", {intProperty('I', 232)}), node("Properties70"),
                          node("Culling", {stringProperty("CullingOff")})});

  fbx::Document document;
  document.binary = true;
  // The same version appears in the header node and in the call of writeBinary below; change the
  // three together.
  document.version = 7400;
  document.nodes.push_back(node("FBXHeaderExtension", {},
                                {node("FBXHeaderVersion", {intProperty('I', 1003)}),
                                 node("FBXVersion", {intProperty('I', 7400)}),
                                 node("Creator", {stringProperty("corvanta face data generator")})}));
  document.nodes.push_back(node("GlobalSettings", {}, {node("Version", {intProperty('I', 1000)})}));
  // The nodes are copied into the document here, so geometry and model have to be complete by now.
  document.nodes.push_back(node("Objects", {}, {geometry, model}));
  // Each link names the child first and then its parent: the geometry belongs to the model, the
  // model to the root.
  document.nodes.push_back(node(
      "Connections", {},
      {node("C", {stringProperty("OO"), intProperty('L', GEOMETRY_ID), intProperty('L', MODEL_ID)}),
       node("C", {stringProperty("OO"), intProperty('L', MODEL_ID), intProperty('L', 0)})}));
  writeText(path, fbx::writeBinary(document, 7400));
}

// Writes the files one after another straight into dir, which is created if needed. A failed write
// throws and leaves the files written before it in place.
void generateFaceData(const std::string& dir, const FaceDataOptions& options) {
  std::filesystem::create_directories(dir);
  const HeadMesh head = makeHeadMesh(options);

  // Meshes 102 and 103 share points and faces (so the shared face-tracking
  // model mn_mods102 fits both); 103 adds the newer UV layout as set 0 and
  // keeps the legacy one, which the default texture uses, as set 1.
  if (options.writeFbx) {
    writeFbx(dir + "/mesh102.fbx", head, {&head.legacyUvs}, {"legacy"});
    writeFbx(dir + "/mesh103.fbx", head, {&head.atlasUvs, &head.legacyUvs}, {"default", "legacy"});
  }
  if (options.writeObj) {
    writeObj(dir + "/mesh102.obj", head, true);
    // writeObj reads legacyUvs, so a copy of the head carries the other layout in that field; the
    // original is still needed below.
    HeadMesh atlas = head;
    atlas.legacyUvs = head.atlasUvs;
    writeObj(dir + "/mesh103.obj", atlas, true);
  }

  std::ostringstream polygroups;
  // Used only for its remainder: every seventh face index is picked, and those in the face group
  // get a second line.
  const std::size_t lipsFace = head.faces.size() / 2;
  for (std::size_t f = 0; f < head.faces.size(); ++f) {
    // Face numbers start at 1. A face may appear on two lines, so a reader must not assume one
    // group per face.
    polygroups << f + 1 << ',' << head.faceGroups[f] << '\n';
    // A few faces also belong to a small overlapping group.
    if (head.faceGroups[f] == "face" && f % 7 == lipsFace % 7) polygroups << f + 1 << ",detail\n";
  }
  writeText(dir + "/polygroups102.csv", polygroups.str());
  writeText(dir + "/polygroups103.csv", polygroups.str());
  writeText(dir + "/uv_set_names102.csv", uvHash(head.legacyUvs) + ",legacy\n");
  writeText(dir + "/uv_set_names103.csv",
            uvHash(head.atlasUvs) + ",default\n" + uvHash(head.legacyUvs) + ",legacy\n");

  // Texture for the legacy layout: skin tone, darker toward the neck, with a
  // faint grid and noise.
  {
    // A generator of its own, so the texture size does not influence the random numbers of the
    // models.
    Random random(options.seed * 7919 + 17);
    const int size = options.textureSize;
    std::string ppm = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // Falls from 1.0 in the top row to about 0.75 in the bottom one, plus or minus 0.04 of
        // noise. Grid lines, every 32 pixels, are 0.1 darker.
        const double shade = 0.75 + 0.25 * (1.0 - static_cast<double>(y) / size) +
                             random.uniform(-0.04, 0.04) - ((x % 32 == 0 || y % 32 == 0) ? 0.1 : 0.0);
        const double rgb[3] = {224 * shade, 172 * shade, 145 * shade};
        // Through unsigned char: 128..255 do not fit a (signed) char.
        for (const double c : rgb)
          ppm.push_back(static_cast<char>(static_cast<unsigned char>(std::clamp(c, 0.0, 255.0))));
      }
    writeText(dir + "/tex100.ppm", ppm);
  }

  const std::uint64_t seed = options.seed;
  // Writes a model with its two option files. The argument count comes from the model, so the
  // options fit it; expressions must say which maker built it, because makeOptions reads the modes
  // from the argument numbers.
  auto writeMods = [&](const std::string& base, const model::MWModel& model, bool expressions) {
    model::writeModsFile(dir + "/" + base + ".dat", model);
    model::writeHModelOptions(dir + "/" + base + "_options.dat",
                              makeOptions(model.argsCount(), expressions, false));
    model::writeHModelOptions(dir + "/" + base + "_tracking_options.dat",
                              makeOptions(model.argsCount(), expressions, true));
  };
  // The added number keeps the models apart: with seed 1 the identity models use 131 to 133 and
  // the expression models 138 to 140.
  writeMods("mw_mods100", makeIdentityModel(head, options.identityArgs, seed * 31 + 100), false);
  writeMods("mw_mods101", makeIdentityModel(head, options.identityArgs, seed * 31 + 101), false);
  writeMods("mw_mods102", makeIdentityModel(head, options.identityArgs, seed * 31 + 102), false);
  writeMods("mn_mods101", makeExpressionModel(head, options.expressionArgs, seed * 37 + 101), true);
  writeMods("mn_mods102", makeExpressionModel(head, options.expressionArgs, seed * 37 + 102), true);
  writeMods("mn_mods103", makeExpressionModel(head, options.expressionArgs, seed * 37 + 103), true);
}

}  // namespace mn::datagen
