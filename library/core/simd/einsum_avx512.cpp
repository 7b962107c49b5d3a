// Sixteen consecutive output elements per step, one masked gather per input per
// summed coordinate; products and sums rounded apart, so the results equal the
// portable ones bit for bit.
#include <immintrin.h>

#include "core/simd/einsum.h"

namespace tovra {
namespace core {
namespace simd {
namespace EinsumInternal {

namespace {
// Keeps a product from being fused into the sum that it feeds.
inline __m512 rounded(__m512 v) {
    __asm__("" : "+v"(v));
    return v;
}
}  // namespace

void EinsumAVX512::range(const EinsumRange& r, int begin, int end,
                         uint32_t* lanes, uint32_t* offset, uint64_t* digit) {
    constexpr int L = 16;
    const size_t inputs = r.data.size();
    const size_t outAxes = r.outSizes.size();
    const size_t sumAxes = r.sumSizes.size();
    // lanes: per input, the lanes' output offsets; offset: the summed offset,
    // the same for all lanes.
    const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int g = begin; g < end; g += L) {
        const int active = end - g < L ? end - g : L;
        std::fill(lanes, lanes + inputs * L, 0u);
        for (int l = 0; l < active; ++l) {
            uint32_t rest = static_cast<uint32_t>(g + l);
            for (size_t k = outAxes; k-- > 0;) {
                const uint32_t c = rest % r.outSizes[k];
                rest /= r.outSizes[k];
                for (size_t i = 0; i < inputs; ++i) lanes[i * L + l] += c * r.outStrides[i][k];
            }
        }
        const __mmask16 mask = _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(active), laneIndex);
        std::fill(offset, offset + inputs, 0u);
        std::fill(digit, digit + sumAxes, uint64_t(0));
        __m512 acc = _mm512_setzero_ps();
        for (uint64_t t = 0; t < r.sumCount; ++t) {
            __m512 product = _mm512_set1_ps(1.0f);
            for (size_t i = 0; i < inputs; ++i) {
                const __m512i index = _mm512_add_epi32(_mm512_loadu_si512(&lanes[i * L]),
                                                       _mm512_set1_epi32(static_cast<int>(offset[i])));
                const __m512 x = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, index, r.data[i], 4);
                product = _mm512_mul_ps(product, x);
            }
            acc = _mm512_add_ps(acc, rounded(product));
            for (size_t k = sumAxes; k-- > 0;) {
                for (size_t i = 0; i < inputs; ++i) offset[i] += r.sumStrides[i][k];
                if (++digit[k] < r.sumSizes[k]) break;
                const uint32_t span = static_cast<uint32_t>(r.sumSizes[k]);
                for (size_t i = 0; i < inputs; ++i) offset[i] -= span * r.sumStrides[i][k];
                digit[k] = 0;
            }
        }
        _mm512_mask_storeu_ps(r.out + g, mask, acc);
    }
}

}  // namespace EinsumInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
