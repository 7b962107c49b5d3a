/*
 * Chooses exp and log kernels at run time: each public creator hands its own per-instruction-set
 * creators to one shared selection routine, along with the processor's flags.
 */
#include "core/simd/function.h"

#include "core/simd/kernel_choice.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

// The creators arrive as uncalled pointers. A processor with AVX2 but no FMA fails the first entry
// and can still get SSE2; nosimd stays outside the table as it has no flag to test.
FunctionPtr pick_function(const Util::CPUInfo& cpu, FunctionCreator avx2, FunctionCreator sse2, FunctionCreator sve,
                          FunctionCreator neon, FunctionCreator nosimd) {
    // The AVX2 kernels execute fused multiply-adds.
    const KernelVariant<FunctionPtr> variants[] = {
        {cpu.avx2 && cpu.fma, avx2}, {cpu.sse2, sse2}, {cpu.sve, sve}, {cpu.neon, neon}};
    return pick_variant(variants, nosimd);
}

FunctionPtr create_exp(std::weak_ptr<TovraInstance>) {
    return pick_function(Util::CPUInfo::getInstance(), create_exp_avx2, create_exp_sse2, create_exp_sve,
                         create_exp_neon, create_exp_nosimd);
}

FunctionPtr create_log(std::weak_ptr<TovraInstance>) {
    return pick_function(Util::CPUInfo::getInstance(), create_log_avx2, create_log_sse2, create_log_sve,
                         create_log_neon, create_log_nosimd);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
