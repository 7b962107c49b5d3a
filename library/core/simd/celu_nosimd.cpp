/*
 * Applies CELU in place, one float at a time, through the plain transform; alpha is fixed when the
 * factory builds the kernel.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationCeluNOSIMD final : public ActivationNormal {
public:
    explicit ActivationCeluNOSIMD(float alpha) : alpha_(alpha) {}

    void run(float* data, int count) const override {
        using namespace plain;
        // expm1f keeps precision where x / alpha is near 0. With alpha = 2, x = -2 gives 0 + 2
        // (e^-1 - 1) = -1.264.
        transform(data, count,
                  [=](float x) { return select_max(x, 0.0f) + select_min(expm1f(x / alpha_) * alpha_, 0.0f); });
    }

private:
    const float alpha_;
};

}  // namespace

ActivationPtr create_celu_nosimd(float alpha) { return std::make_shared<ActivationCeluNOSIMD>(alpha); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
