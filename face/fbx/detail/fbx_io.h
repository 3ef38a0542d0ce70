/*
 * Declares the format check and the two parsers that share one Document result type.
 */
#pragma once

#include <string>

#include "face/fbx/fbx_document.h"

namespace mn::fbx::detail {

extern const char BINARY_MAGIC[23];

bool isBinary(const std::string& bytes);
Document parseBinary(const std::string& bytes);
Document parseAscii(const std::string& text);

}  // namespace mn::fbx::detail
