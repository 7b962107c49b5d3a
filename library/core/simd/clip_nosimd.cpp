#include "core/simd/activation_blob.h"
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
    ActivationClipNOSIMD(BlobRef lower, BlobRef upper) : bounds_(std::move(lower), std::move(upper)) {}
    ActivationClipNOSIMD(float lower, float upper) : bounds_(lower, upper) {}

    void start() override { bounds_.read(); }

    void run(float* data, int count) const override {
        using namespace plain;
        transform(data, count, [=](float x) { return select_min(select_max(x, bounds_.lower), bounds_.upper); });
    }

private:
    ClipBounds bounds_;
};

}  // namespace

ActivationPtr create_clip_nosimd(BlobRef lower, BlobRef upper) {
    return std::make_shared<ActivationClipNOSIMD>(std::move(lower), std::move(upper));
}

ActivationPtr create_clip_nosimd(float lower, float upper) {
    return std::make_shared<ActivationClipNOSIMD>(lower, upper);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
