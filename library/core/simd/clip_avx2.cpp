#include "core/simd/activation_blob.h"
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// MIN(MAX(x, lower), upper): a NaN element becomes the lower bound when that is
// below the upper one, else the upper bound; lower > upper gives the upper.
class ActivationClipAVX2 final : public ActivationNormal {
public:
    ActivationClipAVX2(BlobRef lower, BlobRef upper) : bounds_(std::move(lower), std::move(upper)) {}
    ActivationClipAVX2(float lower, float upper) : bounds_(lower, upper) {}

    void start() override { bounds_.read(); }

    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 lo = _mm256_set1_ps(bounds_.lower);
        const __m256 hi = _mm256_set1_ps(bounds_.upper);
        transform(data, count, [=](__m256 x) { return vmin(vmax(x, lo), hi); });
    }
    bool clamp_bounds(float& lower, float& upper) const override {
        lower = bounds_.lower;
        upper = bounds_.upper;
        return true;
    }

private:
    ClipBounds bounds_;
};

}  // namespace

ActivationPtr create_clip_avx2(BlobRef lower, BlobRef upper) {
    return std::make_shared<ActivationClipAVX2>(std::move(lower), std::move(upper));
}

ActivationPtr create_clip_avx2(float lower, float upper) { return std::make_shared<ActivationClipAVX2>(lower, upper); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
