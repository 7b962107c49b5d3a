#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// ReLU: MAX(x, +0), so -0, NaN and -inf all become +0.
class ActivationReluNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [](float x) { return select_max(x, 0.0f); });
    }
};

}  // namespace

ActivationPtr create_relu_nosimd() { return std::make_shared<ActivationReluNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
