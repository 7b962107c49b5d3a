// AVX-512 depthwise member: rows of 16 lanes with masked edges and a fused
// multiply-add on every tap; the 3x3 stride-2 path adds its kernel-column sums
// as (0 + 2) + 1. Under a per-position activation it keeps the tile walk, whose
// half-row tiles add in the packed order of the 16-lane form.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/activation_math_avx2.h"
#include "core/simd/activation_math_avx512.h"
#include "core/simd/depthwise_tiles_avx.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// 8 lanes for planes at most 8 wide, with the order of the 16-lane form.
struct DepthwiseRowsAVX512Narrow {
    using V = __m256;
    using M = __mmask8;
    static constexpr int N = 8;
    static constexpr int kColumnOrder = 1;
    static M mask(int first, int last) { return M(((1u << last) - 1u) & ~((1u << first) - 1u)); }
    static M bits(uint32_t b) { return M(b); }
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float f) { return _mm256_set1_ps(f); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V mul(V a, V b) {
        V p = _mm256_mul_ps(a, b);
        __asm__("" : "+v"(p));
        return p;
    }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    // MIN(MAX(x, lower), upper) as the clamping activations compute it.
    static V clamp(V x, V lower, V upper) { return _mm256_min_ps(_mm256_max_ps(x, lower), upper); }
    static V clamp_low(V x, V lower) { return _mm256_max_ps(x, lower); }
    static V swish(V x) { return avx2::vec_swish(x); }
    static V hard_swish(V x) { return avx2::vec_hard_swish(x); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static V load(M m, const float* p) { return _mm256_maskz_loadu_ps(m, p); }
    static V even(V a, V b) {
        return _mm256_permutex2var_ps(a, _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14), b);
    }
    static V odd(V a, V b) {
        return _mm256_permutex2var_ps(a, _mm256_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15), b);
    }
    static V gather(const float* p, int step) {
        return _mm256_i32gather_ps(
            p, _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step)), 4);
    }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void store(M m, float* p, V v) { _mm256_mask_storeu_ps(p, m, v); }
    static void store_aligned(float* p, V v) { _mm256_store_ps(p, v); }
    // The lanes of m from p, those of a elsewhere.
    static V load(V a, M m, const float* p) { return _mm256_mask_loadu_ps(a, m, p); }
    // The lanes of m from b, those of a elsewhere.
    static V blend(M m, V a, V b) { return _mm256_mask_blend_ps(m, a, b); }
};

// 16 lanes; partial stores through mask registers.
struct DepthwiseRowsAVX512 {
    using Narrow = DepthwiseRowsAVX512Narrow;
    using V = __m512;
    using M = __mmask16;
    using I = __m512i;
    static constexpr int N = 16;
    static constexpr int kColumnOrder = 1;
    static M mask(int first, int last) { return M(((1u << last) - 1u) & ~((1u << first) - 1u)); }
    static M bits(uint32_t b) { return M(b); }
    static V zero() { return _mm512_setzero_ps(); }
    static V set1(float f) { return _mm512_set1_ps(f); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    // A product rounded on its own: the compiler may not fuse it into a
    // following addition.
    static V mul(V a, V b) {
        V p = _mm512_mul_ps(a, b);
        __asm__("" : "+v"(p));
        return p;
    }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    // MIN(MAX(x, lower), upper) as the clamping activations compute it.
    static V clamp(V x, V lower, V upper) { return _mm512_min_ps(_mm512_max_ps(x, lower), upper); }
    static V clamp_low(V x, V lower) { return _mm512_max_ps(x, lower); }
    // The lane-wise forms of the activation kernels, with their bits.
    static V swish(V x) { return avx512::vec_swish(x); }
    static V hard_swish(V x) { return avx512::vec_hard_swish(x); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static V load(M m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
    static V even(V a, V b) {
        return _mm512_permutex2var_ps(
            a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
    }
    static V odd(V a, V b) {
        return _mm512_permutex2var_ps(
            a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
    }
    // The stride-2 strips' even and odd columns: here in order already.
    static V even_in_pairs(V a, V b) { return even(a, b); }
    static V odd_in_pairs(V a, V b) { return odd(a, b); }
    static V in_order(V v) { return v; }
    // Lane 0 prev's last lane, lane j v's lane j - 1.
    static V shift_in(V prev, V v) {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(v), _mm512_castps_si512(prev), 15));
    }
    // Lane j v's lane j + 1, the last lane next's first.
    static V shift_out(V v, V next) {
        return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(next), _mm512_castps_si512(v), 1));
    }
    // v in a register: the compiler may not fold its load into the
    // instructions that read it.
    static V kept(V v) {
        __asm__("" : "+v"(v));
        return v;
    }
    static V gather(const float* p, int step) {
        const __m512i index = _mm512_mullo_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(step));
        return _mm512_i32gather_ps(index, p, 4);
    }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static void store(M m, float* p, V v) { _mm512_mask_storeu_ps(p, m, v); }
    static void store_aligned(float* p, V v) { _mm512_store_ps(p, v); }
    // Two rows of 8 lanes: lane j picks a[first + step * j], lane 8 + j
    // b[first + step * j]; lanes outside m are 0.0.
    static I pair_index(int first, int step) {
        const __m512i j = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m512i from_b = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 16, 16, 16, 16);
        const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(first), _mm512_mullo_epi32(j, _mm512_set1_epi32(step)));
        return _mm512_add_epi32(_mm512_and_si512(at, _mm512_set1_epi32(15)), from_b);
    }
    static V pair(M m, V a, V b, I index) { return _mm512_maskz_permutex2var_ps(m, a, index, b); }
    static V permute2(V a, I index, V b) { return _mm512_permutex2var_ps(a, index, b); }
    static I load_index(const int32_t* p) { return _mm512_loadu_si512(p); }
    // c + a * b in the lanes of m, c elsewhere.
    static V mask_fmadd(V a, V b, V c, M m) { return _mm512_mask3_fmadd_ps(a, b, c, m); }
    // Lanes S.. of lo then hi's first, in the lanes of m; 0 elsewhere.
    template <int S>
    static V align_down(M m, V lo, V hi) {
        return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(m, _mm512_castps_si512(hi), _mm512_castps_si512(lo), S));
    }
    // The lanes of m from p, those of a elsewhere.
    static V load(V a, M m, const float* p) { return _mm512_mask_loadu_ps(a, m, p); }
    // The lanes of m from b, those of a elsewhere.
    static V blend(M m, V a, V b) { return _mm512_mask_blend_ps(m, a, b); }
    // Lanes 0 to cols - 1 to row0, lanes 8 to 7 + cols to row1 (unless null).
    // Plain masked stores: here the masked form of an extraction to memory
    // faults on a protected page past the stored lanes.
    static void store_pair(float* row0, float* row1, int cols, V v) {
        const __mmask16 m = __mmask16((1u << cols) - 1u);
        _mm512_mask_storeu_ps(row0, m, v);
        if (row1) _mm512_mask_storeu_ps(row1, m, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 2, 3, 2)));
    }
};

struct DepthwiseCoreAVX512 : DepthwiseTilesAVX<DepthwiseRowsAVX512, DepthwiseOrder::AVX512> {};

template class DepthwiseLogic<DepthwiseCoreAVX512, DepthwiseCoreAVX512::WORK_DATA>;

TOVRA_DEPTHWISE_CREATOR(avx512) {
    return DepthwiseLogic<DepthwiseCoreAVX512, DepthwiseCoreAVX512::WORK_DATA>::create(
        std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
        output_channels, input_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
