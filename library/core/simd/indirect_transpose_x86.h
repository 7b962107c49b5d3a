// The strip transpose of the AVX2 and AVX-512 indirect members: 4x4 blocks
// of 128-bit unpacks; short strips and the trailing columns under lane masks,
// so that no float outside the strip is read or written.
#pragma once

#include <immintrin.h>

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

inline __m128i indirect_lanes_below(int valid) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3));
}

inline void indirect_transpose_4x4_masked(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                          int count) {
    const int k_rows = rows < 4 ? rows : 4;
    const __m128i row_mask = indirect_lanes_below(k_rows);
    int i = 0;
    for (; i < count; i += 4) {
        const int cols = count - i < 4 ? count - i : 4;
        const __m128i col_mask = indirect_lanes_below(cols);
        __m128 r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = k < k_rows ? _mm_maskload_ps(src + ptrdiff_t(k) * src_stride + i, col_mask) : _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
        for (int c = 0; c < cols; ++c) _mm_maskstore_ps(dst + ptrdiff_t(i + c) * dst_stride, row_mask, r[c]);
    }
}

inline void indirect_transpose_4x4(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
    if (count <= 0 || rows <= 0) return;
    if (rows < 4) {
        indirect_transpose_4x4_masked(dst, src, dst_stride, src_stride, rows, count);
        return;
    }
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 r0 = _mm_loadu_ps(src + i), r1 = _mm_loadu_ps(src + src_stride + i);
        __m128 r2 = _mm_loadu_ps(src + 2 * ptrdiff_t(src_stride) + i);
        __m128 r3 = _mm_loadu_ps(src + 3 * ptrdiff_t(src_stride) + i);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(dst + ptrdiff_t(i) * dst_stride, r0);
        _mm_storeu_ps(dst + ptrdiff_t(i + 1) * dst_stride, r1);
        _mm_storeu_ps(dst + ptrdiff_t(i + 2) * dst_stride, r2);
        _mm_storeu_ps(dst + ptrdiff_t(i + 3) * dst_stride, r3);
    }
    if (i < count)
        indirect_transpose_4x4_masked(dst + ptrdiff_t(i) * dst_stride, src + i, dst_stride, src_stride, 4, count - i);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
