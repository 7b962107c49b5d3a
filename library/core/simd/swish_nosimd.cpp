/*
 * Applies x times the sigmoid of x in place, one float at a time.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSigmoidMulNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        // For x = -100 expf overflows to infinity, its inverse is 0 and the result is -0.
        transform(data, count, [](float x) { return x * (1.0f / (expf(-x) + 1.0f)); });
    }
};

}  // namespace

ActivationPtr create_swish_nosimd() { return std::make_shared<ActivationSigmoidMulNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
