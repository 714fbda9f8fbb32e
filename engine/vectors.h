// The vector vocabulary of the bpnet engine: the only place that names an intrinsic or decides
// where products are fused. The build's row in CMakeLists.txt defines
//   BPNET_LANES         4, 8 or 16: floats per vector (SSE, AVX or AVX-512 registers on x86-64,
//                       NEON's 4 on AArch64), also the alignment unit;
//   BPNET_FMA           0 or 1: whether multiply-adds are fused (rounded once);
//   BPNET_VARIANT_CODE  what getInfo reports.
// Everything else follows from these and the target processor here. A 4-lane AArch64 build does
// the operations of the 4-lane x86-64 build of the same multiply form in the same order, and so
// gives its results bit for bit.
#pragma once

#include <stddef.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#else
#error "bpnet builds for x86-64 and AArch64 only"
#endif

#if !defined(BPNET_LANES) || !defined(BPNET_FMA) || !defined(BPNET_VARIANT_CODE)
#error "define BPNET_LANES (4, 8 or 16), BPNET_FMA (0 or 1) and BPNET_VARIANT_CODE"
#endif
#if defined(__aarch64__)
#if BPNET_LANES != 4
#error "an AArch64 build has NEON's 4 lanes"
#endif
#else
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
#if BPNET_LANES != 16 && defined(__AVX512F__)
#error "only the 16-lane builds may use AVX-512: compile the others without -mavx512f"
#endif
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

// a * b + c, rounded once where this build fuses scalar products, twice elsewhere.
NN_INLINE float sMulAdd(float a, float b, float c) {
    if (FUSED_SCALARS) return __builtin_fmaf(a, b, c);
    return a * b + c;
}

#if defined(__aarch64__)
// AArch64 has NEON and fused multiply-add in every processor: no flags needed, none checked.
// Masks are all ones or all zeros per lane, as on x86-64.
typedef float32x4_t vfloat;
NN_INLINE uint32x4_t vBits(vfloat v) { return vreinterpretq_u32_f32(v); }
NN_INLINE vfloat vFloats(uint32x4_t u) { return vreinterpretq_f32_u32(u); }
NN_INLINE vfloat vZero() { return vdupq_n_f32(0.0f); }
NN_INLINE vfloat vLoad(const float* p) { return vld1q_f32(p); }
NN_INLINE vfloat vLoadU(const float* p) { return vld1q_f32(p); }  // NEON loads take any address
NN_INLINE void vStore(float* p, vfloat v) { vst1q_f32(p, v); }
NN_INLINE void vStoreU(float* p, vfloat v) { vst1q_f32(p, v); }  // NEON stores take any address
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return vsubq_f32(a, b); }
NN_INLINE vfloat vSet1(float x) { return vdupq_n_f32(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return vaddq_f32(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return vmulq_f32(a, b); }
// All ones where a >= b; false for NaN lanes.
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) { return vFloats(vcgeq_f32(a, b)); }
// mask ? yes : no, bit by bit
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return vbslq_f32(vBits(mask), yes, no);
}
// index[l] = (int)v[l], truncated (the callers pass values inside the int range only)
NN_INLINE void vTruncate(vfloat v, int* index) { vst1q_s32(index, vcvtq_s32_f32(v)); }
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return vFloats(vorrq_u32(vBits(a), vBits(b))); }
// bits that differ
NN_INLINE vfloat vXor(vfloat a, vfloat b) { return vFloats(veorq_u32(vBits(a), vBits(b))); }
NN_INLINE vfloat vAnd(vfloat a, vfloat b) { return vFloats(vandq_u32(vBits(a), vBits(b))); }
// ~a & b
NN_INLINE vfloat vAndNot(vfloat a, vfloat b) { return vFloats(vbicq_u32(vBits(b), vBits(a))); }
// All ones where |v| > 0: non-zero and not NaN.
NN_INLINE vfloat vNonZero(vfloat v) { return vFloats(vcagtq_f32(v, vZero())); }
// All ones where v is not equal to zero: non-zero or NaN.
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) { return vFloats(vmvnq_u32(vceqzq_f32(v))); }
// Bit l set where lane l's sign bit is set (for a mask: where lane l is set), as x86's movemask:
// each lane's sign bit moved to bit l, then one sum.
NN_INLINE unsigned vMaskBits(vfloat v) {
    const int32x4_t toLane = {0, 1, 2, 3};
    return vaddvq_u32(vshlq_u32(vshrq_n_u32(vBits(v), 31), toLane));
}
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return vfmaq_f32(acc, a, b); }
#else
// Two roundings: -ffp-contract=off keeps GCC from fusing this pair, which it does by default here.
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) {
    return vaddq_f32(acc, vmulq_f32(a, b));
}
#endif
NN_INLINE void vLeave() {}
// a * pair[0] + pair[1], rounded as sMulAdd rounds; two loads (the single load of the pair pays
// in the 8- and 16-lane builds only, PAIRED_LOOKUPS).
NN_INLINE float sMulAddPair(float a, const float* pair) { return sMulAdd(a, pair[0], pair[1]); }
#elif BPNET_LANES == 16
#if !defined(__AVX512F__)
#error "a 16-lane build must be compiled with -mavx512f"
#endif
// AVX-512 Foundation alone, which every AVX-512 processor has. Its compares give mask registers;
// here they become vectors of all-ones lanes, so that every verb means what it means in the other
// builds. Bit operations take the integer forms: the float forms need AVX512DQ.
typedef __m512 vfloat;
NN_INLINE __m512i vBits(vfloat v) { return _mm512_castps_si512(v); }
NN_INLINE vfloat vFloats(__m512i u) { return _mm512_castsi512_ps(u); }
// All ones in the lanes whose bit is set in m.
NN_INLINE vfloat vFromMask(__mmask16 m) { return vFloats(_mm512_maskz_set1_epi32(m, -1)); }
NN_INLINE vfloat vZero() { return _mm512_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm512_load_ps(p); }
NN_INLINE vfloat vLoadU(const float* p) { return _mm512_loadu_ps(p); }  // at any address
NN_INLINE void vStore(float* p, vfloat v) { _mm512_store_ps(p, v); }
NN_INLINE void vStoreU(float* p, vfloat v) { _mm512_storeu_ps(p, v); }  // at any address
NN_INLINE vfloat vSub(vfloat a, vfloat b) { return _mm512_sub_ps(a, b); }
NN_INLINE vfloat vSet1(float x) { return _mm512_set1_ps(x); }
NN_INLINE vfloat vAdd(vfloat a, vfloat b) { return _mm512_add_ps(a, b); }
NN_INLINE vfloat vMul(vfloat a, vfloat b) { return _mm512_mul_ps(a, b); }
// All ones where a >= b; false for NaN lanes.
NN_INLINE vfloat vAtLeast(vfloat a, vfloat b) {
    return vFromMask(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ));
}
// mask ? yes : no, bit by bit: one ternary-logic operation (truth table 0xCA).
NN_INLINE vfloat vSelect(vfloat mask, vfloat yes, vfloat no) {
    return vFloats(_mm512_ternarylogic_epi32(vBits(mask), vBits(yes), vBits(no), 0xCA));
}
// index[l] = (int)v[l], truncated
NN_INLINE void vTruncate(vfloat v, int* index) {
    _mm512_store_si512(index, _mm512_maskz_cvttps_epi32(0xFFFF, v));
}
// All ones where v is non-zero and not NaN (an unordered lane counts as zero).
NN_INLINE vfloat vNonZero(vfloat v) {
    return vFromMask(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_NEQ_OQ));
}
// All ones where v is non-zero or NaN: one compare that misses no change, for a quick test.
NN_INLINE vfloat vNonZeroOrNaN(vfloat v) {
    return vFromMask(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_NEQ_UQ));
}
NN_INLINE vfloat vOr(vfloat a, vfloat b) { return vFloats(_mm512_or_si512(vBits(a), vBits(b))); }
// bits that differ
NN_INLINE vfloat vXor(vfloat a, vfloat b) { return vFloats(_mm512_xor_si512(vBits(a), vBits(b))); }
NN_INLINE vfloat vAnd(vfloat a, vfloat b) { return vFloats(_mm512_and_si512(vBits(a), vBits(b))); }
// ~a & b, by ternary logic (truth table 0x0C of a, b, b). Here and in vTruncate, the masked
// forms with every lane set: GCC 12's plain andnot and truncation start from an undefined vector,
// which its -Wmaybe-uninitialized reports; the code is the same.
NN_INLINE vfloat vAndNot(vfloat a, vfloat b) {
    return vFloats(_mm512_ternarylogic_epi32(vBits(a), vBits(b), vBits(b), 0x0C));
}
// Bit l set where lane l's sign bit is set (for a mask: where lane l is set): the lanes that
// are negative as integers.
NN_INLINE unsigned vMaskBits(vfloat v) {
    return (unsigned)_mm512_cmplt_epi32_mask(vBits(v), _mm512_setzero_si512());
}
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm512_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) {
    return _mm512_add_ps(acc, _mm512_mul_ps(a, b));
}
#endif
NN_INLINE void vLeave() { _mm256_zeroupper(); }  // also clears the upper halves of zmm
#elif BPNET_LANES == 8
#if !defined(__AVX__)
#error "an 8-lane build must be compiled with -mavx"
#endif
typedef __m256 vfloat;
NN_INLINE vfloat vZero() { return _mm256_setzero_ps(); }
NN_INLINE vfloat vLoad(const float* p) { return _mm256_load_ps(p); }
NN_INLINE vfloat vLoadU(const float* p) { return _mm256_loadu_ps(p); }  // at any address
NN_INLINE void vStore(float* p, vfloat v) { _mm256_store_ps(p, v); }
NN_INLINE void vStoreU(float* p, vfloat v) { _mm256_storeu_ps(p, v); }  // at any address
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
// Bit l set where lane l's sign bit is set (for a mask: where lane l is set).
NN_INLINE unsigned vMaskBits(vfloat v) { return (unsigned)_mm256_movemask_ps(v); }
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
NN_INLINE void vStoreU(float* p, vfloat v) { _mm_storeu_ps(p, v); }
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
NN_INLINE unsigned vMaskBits(vfloat v) { return (unsigned)_mm_movemask_ps(v); }
#if BPNET_FMA
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_fmadd_ps(a, b, acc); }
#else
NN_INLINE vfloat vMulAdd(vfloat a, vfloat b, vfloat acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
#endif
NN_INLINE void vLeave() {}
#else
#error "BPNET_LANES must be 4, 8 or 16"
#endif

// a * b + c, rounded as one lane of vMulAdd rounds: once in the fused builds, on every system.
NN_INLINE float sLaneMulAdd(float a, float b, float c) {
    if (BPNET_FMA) return __builtin_fmaf(a, b, c);
    return a * b + c;
}

#if defined(__x86_64__)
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
#endif
