// The IndirectConvolutionND convolution family: three or more spatial axes
// with kernels of more than 26 taps. Each work unit copies the input window
// of a 4x4x4 block of output positions into a zero-padded, channels-last
// patch and reads it through two tables of offsets (one per tap, one per
// block position); no columns are built.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/convolution.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

class IndirectConvolutionND : public ConvolutionND {
public:
    static bool available(unsigned nd, const unsigned* kernel, const unsigned* strides, const unsigned* dilations,
                          unsigned in_per_group, unsigned out, unsigned group);
    static std::shared_ptr<IndirectConvolutionND> create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                         const unsigned* kernel, const unsigned* strides,
                                                         const unsigned* pads_begin, const unsigned* dilations,
                                                         unsigned group, unsigned out, unsigned in_per_group);
    // Floats of one job's scratch: the patch of a 4x4x4 block, the output
    // tile and the unit's index arrays, in 64 bits.
    static uint64_t scratch_floats(unsigned nd, const unsigned* kernel, const unsigned* strides,
                                   const unsigned* dilations, unsigned in_per_group);
};

#define TOVRA_INDIRECT_ND_CREATOR(isa)                                                                          \
    std::shared_ptr<IndirectConvolutionND> create_indirect_convolution_nd_##isa(                                \
        std::weak_ptr<TovraInstance> instance, unsigned ndim, const unsigned* kernel, const unsigned* stride,   \
        const unsigned* pads, const unsigned* dilation, unsigned group, unsigned out_channels,                  \
        unsigned in_channels_per_group)

// One member per instruction set; the neon creator makes nothing on x86-64.
TOVRA_INDIRECT_ND_CREATOR(avx512);
TOVRA_INDIRECT_ND_CREATOR(avx2);
TOVRA_INDIRECT_ND_CREATOR(sse2);
TOVRA_INDIRECT_ND_CREATOR(neon);
TOVRA_INDIRECT_ND_CREATOR(nosimd);

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
