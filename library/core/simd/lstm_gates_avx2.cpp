// A block's row in two halves of eight units, one register per gate and
// half, masked to the units there; each step runs on both halves at once, so
// that their exponentials and divisions overlap.
#include <immintrin.h>

#include "core/simd/activation_math_avx2.h"
#include "core/simd/exp_log_avx2.h"
#include "core/simd/lstm_gates.h"

namespace tovra {
namespace core {
namespace simd {
namespace LSTMGatesInternal {

void lstm_gates_avx2(const LSTMGateRow& row, unsigned units, bool coupled, float clip) {
    using avx2::vec_sigmoid;
    using avx2::vec_tanh;
    struct Pair {
        __m256 v[2];
    };
    const __m256i m[2] = {avx2::lane_mask(int(units < 8 ? units : 8)), avx2::lane_mask(int(units > 8 ? units - 8 : 0))};
    auto load = [&](const float* p) { return Pair{{_mm256_maskload_ps(p, m[0]), _mm256_maskload_ps(p + 8, m[1])}}; };
    auto store = [&](float* p, const Pair& x) {
        _mm256_maskstore_ps(p, m[0], x.v[0]);
        _mm256_maskstore_ps(p + 8, m[1], x.v[1]);
    };
    auto each = [](const Pair& a, const Pair& b, auto op) { return Pair{{op(a.v[0], b.v[0]), op(a.v[1], b.v[1])}}; };
    auto add = [&](const Pair& a, const Pair& b) { return each(a, b, [](__m256 x, __m256 y) { return _mm256_add_ps(x, y); }); };
    auto mul = [&](const Pair& a, const Pair& b) { return each(a, b, [](__m256 x, __m256 y) { return _mm256_mul_ps(x, y); }); };
    auto sigmoid = [](const Pair& a) { return Pair{{vec_sigmoid(a.v[0]), vec_sigmoid(a.v[1])}}; };
    auto tanh = [](const Pair& a) { return Pair{{vec_tanh(a.v[0]), vec_tanh(a.v[1])}}; };
    const __m256 hi = _mm256_set1_ps(clip), lo = _mm256_set1_ps(-clip);
    // NaN stays NaN: each bound replaces only a value beyond it.
    auto clamp = [&](const Pair& a) {
        return Pair{{_mm256_min_ps(hi, _mm256_max_ps(lo, a.v[0])), _mm256_min_ps(hi, _mm256_max_ps(lo, a.v[1]))}};
    };
    auto sum = [&](unsigned q) {
        const size_t at = size_t(q) * units;
        return add(add(load(row.inputs + at), load(row.product + at)), load(row.bias + at));
    };
    // Without peepholes the terms are 0 · c, as the element loops add them.
    const Pair zero{{_mm256_setzero_ps(), _mm256_setzero_ps()}};
    const Pair pi = row.peepI ? load(row.peepI) : zero, pf = row.peepF ? load(row.peepF) : zero,
               po = row.peepO ? load(row.peepO) : zero;
    const Pair c = load(row.cPrev);
    const unsigned gates = coupled ? 3 : 4;
    const Pair i = sigmoid(clamp(add(sum(0), mul(pi, c))));
    const Pair g = tanh(clamp(sum(gates - 2)));
    Pair cn;
    if (coupled) {
        const Pair one{{_mm256_set1_ps(1.0f), _mm256_set1_ps(1.0f)}};
        cn = add(mul(g, i), mul(each(one, i, [](__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }), c));
    } else {
        const Pair f = sigmoid(clamp(add(sum(1), mul(pf, c))));
        cn = add(mul(f, c), mul(i, g));
    }
    store(row.cOut, cn);
    const Pair h = mul(sigmoid(clamp(add(sum(gates - 1), mul(po, cn)))), tanh(cn));
    store(row.hOut, h);
    if (row.y) store(row.y, h);
}

}  // namespace LSTMGatesInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
