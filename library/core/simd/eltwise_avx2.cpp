// Eight lanes with unaligned loads and stores; the 1 to 7 left over are one
// masked step, so nothing past element n - 1 is touched.
#include <immintrin.h>

#include "core/simd/eltwise.h"
#include "core/simd/line_split_avx2.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {

namespace {
// Stateless operations passed as a template argument, so the loops below call them directly,
// without a virtual call per step.
struct AddAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); } };
struct SubAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_sub_ps(a, b); } };
struct MulAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_mul_ps(a, b); } };
struct DivAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_div_ps(a, b); } };
// a < b ? a : b and a > b ? a : b: the second operand on ties and NaN.
struct MinAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_min_ps(a, b); } };
struct MaxAVX2 { __m256 operator()(__m256 a, __m256 b) const { return _mm256_max_ps(a, b); } };

// Lane l is all ones where r > l: r = 3 selects lanes 0 to 2, r = 0 none and r = 8 all.
inline __m256i tailMask(int r) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(r), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
}  // namespace

// One kernel per operation. Each step loads its operands before it stores, which is what lets out
// be a or b itself.
template <class Op>
class EltwiseAVX2 final : public Eltwise {
public:
    void run_block(float* out, const float* a, const float* b, int n) const override {
        const Op op;
        int i = 0;
        // For n = 19 the loop covers elements 0 to 15 and the masked step takes 16 to 18 with
        // tailMask(3).
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
        if (i < n) {
            const __m256i mask = tailMask(n - i);
            // Lanes outside the mask load as 0, so a division makes 0 / 0 there; the masked store
            // drops those lanes.
            _mm256_maskstore_ps(out + i, mask, op(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask)));
        }
    }
    // The scalar stays the left operand, which matters for subtraction and division and also for
    // min and max: min(NaN, 1) gives 1, min(1, NaN) gives NaN.
    void run_block_ea(float* out, float a, const float* b, int n) const override {
        const Op op;
        const __m256 va = _mm256_set1_ps(a);
        int i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op(va, _mm256_loadu_ps(b + i)));
        if (i < n) {
            const __m256i mask = tailMask(n - i);
            _mm256_maskstore_ps(out + i, mask, op(va, _mm256_maskload_ps(b + i, mask)));
        }
    }
    void run_block_eb(float* out, const float* a, float b, int n) const override {
        const Op op;
        const __m256 vb = _mm256_set1_ps(b);
        int i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, op(_mm256_loadu_ps(a + i), vb));
        if (i < n) {
            const __m256i mask = tailMask(n - i);
            _mm256_maskstore_ps(out + i, mask, op(_mm256_maskload_ps(a + i, mask), vb));
        }
    }
    // Takes each row one of three ways: masked stores throughout where streaming is asked for but
    // the row of sums holds no whole 64-byte line, streamed whole lines with masked ends where it
    // does, and ordinary stores otherwise. The way can change from row to row, since stride may
    // shift how sums lies against the lines.
    bool run_rows_clamped(float* out, float* sums, const float* a, const float* b, size_t rows, int n,
                          size_t stride, float lower, float upper, bool stream_sums) const override {
        const Op op;
        const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
        const __m256i mask = tailMask(n % 8);
        const auto holds_line = [n](const float* row) {
            // Floats before the next line start: a row 20 bytes into a line has 44 bytes or 11
            // floats to go, so it needs n of at least 27. The outer & 63 turns the 64 of an
            // aligned row into 0.
            const int lead = int(((64 - (reinterpret_cast<uintptr_t>(row) & 63)) & 63) / sizeof(float));
            return lead + 16 <= n;
        };
        for (size_t r = 0; r < rows; ++r, out += stride, a += stride, b += stride) {
            if (sums && stream_sums && !holds_line(sums)) {
                // No whole line of sums to stream: 8-float loads from the
                // row's start meet the producer's stores as they were made;
                // the stores stay masked, as the part lines want.
                const __m256i all = tailMask(8);
                int i = 0;
                for (; i + 8 <= n; i += 8) {
                    const __m256 s = op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
                    _mm256_maskstore_ps(sums + i, all, s);
                    // A NaN result becomes lower here, as max gives its second operand, while the
                    // value stored to sums stays NaN.
                    _mm256_maskstore_ps(out + i, all, _mm256_min_ps(_mm256_max_ps(s, lo), hi));
                }
                if (i < n) {
                    const __m256 s = op(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask));
                    _mm256_maskstore_ps(sums + i, mask, s);
                    _mm256_maskstore_ps(out + i, mask, _mm256_min_ps(_mm256_max_ps(s, lo), hi));
                }
                // Advanced in the body, not in the loop header, because sums may be null.
                sums += stride;
                continue;
            }
            if (sums && stream_sums) {
                // Masked steps up to the first whole line of sums and after
                // the last one; the whole lines streamed.
                auto masked = [&](int i, int k) {
                    const __m256i m = tailMask(k);
                    const __m256 s = op(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m));
                    _mm256_maskstore_ps(sums + i, m, s);
                    _mm256_maskstore_ps(out + i, m, _mm256_min_ps(_mm256_max_ps(s, lo), hi));
                };
                // The split follows sums, as the streaming store needs a 32-byte aligned address;
                // out may lie differently and takes unaligned stores.
                avx2::split_at_lines(sums, n, masked, [&](int i) {
                    Util::prefetch_t0(out + i + avx2::kStoreAhead);
                    // Both halves are computed before the first store, so working in place cannot
                    // change the operands of the second half.
                    const __m256 s0 = op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
                    const __m256 s1 = op(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
                    _mm256_stream_ps(sums + i, s0);
                    _mm256_stream_ps(sums + i + 8, s1);
                    _mm256_storeu_ps(out + i, _mm256_min_ps(_mm256_max_ps(s0, lo), hi));
                    _mm256_storeu_ps(out + i + 8, _mm256_min_ps(_mm256_max_ps(s1, lo), hi));
                });
                sums += stride;
                continue;
            }
            int i = 0;
            for (; i + 8 <= n; i += 8) {
                const __m256 s = op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
                if (sums) _mm256_storeu_ps(sums + i, s);
                _mm256_storeu_ps(out + i, _mm256_min_ps(_mm256_max_ps(s, lo), hi));
            }
            if (i < n) {
                const __m256 s = op(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask));
                if (sums) _mm256_maskstore_ps(sums + i, mask, s);
                _mm256_maskstore_ps(out + i, mask, _mm256_min_ps(_mm256_max_ps(s, lo), hi));
            }
            if (sums) sums += stride;
        }
        // Also the answer for rows = 0, where the loop does not run and no array is touched.
        return true;
    }
};

using EltwiseAddAVX2 = EltwiseAVX2<AddAVX2>;
using EltwiseSubAVX2 = EltwiseAVX2<SubAVX2>;
using EltwiseMulAVX2 = EltwiseAVX2<MulAVX2>;
using EltwiseDivAVX2 = EltwiseAVX2<DivAVX2>;
using EltwiseMinAVX2 = EltwiseAVX2<MinAVX2>;
using EltwiseMaxAVX2 = EltwiseAVX2<MaxAVX2>;

// The kernels hold no data and their methods are const, so one object can serve several threads.
EltwisePtr create_add_avx2() { return std::make_shared<EltwiseAddAVX2>(); }
EltwisePtr create_sub_avx2() { return std::make_shared<EltwiseSubAVX2>(); }
EltwisePtr create_mul_avx2() { return std::make_shared<EltwiseMulAVX2>(); }
EltwisePtr create_div_avx2() { return std::make_shared<EltwiseDivAVX2>(); }
EltwisePtr create_min_avx2() { return std::make_shared<EltwiseMinAVX2>(); }
EltwisePtr create_max_avx2() { return std::make_shared<EltwiseMaxAVX2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
