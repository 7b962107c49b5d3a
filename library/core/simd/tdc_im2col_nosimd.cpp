// Portable transposed-convolution member: one weight row at a time against
// the 8 columns, each term multiplied and then added.
#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

struct TdcIm2ColNOSIMD {
    static constexpr int block_group = 1;

    static void product(float* out, int64_t out_stride, const float* w, const float* panel, int pitch, int blocks,
                        int rows, int K) {
        for (int b = 0; b < blocks; ++b, out += out_stride, panel += 8) {
            const float* wr = w;
            float* o = out;
            for (int r = 0; r < rows; ++r, o += 8, wr += K) {
                float acc[8] = {};
                int k = 0;
                for (; k + 2 <= K; k += 2) {
                    const float* p0 = panel + int64_t(k) * pitch;
                    const float* p1 = p0 + pitch;
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k] * p0[u];
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k + 1] * p1[u];
                }
                for (; k < K; ++k)
                    for (int u = 0; u < 8; ++u) acc[u] += wr[k] * panel[int64_t(k) * pitch + u];
                for (int u = 0; u < 8; ++u) o[u] = acc[u];
            }
        }
    }
    static void copy8(float* dst, const float* src) {
        for (int u = 0; u < 8; ++u) dst[u] = src[u];
    }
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
