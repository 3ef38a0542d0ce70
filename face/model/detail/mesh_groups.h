#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "face/model/mesh_mask.h"

namespace mn::geo::detail {

// Group name → 0-based face numbers in reading order, ordered by name.
using GroupTable = std::map<std::string, std::vector<std::uint64_t>>;

// One mask per group, in name order, each of facesCount flags with exactly
// the group's faces set. Face numbers must be below facesCount.
std::vector<MeshMask> buildMeshMasks(const GroupTable& groups, std::uint64_t facesCount);

// Text key of a UV set: CRC-32 (zlib's, continued from 431121) of the
// first min(maxCount, size) points as little-endian 32-bit integers
// trunc(u·s), trunc(v·s), s = 10^(digits − 1) in single precision; values
// beyond the 32-bit range saturate, NaN counts as 0. Decimal, unsigned.
std::string calculateUvHash(const glm::vec2* first, const glm::vec2* last, std::uint64_t maxCount,
                            std::uint64_t digits);

// "custom " followed by n + 1.
std::string defaultCustomName(std::uint64_t n);

// Key → name table of a UV set names file; empty (with a logged warning)
// when the file is missing or any line has not exactly two fields.
std::map<std::string, std::string> readPredefinedNames(const std::string& path);

}  // namespace mn::geo::detail
