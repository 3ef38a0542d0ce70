/*
 * Gathers a mesh's triangles, vertices and per-triangle view flags for one model-view matrix into
 * plain arrays, and separately writes pixel buffers as 24-bit BMP files. The mesh's type checker
 * yields one byte per triangle, which is then decoded into a visibility flag and a side. The BMP
 * writer builds both headers from the same row size that it pads its rows to, so the size in the
 * header matches the bytes written.
 */
#include "adjust/edges/precalc_data.h"

#include <fstream>
#include <limits>
#include <tuple>

#include "adjust/edges/mesh.h"

namespace edges {
namespace {

// Rounds three bytes per pixel up to a multiple of four: width 5 gives (15 + 3) / 4 * 4 = 16. The
// 64-bit arithmetic keeps large widths from overflowing.
std::uint64_t rowSize(std::int32_t width) {
  return (3 * static_cast<std::uint64_t>(width) + 3) / 4 * 4;
}

// Shifting byte by byte gives little-endian output whatever the host's byte order.
void put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

PrecalcData::FaceInfo convertFaceTypeMask(std::uint8_t type) {
  PrecalcData::FaceInfo info;
  info.isVisible = (type & 0x02) == 0 ? 1u : 0u;
  // The high nibble is tested first, so bit 0 counts only when it is non-zero: 0x11 gives side 0,
  // 0x10 side 1, and 0x01 side 2.
  info.side = (type & 0xF0) == 0 ? 2u : (type & 0x01) != 0 ? 0u : 1u;
  return info;
}

PrecalcData loadPrecalcData(const details::Mesh& mesh, const glm::mat4& modelView) {
  PrecalcData data;
  data.triangles = mesh.triangles;
  data.vertices = mesh.vertices;
  // A byte still 0x00 after the call decodes to visible with side 2.
  std::vector<std::uint8_t> types(mesh.triangles.size(), 0x00);
  const auto indices = mesh.typeChecker.loadTypeMasksAndGetIndices(modelView, types);
  data.verticesToProject = std::get<1>(indices);
  data.faceInfos.reserve(types.size());
  for (const std::uint8_t t : types) data.faceInfos.push_back(convertFaceTypeMask(t));
  return data;
}

namespace details::precalc {

std::array<std::uint8_t, 14> createBitmapFileHeader(std::int32_t height, std::int32_t width) {
  std::array<std::uint8_t, 14> h{};
  h[0] = 'B';
  h[1] = 'M';
  const std::uint64_t rows = height > 0 ? static_cast<std::uint64_t>(height) : 0;
  // For height 2 and width 5 this is 54 + 2 * 16 = 86.
  put32(&h[2], static_cast<std::uint32_t>(54 + rows * rowSize(width > 0 ? width : 0)));
  put32(&h[10], 54);
  return h;
}

std::array<std::uint8_t, 40> createBitmapInfoHeader(std::int32_t height, std::int32_t width) {
  std::array<std::uint8_t, 40> h{};
  put32(&h[0], 40);
  put32(&h[4], static_cast<std::uint32_t>(width));
  put32(&h[8], static_cast<std::uint32_t>(height));
  put16(&h[12], 1);
  put16(&h[14], 24);
  return h;
}

bool saveBmpImage(const std::uint8_t* pixels, std::int32_t height, std::int32_t width,
                  const std::string& fileName) {
  if (!pixels || height <= 0 || width <= 0) return false;
  const std::uint64_t row = rowSize(width);
  // The header's size field has 32 bits, so a larger file could not state its length.
  if (54 + static_cast<std::uint64_t>(height) * row > std::numeric_limits<std::uint32_t>::max())
    return false;
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const auto fileHeader = createBitmapFileHeader(height, width);
  const auto infoHeader = createBitmapInfoHeader(height, width);
  out.write(reinterpret_cast<const char*>(fileHeader.data()), fileHeader.size());
  out.write(reinterpret_cast<const char*>(infoHeader.data()), infoHeader.size());
  const std::size_t bytes = 3 * static_cast<std::size_t>(width);
  const char padding[3] = {0, 0, 0};
  // Rows go out in buffer order, since a positive height in the header means bottom row first.
  for (std::int32_t r = 0; r < height && out; ++r) {
    out.write(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(r) * bytes,
              static_cast<std::streamsize>(bytes));
    out.write(padding, static_cast<std::streamsize>(row - bytes));
  }
  // Closing flushes the buffer, so a late write failure still shows in the returned state; a
  // partly written file is left in place.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace details::precalc
}  // namespace edges
