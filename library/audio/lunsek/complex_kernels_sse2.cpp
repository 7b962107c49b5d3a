#include <emmintrin.h>

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Two complex values a register: (a0 b0 a1 b1) times (c0 d0 c1 d1) gives
// (a·c − d·b, a·d + c·b) per value, or the scalar product where both parts
// came out NaN.
inline __m128 product(__m128 v, __m128 t) {
    const __m128 c = _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 d = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));  // (b a b a)
    const __m128 signs = _mm_castsi128_ps(_mm_set_epi32(0, int(0x80000000u), 0, int(0x80000000u)));
    // a·c + (−(d·b)) equals a·c − d·b exactly; c·b + a·d equals a·d + c·b.
    __m128 p = _mm_add_ps(_mm_mul_ps(v, c), _mm_xor_ps(_mm_mul_ps(swapped, d), signs));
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

inline __m128 product(const Complex* x, const Complex* w) {
    return product(_mm_loadu_ps(reinterpret_cast<const float*>(x)), _mm_loadu_ps(reinterpret_cast<const float*>(w)));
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
        const __m128 t = product(hi, pair);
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
        const __m128 t = product(lo + 2, w);
        __m128 u = _mm_loadu_ps(reinterpret_cast<const float*>(lo));
        if (scaled) {
            u = _mm_mul_ps(u, s);
        }
        _mm_storeu_ps(reinterpret_cast<float*>(lo), _mm_add_ps(u, t));
        _mm_storeu_ps(reinterpret_cast<float*>(lo + 2), _mm_sub_ps(u, t));
    }
}
}  // namespace

void radix2Stage_sse2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    if (half == 1) {
        halfOne(data, blocks, w, scaled, scale);
        return;
    }
    if (half == 2) {
        halfTwo(data, blocks, w, scaled, scale);
        return;
    }
    const __m128 s = _mm_set1_ps(scale);
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 2 * half * b;
        Complex* hi = lo + half;
        uint64_t i = 0;
        for (; i + 2 <= half; i += 2) {
            const __m128 t = product(hi + i, w + i);
            __m128 u = _mm_loadu_ps(reinterpret_cast<const float*>(lo + i));
            if (scaled) {
                u = _mm_mul_ps(u, s);
            }
            _mm_storeu_ps(reinterpret_cast<float*>(lo + i), _mm_add_ps(u, t));
            _mm_storeu_ps(reinterpret_cast<float*>(hi + i), _mm_sub_ps(u, t));
        }
        for (; i < half; ++i) {
            butterfly(lo + i, hi + i, w[i], scaled, scale);
        }
    }
}

void radixStage_sse2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work) {
    const uint64_t length = p * m;
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * length;
        uint64_t j = 0;
        // Two columns a step. Every k still sums over ascending l, but the k
        // run inside the l loop, so their sums do not wait on each other.
        for (; j + 2 <= m; j += 2) {
            for (uint64_t k = 0; k < p; ++k) {
                _mm_storeu_ps(reinterpret_cast<float*>(work + 2 * k), _mm_setzero_ps());
            }
            for (uint64_t l = 0; l < p; ++l) {
                const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(block + l * m + j));
                const Complex* row = rows + l * length + j;
                for (uint64_t k = 0; k < p; ++k) {
                    float* sum = reinterpret_cast<float*>(work + 2 * k);
                    const __m128 t = product(x, _mm_loadu_ps(reinterpret_cast<const float*>(row + k * m)));
                    _mm_storeu_ps(sum, _mm_add_ps(_mm_loadu_ps(sum), t));
                }
            }
            for (uint64_t k = 0; k < p; ++k) {
                _mm_storeu_ps(reinterpret_cast<float*>(block + k * m + j),
                              _mm_loadu_ps(reinterpret_cast<const float*>(work + 2 * k)));
            }
        }
        for (; j < m; ++j) {
            radixColumn(block, p, m, j, rows, work);
        }
    }
}

void pointwiseProduct_sse2(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    uint64_t i = 0;
    for (; i + 2 <= count; i += 2) {
        _mm_storeu_ps(reinterpret_cast<float*>(out + i), product(x + i, w + i));
    }
    for (; i < count; ++i) {
        out[i] = mul(x[i], w[i]);
    }
}

namespace {

// One input value (read in place: a broadcast from memory) times 2 coefficients.
inline __m128 dftTerm(const Complex* x, const Complex* row) {
    return product(_mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double*>(x))),
                   _mm_loadu_ps(reinterpret_cast<const float*>(row)));
}
inline __m128 dftTerm(const float* x, const Complex* row) {
    return _mm_mul_ps(_mm_set1_ps(*x), _mm_loadu_ps(reinterpret_cast<const float*>(row)));
}
inline __m128 dftTerm(const short* x, const Complex* row) {
    const float v = *x;
    return dftTerm(&v, row);
}

}  // namespace

// 2 outputs a step; rows are padded, so the last step may run past n and
// keeps only its first lanes.
template <typename T>
void dftBlocks_sse2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm) {
    for (uint64_t b = 0; b < count; b += n) {
        const T* x = in + b;
        Complex* y = out + b;
        for (uint64_t i = 0; i < n; i += 2) {
            uint64_t j = 0;
            __m128 acc = _mm_setzero_ps();
            if (fromFirstTerm) {
                acc = dftTerm(x, matrix + i);
                j = 1;
            }
            for (; j < n; ++j) {
                acc = _mm_add_ps(acc, dftTerm(x + j, matrix + j * stride + i));
            }
            if (i + 2 <= n) {
                _mm_storeu_ps(reinterpret_cast<float*>(y + i), acc);
            } else {
                alignas(16) Complex lanes[2];
                _mm_store_ps(reinterpret_cast<float*>(lanes), acc);
                for (uint64_t q = 0; q < n - i; ++q) {
                    y[i + q] = lanes[q];
                }
            }
        }
    }
}

template void dftBlocks_sse2<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_sse2<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_sse2<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
