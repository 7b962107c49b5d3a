/*
 * Applies log(exp(x) + 1) in place through the shared AVX2 loop.
 */
#include "core/simd/activation_creators.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

class ActivationSoftplusAVX2 final : public ActivationNormal {
public:
    void run(float* data, int count) const override {
        using namespace avx2;
        const __m256 one = _mm256_set1_ps(1.0f);
        // From 20 up the result is x itself: the difference, about 2e-9, is far below float
        // spacing there. NaN fails the ordered comparison and also returns x.
        const __m256 cutoff = _mm256_set1_ps(20.0f);
        transform(data, count, [=](__m256 x) {
            return select(_mm256_cmp_ps(x, cutoff, _CMP_LT_OQ), vec_log(_mm256_add_ps(vec_exp(x), one)), x);
        });
    }
};

}  // namespace

ActivationPtr create_softplus_avx2() { return std::make_shared<ActivationSoftplusAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
