/*
 * Applies leaky ReLU in place with SSE2, four floats to a register, through the shared transform
 * loop.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationLeakyReluSSE2 final : public ActivationNormal {
public:
    explicit ActivationLeakyReluSSE2(float slope) : slope_(slope) {}

    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 zero = _mm_setzero_ps();
        const __m128 s = _mm_set1_ps(slope_);
        // The test is for x above zero, so zero and NaN take the product; NaN stays NaN through
        // the multiplication.
        transform(data, count, [=](__m128 x) { return select(_mm_cmpgt_ps(x, zero), x, _mm_mul_ps(x, s)); });
    }

private:
    const float slope_;
};

}  // namespace

ActivationPtr create_leaky_relu_sse2(float slope) { return std::make_shared<ActivationLeakyReluSSE2>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
