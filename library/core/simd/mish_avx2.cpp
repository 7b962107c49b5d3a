#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSoftplusTanhMulAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 cutoff = _mm256_set1_ps(20.0f);
        const __m256 lowCutoff = _mm256_set1_ps(-20.0f);
        // Below -20 the vector logarithm of 1 (about 1.1e-6) would make the
        // result grow with |x|; the true value there is 0 to float precision.
        transform(data, count, [=](__m256 x) {
            const __m256 y = select(_mm256_cmp_ps(x, cutoff, _CMP_LT_OQ),
                                    _mm256_mul_ps(x, vec_tanh(vec_log(_mm256_add_ps(vec_exp(x), one)))), x);
            return _mm256_andnot_ps(_mm256_cmp_ps(x, lowCutoff, _CMP_LE_OQ), y);
        });
    }
};

}  // namespace

ActivationPtr create_mish_avx2() { return std::make_shared<ActivationSoftplusTanhMulAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
