#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/sqrt(2).
constexpr float kInvSqrt2 = 0.70710677f;

class ActivationGeluAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256 invSqrt2 = _mm256_set1_ps(kInvSqrt2);
        // h + h * erf(x / sqrt 2) with h = x / 2, as one fused multiply-add.
        transform(data, count, [=](__m256 x) {
            const __m256 h = _mm256_mul_ps(half, x);
            return _mm256_fmadd_ps(h, vec_erf(_mm256_mul_ps(invSqrt2, x)), h);
        });
    }
};

}  // namespace

ActivationPtr create_gelu_avx2() { return std::make_shared<ActivationGeluAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
