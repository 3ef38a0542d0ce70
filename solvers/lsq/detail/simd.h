#pragma once

namespace cn::pnp::detail {

// The widest vector instruction set the least-squares kernels use on this
// processor, detected once. Kernels compiled for a wider set than the
// library's baseline are only called after this check.
enum class SimdLevel { Scalar, Avx2, Avx512 };

SimdLevel simdLevel();

// What a kernel call uses: the processor's level, capped by the caller's.
inline SimdLevel simdLevelCappedAt(SimdLevel cap) { return cap < simdLevel() ? cap : simdLevel(); }

}  // namespace cn::pnp::detail

#if defined(__GNUC__) && defined(__x86_64__)
#define CN_PNP_HAVE_X86_KERNELS 1
// Function attributes of the kernels compiled for AVX2/FMA and AVX-512.
#define CN_PNP_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define CN_PNP_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl")))
// The same for small helpers that are always inlined into such kernels.
#define CN_PNP_INLINE_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline
#define CN_PNP_INLINE_AVX512 \
  __attribute__((target("avx512f,avx512dq,avx512vl"), always_inline)) inline
#endif
