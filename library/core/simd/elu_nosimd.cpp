/*
 * Applies ELU to a float buffer: negative x becomes alpha * (e^x - 1), while other values, NaN
 * included, stay as they are.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationEluNOSIMD final : public ActivationNormal {
public:
    explicit ActivationEluNOSIMD(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace plain;
        // expm1f keeps the digits that computing e^x and then subtracting 1 would lose near zero.
        transform(data, count, [=](float x) { return x < 0.0f ? alpha_ * expm1f(x) : x; });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_elu_nosimd(float alpha) { return std::make_shared<ActivationEluNOSIMD>(alpha); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
