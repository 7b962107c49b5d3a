#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x / (|x| + 1) with a true division; magnitudes from 2^24 up give exactly +-1.
class ActivationSoftsignAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
        const __m256 one = _mm256_set1_ps(1.0f);
        transform(data, count,
                  [=](__m256 x) { return _mm256_div_ps(x, _mm256_add_ps(_mm256_and_ps(x, magnitude), one)); });
    }
};

}  // namespace

ActivationPtr create_softsign_avx2() { return std::make_shared<ActivationSoftsignAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
