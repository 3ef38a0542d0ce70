#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace edges {
namespace details {
struct Mesh;
}  // namespace details

// What the face-type precalc hands the mesh-based edge integral for one
// model-view matrix, in a form a viewer overlay can draw.
struct PrecalcData {
  struct FaceInfo {
    // 1 when the triangle is not marked hidden for the view.
    std::uint32_t isVisible = 1;
    // 0 faces the camera, 1 faces away, 2 left to the per-pose test.
    std::uint32_t side = 2;
  };

  std::vector<glm::uvec3> triangles;
  std::vector<glm::vec3> vertices;
  std::vector<FaceInfo> faceInfos;  // one per triangle
  std::vector<std::uint32_t> verticesToProject;
};

// The precalc of `mesh` for modelView (model to camera).
PrecalcData loadPrecalcData(const details::Mesh& mesh, const glm::mat4& modelView);

// The FaceInfo of one face type byte: isVisible = bit 1 clear; side = 2 when
// the high nibble is clear, else 0 when bit 0 is set, else 1.
PrecalcData::FaceInfo convertFaceTypeMask(std::uint8_t type);

namespace details::precalc {

// Writes height x width pixels of three bytes each (blue, green, red; rows
// one after another without padding, row 0 at the bottom of the picture as
// viewers show it) as an uncompressed 24-bit BMP: a 14-byte file header, a
// 40-byte information header, then each row padded with zeros to a multiple
// of four bytes. Returns false, writing nothing, for a null buffer, a width
// or height of 0 or less, or a file larger than 4 GiB; false also when the
// file cannot be opened or written.
bool saveBmpImage(const std::uint8_t* pixels, std::int32_t height, std::int32_t width,
                  const std::string& fileName);

// The two headers of that file (all fields little-endian).
std::array<std::uint8_t, 14> createBitmapFileHeader(std::int32_t height, std::int32_t width);
std::array<std::uint8_t, 40> createBitmapInfoHeader(std::int32_t height, std::int32_t width);

}  // namespace details::precalc
}  // namespace edges
