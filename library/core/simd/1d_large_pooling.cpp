// The one-dimensional large-window pooling family: windows longer than three
// at any stride, one output per work unit.
#include "core/simd/kernel_choice.h"
#include "core/simd/pooling_internal.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

// A window of 3 is refused and 4 is the smallest accepted. Stride is not a parameter because it
// does not limit this family.
bool Large::available(unsigned kernel) { return kernel > 3; }

// AVX2, SSE2, NEON, then the portable kernel.
std::shared_ptr<Pooling> Large::create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                       unsigned kernel, unsigned stride, const unsigned* pads) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // Each row pairs a CPU flag with the creator that needs it, and the row order is the order of
    // preference. The creators share one signature, so the arguments can be passed on the same way
    // whichever is picked.
    const KernelVariant<std::shared_ptr<Pooling>, std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                        const unsigned*>
        variants[] = {{cpu.avx2, create_large_avx2}, {cpu.sse2, create_large_sse2}, {cpu.neon, create_large_neon}};
    // The portable creator is handed over apart from the table because it depends on no CPU flag.
    return pick_variant(variants, create_large_nosimd, std::move(instance), mode, count_include_pad, kernel, stride,
                        pads);
}

// The creators differ only in the core type given to LargeLogic; the window, stride and padding go
// into the same kind of setting for each.
TOVRA_POOLING_1D_CREATOR(large, avx2) {
    return std::make_shared<LargeLogic<LargeAVX2>>(std::move(instance),
                                                   pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

TOVRA_POOLING_1D_CREATOR(large, sse2) {
    return std::make_shared<LargeLogic<LargeSSE2>>(std::move(instance),
                                                   pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

TOVRA_POOLING_1D_CREATOR(large, nosimd) {
    return std::make_shared<LargeLogic<LargeNOSIMD>>(std::move(instance),
                                                     pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
