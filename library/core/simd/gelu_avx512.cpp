#include "core/simd/activation_creators.h"
#include "core/simd/activation_math_avx512.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// The float nearest 1/sqrt(2).
constexpr float kInvSqrt2 = 0.70710677f;

// The AVX2 class's sums on sixteen lanes: the same bits, twice the width.
class ActivationGeluAVX512 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx512;
        const __m512 half = _mm512_set1_ps(0.5f);
        const __m512 invSqrt2 = _mm512_set1_ps(kInvSqrt2);
        transform(data, count, [=](__m512 x) {
            const __m512 h = _mm512_mul_ps(half, x);
            return _mm512_fmadd_ps(h, vec_erf(_mm512_mul_ps(invSqrt2, x)), h);
        });
    }
};

}  // namespace

ActivationPtr create_gelu_avx512() { return std::make_shared<ActivationGeluAVX512>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
