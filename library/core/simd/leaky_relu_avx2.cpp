/*
 * Applies leaky ReLU in place with AVX2, handing the shared transform loop a lambda that works on
 * eight floats at once.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationLeakyReluAVX2 final : public ActivationNormal {
public:
    explicit ActivationLeakyReluAVX2(float slope) : slope_(slope) {}

    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 zero = _mm256_setzero_ps();
        const __m256 s = _mm256_set1_ps(slope_);
        // The ordered compare is false for NaN and zero, so both keep x; with slope 0.1, -2
        // becomes -0.2.
        transform(data, count,
                  [=](__m256 x) { return select(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_mul_ps(x, s), x); });
    }

private:
    const float slope_;
};

}  // namespace

ActivationPtr create_leaky_relu_avx2(float slope) { return std::make_shared<ActivationLeakyReluAVX2>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
