/*
 * Applies the C library's erff to a float buffer through the shared transform helper; the kernel
 * holds no state, and the creator makes a new object per call.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationErfNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [](float x) { return erff(x); });
    }
};

}  // namespace

ActivationPtr create_erf_nosimd() { return std::make_shared<ActivationErfNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
