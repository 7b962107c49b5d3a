// AVX2 depthwise member: rows of 8 lanes with masked edges and a fused
// multiply-add on every tap; the 3x3 stride-2 path keeps one sum per kernel
// column over the rows 0, 2, 1 and adds them as (0 + 1) + 2. Under a
// per-position activation it keeps the tile walk, with the same orders.

#include <immintrin.h>

#include "core/simd/depthwise_tiles_avx.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Lane j of entry b is all ones where bit j of b is set.
struct LaneMaskTable {
    alignas(32) int32_t lanes[256][8];
};
constexpr LaneMaskTable lane_mask_table() {
    LaneMaskTable t{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j) t.lanes[b][j] = (b >> j) & 1 ? -1 : 0;
    return t;
}
constexpr LaneMaskTable kLaneMasks = lane_mask_table();

// 8 lanes; partial stores through vector masks.
struct DepthwiseRowsAVX2 {
    using V = __m256;
    using M = __m256i;
    using I = __m256i;
    static constexpr int N = 8;
    static constexpr int kColumnOrder = 0;
    static M mask(int first, int last) {
        const __m256i j = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(last), j),
                                _mm256_cmpgt_epi32(j, _mm256_set1_epi32(first - 1)));
    }
    // One load from a table of the 256 masks, where the bits took three
    // steps: the flat form makes a mask at every load of a tap (1 thread,
    // 3x3 384@14: 130-133 -> 93-98 us, 960@7: 70-72 -> 63).
    static M bits(uint32_t b) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks.lanes[b & 255u]));
    }
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float f) { return _mm256_set1_ps(f); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // A product rounded on its own: the compiler may not fuse it into a
    // following addition.
    static V mul(V a, V b) {
        V p = _mm256_mul_ps(a, b);
        __asm__("" : "+x"(p));
        return p;
    }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    // v in a register: the compiler may not fold its load into the
    // instructions that read it.
    static V kept(V v) {
        __asm__("" : "+x"(v));
        return v;
    }
    // MIN(MAX(x, lower), upper) as the clamping activations compute it.
    static V clamp(V x, V lower, V upper) { return _mm256_min_ps(_mm256_max_ps(x, lower), upper); }
    static V clamp_low(V x, V lower) { return _mm256_max_ps(x, lower); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static V load(M m, const float* p) { return _mm256_maskload_ps(p, m); }
    static V even(V a, V b) {
        // [a0 a2 b0 b2 | a4 a6 b4 b6], then the 64-bit pairs reordered.
        const __m256 mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    // The even and odd columns of a and b in the pair order [0 1 4 5 2 3 6
    // 7]; in_order puts a vector of that order in order. The stride-2 bands
    // keep their taps and sums in the pair order and put each sum in order
    // once (same sums: the lanes are independent).
    static V even_in_pairs(V a, V b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static V odd_in_pairs(V a, V b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static V in_order(V v) {
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    // A vector in the pair order moved up one column: each column's value in
    // the next column's lane, the last column's in lane 0.
    static V pairs_up(V v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 0, 5, 2, 1, 4, 3, 6)); }
    // Lane 0 of b, the others of a.
    static V first_of(V a, V b) { return _mm256_blend_ps(a, b, 1); }
    // A vector in the pair order moved down one column: each column's value
    // in the previous column's lane, the first column's in the last lane.
    static V pairs_down(V v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(1, 4, 3, 6, 5, 2, 7, 0)); }
    // The last lane of b, the others of a.
    static V last_of(V a, V b) { return _mm256_blend_ps(a, b, 0x80); }
    static V odd(V a, V b) {
        const __m256 mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    static V gather(const float* p, int step) {
        const __m256i index = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step));
        return _mm256_i32gather_ps(p, index, 4);
    }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void store(M m, float* p, V v) { _mm256_maskstore_ps(p, m, v); }
    static void store_aligned(float* p, V v) { _mm256_store_ps(p, v); }
    // Lanes first <= j < last (first 0 or 4) to p[j] by plain stores of 4,
    // 2 and 1 lanes: the masked store is slow (3x3 stride 2 through split
    // copies spent 58% of its time in the copy, most of it on masked stores).
    static void store_part(float* p, V v, int first, int last) {
        const __m128 hi = _mm256_extractf128_ps(v, 1);
        __m128 x = first >= 4 ? hi : _mm256_castps256_ps128(v);
        int j = first;
        if (last - j >= 4) {
            _mm_storeu_ps(p + j, x);
            j += 4;
            x = hi;
        }
        if (last - j >= 4) {
            _mm_storeu_ps(p + j, x);
            return;
        }
        if (last - j >= 2) {
            _mm_storel_pi(reinterpret_cast<__m64*>(p + j), x);
            x = _mm_movehl_ps(x, x);
            j += 2;
        }
        if (last - j >= 1) _mm_store_ss(p + j, x);
    }
    // Lane j: lane index[j] of a below 8, else lane index[j] - 8 of b.
    static V permute2(V a, I index, V b) {
        const __m256 from_b = _mm256_castsi256_ps(_mm256_slli_epi32(index, 28));
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(a, index), _mm256_permutevar8x32_ps(b, index), from_b);
    }
    static I load_index(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // The lanes of m from p, those of a elsewhere.
    static V load(V a, M m, const float* p) { return blend(m, a, _mm256_maskload_ps(p, m)); }
    // The lanes of m from b, those of a elsewhere.
    static V blend(M m, V a, V b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
};

// A chained tail runs over each group of finished planes while they are in
// cache, where the chain walked the whole output after the kernel.
struct DepthwiseCoreAVX2 : DepthwiseTilesAVX<DepthwiseRowsAVX2, DepthwiseOrder::AVX2> {
    static constexpr bool kTilesPay = true;
};

template class DepthwiseLogic<DepthwiseCoreAVX2, DepthwiseCoreAVX2::WORK_DATA>;

TOVRA_DEPTHWISE_CREATOR(avx2) {
    return DepthwiseLogic<DepthwiseCoreAVX2, DepthwiseCoreAVX2::WORK_DATA>::create(
        std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
        output_channels, input_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
