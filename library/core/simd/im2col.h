// The im2col convolution families, the general kernels behind both factories:
// for each run of 8 output positions along the last axis they gather the
// receptive fields into a column block, multiply it with weights packed in
// blocks of 4 output channels, add the bias, apply the fused activation and
// store the valid positions.
#pragma once

#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class Im2Col2D : public Convolution2D {
public:
    static bool available(unsigned group);
    static std::shared_ptr<Im2Col2D> create(std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w,
                                            unsigned stride_h, unsigned stride_w, unsigned pad_top, unsigned pad_left,
                                            unsigned dilation_h, unsigned dilation_w, unsigned group,
                                            unsigned output_channels, unsigned in_channels_per_group);
};

// Any number of spatial axes; refuses a per-position activation.
class Im2ColND : public ConvolutionND {
public:
    static std::shared_ptr<Im2ColND> create(std::weak_ptr<TovraInstance> instance, unsigned ndim,
                                            const unsigned* kernel, const unsigned* stride, const unsigned* pads,
                                            const unsigned* dilation, unsigned group, unsigned out_channels,
                                            unsigned in_channels_per_group);
};

#define TOVRA_IM2COL_2D_CREATOR(isa)                                                                      \
    std::shared_ptr<Im2Col2D> create_im2col_2d_##isa(                                                     \
        std::weak_ptr<TovraInstance> instance, unsigned kernel_h, unsigned kernel_w, unsigned stride_h,   \
        unsigned stride_w, unsigned pad_top, unsigned pad_left, unsigned dilation_h, unsigned dilation_w, \
        unsigned group, unsigned output_channels, unsigned in_channels_per_group)
#define TOVRA_IM2COL_ND_CREATOR(isa)                                                                                 \
    std::shared_ptr<Im2ColND> create_im2col_nd_##isa(std::weak_ptr<TovraInstance> instance, unsigned ndim,           \
                                                     const unsigned* kernel, const unsigned* stride,                 \
                                                     const unsigned* pads, const unsigned* dilation, unsigned group, \
                                                     unsigned out_channels, unsigned in_channels_per_group)

// One member per instruction set; the neon creators make nothing on x86-64.
TOVRA_IM2COL_2D_CREATOR(avx512);
TOVRA_IM2COL_2D_CREATOR(avx2);
TOVRA_IM2COL_2D_CREATOR(sse2);
TOVRA_IM2COL_2D_CREATOR(neon);
TOVRA_IM2COL_2D_CREATOR(nosimd);
TOVRA_IM2COL_ND_CREATOR(avx512);
TOVRA_IM2COL_ND_CREATOR(avx2);
TOVRA_IM2COL_ND_CREATOR(sse2);
TOVRA_IM2COL_ND_CREATOR(neon);
TOVRA_IM2COL_ND_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
