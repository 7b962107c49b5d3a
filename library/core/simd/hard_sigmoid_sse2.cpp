/*
 * Computes the clamped line alpha x + beta in place on SSE2 vectors of four floats, with slope and
 * offset fixed at construction.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationHardSigmoidSSE2 final : public ActivationNormal {
public:
    ActivationHardSigmoidSSE2(float alpha, float beta) : alpha_(alpha), beta_(beta) {}

    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 a = _mm_set1_ps(alpha_);
        const __m128 b = _mm_set1_ps(beta_);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 zero = _mm_setzero_ps();
        // Product and sum are separate steps, each with its own rounding, so the last bit can
        // differ from the AVX2 kernel's fused multiply-add.
        transform(data, count, [=](__m128 x) { return vmax(vmin(_mm_add_ps(_mm_mul_ps(a, x), b), one), zero); });
    }

private:
    const float alpha_;
    const float beta_;
};

}  // namespace

ActivationPtr create_hard_sigmoid_sse2(float alpha, float beta) {
    return std::make_shared<ActivationHardSigmoidSSE2>(alpha, beta);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
