/*
 * Computes GELU one float at a time as x (1 + erf(x / sqrt(2))) / 2, overwriting the input.
 */
#include <cmath>

#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/sqrt(2).
constexpr float kInvSqrt2 = 0.70710677f;

class ActivationGeluNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        // For x = 1, erff gives about 0.6827, so the result is 1.6827 * 1 * 0.5, about 0.8413.
        transform(data, count, [](float x) { return ((erff(kInvSqrt2 * x) + 1.0f) * x) * 0.5f; });
    }
};

}  // namespace

ActivationPtr create_gelu_nosimd() { return std::make_shared<ActivationGeluNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
