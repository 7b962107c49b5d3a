// The activation factories: each makes the kernel class of the best
// instruction set that the processor offers.
#include "core/simd/activation.h"

#include "core/simd/activation_creators.h"
#include "core/simd/activation_dispatch.h"

namespace tovra {
namespace core {
namespace simd {

// The order matches the parameters of pick_activation: AVX2, SSE2, NEON, plain. All four names
// have the same function type, so a swapped pair would still compile and could run instructions
// the processor lacks. For relu the list begins create_relu_avx2, create_relu_sse2.
#define TOVRA_ACTIVATION_CREATORS(name) \
    create_##name##_avx2, create_##name##_sse2, create_##name##_neon, create_##name##_nosimd

// A processor with AVX2 but no FMA gets the SSE2 class here, since pick_activation wants both
// flags for the first creator. Where no flag fits, or the creators tried return null, the plain
// class is made.
ActivationPtr create_relu(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(relu));
}

ActivationPtr create_leaky_relu(std::weak_ptr<TovraInstance>, float slope) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(leaky_relu), slope);
}

// The AVX2, SSE2 and plain names are overloaded (blob or bound slope), so none of them tells the
// compiler the parameter types. The NEON name has the blob form alone, and pick_activation deduces
// its argument list from that one.
ActivationPtr create_prelu(std::weak_ptr<TovraInstance>, BlobRef slope) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(prelu), slope);
}

// Lower bound first, upper second.
ActivationPtr create_clip(std::weak_ptr<TovraInstance>, BlobRef lower, BlobRef upper) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(clip), lower, upper);
}

ActivationPtr create_sigmoid(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(sigmoid));
}

ActivationPtr create_elu(std::weak_ptr<TovraInstance>, float alpha) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(elu), alpha);
}

ActivationPtr create_tanh(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(tanh));
}

ActivationPtr create_erf(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(erf));
}

ActivationPtr create_softplus(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(softplus));
}

// Both parameters are floats, so a swap of alpha and gamma would compile unnoticed; the order must
// stay the same from here to the creators.
ActivationPtr create_selu(std::weak_ptr<TovraInstance>, float alpha, float gamma) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(selu), alpha, gamma);
}

// The same holds for alpha and beta: they are passed on by position.
ActivationPtr create_hard_sigmoid(std::weak_ptr<TovraInstance>, float alpha, float beta) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(hard_sigmoid), alpha, beta);
}

ActivationPtr create_softsign(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(softsign));
}

ActivationPtr create_celu(std::weak_ptr<TovraInstance>, float alpha) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(celu), alpha);
}

ActivationPtr create_hard_swish(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(hard_swish));
}

ActivationPtr create_thresholded_relu(std::weak_ptr<TovraInstance>, float alpha) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(thresholded_relu), alpha);
}

ActivationPtr create_swish(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(swish));
}

ActivationPtr create_mish(std::weak_ptr<TovraInstance>) {
    return pick_activation(Util::CPUInfo::getInstance(), TOVRA_ACTIVATION_CREATORS(mish));
}

ActivationPtr create_gelu(std::weak_ptr<TovraInstance>) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // Asked ahead of the common order, which has no AVX-512 step. The result is returned as it is,
    // so a null from this creator would reach the caller instead of falling back to AVX2.
    if (cpu.avx512) return create_gelu_avx512();
    return pick_activation(cpu, TOVRA_ACTIVATION_CREATORS(gelu));
}

#undef TOVRA_ACTIVATION_CREATORS

}  // namespace simd
}  // namespace core
}  // namespace tovra
