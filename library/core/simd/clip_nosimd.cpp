#include "core/simd/activation_creators.h"
#include "core/simd/activation_plain.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// MIN(MAX(x, lower), upper): a NaN element becomes the lower bound when that is
// below the upper one, else the upper bound; lower > upper gives the upper.
class ActivationClipNOSIMD final : public ActivationNormal {
public:
    ActivationClipNOSIMD(float lower, float upper) : lower_(lower), upper_(upper) {}

    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [=](float x) { return select_min(select_max(x, lower_), upper_); });
    }

private:
    const float lower_;
    const float upper_;
};

}  // namespace

ActivationPtr create_clip_nosimd(float lower, float upper) { return std::make_shared<ActivationClipNOSIMD>(lower, upper); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
