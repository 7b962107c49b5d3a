#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x / (|x| + 1) with a true division; magnitudes from 2^24 up give exactly +-1.
class ActivationSoftsignSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
        const __m128 one = _mm_set1_ps(1.0f);
        transform(data, count, [=](__m128 x) { return _mm_div_ps(x, _mm_add_ps(_mm_and_ps(x, magnitude), one)); });
    }
};

}  // namespace

ActivationPtr create_softsign_sse2() { return std::make_shared<ActivationSoftsignSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
