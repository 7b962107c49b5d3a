// AVX-512 member: groups of 8 bin pairs, fused multiply-adds, the two cross
// products summed apart and added after the channel loop.
#include <cmath>

#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct FftConv1DCore_AVX512 {
    static constexpr int kPairs = 8;
    static void calc_wsum_freq(float* acc, const float* src, const float* weight, int n, int out_count,
                               int channels, int64_t weight_stride) {
        fft_wsum_freq<kPairs, FftSumOrder::FusedSplit>(acc, src, weight, n, out_count, channels, weight_stride);
    }
    static float scale_add(float acc, float scale, float row) { return std::fma(acc, scale, row); }
};

template class FftConv1DLogic<FftConv1DCore_AVX512>;

TOVRA_FFT_CONV1D_CREATOR(avx512) {
    return FftConv1DLogic<FftConv1DCore_AVX512>::create(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
