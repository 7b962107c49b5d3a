/*
 * Applies the C library's tanhf in place to a float buffer, one element at a time, through the
 * shared plain loop, and offers it through a creator function.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationTanhNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [](float x) { return tanhf(x); });
    }
};

}  // namespace

ActivationPtr create_tanh_nosimd() { return std::make_shared<ActivationTanhNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
