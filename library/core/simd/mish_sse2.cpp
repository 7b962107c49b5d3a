#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_sse2.h"
#include "core/simd/activation_math_sse2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSoftplusTanhMulSSE2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace sse2;
        const NearestRounding rounding;
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 cutoff = _mm_set1_ps(20.0f);
        transform(data, count, [=](__m128 x) {
            return select(_mm_cmplt_ps(x, cutoff), _mm_mul_ps(x, vec_tanh(vec_log(_mm_add_ps(vec_exp(x), one)))), x);
        });
    }
};

}  // namespace

ActivationPtr create_mish_sse2() { return std::make_shared<ActivationSoftplusTanhMulSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
