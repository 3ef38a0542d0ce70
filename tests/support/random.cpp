/*
 * Turns the raw 64-bit output of one engine into floating-point, integer and vector samples. The
 * vector and normal draws are built on uniform(), and every draw advances the shared engine, so
 * adding or reordering one changes the values that follow.
 */
#include "tests/support/random.h"

#include <cmath>

namespace test {

Rng::Rng(std::uint64_t seed) : engine_(seed) {}

double Rng::uniform(double lo, double hi) {
  // 53 random bits give every double in [0, 1) a fixed spacing.
  const double unit = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  return lo + (hi - lo) * unit;
}

std::int64_t Rng::uniformInt(std::int64_t lo, std::int64_t hi) {
  // Both ends count: lo 2 and hi 5 give span 4, and the remainder 0 to 3 is added to lo.
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(span == 0 ? engine_() : engine_() % span);
}

double Rng::normal(double mean, double sigma) {
  // The logarithm of 0 is minus infinity, so a zero draw is replaced before use.
  double u1 = uniform();
  while (u1 <= 0.0) u1 = uniform();
  const double u2 = uniform();
  return mean + sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

glm::vec2 Rng::uniformVec2(float lo, float hi) {
  const auto x = static_cast<float>(uniform(lo, hi));
  const auto y = static_cast<float>(uniform(lo, hi));
  return {x, y};
}

glm::vec3 Rng::uniformVec3(float lo, float hi) {
  const auto x = static_cast<float>(uniform(lo, hi));
  const auto y = static_cast<float>(uniform(lo, hi));
  const auto z = static_cast<float>(uniform(lo, hi));
  return {x, y, z};
}

}  // namespace test
