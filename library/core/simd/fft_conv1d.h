// The FftConv1D convolution family: 1-D convolutions with long kernels, by FFT.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class FftConv1D : public Convolution {
public:
    // One axis, stride, dilation and group 1, and enough work per output
    // for the transforms to pay: kernels above 32 taps with at least 2048
    // taps over all input channels. Below that the direct product is faster
    // (1 to 256 input channels, 8 to 513 taps, at 1 and 8 threads).
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* dilations,
                          unsigned group, unsigned in_per_group);
    static std::shared_ptr<FftConv1D> create(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad_begin,
                                             unsigned out, unsigned in_per_group);
};

#define TOVRA_FFT_CONV1D_CREATOR(isa)                                                                         \
    std::shared_ptr<FftConv1D> create_fft_conv1d_##isa(std::weak_ptr<TovraInstance> instance, unsigned kernel, \
                                                       unsigned pad, unsigned out_channels, unsigned in_channels)

// One member per instruction set; the neon creator makes nothing on x86-64.
TOVRA_FFT_CONV1D_CREATOR(avx512);
TOVRA_FFT_CONV1D_CREATOR(avx2);
TOVRA_FFT_CONV1D_CREATOR(sse2);
TOVRA_FFT_CONV1D_CREATOR(neon);
TOVRA_FFT_CONV1D_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
