#pragma once

// Text-archive forms of the GLM matrices of the builders' state: a mat4 is
// an object (class version 0) of its four columns in order, each a vec4
// object (class version 0) of x, y, z, w; element m[c][r] is token r of
// column c. Found by argument-dependent lookup through the archive type.

#include <glm/mat4x4.hpp>

#include "core/hx/text_archive.h"

namespace hx::detail {

void archiveSave(TextOArchive& ar, const glm::mat4& m, unsigned version);
// Throws ArchiveException for a non-finite element.
void archiveLoad(TextIArchive& ar, glm::mat4& m, unsigned version);

}  // namespace hx::detail
