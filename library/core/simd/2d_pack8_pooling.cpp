// The two-dimensional pack-8 pooling family: any window at stride 1x1, 2x2
// and 3x3 windows at stride 2x2, eight neighbouring outputs of a row per
// work unit.
#include "core/simd/kernel_choice.h"
#include "core/simd/pooling_internal.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal2D {

// Height and width must match one of three cases together. A 5x5 window at stride 1x1 and a 3x3
// window at 2x2 are accepted; a 2x3 window at 2x2 is refused, and so is a 3x3 window at stride
// 1x2.
bool Pack8::available(unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w) {
    return (stride_h == 1 && stride_w == 1) || (kernel_h == 2 && kernel_w == 2 && stride_h == 2 && stride_w == 2) ||
           (kernel_h == 3 && kernel_w == 3 && stride_h == 2 && stride_w == 2);
}

// AVX-512, AVX2, SSE2, NEON, then the portable kernel.
std::shared_ptr<Pooling> Pack8::create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                       unsigned kernel_h, unsigned kernel_w, unsigned stride_h, unsigned stride_w,
                                       const unsigned* pads_h, const unsigned* pads_w) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // The order of the rows is the order of preference, so the widest vectors come first and a new
    // variant must be inserted at its rank.
    const KernelVariant<std::shared_ptr<Pooling>, std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                        unsigned, unsigned, const unsigned*, const unsigned*>
        variants[] = {{cpu.avx512 && cpu.avx2, create_pack8_avx512},
                      {cpu.avx2, create_pack8_avx2},
                      {cpu.sse2, create_pack8_sse2},
                      {cpu.neon, create_pack8_neon}};
    return pick_variant(variants, create_pack8_nosimd, std::move(instance), mode, count_include_pad, kernel_h, kernel_w,
                        stride_h, stride_w, pads_h, pads_w);
}

// Each creator binds Pack8Logic to one core and builds the setting from the same eight values. The
// core is a template argument, so the instruction set is fixed when the object is made, not chosen
// again for each work unit.
TOVRA_POOLING_2D_CREATOR(pack8, avx512) {
    return std::make_shared<Pack8Logic<Pack8AVX512>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

TOVRA_POOLING_2D_CREATOR(pack8, avx2) {
    return std::make_shared<Pack8Logic<Pack8AVX2>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

TOVRA_POOLING_2D_CREATOR(pack8, sse2) {
    return std::make_shared<Pack8Logic<Pack8SSE2>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

// Serves as the fallback and has no row in the table above, since it needs no CPU flag.
TOVRA_POOLING_2D_CREATOR(pack8, nosimd) {
    return std::make_shared<Pack8Logic<Pack8NOSIMD>>(
        std::move(instance),
        pooling_setting_2d(mode, count_include_pad, kernel_h, kernel_w, stride_h, stride_w, pads_h, pads_w));
}

}  // namespace PoolingInternal2D
}  // namespace simd
}  // namespace core
}  // namespace tovra
