#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

#include <limits>

namespace tovra {
namespace core {
namespace simd {

namespace {

// ReLU: MAX(x, +0), so -0, NaN and -inf all become +0.
class ActivationReluAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 zero = _mm256_setzero_ps();
        transform(data, count, [=](__m256 x) { return vmax(x, zero); });
    }
    bool clamp_bounds(float& lower, float& upper) const override {
        lower = 0.0f;
        upper = std::numeric_limits<float>::infinity();
        return true;
    }
};

}  // namespace

ActivationPtr create_relu_avx2() { return std::make_shared<ActivationReluAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
