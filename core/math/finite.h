#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <glm/fwd.hpp>

// "Is finite" checks for the values solvers take in and hand back: a value
// passes when no element is NaN or infinite; an empty range passes. The
// overloads nest: a vector of pairs of vec3 is checked element by element.
namespace math {

inline bool allFinite(double value) { return std::isfinite(value); }
inline bool allFinite(float value) { return std::isfinite(value); }

inline bool allFinite(const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

template <glm::length_t L, typename T, glm::qualifier Q>
bool allFinite(const glm::vec<L, T, Q>& v) {
  for (glm::length_t i = 0; i < L; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// All C x R elements; solvers check every matrix they hand back with it, so
// NaN never reaches a caller.
template <glm::length_t C, glm::length_t R, typename T, glm::qualifier Q>
bool allFinite(const glm::mat<C, R, T, Q>& m) {
  for (glm::length_t c = 0; c < C; ++c)
    if (!allFinite(m[c])) return false;
  return true;
}

template <typename A, typename B>
bool allFinite(const std::pair<A, B>& p) {
  return allFinite(p.first) && allFinite(p.second);
}

template <typename T, typename Alloc>
bool allFinite(const std::vector<T, Alloc>& values) {
  for (const T& v : values)
    if (!allFinite(v)) return false;
  return true;
}

}  // namespace math
