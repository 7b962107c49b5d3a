// A block's row in one register per gate, masked to its units.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/lstm_gates.h"

namespace tovra {
namespace core {
namespace simd {
namespace LSTMGatesInternal {

void lstm_gates_avx512(const LSTMGateRow& row, unsigned units, bool coupled, float clip) {
    using avx512::vec_sigmoid;
    using avx512::vec_tanh;
    const __mmask16 m = static_cast<__mmask16>((1u << units) - 1u);
    auto load = [m](const float* p) { return _mm512_maskz_loadu_ps(m, p); };
    const __m512 hi = _mm512_set1_ps(clip), lo = _mm512_set1_ps(-clip);
    // NaN stays NaN: each bound replaces only a value beyond it.
    auto clamp = [&](__m512 a) { return _mm512_min_ps(hi, _mm512_max_ps(lo, a)); };
    auto sum = [&](unsigned q) {
        const size_t at = size_t(q) * units;
        return _mm512_add_ps(_mm512_add_ps(load(row.inputs + at), load(row.product + at)), load(row.bias + at));
    };
    // Without peepholes the terms are 0 · c, as the element loops add them.
    const __m512 zero = _mm512_setzero_ps();
    const __m512 pi = row.peepI ? load(row.peepI) : zero, pf = row.peepF ? load(row.peepF) : zero,
                 po = row.peepO ? load(row.peepO) : zero;
    const __m512 c = load(row.cPrev);
    const unsigned gates = coupled ? 3 : 4;
    const __m512 i = vec_sigmoid(clamp(_mm512_add_ps(sum(0), _mm512_mul_ps(pi, c))));
    const __m512 g = vec_tanh(clamp(sum(gates - 2)));
    __m512 cn;
    if (coupled) {
        cn = _mm512_add_ps(_mm512_mul_ps(g, i), _mm512_mul_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), i), c));
    } else {
        const __m512 f = vec_sigmoid(clamp(_mm512_add_ps(sum(1), _mm512_mul_ps(pf, c))));
        cn = _mm512_add_ps(_mm512_mul_ps(f, c), _mm512_mul_ps(i, g));
    }
    _mm512_mask_storeu_ps(row.cOut, m, cn);
    const __m512 o = vec_sigmoid(clamp(_mm512_add_ps(sum(gates - 1), _mm512_mul_ps(po, cn))));
    const __m512 h = _mm512_mul_ps(o, vec_tanh(cn));
    _mm512_mask_storeu_ps(row.hOut, m, h);
    if (row.y) _mm512_mask_storeu_ps(row.y, m, h);
}

}  // namespace LSTMGatesInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
