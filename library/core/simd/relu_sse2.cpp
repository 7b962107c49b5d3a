#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// ReLU: MAX(x, +0), so -0, NaN and -inf all become +0.
class ActivationReluSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 zero = _mm_setzero_ps();
        transform(data, count, [=](__m128 x) { return vmax(x, zero); });
    }
};

}  // namespace

ActivationPtr create_relu_sse2() { return std::make_shared<ActivationReluSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
