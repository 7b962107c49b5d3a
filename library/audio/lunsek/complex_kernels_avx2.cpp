#include <immintrin.h>

// This file is built with FMA available: a fused product would round
// differently from the other forms.
#pragma GCC optimize("fp-contract=off")

#include "audio/lunsek/complex_kernels.h"
#include "audio/lunsek/complex_kernels_lanes.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Four complex values a register; see the two-value form. The products are
// plain multiplies and an add-subtract, never fused.
inline __m256 product(__m256 v, __m256 t) {
    // For (1 + 2j)(3 + 4j), c is (3, 3), d is (4, 4) and swapped is (2, 1), so the products (3, 6)
    // and (8, 4) combine to (3 - 8, 6 + 4) = -5 + 10j.
    const __m256 c = _mm256_moveldup_ps(t);
    const __m256 d = _mm256_movehdup_ps(t);
    const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));  // (b a ...)
    // Even lanes a·c − b·d, odd lanes b·c + a·d.
    __m256 p = _mm256_addsub_ps(_mm256_mul_ps(v, c), _mm256_mul_ps(swapped, d));
    const int nan = _mm256_movemask_ps(_mm256_cmp_ps(p, p, _CMP_UNORD_Q));
    // The mask has one bit per float, the real part on the even bit. Shifting by one lines each
    // imaginary bit up with its real bit, so the test fires only if both parts of one value are
    // NaN: 0b1100 does, 0b0100 does not.
    if (__builtin_expect((nan & (nan >> 1) & 0x55) != 0, 0)) {
        alignas(32) Complex x[4], w[4];
        _mm256_store_ps(reinterpret_cast<float*>(x), v);
        _mm256_store_ps(reinterpret_cast<float*>(w), t);
        // The whole register is redone by the scalar product, which gives the recovered infinities
        // where they apply.
        alignas(32) Complex r[4] = {mul(x[0], w[0]), mul(x[1], w[1]), mul(x[2], w[2]), mul(x[3], w[3])};
        p = _mm256_load_ps(reinterpret_cast<const float*>(r));
    }
    return p;
}

inline __m256 product(const Complex* x, const Complex* w) {
    return product(_mm256_loadu_ps(reinterpret_cast<const float*>(x)),
                   _mm256_loadu_ps(reinterpret_cast<const float*>(w)));
}

// Two complex values a register: (a0 b0 a1 b1) times (c0 d0 c1 d1) gives
// (a·c − d·b, a·d + c·b) per value, or the scalar product where both parts
// came out NaN.
inline __m128 product128(__m128 v, __m128 t) {
    const __m128 c = _mm_moveldup_ps(t);
    const __m128 d = _mm_movehdup_ps(t);
    const __m128 swapped = _mm_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 p = _mm_addsub_ps(_mm_mul_ps(v, c), _mm_mul_ps(swapped, d));
    const int nan = _mm_movemask_ps(_mm_cmpunord_ps(p, p));
    if (__builtin_expect((nan & (nan >> 1) & 0x5) != 0, 0)) {
        alignas(16) Complex x[2], w[2];
        _mm_store_ps(reinterpret_cast<float*>(x), v);
        _mm_store_ps(reinterpret_cast<float*>(w), t);
        alignas(16) Complex r[2] = {mul(x[0], w[0]), mul(x[1], w[1])};
        p = _mm_load_ps(reinterpret_cast<const float*>(r));
    }
    return p;
}

// This overload has the signature that halfOne and halfTwo expect of their Product parameter, so
// naming product128 there selects it.
inline __m128 product128(const Complex* x, const Complex* w) {
    return product128(_mm_loadu_ps(reinterpret_cast<const float*>(x)), _mm_loadu_ps(reinterpret_cast<const float*>(w)));
}

struct Lanes {
    using V = __m256;
    // The shared loops advance by count, so it must match the number of complex values in V.
    static constexpr uint64_t count = 4;
    static V load(const Complex* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void store(Complex* p, V v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
    static void storeAligned(Complex* p, V v) { _mm256_store_ps(reinterpret_cast<float*>(p), v); }
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // The qualifier is needed: a plain product would find this member and call itself.
    static V product(V v, V t) { return fft::product(v, t); }
    static V broadcast(const Complex* x) {
        // One complex value is 8 bytes, so it is copied as a double to repeat the real and
        // imaginary pair in all four places; no arithmetic is done on it as a double.
        return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(x)));
    }
};

}  // namespace

void radix2Stage_avx2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    // Halves 1 and 2 are too short for a four-value register and use 128-bit forms, 3 goes through
    // scalar butterflies, and from 4 on each block fills at least one register.
    if (half == 1) {
        halfOne<product128>(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 2) {
        halfTwo<product128>(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 3) {
        radix2ShortBlocks(data, blocks, half, w, scaled, scale);
        return;
    }
    radix2Blocks<Lanes>(data, blocks, half, w, scaled, scale);
}

namespace {

// Lanes of the last, partial group of columns: loads and stores leave the
// other lanes alone (they read as zero).
inline __m256i columnMask(uint64_t columns) {
    const int32_t full = -1;
    alignas(32) const int32_t bits[16] = {full, full, full, full, full, full, full, full, 0, 0, 0, 0, 0, 0, 0, 0};
    // Slides an eight-integer window over the ones and zeros: columns = 3 starts at index 2 and
    // takes six ones, then two zeros, covering three complex values. The argument must lie in 0 to
    // 4, or the window leaves the array.
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - 2 * columns));
}

// This type and PartialColumns offer the same load and store, so the column loops compile once for
// each and need no test per access.
struct FullColumns {
    __m256 load(const Complex* v) const { return _mm256_loadu_ps(reinterpret_cast<const float*>(v)); }
    void store(Complex* v, __m256 x) const { _mm256_storeu_ps(reinterpret_cast<float*>(v), x); }
};

struct PartialColumns {
    __m256i mask;
    __m256 load(const Complex* v) const { return _mm256_maskload_ps(reinterpret_cast<const float*>(v), mask); }
    // A full store would spill into the first columns of the next row, which already hold finished
    // results, or past the end of the data on the last row.
    void store(Complex* v, __m256 x) const { _mm256_maskstore_ps(reinterpret_cast<float*>(v), mask, x); }
};

// Up to four columns j, j + 1, ...; every k still sums over ascending l, but
// the k run inside the l loop, so their sums do not wait on each other. The
// common small radices keep their sums in registers, the others in work.
template <unsigned P, typename Columns>
void radixColumnsInRegisters(Complex* block, uint64_t m, uint64_t j, const Complex* rows, Columns columns) {
    const uint64_t length = P * m;
    // P is a compile-time constant, so the sums form a small fixed array and the loops over it can
    // be unrolled completely.
    __m256 acc[P];
#pragma GCC unroll 8
    for (unsigned k = 0; k < P; ++k) {
        acc[k] = _mm256_setzero_ps();
    }
#pragma GCC unroll 8
    for (unsigned l = 0; l < P; ++l) {
        // One load of input row l serves every output k. With P = 3, m = 4, j = 0, l = 1 and k =
        // 2, block[4..7] meets rows[20..23].
        const __m256 x = columns.load(block + l * m + j);
        const Complex* row = rows + l * length + j;
#pragma GCC unroll 8
        for (unsigned k = 0; k < P; ++k) {
            acc[k] = _mm256_add_ps(acc[k], product(x, columns.load(row + k * m)));
        }
    }
#pragma GCC unroll 8
    // The stage works in place, so nothing is stored until every input row has been read.
    for (unsigned k = 0; k < P; ++k) {
        columns.store(block + k * m + j, acc[k]);
    }
}

template <typename Columns>
void radixColumnsInWork(Complex* block, uint64_t p, uint64_t m, uint64_t j, const Complex* rows, Complex* work,
                        Columns columns) {
    const uint64_t length = p * m;
    for (uint64_t k = 0; k < p; ++k) {
        // work is reused by each group of columns, so its sums must be cleared every time. Each k
        // owns four values, even when fewer columns are active.
        _mm256_storeu_ps(reinterpret_cast<float*>(work + 4 * k), _mm256_setzero_ps());
    }
    for (uint64_t l = 0; l < p; ++l) {
        const __m256 x = columns.load(block + l * m + j);
        const Complex* row = rows + l * length + j;
        for (uint64_t k = 0; k < p; ++k) {
            float* sum = reinterpret_cast<float*>(work + 4 * k);
            // Unaligned access, since nothing requires the caller to align work.
            _mm256_storeu_ps(sum, _mm256_add_ps(_mm256_loadu_ps(sum), product(x, columns.load(row + k * m))));
        }
    }
    for (uint64_t k = 0; k < p; ++k) {
        columns.store(block + k * m + j, _mm256_loadu_ps(reinterpret_cast<const float*>(work + 4 * k)));
    }
}

template <typename Columns>
void radixColumns(Complex* block, uint64_t p, uint64_t m, uint64_t j, const Complex* rows, Complex* work,
                  Columns columns) {
    // Turns the run-time radix into a template argument for 3, 5 and 7; any other radix takes the
    // general loop and is the only case that touches work.
    switch (p) {
    case 3:
        radixColumnsInRegisters<3>(block, m, j, rows, columns);
        break;
    case 5:
        radixColumnsInRegisters<5>(block, m, j, rows, columns);
        break;
    case 7:
        radixColumnsInRegisters<7>(block, m, j, rows, columns);
        break;
    default:
        radixColumnsInWork(block, p, m, j, rows, work, columns);
        break;
    }
}

}  // namespace

void radixStage_avx2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work) {
    // For m = 6 the loop below handles columns 0 to 3 in full and this tail the last two. When m
    // is a multiple of 4 the mask is empty and goes unused.
    const PartialColumns tail{columnMask(m % 4)};
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * p * m;
        uint64_t j = 0;
        for (; j + 4 <= m; j += 4) {
            radixColumns(block, p, m, j, rows, work, FullColumns{});
        }
        if (j < m) {
            radixColumns(block, p, m, j, rows, work, tail);
        }
    }
}

void pointwiseProduct_avx2(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    // Each group is loaded before it is stored, which is what lets out be x; up to three leftover
    // values use the scalar mul.
    pointwiseProducts<Lanes>(x, w, out, count);
}

template <typename T>
void dftBlocks_avx2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm) {
    // count is the total number of values, not of blocks, and should be a multiple of n. stride
    // has to come from dftStride: for n = 5 the second step loads entries 4 to 7 of each row and
    // keeps only the first lane.
    dftRows<Lanes>(in, out, count, n, stride, matrix, fromFirstTerm);
}

// The dispatcher takes the address of these three instantiations, so this list and its own must
// cover the same element types.
template void dftBlocks_avx2<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_avx2<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_avx2<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
