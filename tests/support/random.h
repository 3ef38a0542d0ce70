#pragma once

#include <cstdint>
#include <random>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace test {

// Seeded random numbers for tests: the same seed gives the same sequence on
// every machine (the distributions are our own, not the standard library's,
// whose output differs between implementations).
class Rng {
 public:
  explicit Rng(std::uint64_t seed);

  // Uniform in [lo, hi).
  double uniform(double lo = 0.0, double hi = 1.0);
  // Uniform integer in [lo, hi].
  std::int64_t uniformInt(std::int64_t lo, std::int64_t hi);
  // Standard normal by Box-Muller, scaled.
  double normal(double mean = 0.0, double sigma = 1.0);

  glm::vec2 uniformVec2(float lo, float hi);
  glm::vec3 uniformVec3(float lo, float hi);

  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace test
