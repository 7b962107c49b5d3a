#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// Keeps x where alpha < x; everything else, NaN included, becomes +0.
class ActivationThresholdedReluSSE2 final : public ActivationNormal {
public:
    explicit ActivationThresholdedReluSSE2(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 a = _mm_set1_ps(alpha_);
        transform(data, count, [=](__m128 x) { return _mm_and_ps(x, _mm_cmplt_ps(a, x)); });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_thresholded_relu_sse2(float alpha) {
    return std::make_shared<ActivationThresholdedReluSSE2>(alpha);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
