/*
 * Turns two comma-separated text formats into model data: polygroup files become one face mask per
 * group, and UV name files supply one display name per UV set. Both readers share the same comma
 * splitter but fail differently: a bad polygroup file throws HModelException, while a missing or
 * malformed names file logs a warning and counts as holding no names. UV sets are recognised by
 * content, through a checksum of their leading coordinates that serves as the key in the names
 * file. Sets without such a key are named by their position among the unrecognised ones.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include <zlib.h>

#include "core/utils/logging.h"
#include "face/model/detail/mesh_groups.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"

namespace mn::geo {
namespace detail {
namespace {

constexpr unsigned long UV_HASH_START = 431121;

// Empty fields are kept, so the result holds at least one entry: an empty line gives one empty
// field, and "a," gives "a" and an empty one. Quotes have no special meaning.
std::vector<std::string> splitCommas(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

// Truncates toward zero into the signed 32-bit range, saturating beyond it;
// NaN counts as 0.
std::int32_t saturatingTrunc(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648.0f is exactly 2^31, while the largest int32 has no exact float form. Both tests
  // must precede the cast, which is undefined for values outside the target range, infinities
  // included.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::vector<MeshMask> buildMeshMasks(const GroupTable& groups, std::uint64_t facesCount) {
  std::vector<MeshMask> masks;
  masks.reserve(groups.size());
  for (const auto& [name, faces] : groups) masks.emplace_back(name, facesCount, faces);
  return masks;
}

// Scales each coordinate by 10^(digits - 1), truncates it and returns the CRC-32 of the resulting
// integers, x before y, as decimal text. With digits = 3 the scale is 100, so 0.756 enters as 75.
// Two null pointers give a count of 0, and the result is then the start value, "431121".
std::string calculateUvHash(const glm::vec2* first, const glm::vec2* last, std::uint64_t maxCount,
                            std::uint64_t digits) {
  const float scale = std::pow(10.0f, static_cast<float>(digits) - 1.0f);
  const std::uint64_t count =
      std::min<std::uint64_t>(maxCount, static_cast<std::uint64_t>(last - first));
  std::vector<unsigned char> bytes;
  bytes.reserve(count * 8);
  auto put = [&bytes](std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    // Shifting out the low byte first fixes the byte order, so the key does not depend on the
    // machine.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(u >> shift));
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    put(saturatingTrunc(first[i].x * scale));
    put(saturatingTrunc(first[i].y * scale));
  }
  uLong crc = UV_HASH_START;
  // zlib takes lengths as uInt; feed large sets in pieces.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
    crc = crc32(crc, bytes.data() + offset, static_cast<uInt>(piece));
    offset += piece;
  }
  return std::to_string(static_cast<std::uint32_t>(crc));
}

std::string defaultCustomName(std::uint64_t n) { return "custom " + std::to_string(n + 1); }

// All or nothing: one line without exactly two fields, a blank line included, discards the names
// read so far. When a key repeats, the later line wins.
std::map<std::string, std::string> readPredefinedNames(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    logging::log(logging::Severity::Warn, "No uv names file: \"" + path + "\"");
    return {};
  }
  std::map<std::string, std::string> names;
  std::string line;
  while (std::getline(file, line)) {
    const std::vector<std::string> fields = splitCommas(line);
    if (fields.size() != 2) {
      logging::log(logging::Severity::Warn, "Invalid format of file: \"" + path + "\" line: " + line);
      return {};
    }
    names[fields[0]] = fields[1];
  }
  return names;
}

}  // namespace detail

// Each line holds a face number counted from 1 and a group name; lines with the same name gather
// in one group. With facesCount 10, the numbers 1 to 10 pass and are stored as 0 to 9.
std::vector<MeshMask> readPolygroups(const std::string& path, std::uint64_t facesCount) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw HModelException("failed to open polygroups file");
  detail::GroupTable groups;
  std::string line;
  std::uint64_t fileBytes = 0;
  while (std::getline(file, line)) {
    fileBytes += line.size() + 1;
    const std::vector<std::string> fields = detail::splitCommas(line);
    if (fields.size() != 2)
      throw HModelException("failed to parse polygroups CSV file: illegal format");
    std::string_view number(fields[0]);
    bool negative = false;
    // std::from_chars takes no plus sign, and no minus for an unsigned target, so the sign is
    // removed by hand. This way "-3" is reported as out of range rather than as not a number.
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
      negative = number.front() == '-';
      number.remove_prefix(1);
    }
    std::uint64_t face = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), face);
    // Parsing must consume the whole field, or "12x" would pass as 12. A number too large for 64
    // bits shows up in ec.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size())
      throw HModelException("failed to parse polygroups file: the first field must be a number");
    if (negative || face == 0 || face > facesCount)
      throw HModelException("invalid polygroups file: face index out of range");
    groups[fields[1]].push_back(face - 1);
  }
  // The loop ends alike at the end of the file and on a read error; this test keeps a partly read
  // file from being taken as complete.
  if (file.bad()) throw HModelException("failed to open polygroups file");
  // Every group costs a flag per face of the mesh: a file of many one-line
  // groups would claim far more memory than it holds. A file naming every
  // face once keeps 4096 groups within the bound.
  const std::uint64_t maskBytes = (facesCount + 7) / 8;
  // For 1,000,000 faces a mask takes 125,000 bytes; a file of 100 bytes has a budget of 1,054,976
  // bytes and may define 8 groups. Dividing the budget, instead of multiplying the group count,
  // cannot overflow.
  const std::uint64_t budget = (std::uint64_t{1} << 20) + 64 * fileBytes;
  if (maskBytes != 0 && groups.size() > budget / maskBytes)
    throw HModelException("invalid polygroups file: " + std::to_string(groups.size()) + " groups over " +
                          std::to_string(facesCount) + " faces, out of proportion to the file");
  return detail::buildMeshMasks(groups, facesCount);
}

std::vector<std::string> readUvSetNames(const std::string& path, const HModelGeo& geo) {
  const std::map<std::string, std::string> names = detail::readPredefinedNames(path);
  std::vector<std::string> result;
  std::uint64_t unmatched = 0;
  const std::size_t setsCount = 1 + geo.additionalUvs.size();
  for (std::size_t i = 0; i < setsCount; ++i) {
    const glm::vec2* first = nullptr;
    const glm::vec2* last = nullptr;
    if (i == 0) {
      if (geo.geo.meshesCount() > 0) {
        const rg::Mesh& mesh = geo.geo.mesh(0);
        if (mesh.uvsAttribute() != rg::NOT_PRESENTED && mesh.uvsCount() > 0) {
          // Dereferencing uvBegin needs the non-empty check above, and the pointer arithmetic
          // relies on the UVs lying contiguously.
          first = &*mesh.uvBegin();
          last = first + mesh.uvsCount();
        }
      }
    } else if (!geo.additionalUvs[i - 1].empty()) {
      first = geo.additionalUvs[i - 1].data();
      last = first + geo.additionalUvs[i - 1].size();
    }
    // Both numbers belong to the key: with other values, hashes stored in existing names files
    // could stop matching.
    const std::string key = detail::calculateUvHash(first, last, 50000, 3);
    if (const auto found = names.find(key); found != names.end()) {
      result.push_back(found->second);
      continue;
    }
    // Only unrecognised sets advance this counter. If set 0 matches by hash and sets 1 and 2 do
    // not, those two look up "0" and "1" and fall back to "custom 1" and "custom 2".
    const auto byOrdinal = names.find(std::to_string(unmatched));
    result.push_back(byOrdinal != names.end() ? byOrdinal->second
                                              : detail::defaultCustomName(unmatched));
    ++unmatched;
  }
  return result;
}

}  // namespace mn::geo
