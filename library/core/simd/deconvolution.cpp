// The transposed-convolution factory: every transposed convolution runs on
// the phase-split im2col family.
#include "core/simd/deconvolution.h"

#include "core/simd/tdc_im2col.h"

namespace tovra {
namespace core {
namespace simd {

DeconvolutionND::~DeconvolutionND() = default;

std::shared_ptr<DeconvolutionND> DeconvolutionND::create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                                         const unsigned* kernel, const unsigned* stride,
                                                         const unsigned* pads_begin, unsigned group,
                                                         unsigned out_channels_per_group, unsigned in_channels) {
    return Deconvolution::TdcIm2Col::create(std::move(instance), ndim, kernel, stride, pads_begin, group,
                                            out_channels_per_group, in_channels);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
