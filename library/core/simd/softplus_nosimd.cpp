/*
 * Applies log(exp(x) + 1) in place, one float at a time.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSoftplusNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        // expf overflows to infinity above about 88.7; from 80 up x already equals the rounded
        // result.
        transform(data, count, [](float x) { return x >= 80.0f ? x : logf(expf(x) + 1.0f); });
    }
};

}  // namespace

ActivationPtr create_softplus_nosimd() { return std::make_shared<ActivationSoftplusNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
