// The CPU transposed-convolution kernel: the interface the transposed
// convolution layer uses, and its factory.
#pragma once

#include <memory>

#include "util/tensor/tensor.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace simd {

class DeconvolutionND {
public:
    virtual ~DeconvolutionND();

    // weight: in_channels x out_channels_per_group x k1 x ... x kn.
    virtual void set_weight(const Tensor& weight) = 0;
    // One value per output channel, in order.
    virtual void set_bias(const Tensor& bias) = 0;
    // Writes every element of output; the sizes come from the two tensors,
    // so output's extents carry the end and output paddings.
    virtual void compute(Tensor& output, const Tensor& input) = 0;

    // out_channels_per_group is the weight's dimension 1, in_channels its
    // dimension 0. Never empty.
    static std::shared_ptr<DeconvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                                   const unsigned* kernel, const unsigned* stride,
                                                   const unsigned* pads_begin, unsigned group,
                                                   unsigned out_channels_per_group, unsigned in_channels);
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
