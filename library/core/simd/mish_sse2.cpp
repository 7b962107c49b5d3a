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
        const __m128 lowCutoff = _mm_set1_ps(-20.0f);
        // Below -20 the vector logarithm of 1 (about 1.1e-6) would make the
        // result grow with |x|; the true value there is 0 to float precision.
        transform(data, count, [=](__m128 x) {
            const __m128 y =
                select(_mm_cmplt_ps(x, cutoff), _mm_mul_ps(x, vec_tanh(vec_log(_mm_add_ps(vec_exp(x), one)))), x);
            return _mm_andnot_ps(_mm_cmple_ps(x, lowCutoff), y);
        });
    }
};

}  // namespace

ActivationPtr create_mish_sse2() { return std::make_shared<ActivationSoftplusTanhMulSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
