#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// Keeps x where alpha < x; everything else, NaN included, becomes +0.
class ActivationThresholdedReluAVX2 final : public ActivationNormal {
public:
    explicit ActivationThresholdedReluAVX2(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 a = _mm256_set1_ps(alpha_);
        transform(data, count, [=](__m256 x) { return _mm256_and_ps(x, _mm256_cmp_ps(a, x, _CMP_LT_OQ)); });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_thresholded_relu_avx2(float alpha) {
    return std::make_shared<ActivationThresholdedReluAVX2>(alpha);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
