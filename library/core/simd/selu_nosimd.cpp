/*
 * Applies SELU one element at a time: x * gamma from zero up, alphaGamma * exp(x) - alphaGamma
 * below. A NaN fails the comparison and passes through the product.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSeluNOSIMD final : public ActivationNormal {
public:
    ActivationSeluNOSIMD(float gamma, float alphaGamma) : gamma_(gamma), alphaGamma_(alphaGamma) {}

    void run(float* data, int count) const override {
        using namespace plain;
        // The exponential branch is evaluated in double precision.
        const double ag = alphaGamma_;
        transform(data, count, [=](float x) {
            return x < 0.0f ? static_cast<float>(std::exp(static_cast<double>(x)) * ag - ag) : x * gamma_;
        });
    }

private:
    const float gamma_;
    const float alphaGamma_;
};

}  // namespace

ActivationPtr create_selu_nosimd(float alpha, float gamma) {
    return std::make_shared<ActivationSeluNOSIMD>(gamma, alpha * gamma);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
