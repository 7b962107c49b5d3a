/*
 * Computes transform steps eight floats at a time on interleaved (re, im) values. For power-of-two
 * lengths, radix4_stage_avx2 picks a stage by block length, the stages share one butterfly, and
 * the merge and bit reversal finish the result. For blocks with factors such as 2, 3, 5 and 7, the
 * split, dft and combine functions separate, transform and join sub-sequences. Products pass
 * through rounded() and sums keep a fixed order of terms, because fusing or reordering would
 * change the last bits. Lengths that don't fill a register go to narrower registers or the
 * portable kernels.
 */
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fft_kernels.h"

namespace tovra {
namespace audio {

namespace {

// Four complex values (u, v) times four twiddles (c, s): (u c - v s, u s + v c).
inline __m256 cmul256(__m256 a, __m256 w) {
    // The real part c and the imaginary part s are each spread over both places of a pair. With a
    // = (1, 2) and w = (3, 4) the products are (3, 6) and (8, 4); addsub subtracts in the even
    // place and adds in the odd one, giving (-5, 10).
    const __m256 c = _mm256_moveldup_ps(w);
    const __m256 s = _mm256_movehdup_ps(w);
    const __m256 swapped = _mm256_permute_ps(a, 0xB1);
    return _mm256_addsub_ps(rounded(_mm256_mul_ps(a, c)), rounded(_mm256_mul_ps(swapped, s)));
}

// The twiddle pair at offset `at` of four consecutive groups.
inline __m256 twiddles(const float* g, long long step, int at) {
    // A complex value travels as one 64-bit double, which only copies its bits. step counts
    // floats, so lanes 0 to 3 come from g, g + step, g + 2 * step and g + 3 * step.
    const __m128 lo = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(g + at))),
                                   reinterpret_cast<const __m64*>(g + step + at));
    const __m128 hi = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(g + 2 * step + at))),
                                   reinterpret_cast<const __m64*>(g + 3 * step + at));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

inline __m128 cmul128(__m128 a, __m128 w) {
    const __m128 c = _mm_moveldup_ps(w);
    const __m128 s = _mm_movehdup_ps(w);
    const __m128 swapped = _mm_permute_ps(a, 0xB1);
    return _mm_addsub_ps(rounded(_mm_mul_ps(a, c)), rounded(_mm_mul_ps(swapped, s)));
}

inline __m128 twiddles128(const float* g, long long step, int at) {
    return _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(g + at))),
                        reinterpret_cast<const __m64*>(g + step + at));
}

// The butterfly on four registers of complex values; the twiddles by lane.
template <bool Inverse, typename V, typename Ops>
inline void butterfly(V& x0, V& x1, V& x2, V& x3, V w2, V w1, V w3, Ops ops) {
    // These are the outputs of a 4-point transform with the middle two exchanged: x1 receives
    // output 2 and x2 output 1, which is why the finished transform needs a bit reversal. Real
    // inputs 1, 2, 3, 4 with unit twiddles give a = 4, c = 6 and d = -2, so x0 = 10, x1 = -2 and,
    // going forward, x2 = -2 + 2j and x3 = -2 - 2j.
    const V a = ops.add(x0, x2);
    const V c = ops.add(x1, x3);
    const V d = ops.sub(x0, x2);
    const V e = ops.swap(ops.sub(x1, x3));  // (e.im, e.re)
    // d + (e.im, -e.re) and (d.re - e.im, d.im + e.re): d - j e and d + j e.
    const V minus_j = ops.add(d, ops.negate_odd(e));
    const V plus_j = ops.addsub(d, e);
    x0 = ops.add(a, c);
    x1 = ops.cmul(ops.sub(a, c), w2);
    // Inverse only exchanges the two rotations. The twiddles are used as stored, without
    // conjugation, so the table must already match the direction.
    x2 = ops.cmul(Inverse ? plus_j : minus_j, w1);
    x3 = ops.cmul(Inverse ? minus_j : plus_j, w3);
}

// Lets the one butterfly template serve both register widths; Ops128 must offer the same
// operations with the same rounding, or results would depend on the width used.
struct Ops256 {
    __m256 add(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); }
    __m256 sub(__m256 a, __m256 b) const { return _mm256_sub_ps(a, b); }
    __m256 swap(__m256 a) const { return _mm256_permute_ps(a, 0xB1); }
    __m256 negate_odd(__m256 a) const {
        return _mm256_xor_ps(a, _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f));
    }
    __m256 addsub(__m256 a, __m256 b) const { return _mm256_addsub_ps(a, b); }
    __m256 cmul(__m256 a, __m256 w) const { return cmul256(a, w); }
};

struct Ops128 {
    __m128 add(__m128 a, __m128 b) const { return _mm_add_ps(a, b); }
    __m128 sub(__m128 a, __m128 b) const { return _mm_sub_ps(a, b); }
    __m128 swap(__m128 a) const { return _mm_permute_ps(a, 0xB1); }
    __m128 negate_odd(__m128 a) const { return _mm_xor_ps(a, _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f)); }
    __m128 addsub(__m128 a, __m128 b) const { return _mm_addsub_ps(a, b); }
    __m128 cmul(__m128 a, __m128 w) const { return cmul128(a, w); }
};

// Quarter 2: the two columns of a block side by side in 128-bit registers.
template <bool Inverse>
void stage_quarter2(float* v, int n, const float* table, long long step) {
    // With two columns per quarter the same twiddles serve all blocks and are loaded once. Offsets
    // 0, 4 and 10 within a group select w2, w1 and w3, here and in the other stages.
    const __m128 w2 = twiddles128(table, step, 0);
    const __m128 w1 = twiddles128(table, step, 4);
    const __m128 w3 = twiddles128(table, step, 10);
    for (long long b0 = 0; b0 < n; b0 += 8) {
        float* p = v + 2 * b0;
        __m128 x0 = _mm_loadu_ps(p), x1 = _mm_loadu_ps(p + 4), x2 = _mm_loadu_ps(p + 8), x3 = _mm_loadu_ps(p + 12);
        butterfly<Inverse>(x0, x1, x2, x3, w2, w1, w3, Ops128());
        _mm_storeu_ps(p, x0);
        _mm_storeu_ps(p + 4, x1);
        _mm_storeu_ps(p + 8, x2);
        _mm_storeu_ps(p + 12, x3);
    }
}

// Transposes four rows of four complex values (64-bit elements) in place.
inline void transpose4(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    // The unpacks pair elements within 128-bit halves, so a = (r0[0], r1[0], r0[2], r1[2]); the
    // permutes then join halves, and r0 ends as (r0[0], r1[0], r2[0], r3[0]). Applied twice it
    // restores the rows, which stage_quarter1 relies on to store its results.
    const __m256d a = _mm256_unpacklo_pd(_mm256_castps_pd(r0), _mm256_castps_pd(r1));
    const __m256d b = _mm256_unpackhi_pd(_mm256_castps_pd(r0), _mm256_castps_pd(r1));
    const __m256d c = _mm256_unpacklo_pd(_mm256_castps_pd(r2), _mm256_castps_pd(r3));
    const __m256d d = _mm256_unpackhi_pd(_mm256_castps_pd(r2), _mm256_castps_pd(r3));
    r0 = _mm256_castpd_ps(_mm256_permute2f128_pd(a, c, 0x20));
    r1 = _mm256_castpd_ps(_mm256_permute2f128_pd(b, d, 0x20));
    r2 = _mm256_castpd_ps(_mm256_permute2f128_pd(a, c, 0x31));
    r3 = _mm256_castpd_ps(_mm256_permute2f128_pd(b, d, 0x31));
}

// Quarter 1: four blocks of four values, transposed so each register holds
// one position of four blocks.
template <bool Inverse>
void stage_quarter1(float* v, int n, const float* table) {
    // With one column per quarter only the first group of the table is read, so this stage needs
    // no step and one twiddle fills all lanes.
    const __m256 w2 = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(table)));
    const __m256 w1 = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(table + 4)));
    const __m256 w3 = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(table + 10)));
    long long b0 = 0;
    for (; b0 + 16 <= n; b0 += 16) {
        float* p = v + 2 * b0;
        __m256 x0 = _mm256_loadu_ps(p), x1 = _mm256_loadu_ps(p + 8), x2 = _mm256_loadu_ps(p + 16),
               x3 = _mm256_loadu_ps(p + 24);
        transpose4(x0, x1, x2, x3);
        butterfly<Inverse>(x0, x1, x2, x3, w2, w1, w3, Ops256());
        transpose4(x0, x1, x2, x3);
        _mm256_storeu_ps(p, x0);
        _mm256_storeu_ps(p + 8, x1);
        _mm256_storeu_ps(p + 16, x2);
        _mm256_storeu_ps(p + 24, x3);
    }
    // A power of two from 16 up is used up by the loop above, so this tail serves n below 16, one
    // block at a time.
    const __m128 v2 = _mm256_castps256_ps128(w2), v1 = _mm256_castps256_ps128(w1), v3 = _mm256_castps256_ps128(w3);
    for (; b0 < n; b0 += 4) {
        float* p = v + 2 * b0;
        // load_sd clears the upper half, so the unused lane computes with zeros, and storel_pi
        // writes back the low value without touching its neighbour.
        __m128 x0 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
        __m128 x1 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 2)));
        __m128 x2 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 4)));
        __m128 x3 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 6)));
        butterfly<Inverse>(x0, x1, x2, x3, v2, v1, v3, Ops128());
        _mm_storel_pi(reinterpret_cast<__m64*>(p), x0);
        _mm_storel_pi(reinterpret_cast<__m64*>(p + 2), x1);
        _mm_storel_pi(reinterpret_cast<__m64*>(p + 4), x2);
        _mm_storel_pi(reinterpret_cast<__m64*>(p + 6), x3);
    }
}

// Needs block to be at least 16, so that quarter is a multiple of four and no columns are left
// over. With block 16 the inner loop runs once per block.
template <bool Inverse>
void stage(float* v, int n, int block, const float* table, long long step) {
    const int quarter = block / 4;
    for (long long b0 = 0; b0 < n; b0 += block) {
        float* p0 = v + 2 * b0;
        float* p1 = p0 + 2LL * quarter;
        float* p2 = p1 + 2LL * quarter;
        float* p3 = p2 + 2LL * quarter;
        const float* g = table;
        for (int i = 0; i < quarter; i += 4, g += 4 * step) {
            __m256 x0 = _mm256_loadu_ps(p0 + 2 * i);
            __m256 x1 = _mm256_loadu_ps(p1 + 2 * i);
            __m256 x2 = _mm256_loadu_ps(p2 + 2 * i);
            __m256 x3 = _mm256_loadu_ps(p3 + 2 * i);
            butterfly<Inverse>(x0, x1, x2, x3, twiddles(g, step, 0), twiddles(g, step, 4), twiddles(g, step, 10),
                               Ops256());
            _mm256_storeu_ps(p0 + 2 * i, x0);
            _mm256_storeu_ps(p1 + 2 * i, x1);
            _mm256_storeu_ps(p2 + 2 * i, x2);
            _mm256_storeu_ps(p3 + 2 * i, x3);
        }
    }
}

}  // namespace

// Chooses by columns per quarter: one for block 4, two for block 8, otherwise a multiple of four.
// The short cases need their own code because stage() loads four columns and would run into the
// next quarter. The work is in place and leaves each block as four smaller ones still to
// transform, so larger blocks must come before smaller ones.
void radix4_stage_avx2(float* v, int n, int block, const float* table, long long step, bool inverse) {
    if (block == 4) {
        inverse ? stage_quarter1<true>(v, n, table) : stage_quarter1<false>(v, n, table);
    } else if (block == 8) {
        inverse ? stage_quarter2<true>(v, n, table, step) : stage_quarter2<false>(v, n, table, step);
    } else if (inverse) {
        stage<true>(v, n, block, table, step);
    } else {
        stage<false>(v, n, block, table, step);
    }
}

void bit_reverse_avx2(float* v, int n) {
    int lg = 0;
    // Finds lg with 2^lg = n. For an n that isn't a power of two, reversed indices could fall
    // outside the array.
    while ((1 << lg) < n) {
        ++lg;
    }
    if (n < 16) {
        bit_reverse_portable(v, n);
        return;
    }
    // Value i of the result is value rev(i): gathered into a scratch buffer of
    // the thread, eight reversed indices at a time, then copied back. The
    // values end where the pairwise swaps put them.
    thread_local std::vector<double> scratch;
    // The buffer only grows and stays with the thread, so later calls of the same size or less
    // don't allocate. Its doubles are 64-bit carriers for complex values and see no arithmetic.
    if (scratch.size() < static_cast<size_t>(n)) {
        scratch.resize(static_cast<size_t>(n));
    }
    const double* src = reinterpret_cast<const double*>(v);
    double* out = scratch.data();
    const __m256i m1 = _mm256_set1_epi32(0x55555555), m2 = _mm256_set1_epi32(0x33333333);
    const __m256i m4 = _mm256_set1_epi32(0x0F0F0F0F), m8 = _mm256_set1_epi32(0x00FF00FF);
    const __m128i shift = _mm_cvtsi32_si128(32 - lg);
    __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    alignas(32) uint32_t rev[8];
    for (int i0 = 0; i0 < n; i0 += 8, idx = _mm256_add_epi32(idx, eight)) {
        __m256i r = idx;
        // Reverses all 32 bits of eight indices by swapping neighbouring bits, then pairs,
        // nibbles, bytes and half-words. The logical shift by 32 - lg keeps the bits that count:
        // for n = 16, index 3 becomes 0xC0000000 and, shifted by 28, 12.
        r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(r, 1), m1), _mm256_slli_epi32(_mm256_and_si256(r, m1), 1));
        r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(r, 2), m2), _mm256_slli_epi32(_mm256_and_si256(r, m2), 2));
        r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(r, 4), m4), _mm256_slli_epi32(_mm256_and_si256(r, m4), 4));
        r = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(r, 8), m8), _mm256_slli_epi32(_mm256_and_si256(r, m8), 8));
        r = _mm256_or_si256(_mm256_srli_epi32(r, 16), _mm256_slli_epi32(r, 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rev), _mm256_srl_epi32(r, shift));
        for (int h = 0; h < 8; h += 4) {
            const __m128d lo = _mm_loadh_pd(_mm_load_sd(src + rev[h]), src + rev[h + 1]);
            const __m128d hi = _mm_loadh_pd(_mm_load_sd(src + rev[h + 2]), src + rev[h + 3]);
            _mm256_storeu_pd(out + i0 + h, _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
        }
    }
    // v may be overwritten only now, since the reversed indices can refer to any part of it until
    // the last pass.
    std::memcpy(v, out, sizeof(double) * static_cast<size_t>(n));
}

// Complex values at p, p + stride, p + 2 stride and p + 3 stride (in floats).
inline __m256 load_strided(const float* p, size_t stride) {
    const double* d = reinterpret_cast<const double*>(p);
    // Turns a distance in floats into one in complex values, so stride must be even.
    const size_t s = stride / 2;
    const __m128d lo = _mm_loadh_pd(_mm_load_sd(d), d + s);
    const __m128d hi = _mm_loadh_pd(_mm_load_sd(d + 2 * s), d + 3 * s);
    return _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
}

// Undoes load_strided: lane b goes to p + b * stride, and the values in between stay untouched.
inline void store_strided(float* p, size_t stride, __m256 v) {
    double* d = reinterpret_cast<double*>(p);
    const size_t s = stride / 2;
    const __m128d lo = _mm256_castpd256_pd128(_mm256_castps_pd(v));
    const __m128d hi = _mm256_extractf128_pd(_mm256_castps_pd(v), 1);
    _mm_storel_pd(d, lo);
    _mm_storeh_pd(d + s, lo);
    _mm_storel_pd(d + 2 * s, hi);
    _mm_storeh_pd(d + 3 * s, hi);
}

inline __m256 broadcast_twiddle(const float* table, size_t at) {
    return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(table + 2 * at)));
}

// Four complex twiddles, entries e[0..3] * count of the table.
inline __m256 load_twiddles(const float* table, const int* e, size_t count) {
    const double* t = reinterpret_cast<const double*>(table);
    const __m128d lo = _mm_loadh_pd(_mm_load_sd(t + e[0] * count), t + e[1] * count);
    const __m128d hi = _mm_loadh_pd(_mm_load_sd(t + e[2] * count), t + e[3] * count);
    return _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
}

// e[u] = (e[u] + step + u) mod len, each e[u] below len before.
inline void step_indices(int* e, int step, int len) {
    // The callers keep step + u below len too, so the sum stays under 2 * len and one subtraction
    // is enough. With len 5 and step 0, lane 3 runs through 0, 3, 1, 4, 2, which is 3k mod 5.
    for (int u = 0; u < 4; ++u) {
        e[u] += step + u;
        if (e[u] >= len) e[u] -= len;
    }
}

// Sums four outputs at a time and reads the whole input again for the next four, so out must not
// overlap in. The last len mod 4 outputs go to the portable form, which starts at j.
void dft_block_avx2(const float* in, float* out, int len, const float* table, int count) {
    const size_t stride = static_cast<size_t>(count);
    int j = 0;
    for (; j + 4 <= len; j += 4) {
        // Outputs j ... j + 3 side by side; each adds its terms in the order of k.
        int e[4] = {0, 0, 0, 0};
        __m256 acc = _mm256_setzero_ps();
        for (int k = 0; k < len; ++k) {
            const __m256 x = _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(in + 2 * k)));
            acc = _mm256_add_ps(acc, cmul256(x, load_twiddles(table, e, stride)));
            step_indices(e, j, len);
        }
        _mm256_storeu_ps(out + 2 * j, acc);
    }
    dft_block_portable(in, out, len, j, table, count);
}

// Produces the len outputs of a single q, so a complete block takes one call for each q below
// factor. Output idx = q * len + m adds value m of the sub-transforms r, weighted with twiddle r *
// idx mod span.
void combine_block_avx2(const float* in, float* out, int len, int factor, int q, const float* table, int count) {
    const int span = len * factor;
    const size_t stride = static_cast<size_t>(count);
    int m = 0;
    if (factor == 2) {
        // Term 0 has the twiddle of index 0, term 1 that of index idx, which
        // stays below span: consecutive outputs read consecutive entries.
        const __m256 w0 = broadcast_twiddle(table, 0);
        for (; m + 4 <= len; m += 4) {
            const int idx = q * len + m;
            const __m256 x0 = _mm256_loadu_ps(in + 2 * static_cast<size_t>(m));
            const __m256 x1 = _mm256_loadu_ps(in + 2 * (static_cast<size_t>(len) + m));
            // Adding to zero looks redundant but turns a -0.0 product into +0.0, as the general
            // loop does, so both paths agree to the bit.
            __m256 acc = _mm256_add_ps(_mm256_setzero_ps(), cmul256(x0, w0));
            acc = _mm256_add_ps(acc, cmul256(x1, load_strided(table + 2 * static_cast<size_t>(idx) * count, 2 * stride)));
            _mm256_storeu_ps(out + 2 * static_cast<size_t>(idx), acc);
        }
    }
    for (; m + 4 <= len; m += 4) {
        const int idx = q * len + m;
        int e[4] = {0, 0, 0, 0};
        __m256 acc = _mm256_setzero_ps();
        for (int r = 0; r < factor; ++r) {
            const __m256 x = _mm256_loadu_ps(in + 2 * (static_cast<size_t>(r) * len + m));
            acc = _mm256_add_ps(acc, cmul256(x, load_twiddles(table, e, stride)));
            // For len 5, factor 3, q = 1 and m = 0, the lanes hold 5, 6, 7, 8 at r = 1 and 10, 12,
            // 14, 1 at r = 2, the last being 16 - 15.
            step_indices(e, idx, span);
        }
        _mm256_storeu_ps(out + 2 * static_cast<size_t>(idx), acc);
    }
    combine_block_portable(in, out, len, factor, q, m, table, count);
}

namespace {

// Four blocks of Len values: every input is loaded once and feeds all Len
// outputs, whose sums still take the terms in the order of k.
template <int Len>
void dft_blocks4_fixed(const float* in, float* out, const float* table, int count) {
    // Lanes stand for blocks here: lane b reads and writes block b, one block is 2 * Len floats
    // from the next, and all four share a twiddle.
    const size_t stride = 2 * static_cast<size_t>(Len);
    __m256 acc[Len];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (int k = 0; k < Len; ++k) {
        const __m256 x = load_strided(in + 2 * k, stride);
        for (int j = 0; j < Len; ++j) {
            const size_t e = static_cast<size_t>((k * j) % Len);
            acc[j] = _mm256_add_ps(acc[j], cmul256(x, broadcast_twiddle(table, e * count)));
        }
    }
    for (int j = 0; j < Len; ++j) {
        store_strided(out + 2 * j, stride, acc[j]);
    }
}

// Four blocks of factor * len values, Factor outputs q * len + m per pass.
template <int Factor>
void combine_blocks4_fixed(const float* in, float* out, int len, const float* table, int count) {
    const int span = len * Factor;
    const size_t stride = 2 * static_cast<size_t>(span);
    // Position m of the sub-transforms feeds outputs m, len + m, 2 * len + m and so on. With len
    // 4, Factor 3 and m = 1, both inputs and outputs sit at 1, 5 and 9.
    for (int m = 0; m < len; ++m) {
        __m256 acc[Factor];
        for (__m256& a : acc) a = _mm256_setzero_ps();
        for (int r = 0; r < Factor; ++r) {
            const __m256 x = load_strided(in + 2 * (static_cast<size_t>(r) * len + m), stride);
            for (int q = 0; q < Factor; ++q) {
                const size_t e = static_cast<size_t>((r * (q * len + m)) % span);
                acc[q] = _mm256_add_ps(acc[q], cmul256(x, broadcast_twiddle(table, e * count)));
            }
        }
        for (int q = 0; q < Factor; ++q) {
            store_strided(out + 2 * (static_cast<size_t>(q) * len + m), stride, acc[q]);
        }
    }
}

}  // namespace

// Lengths 2, 3, 5 and 7 take the fixed form, which loads inputs once; others use the loop below
// with the same terms in the same order. That loop rereads the input for each output, so in and
// out must not overlap.
void dft_blocks4_avx2(const float* in, float* out, int len, const float* table, int count) {
    switch (len) {
        case 2: return dft_blocks4_fixed<2>(in, out, table, count);
        case 3: return dft_blocks4_fixed<3>(in, out, table, count);
        case 5: return dft_blocks4_fixed<5>(in, out, table, count);
        case 7: return dft_blocks4_fixed<7>(in, out, table, count);
        default: break;
    }
    const size_t stride = 2 * static_cast<size_t>(len);
    for (int j = 0; j < len; ++j) {
        int e = 0;
        __m256 acc = _mm256_setzero_ps();
        for (int k = 0; k < len; ++k) {
            const __m256 x = load_strided(in + 2 * k, stride);
            acc = _mm256_add_ps(acc, cmul256(x, broadcast_twiddle(table, static_cast<size_t>(e) * count)));
            e += j;
            if (e >= len) e -= len;
        }
        store_strided(out + 2 * j, stride, acc);
    }
}

void combine_blocks4_avx2(const float* in, float* out, int len, int factor, const float* table, int count) {
    switch (factor) {
        case 2: return combine_blocks4_fixed<2>(in, out, len, table, count);
        case 3: return combine_blocks4_fixed<3>(in, out, len, table, count);
        case 5: return combine_blocks4_fixed<5>(in, out, len, table, count);
        case 7: return combine_blocks4_fixed<7>(in, out, len, table, count);
        default: break;
    }
    const int span = len * factor;
    const size_t stride = 2 * static_cast<size_t>(span);
    for (int idx = 0; idx < span; ++idx) {
        // The sub-transforms repeat with period len, so the input position wraps at len while the
        // twiddle index advances by the full idx and wraps at span.
        const int m = idx % len;
        int e = 0;
        __m256 acc = _mm256_setzero_ps();
        for (int r = 0; r < factor; ++r) {
            const __m256 x = load_strided(in + 2 * (static_cast<size_t>(r) * len + m), stride);
            acc = _mm256_add_ps(acc, cmul256(x, broadcast_twiddle(table, static_cast<size_t>(e) * count)));
            e += idx;
            if (e >= span) e -= span;
        }
        store_strided(out + 2 * static_cast<size_t>(idx), stride, acc);
    }
}

// Sends even-numbered values to the front half of out and odd-numbered ones to the back half. c
// must be even, and out must be separate storage, because its back half is written while later
// input is still unread.
void split_block2_avx2(const float* in, float* out, int c) {
    const int sub = c / 2;
    int l = 0;
    for (; l + 4 <= sub; l += 4) {
        // Eight values as 64-bit words a0..a7: evens a0 a2 a4 a6, odds a1 a3 a5 a7.
        const __m256d r0 = _mm256_loadu_pd(reinterpret_cast<const double*>(in + 4 * static_cast<size_t>(l)));
        const __m256d r1 = _mm256_loadu_pd(reinterpret_cast<const double*>(in + 4 * static_cast<size_t>(l) + 8));
        // unpacklo works within 128-bit halves and yields a0 a4 a2 a6; 0xD8 exchanges the two
        // middle words to restore the order.
        const __m256d even = _mm256_permute4x64_pd(_mm256_unpacklo_pd(r0, r1), 0xD8);
        const __m256d odd = _mm256_permute4x64_pd(_mm256_unpackhi_pd(r0, r1), 0xD8);
        _mm256_storeu_pd(reinterpret_cast<double*>(out + 2 * static_cast<size_t>(l)), even);
        _mm256_storeu_pd(reinterpret_cast<double*>(out + 2 * (static_cast<size_t>(sub) + l)), odd);
    }
    for (; l < sub; ++l) {
        std::memcpy(out + 2 * static_cast<size_t>(l), in + 4 * static_cast<size_t>(l), 2 * sizeof(float));
        std::memcpy(out + 2 * (static_cast<size_t>(sub) + l), in + 4 * static_cast<size_t>(l) + 2, 2 * sizeof(float));
    }
}

void fft_pow2_merge_avx2(float* v, int n) {
    int m = 0;
    for (; m + 4 <= n; m += 4) {
        // (v0, v1) -> (v0 + v1, v0 - v1) for two pairs of complex values.
        const __m256 r = _mm256_loadu_ps(v + 2 * m);
        const __m256 swapped = _mm256_castpd_ps(_mm256_permute_pd(_mm256_castps_pd(r), 0x5));
        const __m256 sum = _mm256_add_ps(r, swapped);
        const __m256 diff = _mm256_sub_ps(swapped, r);
        // In the second place of a pair, swapped - r is v0 - v1, the wanted sign. The mask 0xCC
        // takes those places from diff and the first ones from sum.
        _mm256_storeu_ps(v + 2 * m, _mm256_blend_ps(sum, diff, 0xCC));
    }
    // Among powers of two only n = 2 gets here, and n = 1 is left unchanged. The locals are needed
    // because a[0] and a[1] are overwritten before the differences are formed.
    for (; m + 1 < n; m += 2) {
        float* a = v + 2 * m;
        const float r0 = a[0], i0 = a[1], r1 = a[2], i1 = a[3];
        a[0] = r0 + r1;
        a[1] = i0 + i1;
        a[2] = r0 - r1;
        a[3] = i0 - i1;
    }
}

}  // namespace audio
}  // namespace tovra
