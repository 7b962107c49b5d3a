/*
 * Creates the kernel of each binary operation by reading the processor's flags and passing that
 * operation's creators, one per instruction set, to the common choice.
 */
#include "core/simd/eltwise.h"

#include "core/simd/kernel_choice.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

EltwisePtr pick_eltwise(const Util::CPUInfo& cpu, EltwiseCreator avx2, EltwiseCreator sse2, EltwiseCreator neon,
                        EltwiseCreator nosimd) {
    const KernelVariant<EltwisePtr> variants[] = {{cpu.avx2, avx2}, {cpu.sse2, sse2}, {cpu.neon, neon}};
    return pick_variant(variants, nosimd);
}

// op is pasted into the names: add defines create_add, which picks among create_add_avx2,
// create_add_sse2, create_add_neon and create_add_nosimd on every call.
#define TOVRA_ELTWISE_FACTORY(op)                                                                    \
    EltwisePtr create_##op(std::weak_ptr<TovraInstance>) {                                           \
        return pick_eltwise(Util::CPUInfo::getInstance(), create_##op##_avx2, create_##op##_sse2,    \
                            create_##op##_neon, create_##op##_nosimd);                               \
    }
TOVRA_ELTWISE_FACTORY(add)
TOVRA_ELTWISE_FACTORY(sub)
TOVRA_ELTWISE_FACTORY(mul)
TOVRA_ELTWISE_FACTORY(div)
TOVRA_ELTWISE_FACTORY(min)
TOVRA_ELTWISE_FACTORY(max)
#undef TOVRA_ELTWISE_FACTORY

}  // namespace simd
}  // namespace core
}  // namespace tovra
