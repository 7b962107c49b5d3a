/*
 * Computes the clamped line alpha x + beta one float at a time, in place, with slope and offset
 * fixed at construction.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationHardSigmoidNOSIMD final : public ActivationNormal {
public:
    ActivationHardSigmoidNOSIMD(float alpha, float beta) : alpha_(alpha), beta_(beta) {}

    void run(float* data, int count) const override {
        using namespace plain;
        // With alpha and beta both 0.5, x = 3 gives 2, cut to 1, and x = -3 gives -1, raised to 0.
        transform(data, count, [=](float x) { return select_max(select_min(alpha_ * x + beta_, 1.0f), 0.0f); });
    }

private:
    const float alpha_;
    const float beta_;
};

}  // namespace

ActivationPtr create_hard_sigmoid_nosimd(float alpha, float beta) {
    return std::make_shared<ActivationHardSigmoidNOSIMD>(alpha, beta);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
