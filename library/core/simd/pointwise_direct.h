// The register loop of the pointwise direct form, written once over a lane set
// L of the member: 4 output rows by up to kVectors vectors of positions, each
// sum started from the bias and fed in ascending input channel by fused
// multiply-adds on the input rows in place.
//
// A lane set supplies the vector V and mask M types and
//   N, kVectors                  lanes of V; vectors of a full block
//   set1(f), fmadd(a, b, c)
//   load(p), load(m, p)          unaligned; the second reads the masked lanes only
//   store(p, v), store(m, p, v)  unaligned; the second writes the masked lanes only
//   first(n)                     lanes 0 <= j < n (1 <= n <= N)
//   kHeldBias                    the biases stay in vector registers across
//                                blocks (else broadcast at each block)
//   clamp(x, lower, upper)       MIN(MAX(x, lower), upper) (only for the
//                                clamped form)
//   swish(x), hard_swish(x)      the activations' lane-wise forms (only for
//                                the forms that apply them)
//   add(a, b)                    a + b (only for the form with a residual)
// Only the member files include this, each with its own flags.
#pragma once

#include <cstddef>
#include <type_traits>

#include "core/simd/activation.h"
#include "core/simd/pointwise_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace pointwise_direct_detail {

// A streaming store where the lane set has one (p on a whole vector), else
// a plain one.
template <class L>
inline auto stream_lanes(float* p, typename L::V v, int) -> decltype(L::stream(p, v)) {
    return L::stream(p, v);
}
template <class L>
inline void stream_lanes(float* p, typename L::V v, long) {
    L::store(p, v);
}

// V vectors of positions for 4 output rows; with kTail the last vector takes
// the lanes of tail only.
template <class L>
inline typename L::V bias_lanes(const typename L::V* b, int r) {
    return b[r];
}
template <class L>
inline typename L::V bias_lanes(const float* b, int r) {
    return L::set1(b[r]);
}

// B is a vector or a float pointer to the 4 biases. With kResidual the sums
// go out through the residual res (its arrays at dst's element, the rows
// dst_pitch apart), the clamp's bounds read from bounds at each block: held
// across blocks, they left 4 rows by 3 vectors of sums short of registers.
template <class L, int V, bool kTail, bool kClamp, class B, int kChannels = 0,
          RegisterForm kForm = RegisterForm::kNone, bool kResidual = false>
inline void block(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                  const B* b, int rows, typename L::M tail, const ResidualRows* bounds,
                  const ResidualRows* res = nullptr, const float* clamp = nullptr) {
    using Vec = typename L::V;
    constexpr int N = L::N;
    Vec acc[V][4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        const Vec br = bias_lanes<L>(b, r);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[v][r] = br;
    }
    // A reduction of kChannels known here goes unrolled whole, the same
    // multiply-adds in the same order.
    if constexpr (kChannels > 0) {
#pragma GCC unroll 32
        for (int k = 0; k < kChannels; ++k) {
            Vec x[V];
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
                x[v] = kTail && v == V - 1 ? L::load(tail, in + size_t(k) * in_stride + N * v)
                                           : L::load(in + size_t(k) * in_stride + N * v);
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                const Vec wr = L::set1(w[4 * k + r]);
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) acc[v][r] = L::fmadd(x[v], wr, acc[v][r]);
            }
        }
    }
    for (int k = 0; k < (kChannels > 0 ? 0 : channels); ++k, in += in_stride, w += 4) {
        Vec x[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) x[v] = kTail && v == V - 1 ? L::load(tail, in + N * v) : L::load(in + N * v);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const Vec wr = L::set1(w[r]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[v][r] = L::fmadd(x[v], wr, acc[v][r]);
        }
    }
    if constexpr (kClamp) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[v][r] = L::clamp(acc[v][r], L::set1(clamp[0]), L::set1(clamp[1]));
    }
    if constexpr (kForm != RegisterForm::kNone) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
                acc[v][r] = kForm == RegisterForm::kSwish ? L::swish(acc[v][r]) : L::hard_swish(acc[v][r]);
    }
    if constexpr (kResidual) {
        // s = sum + skip (skip + sum with skip_first), then its clamp, as
        // the chained Add and clamp.
        const auto put = [&](float* p, Vec x, bool last) {
            if (kTail && last)
                L::store(tail, p, x);
            else
                L::store(p, x);
        };
        // The unread own output and sums past the caches, where asked.
        const auto stream = [&](float* p, Vec x, bool last) {
            if (kTail && last)
                L::store(tail, p, x);
            else if (res->streams)
                stream_lanes<L>(p, x, 0);
            else
                L::store(p, x);
        };
        const Vec lower = L::set1(bounds->lower), upper = L::set1(bounds->upper);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            if (r >= rows) break;
            const size_t o = size_t(r) * dst_pitch;
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) {
                const bool last = v == V - 1;
                const Vec skip = kTail && last ? L::load(tail, res->skip + o + N * v) : L::load(res->skip + o + N * v);
                const Vec sum = res->skip_first ? L::add(skip, acc[v][r]) : L::add(acc[v][r], skip);
                if (res->own) {
                    if (res->streams_own && !(kTail && last))
                        stream_lanes<L>(dst + o + N * v, acc[v][r], 0);
                    else
                        stream(dst + o + N * v, acc[v][r], last);
                }
                if (res->sums) stream(res->sums + o + N * v, sum, last);
                if (res->clamped) put(res->clamped + o + N * v, L::clamp(sum, lower, upper), last);
            }
        }
        return;
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        if (r >= rows) break;
        float* row = dst + size_t(r) * dst_pitch;
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            if (kTail && v == V - 1)
                L::store(tail, row + N * v, acc[v][r]);
            else
                L::store(row + N * v, acc[v][r]);
        }
    }
}

template <class L, int V, bool kClamp, RegisterForm kForm, class B, bool kResidual = false>
inline void tail_block(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                       const B* b, int rows, int vectors, typename L::M tail, const ResidualRows* bounds,
                       const ResidualRows* res = nullptr, const float* clamp = nullptr) {
    if constexpr (V > 1) {
        if (vectors < V)
            return tail_block<L, V - 1, kClamp, kForm, B, kResidual>(dst, dst_pitch, in, in_stride, w, channels, b,
                                                                    rows, vectors, tail, bounds, res, clamp);
    }
    block<L, V, true, kClamp, B, 0, kForm, kResidual>(dst, dst_pitch, in, in_stride, w, channels, b, rows, tail,
                                                     bounds, res, clamp);
}

// The 4 biases (null: 0) as the member's blocks take them: vectors where
// L holds them in registers, else the floats.
template <class L>
struct RowBiases {
    typename L::V v[4];
    const float* f;
    explicit RowBiases(const float* bias4) {
        static const float kZero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        f = bias4 ? bias4 : kZero;
        if constexpr (L::kHeldBias)
            for (int r = 0; r < 4; ++r) v[r] = L::set1(f[r]);
    }
    auto get() const {
        if constexpr (L::kHeldBias)
            return static_cast<const typename L::V*>(v);
        else
            return f;
    }
};

}  // namespace pointwise_direct_detail

// rows (at most 4) output rows dst_pitch floats apart, count positions each,
// from channels input rows in_stride floats apart; w holds 4 weights per
// input channel, bias4 the 4 biases (null: 0). With kClamp the sums go out
// clamped to clamp[0], clamp[1], with kForm through that lane-wise form. A
// kChannels above 0 is channels, fixed at compile time for the whole blocks.
template <class L, bool kClamp = false, int kChannels = 0, RegisterForm kForm = RegisterForm::kNone>
void pointwise_direct_rows(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                           const float* bias4, int count, int rows, const float* clamp = nullptr) {
    using namespace pointwise_direct_detail;
    constexpr int N = L::N, K = L::kVectors;
    const RowBiases<L> biases(bias4);
    const auto* b = biases.get();
    // The bounds are read again at each block, past the stores that may
    // alias them: held across blocks, they left the sums short of registers.
    int p = 0;
    for (; p + K * N <= count; p += K * N)
        block<L, K, false, kClamp, std::remove_pointer_t<decltype(b)>, kChannels, kForm>(
            dst + p, dst_pitch, in + p, in_stride, w, channels, b, rows, L::first(N), nullptr, nullptr, clamp);
    const int rest = count - p;
    if (rest <= 0) return;
    const int vectors = (rest + N - 1) / N;
    tail_block<L, K, kClamp, kForm>(dst + p, dst_pitch, in + p, in_stride, w, channels, b, rows, vectors,
                             L::first(rest - (vectors - 1) * N), nullptr, nullptr, clamp);
}

namespace pointwise_direct_detail {

// Two full groups of 4 rows (weights w0 and w1, biases b0 and b1) over V
// vectors of positions: each input vector is loaded once for 8 rows.
template <class L, int V>
inline void pair_block(float* dst, int dst_pitch, const float* in, int in_stride, const float* w0, const float* w1,
                       int channels, const float* b0, const float* b1) {
    using Vec = typename L::V;
    constexpr int N = L::N;
    Vec acc[V][8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const Vec br = L::set1(r < 4 ? b0[r] : b1[r - 4]);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[v][r] = br;
    }
    for (int k = 0; k < channels; ++k) {
        Vec x[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) x[v] = L::load(in + size_t(k) * in_stride + N * v);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) {
            const Vec wr = L::set1(r < 4 ? w0[4 * k + r] : w1[4 * k + r - 4]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[v][r] = L::fmadd(x[v], wr, acc[v][r]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) L::store(dst + size_t(r) * dst_pitch + N * v, acc[v][r]);
}

}  // namespace pointwise_direct_detail

// 8 output rows (two full groups of 4: weights w0 and w1, biases bias0 and
// bias1, null: 0) over count positions, kVectors vectors a block, as
// pointwise_direct_rows gives each group: the same sums in the same order.
template <class L, int kVectors>
void pointwise_direct_pair(float* dst, int dst_pitch, const float* in, int in_stride, const float* w0,
                           const float* w1, int channels, const float* bias0, const float* bias1, int count) {
    using namespace pointwise_direct_detail;
    static const float kZero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float* b0 = bias0 ? bias0 : kZero;
    const float* b1 = bias1 ? bias1 : kZero;
    constexpr int N = L::N;
    int p = 0;
    for (; p + kVectors * N <= count; p += kVectors * N)
        pair_block<L, kVectors>(dst + p, dst_pitch, in + p, in_stride, w0, w1, channels, b0, b1);
    if (p >= count) return;
    pointwise_direct_rows<L>(dst + p, dst_pitch, in + p, in_stride, w0, channels, bias0, count - p, 4);
    pointwise_direct_rows<L>(dst + p + size_t(4) * dst_pitch, dst_pitch, in + p, in_stride, w1, channels, bias1,
                             count - p, 4);
}

namespace pointwise_direct_detail {

// The residual's sums in blocks of K vectors of positions.
template <class L, int kChannels, int K>
void residual_blocks(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                     const float* bias4, int count, int rows, const ResidualRows& res) {
    constexpr int N = L::N;
    const RowBiases<L> biases(bias4);
    const auto* b = biases.get();
    using B = std::remove_pointer_t<decltype(b)>;
    int p = 0;
    for (; p + K * N <= count; p += K * N) {
        const ResidualRows at{res.skip + p, res.sums ? res.sums + p : nullptr, res.clamped ? res.clamped + p : nullptr,
                              res.lower,    res.upper, res.own, res.skip_first, res.streams, res.streams_own};
        block<L, K, false, false, B, kChannels, RegisterForm::kNone, true>(dst + p, dst_pitch, in + p, in_stride, w,
                                                                           channels, b, rows, L::first(N), &res,
                                                                           &at);
    }
    const int rest = count - p;
    if (rest <= 0) return;
    const int vectors = (rest + N - 1) / N;
    const ResidualRows at{res.skip + p, res.sums ? res.sums + p : nullptr, res.clamped ? res.clamped + p : nullptr,
                          res.lower,    res.upper, res.own, res.skip_first, res.streams, res.streams_own};
    tail_block<L, K, false, RegisterForm::kNone, B, true>(dst + p, dst_pitch, in + p, in_stride, w, channels, b, rows,
                                                         vectors, L::first(rest - (vectors - 1) * N), &res, &at);
}

}  // namespace pointwise_direct_detail

// The same sums (kChannels as above), going out through the chain's residual
// res, whose arrays start at dst's element, the rows dst_pitch floats apart.
// Streamed rows go in blocks of one 64-byte line each where the member's
// blocks are no whole lines, so that each block's streaming stores fill
// whole lines (8 threads, capped at AVX2, RegNetX-400MF's 32 -> 32 on 56x56
// with Add + ReLU in blocks of 3 vectors of 8: 25 -> 37.5 us).
template <class L, int kChannels = 0>
void pointwise_direct_rows_residual(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                    int channels, const float* bias4, int count, int rows, const ResidualRows& res) {
    using namespace pointwise_direct_detail;
    constexpr int K = L::kVectors;
    constexpr int kLine = 64 / int(sizeof(float)) / L::N;
    if constexpr (kLine >= 1 && kLine < K && (K * L::N * int(sizeof(float))) % 64 != 0) {
        if (res.streams || res.streams_own)
            return residual_blocks<L, kChannels, kLine>(dst, dst_pitch, in, in_stride, w, channels, bias4, count,
                                                        rows, res);
    }
    residual_blocks<L, kChannels, K>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows, res);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
