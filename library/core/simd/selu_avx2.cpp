/*
 * Scales x by gamma, or below zero gives alphaGamma * exp(x) - alphaGamma, over vectors of 8. Both
 * branches are computed for each vector and the comparison picks between them lane by lane.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSeluAVX2 final : public ActivationNormal {
public:
    ActivationSeluAVX2(float gamma, float alphaGamma) : gamma_(gamma), alphaGamma_(alphaGamma) {}

    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 g = _mm256_set1_ps(gamma_);
        const __m256 ag = _mm256_set1_ps(alphaGamma_);
        const __m256 zero = _mm256_setzero_ps();
        transform(data, count, [=](__m256 x) {
            // The ordered comparison is false for NaN, so a NaN takes the linear branch and stays
            // NaN.
            return select(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_fmsub_ps(ag, vec_exp(x), ag), _mm256_mul_ps(x, g));
        });
    }

private:
    const float gamma_;
    const float alphaGamma_;
};

}  // namespace

ActivationPtr create_selu_avx2(float alpha, float gamma) {
    return std::make_shared<ActivationSeluAVX2>(gamma, alpha * gamma);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
