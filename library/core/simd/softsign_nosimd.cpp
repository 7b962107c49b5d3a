#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x / (|x| + 1) with a true division; magnitudes from 2^24 up give exactly +-1.
class ActivationSoftsignNOSIMD final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [](float x) { return x / ((x < 0.0f ? -x : x) + 1.0f); });
    }
};

}  // namespace

ActivationPtr create_softsign_nosimd() { return std::make_shared<ActivationSoftsignNOSIMD>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
