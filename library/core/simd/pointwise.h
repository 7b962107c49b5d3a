// The PointwiseND convolution family: 1x...x1 convolutions of any rank, stride
// 1, no pads, one group. Every output position is the weight matrix times the
// input channels at the same position, plus the bias; the input channels go in
// blocks of at most 256, the output tensor holding the partial sums between
// blocks.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class PointwiseND : public ConvolutionND {
public:
    // pads holds the begin pad of each axis; end pads are the factories' test.
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* pads,
                          const unsigned* dilations, unsigned group, unsigned out, unsigned in_per_group);
    static std::shared_ptr<PointwiseND> create(std::weak_ptr<TovraInstance> instance, unsigned nd, unsigned out,
                                               unsigned in_per_group);
};

#define TOVRA_POINTWISE_ND_CREATOR(isa)                                                                \
    std::shared_ptr<PointwiseND> create_pointwise_nd_##isa(std::weak_ptr<TovraInstance> instance, unsigned ndim, \
                                                           unsigned out_channels, unsigned in_channels)

// One member per instruction set; the neon creator makes nothing on x86-64.
TOVRA_POINTWISE_ND_CREATOR(avx512);
TOVRA_POINTWISE_ND_CREATOR(avx2);
TOVRA_POINTWISE_ND_CREATOR(sse2);
TOVRA_POINTWISE_ND_CREATOR(neon);
TOVRA_POINTWISE_ND_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
