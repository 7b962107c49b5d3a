// The vector kernel bodies every width shares, over a Lanes type of the
// including file: its register V holding `count` complex values, loads and
// stores, lane-wise float arithmetic, the complex product and a broadcast of
// one complex value. Include only from the per-instruction-set files, after
// any pragma that governs their arithmetic; the anonymous namespace keeps
// each file's copy compiled with that file's flags.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {
namespace {

// Blocks of 2·half values, half at least a register: full registers, then
// the portable butterfly for the rest of each block.
template <class L>
void radix2Blocks(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    const typename L::V s = L::set1(scale);
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 2 * half * b;
        Complex* hi = lo + half;
        uint64_t i = 0;
        for (; i + L::count <= half; i += L::count) {
            const typename L::V t = L::product(L::load(hi + i), L::load(w + i));
            typename L::V u = L::load(lo + i);
            if (scaled) {
                u = L::mul(u, s);
            }
            L::store(lo + i, L::add(u, t));
            L::store(hi + i, L::sub(u, t));
        }
        for (; i < half; ++i) {
            butterfly(lo + i, hi + i, w[i], scaled, scale);
        }
    }
}

template <class L>
void pointwiseProducts(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    uint64_t i = 0;
    for (; i + L::count <= count; i += L::count) {
        L::store(out + i, L::product(L::load(x + i), L::load(w + i)));
    }
    for (; i < count; ++i) {
        out[i] = mul(x[i], w[i]);
    }
}

// One input value (read in place: a broadcast from memory) times a register
// of coefficients; a real value scales both parts.
template <class L>
typename L::V dftTerm(const Complex* x, const Complex* row) {
    return L::product(L::broadcast(x), L::load(row));
}
template <class L>
typename L::V dftTerm(const float* x, const Complex* row) {
    return L::mul(L::set1(*x), L::load(row));
}
template <class L>
typename L::V dftTerm(const short* x, const Complex* row) {
    const float v = *x;
    return dftTerm<L>(&v, row);
}

// A register of outputs a step; rows are padded, so the last step may run
// past n and keeps only its first lanes.
template <class L, typename T>
void dftRows(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
             bool fromFirstTerm) {
    for (uint64_t b = 0; b < count; b += n) {
        const T* x = in + b;
        Complex* y = out + b;
        for (uint64_t i = 0; i < n; i += L::count) {
            uint64_t j = 0;
            typename L::V acc = L::zero();
            if (fromFirstTerm) {
                acc = dftTerm<L>(x, matrix + i);
                j = 1;
            }
            for (; j < n; ++j) {
                acc = L::add(acc, dftTerm<L>(x + j, matrix + j * stride + i));
            }
            if (i + L::count <= n) {
                L::store(y + i, acc);
            } else {
                alignas(sizeof(typename L::V)) Complex lanes[L::count];
                L::storeAligned(lanes, acc);
                for (uint64_t q = 0; q < n - i; ++q) {
                    y[i + q] = lanes[q];
                }
            }
        }
    }
}

// Half length 1: two blocks (lo0 hi0 | lo1 hi1) a step, by one twiddle;
// Product is the file's two-value product of two arrays.
template <__m128 (*Product)(const Complex*, const Complex*)>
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
        const __m128 t = Product(hi, pair);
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
template <__m128 (*Product)(const Complex*, const Complex*)>
void halfTwo(Complex* data, uint64_t blocks, const Complex* w, bool scaled, float scale) {
    const __m128 s = _mm_set1_ps(scale);
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 4 * b;
        const __m128 t = Product(lo + 2, w);
        __m128 u = _mm_loadu_ps(reinterpret_cast<const float*>(lo));
        if (scaled) {
            u = _mm_mul_ps(u, s);
        }
        _mm_storeu_ps(reinterpret_cast<float*>(lo), _mm_add_ps(u, t));
        _mm_storeu_ps(reinterpret_cast<float*>(lo + 2), _mm_sub_ps(u, t));
    }
}

}  // namespace
}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
