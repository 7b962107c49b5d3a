// Four lanes with unaligned loads and stores; the 1 to 3 left over are
// loaded into a zeroed vector, combined once and copied out.
#include <emmintrin.h>

#include "core/simd/eltwise.h"

namespace tovra {
namespace core {
namespace simd {

namespace {
struct AddSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_add_ps(a, b); } };
struct SubSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_sub_ps(a, b); } };
struct MulSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_mul_ps(a, b); } };
struct DivSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_div_ps(a, b); } };
// a < b ? a : b and a > b ? a : b: the second operand on ties and NaN.
struct MinSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_min_ps(a, b); } };
// So (NaN, 1) gives 1 and (1, NaN) gives NaN: exchanging the operands changes the result.
struct MaxSSE2 { __m128 operator()(__m128 a, __m128 b) const { return _mm_max_ps(a, b); } };

// Reads just the r floats at p, so a tail at the end of an array touches no memory past it: r = 2
// with {5, 6} gives {5, 6, 0, 0}. r must not exceed 4, and the aligned load needs the alignas on
// lanes.
inline __m128 loadTail(const float* p, int r) {
    alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < r; ++k) lanes[k] = p[k];
    return _mm_load_ps(lanes);
}

// Writes r floats and leaves what follows them alone. The spare lanes are dropped, which matters
// for Div, where two zero-filled lanes make 0/0 = NaN.
inline void storeTail(float* p, __m128 v, int r) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int k = 0; k < r; ++k) p[k] = lanes[k];
}
}  // namespace

// The tail goes through the same vector operation as the full groups, so the last elements follow
// the same NaN and tie rules as the rest.
template <class Op>
class EltwiseSSE2 final : public Eltwise {
public:
    void run_block(float* out, const float* a, const float* b, int n) const override {
        const Op op;
        int i = 0;
        // With n = 10 this handles elements 0 to 3 and 4 to 7 and stops at i = 8, which leaves a
        // tail of n - i = 2.
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, op(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        if (i < n) storeTail(out + i, op(loadTail(a + i, n - i), loadTail(b + i, n - i)), n - i);
    }
    void run_block_ea(float* out, float a, const float* b, int n) const override {
        const Op op;
        const __m128 va = _mm_set1_ps(a);
        int i = 0;
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, op(va, _mm_loadu_ps(b + i)));
        // va fills the spare lanes too, so Div computes a/0 there; storeTail discards those lanes.
        if (i < n) storeTail(out + i, op(va, loadTail(b + i, n - i)), n - i);
    }
    void run_block_eb(float* out, const float* a, float b, int n) const override {
        const Op op;
        const __m128 vb = _mm_set1_ps(b);
        int i = 0;
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, op(_mm_loadu_ps(a + i), vb));
        if (i < n) storeTail(out + i, op(loadTail(a + i, n - i), vb), n - i);
    }
};

using EltwiseAddSSE2 = EltwiseSSE2<AddSSE2>;
using EltwiseSubSSE2 = EltwiseSSE2<SubSSE2>;
using EltwiseMulSSE2 = EltwiseSSE2<MulSSE2>;
using EltwiseDivSSE2 = EltwiseSSE2<DivSSE2>;
using EltwiseMinSSE2 = EltwiseSSE2<MinSSE2>;
using EltwiseMaxSSE2 = EltwiseSSE2<MaxSSE2>;

EltwisePtr create_add_sse2() { return std::make_shared<EltwiseAddSSE2>(); }
EltwisePtr create_sub_sse2() { return std::make_shared<EltwiseSubSSE2>(); }
EltwisePtr create_mul_sse2() { return std::make_shared<EltwiseMulSSE2>(); }
EltwisePtr create_div_sse2() { return std::make_shared<EltwiseDivSSE2>(); }
EltwisePtr create_min_sse2() { return std::make_shared<EltwiseMinSSE2>(); }
EltwisePtr create_max_sse2() { return std::make_shared<EltwiseMaxSSE2>(); }

}  // namespace simd
}  // namespace core
}  // namespace tovra
