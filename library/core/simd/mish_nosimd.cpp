/*
 * Computes x * tanh(log(exp(x) + 1)) in place, one element at a time.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSoftplusTanhMulNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        // At minus infinity the formula would be -inf * 0, a NaN; the low cutoff returns 0. NaN
        // fails both comparisons and stays NaN.
        transform(data, count,
                  [](float x) { return x >= 20.0f ? x : (x <= -20.0f ? 0.0f : x * tanhf(logf(expf(x) + 1.0f))); });
    }
};

}  // namespace

ActivationPtr create_mish_nosimd() { return std::make_shared<ActivationSoftplusTanhMulNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
