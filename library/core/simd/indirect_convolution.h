// The IndirectConvolutionND convolution family: three or more spatial axes with kernels of more than 26 taps.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class IndirectConvolutionND : public ConvolutionND {
public:
    static bool available(unsigned nd, const unsigned* kernel, unsigned in_per_group, unsigned out, unsigned group);
    static std::shared_ptr<IndirectConvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                         const unsigned* kernel, const unsigned* strides,
                                                         const unsigned* pads_begin, const unsigned* dilations,
                                                         unsigned group, unsigned out, unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
