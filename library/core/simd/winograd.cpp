// The Winograd family's factory: which geometries it serves and which
// instruction-set member makes the kernel.
#include "core/simd/winograd.h"

#include "core/simd/kernel_choice.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Depthwise passes only with a channel multiplier of one: group 8, out 8, in_per_group 1 is
// accepted, while group 8 with out 16 is refused, as is group 2 with out 4.
bool Winograd::available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w, unsigned group,
                         unsigned out, unsigned in_per_group) {
    return kernel_h == 3 && kernel_w == 3 && stride_h == 1 && stride_w == 1 &&
           (group == 1 || (group == out && in_per_group == 1));
}

std::shared_ptr<Winograd> Winograd::create(std::weak_ptr<TovraInstance> instance, unsigned pad_top, unsigned pad_left,
                                           unsigned group, unsigned out, unsigned in_per_group) {
    using Ptr = std::shared_ptr<Winograd>;
    using Arg = std::weak_ptr<TovraInstance>;
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // Rows run from the widest vectors to the narrowest. The avx2 row tests fma because that
    // member's products are fused multiply-adds.
    const KernelVariant<Ptr, Arg, unsigned, unsigned, unsigned, unsigned, unsigned> variants[] = {
        {cpu.avx512, create_winograd_avx512},
        {cpu.fma, create_winograd_avx2},
        {cpu.sse2, create_winograd_sse2},
        {cpu.neon, create_winograd_neon},
    };
    // The nosimd creator stands outside the table since it has no CPU flag to test. The instance
    // is moved here, so it must not be used afterwards.
    return pick_variant(variants, create_winograd_nosimd, std::move(instance), pad_top, pad_left, group, out,
                        in_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
