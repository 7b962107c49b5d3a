#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// Keeps x where alpha < x; everything else, NaN included, becomes +0.
class ActivationThresholdedReluNOSIMD final : public ActivationNormal {
public:
    explicit ActivationThresholdedReluNOSIMD(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [=](float x) { return alpha_ < x ? x : 0.0f; });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_thresholded_relu_nosimd(float alpha) {
    return std::make_shared<ActivationThresholdedReluNOSIMD>(alpha);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
