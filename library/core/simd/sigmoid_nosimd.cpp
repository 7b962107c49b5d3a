/*
 * Applies 1 / (exp(-x) + 1) element by element in single precision. An exponential that overflows
 * to infinity gives 0, and one that underflows to 0 gives 1.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSigmoidNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [](float x) { return 1.0f / (expf(-x) + 1.0f); });
    }
};

}  // namespace

ActivationPtr create_sigmoid_nosimd() { return std::make_shared<ActivationSigmoidNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
