// SSE2 member: groups of 4 bin pairs, running sums of the first, the second and the cross products.
#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_FFT_CONV1D_CREATOR(sse2) {
    return fft_conv1d_member<4, FftSumOrder::Sse2>(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
