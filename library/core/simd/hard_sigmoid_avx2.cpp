/*
 * Computes a line clamped to 0 ... 1 with AVX2; the in-place run and the gated run both take their
 * formula from one shared lambda.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationHardSigmoidAVX2 final : public ActivationNormal {
public:
    ActivationHardSigmoidAVX2(float alpha, float beta) : alpha_(alpha), beta_(beta) {}

    // max(min(alpha x + beta, 1), 0) on eight lanes.
    auto lanes() const {
        using namespace avx2;
        const __m256 a = _mm256_set1_ps(alpha_);
        const __m256 b = _mm256_set1_ps(beta_);
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 zero = _mm256_setzero_ps();
        // The constants are captured by value, so the lambda stays valid after lanes returns. With
        // alpha 0.2 and beta 0.5, x = 1 gives 0.7, x = 3 gives 1.1 cut to 1, and x = -4 gives -0.3
        // raised to 0.
        return [=](__m256 x) { return vmax(vmin(_mm256_fmadd_ps(a, x, b), one), zero); };
    }

    void run(float* data, int count) const override { avx2::transform(data, count, lanes()); }
    bool run_gated(float* out, float* acts, const float* in, int count, bool stream_acts) const override {
        // A null out skips the computation, yet the result is still true.
        if (out) avx2::transform_gated(out, acts, in, count, lanes(), stream_acts);
        return true;
    }

private:
    const float alpha_;
    const float beta_;
};

}  // namespace

ActivationPtr create_hard_sigmoid_avx2(float alpha, float beta) {
    return std::make_shared<ActivationHardSigmoidAVX2>(alpha, beta);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
