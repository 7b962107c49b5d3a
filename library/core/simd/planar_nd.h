// An N-D convolution whose leading spatial axes each give one output
// position from a window that is the whole input on the axis (a kernel as
// long as the input, no begin pad; a video network's last stage on its one
// or two frames, the taps cut to them) run by the 2-D factory's kernel over
// the last two axes: the tensors viewed as [N, C x leading extents, H, W],
// the leading taps of each input channel as channels of the plane, which
// the weight as stored already orders so.
#pragma once

#include <memory>
#include <vector>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class PlanarND : public ConvolutionND {
public:
    // nd >= 3 and, on each leading axis, a kernel of the input's extent,
    // no begin pad, an end pad below the stride and dilation 1.
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* pads_begin,
                          const unsigned* pads_end, const unsigned* dilations, const unsigned* in_extents);
    static std::shared_ptr<PlanarND> create(std::weak_ptr<TovraInstance> instance, unsigned nd, const unsigned* kernel,
                                            const unsigned* strides, const unsigned* pads_begin,
                                            const unsigned* pads_end, const unsigned* dilations, unsigned group,
                                            unsigned out, unsigned in_per_group);

    PlanarND(std::weak_ptr<TovraInstance> instance, unsigned nd, const unsigned* kernel, const unsigned* strides,
             const unsigned* pads_begin, const unsigned* pads_end, const unsigned* dilations, unsigned group,
             unsigned out, unsigned in_per_group);

    void set_weight(const Tensor& weight) override;
    void set_bias(const Tensor& bias) override;
    void set_activation(std::shared_ptr<Activation> activation) override;
    void reset_activation() override;
    void compute(Tensor& out, const Tensor& in) override;
    bool get_weight(float* weight) const override;
    void plan(const TensorUtil::Shape& out_shape) override;

private:
    // Inputs with more than one element on a leading axis run on the N-D
    // factory's kernel, made from the planar kernel's weight.
    void compute_nd(Tensor& out, const Tensor& in);

    std::weak_ptr<TovraInstance> instance;
    std::vector<unsigned> kernel, strides, pads_begin, pads_end, dilations;
    unsigned group, out_channels, in_per_group;
    std::shared_ptr<Convolution> planar, general;
    std::shared_ptr<Activation> activation;
    std::vector<float> bias, own_weight;
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
