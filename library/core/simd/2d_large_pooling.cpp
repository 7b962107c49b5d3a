// The two-dimensional large-window pooling family: windows wider than three
// columns (global pooling included), one output per work unit.
#include "core/simd/kernel_choice.h"
#include "core/simd/pooling_internal.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

// Only the width decides, so the height is left unnamed: a window 1 high and 4 wide is accepted,
// while one 7 high and 3 wide is not.
bool Large::available(unsigned, unsigned kernel_w) { return kernel_w > 3; }

// AVX2, SSE2, NEON, then the portable kernel.
std::shared_ptr<Pooling> Large::create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                       unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                       const unsigned* pads_h, const unsigned* pads_w) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // The rows run from the most to the least preferred, each with the CPU flag its creator
    // depends on. A new variant needs a creator with this same parameter list, height before width
    // in each pair.
    const KernelVariant<std::shared_ptr<Pooling>, std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                        unsigned, unsigned, const unsigned*, const unsigned*>
        variants[] = {{cpu.avx2, create_large_avx2}, {cpu.sse2, create_large_sse2}, {cpu.neon, create_large_neon}};
    // The portable creator has no flag and is therefore passed separately as the fallback.
    return pick_variant(variants, create_large_nosimd, std::move(instance), mode, count_include_pad, kernel_h, kernel_w,
                        stride_h, stride_w, pads_h, pads_w);
}

// Joins the shared LargeLogic with the AVX2 core. The creators below do the same with their own
// core, so a change to the setting has to be made in each of them.
TOVRA_POOLING_2D_CREATOR(large, avx2) {
    return std::make_shared<LargeLogic<LargeAVX2>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

TOVRA_POOLING_2D_CREATOR(large, sse2) {
    return std::make_shared<LargeLogic<LargeSSE2>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

TOVRA_POOLING_2D_CREATOR(large, nosimd) {
    return std::make_shared<LargeLogic<LargeNOSIMD>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
