// The transposed-convolution family's dispatcher.
#include "core/simd/tdc_im2col.h"

#include "core/simd/kernel_choice.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

// Chooses an implementation by the features of the running CPU and forwards the arguments
// unchanged to its creator.
std::shared_ptr<DeconvolutionND> TdcIm2Col::create(std::weak_ptr<TovraInstance> instance, unsigned nd,
                                                   const unsigned* kernel, const unsigned* stride,
                                                   const unsigned* pads, unsigned group, unsigned out_per_group,
                                                   unsigned in_channels) {
    using Ptr = std::shared_ptr<DeconvolutionND>;
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // Listed in order of preference. A CPU with FMA also reports SSE2, so the AVX2 row has to
    // stand before the SSE2 one to be chosen.
    const KernelVariant<Ptr, std::weak_ptr<TovraInstance>, unsigned, const unsigned*, const unsigned*,
                        const unsigned*, unsigned, unsigned, unsigned>
        variants[] = {
            {cpu.fma, create_tdc_im2col_avx2},
            {cpu.sse2, create_tdc_im2col_sse2},
            {cpu.neon, create_tdc_im2col_neon},
        };
    // The portable creator is passed apart from the table because it depends on no CPU feature, so
    // there is a choice when none of the flags is set.
    return pick_variant(variants, create_tdc_im2col_nosimd, std::move(instance), nd, kernel, stride, pads, group,
                        out_per_group, in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
