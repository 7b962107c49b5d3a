// 4x4 tiles in four 128-bit registers; tails loaded element by element and
// stored through a 16-byte buffer.
#include <emmintrin.h>

#include <cstring>

#include "core/simd/transpose_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

namespace {

// Puts in[k * inCol + r] at out[r * outRow + k] for r below n and at most four values of k; a c
// above 4 is cut to 4.
struct KernelSSE2 {
    static void core(float* out, const float* in, int outRow, int inCol, int c, int n) {
        const int width = c < 4 ? c : 4;
        int r = 0;
        for (; r + 4 <= n; r += 4) {
            __m128 v[4];
            // Slots from width up are zero and never loaded, so a narrow tile reads nothing beyond
            // its c input runs.
            for (int k = 0; k < 4; ++k) v[k] = k < width ? _mm_loadu_ps(in + int64_t(k) * inCol + r) : _mm_setzero_ps();
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            store_rows(out + int64_t(r) * outRow, outRow, v, 4, width);
        }
        // With n = 10 the loop above handles rows 0-7 and this tail handles h = 2. Copying just h
        // floats per run keeps the read within n, which a four-float load would overrun.
        if (r < n) {
            const int h = n - r;
            __m128 v[4];
            for (int k = 0; k < 4; ++k) {
                alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                if (k < width) std::memcpy(lanes, in + int64_t(k) * inCol + r, sizeof(float) * h);
                v[k] = _mm_load_ps(lanes);
            }
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            store_rows(out + int64_t(r) * outRow, outRow, v, h, width);
        }
    }

private:
    static void store_rows(float* out, int outRow, const __m128* v, int h, int width) {
        for (int j = 0; j < h; ++j) {
            float* dst = out + int64_t(j) * outRow;
            // A full-register store would overwrite width..3 of the output row, so narrow tiles
            // copy only width floats.
            if (width == 4) {
                _mm_storeu_ps(dst, v[j]);
            } else {
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, v[j]);
                std::memcpy(dst, lanes, sizeof(float) * width);
            }
        }
    }
};

}  // namespace

template <class O, class I>
void TransposeSSE2::transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n) {
    KernelSSE2::core(out, in, outRow, inCol, c, n);
}

// The template body lives in this source file, so other files can link only to the pointer types
// instantiated here.
template void TransposeSSE2::transpose_4x4_core<float*, const float*>(float*, const float*, int, int, int, int);

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
