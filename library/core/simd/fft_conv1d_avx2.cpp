// AVX2 member: groups of 8 bin pairs, fused multiply-adds, one sum of both cross products.
#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_FFT_CONV1D_CREATOR(avx2) {
    return fft_conv1d_member<8, FftSumOrder::Fused>(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
