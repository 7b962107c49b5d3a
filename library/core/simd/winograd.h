// The Winograd convolution family: 3x3 stride-1 convolutions, ordinary or
// depthwise, by Winograd F(2x2,3x3).
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class Winograd : public Convolution2D {
public:
    // 3x3, stride 1, and one group or one input channel per group with one
    // group per output channel. The caller asks only for dilation 1.
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned group,
                          unsigned out, unsigned in_per_group);
    // The member of the best instruction set; never empty.
    static std::shared_ptr<Winograd> create(std::weak_ptr<TovraInstance> instance, unsigned pad_top, unsigned pad_left,
                                            unsigned group, unsigned out, unsigned in_per_group);
};

#define TOVRA_WINOGRAD_CREATOR(isa)                                                                           \
    std::shared_ptr<Winograd> create_winograd_##isa(std::weak_ptr<TovraInstance> instance, unsigned pad_top, \
                                                    unsigned pad_left, unsigned group, unsigned out_channels, \
                                                    unsigned in_channels)

// One member per instruction set; the creators test nothing, the neon one
// makes nothing on x86-64.
TOVRA_WINOGRAD_CREATOR(avx512);
TOVRA_WINOGRAD_CREATOR(avx2);
TOVRA_WINOGRAD_CREATOR(sse2);
TOVRA_WINOGRAD_CREATOR(neon);
TOVRA_WINOGRAD_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
