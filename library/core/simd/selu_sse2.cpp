/*
 * Applies SELU over vectors of 4, computing both branches and picking by lane. The test is x > 0,
 * so zero and NaN lanes take the exponential side, unlike in the AVX2 and portable classes.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/activation_math_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSeluSSE2 final : public ActivationNormal {
public:
    ActivationSeluSSE2(float gamma, float alphaGamma) : gamma_(gamma), alphaGamma_(alphaGamma) {}

    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 g = _mm_set1_ps(gamma_);
        const __m128 ag = _mm_set1_ps(alphaGamma_);
        const __m128 zero = _mm_setzero_ps();
        transform(data, count, [=](__m128 x) {
            return select(_mm_cmpgt_ps(x, zero), _mm_mul_ps(x, g), _mm_sub_ps(_mm_mul_ps(ag, vec_exp(x)), ag));
        });
    }

private:
    const float gamma_;
    const float alphaGamma_;
};

}  // namespace

ActivationPtr create_selu_sse2(float alpha, float gamma) {
    // The constructor takes gamma first, the creator alpha first; swapped floats would still
    // compile.
    return std::make_shared<ActivationSeluSSE2>(gamma, alpha * gamma);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
