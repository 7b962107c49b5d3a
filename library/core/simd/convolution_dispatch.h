// The instruction-set rule of every convolution family's create, apart so
// that it can be checked against any set of processor flags.
#pragma once

#include <memory>

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

template <typename T>
struct ConvolutionNotDeduced {
    using type = T;
};

// AVX-512, then AVX2 (the fma flag is only set together with AVX2), SSE2,
// NEON, each when its flag is set, then the portable member whether it makes
// an object or not; the first non-empty result wins.
template <typename Family, typename... Args>
std::shared_ptr<Family> pick_convolution(const Util::CPUInfo& cpu, std::shared_ptr<Family> (*avx512)(Args...),
                                         std::shared_ptr<Family> (*avx2)(Args...),
                                         std::shared_ptr<Family> (*sse2)(Args...),
                                         std::shared_ptr<Family> (*neon)(Args...),
                                         std::shared_ptr<Family> (*nosimd)(Args...),
                                         typename ConvolutionNotDeduced<Args>::type... args) {
    if (cpu.avx512) {
        if (std::shared_ptr<Family> kernel = avx512(args...)) return kernel;
    }
    if (cpu.fma) {
        if (std::shared_ptr<Family> kernel = avx2(args...)) return kernel;
    }
    if (cpu.sse2) {
        if (std::shared_ptr<Family> kernel = sse2(args...)) return kernel;
    }
    if (cpu.neon) {
        if (std::shared_ptr<Family> kernel = neon(args...)) return kernel;
    }
    return nosimd(args...);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
