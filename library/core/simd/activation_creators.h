// Per-instruction-set creators of the activation kernels. Each always makes
// its class (the NEON ones make nothing on x86-64); choosing among them is the
// factories' job, so only the factories and tests call these directly.
#pragma once

#include "core/simd/activation.h"
#include "core/simd/prelu_slope.h"

namespace tovra {
namespace core {
namespace simd {

// The factories build these names by pasting the operation and the suffix together, so a new
// operation needs all four suffixes, spelled exactly like this.
ActivationPtr create_relu_avx2();
ActivationPtr create_relu_sse2();
// A null result is a valid answer here: pick_activation then goes on to the plain creator.
ActivationPtr create_relu_neon();
// The last resort: pick_activation returns this result without testing it, so it has to make an
// object on every processor.
ActivationPtr create_relu_nosimd();

// The creators of one operation must agree on their parameter types, because pick_activation
// deduces a single argument list from all four. Changing one signature alone breaks the factory's
// build.
ActivationPtr create_leaky_relu_avx2(float slope);
ActivationPtr create_leaky_relu_sse2(float slope);
ActivationPtr create_leaky_relu_neon(float slope);
ActivationPtr create_leaky_relu_nosimd(float slope);

// The reference is weak, so holding it does not keep the blob alive; the owner must do so until
// start() has read the slope.
ActivationPtr create_prelu_avx2(BlobRef slope);
ActivationPtr create_prelu_sse2(BlobRef slope);
// Keep this name free of a second overload. It is the one prelu creator from which the factory's
// argument types can be deduced; with a bound-slope form added, the call in create_prelu would no
// longer compile.
ActivationPtr create_prelu_neon(BlobRef slope);
ActivationPtr create_prelu_nosimd(BlobRef slope);
// Over a slope that is already bound (start() then reads nothing).
ActivationPtr create_prelu_avx2(const PReluSlope& slope);
ActivationPtr create_prelu_sse2(const PReluSlope& slope);
ActivationPtr create_prelu_nosimd(const PReluSlope& slope);

ActivationPtr create_clip_avx2(BlobRef lower, BlobRef upper);
ActivationPtr create_clip_sse2(BlobRef lower, BlobRef upper);
// As with prelu, the single NEON form settles the deduction for create_clip, giving two blob
// references.
ActivationPtr create_clip_neon(BlobRef lower, BlobRef upper);
ActivationPtr create_clip_nosimd(BlobRef lower, BlobRef upper);
// With the bounds already read (start() then reads nothing).
ActivationPtr create_clip_avx2(float lower, float upper);
// Lower comes first here too; two floats in the wrong order would not be caught by the compiler.
ActivationPtr create_clip_sse2(float lower, float upper);
ActivationPtr create_clip_nosimd(float lower, float upper);

ActivationPtr create_sigmoid_avx2();
ActivationPtr create_sigmoid_sse2();
ActivationPtr create_sigmoid_neon();
ActivationPtr create_sigmoid_nosimd();

ActivationPtr create_elu_avx2(float alpha);
ActivationPtr create_elu_sse2(float alpha);
ActivationPtr create_elu_neon(float alpha);
ActivationPtr create_elu_nosimd(float alpha);

// Creators without parameters give pick_activation an empty argument list. A default argument
// added here would not help, since defaults are lost when a function is called through a pointer.
ActivationPtr create_tanh_avx2();
ActivationPtr create_tanh_sse2();
ActivationPtr create_tanh_neon();
ActivationPtr create_tanh_nosimd();

ActivationPtr create_erf_avx2();
ActivationPtr create_erf_sse2();
ActivationPtr create_erf_neon();
ActivationPtr create_erf_nosimd();

ActivationPtr create_softplus_avx2();
ActivationPtr create_softplus_sse2();
ActivationPtr create_softplus_neon();
ActivationPtr create_softplus_nosimd();

// Alpha precedes gamma in all four, as in create_selu.
ActivationPtr create_selu_avx2(float alpha, float gamma);
ActivationPtr create_selu_sse2(float alpha, float gamma);
ActivationPtr create_selu_neon(float alpha, float gamma);
ActivationPtr create_selu_nosimd(float alpha, float gamma);

ActivationPtr create_hard_sigmoid_avx2(float alpha, float beta);
ActivationPtr create_hard_sigmoid_sse2(float alpha, float beta);
ActivationPtr create_hard_sigmoid_neon(float alpha, float beta);
ActivationPtr create_hard_sigmoid_nosimd(float alpha, float beta);

ActivationPtr create_softsign_avx2();
ActivationPtr create_softsign_sse2();
ActivationPtr create_softsign_neon();
ActivationPtr create_softsign_nosimd();

ActivationPtr create_celu_avx2(float alpha);
ActivationPtr create_celu_sse2(float alpha);
ActivationPtr create_celu_neon(float alpha);
ActivationPtr create_celu_nosimd(float alpha);

ActivationPtr create_hard_swish_avx2();
ActivationPtr create_hard_swish_sse2();
ActivationPtr create_hard_swish_neon();
ActivationPtr create_hard_swish_nosimd();

ActivationPtr create_thresholded_relu_avx2(float alpha);
ActivationPtr create_thresholded_relu_sse2(float alpha);
ActivationPtr create_thresholded_relu_neon(float alpha);
ActivationPtr create_thresholded_relu_nosimd(float alpha);

ActivationPtr create_swish_avx2();
ActivationPtr create_swish_sse2();
ActivationPtr create_swish_neon();
ActivationPtr create_swish_nosimd();

ActivationPtr create_mish_avx2();
ActivationPtr create_mish_sse2();
ActivationPtr create_mish_neon();
ActivationPtr create_mish_nosimd();

// AVX-512 (F) member; only GELU has one.
ActivationPtr create_gelu_avx512();
// Reached from create_gelu only when the avx512 flag is off; from there on the usual order
// applies.
ActivationPtr create_gelu_avx2();
ActivationPtr create_gelu_sse2();
ActivationPtr create_gelu_neon();
ActivationPtr create_gelu_nosimd();

}  // namespace simd
}  // namespace core
}  // namespace tovra
