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
inline __m128 product128(const Complex* x, const Complex* w) {
    const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(x));
    const __m128 t = _mm_loadu_ps(reinterpret_cast<const float*>(w));
    const __m128 c = _mm_moveldup_ps(t);
    const __m128 d = _mm_movehdup_ps(t);
    const __m128 swapped = _mm_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    __m128 p = _mm_addsub_ps(_mm_mul_ps(v, c), _mm_mul_ps(swapped, d));
    const int nan = _mm_movemask_ps(_mm_cmpunord_ps(p, p));
    if (__builtin_expect((nan & (nan >> 1) & 0x5) != 0, 0)) {
        alignas(16) Complex r[2] = {mul(x[0], w[0]), mul(x[1], w[1])};
        p = _mm_load_ps(reinterpret_cast<const float*>(r));
    }
    return p;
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

void radix2Stage_avx2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                      float scale) {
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

void radixStage_avx2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* w, uint64_t length,
                     Complex* work) {
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * p * m;
        uint64_t j = 0;
        // 4 columns a step. Every k still sums over ascending l, but the k
        // run inside the l loop, so their sums do not wait on each other. The
        // twiddle index l·(j + k·m) mod L grows by l·m mod L from k to k + 1
        // and by j + q from l to l + 1; each lane's twiddle is gathered.
        for (; j + 4 <= m; j += 4) {
            for (uint64_t k = 0; k < p; ++k) {
                _mm256_storeu_ps(reinterpret_cast<float*>(work + 4 * k), _mm256_setzero_ps());
            }
            uint64_t base[4] = {};
            uint64_t delta = 0;  // l·m mod L
            for (uint64_t l = 0; l < p; ++l) {
                const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(block + l * m + j));
                uint64_t t[4];
                for (uint64_t q = 0; q < 4; ++q) {
                    t[q] = base[q];
                }
                for (uint64_t k = 0; k < p; ++k) {
                    const __m256 tw = _mm256_castpd_ps(_mm256_setr_pd(*reinterpret_cast<const double*>(w + t[0]),
                                                             *reinterpret_cast<const double*>(w + t[1]),
                                                             *reinterpret_cast<const double*>(w + t[2]),
                                                             *reinterpret_cast<const double*>(w + t[3])));
                    float* sum = reinterpret_cast<float*>(work + 4 * k);
                    _mm256_storeu_ps(sum, _mm256_add_ps(_mm256_loadu_ps(sum), product(x, tw)));
                    for (uint64_t q = 0; q < 4; ++q) {
                        t[q] += delta;
                        t[q] = t[q] >= length ? t[q] - length : t[q];
                    }
                }
                for (uint64_t q = 0; q < 4; ++q) {
                    base[q] += j + q;
                    base[q] = base[q] >= length ? base[q] - length : base[q];
                }
                delta += m;
                delta = delta >= length ? delta - length : delta;
            }
            for (uint64_t k = 0; k < p; ++k) {
                _mm256_storeu_ps(reinterpret_cast<float*>(block + k * m + j), _mm256_loadu_ps(reinterpret_cast<const float*>(work + 4 * k)));
            }
        }
        for (; j < m; ++j) {
            radixColumn(block, p, m, j, w, length, work);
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

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
