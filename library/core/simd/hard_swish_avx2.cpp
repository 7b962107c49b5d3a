#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/6 (0x3E2AAAAB).
constexpr float kOneSixth = 0.16666667f;

class ActivationHardSwishAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 sixth = _mm256_set1_ps(kOneSixth);
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 zero = _mm256_setzero_ps();
        transform(data, count,
                  [=](__m256 x) { return _mm256_mul_ps(x, vmax(vmin(_mm256_fmadd_ps(x, sixth, half), one), zero)); });
    }
};

}  // namespace

ActivationPtr create_hard_swish_avx2() { return std::make_shared<ActivationHardSwishAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
