#include <immintrin.h>

// This file is built with FMA available: a fused product would round
// differently from the other forms.
#pragma GCC optimize("fp-contract=off")

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Four complex values a register; see the two-value form. The products are
// plain multiplies and an add-subtract, never fused.
inline __m256 product(__m256 v, __m256 t) {
    const __m256 c = _mm256_moveldup_ps(t);
    const __m256 d = _mm256_movehdup_ps(t);
    const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));  // (b a ...)
    // Even lanes a·c − b·d, odd lanes b·c + a·d.
    __m256 p = _mm256_addsub_ps(_mm256_mul_ps(v, c), _mm256_mul_ps(swapped, d));
    const int nan = _mm256_movemask_ps(_mm256_cmp_ps(p, p, _CMP_UNORD_Q));
    if (__builtin_expect((nan & (nan >> 1) & 0x55) != 0, 0)) {
        alignas(32) Complex x[4], w[4];
        _mm256_store_ps(reinterpret_cast<float*>(x), v);
        _mm256_store_ps(reinterpret_cast<float*>(w), t);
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

inline __m128 product128(const Complex* x, const Complex* w) {
    return product128(_mm_loadu_ps(reinterpret_cast<const float*>(x)), _mm_loadu_ps(reinterpret_cast<const float*>(w)));
}

// Half length 1: two blocks (lo0 hi0 | lo1 hi1) a step, by one twiddle.
void halfOne(Complex* data, uint64_t blocks, const Complex* w, bool scaled, float scale) {
    const Complex pair[2] = {w[0], w[0]};
    const __m128 s = _mm_set1_ps(scale);
    uint64_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
        float* p = reinterpret_cast<float*>(data + 2 * b);
        const __m128 first = _mm_loadu_ps(p);
        const __m128 second = _mm_loadu_ps(p + 4);
        alignas(16) Complex hi[2];
        _mm_store_ps(reinterpret_cast<float*>(hi), _mm_movehl_ps(second, first));
        const __m128 t = product128(hi, pair);
        __m128 u = _mm_movelh_ps(first, second);
        if (scaled) {
            u = _mm_mul_ps(u, s);
        }
        const __m128 sum = _mm_add_ps(u, t);
        const __m128 difference = _mm_sub_ps(u, t);
        _mm_storeu_ps(p, _mm_movelh_ps(sum, difference));
        _mm_storeu_ps(p + 4, _mm_movehl_ps(difference, sum));
    }
    for (; b < blocks; ++b) {
        butterfly(data + 2 * b, data + 2 * b + 1, w[0], scaled, scale);
    }
}

// Half length 2: one block (lo lo | hi hi) a step.
void halfTwo(Complex* data, uint64_t blocks, const Complex* w, bool scaled, float scale) {
    const __m128 s = _mm_set1_ps(scale);
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 4 * b;
        const __m128 t = product128(lo + 2, w);
        __m128 u = _mm_loadu_ps(reinterpret_cast<const float*>(lo));
        if (scaled) {
            u = _mm_mul_ps(u, s);
        }
        _mm_storeu_ps(reinterpret_cast<float*>(lo), _mm_add_ps(u, t));
        _mm_storeu_ps(reinterpret_cast<float*>(lo + 2), _mm_sub_ps(u, t));
    }
}
}  // namespace

void radix2Stage_avx2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    if (half == 1) {
        halfOne(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 2) {
        halfTwo(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 3) {
        radix2ShortBlocks(data, blocks, half, w, scaled, scale);
        return;
    }
    const __m256 s = _mm256_set1_ps(scale);
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 2 * half * b;
        Complex* hi = lo + half;
        uint64_t i = 0;
        for (; i + 4 <= half; i += 4) {
            const __m256 t = product(hi + i, w + i);
            __m256 u = _mm256_loadu_ps(reinterpret_cast<const float*>(lo + i));
            if (scaled) {
                u = _mm256_mul_ps(u, s);
            }
            _mm256_storeu_ps(reinterpret_cast<float*>(lo + i), _mm256_add_ps(u, t));
            _mm256_storeu_ps(reinterpret_cast<float*>(hi + i), _mm256_sub_ps(u, t));
        }
        for (; i < half; ++i) {
            butterfly(lo + i, hi + i, w[i], scaled, scale);
        }
    }
}

namespace {

// Lanes of the last, partial group of columns: loads and stores leave the
// other lanes alone (they read as zero).
inline __m256i columnMask(uint64_t columns) {
    const int32_t full = -1;
    alignas(32) const int32_t bits[16] = {full, full, full, full, full, full, full, full, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - 2 * columns));
}

struct FullColumns {
    __m256 load(const Complex* v) const { return _mm256_loadu_ps(reinterpret_cast<const float*>(v)); }
    void store(Complex* v, __m256 x) const { _mm256_storeu_ps(reinterpret_cast<float*>(v), x); }
};

struct PartialColumns {
    __m256i mask;
    __m256 load(const Complex* v) const { return _mm256_maskload_ps(reinterpret_cast<const float*>(v), mask); }
    void store(Complex* v, __m256 x) const { _mm256_maskstore_ps(reinterpret_cast<float*>(v), mask, x); }
};

// Up to four columns j, j + 1, ...; every k still sums over ascending l, but
// the k run inside the l loop, so their sums do not wait on each other. The
// common small radices keep their sums in registers, the others in work.
template <unsigned P, typename Columns>
void radixColumnsInRegisters(Complex* block, uint64_t m, uint64_t j, const Complex* rows, Columns columns) {
    const uint64_t length = P * m;
    __m256 acc[P];
#pragma GCC unroll 8
    for (unsigned k = 0; k < P; ++k) {
        acc[k] = _mm256_setzero_ps();
    }
#pragma GCC unroll 8
    for (unsigned l = 0; l < P; ++l) {
        const __m256 x = columns.load(block + l * m + j);
        const Complex* row = rows + l * length + j;
#pragma GCC unroll 8
        for (unsigned k = 0; k < P; ++k) {
            acc[k] = _mm256_add_ps(acc[k], product(x, columns.load(row + k * m)));
        }
    }
#pragma GCC unroll 8
    for (unsigned k = 0; k < P; ++k) {
        columns.store(block + k * m + j, acc[k]);
    }
}

template <typename Columns>
void radixColumnsInWork(Complex* block, uint64_t p, uint64_t m, uint64_t j, const Complex* rows, Complex* work,
                        Columns columns) {
    const uint64_t length = p * m;
    for (uint64_t k = 0; k < p; ++k) {
        _mm256_storeu_ps(reinterpret_cast<float*>(work + 4 * k), _mm256_setzero_ps());
    }
    for (uint64_t l = 0; l < p; ++l) {
        const __m256 x = columns.load(block + l * m + j);
        const Complex* row = rows + l * length + j;
        for (uint64_t k = 0; k < p; ++k) {
            float* sum = reinterpret_cast<float*>(work + 4 * k);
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
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        _mm256_storeu_ps(reinterpret_cast<float*>(out + i), product(x + i, w + i));
    }
    for (; i < count; ++i) {
        out[i] = mul(x[i], w[i]);
    }
}

namespace {

// One input value (read in place: a broadcast from memory) times 4 coefficients.
inline __m256 dftTerm(const Complex* x, const Complex* row) {
    return product(_mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(x))),
                   _mm256_loadu_ps(reinterpret_cast<const float*>(row)));
}
inline __m256 dftTerm(const float* x, const Complex* row) {
    return _mm256_mul_ps(_mm256_set1_ps(*x), _mm256_loadu_ps(reinterpret_cast<const float*>(row)));
}
inline __m256 dftTerm(const short* x, const Complex* row) {
    const float v = *x;
    return dftTerm(&v, row);
}

}  // namespace

// 4 outputs a step; rows are padded, so the last step may run past n and
// keeps only its first lanes.
template <typename T>
void dftBlocks_avx2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm) {
    for (uint64_t b = 0; b < count; b += n) {
        const T* x = in + b;
        Complex* y = out + b;
        for (uint64_t i = 0; i < n; i += 4) {
            uint64_t j = 0;
            __m256 acc = _mm256_setzero_ps();
            if (fromFirstTerm) {
                acc = dftTerm(x, matrix + i);
                j = 1;
            }
            for (; j < n; ++j) {
                acc = _mm256_add_ps(acc, dftTerm(x + j, matrix + j * stride + i));
            }
            if (i + 4 <= n) {
                _mm256_storeu_ps(reinterpret_cast<float*>(y + i), acc);
            } else {
                alignas(32) Complex lanes[4];
                _mm256_store_ps(reinterpret_cast<float*>(lanes), acc);
                for (uint64_t q = 0; q < n - i; ++q) {
                    y[i + q] = lanes[q];
                }
            }
        }
    }
}

template void dftBlocks_avx2<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_avx2<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_avx2<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
