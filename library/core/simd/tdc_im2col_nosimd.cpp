// Portable transposed-convolution member: one weight row at a time against
// the 8 columns, each term multiplied and then added.
#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

// Stateless set of static routines that TdcIm2ColLogic takes as its template argument.
struct TdcIm2ColNOSIMD {
    static constexpr int block_group = 1;

    // Writes out[b * out_stride + r * step * 8 + u] as the sum over k of w[r * step * K + k] *
    // panel[k * pitch + 8 * b + u]. A null e makes k run from 0 to n - 1; otherwise e lists the n
    // values of k to use. The sums overwrite out, so n = 0 stores zeros.
    static void product(float* out, int64_t out_stride, int step, const float* w, const float* panel, int pitch,
                        int blocks, int rows, int K, const int32_t* e, int n) {
        for (int b = 0; b < blocks; ++b, out += out_stride, panel += 8) {
            const float* wr = w;
            float* o = out;
            for (int r = 0; r < rows; ++r, o += int64_t(step) * 8, wr += int64_t(step) * K) {
                float acc[8] = {};
                int j = 0;
                for (; j + 2 <= n; j += 2) {
                    const int64_t k0 = e ? e[j] : j, k1 = e ? e[j + 1] : j + 1;
                    const float* p0 = panel + k0 * pitch;
                    const float* p1 = panel + k1 * pitch;
                    // The two terms are added one after the other, not summed first, which keeps
                    // the rounding of a one-term loop. With n = 5 the pairs are j = 0, 1 and 2, 3,
                    // and j = 4 falls to the tail.
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k0] * p0[u];
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k1] * p1[u];
                }
                for (; j < n; ++j) {
                    const int64_t k = e ? e[j] : j;
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k] * panel[k * pitch + u];
                }
                for (int u = 0; u < 8; ++u) o[u] = acc[u];
            }
        }
    }
    static void copy8(float* dst, const float* src) {
        for (int u = 0; u < 8; ++u) dst[u] = src[u];
    }
    // Turns n rows of 8 into 8 runs of n: with n = 3, src[2 * 8 + 1] lands in dst[1 * 3 + 2].
    static void store_interleave_8xN(float* dst, const float* src, float bias, int n) {
        for (int p = 0; p < n; ++p)
            for (int u = 0; u < 8; ++u) dst[u * n + p] = src[p * 8 + u] + bias;
    }
    static void store_row(float* dst, const float* src, float bias, int s) { store_interleave_8xN(dst, src, bias, s); }
};

template class TdcIm2ColLogic<TdcIm2ColNOSIMD>;

TOVRA_TDC_IM2COL_CREATOR(nosimd) {
    return TdcIm2ColLogic<TdcIm2ColNOSIMD>::create(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                   in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
