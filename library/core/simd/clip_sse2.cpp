#include "core/simd/activation_blob.h"
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// MIN(MAX(x, lower), upper): a NaN element becomes the lower bound when that is
// below the upper one, else the upper bound; lower > upper gives the upper.
class ActivationClipSSE2 final : public ActivationNormal {
public:
    ActivationClipSSE2(BlobRef lower, BlobRef upper) : bounds_(std::move(lower), std::move(upper)) {}
    ActivationClipSSE2(float lower, float upper) : bounds_(lower, upper) {}

    void start() override { bounds_.read(); }

    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 lo = _mm_set1_ps(bounds_.lower);
        const __m128 hi = _mm_set1_ps(bounds_.upper);
        transform(data, count, [=](__m128 x) { return vmin(vmax(x, lo), hi); });
    }

private:
    ClipBounds bounds_;
};

}  // namespace

ActivationPtr create_clip_sse2(BlobRef lower, BlobRef upper) {
    return std::make_shared<ActivationClipSSE2>(std::move(lower), std::move(upper));
}

ActivationPtr create_clip_sse2(float lower, float upper) { return std::make_shared<ActivationClipSSE2>(lower, upper); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
