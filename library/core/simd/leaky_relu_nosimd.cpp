/*
 * Applies leaky ReLU in place one float at a time, in plain C++ without intrinsics.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationLeakyReluNOSIMD final : public ActivationNormal {
public:
    explicit ActivationLeakyReluNOSIMD(float slope) : slope_(slope) {}

    void run(float* data, int count) const override {
        using namespace plain;
        // NaN and negative zero fail the test and pass through unchanged; with slope 0.5, -4
        // becomes -2.
        transform(data, count, [=](float x) { return x < 0.0f ? slope_ * x : x; });
    }

private:
    const float slope_;
};

}  // namespace

ActivationPtr create_leaky_relu_nosimd(float slope) { return std::make_shared<ActivationLeakyReluNOSIMD>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
