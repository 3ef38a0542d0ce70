#include "core/geo/face_id_set.h"

namespace rg {

std::size_t FaceIdSet::findMax() const {
  // Ordered: the last element, or the one before it when the last is kNoFace.
  for (auto it = ids_.rbegin(); it != ids_.rend(); ++it)
    if (*it != kNoFace) return *it;
  return 0;
}

}  // namespace rg
