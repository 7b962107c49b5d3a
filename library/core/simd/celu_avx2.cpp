/*
 * Computes max(0, x) + min(0, alpha (e^(x / alpha) - 1)) in place over a float array with 256-bit
 * vectors. The factory returns the kernel as a shared activation holding alpha, and run broadcasts
 * the constants once before transform applies the formula.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationCeluAVX2 final : public ActivationNormal {
public:
    explicit ActivationCeluAVX2(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 a = _mm256_set1_ps(alpha_);
        const __m256 zero = _mm256_setzero_ps();
        const __m256 minusOne = _mm256_set1_ps(-1.0f);
        transform(data, count, [=](__m256 x) {
            // For alpha above 0 one of the two terms is zero in each lane, so the sum selects the
            // branch without a jump.
            return _mm256_add_ps(vmax(zero, x),
                                 vmin(zero, _mm256_mul_ps(_mm256_add_ps(vec_exp(_mm256_div_ps(x, a)), minusOne), a)));
        });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_celu_avx2(float alpha) { return std::make_shared<ActivationCeluAVX2>(alpha); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
