/*
 * Multiplies each float of a buffer in place by a gate that rises linearly from 0 at -3 to 1 at 3,
 * four lanes at a time.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/6 (0x3E2AAAAB).
constexpr float kOneSixth = 0.16666667f;

class ActivationHardSwishSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 sixth = _mm_set1_ps(kOneSixth);
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 zero = _mm_setzero_ps();
        transform(data, count, [=](__m128 x) {
            // For x = 1 the gate is 1/6 + 0.5, about 0.667; at x = -4 it is clamped to 0.
            return _mm_mul_ps(x, vmax(vmin(_mm_add_ps(_mm_mul_ps(x, sixth), half), one), zero));
        });
    }
};

}  // namespace

ActivationPtr create_hard_swish_sse2() { return std::make_shared<ActivationHardSwishSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
