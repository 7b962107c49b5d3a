#include <immintrin.h>

#include "core/simd/activation_creators.h"
#include "core/simd/prelu_kernel.h"

namespace tovra {
namespace core {
namespace simd {

namespace {

// x < 0 ? x * s : x on whole blocks; a four-float block (16-byte aligned) is
// one 4-lane operation.
struct PReluApplyAVX2 {
    static __m256 op(__m256 x, __m256 s) {
        return _mm256_blendv_ps(x, _mm256_mul_ps(x, s), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
    }
    static __m128 op(__m128 x, __m128 s) {
        return _mm_blendv_ps(x, _mm_mul_ps(x, s), _mm_cmplt_ps(x, _mm_setzero_ps()));
    }
    template <int B>
    static void block(float* p, const float* s) {
        if constexpr (B == 4) {
            _mm_store_ps(p, op(_mm_load_ps(p), _mm_loadu_ps(s)));
        } else {
            for (int i = 0; i < B; i += 8) _mm256_store_ps(p + i, op(_mm256_load_ps(p + i), _mm256_loadu_ps(s + i)));
        }
    }
    template <int B>
    static void broadcast(float* p, float slope) {
        if constexpr (B == 4) {
            _mm_store_ps(p, op(_mm_load_ps(p), _mm_set1_ps(slope)));
        } else {
            const __m256 s = _mm256_set1_ps(slope);
            for (int i = 0; i < B; i += 8) _mm256_store_ps(p + i, op(_mm256_load_ps(p + i), s));
        }
    }
};

class ActivationPReluAVX2 final : public PReluKernel<PReluApplyAVX2> {
public:
    using PReluKernel::PReluKernel;
};

}  // namespace

ActivationPtr create_prelu_avx2(BlobRef slope) { return std::make_shared<ActivationPReluAVX2>(std::move(slope)); }

ActivationPtr create_prelu_avx2(const PReluSlope& slope) { return std::make_shared<ActivationPReluAVX2>(slope); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
