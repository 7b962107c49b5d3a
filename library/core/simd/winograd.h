// The Winograd convolution family: 3x3 stride-1 convolutions, ordinary or depthwise, by Winograd F(2x2,3x3).
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class Winograd : public Convolution2D {
public:
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned group,
                          unsigned out, unsigned in_per_group);
    static std::shared_ptr<Winograd> create(std::weak_ptr<TovraInstance> instance, unsigned pad_top, unsigned pad_left,
                                            unsigned group, unsigned out, unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
