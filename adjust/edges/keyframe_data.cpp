/*
 * Builds the edge data of a keyframe and converts it to and from a little-endian blob.
 * buildKeyFrameData first extracts the edge points, then scores the image against the mesh and
 * against those same points at three gradient levels. Writing and reading share the field offsets
 * only by convention, so serialize and deserialize must change together, and the version with
 * them. The static members of KeyFrameData forward to the functions in details.
 */
#include "adjust/edges/keyframe_data.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/edge_extraction.h"
#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "core/scene/mvp.h"

namespace edges {
namespace details {
namespace {

constexpr std::uint64_t kMagic = 0x000000004345525Aull;  // "ZREC" then four zero bytes
constexpr std::uint64_t kVersion = 1;
// Six 8-byte fields: magic, version, point count and three energies.
constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kPointSize = 36;

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 sizes");

// Little-endian stores and loads, independent of the host's byte order.
void putU64(char* out, std::uint64_t v) {
  // The lowest byte goes first: 0x0102 is stored as 02, 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}
std::uint64_t getU64(const char* in) {
  std::uint64_t v = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise be sign-extended and set all higher bits of v.
  for (int i = 0; i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}
void putF64(char* out, double d) {
  std::uint64_t v;
  // Copies the bit pattern, so a NaN energy, meaning no score, survives the round trip.
  std::memcpy(&v, &d, 8);
  putU64(out, v);
}
double getF64(const char* in) {
  const std::uint64_t v = getU64(in);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
void putF32(char* out, float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}
float getF32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

}  // namespace

void serialize(const KeyFrameData& data, std::vector<char>& bytes) {
  const std::size_t n = data.edgePoints.size();
  bytes.assign(kHeaderSize + kPointSize * n, 0);
  char* out = bytes.data();
  putU64(out + 0, kMagic);
  putU64(out + 8, kVersion);
  putU64(out + 16, n);
  putF64(out + 24, data.lvl0Energy);
  putF64(out + 32, data.lvl1Energy);
  putF64(out + 40, data.lvl2Energy);
  out += kHeaderSize;
  for (const EdgePoint& p : data.edgePoints) {
    const float values[9] = {
        p.position.x,         p.position.y, p.position.z,          p.normal.x,
        p.normal.y,           p.normal.z,   p.gradientDirection.x, p.gradientDirection.y,
        p.gradientDirection.z};
    for (int k = 0; k < 9; ++k) putF32(out + 4 * k, values[k]);
    out += kPointSize;
  }
}

std::optional<KeyFrameData> deserialize(const std::vector<char>& bytes) {
  // These 24 bytes cover the magic, version and count read below; the energies need the full
  // header, checked later.
  if (bytes.size() < 24) return std::nullopt;
  const char* in = bytes.data();
  if (getU64(in) != kMagic) return std::nullopt;
  if (getU64(in + 8) != kVersion) return std::nullopt;
  const std::uint64_t n = getU64(in + 16);
  // size == 48 + 36 n, without overflow.
  if (bytes.size() < kHeaderSize) return std::nullopt;
  // Dividing the payload avoids computing 36 * n, which could wrap for a huge n and match by
  // accident. A blob of 120 bytes has a payload of 72, so n must be 2; one of 100 bytes leaves 52,
  // which is no multiple of 36.
  const std::uint64_t payload = bytes.size() - kHeaderSize;
  if (payload % kPointSize != 0 || payload / kPointSize != n) return std::nullopt;
  KeyFrameData data;
  data.lvl0Energy = getF64(in + 24);
  data.lvl1Energy = getF64(in + 32);
  data.lvl2Energy = getF64(in + 40);
  // The size check has tied n to the real blob length, so a forged count cannot trigger a huge
  // allocation here.
  data.edgePoints.resize(static_cast<std::size_t>(n));
  in += kHeaderSize;
  for (EdgePoint& p : data.edgePoints) {
    float v[9];
    for (int k = 0; k < 9; ++k) v[k] = getF32(in + 4 * k);
    p.position = glm::vec3(v[0], v[1], v[2]);
    p.normal = glm::vec3(v[3], v[4], v[5]);
    p.gradientDirection = glm::vec3(v[6], v[7], v[8]);
    in += kPointSize;
  }
  return data;
}

std::vector<EdgePoint> mergeEdgePointLists(const std::vector<KeyFrameData>& keyFrames) {
  std::size_t total = 0;
  for (const KeyFrameData& k : keyFrames) total += k.edgePoints.size();
  std::vector<EdgePoint> out;
  out.reserve(total);
  for (const KeyFrameData& k : keyFrames)
    out.insert(out.end(), k.edgePoints.begin(), k.edgePoints.end());
  return out;
}

}  // namespace details

void KeyFrameData::serialize(const KeyFrameData& data, std::vector<char>& bytes) {
  details::serialize(data, bytes);
}

std::optional<KeyFrameData> KeyFrameData::deserialize(const std::vector<char>& bytes) {
  return details::deserialize(bytes);
}

KeyFrameData buildKeyFrameData(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                               const details::Mesh& mesh, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces, const cn::scene::Mvp& mvp,
                               double step) {
  using namespace details;
  KeyFrameData data;
  data.edgePoints = unprojectEdges(image, mask, geo, ignoredFaces, mesh, mvp, step);
  const glm::mat4 modelView = mvp.view * mvp.model;
  const GradientLvls levels = buildGradientLvls(image);
  const Mask2D mask2D(mask);
  MeshBasedIntegralCalculator meshCalc(mesh, mask2D, 0.2);
  // Needs the extracted points, so unprojectEdges has to run before this.
  KfBasedIntegralCalculator kfCalc(data.edgePoints, mask2D);
  double* energies[3] = {&data.lvl0Energy, &data.lvl1Energy, &data.lvl2Energy};
  for (int level = 0; level < 3; ++level) {
    // Both calculators are reused across levels; each needs the level's gradient set before its
    // sums are taken.
    meshCalc.setGradient(levels[level]);
    kfCalc.setGradient(levels[level]);
    const SumAndCount meshPart = meshCalc.calcSumAndCount(modelView, mvp.projection);
    const SumAndCount kfPart = kfCalc.calcSumAndCount(modelView, mvp.projection);
    *energies[level] = combineIntegrals(meshPart, kfPart);
  }
  return data;
}

}  // namespace edges
