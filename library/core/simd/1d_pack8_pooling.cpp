// The one-dimensional pack-8 pooling family: any window at stride 1 and
// windows of 2 or 3 at stride 2, eight neighbouring outputs per work unit.
#include "core/simd/kernel_choice.h"
#include "core/simd/pooling_internal.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace PoolingInternal1D {

bool Pack8::available(unsigned kernel, unsigned stride) {
    return stride == 1 || (kernel == 2 && stride == 2) || (kernel == 3 && stride == 2);
}

// AVX2, SSE2, NEON, then the portable kernel.
std::shared_ptr<Pooling> Pack8::create(std::weak_ptr<TovraInstance> instance, Mode mode, bool count_include_pad,
                                       unsigned kernel, unsigned stride, const unsigned* pads) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const KernelVariant<std::shared_ptr<Pooling>, std::weak_ptr<TovraInstance>, Pooling::Mode, bool, unsigned, unsigned,
                        const unsigned*>
        variants[] = {{cpu.avx2, create_pack8_avx2}, {cpu.sse2, create_pack8_sse2}, {cpu.neon, create_pack8_neon}};
    return pick_variant(variants, create_pack8_nosimd, std::move(instance), mode, count_include_pad, kernel, stride,
                        pads);
}

TOVRA_POOLING_1D_CREATOR(pack8, avx2) {
    return std::make_shared<Pack8Logic<Pack8AVX2>>(std::move(instance),
                                                   pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

TOVRA_POOLING_1D_CREATOR(pack8, sse2) {
    return std::make_shared<Pack8Logic<Pack8SSE2>>(std::move(instance),
                                                   pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

TOVRA_POOLING_1D_CREATOR(pack8, nosimd) {
    return std::make_shared<Pack8Logic<Pack8NOSIMD>>(std::move(instance),
                                                     pooling_setting_1d(mode, count_include_pad, kernel, stride, pads));
}

}  // namespace PoolingInternal1D
}  // namespace simd
}  // namespace core
}  // namespace tovra
