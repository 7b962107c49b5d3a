// Block loop shared by the AVX2 activation kernels. Include only from
// *_avx2.cpp files.
#pragma once

#include <immintrin.h>

#include "core/simd/exp_log_avx2.h"
#include "core/simd/line_split_avx2.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace avx2 {

// out[i] = f(in[i]) over [0, count) eight floats at a time, aligned or not,
// then one masked load/store for the 1 to 7 left, so no float outside the
// range is touched: out may be in, or lie apart from it.
template <bool kAligned, class F>
inline void transform_lanes(float* out, const float* in, int count, F f) {
    const auto load = [](const float* p) { return kAligned ? _mm256_load_ps(p) : _mm256_loadu_ps(p); };
    const auto store = [](float* p, __m256 v) { kAligned ? _mm256_store_ps(p, v) : _mm256_storeu_ps(p, v); };
    const int m = count & ~7;
    int i = 0;
    for (; i + 16 <= m; i += 16) {
        const __m256 a = load(in + i);
        const __m256 b = load(in + i + 8);
        store(out + i, f(a));
        store(out + i + 8, f(b));
    }
    for (; i < m; i += 8) {
        store(out + i, f(load(in + i)));
    }
    if (count > m) {
        const __m256i mask = lane_mask(count - m);
        _mm256_maskstore_ps(out + m, mask, f(_mm256_maskload_ps(in + m, mask)));
    }
}

// Applies f in place to aligned data[0, count).
template <class F>
inline void transform(float* data, int count, F f) {
    transform_lanes<true>(data, data, count, f);
}

// The same from in to out at any float addresses, so the same bits as
// transform over a copy.
template <class F>
inline void transform_into(float* out, const float* in, int count, F f) {
    transform_lanes<false>(out, in, count, f);
}

// out[i] = in[i] * f(in[i]), f(in[i]) also to acts where given: unaligned
// loads and stores, the 1 to 7 left as one masked step. With stream_acts the
// whole 64-byte lines of acts are written past the caches (the lines at the
// ends plainly, so that no line is written partly by streaming stores), then
// fenced.
template <class F>
inline void transform_gated(float* out, float* acts, const float* in, int count, F f, bool stream_acts) {
    if (acts && stream_acts) {
        auto masked = [&](int i, int n) {
            const __m256i mask = lane_mask(n);
            const __m256 x = _mm256_maskload_ps(in + i, mask);
            const __m256 a = f(x);
            _mm256_maskstore_ps(acts + i, mask, a);
            _mm256_maskstore_ps(out + i, mask, _mm256_mul_ps(x, a));
        };
        split_at_lines(acts, count, masked, [&](int i) {
            // out's lines come from memory on one thread: asked for ahead.
            Util::prefetch_t0(out + i + kStoreAhead);
            const __m256 x0 = _mm256_loadu_ps(in + i);
            const __m256 x1 = _mm256_loadu_ps(in + i + 8);
            const __m256 a0 = f(x0);
            const __m256 a1 = f(x1);
            _mm256_stream_ps(acts + i, a0);
            _mm256_stream_ps(acts + i + 8, a1);
            _mm256_storeu_ps(out + i, _mm256_mul_ps(x0, a0));
            _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(x1, a1));
        });
        return;
    }
    const int m = count & ~7;
    int i = 0;
    for (; i < m; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        const __m256 a = f(x);
        if (acts) _mm256_storeu_ps(acts + i, a);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(x, a));
    }
    if (count > m) {
        const __m256i mask = lane_mask(count - m);
        const __m256 x = _mm256_maskload_ps(in + m, mask);
        const __m256 a = f(x);
        if (acts) _mm256_maskstore_ps(acts + m, mask, a);
        _mm256_maskstore_ps(out + m, mask, _mm256_mul_ps(x, a));
    }
}

// The selection primitives with the element first: a NaN or an equal pair
// gives the second operand.
inline __m256 vmax(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
inline __m256 vmin(__m256 a, __m256 b) { return _mm256_min_ps(a, b); }

// Lanes of `yes` where mask is set, of `no` elsewhere.
inline __m256 select(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }

}  // namespace avx2
}  // namespace simd
}  // namespace core
}  // namespace tovra
