/*
 * Streams a mat4 as its four columns and, on reading, refuses newer class versions and non-finite
 * elements.
 */
#include "api/detail/glm_archive.h"

#include <cmath>

namespace hx::detail {

void archiveSave(TextOArchive& ar, const glm::mat4& m, unsigned /*version*/) {
  for (glm::length_t c = 0; c < 4; ++c) ar << m[c];
}

void archiveLoad(TextIArchive& ar, glm::mat4& m, unsigned version) {
  if (version > 0) throw SerializationException(static_cast<int>(version), "unsupported version");
  // Filled first, so that a failed read leaves `m` as it was.
  glm::mat4 read(1.0f);
  for (glm::length_t c = 0; c < 4; ++c) {
    ar >> read[c];
    for (glm::length_t r = 0; r < 4; ++r)
      if (!std::isfinite(read[c][r])) throw ArchiveException("a matrix element is not finite");
  }
  m = read;
}

}  // namespace hx::detail
