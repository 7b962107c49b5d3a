// The LargeKernel convolution family: 2-D kernels of at least 5x5 at stride 1 with one group.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class LargeKernel : public Convolution2D {
public:
    static bool available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned group);
    static std::shared_ptr<LargeKernel> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h,
                                               unsigned kernel_w, unsigned pad_top, unsigned pad_left, unsigned out,
                                               unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
