// 4x4 tiles in four 128-bit registers (no 256-bit ones); tails with masked
// 128-bit loads and stores.
#include <immintrin.h>

#include "core/simd/transpose_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

namespace {
inline __m128i lanes_below(int count) {
    return _mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3));
}
struct KernelAVX2 {
    static void core(float* out, const float* in, int outRow, int inCol, int c, int n) {
        const int width = c < 4 ? c : 4;
        const __m128i columns = lanes_below(width);
        int r = 0;
        for (; r + 4 <= n; r += 4) {
            __m128 v[4];
            for (int k = 0; k < 4; ++k) v[k] = k < width ? _mm_loadu_ps(in + int64_t(k) * inCol + r) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            store_rows(out + int64_t(r) * outRow, outRow, v, 4, width, columns);
        }
        if (r < n) {
            const int h = n - r;
            const __m128i rowsLeft = lanes_below(h);
            __m128 v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = k < width ? _mm_maskload_ps(in + int64_t(k) * inCol + r, rowsLeft) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            store_rows(out + int64_t(r) * outRow, outRow, v, h, width, columns);
        }
    }

private:
    static void store_rows(float* out, int outRow, const __m128* v, int h, int width, __m128i columns) {
        for (int j = 0; j < h; ++j) {
            float* dst = out + int64_t(j) * outRow;
            if (width == 4)
                _mm_storeu_ps(dst, v[j]);
            else
                _mm_maskstore_ps(dst, columns, v[j]);
        }
    }
};

}  // namespace

template <class O, class I>
void TransposeAVX2::transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n) {
    KernelAVX2::core(out, in, outRow, inCol, c, n);
}

template void TransposeAVX2::transpose_4x4_core<float*, const float*>(float*, const float*, int, int, int, int);

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
