// The PointwiseND convolution family: 1x...x1 convolutions of any rank, stride 1, no pads, one group.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class PointwiseND : public ConvolutionND {
public:
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* pads,
                          const unsigned* dilations, unsigned group, unsigned out, unsigned in_per_group);
    static std::shared_ptr<PointwiseND> create(std::weak_ptr<TovraInstance> instance, unsigned nd, unsigned out,
                                               unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
