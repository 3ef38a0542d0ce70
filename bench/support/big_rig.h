#pragma once

#include <cstdint>
#include <string>

// The benchmarks' big rig: a 400 x 250 grid of quads (100k points), 50
// bones in a binary tree, 4 influences per point, written as Collada with
// Assimp's exporter. Deterministic.
namespace bench {

constexpr int kBigRigBones = 50;
constexpr int kBigRigInfluences = 4;

// A small linear congruential generator, the same on every platform.
struct Lcg {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(s >> 11) * 0x1.0p-53;
  }
  float in(float lo, float hi) { return lo + float(next()) * (hi - lo); }
};

// Writes the rig to `fileName` in the temporary directory and returns its
// path (a failure is printed as FAILED and leaves no usable file).
std::string writeBigRig(const std::string& fileName);

}  // namespace bench
