/*
 * Computes hard swish in place one float at a time: x times a ramp clamped to 0 ... 1.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/6 (0x3E2AAAAB).
constexpr float kOneSixth = 0.16666667f;

class ActivationHardSwishNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        // At x = 6 the ramp is 1.5, cut to 1, so x passes unchanged; at x = -6 it is -0.5, raised
        // to 0.
        transform(data, count, [](float x) { return x * select_max(select_min(x * kOneSixth + 0.5f, 1.0f), 0.0f); });
    }
};

}  // namespace

ActivationPtr create_hard_swish_nosimd() { return std::make_shared<ActivationHardSwishNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
