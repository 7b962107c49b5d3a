// The instruction-set choice shared by the kernel families: the variants are
// asked in the family's order, each only when its flag is set, and the first
// one that makes an object wins; the portable one always makes one.
#pragma once

#include <cstddef>

namespace tovra {
namespace core {
namespace simd {

template <typename T>
struct KernelArg {
    using type = T;
};

template <class Ptr, class... Args>
struct KernelVariant {
    bool usable;
    Ptr (*create)(Args...);
};

template <class Ptr, class... Args, size_t N>
Ptr pick_variant(const KernelVariant<Ptr, Args...> (&variants)[N], Ptr (*portable)(Args...),
                 typename KernelArg<Args>::type... args) {
    for (const auto& v : variants) {
        if (!v.usable) continue;
        if (Ptr kernel = v.create(args...)) return kernel;
    }
    return portable(args...);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
