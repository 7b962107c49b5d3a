#include <emmintrin.h>

#include "core/simd/activation_creators.h"
#include "core/simd/prelu_kernel.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x > 0 ? x : x * s, so a zero input gives 0 * s (its sign the product's).
struct PReluApplySSE2 {
    static __m128 op(__m128 x, __m128 s) {
        const __m128 positive = _mm_cmpgt_ps(x, _mm_setzero_ps());
        return _mm_or_ps(_mm_and_ps(positive, x), _mm_andnot_ps(positive, _mm_mul_ps(x, s)));
    }
    template <int B>
    static void block(float* p, const float* s) {
        for (int i = 0; i < B; i += 4) _mm_store_ps(p + i, op(_mm_load_ps(p + i), _mm_loadu_ps(s + i)));
    }
    template <int B>
    static void broadcast(float* p, float slope) {
        const __m128 s = _mm_set1_ps(slope);
        for (int i = 0; i < B; i += 4) _mm_store_ps(p + i, op(_mm_load_ps(p + i), s));
    }
};

class ActivationPReluSSE2 final : public PReluKernel<PReluApplySSE2> {
public:
    using PReluKernel::PReluKernel;
};

}  // namespace

ActivationPtr create_prelu_sse2(BlobRef slope) { return std::make_shared<ActivationPReluSSE2>(std::move(slope)); }

ActivationPtr create_prelu_sse2(const PReluSlope& slope) { return std::make_shared<ActivationPReluSSE2>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
