// Portable member: interleaved bin pairs, each complex product rounded and then added.
#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

TOVRA_FFT_CONV1D_CREATOR(nosimd) {
    return fft_conv1d_member<1, FftSumOrder::Plain>(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
