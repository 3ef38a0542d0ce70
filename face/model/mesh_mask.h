#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rg {
class Geo;
}

namespace mn::geo {

// A named subset of the faces of a mesh: one flag per face, in face order.
// Users OR the masks they enabled into an empty mask of the geometry's face
// count and apply the result: only the flagged faces remain, every point
// stays where it is, so per-point data (the face model's modifiers) stays
// valid.
class MeshMask {
 public:
  explicit MeshMask(std::uint64_t facesCount);
  MeshMask(const std::string& name, std::uint64_t facesCount);
  // Flags are false except at the listed 0-based face numbers. A number at
  // or above facesCount throws rg::GeometryError (the readers check their
  // numbers first and report them in their own terms).
  MeshMask(const std::string& name, std::uint64_t facesCount,
           const std::vector<std::uint64_t>& faceNumbers);
  MeshMask(const std::string& name, const std::vector<bool>& flags);

  // Flag-wise and / or; the left operand keeps its name. Masks of different
  // lengths combine over the common prefix; flags of the left operand beyond
  // the right one's length are treated as and-ed / or-ed with false.
  MeshMask& operator&=(const MeshMask& other);
  MeshMask& operator|=(const MeshMask& other);

  // Keeps the faces of the geometry's first mesh whose flag is set (with
  // their per-corner normals and UVs) and all points with their per-point
  // data; the result is a geometry of that one mesh. A mask without a false
  // flag (also one without flags) leaves the geometry untouched; otherwise
  // faces beyond the mask's length count as not flagged.
  void apply(rg::Geo& geo) const;

  std::string name;
  std::vector<bool> faceFlags;
};

MeshMask operator&(const MeshMask& a, const MeshMask& b);
MeshMask operator|(const MeshMask& a, const MeshMask& b);

}  // namespace mn::geo
