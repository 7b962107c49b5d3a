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
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* dilations,
                          unsigned group);
    static std::shared_ptr<FftConv1D> create(std::weak_ptr<TovraInstance> instance, unsigned kernel, unsigned pad_begin,
                                             unsigned out, unsigned in_per_group);
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
