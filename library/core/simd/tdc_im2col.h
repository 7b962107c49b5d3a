// The phase-split transposed-convolution family: every transposed
// convolution on the CPU, split into stride-product phase correlations that
// share one column panel of the input.
#pragma once

#include <memory>

#include "core/simd/deconvolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

class TdcIm2Col : public DeconvolutionND {
public:
    // AVX2 with FMA, SSE2, NEON, then the portable member; never empty.
    static std::shared_ptr<DeconvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                   const unsigned* kernel, const unsigned* stride,
                                                   const unsigned* pads, unsigned group, unsigned out_per_group,
                                                   unsigned in_channels);
    // Ranges of the split the last compute made.
    virtual int range_count() const = 0;
};

#define TOVRA_TDC_IM2COL_CREATOR(isa)                                                                        \
    std::shared_ptr<DeconvolutionND> create_tdc_im2col_##isa(                                                \
        std::weak_ptr<TovraInstance> instance, unsigned nd, const unsigned* kernel, const unsigned* stride, \
        const unsigned* pads, unsigned group, unsigned out_per_group, unsigned in_channels)

// One member per instruction set (no AVX-512 one); the neon creator makes
// nothing on x86-64.
TOVRA_TDC_IM2COL_CREATOR(avx2);
TOVRA_TDC_IM2COL_CREATOR(sse2);
TOVRA_TDC_IM2COL_CREATOR(neon);
TOVRA_TDC_IM2COL_CREATOR(nosimd);

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
