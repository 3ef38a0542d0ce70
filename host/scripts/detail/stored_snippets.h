#pragma once

#include "host/scripts/detail/snippet_cipher.h"

namespace scripts::detail {

// The key the stored snippets were enciphered with when the library was
// built (generated with them). Never log it.
const CipherKey& builtInKey();

}  // namespace scripts::detail
