// SSE2 member: groups of 4 bin pairs, running sums of the first, the second and the cross products.
#include <cmath>

#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct FftConv1DCore_SSE2 {
    static constexpr int kPairs = 4;
    static void calc_wsum_freq(float* acc, const float* src, const float* weight, int n, int out_count,
                               int channels, int64_t weight_stride) {
        fft_wsum_freq<kPairs, FftSumOrder::Sse2>(acc, src, weight, n, out_count, channels, weight_stride);
    }
    static float scale_add(float acc, float scale, float row) { return acc * scale + row; }
};

template class FftConv1DLogic<FftConv1DCore_SSE2>;

TOVRA_FFT_CONV1D_CREATOR(sse2) {
    return FftConv1DLogic<FftConv1DCore_SSE2>::create(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
