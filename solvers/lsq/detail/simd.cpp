/*
 * Turns the processor's feature flags into one level, tested widest first and then cached.
 */
#include "solvers/lsq/detail/simd.h"

namespace cn::pnp::detail {
namespace {

SimdLevel detect() {
#ifdef CN_PNP_HAVE_X86_KERNELS
  // All three are needed, since CN_PNP_TARGET_AVX512 lets the compiler emit any of them.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    return SimdLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
#endif
  return SimdLevel::Scalar;
}

}  // namespace

SimdLevel simdLevel() {
  // Initialised once, on the first call; concurrent first callers wait for it.
  static const SimdLevel level = detect();
  return level;
}

}  // namespace cn::pnp::detail
