// The dispatch rule of the activation factories, apart so that it can be
// checked against any set of processor flags.
#pragma once

#include "core/simd/activation.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

template <typename T>
struct NotDeduced {
    using type = T;
};

template <typename... Args>
using ActivationCreator = ActivationPtr (*)(Args...);

// AVX2, then SSE2, then NEON, then the plain class; the first creator that
// makes an object wins. The AVX2 classes also execute FMA instructions, so
// they need both flags.
template <typename... Args>
ActivationPtr pick_activation(const Util::CPUInfo& cpu, ActivationCreator<Args...> avx2,
                              ActivationCreator<Args...> sse2, ActivationCreator<Args...> neon,
                              ActivationCreator<Args...> nosimd, typename NotDeduced<Args>::type... args) {
    if (cpu.avx2 && cpu.fma) {
        if (ActivationPtr kernel = avx2(args...)) return kernel;
    }
    if (cpu.sse2) {
        if (ActivationPtr kernel = sse2(args...)) return kernel;
    }
    if (cpu.neon) {
        if (ActivationPtr kernel = neon(args...)) return kernel;
    }
    return nosimd(args...);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
