// The depthwise convolution family: one input channel per group and one group
// per output channel, any kernel size, stride, dilation and padding, with its
// own path for 3x3 kernels at stride 2.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class Depthwise : public Convolution2D {
public:
    static bool available(unsigned group, unsigned out, unsigned in_per_group);
    // Whether the processor runs a member that works in whole vector rows
    // (AVX2 with FMA, or AVX-512); the factory then prefers it to Winograd.
    static bool has_vector_rows();
    static std::shared_ptr<Depthwise> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                             unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned pad_top,
                                             unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                                             unsigned group, unsigned out, unsigned in_per_group);
};

#define TOVRA_DEPTHWISE_CREATOR(isa)                                                                      \
    std::shared_ptr<Depthwise> create_depthwise_##isa(                                                    \
        std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,   \
        unsigned stride_w, unsigned pad_top, unsigned pad_left, unsigned dilation_h, unsigned dilation_w, \
        unsigned group, unsigned output_channels, unsigned input_channels)

// One member per instruction set; the neon creator makes nothing on x86-64.
TOVRA_DEPTHWISE_CREATOR(avx512);
TOVRA_DEPTHWISE_CREATOR(avx2);
TOVRA_DEPTHWISE_CREATOR(sse2);
TOVRA_DEPTHWISE_CREATOR(neon);
TOVRA_DEPTHWISE_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
