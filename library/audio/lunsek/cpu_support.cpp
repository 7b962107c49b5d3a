#include "audio/lunsek/cpu_support.h"

#include "util/cpu_info.h"

namespace tovra {
namespace audio {

bool cpuHasAvx2() {
    // The AVX2 files are built with FMA too; the benches' instruction-set cap
    // holds here as for the core's dispatchers.
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               CpuFeature::isa_cap_from_environment() >= CpuFeature::IsaLevel::Avx2;
    }();
    return usable;
}

}  // namespace audio
}  // namespace tovra
