/*
 * Transforms interleaved complex buffers between time and frequency and raises magnitudes to a
 * power. A caller takes the table for its length and direction from FftTable, then hands both to
 * fft or ifft; is_pow2 picks the table layout as well as the algorithm, so buffer, n and table
 * must agree. Powers of two run radix-4 stages in place, a radix-2 merge when one is left over,
 * then a bit reversal. Other lengths are split by prime factors, transformed by direct sums and
 * recombined through scratch buffers. radix4_avx2_usable chooses between the AVX2 kernels and the
 * portable loops.
 */
#include "fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "fft_kernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace audio {

namespace {

constexpr double kPi = 3.141592653589793;

// Angle of twiddle index m for length n, rounded to single precision before
// its cosine and sine are taken.
inline float twiddle_angle(long long m, int n, bool inverse) {
    // The sign alone sets the direction: m = 1, n = 4 gives -pi/2 forward and +pi/2 inverse.
    // Computing in double and rounding once at the end keeps the error of the angle to that of a
    // single float.
    const double sigma = inverse ? 2.0 : -2.0;
    return static_cast<float>(static_cast<double>(m) * (sigma * kPi / n));
}

// One radix-4 butterfly at block start b. The outputs at b + q and b + 2q are
// swapped against the textbook order; the closing bit reversal undoes it.
// The inverse turns the quarter-turns of the last two outputs the other way.
template <bool Inverse>
inline void butterfly4(float* v, long long b, int q, const float* w) {
    // b and q count complex values, hence the factor 2. The LL factors keep the index sums out of
    // int arithmetic.
    float* p0 = v + 2 * b;
    float* p1 = v + 2 * (b + q);
    float* p2 = v + 2 * (b + 2LL * q);
    float* p3 = v + 2 * (b + 3LL * q);
    // All four inputs are copied before the first store, since the outputs overwrite the same
    // slots.
    const float x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
    const float x2r = p2[0], x2i = p2[1], x3r = p3[0], x3i = p3[1];
    const float ar = x0r + x2r, ai = x0i + x2i;
    const float cr = x1r + x3r, ci = x1i + x3i;
    const float dr = x0r - x2r, di = x0i - x2i;
    const float er = x1r - x3r, ei = x1i - x3i;

    p0[0] = ar + cr;
    p0[1] = ai + ci;

    // Within a 12-float group the square of the twiddle comes first, at 0, the first power at 4
    // and the third at 10. The remaining floats hold the same values negated or reordered and are
    // not read here.
    const float w2r = w[0], w2i = w[1];
    const float w1r = w[4], w1i = w[5];
    const float w3r = w[10], w3i = w[11];

    // a - c is the textbook output 2 although it lands in the second slot, so it takes the squared
    // twiddle; the third slot then holds output 1 with the first power.
    const float sr = ar - cr, si = ai - ci;
    p1[0] = sr * w2r - si * w2i;
    p1[1] = sr * w2i + si * w2r;

    // d - j e and d + j e
    const float mr = Inverse ? dr - ei : dr + ei;
    const float mi = Inverse ? di + er : di - er;
    const float pr = Inverse ? dr + ei : dr - ei;
    const float pi = Inverse ? di - er : di + er;
    p2[0] = mr * w1r - mi * w1i;
    p2[1] = mr * w1i + mi * w1r;
    p3[0] = pr * w3r - pi * w3i;
    p3[1] = pr * w3i + pi * w3r;
}

// One radix-4 stage, the butterflies of each block taken column after column.
template <bool Inverse>
void radix4_stage(float* v, int n, int block, const float* table, long long step) {
    // Column i of every block uses group i * step / 12, so w restarts at the table's head for each
    // block.
    const int quarter = block / 4;
    for (long long b0 = 0; b0 < n; b0 += block) {
        const float* w = table;
        for (int i = 0; i < quarter; ++i, w += step) {
            butterfly4<Inverse>(v, b0 + i, quarter, w);
        }
    }
}

// Runs the stages from the full length down to blocks of 4, leaving values in bit-reversed order.
// Blocks of 2 remain when log2(n) is odd: n = 16 runs blocks 16 and 4 and is done, n = 8 runs only
// block 8 and still needs fft_pow2_merge.
template <bool Inverse>
void pow2_stages(float* v, int n, const float* table) {
    const bool avx2 = radix4_avx2_usable();
    long long step = 12;
    for (int block = n; block >= 4; block /= 4) {
        if (avx2) {
            radix4_stage_avx2(v, n, block, table, step, Inverse);
        } else {
            radix4_stage<Inverse>(v, n, block, table, step);
        }
        // One table of length n serves every stage, because a block four times shorter needs every
        // fourth group. For n = 64 the blocks 64, 16, 4 step by 12, 48, 192 floats; column 1 of
        // block 16 reads group 4, and 4/64 of a turn is 1/16.
        step *= 4;
    }
}

}  // namespace

void radix4_stage_portable(float* v, int n, int block, const float* table, long long step, bool inverse) {
    if (inverse) {
        radix4_stage<true>(v, n, block, table, step);
    } else {
        radix4_stage<false>(v, n, block, table, step);
    }
}

namespace {

void bit_reverse(float* v, int n);

inline bool odd_log2(int n) {
    int lg = 0;
    while ((1 << (lg + 1)) <= n) {
        ++lg;
    }
    return (lg & 1) != 0;
}

}  // namespace

FftTable& FftTable::instance() {
    // A function-local static is built once even when several threads make the first call
    // together.
    static FftTable table;
    return table;
}

FftTable::~FftTable() {
    forward_tables_.clear();
    inverse_tables_.clear();
}

std::vector<float>& FftTable::ref_table(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_fft_table(n, forward_tables_, false);
    // The lookup always finds an entry, because init_fft_table either leaves one for n or throws.
    // Later insertions do not move map nodes, so the returned reference outlives the lock.
    return forward_tables_.find(n)->second;
}

std::vector<float>& FftTable::ref_inv_table(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_fft_table(n, inverse_tables_, true);
    return inverse_tables_.find(n)->second;
}

// Expects mutex_ to be held by the caller, as it reads and changes the map without locking. Powers
// of two get n / 4 groups of 12 floats for the radix-4 butterflies; other lengths get n plain
// cosine and sine pairs, entry m at 2m.
void FftTable::init_fft_table(int n, std::map<int, std::vector<float>>& map, bool inverse) {
    if (n < 1) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid value of fft points.");
    }
    if (map.count(n) != 0) {
        return;
    }
    // Built aside and inserted whole, so a failed build leaves no entry.
    std::vector<float> table;
    if (is_pow2(n)) {
        // Lengths 1 and 2 have no radix-4 stage, so their tables stay at zero and no twiddle is
        // read from them.
        table.assign(3 * static_cast<size_t>(n), 0.0f);
        if (n >= 4) {
            for (int i = 0; i < n / 4; ++i) {
                const float t1 = twiddle_angle(i, n, inverse);
                // The LL factors keep the products out of int, where 3 * i could overflow for long
                // transforms.
                const float t2 = twiddle_angle(2LL * i, n, inverse);
                const float t3 = twiddle_angle(3LL * i, n, inverse);
                const float c1 = std::cos(t1), s1 = std::sin(t1);
                const float c2 = std::cos(t2), s2 = std::sin(t2);
                const float c3 = std::cos(t3), s3 = std::sin(t3);
                float* g = table.data() + 12 * static_cast<size_t>(i);
                g[0] = c2;
                g[1] = s2;
                g[2] = -s2;
                g[3] = c2;
                g[4] = c1;
                g[5] = s1;
                g[6] = -s1;
                g[7] = c1;
                g[8] = -s3;
                g[9] = c3;
                g[10] = c3;
                g[11] = s3;
            }
        }
    } else {
        table.resize(2 * static_cast<size_t>(n));
        for (int m = 0; m < n; ++m) {
            const float t = twiddle_angle(m, n, inverse);
            table[2 * static_cast<size_t>(m)] = std::cos(t);
            table[2 * static_cast<size_t>(m) + 1] = std::sin(t);
        }
    }
    map.emplace(n, std::move(table));
}

// Widens n real samples to complex ones with zero imaginary parts. buf is not resized and must
// already hold 2n floats.
void fft_pre_process(std::vector<float>& buf, const float* src, int n) {
    for (int k = 0; k < n; ++k) {
        buf[2 * static_cast<size_t>(k)] = src[k];
        buf[2 * static_cast<size_t>(k) + 1] = 0.0f;
    }
}

void fft(std::vector<float>& buf, int n, const std::vector<float>& table) {
    // The same test chose the table layout in init_fft_table. Sending a table to the other branch
    // would read groups as plain pairs, or the reverse.
    if (is_pow2(n)) {
        fft_pow2(buf, n, table);
    } else {
        fft_general(buf, n, table);
    }
}

void ifft(std::vector<float>& buf, int n, const std::vector<float>& table) {
    if (is_pow2(n)) {
        ifft_pow2(buf, n, table);
        return;
    }
    // The general path needs no direction flag: every rotation comes from the table, so the
    // inverse table alone makes it an inverse. The radix-4 path has quarter-turns built into its
    // butterfly and therefore needs its own variant.
    fft_general(buf, n, table);
    // Dividing rounds once per value. Multiplying by 1 / n would round twice for these lengths, as
    // the reciprocal is inexact, and could change the last bits.
    const float scale = static_cast<float>(n);
    for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
        buf[i] /= scale;
    }
}

// Runs a single column of a radix-4 stage over all blocks, with one twiddle group. start is the
// column, and table_offset counts floats, so column i of the stage with a given step takes i *
// step.
void fft_pow2_core(std::vector<float>& buf, int n, int start, int block, int quarter,
                   const std::vector<float>& table, int table_offset) {
    for (long long b = start; b < n; b += block) {
        butterfly4<false>(buf.data(), b, quarter, table.data() + table_offset);
    }
}

void ifft_pow2_core(std::vector<float>& buf, int n, int start, int block, int quarter,
                    const std::vector<float>& table, int table_offset) {
    for (long long b = start; b < n; b += block) {
        butterfly4<true>(buf.data(), b, quarter, table.data() + table_offset);
    }
}

// The swaps of the bit-reversal permutation: value i trades places with value
// r, the index with its lg bits reversed, once per pair.
void bit_reverse_portable(float* v, int n) {
    // With one or two values the permutation is the identity.
    if (n < 3) {
        return;
    }
    int r = 0;
    // Index 0 and index n - 1 are their own reversals, so both are left out.
    for (int i = 1; i <= n - 2; ++i) {
        int h = n;
        do {
            // Adds one to r with the carry running from the top bit downwards: a bit that flips to
            // 0 passes the carry on, one that flips to 1 ends the loop. For n = 8, r takes the
            // values 4, 2, 6, 1, 5, 3 as i goes from 1 to 6.
            h >>= 1;
            r ^= h;
        } while (r < h);
        // Each pair is met twice, once from either end; swapping only when i < r stops the second
        // visit from undoing the first. For n = 8 this swaps 1 with 4 and 3 with 6.
        if (i < r) {
            std::swap(v[2 * i], v[2 * r]);
            std::swap(v[2 * i + 1], v[2 * r + 1]);
        }
    }
}

// Finishes the blocks of 2 with a sum and a difference of neighbours. The twiddle is 1, so one
// routine serves both directions.
void fft_pow2_merge_portable(float* v, int n) {
    for (int m = 0; 2 * m + 1 < n; ++m) {
        float* a = v + 4 * static_cast<size_t>(m);
        const float r0 = a[0], i0 = a[1], r1 = a[2], i1 = a[3];
        a[0] = r0 + r1;
        a[1] = i0 + i1;
        a[2] = r0 - r1;
        a[3] = i0 - i1;
    }
}

namespace {

void bit_reverse(float* v, int n) {
    if (radix4_avx2_usable()) {
        bit_reverse_avx2(v, n);
    } else {
        bit_reverse_portable(v, n);
    }
}

}  // namespace

void fft_pow2_merge(std::vector<float>& buf, int n) {
    if (radix4_avx2_usable()) {
        fft_pow2_merge_avx2(buf.data(), n);
    } else {
        fft_pow2_merge_portable(buf.data(), n);
    }
}

void fft_pow2(std::vector<float>& buf, int n, const std::vector<float>& table) {
    pow2_stages<false>(buf.data(), n, table.data());
    // The merge has to come before the bit reversal, since it relies on the partners still being
    // neighbours.
    if (odd_log2(n)) {
        fft_pow2_merge(buf, n);
    }
    bit_reverse(buf.data(), n);
}

void ifft_pow2(std::vector<float>& buf, int n, const std::vector<float>& table) {
    pow2_stages<true>(buf.data(), n, table.data());
    if (odd_log2(n)) {
        fft_pow2_merge(buf, n);
    }
    bit_reverse(buf.data(), n);
    const float scale = static_cast<float>(n);
    for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
        buf[i] /= scale;
    }
}

namespace {

// (re, im) += x * w, the product's parts formed before they are added.
inline void complex_mac(float& re, float& im, const float* x, const float* w) {
    re += x[0] * w[0] - x[1] * w[1];
    im += x[0] * w[1] + x[1] * w[0];
}

}  // namespace

// Direct sum over one block, len * len multiplications. The table belongs to the full length n =
// len * count, so a step of count entries gives the roots of length len: with n = 12 and count =
// 4, e = 1 reads entry 4, a third of a turn. Outputs below j_begin are not written, and in and out
// must not overlap.
void dft_block_portable(const float* in, float* out, int len, int j_begin, const float* table, int count) {
    const size_t stride = 2 * static_cast<size_t>(count);
    for (int j = j_begin; j < len; ++j) {
        float re = 0.0f, im = 0.0f;
        // e = (k * j) mod len, stepped without a division.
        int e = 0;
        for (int k = 0; k < len; ++k) {
            complex_mac(re, im, in + 2 * k, table + e * stride);
            e += j;
            // j is below len, so e stays under 2 * len and one subtraction is enough.
            if (e >= len) e -= len;
        }
        out[2 * j] = re;
        out[2 * j + 1] = im;
    }
}

// Computes output part q of a merge of factor blocks of len values into one of span. The exponent
// r * idx, with idx = q * len + m, covers both the twiddle r * m and the small DFT over q in one
// table read. With len = 6, factor = 2, q = 1, m = 2, idx is 8 and the second block's value is
// turned by 8/12. Every part q reads all input blocks, so the output needs its own buffer.
void combine_block_portable(const float* in, float* out, int len, int factor, int q, int m_begin, const float* table,
                            int count) {
    const int64_t span = static_cast<int64_t>(len) * factor;
    const size_t stride = 2 * static_cast<size_t>(count);
    for (int m = m_begin; m < len; ++m) {
        const int64_t idx = static_cast<int64_t>(q) * len + m;
        float re = 0.0f, im = 0.0f;
        // e = (r * idx) mod span, stepped without a division.
        int64_t e = 0;
        for (int r = 0; r < factor; ++r) {
            complex_mac(re, im, in + 2 * (static_cast<size_t>(r) * len + m), table + e * stride);
            e += idx;
            if (e >= span) e -= span;
        }
        out[2 * idx] = re;
        out[2 * idx + 1] = im;
    }
}

// Gathers the values whose index leaves remainder k modulo p into the k-th sub-block, keeping
// their order: c = 6, p = 2 turns 0 1 2 3 4 5 into 0 2 4 1 3 5. c must be divisible by p.
void split_block_portable(const float* in, float* out, int c, int p) {
    const int sub = c / p;
    // Whole complex values move as one 8-byte word.
    for (int k = 0; k < p; ++k) {
        for (int l = 0; l < sub; ++l) {
            const size_t from = static_cast<size_t>(k) + static_cast<size_t>(p) * l;
            const size_t to = static_cast<size_t>(k) * sub + l;
            std::memcpy(out + 2 * to, in + 2 * from, 2 * sizeof(float));
        }
    }
}

void dft_sub(std::vector<float>& buf, int n, int count, const std::vector<float>& table) {
    const int len = n / count;
    std::vector<float> out(2 * static_cast<size_t>(n), 0.0f);
    const bool avx2 = radix4_avx2_usable();
    int t = 0;
    // Short blocks side by side, four at a time.
    if (avx2 && len < 8) {
        for (; t + 4 <= count; t += 4) {
            const size_t at = 2 * static_cast<size_t>(t) * len;
            dft_blocks4_avx2(buf.data() + at, out.data() + at, len, table.data(), count);
        }
    }
    // Continues from the t reached above, so it takes the up to three blocks left over, or all of
    // them when the grouped loop did not run.
    for (; t < count; ++t) {
        const float* in = buf.data() + 2 * static_cast<size_t>(t) * len;
        float* o = out.data() + 2 * static_cast<size_t>(t) * len;
        if (avx2) {
            dft_block_avx2(in, o, len, table.data(), count);
        } else {
            dft_block_portable(in, o, len, 0, table.data(), count);
        }
    }
    // The result arrives by swapping storage, so pointers into buf taken before the call must not
    // be used afterwards. The same holds for callers of fft_general.
    buf.swap(out);
}

void fft_general(std::vector<float>& buf, int n, const std::vector<float>& table) {
    // Decimation in time: split off the smallest factor while one is left,
    // each split moving the interleaved sub-sequences into contiguous blocks.
    std::vector<int> factors;
    std::vector<float> tmp(2 * static_cast<size_t>(n));
    int count = 1;
    int c = n;
    int p = (c % 2 == 0) ? 2 : 3;
    // Ends when c has no factor up to its square root, which leaves a prime block length for the
    // direct sums. n = 12 splits by 2 twice and stops at blocks of 3; a prime n is not split at
    // all and costs n * n multiplications.
    while (static_cast<int64_t>(p) * p <= c) {
        if (c % p != 0) {
            p += 2;
            continue;
        }
        const bool avx2 = radix4_avx2_usable() && p == 2;
        for (int t = 0; t < count; ++t) {
            const float* in = buf.data() + 2 * static_cast<size_t>(t) * c;
            float* o = tmp.data() + 2 * static_cast<size_t>(t) * c;
            if (avx2) {
                split_block2_avx2(in, o, c);
            } else {
                split_block_portable(in, o, c, p);
            }
        }
        buf.swap(tmp);
        factors.push_back(p);
        count *= p;
        c = n / count;
        // The search restarts for the new c so that a repeated factor is found again, as 3 is in
        // 9.
        p = (c % 2 == 0) ? 2 : 3;
    }

    dft_sub(buf, n, count, table);

    // Undoes the splits last first, since the blocks nest in that order. For n = 12 the blocks
    // grow from 3 to 6 to 12.
    for (auto it = factors.rbegin(); it != factors.rend(); ++it) {
        const int f = *it;
        const int len = n / count;
        // len must be taken before this division and the table stride after it: count now means
        // the number of merged blocks, and span * count equals n again.
        count /= f;
        const int64_t span = static_cast<int64_t>(len) * f;
        const bool avx2 = radix4_avx2_usable();
        int kb = 0;
        if (avx2 && len < 8) {
            for (; kb + 4 <= count; kb += 4) {
                const size_t at = 2 * static_cast<size_t>(kb * span);
                combine_blocks4_avx2(buf.data() + at, tmp.data() + at, len, f, table.data(), count);
            }
        }
        for (; kb < count; ++kb) {
            const float* in = buf.data() + 2 * static_cast<size_t>(kb * span);
            float* o = tmp.data() + 2 * static_cast<size_t>(kb * span);
            for (int q = 0; q < f; ++q) {
                if (avx2) {
                    combine_block_avx2(in, o, len, f, q, table.data(), count);
                } else {
                    combine_block_portable(in, o, len, f, q, 0, table.data(), count);
                }
            }
        }
        buf.swap(tmp);
    }
}

namespace {

// powf(x, 1) is x and powf(x, 0) is 1, so these shortcuts keep the results of
// powf. Every other exponent, 0.5 included, goes through powf itself: sqrtf
// rounds differently on some inputs.
template <typename Out>
inline void norm_loop(Out out, const float* src, size_t n, float half) {
    if (half == 1.0f) {
        for (size_t k = 0; k < n; ++k) {
            out(k, src[2 * k] * src[2 * k] + src[2 * k + 1] * src[2 * k + 1]);
        }
    } else if (half == 0.0f) {
        for (size_t k = 0; k < n; ++k) {
            out(k, 1.0f);
        }
    } else {
        // For power 1 the exponent is 0.5, so 3 + 4i gives 25 and then 5.
        for (size_t k = 0; k < n; ++k) {
            out(k, std::pow(src[2 * k] * src[2 * k] + src[2 * k + 1] * src[2 * k + 1], half));
        }
    }
}

}  // namespace

void complex_norm_1d_core(float* dst, const float* src, int n, float power) {
    // Has to precede the cast to size_t, where a negative n would become a huge count.
    if (n <= 0) {
        return;
    }
    const float half = power * 0.5f;
    norm_loop([dst](size_t k, float v) { dst[k] = v; }, src, static_cast<size_t>(n), half);
}

void complex_norm_1d(std::vector<float>& dst, std::vector<float>& src, float power) {
    const float half = power * 0.5f;
    float* d = dst.data();
    // The size of dst sets the count, so src must hold at least twice as many floats.
    norm_loop([d](size_t k, float v) { d[k] = v; }, src.data(), dst.size(), half);
}

void complex_norm_1d(std::vector<float>& buf, float power) {
    const float half = power * 0.5f;
    float* b = buf.data();
    // Working in place is sound because both parts of value k are read before out stores them, and
    // later values are untouched until their turn.
    norm_loop(
        [b](size_t k, float v) {
            b[2 * k] = v;
            b[2 * k + 1] = 0.0f;
        },
        b, buf.size() / 2, half);
}

}  // namespace audio
}  // namespace tovra
