/*
 * Computes GELU in place on four floats at a time, with a vector erf in the portable kernel's
 * order of operations.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/activation_math_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/sqrt(2).
constexpr float kInvSqrt2 = 0.70710677f;

class ActivationGeluSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        // Must stay a named local declared before transform: it then lives until run returns and
        // spans every vec_erf call, where an unnamed temporary would end on this line.
        const NearestRounding rounding;
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 invSqrt2 = _mm_set1_ps(kInvSqrt2);
        transform(data, count, [=](__m128 x) {
            return _mm_mul_ps(_mm_mul_ps(_mm_add_ps(vec_erf(_mm_mul_ps(invSqrt2, x)), one), x), half);
        });
    }
};

}  // namespace

ActivationPtr create_gelu_sse2() { return std::make_shared<ActivationGeluSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
