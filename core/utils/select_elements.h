#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

namespace utils {

// elements[indices[k]] for k = 0, 1, ... in the order of the indices, which
// may repeat. The indices are the caller's own (sample draws) and must be
// valid; only debug builds check them.
template <typename T>
std::vector<T> selectElements(const std::vector<T>& elements,
                              const std::vector<std::size_t>& indices) {
  std::vector<T> selected;
  selected.reserve(indices.size());
  for (const std::size_t index : indices) {
    assert(index < elements.size());
    selected.push_back(elements[index]);
  }
  return selected;
}

}  // namespace utils
