// The Depthwise convolution family: one input channel per group and one group per output channel.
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
    static std::shared_ptr<Depthwise> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                             unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned pad_top,
                                             unsigned pad_left, unsigned dilation_h, unsigned dilation_w,
                                             unsigned group, unsigned out, unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
