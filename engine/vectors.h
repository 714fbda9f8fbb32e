// The vector vocabulary of the bpnet engine: the only place that names an intrinsic or decides
// where products are fused. The build's row in CMakeLists.txt defines
//   BPNET_LANES         4 or 8: floats per vector (SSE or AVX registers), also the alignment unit;
//   BPNET_FMA           0 or 1: whether multiply-adds are fused (rounded once);
//   BPNET_VARIANT_CODE  what getInfo reports.
// Everything else follows from these here.
#pragma once

#include <immintrin.h>
#include <stddef.h>

#if !defined(BPNET_LANES) || !defined(BPNET_FMA) || !defined(BPNET_VARIANT_CODE)
#error "define BPNET_LANES (4 or 8), BPNET_FMA (0 or 1) and BPNET_VARIANT_CODE"
#endif
#if BPNET_FMA && !defined(__FMA__)
#error "a fused build must be compiled with -mfma"
#endif
#if BPNET_FMA && !defined(__AVX__)
#error "a fused build must be compiled with -mavx"
#endif
#if !BPNET_FMA && BPNET_LANES == 4 && defined(__AVX__)
#error "the SSE build must run on any x86-64: compile it without -mavx"
#endif
#if !BPNET_FMA && defined(__FMA__)
#error "a build with separate rounding must not be compiled with -mfma"
#endif

#define NN_INLINE static inline __attribute__((always_inline))

constexpr int LANES = BPNET_LANES;
constexpr size_t VECTOR_BYTES = 4 * LANES;
constexpr int VARIANT_CODE = BPNET_VARIANT_CODE;

// Scalar products are fused only in the fused variants' Linux builds; the Windows builds of
// those variants fuse the vector updates alone.
#ifdef _WIN32
constexpr bool FUSED_SCALARS = false;
#else
constexpr bool FUSED_SCALARS = BPNET_FMA;
#endif

#if BPNET_LANES == 8
#if !defined(__AVX__)
#error "an 8-lane build must be compiled with -mavx"
#endif
typedef __m256 vfloat;
NN_INLINE vfloat vZero() { return _mm256_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm256_load_ps(p); }
NN_INLINE vfloat vLoadU(const float* p) { return _mm256_loadu_ps(p); }  // at any address
NN_INLINE void vStore(float* p, vfloat v) { _mm256_store_ps(p, v); }
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return _mm256_sub_ps(a, b); }
NN_INLINE vfloat vSet1(float x) { return _mm256_set1_ps(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return _mm256_add_ps(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return _mm256_mul_ps(a, b); }
// All ones where a >= b; false for NaN lanes.
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
// By bit operations: GCC rewrites a blend whose mask comes from a compare into branches per lane.
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return _mm256_or_ps(_mm256_and_ps(mask, yes), _mm256_andnot_ps(mask, no));
}
// index[l] = (int)v[l], truncated
NN_INLINE void vTruncate(vfloat v, int* index) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), _mm256_cvttps_epi32(v));
}
// All ones where v is non-zero and not NaN (an unordered lane counts as zero).
NN_INLINE vfloat vNonZero(vfloat v) { return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_OQ); }
// All ones where v is non-zero or NaN: one compare that misses no change, for a quick test.
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) { return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return _mm256_or_ps(a, b); }
NN_INLINE vfloat vXor(vfloat a, vfloat b) { return _mm256_xor_ps(a, b); }  // bits that differ
NN_INLINE vfloat vAnd(vfloat a, vfloat b) { return _mm256_and_ps(a, b); }
NN_INLINE vfloat vAndNot(vfloat a, vfloat b) { return _mm256_andnot_ps(a, b); }  // ~a & b
// Bit l set where lane l of the mask is set.
NN_INLINE unsigned vMaskBits(vfloat mask) { return (unsigned)_mm256_movemask_ps(mask); }
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm256_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
}
#endif
NN_INLINE void vLeave() { _mm256_zeroupper(); }
#elif BPNET_LANES == 4
typedef __m128 vfloat;
NN_INLINE vfloat vZero() { return _mm_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm_load_ps(p); }
NN_INLINE vfloat vLoadU(const float* p) { return _mm_loadu_ps(p); }
NN_INLINE void vStore(float* p, vfloat v) { _mm_store_ps(p, v); }
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return _mm_sub_ps(a, b); }
NN_INLINE vfloat vSet1(float x) { return _mm_set1_ps(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return _mm_add_ps(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return _mm_mul_ps(a, b); }
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) { return _mm_cmpge_ps(a, b); }
// SSE2 has no blend: mask ? yes : no by bit operations
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
NN_INLINE void vTruncate(vfloat v, int* index) {
    _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(v));
}
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return _mm_or_ps(a, b); }
NN_INLINE vfloat vXor(vfloat a, vfloat b) { return _mm_xor_ps(a, b); }
NN_INLINE vfloat vAnd(vfloat a, vfloat b) { return _mm_and_ps(a, b); }
NN_INLINE vfloat vAndNot(vfloat a, vfloat b) { return _mm_andnot_ps(a, b); }
NN_INLINE vfloat vNonZero(vfloat v) {
    const vfloat zero = _mm_setzero_ps();
    // ordered compares: a NaN lane is neither below nor above zero
    return vOr(_mm_cmplt_ps(v, zero), _mm_cmpgt_ps(v, zero));
}
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) { return _mm_cmpneq_ps(v, _mm_setzero_ps()); }
NN_INLINE unsigned vMaskBits(vfloat mask) { return (unsigned)_mm_movemask_ps(mask); }
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
#endif
NN_INLINE void vLeave() {}
#else
#error "BPNET_LANES must be 4 or 8"
#endif

// a * b + c, rounded once where this build fuses scalar products, twice elsewhere.
NN_INLINE float sMulAdd(float a, float b, float c) {
    if (FUSED_SCALARS) return __builtin_fmaf(a, b, c);
    return a * b + c;
}

// a * pair[0] + pair[1], rounded as sMulAdd rounds, with one load for both floats of the pair (and
// a shuffle), where two loads would take two of the processor's few vector loads per cycle.
NN_INLINE float sMulAddPair(float a, const float* pair) {
    const __m128 bc = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(pair)));
    const __m128 c = _mm_shuffle_ps(bc, bc, 0x55);
#if BPNET_FMA
    if (FUSED_SCALARS) return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), bc, c));
#endif
    return _mm_cvtss_f32(_mm_add_ss(_mm_mul_ss(_mm_set_ss(a), bc), c));
}
