// Portable transposed-convolution member: one weight row at a time against
// the 8 columns, each term multiplied and then added.
#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

struct TdcIm2ColNOSIMD {
    static void product(float* out, const float* w, const float* panel, int rows, int K) {
        for (int r = 0; r < rows; ++r, out += 8, w += K) {
            float acc[8] = {};
            int k = 0;
            for (; k + 2 <= K; k += 2) {
                for (int u = 0; u < 8; ++u) acc[u] += w[k] * panel[k * 8 + u];
                for (int u = 0; u < 8; ++u) acc[u] += w[k + 1] * panel[(k + 1) * 8 + u];
            }
            for (; k < K; ++k)
                for (int u = 0; u < 8; ++u) acc[u] += w[k] * panel[k * 8 + u];
            for (int u = 0; u < 8; ++u) out[u] = acc[u];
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
