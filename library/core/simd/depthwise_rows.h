// The row form of the depthwise kernels, written once over a lane set L of
// the member (8 lanes on AVX2, 16 on AVX-512).
//
// Each plane is first copied into a zero-bordered scratch plane that holds
// every input position any lane of any block reads, so that the blocks read
// whole vectors without a test. At stride 2 each scratch row may hold the even
// columns, then the odd ones (split rows), so that every tap is one plain load
// instead of two and a permutation. A block of R output rows by U vectors of
// L::N columns keeps R * U running sums in registers; the bias is added to the
// block, which is stored through masks that end at the row. The fused
// activation runs over finished planes (depthwise_activate).
//
// Every output is the sum of its taps in row-major kernel order, each added by
// a fused multiply-add, then the bias; on the 3x3 stride-2 path one sum per
// kernel column over the kernel rows 0, 2, 1, the three added in the member's
// order. Outside positions read 0.0.
//
// A lane set supplies the vector V and mask M types and
//   N                            lanes of V
//   kColumnOrder                 0: (S0 + S1) + S2, 1: (S0 + S2) + S1
//   mask(first, last)            lanes first <= j < last (both within [0, N])
//   bits(b)                      the lanes j whose bit j of b is set
//   zero(), set1(f), fmadd(a, b, c), mul(a, b), add(a, b)
//   load(p)                      N floats, unaligned
//   load(m, p)                   the masked lanes of p, 0.0 elsewhere
//   even(a, b)                   a[0], a[2], ..., b[0], b[2], ...
//   odd(a, b)                    a[1], a[3], ..., b[1], b[3], ...
//   gather(p, step)              p[j * step]
//   store(p, v), store(m, p, v)  unaligned; the second only the masked lanes
//   store_aligned(p, v)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/simd/activation.h"
#include "core/simd/stream_prefetch.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// One plane of a depthwise convolution, as the row form reads it.
struct DepthwisePlane {
    const float* src;
    float* dst;
    const float* weights;  // kh * kw, row-major
    const float* bias;     // null without bias
    int in_h, in_w, in_pitch;
    int out_h, out_w, out_pitch;
    int kh, kw, sh, sw, dh, dw, pad_top, pad_left;
    bool k3s2d1;
    // The fused activation, applied per block where the planes are read in
    // place (depthwise_in_place); null elsewhere.
    const ActivationNormal* activation = nullptr;
    // A fused activation that is MIN(MAX(x, lower), upper), applied in
    // registers before the stores (depthwise_stores_clamp); activation is
    // then null.
    bool clamps = false;
    float lower = 0.0f, upper = 0.0f;
    // A fused activation of one of the lane-wise forms, applied in registers
    // before the stores of the same forms (depthwise_stores_form); activation
    // is then null.
    RegisterForm form = RegisterForm::kNone;
    // Whether the input may come from memory: the stride-2 strips fetch
    // its rows ahead only then.
    bool fetch = true;
    // Whether the 3x3 stride-2 strips that fetch ahead keep their loads in
    // registers (on one thread); without the fetch they always do.
    bool keep = false;
    // Whether the sliding rows of 8 lanes store past the caches (the walk
    // ends its range with a store fence).
    bool stream = false;
    // Whether the sliding rows and the strips of planes within the distance
    // of the fetch ahead fetch their output lines for writing, as they fetch
    // their input: on one thread.
    bool fetch_out = false;
    // Whether the fetch ahead of the input rows takes them as not read again,
    // so that they do not push the output and the weights out of the second
    // level: on one thread.
    bool last_read = false;
};

// Lane sets with a two-source permutation by an index vector.
template <class L, class = void>
struct has_permute2 : std::false_type {};
template <class L>
struct has_permute2<L, std::void_t<decltype(L::permute2(L::zero(), typename L::I(), L::zero()))>> : std::true_type {};
// Lane sets with a blend and a merging load by mask.
template <class L, class = void>
struct has_blend : std::false_type {};
template <class L>
struct has_blend<L, std::void_t<decltype(L::blend(typename L::M(), L::zero(), L::zero()))>> : std::true_type {};
// Lane sets with a multiply-add that keeps the sum in the lanes off a mask.
template <class L, class = void>
struct has_mask_fmadd : std::false_type {};
template <class L>
struct has_mask_fmadd<L, std::void_t<decltype(&L::mask_fmadd)>> : std::true_type {};

// Lane sets with MIN(MAX(x, lower), upper) in registers.
template <class L, class = void>
struct has_clamp : std::false_type {};
template <class L>
struct has_clamp<L, std::void_t<decltype(L::clamp(L::zero(), L::zero(), L::zero()))>> : std::true_type {};
// Lane sets with MAX(x, lower) alone in registers (clamp_low).
template <class L, class = void>
struct has_clamp_low : std::false_type {};
template <class L>
struct has_clamp_low<L, std::void_t<decltype(L::clamp_low(L::zero(), L::zero()))>> : std::true_type {};

// Lane sets with the activations' lane-wise forms (swish, hard_swish) in
// registers, with the bits of the activation's pass.
template <class L, class = void>
struct has_register_forms : std::false_type {};
template <class L>
struct has_register_forms<L, std::void_t<decltype(L::swish(L::zero())), decltype(L::hard_swish(L::zero()))>>
    : std::true_type {};

// What the stores of a form apply to the sums in registers; kLow: the
// clamp's MAX alone, where its MIN keeps every bit (see with_store_clamps).
enum class StoreAct { kNone, kClamp, kLow, kSwish, kHardSwish };

template <class L, StoreAct A>
inline __attribute__((always_inline)) typename L::V store_act(typename L::V v, typename L::V lower,
                                                              typename L::V upper) {
    if constexpr (A == StoreAct::kClamp) {
        return L::clamp(v, lower, upper);
    } else if constexpr (A == StoreAct::kLow) {
        (void)upper;
        return L::clamp_low(v, lower);
    } else if constexpr (A == StoreAct::kSwish) {
        return L::swish(v);
    } else if constexpr (A == StoreAct::kHardSwish) {
        return L::hard_swish(v);
    } else {
        (void)lower, (void)upper;
        return v;
    }
}

// Calls f with the StoreAct (as a std::integral_constant) of the plane's
// clamps or lane-wise form where the lane set takes it in registers, else
// with kNone. A clamp whose upper bound is +inf (ReLU) over a lower one that
// is a number is its MAX alone (kLow): the MAX never leaves a NaN for the
// MIN to turn into the bound, and the MIN of anything else with +inf is
// itself. The MIN was one of about 22 vector operations an output vector of
// the 3x3 stride-2 strips (1 thread, ReLU, input in the last-level cache,
// median of 3, 2 rounds, us, AVX2: 3x3 s2 64@112 71.5 / 72.0 -> 69.4 / 69.2,
// 5x5 s2 72@56 46.3 / 46.5 -> 39.0 / 38.9, 3x3 s1 32@112 93.8 / 93.3 ->
// 90.5 / 91.3; AVX-512: 3x3 s1 288@14 7.84 / 7.86 -> 7.53 / 7.55).
template <class L, class F>
void with_store_clamps(const DepthwisePlane& p, F&& f) {
    using None = std::integral_constant<StoreAct, StoreAct::kNone>;
    if constexpr (has_clamp<L>::value) {
        if constexpr (has_clamp_low<L>::value) {
            if (p.clamps && p.upper == std::numeric_limits<float>::infinity() && !std::isnan(p.lower))
                return f(std::integral_constant<StoreAct, StoreAct::kLow>());
        }
        if (p.clamps) return f(std::integral_constant<StoreAct, StoreAct::kClamp>());
    }
    if constexpr (has_register_forms<L>::value) {
        if (p.form == RegisterForm::kSwish) return f(std::integral_constant<StoreAct, StoreAct::kSwish>());
        if (p.form == RegisterForm::kHardSwish) return f(std::integral_constant<StoreAct, StoreAct::kHardSwish>());
    }
    f(None());
}

// Lane sets whose masked stores are slow, with plain stores of a vector's
// lanes from 0 or N / 2 on.
template <class L, class = void>
struct has_store_part : std::false_type {};
template <class L>
struct has_store_part<L, std::void_t<decltype(L::store_part(nullptr, L::zero(), 0, 0))>> : std::true_type {};

namespace depthwise_rows_detail {

// Lanes first <= j < last of v to p[j]; m holds those lanes. first is 0 or
// N / 2.
template <class L>
inline __attribute__((always_inline)) void store_lanes(float* p, typename L::V v, typename L::M m, int first,
                                                       int last) {
    if constexpr (has_store_part<L>::value) {
        L::store_part(p, v, first, last);
    } else {
        L::store(m, p, v);
    }
}

// Orders the stores past the caches before those that follow.
inline void depthwise_store_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Lanes first <= j < last of v to p[j], past the caches.
template <class L>
inline __attribute__((always_inline)) void stream_lanes(float* p, typename L::V v, int first, int last) {
    alignas(64) float lanes[L::N];
    L::store(lanes, v);
    for (int j = first; j < last; ++j) {
#if defined(__SSE2__)
        int bits;
        std::memcpy(&bits, lanes + j, sizeof(bits));
        _mm_stream_si32(reinterpret_cast<int*>(p + j), bits);
#else
        p[j] = lanes[j];
#endif
    }
}

}  // namespace depthwise_rows_detail

// The zero-bordered copy of an input plane: padded row 0 is input row
// -pad_top, padded column 0 input column -pad_left. In split rows padded
// column x of a row is at x / 2, or at half + x / 2 when x is odd.
struct DepthwisePadded {
    int rows, pitch;          // floats of the scratch plane: rows * pitch
    int copy_rows, copy_cols;  // input rows and columns that are read
    int half;                 // split rows: floats of the even columns; else 0
};

// Blocks are at most this many output rows and vectors of columns.
constexpr int kDepthwiseBlockRows = 8;
constexpr int kDepthwiseBlockVectors = 4;

// The forms that read their planes front to back fetch into the first-level
// cache the lines this many bytes past the span they read: the network's
// depthwise inputs were just written by streaming stores and sit in memory,
// and the hardware's streams stop at each page. In mobilenet_v2, 1 thread:
// 3x3 s1 144@56 355-375 -> 300-305 us; on the bench, input in memory, 3x3
// s2 96@112 625-700 -> 497-549 us (4096 bytes on: 571).
constexpr ptrdiff_t kDepthwisePrefetchBytes = 8192;

// On lane sets of 8 the 3x3 stride-2 strips take bands of this many bytes,
// twice kDepthwiseStride2Band3Bytes, and the strips of stride2_strip_k3_up
// fetch their rows as far ahead (1 thread, AVX2, in the network, one binary
// switching process by process, per-layer medians, paired, order
// alternated, us: MobileNetV2's 96 on 112x112 125.5-130 -> 114-116.5 (15 of
// 16 and 16 of 16 faster), its 144 on 56x56 54-55 -> 52-53 (12 of 16);
// EfficientNet-B0's 96 on 112x112 201.5 -> 190 (11 of 12)). Either alone:
// bands of 16384 even, the fetch 16384 on +9.5, 4096 on +16.
constexpr int kDepthwiseStride2Band3Bytes8 = 16384;

// On lane sets of 8 the strips of stride2_strip_k3_up own their output
// lines this many bytes ahead of the stores (1 thread, AVX2, ReLU, median of
// 3, 2 rounds, input from the last-level cache, us: 48@112 54.0 / 56.4 ->
// 51.3 / 51.1, 96@112 109.3 / 109.2 -> 99.3 / 101.3, 144@56 45.9 / 46.1 ->
// 44.2 / 44.4; 1024 and 2048 on or 8192 even or lost). On lane sets of 16,
// in the network, it was even or lost (MNASNet-1.0's 48 on 112x112 29.0 ->
// 30.0 us, 2 of 12).
constexpr int kDepthwiseStride2Out3Bytes = 4096;

// Fetches into L1 the lines to be written whose first byte lies ahead bytes
// past floats [at, at + floats) of base, as prefetch_span_ahead reads.
inline __attribute__((always_inline)) void prefetch_span_for_write(float* base, ptrdiff_t at, ptrdiff_t floats, ptrdiff_t ahead) {
    prefetch_span_ahead(base, at, floats, ahead);
}

// Whether a plane of stride 2 is copied in split rows: on the bench they win
// for kernels other than 3x3 (5x5 144@56: 0.34 -> 0.26 ms) and, with 16
// lanes, for 3x3 too (144@56: 0.178 -> 0.165 ms); the 3x3 kernel on 8 lanes
// loses (192@28: 0.056 -> 0.072 ms) and keeps whole rows.
inline bool depthwise_split_rows(int lanes, int sw, bool k3s2d1) { return sw == 2 && (!k3s2d1 || lanes >= 16); }

inline DepthwisePadded depthwise_padded(int lanes, int in_h, int in_w, int out_h, int out_w, int kh, int kw, int sh,
                                        int sw, int dh, int dw, int pad_top, int pad_left, bool split) {
    // Blocks run past the output's edge to whole blocks: their inputs exist
    // too (as zeros), their values are not stored.
    const int64_t rows_out = int64_t(out_h) + kDepthwiseBlockRows - 1;
    const int64_t block = int64_t(lanes) * kDepthwiseBlockVectors;
    const int64_t cols_out = (int64_t(out_w) + block - 1) / block * block;
    const int64_t rows = (rows_out - 1) * sh + int64_t(kh - 1) * dh + 1;
    // Split rows: each half holds N consecutive values from every vector's
    // first column of a tap on. Whole rows at stride 2 read both halves of 2N
    // floats from each vector's first column.
    const int64_t half = split ? (cols_out + int64_t(kw - 1) * dw / 2 + lanes - 1) / lanes * lanes : 0;
    const int64_t cols = split     ? 2 * half
                         : sw == 1 ? cols_out + int64_t(kw - 1) * dw
                         : sw == 2 ? 2 * cols_out + int64_t(kw - 1) * dw
                                   : (cols_out - 1) * sw + int64_t(kw - 1) * dw + 1;
    DepthwisePadded p{0, 0, 0, 0, 0};
    // A plane too large for scratch (or for int offsets) keeps the tile walk.
    const int64_t pitch = (cols + lanes - 1) / lanes * lanes;
    if (rows <= 0 || pitch <= 0 || rows * pitch > (int64_t(1) << 28)) return p;
    p.rows = int(rows);
    p.pitch = int(pitch);
    p.copy_rows = int(std::max<int64_t>(0, std::min<int64_t>(in_h, rows - pad_top)));
    p.copy_cols = int(std::max<int64_t>(0, std::min<int64_t>(in_w, pitch - pad_left)));
    p.half = int(half);
    return p;
}

// Scratch floats of one plane; 0 when the plane is too large for the form.
inline size_t depthwise_padded_floats(const DepthwisePadded& p) { return size_t(p.rows) * size_t(p.pitch); }

namespace depthwise_rows_detail {

#define TOVRA_DEPTHWISE_INLINE inline __attribute__((always_inline))
// The lambdas of a strip step, inlined so that their sums stay in registers.
#define TOVRA_DEPTHWISE_INLINE_LAMBDA __attribute__((always_inline))
// The block loops run over R, U or 3: unrolled, so that the sums stay in
// registers.
#define TOVRA_DEPTHWISE_UNROLL _Pragma("GCC unroll 16")

// The column steps of the blocks: 1, 2, split rows of stride 2, or any other.
constexpr int kStepAny = 0, kStepSplit = -2;

// N lanes from p: columns p[j * step] (SW 1, 2, or kStepAny for any step).
template <class L, int SW>
TOVRA_DEPTHWISE_INLINE typename L::V columns(const float* p, int step) {
    if (SW == 1) return L::load(p);
    if (SW == 2) return L::even(L::load(p), L::load(p + L::N));
    return L::gather(p, step);
}

template <class L, int R, int U>
TOVRA_DEPTHWISE_INLINE void finish_block(const DepthwisePlane& p, typename L::V (&acc)[R][U], int oy, int ox);

// The scratch value of padded column 2 * ox + x of a split row.
TOVRA_DEPTHWISE_INLINE const float* stride2_column(const float* row, int half, int ox, int x) {
    return row + ((x & 1) ? half : 0) + ox + (x >> 1);
}

template <class L, int R, int U, int SW>
TOVRA_DEPTHWISE_INLINE void block(const DepthwisePlane& p, const float* padded, int pitch, int half, int oy, int ox) {
    using V = typename L::V;
    constexpr int N = L::N;
    const int sw = SW == kStepAny ? p.sw : SW == kStepSplit ? 2 : SW;
    V acc[R][U];
    if (p.k3s2d1) {
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r) {
            const float* top = padded + ptrdiff_t(oy + r) * 2 * pitch;
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                V s[3];
                TOVRA_DEPTHWISE_UNROLL
                for (int kx = 0; kx < 3; ++kx) {
                    // The three kernel rows of column kx.
                    V x[3];
                    if constexpr (SW == kStepSplit) {
                        const float* q = stride2_column(top, half, ox + u * N, kx);
                        TOVRA_DEPTHWISE_UNROLL
                        for (int ky = 0; ky < 3; ++ky) x[ky] = L::load(q + ky * pitch);
                    } else {
                        const float* q = top + ptrdiff_t(ox) * 2 + u * 2 * N + kx;
                        TOVRA_DEPTHWISE_UNROLL
                        for (int ky = 0; ky < 3; ++ky) x[ky] = columns<L, 2>(q + ky * pitch, 2);
                    }
                    s[kx] = L::fmadd(x[1], L::set1(p.weights[3 + kx]),
                                     L::fmadd(x[2], L::set1(p.weights[6 + kx]), L::mul(x[0], L::set1(p.weights[kx]))));
                }
                acc[r][u] = L::kColumnOrder == 0 ? L::add(L::add(s[0], s[1]), s[2]) : L::add(L::add(s[0], s[2]), s[1]);
            }
        }
    } else {
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) acc[r][u] = L::zero();
        for (int ky = 0; ky < p.kh; ++ky) {
            const float* row = padded + ptrdiff_t(ky) * p.dh * pitch;
            for (int kx = 0; kx < p.kw; ++kx) {
                const V w = L::set1(p.weights[ky * p.kw + kx]);
                if constexpr (SW == kStepSplit) {
                    const float* q = stride2_column(row, half, ox, kx * p.dw);
                    TOVRA_DEPTHWISE_UNROLL
                    for (int r = 0; r < R; ++r)
                        TOVRA_DEPTHWISE_UNROLL
                        for (int u = 0; u < U; ++u)
                            acc[r][u] = L::fmadd(L::load(q + ptrdiff_t(oy + r) * p.sh * pitch + u * N), w, acc[r][u]);
                } else {
                    const float* q = row + ptrdiff_t(ox) * sw + kx * p.dw;
                    TOVRA_DEPTHWISE_UNROLL
                    for (int r = 0; r < R; ++r)
                        TOVRA_DEPTHWISE_UNROLL
                        for (int u = 0; u < U; ++u)
                            acc[r][u] = L::fmadd(
                                columns<L, SW>(q + ptrdiff_t(oy + r) * p.sh * pitch + u * N * sw, sw), w, acc[r][u]);
                }
            }
        }
    }
    finish_block<L, R, U>(p, acc, oy, ox);
}

// Bias, the activation of the in-place blocks and the stores of a block's sums.
template <class L, int R, int U>
TOVRA_DEPTHWISE_INLINE void finish_block(const DepthwisePlane& p, typename L::V (&acc)[R][U], int oy, int ox) {
    using V = typename L::V;
    constexpr int N = L::N;
    if (p.bias) {
        const V b = L::set1(*p.bias);
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) acc[r][u] = L::add(acc[r][u], b);
    }
    const int rows = std::min(R, p.out_h - oy);
    if (p.activation) {
        // The activation wants aligned data: the block's rows go through it
        // in one call, past-the-end lanes included (they are dropped).
        alignas(64) float buffer[R * U * N];
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) L::store_aligned(buffer + (r * U + u) * N, acc[r][u]);
        p.activation->run(buffer, rows * U * N);
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) acc[r][u] = L::load(buffer + (r * U + u) * N);
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int r = 0; r < R; ++r) {
        if (r >= rows) break;
        float* out = p.dst + ptrdiff_t(oy + r) * p.out_pitch + ox;
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            const int cols = p.out_w - (ox + u * N);
            if (cols >= N) {
                L::store(out + u * N, acc[r][u]);
            } else {
                if (cols > 0) store_lanes<L>(out + u * N, acc[r][u], L::mask(0, cols), 0, cols);
                break;
            }
        }
    }
}

template <class L, int R, int U, int SW>
void plane_in_blocks(const DepthwisePlane& p, const float* padded, int pitch, int half) {
    for (int oy = 0; oy < p.out_h; oy += R)
        for (int ox = 0; ox < p.out_w; ox += U * L::N) block<L, R, U, SW>(p, padded, pitch, half, oy, ox);
}

// The 3x3 stride-2 block read straight from the input plane: lanes and rows
// outside it read 0.0 through masks and null rows, as from the zero border of
// the copy, so the sums are the same.
template <class L, int R, int U>
TOVRA_DEPTHWISE_INLINE void block_k3s2_in_place(const DepthwisePlane& p, int oy, int ox) {
    using V = typename L::V;
    using M = typename L::M;
    constexpr int N = L::N;
    // Masks of the two halves of each kernel column's 2N floats.
    M lo[U][3], hi[U][3];
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u)
        TOVRA_DEPTHWISE_UNROLL
        for (int kx = 0; kx < 3; ++kx) {
            const int col = 2 * (ox + u * N) - p.pad_left + kx;
            lo[u][kx] = L::mask(std::min(N, std::max(0, -col)), std::max(0, std::min(N, p.in_w - col)));
            hi[u][kx] = L::mask(std::min(N, std::max(0, -col - N)), std::max(0, std::min(N, p.in_w - col - N)));
        }
    V acc[R][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int r = 0; r < R; ++r) {
        const int y0 = 2 * (oy + r) - p.pad_top;
        const float* row[3];
        TOVRA_DEPTHWISE_UNROLL
        for (int ky = 0; ky < 3; ++ky)
            row[ky] = y0 + ky >= 0 && y0 + ky < p.in_h ? p.src + ptrdiff_t(y0 + ky) * p.in_pitch : nullptr;
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            V s[3];
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx) {
                const ptrdiff_t col = 2 * (ox + u * N) - p.pad_left + kx;
                V x[3];
                TOVRA_DEPTHWISE_UNROLL
                for (int ky = 0; ky < 3; ++ky)
                    x[ky] = row[ky] ? L::even(L::load(lo[u][kx], row[ky] + col), L::load(hi[u][kx], row[ky] + col + N))
                                    : L::zero();
                s[kx] = L::fmadd(x[1], L::set1(p.weights[3 + kx]),
                                 L::fmadd(x[2], L::set1(p.weights[6 + kx]), L::mul(x[0], L::set1(p.weights[kx]))));
            }
            acc[r][u] = L::kColumnOrder == 0 ? L::add(L::add(s[0], s[1]), s[2]) : L::add(L::add(s[0], s[2]), s[1]);
        }
    }
    finish_block<L, R, U>(p, acc, oy, ox);
}

template <class L, int R, int U>
void plane_k3s2_in_place(const DepthwisePlane& p) {
    for (int oy = 0; oy < p.out_h; oy += R)
        for (int ox = 0; ox < p.out_w; ox += U * L::N) block_k3s2_in_place<L, R, U>(p, oy, ox);
}

template <class L, int SW>
void plane_by_width(const DepthwisePlane& p, const float* padded, int pitch, int half) {
    // Eight independent sums per block, enough to cover the latency of the
    // multiply-adds: two rows of four vectors, four rows of two, or eight
    // rows of one, by the vectors a row needs.
    const int vectors = (p.out_w + L::N - 1) / L::N;
    if (vectors >= 3) {
        plane_in_blocks<L, 2, 4, SW>(p, padded, pitch, half);
    } else if (vectors == 2) {
        plane_in_blocks<L, 4, 2, SW>(p, padded, pitch, half);
    } else {
        plane_in_blocks<L, 8, 1, SW>(p, padded, pitch, half);
    }
}

// The input rows of p into scratch in split rows, each split into its even
// and odd padded columns: 2N input columns give one vector of each.
template <class L>
void copy_split(const DepthwisePlane& p, const DepthwisePadded& pad, float* scratch) {
    using M = typename L::M;
    constexpr int N = L::N;
    // Vector k of a row holds padded columns 2 * (j0 + k * N) on, input column
    // x0 + 2 * k * N on, the first reaching input column 0 or -1.
    const int j0 = p.pad_left / 2, x0 = 2 * j0 - p.pad_left;
    const int count = std::max(0, std::min((pad.half - j0 + N - 1) / N, (pad.copy_cols - x0 + 2 * N - 1) / (2 * N)));
    // The lanes each vector reads (the others read 0.0 and touch no memory)
    // and stores, the same on every row; kept for the first vectors.
    struct Piece {
        M a, b, store;
        int lanes;
        bool whole;
    };
    auto piece = [&](int k) {
        const int x = x0 + 2 * k * N, lanes = std::min(N, pad.half - (j0 + k * N));
        const int a_last = std::max(0, std::min(N, pad.copy_cols - x));
        const int b_last = std::max(0, std::min(N, pad.copy_cols - x - N));
        return Piece{L::mask(std::min(N, std::max(0, -x)), a_last), L::mask(0, b_last), L::mask(0, lanes), lanes,
                     x >= 0 && b_last == N && lanes == N};
    };
    constexpr int kKept = 8;
    Piece kept[kKept];
    for (int k = 0; k < std::min(count, kKept); ++k) kept[k] = piece(k);
    for (int y = 0; y < pad.copy_rows; ++y) {
        float* even = scratch + ptrdiff_t(y + p.pad_top) * pad.pitch + j0;
        float* odd = even + pad.half;
        const float* from = p.src + ptrdiff_t(y) * p.in_pitch + x0;
        for (int k = 0; k < count; ++k) {
            const Piece c = k < kKept ? kept[k] : piece(k);
            const float* q = from + 2 * k * N;
            if (c.whole) {
                const typename L::V a = L::load(q), b = L::load(q + N);
                L::store(even + k * N, L::even(a, b));
                L::store(odd + k * N, L::odd(a, b));
            } else {
                const typename L::V a = L::load(c.a, q), b = L::load(c.b, q + N);
                store_lanes<L>(even + k * N, L::even(a, b), c.store, 0, c.lanes);
                store_lanes<L>(odd + k * N, L::odd(a, b), c.store, 0, c.lanes);
            }
        }
    }
}

}  // namespace depthwise_rows_detail

// The activation in place over rows output rows of width floats, pitch floats
// apart (one run when pitch is width), from the first position on a vector
// boundary of the activation's alignment; the positions before it go through
// an aligned buffer.
inline void depthwise_activate(const ActivationNormal& activation, float* dst, int rows, int width, int pitch) {
    constexpr int kAlign = 16;  // floats: 64 bytes
    const int run = pitch == width ? rows * width : width;
    const int runs = pitch == width ? (rows > 0 ? 1 : 0) : rows;
    for (int r = 0; r < runs; ++r) {
        float* row = dst + ptrdiff_t(r) * pitch;
        const int head = std::min<int>(run, int((kAlign - (reinterpret_cast<uintptr_t>(row) / sizeof(float)) %
                                                             kAlign) % kAlign));
        if (head > 0) {
            alignas(64) float buffer[kAlign];
            std::memcpy(buffer, row, sizeof(float) * size_t(head));
            activation.run(buffer, head);
            std::memcpy(row, buffer, sizeof(float) * size_t(head));
        }
        if (run > head) activation.run(row + head, run - head);
    }
}

// The flat form of stride-1 planes whose output rows are as wide as the input
// rows: output position q of the plane reads input position q plus one offset
// per tap, so each vector of N consecutive positions, across row ends, is one
// masked load per tap straight from the input. A tap's mask keeps the lanes
// whose input lies inside the plane; nothing is copied and no padding exists.
// The sums are those of the row form, in the same order.
struct DepthwiseFlat {
    int vectors = 0;              // vectors of N positions per plane; 0: not used
    std::vector<int> offsets;     // input offset of each tap, row-major
    std::vector<uint32_t> masks;  // lane bits of vector v for tap t at t * vectors + v
    // Lane bits inside the plane of vector w (-1 <= w <= vectors) of kernel
    // row ky's window, at ky * (vectors + 2) + w + 1.
    std::vector<uint32_t> window;
};

// Floats of finished output planes that the fused activation takes at once.
constexpr ptrdiff_t kDepthwiseActivationFloats = 4096;
// Floats of finished output planes handed to a chain at once: groups that
// stay in the second-level cache beat groups of kDepthwiseActivationFloats
// (MobileNetV3-Large, 8 threads, median of 6 rounds, features.8-15 with
// their chained HardSigmoid·x: 242 -> 228 us).
constexpr ptrdiff_t kDepthwiseTileFloats = 16384;

// Planes up to this many positions take the flat form, which keeps its mask
// table small; on the bench it beats the row form from 7x7 to 112x112 planes
// (3x3 1.4-2.8x, 5x5 1.0-1.35x with 16 lanes). With 8 lanes, whose masks are
// made from the bits at every load, kernels above 3x3 lose and keep the row
// form.
constexpr int kDepthwiseFlatPositions = 112 * 112;
constexpr int kDepthwiseFlatNarrowTaps = 9;
// Planes of at most this many vectors are computed two at a time, so that
// eight sums cover the multiply-add latency.
constexpr int kDepthwiseFlatPairVectors = 4;
// Planes of at least this many vectors read each kernel row's window once
// per block (windowed flat blocks), for kernels up to these extents; on the
// bench, 3x3 on 16 lanes, 1 thread: 32@112 207 -> 159 us, 144@56 248 -> 189,
// 192@28 76 -> 65, while planes of 14x14 and below gain nothing (384@14 42
// -> 44).
constexpr int kDepthwiseFlatWindowVectors = 32;
constexpr int kDepthwiseFlatWindowColumns = 8;
constexpr int kDepthwiseFlatWindowRows = 16;

// Whether flat planes of this geometry go down the plane one input row at a
// time (the sliding rows below). 5x5 planes, and 7x7 ones on 8 lanes, slide
// where the flat form does not take them: rows of 9-16 in two vectors
// (576@7: 147 -> 96 us, 240@14: 135-147 -> 73-107), rows of 17-32 in strips
// of two vectors (72@28: 143-160 -> 85-147); 7x7, 1 thread, input in L2,
// least of 3: 768@7 189 -> 165 us, 384@14 243 -> 192, 192@28 199 -> 174. With 8
// lanes 3x3 planes lost to the flat form while each row's store was masked;
// with plain stores they win (least of 4: 960@7 47 -> 33 us, 384@14 58 ->
// 41, 576@14 60 -> 38, 288@14 47 -> 33, 192@28 51 -> 35).
inline bool depthwise_slide_rows_geometry(int lanes, int out_w, int kh, int kw, int dh, int dw) {
    return out_w <= (lanes < 16 ? 4 * lanes : lanes) && dh == 1 && dw == 1 && kh == kw &&
           ((kh == 3 && out_w > lanes / 4) || ((kh == 5 || (kh == 7 && lanes < 16)) && out_w > lanes / 2));
}

// Stride-1 planes of the flat geometry whose rows span several vectors, on
// lane sets without a masked multiply-add, are read in place in bands of
// output rows (the row bands below): the vectors inside a row take every tap
// by a plain load, those at its ends by masked loads. A row's vectors
// [lo, hi) read no column outside the row.
struct DepthwiseRowBands {
    int vectors = 0;  // vectors of an output row; 0: not used
    int lo = 0, hi = 0;
};

// Output rows of a band; kernels up to this extent (and reach of the
// dilated kernel in rows); vectors at the row ends at most.
constexpr int kDepthwiseBandRows = 4;
constexpr int kDepthwiseBandMaxKernel = 7;
constexpr int kDepthwiseBandMaxReach = 12;
constexpr int kDepthwiseBandMaxEdges = 4;
// Rows of at least this many vectors: 3x3 planes of 28 lose to the flat
// form's masked loads (1 thread, 192@28 hot: 65-68 -> 67-79 us), wider ones
// win (32@112: 60-70 -> 30-40, 144@56: 62-66 -> 39-48).
constexpr int kDepthwiseBandMinVectors = 5;
// Kernels of more taps, which the flat form does not take on these lane
// sets, from this many on.
constexpr int kDepthwiseBandMinVectorsLarge = 3;

inline DepthwiseRowBands depthwise_row_bands(int lanes, int in_w, int out_w, int kh, int kw, int dh, int dw,
                                            int pad_left) {
    DepthwiseRowBands b;
    const int min_vectors = kh * kw > kDepthwiseFlatNarrowTaps ? kDepthwiseBandMinVectorsLarge : kDepthwiseBandMinVectors;
    if (lanes >= 16 || lanes <= 0 || out_w != in_w || out_w < min_vectors * lanes ||
        kh > kDepthwiseBandMaxKernel || kw > kDepthwiseBandMaxKernel || (kh - 1) * dh > kDepthwiseBandMaxReach ||
        (kw - 1) * dw > kDepthwiseBandMaxReach)
        return b;
    const int vectors = (out_w + lanes - 1) / lanes;
    const int right = (kw - 1) * dw - pad_left;
    // Vector u reads columns u * lanes - pad_left to u * lanes + lanes - 1 + right.
    const int lo = (pad_left + lanes - 1) / lanes;
    int hi = vectors;
    while (hi > lo && (hi - 1) * lanes + lanes - 1 + right >= in_w) --hi;
    if (lo + (vectors - hi) > kDepthwiseBandMaxEdges || hi <= lo) return b;
    b.vectors = vectors;
    b.lo = lo;
    b.hi = hi;
    return b;
}

inline DepthwiseFlat depthwise_flat(int lanes, int in_h, int in_w, int out_h, int out_w, int kh, int kw, int sh,
                                    int sw, int dh, int dw, int pad_top, int pad_left) {
    DepthwiseFlat f;
    const int64_t total = int64_t(out_h) * out_w;
    if (lanes <= 0 || lanes > 32 || sh != 1 || sw != 1 || out_w != in_w || total <= 0 ||
        total > kDepthwiseFlatPositions || int64_t(kh) * kw > 1024 || int64_t(kh) * dh > 1024 ||
        int64_t(kw) * dw > 1024 ||
        (lanes < 16 && kh * kw > kDepthwiseFlatNarrowTaps && !depthwise_slide_rows_geometry(lanes, out_w, kh, kw, dh, dw) &&
         depthwise_row_bands(lanes, in_w, out_w, kh, kw, dh, dw, pad_left).vectors == 0))
        return f;
    f.vectors = int((total + lanes - 1) / lanes);
    const int taps = kh * kw;
    f.masks.assign(size_t(taps) * size_t(f.vectors), 0u);
    f.offsets.resize(size_t(taps));
    for (int ky = 0; ky < kh; ++ky)
        for (int kx = 0; kx < kw; ++kx) {
            const int t = ky * kw + kx;
            f.offsets[size_t(t)] = (ky * dh - pad_top) * in_w + (kx * dw - pad_left);
            for (int64_t q = 0; q < total; ++q) {
                const int64_t iy = q / out_w + int64_t(ky) * dh - pad_top;
                const int64_t ix = q % out_w + int64_t(kx) * dw - pad_left;
                if (iy >= 0 && iy < in_h && ix >= 0 && ix < in_w)
                    f.masks[size_t(t) * size_t(f.vectors) + size_t(q / lanes)] |= 1u << (q % lanes);
            }
        }
    const int64_t in_total = int64_t(in_h) * in_w;
    f.window.assign(size_t(kh) * size_t(f.vectors + 2), 0u);
    for (int ky = 0; ky < kh; ++ky)
        for (int w = -1; w <= f.vectors; ++w)
            for (int j = 0; j < lanes; ++j) {
                const int64_t at = int64_t(ky * dh - pad_top) * in_w + int64_t(w) * lanes + j;
                if (at >= 0 && at < in_total)
                    f.window[size_t(ky) * size_t(f.vectors + 2) + size_t(w + 1)] |= 1u << j;
            }
    return f;
}

// P planes of one geometry for the flat form.
template <int P>
struct DepthwiseFlatPlanes {
    const float* src[P];
    float* dst[P];
    const float* weights[P];
    const float* bias[P];  // null without bias
    bool last_read = false;  // as DepthwisePlane's
};

namespace depthwise_rows_detail {

// The sums of a flat block plus each plane's bias, stored from v0 on; the
// last vector stops at the plane's end.
template <class L, int B, int P>
TOVRA_DEPTHWISE_INLINE void flat_store(const DepthwiseFlatPlanes<P>& pl, typename L::V (&acc)[P][B], int v0,
                                       int total) {
    using V = typename L::V;
    constexpr int N = L::N;
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j) {
        if (pl.bias[j]) {
            const V bias = L::set1(*pl.bias[j]);
            TOVRA_DEPTHWISE_UNROLL
            for (int b = 0; b < B; ++b) acc[j][b] = L::add(acc[j][b], bias);
        }
        float* out = pl.dst[j] + ptrdiff_t(v0) * N;
        TOVRA_DEPTHWISE_UNROLL
        for (int b = 0; b < B; ++b) {
            const int left = total - (v0 + b) * N;
            if (left >= N)
                L::store(out + b * N, acc[j][b]);
            else
                store_lanes<L>(out + b * N, acc[j][b], L::mask(0, left), 0, left);
        }
    }
}

// B vectors from v0 on of each of the P planes.
template <class L, int B, int P>
TOVRA_DEPTHWISE_INLINE void flat_block(const DepthwiseFlatPlanes<P>& pl, const DepthwiseFlat& f, int taps, int v0,
                                       int total) {
    using V = typename L::V;
    constexpr int N = L::N;
    V acc[P][B];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j)
        TOVRA_DEPTHWISE_UNROLL
        for (int b = 0; b < B; ++b) acc[j][b] = L::zero();
    const uint32_t* masks = f.masks.data() + v0;
    const int* offsets = f.offsets.data();
    for (int t = 0; t < taps; ++t, masks += f.vectors) {
        const ptrdiff_t off = ptrdiff_t(offsets[t]) + ptrdiff_t(v0) * N;
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) {
            const V w = L::set1(pl.weights[j][t]);
            // Lanes whose input is outside the plane are masked off: they
            // read 0.0 and touch no memory.
            TOVRA_DEPTHWISE_UNROLL
            for (int b = 0; b < B; ++b)
                acc[j][b] = L::fmadd(L::load(L::bits(masks[b]), pl.src[j] + off + b * N), w, acc[j][b]);
        }
    }
    flat_store<L, B, P>(pl, acc, v0, total);
}

// The kernel columns of a windowed block: each tap's distance in floats
// from the output position along the row, and the permutation that moves a
// pair of window vectors by it.
template <class L>
struct FlatColumns {
    int kh, kw;
    int rows[kDepthwiseFlatWindowRows];  // input offset of kernel row ky, column offset 0
    int shift[kDepthwiseFlatWindowColumns];
    typename L::I index[kDepthwiseFlatWindowColumns];
};

// B vectors from v0 on of each of the P planes, from a window of B + 2
// vectors of each kernel row read once (the vectors one before and one past
// the block's); the taps that lie across a vector's edge are permutations of
// two neighbours, not unaligned loads. The lanes off a tap's mask keep their
// sum, as the zeros that the masked loads give would.
template <class L, int B, int P>
TOVRA_DEPTHWISE_INLINE void flat_block_window(const DepthwiseFlatPlanes<P>& pl, const DepthwiseFlat& f,
                                              const FlatColumns<L>& k, int v0, int total, ptrdiff_t in_total) {
    using V = typename L::V;
    constexpr int N = L::N;
    V acc[P][B];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j)
        TOVRA_DEPTHWISE_UNROLL
        for (int b = 0; b < B; ++b) acc[j][b] = L::zero();
    for (int ky = 0; ky < k.kh; ++ky) {
        const ptrdiff_t first = ptrdiff_t(k.rows[ky]) + ptrdiff_t(v0 - 1) * N;
        // The window inside the plane reads without masks; near the plane's
        // ends only its positions inside are read, by the window's masks.
        const bool inside = first >= 0 && first + (B + 2) * N <= in_total;
        const uint32_t* window = f.window.data() + size_t(ky) * (f.vectors + 2) + v0;
        const uint32_t* masks = f.masks.data() + size_t(ky) * k.kw * f.vectors + v0;
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) {
            V x[B + 2];
            TOVRA_DEPTHWISE_UNROLL
            for (int i = 0; i < B + 2; ++i) {
                const ptrdiff_t at = first + i * N;
                x[i] = inside ? L::load(pl.src[j] + at) : L::load(L::bits(window[i]), pl.src[j] + at);
            }
            const float* weights = pl.weights[j] + ky * k.kw;
            for (int kx = 0; kx < k.kw; ++kx) {
                const V w = L::set1(weights[kx]);
                const uint32_t* m = masks + size_t(kx) * f.vectors;
                const int s = k.shift[kx];
                if (s == 0) {
                    TOVRA_DEPTHWISE_UNROLL
                    for (int b = 0; b < B; ++b) acc[j][b] = L::mask_fmadd(x[b + 1], w, acc[j][b], L::bits(m[b]));
                } else if (s > 0) {
                    TOVRA_DEPTHWISE_UNROLL
                    for (int b = 0; b < B; ++b)
                        acc[j][b] = L::mask_fmadd(L::permute2(x[b + 1], k.index[kx], x[b + 2]), w, acc[j][b],
                                                  L::bits(m[b]));
                } else {
                    TOVRA_DEPTHWISE_UNROLL
                    for (int b = 0; b < B; ++b)
                        acc[j][b] =
                            L::mask_fmadd(L::permute2(x[b], k.index[kx], x[b + 1]), w, acc[j][b], L::bits(m[b]));
                }
            }
        }
    }
    flat_store<L, B, P>(pl, acc, v0, total);
}

template <class L, int P>
void flat_planes(const DepthwiseFlatPlanes<P>& pl, const DepthwiseFlat& f, int taps, int total) {
    constexpr int B = 8 / P;
    int v0 = 0;
    // The last tap leads the reads.
    const ptrdiff_t lead = f.offsets[size_t(taps - 1)];
    for (; v0 + B <= f.vectors; v0 += B) {
        for (int j = 0; j < P; ++j)
            prefetch_span_ahead(pl.src[j], lead + ptrdiff_t(v0) * L::N, B * L::N, kDepthwisePrefetchBytes, pl.last_read);
        flat_block<L, B, P>(pl, f, taps, v0, total);
    }
    switch (f.vectors - v0) {
        case 7: if constexpr (B > 7) flat_block<L, 7, P>(pl, f, taps, v0, total); break;
        case 6: if constexpr (B > 6) flat_block<L, 6, P>(pl, f, taps, v0, total); break;
        case 5: if constexpr (B > 5) flat_block<L, 5, P>(pl, f, taps, v0, total); break;
        case 4: if constexpr (B > 4) flat_block<L, 4, P>(pl, f, taps, v0, total); break;
        case 3: if constexpr (B > 3) flat_block<L, 3, P>(pl, f, taps, v0, total); break;
        case 2: if constexpr (B > 2) flat_block<L, 2, P>(pl, f, taps, v0, total); break;
        case 1: if constexpr (B > 1) flat_block<L, 1, P>(pl, f, taps, v0, total); break;
        default: break;
    }
}

template <class L, int P>
void flat_planes_window(const DepthwiseFlatPlanes<P>& pl, const DepthwiseFlat& f, const FlatColumns<L>& k,
                        int total, ptrdiff_t in_total) {
    constexpr int B = 8 / P;
    constexpr int N = L::N;
    int v0 = 0;
    // The last kernel row's window leads the reads.
    const ptrdiff_t lead = ptrdiff_t(k.rows[k.kh - 1]) + N;
    for (; v0 + B <= f.vectors; v0 += B) {
        for (int j = 0; j < P; ++j)
            prefetch_span_ahead(pl.src[j], lead + ptrdiff_t(v0) * N, B * N, kDepthwisePrefetchBytes, pl.last_read);
        flat_block_window<L, B, P>(pl, f, k, v0, total, in_total);
    }
    switch (f.vectors - v0) {
        case 7: if constexpr (B > 7) flat_block_window<L, 7, P>(pl, f, k, v0, total, in_total); break;
        case 6: if constexpr (B > 6) flat_block_window<L, 6, P>(pl, f, k, v0, total, in_total); break;
        case 5: if constexpr (B > 5) flat_block_window<L, 5, P>(pl, f, k, v0, total, in_total); break;
        case 4: if constexpr (B > 4) flat_block_window<L, 4, P>(pl, f, k, v0, total, in_total); break;
        case 3: if constexpr (B > 3) flat_block_window<L, 3, P>(pl, f, k, v0, total, in_total); break;
        case 2: if constexpr (B > 2) flat_block_window<L, 2, P>(pl, f, k, v0, total, in_total); break;
        case 1: if constexpr (B > 1) flat_block_window<L, 1, P>(pl, f, k, v0, total, in_total); break;
        default: break;
    }
}

// Whether planes of f's geometry take the windowed flat blocks: lane sets
// with a two-vector permutation and a masked multiply-add, planes of at least
// kDepthwiseFlatWindowVectors vectors, each tap's column at most a vector
// from its output's.
template <class L>
bool flat_columns(const DepthwisePlane& p, FlatColumns<L>& k, const DepthwiseFlat& f) {
    if constexpr (has_permute2<L>::value && has_mask_fmadd<L>::value) {
        constexpr int N = L::N;
        if (f.vectors < kDepthwiseFlatWindowVectors || p.kw > kDepthwiseFlatWindowColumns ||
            p.kh > kDepthwiseFlatWindowRows)
            return false;
        k.kh = p.kh;
        k.kw = p.kw;
        for (int ky = 0; ky < p.kh; ++ky) k.rows[ky] = (ky * p.dh - p.pad_top) * p.in_w;
        for (int kx = 0; kx < p.kw; ++kx) {
            const int s = kx * p.dw - p.pad_left;
            if (s < -N || s > N) return false;
            k.shift[kx] = s;
            alignas(64) int32_t index[N];
            for (int j = 0; j < N; ++j) index[j] = s >= 0 ? j + s : j + N + s;
            k.index[kx] = L::load_index(index);
        }
        return true;
    } else {
        return false;
    }
}


// Stride-1 planes whose rows fit one vector (more than half of it) go down
// the plane one input row at a time: the row's kernel-column vectors are
// loaded once and feed the K output rows that read it, whose sums stay in
// registers. Output row s - ky holds the taps of kernel row ky after step s,
// so each sum still takes its taps in row-major kernel order, then the
// bias (rows outside the plane as 0.0 with 16 lanes, as the flat form's
// masks give; below 16 lanes they add nothing). Two planes
// go down together; on the bench, 1 thread, 384@14 3x3 41 -> 18 us, 240@14
// 5x5 62 -> 42 (one plane or four at a time: slower); 960@7 3x3, two planes
// to a vector, 33 -> 29 us.
constexpr int kDepthwiseSlideRowPlanes = 2;

// Rows of at most N / 2 go two planes to a vector: the first in lanes 0 to
// N / 2 - 1, the second from N / 2 on (S = 2 planes per slot). Rows of more
// than N take U vectors each (S = 1), from output column x0 on. CL: what
// the stores apply (the plane's clamps or lane-wise form).
template <class L, int K, int P, int S, int U, StoreAct CL>
void slide_rows(const DepthwiseFlatPlanes<P * S>& pl, int planes, const DepthwisePlane& p, int x0 = 0) {
    static_assert(S == 1 || U == 1, "two planes to a vector take one vector a row");
    using V = typename L::V;
    using M = typename L::M;
    constexpr int N = L::N;
    constexpr int H = S == 2 ? N / 2 : 0;
    // Everything in locals: the stores may alias anything reached through
    // pl or p, which would be read again after each of them.
    const int w = p.out_w, in_w = p.in_w, in_h = p.in_h, pad_top = p.pad_top, pad_left = p.pad_left;
    const float* src[P][S];
    float* dst[P][S];
    V bias[P];
    const bool has_bias = pl.bias[0] != nullptr;
    const V lower = L::set1(p.lower), upper = L::set1(p.upper);
    // Weights in registers where they fit; single planes of 5x5 broadcast
    // theirs from memory (on the bench 5% faster than vectors in the frame).
    constexpr bool kBroadcast = S == 1 && K * K * P * U > 18;
    V wv[P][kBroadcast ? 1 : K * K];
    const float* wt[P];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j) {
        // A missing second plane repeats the first and is not stored.
        const int a = std::min(j * S, planes - 1), b = std::min(j * S + S - 1, planes - 1);
        src[j][0] = pl.src[a] - pad_left;
        dst[j][0] = pl.dst[a];
        src[j][S - 1] = pl.src[b] - pad_left - H;
        dst[j][S - 1] = pl.dst[b] - H;
        if constexpr (U > 1) {
            src[j][0] += x0;
            dst[j][0] += x0;
        }
        const V ba = has_bias ? L::set1(*pl.bias[a]) : L::zero();
        bias[j] = S == 2 ? L::blend(L::mask(H, N), ba, has_bias ? L::set1(*pl.bias[b]) : L::zero()) : ba;
        wt[j] = pl.weights[a];
        if constexpr (!kBroadcast) {
            TOVRA_DEPTHWISE_UNROLL
            for (int t = 0; t < K * K; ++t) {
                const V wa = L::set1(pl.weights[a][t]);
                wv[j][t] = S == 2 ? L::blend(L::mask(H, N), wa, L::set1(pl.weights[b][t])) : wa;
            }
        }
    }
    // The planes' lines a few planes ahead, all at once.
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j)
        TOVRA_DEPTHWISE_UNROLL
        for (int h = 0; h < S; ++h)
            prefetch_span_ahead(src[j][h], pad_left + h * H, ptrdiff_t(in_h) * in_w, kDepthwisePrefetchBytes,
                                p.last_read);
    // On one thread their output lines as well: the stores waited on them
    // (in the network, per-layer medians of 4 rounds in turn, us:
    // MobileNetV2's 3x3 of 576 on 14x14 51.5 -> 31.5, MNASNet-1.0's of 576
    // on 14x14 50.5 -> 29.5, of 1152 on 7x7 38 -> 29.5); on 8 threads the
    // same layers lost (MobileNetV2's 21.5 -> 24).
    if (p.fetch_out) {
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j)
            TOVRA_DEPTHWISE_UNROLL
            for (int h = 0; h < S; ++h)
                prefetch_span_for_write(dst[j][h], h * H, ptrdiff_t(p.out_h) * w, kDepthwisePrefetchBytes);
    }
    // Slot h of vector u: the lanes whose output column (u * N + lane - h *
    // H) reads an input column of kernel column kx.
    M cols[S * U][K];
    TOVRA_DEPTHWISE_UNROLL
    for (int kx = 0; kx < K; ++kx) {
        const int first = std::max(0, pad_left - kx), last = std::min(w, in_w + pad_left - kx);
        TOVRA_DEPTHWISE_UNROLL
        for (int h = 0; h < S * U; ++h) {
            const int f = U == 1 ? first : std::min(N, std::max(0, first - x0 - h * N));
            const int l = U == 1 ? last : std::min(N, std::max(0, last - x0 - h * N));
            const int at = U == 1 ? h * H : 0;
            cols[h][kx] = f < l ? L::mask(f + at, l + at) : L::bits(0u);
        }
    }
    M out[S * U];
    int out_first[S * U], out_last[S * U];
    TOVRA_DEPTHWISE_UNROLL
    for (int h = 0; h < S * U; ++h) {
        out_first[h] = U == 1 ? h * H : 0;
        out_last[h] = U == 1 ? w + h * H : std::min(N, std::max(0, w - x0 - h * N));
        out[h] = L::mask(out_first[h], out_last[h]);
    }
    const bool last_alone = S == 2 && planes < P * S;
    V acc[P][U][K];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u)
            TOVRA_DEPTHWISE_UNROLL
            for (int k = 0; k < K; ++k) acc[j][u][k] = L::zero();
    // Step s feeds input row s - pad_top to the sums of output rows s - ky
    // for ky <= KY. Below 16 lanes the first K - 1 steps skip the rows above
    // the plane's first output row and rows outside the plane add nothing,
    // as in the strips (1 thread, input in L2, least of 3, us: 5x5 576@7 55
    // -> 37, 7x7 768@7 152 -> 86, 192@28 158 -> 125, 3x3 960@7 33 -> 29);
    // with 16 lanes every step takes every kernel row and rows outside add
    // 0.0 times each weight.
    constexpr bool kTrim = N < 16;
    auto step = [&](int s, auto ky_last) {
        constexpr int KY = kTrim ? decltype(ky_last)::value : K - 1;
        const int iy = s - pad_top;
        if (!(iy >= 0 && iy < in_h)) {
            if constexpr (!kTrim) {
                TOVRA_DEPTHWISE_UNROLL
                for (int j = 0; j < P; ++j)
                    TOVRA_DEPTHWISE_UNROLL
                    for (int ky = 0; ky < K; ++ky)
                        TOVRA_DEPTHWISE_UNROLL
                        for (int kx = 0; kx < K; ++kx) {
                            const int t = ky * K + kx;
                            const V weight = kBroadcast ? L::set1(wt[j][t]) : wv[j][kBroadcast ? 0 : t];
                            TOVRA_DEPTHWISE_UNROLL
                            for (int u = 0; u < U; ++u) acc[j][u][ky] = L::fmadd(L::zero(), weight, acc[j][u][ky]);
                        }
            }
        } else {
            TOVRA_DEPTHWISE_UNROLL
            for (int j = 0; j < P; ++j) {
                const ptrdiff_t at = ptrdiff_t(iy) * in_w;
                if constexpr (U == 1) {
                    V x[K];
                    TOVRA_DEPTHWISE_UNROLL
                    for (int kx = 0; kx < K; ++kx) {
                        x[kx] = L::load(cols[0][kx], src[j][0] + at + kx);
                        if constexpr (S == 2) x[kx] = L::load(x[kx], cols[1][kx], src[j][1] + at + kx);
                    }
                    TOVRA_DEPTHWISE_UNROLL
                    for (int ky = 0; ky <= KY; ++ky)
                        TOVRA_DEPTHWISE_UNROLL
                        for (int kx = 0; kx < K; ++kx) {
                            const int t = ky * K + kx;
                            const V weight = kBroadcast ? L::set1(wt[j][t]) : wv[j][kBroadcast ? 0 : t];
                            acc[j][0][ky] = L::fmadd(x[kx], weight, acc[j][0][ky]);
                        }
                } else {
                    // A kernel column at a time, so that only its U vectors
                    // are live; each sum still takes its kernel row's columns
                    // in order.
                    TOVRA_DEPTHWISE_UNROLL
                    for (int kx = 0; kx < K; ++kx) {
                        V x[U];
                        TOVRA_DEPTHWISE_UNROLL
                        for (int u = 0; u < U; ++u) x[u] = L::load(cols[u][kx], src[j][0] + at + kx + u * N);
                        TOVRA_DEPTHWISE_UNROLL
                        for (int ky = 0; ky <= KY; ++ky) {
                            const int t = ky * K + kx;
                            const V weight = kBroadcast ? L::set1(wt[j][t]) : wv[j][kBroadcast ? 0 : t];
                            TOVRA_DEPTHWISE_UNROLL
                            for (int u = 0; u < U; ++u) acc[j][u][ky] = L::fmadd(x[u], weight, acc[j][u][ky]);
                        }
                    }
                }
            }
        }
        const int oy = s - (K - 1);
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) {
            if (oy >= 0) {
                TOVRA_DEPTHWISE_UNROLL
                for (int u = 0; u < U; ++u) {
                    V r = has_bias ? L::add(acc[j][u][K - 1], bias[j]) : acc[j][u][K - 1];
                    r = store_act<L, CL>(r, lower, upper);
                    if constexpr (N == 8) {
                        if (p.stream) {
                            stream_lanes<L>(dst[j][0] + ptrdiff_t(oy) * w + u * N, r, out_first[u], out_last[u]);
                            if (S == 2 && !(last_alone && j * S + 1 >= planes))
                                stream_lanes<L>(dst[j][S - 1] + ptrdiff_t(oy) * w, r, out_first[S - 1],
                                                out_last[S - 1]);
                            continue;
                        }
                    }
                    store_lanes<L>(dst[j][0] + ptrdiff_t(oy) * w + u * N, r, out[u], out_first[u], out_last[u]);
                    if (S == 2 && !(last_alone && j * S + 1 >= planes))
                        store_lanes<L>(dst[j][S - 1] + ptrdiff_t(oy) * w, r, out[S - 1], out_first[S - 1],
                                       out_last[S - 1]);
                }
            }
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                TOVRA_DEPTHWISE_UNROLL
                for (int k = K - 1; k > 0; --k) acc[j][u][k] = acc[j][u][k - 1];
                acc[j][u][0] = L::zero();
            }
        }
    };
    step(0, std::integral_constant<int, 0>());
    step(1, std::integral_constant<int, 1>());
    if constexpr (K >= 5) {
        step(2, std::integral_constant<int, 2>());
        step(3, std::integral_constant<int, 3>());
    }
    if constexpr (K >= 7) {
        step(4, std::integral_constant<int, 4>());
        step(5, std::integral_constant<int, 5>());
    }
    static_assert(K == 3 || K == 5 || K == 7, "the sliding rows take 3x3, 5x5 and 7x7 kernels");
    const int steps = p.out_h + K - 1;
    for (int s = K - 1; s < steps; ++s) step(s, std::integral_constant<int, K - 1>());
}

// Planes i, i + 1, ... in slots of P * S planes while whole ones remain
// (each remaining plane alone when P is 1); returns the first plane left.
template <class L, int K, int P, int S, StoreAct CL, int U = 1>
int slide_rows_planes(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                      int weight_pitch, int i) {
    constexpr int G = P * S;
    for (; i < count && (P == 1 || i + G <= count); i += G) {
        const int planes = std::min(G, count - i);
        DepthwiseFlatPlanes<G> pl;
        for (int j = 0; j < G; ++j) {
            const int at = i + std::min(j, planes - 1);
            pl.src[j] = p.src + at * in_plane;
            pl.dst[j] = p.dst + at * out_plane;
            pl.weights[j] = p.weights + at * weight_pitch;
            pl.bias[j] = p.bias ? p.bias + at : nullptr;
        }
        if constexpr (U == 1) {
            slide_rows<L, K, P, S, U, CL>(pl, planes, p);
        } else {
            // Rows wider than U vectors go in strips of U vectors.
            for (int x0 = 0; x0 < p.out_w; x0 += U * L::N) slide_rows<L, K, P, S, U, CL>(pl, planes, p, x0);
        }
    }
    return i;
}

// Whether the sliding rows take planes of p's geometry (already in the flat
// form: stride 1, output rows as wide as the input rows). 5x5 planes two to a
// vector lose in the network (mobilenet_v3_small 576@7, 1 thread: 57 -> 63
// us) and keep the flat form.
template <class L>
bool slide_rows_fit(const DepthwisePlane& p) {
    return depthwise_slide_rows_geometry(L::N, p.out_w, p.kh, p.kw, p.dh, p.dw);
}

template <class L, int K, StoreAct CL>
void slide_rows_by_width(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                         int weight_pitch) {
    constexpr int P = kDepthwiseSlideRowPlanes;
    if (p.out_w > L::N) {
        slide_rows_planes<L, K, 1, 1, CL, 2>(p, count, in_plane, out_plane, weight_pitch, 0);
    } else if (p.out_w > L::N / 2) {
        const int i = slide_rows_planes<L, K, P, 1, CL>(p, count, in_plane, out_plane, weight_pitch, 0);
        slide_rows_planes<L, K, 1, 1, CL>(p, count, in_plane, out_plane, weight_pitch, i);
    } else {
        const int i = slide_rows_planes<L, K, P, 2, CL>(p, count, in_plane, out_plane, weight_pitch, 0);
        slide_rows_planes<L, K, 1, 2, CL>(p, count, in_plane, out_plane, weight_pitch, i);
    }
}

template <class L>
void slide_rows_all(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch) {
    with_store_clamps<L>(p, [&](auto cl) {
        constexpr StoreAct CL = decltype(cl)::value;
        if (p.kh == 3)
            slide_rows_by_width<L, 3, CL>(p, count, in_plane, out_plane, weight_pitch);
        else if (p.kh == 5)
            slide_rows_by_width<L, 5, CL>(p, count, in_plane, out_plane, weight_pitch);
        else
            slide_rows_by_width<L, 7, CL>(p, count, in_plane, out_plane, weight_pitch);
    });
}

}  // namespace depthwise_rows_detail

namespace depthwise_rows_detail {

// The masks of the vectors at the row ends: lanes whose column of kernel
// column kx lies inside the row, and lanes inside the output row.
template <class L>
struct BandEdges {
    int count;
    int at[kDepthwiseBandMaxEdges];  // first output column
    typename L::M load[kDepthwiseBandMaxEdges][kDepthwiseBandMaxKernel];
    typename L::M store[kDepthwiseBandMaxEdges];
    int lanes[kDepthwiseBandMaxEdges];
};

// R output rows from oy on: U vectors from output column x0 on, all read by
// plain loads (Masked false), or the vectors at the row ends through their
// masks (Masked true, U of them). in[i] is input row oy - pad_top + i less
// pad_left, null outside the plane; with Inside every row is there. Each sum
// takes its taps in row-major kernel order, then the bias: the flat form's
// sums, as rows outside add 0.0 there.
template <class L, int R, int U, bool Masked, bool Inside>
TOVRA_DEPTHWISE_INLINE void band_block(const DepthwisePlane& p, const float* const* in, float* const* out, int rows,
                                       int x0, const BandEdges<L>& e) {
    using V = typename L::V;
    constexpr int N = L::N;
    V acc[R][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int r = 0; r < R; ++r)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) acc[r][u] = L::zero();
    // Plain blocks address their vectors from one pointer a row.
    int col[U];
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) col[u] = Masked ? e.at[u] : u * N;
    for (int ky = 0; ky < p.kh; ++ky) {
        const float* q[R];
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r) q[r] = in[r + ky * p.dh] ? in[r + ky * p.dh] + x0 : nullptr;
        for (int kx = 0; kx < p.kw; ++kx) {
            const V w = L::set1(p.weights[ky * p.kw + kx]);
            const int dx = kx * p.dw;
            TOVRA_DEPTHWISE_UNROLL
            for (int r = 0; r < R; ++r) {
                if (!Inside && !q[r]) continue;
                const float* at = q[r] + dx;
                TOVRA_DEPTHWISE_UNROLL
                for (int u = 0; u < U; ++u)
                    acc[r][u] = L::fmadd(Masked ? L::load(e.load[u][kx], at + col[u]) : L::load(at + col[u]), w,
                                         acc[r][u]);
            }
        }
    }
    const V b = p.bias ? L::set1(*p.bias) : L::zero();
    TOVRA_DEPTHWISE_UNROLL
    for (int r = 0; r < R; ++r) {
        if (r >= rows) break;
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            const V v = p.bias ? L::add(acc[r][u], b) : acc[r][u];
            float* to = out[r] + x0 + col[u];
            if (Masked && e.lanes[u] < N)
                store_lanes<L>(to, v, e.store[u], 0, e.lanes[u]);
            else
                L::store(to, v);
        }
    }
}

template <class L, bool Inside>
TOVRA_DEPTHWISE_INLINE void band(const DepthwisePlane& p, const DepthwiseRowBands& g, const BandEdges<L>& e,
                                 const float* const* in, float* const* out, int rows) {
    constexpr int R = kDepthwiseBandRows, N = L::N;
    int u = g.lo;
    for (; u + 3 <= g.hi; u += 3) band_block<L, R, 3, false, Inside>(p, in, out, rows, u * N, e);
    if (g.hi - u == 2) band_block<L, R, 2, false, Inside>(p, in, out, rows, u * N, e);
    if (g.hi - u == 1) band_block<L, R, 1, false, Inside>(p, in, out, rows, u * N, e);
    switch (e.count) {
        case 4: band_block<L, R, 4, true, Inside>(p, in, out, rows, 0, e); break;
        case 3: band_block<L, R, 3, true, Inside>(p, in, out, rows, 0, e); break;
        case 2: band_block<L, R, 2, true, Inside>(p, in, out, rows, 0, e); break;
        case 1: band_block<L, R, 1, true, Inside>(p, in, out, rows, 0, e); break;
        default: break;
    }
}

// Points one at channel i of the planes p starts at.
inline __attribute__((always_inline)) void to_channel(DepthwisePlane& one, const DepthwisePlane& p, int i,
                                                      ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch) {
    one.src = p.src + i * in_plane;
    one.dst = p.dst + i * out_plane;
    one.weights = p.weights + i * weight_pitch;
    one.bias = p.bias ? p.bias + i : nullptr;
}

template <class L>
void planes_in_bands(const DepthwisePlane& p, const DepthwiseRowBands& g, int count, ptrdiff_t in_plane,
                     ptrdiff_t out_plane, int weight_pitch) {
    constexpr int R = kDepthwiseBandRows, N = L::N;
    BandEdges<L> e;
    e.count = 0;
    for (int u = 0; u < g.vectors; ++u) {
        if (u >= g.lo && u < g.hi) continue;
        const int x = u * N;
        e.at[e.count] = x;
        for (int kx = 0; kx < p.kw; ++kx) {
            const int first = x + kx * p.dw - p.pad_left;
            e.load[e.count][kx] = L::mask(std::min(N, std::max(0, -first)), std::max(0, std::min(N, p.in_w - first)));
        }
        e.lanes[e.count] = std::min(N, p.out_w - x);
        e.store[e.count] = L::mask(0, e.lanes[e.count]);
        ++e.count;
    }
    const int reach = R + (p.kh - 1) * p.dh;
    DepthwisePlane one = p;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        for (int oy = 0; oy < p.out_h; oy += R) {
            const float* in[kDepthwiseBandRows + kDepthwiseBandMaxReach];
            bool inside = true;
            for (int j = 0; j < reach; ++j) {
                const int y = oy - p.pad_top + j;
                const bool there = y >= 0 && y < p.in_h;
                in[j] = there ? one.src + ptrdiff_t(y) * p.in_w - p.pad_left : nullptr;
                inside = inside && there;
            }
            float* out[R];
            for (int r = 0; r < R; ++r) out[r] = one.dst + ptrdiff_t(oy + r) * p.out_w;
            const int rows = std::min(R, p.out_h - oy);
            // The band's new input rows, kDepthwisePrefetchBytes on.
            prefetch_span_ahead(one.src, ptrdiff_t(oy - p.pad_top + reach - R) * p.in_w, ptrdiff_t(R) * p.in_w,
                                kDepthwisePrefetchBytes, p.last_read);
            if (inside)
                band<L, true>(one, g, e, in, out, rows);
            else
                band<L, false>(one, g, e, in, out, rows);
            if (p.activation) depthwise_activate(*p.activation, out[0], rows, p.out_w, p.out_w);
        }
    }
}

}  // namespace depthwise_rows_detail

// Stride-1 3x3 and 5x5 planes (and 7x7 with 16 lanes) whose rows (as wide as
// the input) span 2-16 vectors go down bands of output rows in strips of up
// to four vectors (two for 5x5 and 7x7): each input row's vector of a
// kernel column is loaded once and feeds the K output rows that read it,
// whose sums stay in registers, where the row bands load it once per output
// row. Only the vectors whose columns
// leave the row load through masks. Output row s - ky holds the taps of
// kernel row ky after step s, so each sum takes its taps in row-major kernel
// order, then the bias; rows outside the plane are skipped (they add 0.0 in
// the row bands, the same sums). A band is the whole plane, or rows of
// about kDepthwiseStripBandFloats floats where the plane takes the fused
// activation in place. On the bench, 1 thread, input in L2, least and median
// of 4 rounds, us, bands -> strips: 3x3 144@56 (20 planes) 49-54 -> 25-27,
// 32@112 (5) 42-44 -> 25-30, 5x5 144@56 (20) 89-107 -> 53-59.
constexpr int kDepthwiseStripMaxVectors = 16;
constexpr int kDepthwiseStripBandFloats = 2048;

namespace depthwise_rows_detail {

template <int K>
constexpr int strip_max_vectors() {
    return K == 3 ? 4 : 2;
}

// One step of a strip: input row in (null outside the plane) into the sums
// acc[ky] for ky <= KY; MB has bit u set where vector u loads through masks.
template <class L, int K, int U, unsigned MB, int KY>
TOVRA_DEPTHWISE_INLINE void strip_step(const float* in, const float* w, const typename L::M (*masks)[K],
                                       typename L::V (&acc)[K][U]) {
    if (!in) return;
    TOVRA_DEPTHWISE_UNROLL
    for (int kx = 0; kx < K; ++kx)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            const float* at = in + u * L::N + kx;
            const typename L::V x = (MB >> u) & 1u ? L::load(masks[u][kx], at) : L::load(at);
            TOVRA_DEPTHWISE_UNROLL
            for (int ky = 0; ky <= KY; ++ky) acc[ky][u] = L::fmadd(x, L::set1(w[ky * K + kx]), acc[ky][u]);
        }
}

template <class L, int K, int U>
TOVRA_DEPTHWISE_INLINE void strip_shift(typename L::V (&acc)[K][U]) {
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) {
        TOVRA_DEPTHWISE_UNROLL
        for (int k = K - 1; k > 0; --k) acc[k][u] = acc[k - 1][u];
        acc[0][u] = L::zero();
    }
}

// The output stage of a strip: bias, the plane's clamps or lane-wise form
// (CL) and the store of vector u of an output row. A strip of whole rows of
// a dense plane stores each row's last vector whole but on the plane's last
// row: its lanes past the row land on the next row's first columns, which
// this strip stores after them.
template <class L, StoreAct CL>
struct StripStore {
    using V = typename L::V;
    int cols, whole_below;  // columns from x0 to the row's end; rows above whole_below spill
    bool has_bias;
    V bias, lower, upper;

    StripStore() = default;
    StripStore(const DepthwisePlane& p, int x0, int vectors)
        : cols(p.out_w - x0),
          whole_below(x0 == 0 && p.out_w <= vectors * L::N && p.out_pitch == p.out_w ? p.out_h - 1 : 0),
          has_bias(p.bias != nullptr),
          bias(has_bias ? L::set1(*p.bias) : L::zero()),
          lower(L::set1(p.lower)),
          upper(L::set1(p.upper)) {}

    // out: output row y at the strip's first column.
    TOVRA_DEPTHWISE_INLINE void operator()(float* out, int y, int u, V v) const {
        constexpr int N = L::N;
        if (has_bias) v = L::add(v, bias);
        v = store_act<L, CL>(v, lower, upper);
        const int left = cols - u * N;
        if (left >= N || y < whole_below)
            L::store(out + u * N, v);
        else
            store_lanes<L>(out + u * N, v, L::mask(0, left), 0, left);
    }
};

// Output rows [oy0, oy0 + rows) of U vectors from output column x0 on;
// with lead, each step fetches its input row's lines
// kDepthwisePrefetchBytes on. CL: what the stores apply.
template <class L, int K, int U, unsigned MB, StoreAct CL>
void slide_strip(const DepthwisePlane& p, int x0, int oy0, int rows, const typename L::M (*masks)[K], bool lead) {
    using V = typename L::V;
    float w[K * K];
    for (int t = 0; t < K * K; ++t) w[t] = p.weights[t];
    const int in_h = p.in_h, in_w = p.in_w, out_w = p.out_w;
    const int y0 = oy0 - p.pad_top;
    const float* src = p.src + x0 - p.pad_left;
    float* dst = p.dst + ptrdiff_t(oy0) * p.out_pitch + x0;
    const ptrdiff_t out_pitch = p.out_pitch;
    const StripStore<L, CL> store(p, x0, U);
    auto row = [&](int j) -> const float* {
        const int y = y0 + j;
        return y >= 0 && y < in_h ? src + ptrdiff_t(y) * in_w : nullptr;
    };
    V acc[K][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int k = 0; k < K; ++k)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) acc[k][u] = L::zero();
    // The first K - 1 steps feed only the band's rows.
    strip_step<L, K, U, MB, 0>(row(0), w, masks, acc);
    strip_shift<L, K, U>(acc);
    strip_step<L, K, U, MB, 1>(row(1), w, masks, acc);
    strip_shift<L, K, U>(acc);
    if constexpr (K >= 5) {
        strip_step<L, K, U, MB, 2>(row(2), w, masks, acc);
        strip_shift<L, K, U>(acc);
        strip_step<L, K, U, MB, 3>(row(3), w, masks, acc);
        strip_shift<L, K, U>(acc);
    }
    if constexpr (K == 7) {
        strip_step<L, K, U, MB, 4>(row(4), w, masks, acc);
        strip_shift<L, K, U>(acc);
        strip_step<L, K, U, MB, 5>(row(5), w, masks, acc);
        strip_shift<L, K, U>(acc);
    }
    for (int o = 0; o < rows; ++o) {
        const float* in = row(o + K - 1);
        float* out = dst + ptrdiff_t(o) * out_pitch;
        if (lead && in) prefetch_span_ahead(in, p.pad_left - x0, in_w, kDepthwisePrefetchBytes, p.last_read);
        if (lead) prefetch_span_for_write(out, -x0, out_w, kDepthwisePrefetchBytes);
        strip_step<L, K, U, MB, K - 1>(in, w, masks, acc);
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) store(out, oy0 + o, u, acc[K - 1][u]);
        strip_shift<L, K, U>(acc);
    }
}

// Lane sets that move a vector up one lane, bringing in another's last
// (shift_in), and down one lane, bringing in another's first (shift_out).
template <class L, class = void>
struct has_shifts : std::false_type {};
template <class L>
struct has_shifts<L, std::void_t<decltype(L::shift_in(L::zero(), L::zero())),
                                 decltype(L::shift_out(L::zero(), L::zero()))>> : std::true_type {};

// The 3x3 strip of U vectors from vector v0 of rows with a left pad of 1,
// in the order of slide_strip, from one load a vector of each input row:
// kernel column 1 is that vector, column 0 it moved up one lane with the
// previous vector's last lane, column 2 it moved down one lane with the
// next vector's first. Past the row's ends those lanes are 0.0; with kLeft
// (kRight) the strip has a neighbour there, whose one column is broadcast.
// The row's last vector loads through a mask (last: its lanes inside the
// row). The taps are those of slide_strip, so the same sums.
template <class L, int U, bool kLeft, bool kRight, StoreAct CL>
void slide_strip_k3_lined(const DepthwisePlane& p, int v0, int oy0, int rows, typename L::M last, bool lead) {
    using V = typename L::V;
    constexpr int N = L::N;
    V w[9];
    for (int t = 0; t < 9; ++t) w[t] = L::set1(p.weights[t]);
    const int in_h = p.in_h, in_w = p.in_w, out_w = p.out_w;
    const int y0 = oy0 - p.pad_top;
    // A strip without a left neighbour starts the row.
    const int x0 = kLeft ? v0 * N : 0;
    float* dst = p.dst + ptrdiff_t(oy0) * p.out_pitch + x0;
    const ptrdiff_t out_pitch = p.out_pitch;
    const StripStore<L, CL> store(p, x0, U);
    auto row = [&](int j) -> const float* {
        const int y = y0 + j;
        return y >= 0 && y < in_h ? p.src + ptrdiff_t(y) * in_w + x0 : nullptr;
    };
    V acc[3][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int k = 0; k < 3; ++k)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) acc[k][u] = L::zero();
    auto step = [&](const float* in, auto ky_last) {
        constexpr int KY = decltype(ky_last)::value;
        if (!in) return;
        V x[U];
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) x[u] = u == U - 1 && !kRight ? L::load(last, in + u * N) : L::load(in + u * N);
        const V before = kLeft ? L::set1(in[-1]) : L::zero();
        const V after = kRight ? L::set1(in[U * N]) : L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int kx = 0; kx < 3; ++kx)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                const V t = kx == 0   ? L::shift_in(u > 0 ? x[u > 0 ? u - 1 : 0] : before, x[u])
                            : kx == 1 ? x[u]
                                      : L::shift_out(x[u], u + 1 < U ? x[u + 1 < U ? u + 1 : u] : after);
                TOVRA_DEPTHWISE_UNROLL
                for (int ky = 0; ky <= KY; ++ky) acc[ky][u] = L::fmadd(t, w[ky * 3 + kx], acc[ky][u]);
            }
    };
    // The first two steps feed only the band's rows.
    step(row(0), std::integral_constant<int, 0>());
    strip_shift<L, 3, U>(acc);
    step(row(1), std::integral_constant<int, 1>());
    strip_shift<L, 3, U>(acc);
    for (int o = 0; o < rows; ++o) {
        const float* in = row(o + 2);
        float* out = dst + ptrdiff_t(o) * out_pitch;
        if (lead && in) prefetch_span_ahead(in, -x0, in_w, kDepthwisePrefetchBytes, p.last_read);
        if (lead) prefetch_span_for_write(out, -x0, out_w, kDepthwisePrefetchBytes);
        step(in, std::integral_constant<int, 2>());
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) store(out, oy0 + o, u, acc[2][u]);
        strip_shift<L, 3, U>(acc);
    }
}

// The strip of U vectors with the masked vectors need (bit u: vector u),
// through the nearest form: none, the first, the last, both ends, or all.
template <class L, int K, int U, StoreAct CL>
void slide_strip_masked(const DepthwisePlane& p, int x0, int oy0, int rows, const typename L::M (*masks)[K],
                        unsigned need, bool lead) {
    constexpr unsigned first = 1u, last = 1u << (U - 1), all = (1u << U) - 1u;
    if (need == 0)
        slide_strip<L, K, U, 0u, CL>(p, x0, oy0, rows, masks, lead);
    else if ((need & ~first) == 0)
        slide_strip<L, K, U, first, CL>(p, x0, oy0, rows, masks, lead);
    else if ((need & ~last) == 0)
        slide_strip<L, K, U, last, CL>(p, x0, oy0, rows, masks, lead);
    else if ((need & ~(first | last)) == 0)
        slide_strip<L, K, U, first | last, CL>(p, x0, oy0, rows, masks, lead);
    else
        slide_strip<L, K, U, all, CL>(p, x0, oy0, rows, masks, lead);
}

template <class L, int U, StoreAct CL>
void lined_strip_sides(const DepthwisePlane& p, int v0, int oy0, int rows, typename L::M last, bool left,
                       bool right, bool lead) {
    if (left && right)
        slide_strip_k3_lined<L, U, true, true, CL>(p, v0, oy0, rows, last, lead);
    else if (left)
        slide_strip_k3_lined<L, U, true, false, CL>(p, v0, oy0, rows, last, lead);
    else if (right)
        slide_strip_k3_lined<L, U, false, true, CL>(p, v0, oy0, rows, last, lead);
    else
        slide_strip_k3_lined<L, U, false, false, CL>(p, v0, oy0, rows, last, lead);
}

template <class L, StoreAct CL>
void lined_strip_any(const DepthwisePlane& p, int v0, int oy0, int rows, typename L::M last, int vectors, bool left,
                     bool right, bool lead) {
    switch (vectors) {
        case 1: lined_strip_sides<L, 1, CL>(p, v0, oy0, rows, last, left, right, lead); break;
        case 2: lined_strip_sides<L, 2, CL>(p, v0, oy0, rows, last, left, right, lead); break;
        case 3: lined_strip_sides<L, 3, CL>(p, v0, oy0, rows, last, left, right, lead); break;
        case 4: lined_strip_sides<L, 4, CL>(p, v0, oy0, rows, last, left, right, lead); break;
        default: break;
    }
}

template <class L, int K, StoreAct CL>
void slide_strip_any(const DepthwisePlane& p, int x0, int oy0, int rows, const typename L::M (*masks)[K],
                     unsigned need, int vectors, bool lead) {
    switch (vectors) {
        case 1: slide_strip_masked<L, K, 1, CL>(p, x0, oy0, rows, masks, need, lead); break;
        case 2: slide_strip_masked<L, K, 2, CL>(p, x0, oy0, rows, masks, need, lead); break;
        case 3:
            if constexpr (strip_max_vectors<K>() >= 3) slide_strip_masked<L, K, 3, CL>(p, x0, oy0, rows, masks, need, lead);
            break;
        case 4:
            if constexpr (strip_max_vectors<K>() >= 4) slide_strip_masked<L, K, 4, CL>(p, x0, oy0, rows, masks, need, lead);
            break;
        default: break;
    }
}

template <class L, int K>
void planes_in_strips(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch) {
    constexpr int N = L::N, S = strip_max_vectors<K>();
    const int vectors = (p.out_w + N - 1) / N;
    // Load masks of every vector and kernel column; bit v of need: vector v
    // reads a column outside the row.
    typename L::M masks[kDepthwiseStripMaxVectors][K];
    uint32_t need = 0;
    for (int v = 0; v < vectors; ++v)
        for (int kx = 0; kx < K; ++kx) {
            const int first = v * N + kx - p.pad_left;
            if (first < 0 || first + N > p.in_w) need |= 1u << v;
            masks[v][kx] = L::mask(std::min(N, std::max(0, -first)), std::max(0, std::min(N, p.in_w - first)));
        }
    // Strips as even as S vectors a strip allow. 3x3 rows of four vectors of 8
    // lanes (the networks' 28x28) go in two strips of two, where one strip of
    // four keeps 12 sums in the 16 registers and loads its taps again for
    // each kernel row (AVX2, 1 thread, ReLU, median of 3, 2 rounds, us:
    // 192@28 48.4 -> 39.9, input in L2 16.9 -> 16.0; in the network,
    // per-layer medians of 12-16 rounds in turn: MobileNetV2's 192 on 28x28
    // 51 -> 44 and 53.5 -> 44, 8 threads 22 -> 20.5 and 22.5 -> 22). Rows of
    // 56 and 112 keep strips of four (in strips of three: even, and 110 ->
    // 113 on MNASNet-1.0's 32 on 112x112).
    const int strips = N == 8 && K == 3 && vectors == 4 ? 2 : (vectors + S - 1) / S;
    int widths[kDepthwiseStripMaxVectors];
    for (int s = 0; s < strips; ++s) widths[s] = vectors / strips + (s < vectors % strips ? 1 : 0);
    const int band = p.activation || p.clamps || p.form != RegisterForm::kNone
                         ? std::max(1, std::min(p.out_h, kDepthwiseStripBandFloats / p.out_w))
                         : p.out_h;
    // Planes larger than the distance of the fetch ahead fetch one input row
    // a step in their first strip, where the band's rows were fetched at
    // once at its start (1 thread, input in memory, ReLU, least-median of
    // 4-7 interleaved rounds, us: 3x3 144@56 406-486 -> 380-393 and 428-435
    // -> 373-386, 72@56 222-233 -> 189-197, 32@112 462-510 -> 424-437 and
    // 415-438 -> 420-427); smaller planes keep that (672@14: one row a step
    // 145-147 against 135-154).
    const bool by_row = int64_t(p.in_h) * p.in_w * int64_t(sizeof(float)) > kDepthwisePrefetchBytes;
    // 3x3 rows of 49-64 with a left pad of 1 (the networks' 56x56) on lane
    // sets with the shifts take slide_strip_k3_lined: 1 thread, ReLU, median
    // of 3, two rounds each way, us: input in L2 144@56 (20 planes) 10.6 ->
    // 6.7-6.8, 72@56 input in L3 43-44 -> 30.5-31.5; in the network,
    // per-layer medians of 6-8 rounds in turn: MNASNet-1.0's 72 on 56x56
    // 44 -> 31.5 (both), MobileNetV2's 144 89 -> 66; 8 threads even.
    const bool lined = K == 3 && vectors == 4 && strips == 1 && p.pad_left == 1;
    const typename L::M last = L::mask(0, std::max(0, std::min(N, p.in_w - 3 * N)));
    // With 16 lanes wider rows of that kind (the networks' 112x112) take it
    // too, strip by strip, each strip broadcasting the column it needs from
    // either neighbour (1 thread, ReLU, us: 32@112 hot 70.5 / 70.2 -> 57.9 /
    // 57.0, input in L3 70.5 / 69.9 -> 65.4 / 64.1; rows of 28 even, so they
    // keep the strips; 8 threads even); not under a lane-wise form
    // (EfficientNet-B0's 32 on 112x112 with Swish, in the network, 93 -> 96,
    // 3 of 16 faster).
    const bool lined_strips =
        !lined && strips > 1 && K == 3 && N >= 16 && p.pad_left == 1 && p.form == RegisterForm::kNone;
    const typename L::M row_last = L::mask(0, std::max(0, std::min(N, p.in_w - (vectors - 1) * N)));
    DepthwisePlane one = p;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        for (int oy = 0; oy < p.out_h; oy += band) {
            const int rows = std::min(band, p.out_h - oy);
            // The band's input rows, kDepthwisePrefetchBytes on.
            if (!by_row)
                prefetch_span_ahead(one.src, ptrdiff_t(std::max(0, oy - p.pad_top)) * p.in_w,
                                    ptrdiff_t(rows) * p.in_w, kDepthwisePrefetchBytes, p.last_read);
            // On one thread their output rows too, as the sliding rows do
            // (MNASNet-1.0's 5x5 of 120 on 28x28, 43.5 -> 36).
            if (!by_row && p.fetch_out)
                prefetch_span_for_write(one.dst, ptrdiff_t(oy) * p.out_pitch, ptrdiff_t(rows) * p.out_pitch,
                                        kDepthwisePrefetchBytes);
            if constexpr (K == 3 && has_shifts<L>::value) {
                if (lined) {
                    with_store_clamps<L>(p, [&](auto cl) {
                        slide_strip_k3_lined<L, 4, false, false, decltype(cl)::value>(one, 0, oy, rows, last,
                                                                                      by_row);
                    });
                    if (p.activation)
                        depthwise_activate(*p.activation, one.dst + ptrdiff_t(oy) * p.out_pitch, rows, p.out_w,
                                           p.out_pitch);
                    continue;
                }
            }
            if constexpr (K == 3 && N >= 16 && has_shifts<L>::value) {
                if (lined_strips) {
                    for (int s = 0, v = 0; s < strips; v += widths[s], ++s) {
                        const bool lead = by_row && s == 0;
                        with_store_clamps<L>(p, [&](auto cl) {
                            lined_strip_any<L, decltype(cl)::value>(one, v, oy, rows, row_last, widths[s],
                                                                    v > 0, v + widths[s] < vectors, lead);
                        });
                    }
                    if (p.activation)
                        depthwise_activate(*p.activation, one.dst + ptrdiff_t(oy) * p.out_pitch, rows, p.out_w,
                                           p.out_pitch);
                    continue;
                }
            }
            for (int s = 0, v = 0; s < strips; v += widths[s], ++s) {
                const unsigned masked = (need >> v) & ((1u << widths[s]) - 1u);
                const bool lead = by_row && s == 0;
                with_store_clamps<L>(p, [&](auto cl) {
                    slide_strip_any<L, K, decltype(cl)::value>(one, v * N, oy, rows, masks + v, masked, widths[s],
                                                               lead);
                });
            }
            if (p.activation) depthwise_activate(*p.activation, one.dst + ptrdiff_t(oy) * p.out_pitch, rows, p.out_w,
                                                 p.out_pitch);
        }
    }
}

// Whether p's planes (of the flat geometry) go down in strips: rows of more
// than one vector. Rows of 9-39 took the sliding rows and the flat form
// before (1 thread, input in L2, least-median of 4 rounds, us: 3x3 384@14
// 71-73 -> 55, 672@14 (334 planes) 65-72 -> 38-55, 192@28 61-69 -> 42-43;
// 5x5 240@14 80-83 -> 56-67, 72@28 89-100 -> 66-68). With 16 lanes rows of
// 17 to 256 took the flat blocks (in the network, per-layer medians of 6
// rounds in turn, 1 thread, us: 3x3 MobileNetV2's 144 on 56x56 204 -> 130,
// its 32 on 112x112 167 -> 116, MNASNet-1.0's 72 on 56x56 106 -> 65; 5x5
// its 120 on 28x28 88 -> 51; 8 threads 34.5 -> 27 and 22.5 -> 16). So did
// 7x7 rows with 16 lanes, whose every tap was a load (ConvNeXt-Tiny's 96 on
// 56x56 409 -> 162, 192 on 28x28 208 -> 88; 8 threads 115 -> 40-48 and 57.5
// -> 24-26.5); the lane sets below 16 keep their row bands.
template <class L>
bool strips_fit(const DepthwisePlane& p) {
    const int vectors = (p.out_w + L::N - 1) / L::N;
    return p.kh == p.kw && (p.kh == 3 || p.kh == 5 || (p.kh == 7 && L::N >= 16)) && p.dh == 1 && p.dw == 1 &&
           vectors >= 2 && vectors <= kDepthwiseStripMaxVectors;
}

}  // namespace depthwise_rows_detail

// Members with a narrower lane set for narrow planes use it where a row fits
// in it.
template <class L, class = void>
struct has_narrow : std::false_type {};
template <class L>
struct has_narrow<L, std::void_t<typename L::Narrow>> : std::true_type {};

namespace depthwise_rows_detail {

// Input rows of the stride-1 plane form below, row y at y + pad_top and
// column x at x + pad_left, zeros around.
constexpr int kDepthwiseSlidePlaneRows = 16;
struct alignas(64) DepthwiseSlidePlaneRows {
    float row[kDepthwiseSlidePlaneRows][16] = {};
};

// Input rows of the wide plane form below, row y at y + pad_top, once for
// each kernel column kx: lane j holds column j + kx - pad_left (0.0 outside
// the row), so that every tap is an aligned load.
constexpr int kDepthwiseWidePlaneRows = 20;
constexpr int kDepthwiseWidePlaneColumns = 5;
struct alignas(64) DepthwiseWidePlaneRows {
    float row[kDepthwiseWidePlaneRows][kDepthwiseWidePlaneColumns][16];
};

// Whether the stride-1 plane form takes p's planes: rows of one vector of 8
// lanes (more than half of it), 7 or 8 output rows, 5x5 kernels and, where
// the masked stores are slow (AVX2), 3x3 ones. 1 thread, ReLU, median of 3,
// 2 rounds, us, sliding rows -> planes: 5x5 576@7 AVX2 23.0 / 23.0 -> 15.4
// / 15.4, AVX-512 (8 lanes) 17.9 / 17.9 -> 15.4 / 15.5; 3x3 960@7 AVX2
// 17.3 / 17.2 -> 14.8 / 14.8, AVX-512 12.7 / 12.5 -> 14.5 / 14.6 (keeps
// the sliding rows). On 8 threads, in the network, main's build against
// this one, 8 rounds, MNASNet-1.0's 5x5 of 1152 on 7x7, us: AVX2 12 / 12 /
// 12 -> 10 / 9.5 / 9.5 (7-8 of 8 faster); AVX-512 12.5 / 11.5 / 11.5 -> 14 /
// 14 / 12 (1-3 of 8), so AVX-512 takes it on one thread (p.fetch_out).
template <class L>
bool slide_plane_fits(const DepthwisePlane& p) {
    return L::N == 8 && p.out_w <= L::N && 2 * p.out_w > L::N && (p.out_h == 7 || p.out_h == 8) &&
           (has_store_part<L>::value ? p.kh == 3 || p.kh == 5 : p.kh == 5 && p.fetch_out) &&
           p.in_h + p.pad_top <= kDepthwiseSlidePlaneRows && p.out_h + p.kh - 1 <= kDepthwiseSlidePlaneRows &&
           p.pad_left + L::N + p.kw - 1 <= 16;
}

// The same form for 5x5 planes of 14 rows of one vector of 16 lanes (the
// networks' 14x14), on one thread: its 14 sums and 5 weights keep 19 of the
// 32 registers, where the strips of 8 lanes took two vectors a row. Its
// copies cost too much elsewhere (1 thread, ReLU, median of 3, 2 rounds,
// us): 3x3 on 14x14, against the sliding rows, 384@14 9.8 / 9.9 -> 14.9 /
// 15.2, 576@14 15.7 / 15.8 -> 23.1 / 23.4; 5x5 at stride 2 from 28x28 (each
// input row's columns picked from its two vectors), against the stride-2
// strips, 240@28 21.2 / 22.1 -> 25.0 / 25.7.
template <class L>
bool slide_plane_fits_wide(const DepthwisePlane& p) {
    return L::N == 16 && p.out_w <= L::N && 2 * p.out_w > L::N && p.out_h == 14 && p.kh == 5 && p.kw == 5 &&
           p.dh == 1 && p.dw == 1 && p.fetch_out && !p.activation && p.pad_left < p.kw &&
           p.in_h + p.pad_top <= kDepthwiseWidePlaneRows && p.out_h + p.kh - 1 <= kDepthwiseWidePlaneRows;
}

// 7x7 planes of a KxK stride-1 kernel with the same padding, for lane sets
// of 16 with masked multiply-adds and moves across two vectors: a plane's 49
// positions are three vectors and a lane, each kernel row's inputs the plane's
// vectors from that row on less the padding, loaded once, and each tap those
// moved by its column, where the sliding rows of 8 lanes took two loads a
// row of seven positions.
constexpr int kDepthwisePlane7 = 7;
template <class L, class = void>
struct has_align_down : std::false_type {};
template <class L>
struct has_align_down<L, std::void_t<decltype(L::template align_down<0>(typename L::M(), L::zero(), L::zero()))>>
    : std::true_type {};

template <class L>
bool plane7_fits(const DepthwisePlane& p) {
    constexpr int S = kDepthwisePlane7;
    return L::N == 16 && p.in_h == S && p.in_w == S && p.out_h == S && p.out_w == S && p.in_pitch == S &&
           p.out_pitch == S && p.kh == p.kw && (p.kh == 3 || p.kh == 5) && p.sh == 1 && p.sw == 1 && p.dh == 1 &&
           p.dw == 1 && 2 * p.pad_top == p.kh - 1 && p.pad_left == p.pad_top && !p.activation && !p.stream;
}

// The lanes of a KxK kernel on a 7x7 plane. Vector v holds positions 16 v
// + j; kernel row ky's loads start D floats before row ky - D of the plane,
// D = (K - 1) / 2: load[ky][u], the lanes of load u that lie in the plane;
// tap t (row-major) of vector v reads the loads moved by its column:
// tap[t][v][0], the lanes whose input lies in the plane, tap[t][v][1],
// those whose input row does (the column padding reads zeros).
template <int K>
struct Plane7Lanes {
    static constexpr int S = kDepthwisePlane7, W = (S * S + 15) / 16, D = (K - 1) / 2;
    uint32_t load[K][W + 1] = {};
    uint32_t tap[K * K][W][2] = {};
    constexpr Plane7Lanes() {
        for (int ky = 0; ky < K; ++ky)
            for (int u = 0; u <= W; ++u)
                for (int j = 0; j < 16; ++j) {
                    const int at = 16 * u + (ky - D) * S - D + j;
                    if (at >= 0 && at < S * S) load[ky][u] |= 1u << j;
                }
        for (int t = 0; t < K * K; ++t)
            for (int v = 0; v < W; ++v)
                for (int j = 0; j < 16; ++j) {
                    const int q = 16 * v + j, y = q / S + t / K - D, x = q % S + t % K - D;
                    if (q >= S * S || y < 0 || y >= S) continue;
                    tap[t][v][1] |= 1u << j;
                    if (x >= 0 && x < S) tap[t][v][0] |= 1u << j;
                }
    }
};

template <class L>
inline __attribute__((always_inline)) typename L::V plane7_move(int by, typename L::M m, typename L::V lo,
                                                                typename L::V hi) {
    switch (by) {
        case 0: return L::template align_down<0>(m, lo, hi);
        case 1: return L::template align_down<1>(m, lo, hi);
        case 2: return L::template align_down<2>(m, lo, hi);
        case 3: return L::template align_down<3>(m, lo, hi);
        default: return L::template align_down<4>(m, lo, hi);
    }
}

// The sums of plane7_fits' planes: the taps in row-major kernel order, the
// rows outside the plane skipped (no multiply-add in those lanes), the
// column padding as zeros, then the bias: the sums of the sliding rows.
template <class L, int K, StoreAct CL>
void planes7(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch) {
    using V = typename L::V;
    constexpr int S = kDepthwisePlane7, W = (S * S + 15) / 16, D = (K - 1) / 2;
    static constexpr Plane7Lanes<K> lanes;
    const V lower = L::set1(p.lower), upper = L::set1(p.upper);
    DepthwisePlane one = p;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        prefetch_span_ahead(one.src, 0, S * S, kDepthwisePrefetchBytes);
        if (p.fetch_out) prefetch_span_for_write(one.dst, 0, S * S, kDepthwisePrefetchBytes);
        V acc[W];
        TOVRA_DEPTHWISE_UNROLL
        for (int v = 0; v < W; ++v) acc[v] = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int ky = 0; ky < K; ++ky) {
            const float* row = one.src + (ky - D) * S - D;
            V in[W + 1];
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u <= W; ++u)
                in[u] = lanes.load[ky][u] ? L::load(L::bits(lanes.load[ky][u]), row + 16 * u) : L::zero();
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < K; ++kx) {
                const int t = ky * K + kx;
                const V w = L::set1(one.weights[t]);
                TOVRA_DEPTHWISE_UNROLL
                for (int v = 0; v < W; ++v) {
                    const uint32_t rows = lanes.tap[t][v][1];
                    if (rows == 0) continue;
                    const V x = plane7_move<L>(kx, L::bits(lanes.tap[t][v][0]), in[v], in[v + 1]);
                    acc[v] = rows == 0xFFFFu ? L::fmadd(x, w, acc[v]) : L::mask_fmadd(x, w, acc[v], L::bits(rows));
                }
            }
        }
        const V bias = one.bias ? L::set1(*one.bias) : L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int v = 0; v < W; ++v) {
            const V r = store_act<L, CL>(one.bias ? L::add(acc[v], bias) : acc[v], lower, upper);
            if (16 * (v + 1) <= S * S)
                L::store(one.dst + 16 * v, r);
            else
                L::store(L::mask(0, S * S - 16 * v), one.dst + 16 * v, r);
        }
    }
}

// The forms of flat planes that go down the plane by input rows; Other: the
// row bands or the flat blocks.
enum class FlatRowsForm { Planes7, WidePlanes, NarrowStrips, NarrowSlide, Strips, Slide, Other };

// A member with a narrower lane set takes it for 5x5 rows of 9 to 16 in
// strips and for rows it holds in sliding rows, where the flat blocks and
// the two-planes-to-a-vector rows read more padding: 16 lanes, in the
// network, per-layer medians of 6 rounds in turn, 1 thread, us: 5x5
// EfficientNet-B0's 672 on 14x14 221 -> 128, MNASNet-1.0's 480 on 14x14 143
// -> 74 (8 threads 38.5 -> 26.5), its 1152 on 7x7 63 -> 55; 3x3 1152 on 7x7
// 48.5 -> 38. 3x3 rows of 14 keep the 16-lane sliding rows (in strips of 8
// lanes, 8 threads: MNASNet-1.0's 576 on 14x14 20.5 -> 24.5).
template <class L>
FlatRowsForm flat_rows_form(const DepthwisePlane& p) {
    if constexpr (has_narrow<L>::value) {
        using Q = typename L::Narrow;
        static_assert(has_clamp<Q>::value == has_clamp<L>::value, "the narrow lane set must take the same clamps");
        static_assert(has_clamp_low<Q>::value == has_clamp_low<L>::value,
                      "the narrow lane set must take the same clamps");
        static_assert(has_register_forms<Q>::value == has_register_forms<L>::value,
                      "the narrow lane set must take the same lane-wise forms");
        if constexpr (has_mask_fmadd<L>::value && has_align_down<L>::value) {
            if (plane7_fits<L>(p)) return FlatRowsForm::Planes7;
        }
        if (slide_plane_fits_wide<L>(p)) return FlatRowsForm::WidePlanes;
        if (p.out_w <= L::N && strips_fit<Q>(p) && p.kh == 5) return FlatRowsForm::NarrowStrips;
        if constexpr (has_blend<Q>::value) {
            if (p.out_w <= Q::N && slide_rows_fit<Q>(p)) return FlatRowsForm::NarrowSlide;
        }
    }
    if (strips_fit<L>(p)) return FlatRowsForm::Strips;
    if constexpr (has_blend<L>::value) {
        if (slide_rows_fit<L>(p)) return FlatRowsForm::Slide;
    }
    return FlatRowsForm::Other;
}

// count KxK stride-1 planes of R output rows of one vector each (the flat
// geometry): each input row is copied once between zeros, so that every tap
// is one load that the multiply-add takes from memory; each output row's sum
// keeps its own register and the kernel rows go outermost, so R sums chain
// side by side. The next plane's rows are copied into the other of two
// buffers while this one's sums run. The taps in row-major kernel order,
// the rows outside the plane skipped, then the bias: the sums of the sliding
// rows of 8 lanes; their fetches and stores past the caches too.
template <class L, int K, int R, StoreAct CL>
void slide_planes_whole(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                        int weight_pitch) {
    using V = typename L::V;
    static_assert(L::N == 8 && R <= 8 && K <= 7, "rows of one vector of 8 lanes");
    if (count <= 0) return;
    uint64_t inside = 0;
    for (int ky = 0; ky < K; ++ky)
        for (int o = 0; o < R; ++o)
            if (o + ky - p.pad_top >= 0 && o + ky - p.pad_top < p.in_h) inside |= uint64_t(1) << (8 * ky + o);
    const typename L::M in_row = L::mask(0, p.in_w);
    const int in_floats = p.in_h * p.in_w, out_floats = p.out_h * p.out_w;
    auto copy = [&](const float* src, DepthwiseSlidePlaneRows& to) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        float* at = to.row[p.pad_top] + p.pad_left;
        for (int y = 0; y < p.in_h; ++y, src += p.in_w, at += 16) L::store(at, L::load(in_row, src));
    };
    DepthwiseSlidePlaneRows rows[2];
    copy(p.src, rows[0]);
    DepthwisePlane one = p;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        prefetch_span_ahead(one.src, 0, in_floats, kDepthwisePrefetchBytes);
        if (p.fetch_out) prefetch_span_for_write(one.dst, 0, out_floats, kDepthwisePrefetchBytes);
        if (i + 1 < count) copy(p.src + (i + 1) * in_plane, rows[(i + 1) & 1]);
        const DepthwiseSlidePlaneRows& in = rows[i & 1];
        V acc[R];
        TOVRA_DEPTHWISE_UNROLL
        for (int o = 0; o < R; ++o) acc[o] = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int ky = 0; ky < K; ++ky) {
            V w[K];
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < K; ++kx) w[kx] = L::set1(one.weights[ky * K + kx]);
            TOVRA_DEPTHWISE_UNROLL
            for (int o = 0; o < R; ++o) {
                if (!((inside >> (8 * ky + o)) & 1u)) continue;
                TOVRA_DEPTHWISE_UNROLL
                for (int kx = 0; kx < K; ++kx) acc[o] = L::fmadd(L::load(in.row[o + ky] + kx), w[kx], acc[o]);
            }
        }
        if (p.stream) {
            const V bias = one.bias ? L::set1(*one.bias) : L::zero();
            const V lower = L::set1(p.lower), upper = L::set1(p.upper);
            TOVRA_DEPTHWISE_UNROLL
            for (int o = 0; o < R; ++o) {
                const V r = store_act<L, CL>(one.bias ? L::add(acc[o], bias) : acc[o], lower, upper);
                stream_lanes<L>(one.dst + ptrdiff_t(o) * p.out_w, r, 0, p.out_w);
            }
        } else {
            const StripStore<L, CL> store(one, 0, 1);
            TOVRA_DEPTHWISE_UNROLL
            for (int o = 0; o < R; ++o) store(one.dst + ptrdiff_t(o) * p.out_w, o, 0, acc[o]);
        }
    }
}

// The plane form above for rows of one vector of 16 lanes: each input row
// is copied once for each kernel column, moved by that column in the lanes
// (one permute of a masked load), so that the taps are aligned loads where
// loads from the row's columns on crossed a line four times in five. The
// same taps in the same order.
template <class L, int K, int R, StoreAct CL>
void slide_planes_wide(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                       int weight_pitch) {
    using V = typename L::V;
    using I = typename L::I;
    static_assert(L::N == 16 && R <= 16 && K <= kDepthwiseWidePlaneColumns, "rows of one vector of 16 lanes");
    if (count <= 0) return;
    // Bit o of inside[ky]: output row o reads an input row with kernel row ky.
    uint32_t inside[K] = {};
    for (int ky = 0; ky < K; ++ky)
        for (int o = 0; o < R; ++o)
            if (o + ky - p.pad_top >= 0 && o + ky - p.pad_top < p.in_h) inside[ky] |= 1u << o;
    const typename L::M in_row = L::mask(0, p.in_w);
    typename L::M lanes[K];
    I index[K];
    for (int kx = 0; kx < K; ++kx) {
        int32_t at[16];
        uint32_t m = 0;
        for (int j = 0; j < 16; ++j) {
            const int x = j + kx - p.pad_left;
            at[j] = x >= 0 && x < p.in_w ? x : 0;
            if (x >= 0 && x < p.in_w) m |= 1u << j;
        }
        index[kx] = L::load_index(at);
        lanes[kx] = L::bits(m);
    }
    const int in_floats = p.in_h * p.in_w, out_floats = p.out_h * p.out_w;
    auto copy = [&](const float* src, DepthwiseWidePlaneRows& to) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        for (int y = 0; y < p.in_h; ++y, src += p.in_w) {
            const V v = L::load(in_row, src);
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < K; ++kx)
                L::store_aligned(to.row[p.pad_top + y][kx], L::pair(lanes[kx], v, v, index[kx]));
        }
    };
    // Of the rows the taps read, only the padding is not copied.
    DepthwiseWidePlaneRows rows[2];
    for (DepthwiseWidePlaneRows& b : rows)
        for (int y = 0; y < R + K - 1; ++y)
            if (y < p.pad_top || y >= p.pad_top + p.in_h)
                for (int kx = 0; kx < K; ++kx) L::store_aligned(b.row[y][kx], L::zero());
    copy(p.src, rows[0]);
    DepthwisePlane one = p;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        prefetch_span_ahead(one.src, 0, in_floats, kDepthwisePrefetchBytes);
        prefetch_span_for_write(one.dst, 0, out_floats, kDepthwisePrefetchBytes);
        if (i + 1 < count) copy(p.src + (i + 1) * in_plane, rows[(i + 1) & 1]);
        const DepthwiseWidePlaneRows& in = rows[i & 1];
        V acc[R];
        TOVRA_DEPTHWISE_UNROLL
        for (int o = 0; o < R; ++o) acc[o] = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int ky = 0; ky < K; ++ky) {
            V w[K];
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < K; ++kx) w[kx] = L::set1(one.weights[ky * K + kx]);
            TOVRA_DEPTHWISE_UNROLL
            for (int o = 0; o < R; ++o) {
                if (!((inside[ky] >> o) & 1u)) continue;
                TOVRA_DEPTHWISE_UNROLL
                for (int kx = 0; kx < K; ++kx) acc[o] = L::fmadd(L::load(in.row[o + ky][kx]), w[kx], acc[o]);
            }
        }
        const StripStore<L, CL> store(one, 0, 1);
        TOVRA_DEPTHWISE_UNROLL
        for (int o = 0; o < R; ++o) store(one.dst + ptrdiff_t(o) * p.out_w, o, 0, acc[o]);
    }
}

// The planes of the sliding rows, whole planes where they fit.
template <class L>
void slide_rows_or_planes(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                          int weight_pitch) {
    if constexpr (L::N == 8) {
        if (slide_plane_fits<L>(p)) {
            with_store_clamps<L>(p, [&](auto cl) {
                constexpr StoreAct CL = decltype(cl)::value;
                if (p.kh == 3) {
                    if (p.out_h == 7)
                        slide_planes_whole<L, 3, 7, CL>(p, count, in_plane, out_plane, weight_pitch);
                    else
                        slide_planes_whole<L, 3, 8, CL>(p, count, in_plane, out_plane, weight_pitch);
                } else {
                    if (p.out_h == 7)
                        slide_planes_whole<L, 5, 7, CL>(p, count, in_plane, out_plane, weight_pitch);
                    else
                        slide_planes_whole<L, 5, 8, CL>(p, count, in_plane, out_plane, weight_pitch);
                }
            });
            return;
        }
    }
    slide_rows_all<L>(p, count, in_plane, out_plane, weight_pitch);
}

template <class L>
void planes_in_strips_any(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                          int weight_pitch) {
    if (p.kh == 3) {
        planes_in_strips<L, 3>(p, count, in_plane, out_plane, weight_pitch);
    } else if (p.kh == 5) {
        planes_in_strips<L, 5>(p, count, in_plane, out_plane, weight_pitch);
    } else if constexpr (L::N >= 16) {
        planes_in_strips<L, 7>(p, count, in_plane, out_plane, weight_pitch);
    }
}

}  // namespace depthwise_rows_detail

// Planes first, first + 1, ... of p's geometry in the flat form (input and
// output planes dense, pitch = width): count planes whose inputs, outputs,
// weights and biases lie in_plane, out_plane, weight_pitch and 1 floats apart.
template <class L>
void depthwise_planes_flat(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                           int weight_pitch, const DepthwiseFlat& f) {
    using namespace depthwise_rows_detail;
    switch (flat_rows_form<L>(p)) {
        case FlatRowsForm::Planes7:
            if constexpr (L::N == 16 && has_mask_fmadd<L>::value && has_align_down<L>::value)
                with_store_clamps<L>(p, [&](auto cl) {
                    constexpr StoreAct CL = decltype(cl)::value;
                    if (p.kh == 3)
                        planes7<L, 3, CL>(p, count, in_plane, out_plane, weight_pitch);
                    else
                        planes7<L, 5, CL>(p, count, in_plane, out_plane, weight_pitch);
                });
            return;
        case FlatRowsForm::WidePlanes:
            if constexpr (L::N == 16)
                with_store_clamps<L>(p, [&](auto cl) {
                    slide_planes_wide<L, 5, 14, decltype(cl)::value>(p, count, in_plane, out_plane, weight_pitch);
                });
            return;
        case FlatRowsForm::NarrowStrips:
            if constexpr (has_narrow<L>::value)
                planes_in_strips_any<typename L::Narrow>(p, count, in_plane, out_plane, weight_pitch);
            return;
        case FlatRowsForm::NarrowSlide:
            if constexpr (has_narrow<L>::value)
                slide_rows_or_planes<typename L::Narrow>(p, count, in_plane, out_plane, weight_pitch);
            return;
        case FlatRowsForm::Strips:
            planes_in_strips_any<L>(p, count, in_plane, out_plane, weight_pitch);
            return;
        case FlatRowsForm::Slide:
            if constexpr (has_blend<L>::value) slide_rows_or_planes<L>(p, count, in_plane, out_plane, weight_pitch);
            return;
        default: break;
    }
    const DepthwiseRowBands bands =
        depthwise_row_bands(L::N, p.in_w, p.out_w, p.kh, p.kw, p.dh, p.dw, p.pad_left);
    if (bands.vectors > 0) {
        planes_in_bands<L>(p, bands, count, in_plane, out_plane, weight_pitch);
        return;
    }
    const int total = p.out_h * p.out_w, taps = p.kh * p.kw;
    const ptrdiff_t in_total = ptrdiff_t(p.in_h) * p.in_w;
    FlatColumns<L> columns;
    const bool window = flat_columns<L>(p, columns, f);
    int i = 0;
    if (f.vectors <= kDepthwiseFlatPairVectors) {
        for (; i + 2 <= count; i += 2) {
            DepthwiseFlatPlanes<2> pl;
            for (int j = 0; j < 2; ++j) {
                pl.src[j] = p.src + (i + j) * in_plane;
                pl.dst[j] = p.dst + (i + j) * out_plane;
                pl.weights[j] = p.weights + (i + j) * weight_pitch;
                pl.bias[j] = p.bias ? p.bias + i + j : nullptr;
            }
            pl.last_read = p.last_read;
            if constexpr (has_mask_fmadd<L>::value) {
                if (window) {
                    flat_planes_window<L, 2>(pl, f, columns, total, in_total);
                    continue;
                }
            }
            flat_planes<L, 2>(pl, f, taps, total);
        }
    }
    for (; i < count; ++i) {
        const DepthwiseFlatPlanes<1> pl{{p.src + i * in_plane}, {p.dst + i * out_plane},
                                        {p.weights + i * weight_pitch}, {p.bias ? p.bias + i : nullptr},
                                        p.last_read};
        if constexpr (has_mask_fmadd<L>::value) {
            if (window) {
                flat_planes_window<L, 1>(pl, f, columns, total, in_total);
                continue;
            }
        }
        flat_planes<L, 1>(pl, f, taps, total);
    }
}

// Computes one plane through scratch, a zeroed buffer of
// depthwise_padded_floats() floats for this geometry that only planes of the
// same geometry have used (with the same lane set: the choice below depends
// on the geometry alone).
template <class L>
void depthwise_plane_rows(const DepthwisePlane& p, float* scratch);

// Wide 3x3 stride-2 planes of 16 lanes skip the copy: on the bench the
// masked loads cost less than the copy from 3 vectors of output columns on
// (96@112: 0.62-0.70 -> 0.53-0.60 ms), not below it nor with the vector masks
// of 8 lanes. Rows that the deinterleaved form takes (below) keep it.
template <class L>
bool depthwise_k3s2_in_place(const DepthwisePlane& p) {
    return p.k3s2d1 && L::N >= 16 && p.out_w > 2 * L::N;
}

// Lane sets that hold two output rows of N / 2 columns in a vector.
template <class L, class = void>
struct has_pairs : std::false_type {};
template <class L>
struct has_pairs<L, std::void_t<decltype(&L::pair_index)>> : std::true_type {};

// Kernel columns of the two-row form.
constexpr int kDepthwisePairMaxKw = 8;

namespace depthwise_rows_detail {

// Q row pairs from output row oy on, lanes 0 to N / 2 - 1 the first row of a
// pair and N / 2 on the second; each tap one permutation of the two input
// rows it reads (masked loads of the whole rows), in the order of the row
// form.
template <class L, int Q>
TOVRA_DEPTHWISE_INLINE void pairs_block(const DepthwisePlane& p, const typename L::M (&mask)[kDepthwisePairMaxKw],
                                        const typename L::I (&index)[kDepthwisePairMaxKw], typename L::M row_mask,
                                        int oy) {
    using V = typename L::V;
    constexpr int H = L::N / 2;
    auto row = [&](int y) { return y >= 0 && y < p.in_h ? L::load(row_mask, p.src + ptrdiff_t(y) * p.in_pitch) : L::zero(); };
    V acc[Q];
    TOVRA_DEPTHWISE_UNROLL
    for (int q = 0; q < Q; ++q) {
        const int y0 = (oy + 2 * q) * p.sh - p.pad_top;
        // The pair's second row may lie past the output: it reads zeros.
        const bool second = oy + 2 * q + 1 < p.out_h;
        if (p.k3s2d1) {
            V x[5];
            TOVRA_DEPTHWISE_UNROLL
            for (int i = 0; i < 5; ++i) x[i] = i < 3 || second ? row(y0 + i) : L::zero();
            V s[3];
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx)
                s[kx] = L::fmadd(L::pair(mask[kx], x[1], x[3], index[kx]), L::set1(p.weights[3 + kx]),
                                 L::fmadd(L::pair(mask[kx], x[2], x[4], index[kx]), L::set1(p.weights[6 + kx]),
                                          L::mul(L::pair(mask[kx], x[0], x[2], index[kx]), L::set1(p.weights[kx]))));
            acc[q] = L::kColumnOrder == 0 ? L::add(L::add(s[0], s[1]), s[2]) : L::add(L::add(s[0], s[2]), s[1]);
        } else {
            acc[q] = L::zero();
        }
    }
    if (!p.k3s2d1) {
        for (int ky = 0; ky < p.kh; ++ky) {
            V a[Q], b[Q];
            TOVRA_DEPTHWISE_UNROLL
            for (int q = 0; q < Q; ++q) {
                const int y = (oy + 2 * q) * p.sh - p.pad_top + ky * p.dh;
                a[q] = row(y);
                b[q] = oy + 2 * q + 1 < p.out_h ? row(y + p.sh) : L::zero();
            }
            for (int kx = 0; kx < p.kw; ++kx) {
                const V w = L::set1(p.weights[ky * p.kw + kx]);
                TOVRA_DEPTHWISE_UNROLL
                for (int q = 0; q < Q; ++q) acc[q] = L::fmadd(L::pair(mask[kx], a[q], b[q], index[kx]), w, acc[q]);
            }
        }
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int q = 0; q < Q; ++q) {
        if (p.bias) acc[q] = L::add(acc[q], L::set1(*p.bias));
        const int r = oy + 2 * q;
        L::store_pair(p.dst + ptrdiff_t(r) * p.out_pitch,
                      r + 1 < p.out_h ? p.dst + ptrdiff_t(r + 1) * p.out_pitch : nullptr, std::min(H, p.out_w), acc[q]);
    }
}

// Four row pairs (the whole plane: 7 or 8 output rows) of two planes at
// once, a and b, as pairs_block<L, 4> computes each: one plane's four sums
// each chain 25 multiply-adds (5x5), so two planes' eight keep more of them
// in flight (1 thread, 5x5 stride 2 on 14x14, bench, us: 576 planes 23.1-23.7
// -> 20.7-20.9, 672 27.1 -> 24.5-24.8; in the network, per-layer medians in
// turn: MNASNet-1.0's 576 30 -> 28.5, EfficientNet-B0's 672 49.5 -> 46.5).
// Not for the 3x3 stride-2 path, whose sums run three columns apart.
template <class L>
TOVRA_DEPTHWISE_INLINE void pairs_block_two(const DepthwisePlane& a, const DepthwisePlane& b,
                                            const typename L::M (&mask)[kDepthwisePairMaxKw],
                                            const typename L::I (&index)[kDepthwisePairMaxKw],
                                            typename L::M row_mask) {
    using V = typename L::V;
    constexpr int H = L::N / 2, Q = 4;
    const DepthwisePlane* planes[2] = {&a, &b};
    auto row = [&](const DepthwisePlane& p, int y) {
        return y >= 0 && y < p.in_h ? L::load(row_mask, p.src + ptrdiff_t(y) * p.in_pitch) : L::zero();
    };
    V acc[2][Q];
    TOVRA_DEPTHWISE_UNROLL
    for (int i = 0; i < 2; ++i)
        TOVRA_DEPTHWISE_UNROLL
        for (int q = 0; q < Q; ++q) acc[i][q] = L::zero();
    for (int ky = 0; ky < a.kh; ++ky) {
        V x[2][Q], z[2][Q];
        TOVRA_DEPTHWISE_UNROLL
        for (int i = 0; i < 2; ++i)
            TOVRA_DEPTHWISE_UNROLL
            for (int q = 0; q < Q; ++q) {
                const DepthwisePlane& p = *planes[i];
                const int y = 2 * q * p.sh - p.pad_top + ky * p.dh;
                x[i][q] = row(p, y);
                z[i][q] = 2 * q + 1 < p.out_h ? row(p, y + p.sh) : L::zero();
            }
        for (int kx = 0; kx < a.kw; ++kx) {
            TOVRA_DEPTHWISE_UNROLL
            for (int i = 0; i < 2; ++i) {
                const V w = L::set1(planes[i]->weights[ky * a.kw + kx]);
                TOVRA_DEPTHWISE_UNROLL
                for (int q = 0; q < Q; ++q)
                    acc[i][q] = L::fmadd(L::pair(mask[kx], x[i][q], z[i][q], index[kx]), w, acc[i][q]);
            }
        }
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int i = 0; i < 2; ++i) {
        const DepthwisePlane& p = *planes[i];
        TOVRA_DEPTHWISE_UNROLL
        for (int q = 0; q < Q; ++q) {
            if (p.bias) acc[i][q] = L::add(acc[i][q], L::set1(*p.bias));
            const int r = 2 * q;
            L::store_pair(p.dst + ptrdiff_t(r) * p.out_pitch,
                          r + 1 < p.out_h ? p.dst + ptrdiff_t(r + 1) * p.out_pitch : nullptr, std::min(H, p.out_w),
                          acc[i][q]);
        }
    }
}

// Planes first, first + 1, ... of p's geometry, count of them whose inputs,
// outputs, weights and biases lie in_plane, out_plane, weight_pitch and 1
// floats apart; the masks and indexes are made once for all.
template <class L>
void planes_in_pairs(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch) {
    constexpr int H = L::N / 2;
    typename L::M mask[kDepthwisePairMaxKw];
    typename L::I index[kDepthwisePairMaxKw];
    for (int kx = 0; kx < p.kw; ++kx) {
        const int first = kx * p.dw - p.pad_left;
        uint32_t bits = 0;
        for (int j = 0; j < H; ++j)
            if (first + j * p.sw >= 0 && first + j * p.sw < p.in_w) bits |= 1u << j;
        mask[kx] = L::bits(bits | bits << H);
        index[kx] = L::pair_index(first, p.sw);
    }
    const typename L::M row_mask = L::mask(0, p.in_w);
    DepthwisePlane one = p;
    int i = 0;
    if (!p.k3s2d1 && (p.out_h == 7 || p.out_h == 8)) {
        DepthwisePlane other = p;
        for (; i + 2 <= count; i += 2) {
            to_channel(one, p, i, in_plane, out_plane, weight_pitch);
            to_channel(other, p, i + 1, in_plane, out_plane, weight_pitch);
            pairs_block_two<L>(one, other, mask, index, row_mask);
        }
    }
    for (; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        // Four pairs at once: enough independent sums for the multiply-adds.
        int oy = 0;
        for (; oy + 8 <= one.out_h; oy += 8) pairs_block<L, 4>(one, mask, index, row_mask, oy);
        switch ((one.out_h - oy + 1) / 2) {
            case 4: pairs_block<L, 4>(one, mask, index, row_mask, oy); break;
            case 3: pairs_block<L, 3>(one, mask, index, row_mask, oy); break;
            case 2: pairs_block<L, 2>(one, mask, index, row_mask, oy); break;
            case 1: pairs_block<L, 1>(one, mask, index, row_mask, oy); break;
            default: break;
        }
    }
}

}  // namespace depthwise_rows_detail

// Computes count planes of p's geometry (laid out as for planes_in_pairs) in
// the two-row form where it applies: at most N / 2 output columns, input rows
// of at most N floats. Returns false, computing nothing, elsewhere.
template <class L>
bool depthwise_planes_in_pairs(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                               int weight_pitch) {
    if constexpr (has_pairs<L>::value) {
        if (p.out_w > L::N / 2 || p.in_w > L::N || p.kw > kDepthwisePairMaxKw) return false;
        depthwise_rows_detail::planes_in_pairs<L>(p, count, in_plane, out_plane, weight_pitch);
        return true;
    } else {
        return false;
    }
}

// Output vectors per row of the deinterleaved form.
constexpr int kDepthwiseDeinterleavedVectors = 16;

// Whether p takes the deinterleaved form: 3x3 and 5x5 kernels at stride 2,
// dilation 1, rows wider than half a vector and at most
// kDepthwiseDeinterleavedVectors vectors. On the bench, 1 thread, it beats
// the split copy and the in-place 3x3 block with 16 lanes (3x3 96@112: 375
// -> 266 us, 192@28: 53 -> 31; 5x5 144@56: 237 -> 178) and the whole-row
// copy of 3x3 with 8 lanes (96@112: 497 -> 387) and the split copy of 5x5
// with 8 lanes (288@14: 109 -> 68; 144@28: 138 -> 96; 48@56: 147-201 ->
// 121).
template <class L>
bool depthwise_deinterleaved(const DepthwisePlane& p) {
    if constexpr (has_permute2<L>::value) {
        return p.sh == 2 && p.sw == 2 && p.dh == 1 && p.dw == 1 && p.kh == p.kw &&
               (p.kh == 3 || p.kh == 5) && p.out_w > L::N / 2 &&
               p.out_w <= kDepthwiseDeinterleavedVectors * L::N;
    } else {
        return false;
    }
}

// Whether the flat form takes p's planes (when it takes them: dense planes
// of at most kDepthwiseFlatPositions) in the row bands.
template <class L>
bool depthwise_bands(const DepthwisePlane& p) {
    if constexpr (has_blend<L>::value) {
        if (depthwise_rows_detail::slide_rows_fit<L>(p)) return false;
    }
    return p.sh == 1 && p.sw == 1 && int64_t(p.out_h) * p.out_w <= kDepthwiseFlatPositions &&
           depthwise_row_bands(L::N, p.in_w, p.out_w, p.kh, p.kw, p.dh, p.dw, p.pad_left).vectors > 0;
}

// Input planes above this many floats push their finished output out of
// the first-level cache before a pass over whole planes reaches it.
constexpr int64_t kDepthwiseBandActivationFloats = 8192;

// Planes read in place that take the fused activation themselves: the
// in-place 3x3 blocks before their stores, large deinterleaved planes over
// each band of finished output rows (3x3 96@112 with ReLU: 0.336 -> 0.285
// ms; on planes of 56x56 and below bands lose to the pass over planes).
template <class L>
bool depthwise_in_place(const DepthwisePlane& p) {
    return depthwise_k3s2_in_place<L>(p) ||
           (depthwise_deinterleaved<L>(p) && int64_t(p.in_h) * p.in_w > kDepthwiseBandActivationFloats) ||
           (depthwise_bands<L>(p) && int64_t(p.in_h) * p.in_w > kDepthwiseBandActivationFloats);
}

namespace depthwise_rows_detail {

// What the deinterleaved blocks of one geometry share: the load masks of
// the two vectors of every 2N input columns (and of the next vector), and
// the index of each tap from kernel column 2 on.
template <class L>
struct Deinterleaved {
    typename L::M lo[kDepthwiseDeinterleavedVectors + 1], hi[kDepthwiseDeinterleavedVectors + 1];
    typename L::I tap[5];
};

// The K taps of input row y for output vector u: lanes j of tap kx hold
// input column 2 * (u * N + j) - pad_left + kx. The row's 2N columns from
// the vector's first split into even (tap 0) and odd (tap 1) columns; tap
// kx >= 2 is the even or odd vector moved by kx / 2 lanes, its last lanes
// taken from the next 2N columns. Rows outside the plane give zeros.
template <class L, int K>
TOVRA_DEPTHWISE_INLINE void deinterleaved_taps(const DepthwisePlane& p, const Deinterleaved<L>& d, int y, int u,
                                               typename L::V (&t)[K]) {
    constexpr int N = L::N;
    if (y < 0 || y >= p.in_h) {
        TOVRA_DEPTHWISE_UNROLL
        for (int kx = 0; kx < K; ++kx) t[kx] = L::zero();
        return;
    }
    const float* q = p.src + ptrdiff_t(y) * p.in_pitch + (2 * N * u - p.pad_left);
    const typename L::V a = L::load(d.lo[u], q), b = L::load(d.hi[u], q + N);
    const typename L::V next = L::load(d.lo[u + 1], q + 2 * N);
    t[0] = L::even(a, b);
    t[1] = L::odd(a, b);
    TOVRA_DEPTHWISE_UNROLL
    for (int kx = 2; kx < K; ++kx) t[kx] = L::permute2(t[kx & 1], d.tap[kx], next);
}

// R output rows from oy on of output vector u; the sums as the row form
// adds them.
template <class L, int K, int R>
TOVRA_DEPTHWISE_INLINE void deinterleaved_block(const DepthwisePlane& p, const Deinterleaved<L>& d, int oy, int u) {
    using V = typename L::V;
    const int y0 = 2 * oy - p.pad_top;
    const float* w = p.weights;
    V acc[R][1];
    if constexpr (K == 3) {
        // Input rows 2r, 2r + 1 and 2r + 2 of the block are output row r's
        // kernel rows; a row between two output rows serves both.
        V t[2 * R + 1][3];
        TOVRA_DEPTHWISE_UNROLL
        for (int i = 0; i < 2 * R + 1; ++i) deinterleaved_taps<L, 3>(p, d, y0 + i, u, t[i]);
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r) {
            V s[3];
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx)
                s[kx] = L::fmadd(t[2 * r + 1][kx], L::set1(w[3 + kx]),
                                 L::fmadd(t[2 * r + 2][kx], L::set1(w[6 + kx]), L::mul(t[2 * r][kx], L::set1(w[kx]))));
            acc[r][0] = L::kColumnOrder == 0 ? L::add(L::add(s[0], s[1]), s[2]) : L::add(L::add(s[0], s[2]), s[1]);
        }
    } else {
        // Each input row once, in order: every output row takes its kernel
        // rows in order, so the taps stay in row-major kernel order.
        TOVRA_DEPTHWISE_UNROLL
        for (int r = 0; r < R; ++r) acc[r][0] = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int i = 0; i < 2 * (R - 1) + K; ++i) {
            V t[K];
            deinterleaved_taps<L, K>(p, d, y0 + i, u, t);
            TOVRA_DEPTHWISE_UNROLL
            for (int r = 0; r < R; ++r) {
                const int ky = i - 2 * r;
                if (ky < 0 || ky >= K) continue;
                TOVRA_DEPTHWISE_UNROLL
                for (int kx = 0; kx < K; ++kx) acc[r][0] = L::fmadd(t[kx], L::set1(w[ky * K + kx]), acc[r][0]);
            }
        }
    }
    finish_block<L, R, 1>(p, acc, oy, u * L::N);
}

template <class L, int K>
void planes_deinterleaved(const DepthwisePlane& p, const Deinterleaved<L>& d, int count, ptrdiff_t in_plane,
                          ptrdiff_t out_plane, int weight_pitch) {
    // Output rows a block: 5x5 blocks share more of their input rows with
    // four (144@56, 1 thread: 181 -> 157 us); 3x3 gains nothing from three.
    constexpr int R = K == 5 ? 4 : 2;
    const int vectors = (p.out_w + L::N - 1) / L::N;
    DepthwisePlane one = p;
    one.activation = nullptr;
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        for (int oy = 0; oy < one.out_h; oy += R) {
            // The band reads 2R new input rows; its blocks fetch the rows
            // kDepthwisePrefetchBytes on.
            const ptrdiff_t band = (ptrdiff_t(2 * oy) - p.pad_top + 1) * p.in_pitch;
            const ptrdiff_t chunk = ptrdiff_t(2 * R) * p.in_pitch / vectors;
            for (int u = 0; u < vectors; ++u) {
                const ptrdiff_t span = u + 1 < vectors ? chunk : 2 * R * p.in_pitch - u * chunk;
                prefetch_span_ahead(one.src, band + u * chunk, span, kDepthwisePrefetchBytes, p.last_read);
                deinterleaved_block<L, K, R>(one, d, oy, u);
            }
            if (p.activation)
                depthwise_activate(*p.activation, one.dst + ptrdiff_t(oy) * p.out_pitch, std::min(R, p.out_h - oy),
                                   p.out_w, p.out_pitch);
        }
    }
}

}  // namespace depthwise_rows_detail

namespace depthwise_rows_detail {

// Lane sets whose even and odd split is an in-lane shuffle and a fixed lane
// order: the taps stay in the shuffled order and each sum is put in order
// once, before its store. They also supply kept(v), v held in a register.
template <class L, class = void>
struct has_pair_order : std::false_type {};
template <class L>
struct has_pair_order<L, std::void_t<decltype(L::in_order(L::even_in_pairs(L::zero(), L::zero())))>>
    : std::true_type {};

// Zeros that the stride-2 strips read for rows outside the plane.
alignas(64) inline constexpr float kDepthwiseZeroRow[160] = {};

// One input row's taps of U output vectors in the pair order: q is the
// input column of the strip's first output column's kernel column 0. Loads
// from columns 2m and 2m + N give taps 2m and 2m + 1; where bit 6u + 2m
// (the first) or 6u + 2m + 1 (the second) of MB is set, through
// masks[u][2m] and masks[u][2m + 1].
template <class L, int K, unsigned MB, bool KEEP = false>
TOVRA_DEPTHWISE_INLINE void strip_pair_at(const float* q, const typename L::M (*masks)[6], int m, int u,
                                          typename L::V& even, typename L::V& odd) {
    constexpr int N = L::N;
    const float* at = q + 2 * u * N + 2 * m;
    typename L::V a = (MB >> (6 * u + 2 * m)) & 1u ? L::load(masks[u][2 * m], at) : L::load(at);
    typename L::V b = (MB >> (6 * u + 2 * m + 1)) & 1u ? L::load(masks[u][2 * m + 1], at + N) : L::load(at + N);
    // KEEP: each loaded once, where the compiler folded a load into both
    // shuffles that read it and ran it twice (3x3 on one thread; 5x5 gain
    // nothing from it).
    if constexpr (KEEP) {
        a = L::kept(a);
        b = L::kept(b);
    }
    even = L::even_in_pairs(a, b);
    if (2 * m + 1 < K) odd = L::odd_in_pairs(a, b);
}

template <class L, int K, int U, unsigned MB, bool KEEP = false>
TOVRA_DEPTHWISE_INLINE void strip_pair(const float* q, const typename L::M (*masks)[6], int m,
                                       typename L::V (&even)[U], typename L::V (&odd)[U]) {
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) strip_pair_at<L, K, MB, KEEP>(q, masks, m, u, even[u], odd[u]);
}

// acc[u] + t[u] * w for the U vectors.
template <class L, int U>
TOVRA_DEPTHWISE_INLINE void strip_madd(typename L::V (&acc)[U], const typename L::V (&t)[U], float w) {
    const typename L::V wv = L::set1(w);
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) acc[u] = L::fmadd(t[u], wv, acc[u]);
}

// One input row of a 5x5 strip: its taps into the sums a[k] of kernel
// row KYk (none where negative).
template <class L, int U, unsigned MB, int KY0, int KY1, int KY2>
TOVRA_DEPTHWISE_INLINE void strip_row5(const float* q, const typename L::M (*masks)[6], const float* w,
                                       typename L::V (&a)[3][U]) {
    constexpr int ky[3] = {KY0, KY1, KY2};
    TOVRA_DEPTHWISE_UNROLL
    for (int m = 0; m < 3; ++m) {
        typename L::V e[U], d[U];
        strip_pair<L, 5, U, MB>(q, masks, m, e, d);
        TOVRA_DEPTHWISE_UNROLL
        for (int k = 0; k < 3; ++k) {
            if (ky[k] < 0) continue;
            strip_madd<L, U>(a[k], e, w[ky[k] * 5 + 2 * m]);
            if (2 * m + 1 < 5) strip_madd<L, U>(a[k], d, w[ky[k] * 5 + 2 * m + 1]);
        }
    }
}

// Kernel column kx of a 3x3 stride-2 output row from its taps t1 of kernel
// row 1 and t2 of row 2: its column sum s (of row 0) finished, added to acc
// in the lane set's order (the middle column into late where it comes
// last); s becomes the next row's kernel row 0 product.
template <class L>
TOVRA_DEPTHWISE_INLINE typename L::V k3s2_weight(const float* w, int t) {
    return L::set1(w[t]);
}
template <class L>
TOVRA_DEPTHWISE_INLINE typename L::V k3s2_weight(const typename L::V* w, int t) {
    return w[t];
}
// The weights w are the nine floats, or the nine as vectors.
template <class L, class W>
TOVRA_DEPTHWISE_INLINE void k3s2_column(int kx, typename L::V t1, typename L::V t2, const W* w,
                                        typename L::V& s, typename L::V& acc, typename L::V& late) {
    const typename L::V d =
        L::fmadd(t1, k3s2_weight<L>(w, 3 + kx), L::fmadd(t2, k3s2_weight<L>(w, 6 + kx), s));
    s = L::mul(t2, k3s2_weight<L>(w, kx));
    if (kx == 0)
        acc = d;
    else if (kx == 2 || L::kColumnOrder == 0)
        acc = L::add(acc, d);
    else
        late = d;
}

// U output vectors from output column x0 on, output rows [o0, o1), at stride
// 2: output row o takes the two input rows 2o + K - 2 and 2o + K - 1 it
// shares with nobody above it; the sums of the rows below it that read them
// stay in registers. Every row's role is fixed at compile time, so the step
// has no branch but the loop's. Rows outside the plane read zeros (3x3) or
// are skipped (5x5: with finite weights their products of 0.0 leave every
// sum's bits, as a sum that starts from +0.0 is never -0.0). The sums are
// those of the deinterleaved form: 3x3 one sum per kernel column over the
// rows 0, 2, 1, added in the lane set's order; 5x5 the taps in row-major
// kernel order. F: the rows are fetched ahead (p.fetch). KEEP: the 3x3
// strips keep their loads in registers, as they do without the fetch and on
// one thread (with the fetch, on a pool, the folded loads win).
template <class L, int K, int U, unsigned MB, StoreAct CL, bool F, bool KEEP>
void stride2_strip(const DepthwisePlane& p, int x0, const typename L::M (*masks)[6], int o0, int o1) {
    using V = typename L::V;
    constexpr int N = L::N;
    static_assert(2 * U * N + 2 * (K / 2) + N <= 160, "the zero row is too short for the strip");
    float w[K * K];
    for (int t = 0; t < K * K; ++t) w[t] = p.weights[t];
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    const float* first = p.src - p.pad_left + 2 * x0;
    float* dst = p.dst + x0;
    // The bands run in order, so whole rows spill as in slide_strip.
    const StripStore<L, CL> store_vector(p, x0, U);
    // Each strip fetches the lines of its own columns of each row it reads,
    // kDepthwisePrefetchBytes on, a fixed number of fetches and no loop, where
    // the first strip fetched each row's whole span (1 thread, input in
    // memory, ReLU, median of 3, 2 rounds, us: 3x3 96@112 381-393 -> 342-347,
    // 64@112 258-274 -> 226-229, 72@56 69-72 -> 66-67; input in L3 equal).
    auto row = [&](int i) -> const float* {
        const int y = i - pad_top;
        if (y < 0 || y >= in_h) return kDepthwiseZeroRow;
        const float* q = first + ptrdiff_t(y) * in_pitch;
        if constexpr (F) {
            const char* a = reinterpret_cast<const char*>(q) + kDepthwisePrefetchBytes;
            constexpr int span = (2 * U * N + 2) * int(sizeof(float));
            TOVRA_DEPTHWISE_UNROLL
            for (int b = 0; b < span - 1; b += 64) Util::prefetch_t0(a + b);
            Util::prefetch_t0(a + span - 1);
        }
        return q;
    };
    auto store_at = [&](V acc, int o, int u) {
        store_vector(dst + ptrdiff_t(o) * out_pitch, o, u, L::in_order(acc));
    };
    auto store = [&](V (&acc)[U], int o) {
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) store_at(acc[u], o, u);
    };
    if constexpr (K == 3) {
        // s[kx]: output row o's sum of kernel column kx so far.
        V s[3][U];
        {
            const float* q = row(2 * o0);
            V e[U], d[U];
            strip_pair<L, 3, U, MB, KEEP>(q, masks, 0, e, d);
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                s[0][u] = L::mul(e[u], L::set1(w[0]));
                s[1][u] = L::mul(d[u], L::set1(w[1]));
            }
            strip_pair<L, 3, U, MB, KEEP>(q, masks, 1, e, d);
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) s[2][u] = L::mul(e[u], L::set1(w[2]));
        }
        for (int o = o0; o < o1; ++o) {
            const float* q1 = row(2 * o + 1);
            const float* q2 = row(2 * o + 2);
            // One vector at a time, so that only its taps are live: d is
            // output row o's finished sum of kernel column kx, added to acc
            // in the lane set's order as it comes; input row 2o + 2 is kernel
            // row 0 of output row o + 1.
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                V acc = L::zero(), late = L::zero();
                TOVRA_DEPTHWISE_UNROLL
                for (int m = 0; m < 2; ++m) {
                    V e1, o1, e2, o2;
                    strip_pair_at<L, 3, MB, KEEP>(q2, masks, m, u, e2, o2);
                    strip_pair_at<L, 3, MB, KEEP>(q1, masks, m, u, e1, o1);
                    TOVRA_DEPTHWISE_UNROLL
                    for (int h = 0; h < 2; ++h) {
                        const int kx = 2 * m + h;
                        if (kx >= 3) break;
                        k3s2_column<L>(kx, h ? o1 : e1, h ? o2 : e2, w, s[kx][u], acc, late);
                    }
                }
                if (L::kColumnOrder != 0) acc = L::add(acc, late);
                store_at(acc, o, u);
            }
        }
    } else {
        static_assert(K == 5, "stride-2 strips take 3x3 and 5x5 kernels");
        // a[k]: output row o + k's sum so far.
        V a[3][U];
        TOVRA_DEPTHWISE_UNROLL
        for (int k = 0; k < 3; ++k)
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) a[k][u] = L::zero();
        // Rows outside the plane add nothing: their taps are skipped.
        auto inside = [&](int i) { return i - pad_top >= 0 && i - pad_top < in_h; };
        if (inside(2 * o0)) strip_row5<L, U, MB, 0, -1, -1>(row(2 * o0), masks, w, a);
        if (inside(2 * o0 + 1)) strip_row5<L, U, MB, 1, -1, -1>(row(2 * o0 + 1), masks, w, a);
        if (inside(2 * o0 + 2)) strip_row5<L, U, MB, 2, 0, -1>(row(2 * o0 + 2), masks, w, a);
        for (int o = o0; o < o1; ++o) {
            if (inside(2 * o + 3)) strip_row5<L, U, MB, 3, 1, -1>(row(2 * o + 3), masks, w, a);
            if (inside(2 * o + 4)) strip_row5<L, U, MB, 4, 2, 0>(row(2 * o + 4), masks, w, a);
            store(a[0], o);
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                a[0][u] = a[1][u];
                a[1][u] = a[2][u];
                a[2][u] = L::zero();
            }
        }
    }
}

// Lane sets with the pair order that move a vector up one column
// (pairs_up) and take lane 0 of another (first_of).
template <class L, class = void>
struct has_pairs_up : std::false_type {};
template <class L>
struct has_pairs_up<L, std::void_t<decltype(L::pairs_up(L::zero())), decltype(L::first_of(L::zero(), L::zero()))>>
    : std::true_type {};

// One input row's taps t[kx] of vector u of a 3x3 strip with a left pad of
// 1, in the pair order: two loads from the vector's first even column (q:
// the strip's), split into the even columns (kernel column 1) and the odd
// ones (column 2); column 0 is the odd ones moved up one column, lane 0 from
// up (the vector before, moved, or the column before the strip), and up
// becomes this vector's.
template <class L, bool KEEP>
TOVRA_DEPTHWISE_INLINE void k3_up_taps(const float* q, int u, typename L::V& up, typename L::V (&t)[3]) {
    using V = typename L::V;
    constexpr int N = L::N;
    const float* at = q + 2 * u * N;
    V a = L::load(at), b = L::load(at + N);
    if constexpr (KEEP) {
        a = L::kept(a);
        b = L::kept(b);
    }
    t[1] = L::even_in_pairs(a, b);
    t[2] = L::odd_in_pairs(a, b);
    const V moved = L::pairs_up(t[2]);
    t[0] = L::first_of(moved, up);
    up = moved;
}

// The 3x3 strip of stride2_strip with a left pad of 1 over columns that
// lie inside the row, from the taps of k3_up_taps: two loads a vector and
// input row, on the row's lines, where stride2_strip loads four, two of them
// across a line. The taps are the same, so the same sums. The steps whose
// rows lie inside the plane and whose stores are whole take their rows by a
// pointer step, with no test of the row or the store, and their lambdas are
// inlined: out of line, the slow step's call kept the sums in memory.
template <class L, int U, StoreAct CL, bool F, bool KEEP>
void stride2_strip_k3_up(const DepthwisePlane& p, int x0, int o0, int o1) {
    using V = typename L::V;
    constexpr int N = L::N;
    static_assert(2 * U * N + 1 <= 160, "the zero row is too short for the strip");
    V w[9];
    for (int t = 0; t < 9; ++t) w[t] = L::set1(p.weights[t]);
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    const float* first = p.src + 2 * x0;
    // Whether the column before the strip lies inside the row.
    const bool before = x0 > 0;
    float* dst = p.dst + x0;
    const StripStore<L, CL> store_vector(p, x0, U);
    // As in stride2_strip, but kDepthwiseStride2Band3Bytes8 on: the lines of
    // the strip's columns from the one before it on.
    auto fetch = [&](const float* q) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        if constexpr (F) {
            const char* a = reinterpret_cast<const char*>(q - 1) + kDepthwiseStride2Band3Bytes8;
            TOVRA_DEPTHWISE_UNROLL
            for (int b = 0; b <= 2 * U * N * int(sizeof(float)); b += 64) Util::prefetch_t0(a + b);
        }
    };
    // On lane sets of 8, the lines of the strip's output row
    // kDepthwiseStride2Out3Bytes on, owned ahead of their stores.
    auto fetch_out = [&](const float* out) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        if constexpr (F && N == 8) {
            const char* a = reinterpret_cast<const char*>(out) + kDepthwiseStride2Out3Bytes;
            Util::prefetch_w(a);
            Util::prefetch_w(a + U * N * int(sizeof(float)) - 1);
        }
    };
    auto row = [&](int i) TOVRA_DEPTHWISE_INLINE_LAMBDA -> const float* {
        const int y = i - pad_top;
        if (y < 0 || y >= in_h) return kDepthwiseZeroRow + 1;
        const float* q = first + ptrdiff_t(y) * in_pitch;
        fetch(q);
        return q;
    };
    // s[kx]: output row o's sum of kernel column kx so far.
    V s[3][U];
    // Output row o's vector u from its kernel rows 1 (q1) and 2 (q2); q2 is
    // kernel row 0 of o + 1.
    auto sums = [&](const float* q1, const float* q2, int u, V& up1, V& up2) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        V t1[3], t2[3];
        k3_up_taps<L, KEEP>(q2, u, up2, t2);
        k3_up_taps<L, KEEP>(q1, u, up1, t1);
        V acc = L::zero(), late = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int kx = 0; kx < 3; ++kx) k3s2_column<L>(kx, t1[kx], t2[kx], w, s[kx][u], acc, late);
        if (L::kColumnOrder != 0) acc = L::add(acc, late);
        return L::in_order(acc);
    };
    {
        const float* q = row(2 * o0);
        V up = before ? L::set1(q[-1]) : L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            V t[3];
            k3_up_taps<L, KEEP>(q, u, up, t);
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx) s[kx][u] = L::mul(t[kx], w[kx]);
        }
    }
    auto slow = [&](int o) TOVRA_DEPTHWISE_INLINE_LAMBDA {
        const float* q1 = row(2 * o + 1);
        const float* q2 = row(2 * o + 2);
        V up1 = before ? L::set1(q1[-1]) : L::zero(), up2 = before ? L::set1(q2[-1]) : L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) store_vector(dst + ptrdiff_t(o) * out_pitch, o, u, sums(q1, q2, u, up1, up2));
    };
    // [oa, ob): both rows inside the plane and whole stores.
    const int cols = p.out_w - x0;
    const int whole_below = x0 == 0 && p.out_w <= U * N && p.out_pitch == p.out_w ? p.out_h - 1 : 0;
    int oa = std::max(o0, pad_top / 2);
    int ob = std::min(o1, (in_h - 1 + pad_top) / 2);
    if (cols < U * N) ob = std::min(ob, whole_below);
    if (ob < oa) oa = ob = o0;
    int o = o0;
    for (; o < oa; ++o) slow(o);
    if (o < ob) {
        const float* q1 = first + ptrdiff_t(2 * o + 1 - pad_top) * in_pitch;
        float* out = dst + ptrdiff_t(o) * out_pitch;
        const ptrdiff_t step = 2 * in_pitch;
        for (; o < ob; ++o, q1 += step, out += out_pitch) {
            const float* q2 = q1 + in_pitch;
            fetch(q1);
            fetch(q2);
            fetch_out(out);
            V up1 = before ? L::set1(q1[-1]) : L::zero(), up2 = before ? L::set1(q2[-1]) : L::zero();
            TOVRA_DEPTHWISE_UNROLL
            for (int u = 0; u < U; ++u) {
                V v = sums(q1, q2, u, up1, up2);
                if (store_vector.has_bias) v = L::add(v, store_vector.bias);
                L::store(out + u * N, store_act<L, CL>(v, store_vector.lower, store_vector.upper));
            }
        }
    }
    for (; o < o1; ++o) slow(o);
}

// Lane sets that move a vector up one lane, bringing in another's last
// (shift_in).
template <class L, class = void>
struct has_shift_in : std::false_type {};
template <class L>
struct has_shift_in<L, std::void_t<decltype(L::shift_in(L::zero(), L::zero()))>> : std::true_type {};

// Input row y of the plane at src for the lined strips, the zero row outside;
// F: the lines of its first SPAN floats are fetched kDepthwisePrefetchBytes
// on.
template <bool F, int SPAN>
TOVRA_DEPTHWISE_INLINE const float* lined_row(const float* src, int y, int in_h, ptrdiff_t in_pitch) {
    if (y < 0 || y >= in_h) return kDepthwiseZeroRow;
    const float* q = src + ptrdiff_t(y) * in_pitch;
    if constexpr (F) {
        const char* a = reinterpret_cast<const char*>(q) + kDepthwisePrefetchBytes;
        constexpr int span = SPAN * int(sizeof(float));
        TOVRA_DEPTHWISE_UNROLL
        for (int b = 0; b < span; b += 64) Util::prefetch_t0(a + b);
    }
    return q;
}

// The 3x3 strip of U vectors over whole rows with a left pad of 1, in the
// order of stride2_strip, from other loads: each vector's 2N input columns
// are two loads from its first column (on the row's lines), split into the
// even columns (kernel column 1) and the odd ones (kernel column 2); kernel
// column 0 is the odd columns moved up one lane, the previous vector's last
// odd column in lane 0 (0.0 before the row). Only the last vector's loads go
// through masks (hi: its lanes inside the row). The taps are those of
// stride2_strip, so the same sums.
template <class L, int U, StoreAct CL, bool F, bool KEEP>
void stride2_strip_k3_lined(const DepthwisePlane& p, const typename L::M (&hi)[2], int o0, int o1) {
    using V = typename L::V;
    constexpr int N = L::N;
    static_assert(2 * U * N <= 160, "the zero row is too short for the strip");
    float w[9];
    for (int t = 0; t < 9; ++t) w[t] = p.weights[t];
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    const StripStore<L, CL> store_vector(p, 0, U);
    auto row = [&](int i) { return lined_row<F, 2 * U * N>(p.src, i - pad_top, in_h, in_pitch); };
    // Taps of kernel columns 0, 1, 2 of vector u of row q; odd carries the
    // odd columns from vector to vector.
    auto taps = [&](const float* q, int u, V& odd, V (&t)[3]) {
        V a = u == U - 1 ? L::load(hi[0], q + 2 * u * N) : L::load(q + 2 * u * N);
        V b = u == U - 1 ? L::load(hi[1], q + 2 * u * N + N) : L::load(q + 2 * u * N + N);
        if constexpr (KEEP) {
            a = L::kept(a);
            b = L::kept(b);
        }
        const V o = L::odd(a, b);
        t[0] = L::shift_in(odd, o);
        t[1] = L::even(a, b);
        t[2] = o;
        odd = o;
    };
    // s[kx][u]: output row o's sum of kernel column kx so far.
    V s[3][U];
    {
        const float* q = row(2 * o0);
        V odd = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            V t[3];
            taps(q, u, odd, t);
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx) s[kx][u] = L::mul(t[kx], L::set1(w[kx]));
        }
    }
    for (int o = o0; o < o1; ++o) {
        const float* q1 = row(2 * o + 1);
        const float* q2 = row(2 * o + 2);
        float* out = p.dst + ptrdiff_t(o) * out_pitch;
        V odd1 = L::zero(), odd2 = L::zero();
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            V t1[3], t2[3];
            taps(q2, u, odd2, t2);
            taps(q1, u, odd1, t1);
            V acc = L::zero(), late = L::zero();
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 3; ++kx) k3s2_column<L>(kx, t1[kx], t2[kx], w, s[kx][u], acc, late);
            if (L::kColumnOrder != 0) acc = L::add(acc, late);
            store_vector(out, o, u, acc);
        }
    }
}

// One input row of the 5x5 strip of whole rows below: its taps into the
// sums a[k] of kernel row KYk (none where negative), in the order of
// strip_row5. Each vector's 2N input columns are two loads from its first
// column, split into the even columns (kernel column 2) and the odd ones
// (column 3); columns 0 and 1 are those moved up one lane with the previous
// vector's last lanes (0.0 before the row), column 4 the even ones moved
// down one lane with the next vector's first (0.0 past the row). Only the
// last vector's loads go through masks (hi).
template <class L, int U, int KY0, int KY1, int KY2>
TOVRA_DEPTHWISE_INLINE void strip_row5_lined(const float* q, const typename L::M (&hi)[2], const float* w,
                                             typename L::V (&a)[3][U]) {
    using V = typename L::V;
    constexpr int N = L::N;
    constexpr int ky[3] = {KY0, KY1, KY2};
    V e[U], d[U];
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) {
        const float* at = q + 2 * u * N;
        const V x0 = u == U - 1 ? L::load(hi[0], at) : L::load(at);
        const V x1 = u == U - 1 ? L::load(hi[1], at + N) : L::load(at + N);
        e[u] = L::even(x0, x1);
        d[u] = L::odd(x0, x1);
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) {
        const V t[5] = {L::shift_in(u > 0 ? e[u - 1] : L::zero(), e[u]),
                        L::shift_in(u > 0 ? d[u - 1] : L::zero(), d[u]), e[u], d[u],
                        L::shift_out(e[u], u + 1 < U ? e[u + 1] : L::zero())};
        TOVRA_DEPTHWISE_UNROLL
        for (int k = 0; k < 3; ++k) {
            if (ky[k] < 0) continue;
            TOVRA_DEPTHWISE_UNROLL
            for (int kx = 0; kx < 5; ++kx) a[k][u] = L::fmadd(t[kx], L::set1(w[ky[k] * 5 + kx]), a[k][u]);
        }
    }
}

// The 5x5 strip of whole rows of U vectors with a left pad of 2 whose loads
// cover the row, in the order of stride2_strip, from the lined loads of
// strip_row5_lined: the taps are those of stride2_strip, so the same sums.
template <class L, int U, StoreAct CL, bool F>
void stride2_strip_k5_lined(const DepthwisePlane& p, const typename L::M (&hi)[2], int o0, int o1) {
    using V = typename L::V;
    constexpr int N = L::N;
    static_assert(2 * U * N <= 160, "the zero row is too short for the strip");
    float w[25];
    for (int t = 0; t < 25; ++t) w[t] = p.weights[t];
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    const StripStore<L, CL> store_vector(p, 0, U);
    auto row = [&](int i) { return lined_row<F, 2 * U * N>(p.src, i - pad_top, in_h, in_pitch); };
    // a[k]: output row o + k's sum so far.
    V a[3][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int k = 0; k < 3; ++k)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) a[k][u] = L::zero();
    // Rows outside the plane add nothing: their taps are skipped.
    auto inside = [&](int i) { return i - pad_top >= 0 && i - pad_top < in_h; };
    if (inside(2 * o0)) strip_row5_lined<L, U, 0, -1, -1>(row(2 * o0), hi, w, a);
    if (inside(2 * o0 + 1)) strip_row5_lined<L, U, 1, -1, -1>(row(2 * o0 + 1), hi, w, a);
    if (inside(2 * o0 + 2)) strip_row5_lined<L, U, 2, 0, -1>(row(2 * o0 + 2), hi, w, a);
    for (int o = o0; o < o1; ++o) {
        if (inside(2 * o + 3)) strip_row5_lined<L, U, 3, 1, -1>(row(2 * o + 3), hi, w, a);
        if (inside(2 * o + 4)) strip_row5_lined<L, U, 4, 2, 0>(row(2 * o + 4), hi, w, a);
        float* out = p.dst + ptrdiff_t(o) * out_pitch;
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            store_vector(out, o, u, a[0][u]);
            a[0][u] = a[1][u];
            a[1][u] = a[2][u];
            a[2][u] = L::zero();
        }
    }
}

// One input row of each of P planes (q[j]) into their sums a[j][k] of
// kernel row KYk (none where negative), the taps of strip_row5_lined; each
// tap of every plane before the next tap, so the 3P chains interleave. Each
// sum still takes its taps in kernel order.
template <class L, int P, int KY0, int KY1, int KY2>
TOVRA_DEPTHWISE_INLINE void strip_rows5_lined_planes(const float* const (&q)[P], const typename L::M (&hi)[2],
                                                     const float (&w)[P][25], typename L::V (&a)[P][3][1]) {
    using V = typename L::V;
    constexpr int N = L::N;
    constexpr int ky[3] = {KY0, KY1, KY2};
    V e[P], d[P];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j) {
        const V x0 = L::load(hi[0], q[j]);
        const V x1 = L::load(hi[1], q[j] + N);
        e[j] = L::even(x0, x1);
        d[j] = L::odd(x0, x1);
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int kx = 0; kx < 5; ++kx)
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) {
            const V t = kx == 0   ? L::shift_in(L::zero(), e[j])
                        : kx == 1 ? L::shift_in(L::zero(), d[j])
                        : kx == 2 ? e[j]
                        : kx == 3 ? d[j]
                                  : L::shift_out(e[j], L::zero());
            TOVRA_DEPTHWISE_UNROLL
            for (int k = 0; k < 3; ++k)
                if (ky[k] >= 0) a[j][k][0] = L::fmadd(t, L::set1(w[j][ky[k] * 5 + kx]), a[j][k][0]);
        }
}

// P planes of one vector a row (channels first to first + P - 1 of p) down
// stride2_strip_k5_lined at once: one plane's strip keeps three sums, each
// 25 multiply-adds in a chain, so P planes' 3P keep more of them in flight.
// The taps and their order are those of each plane's own strip.
template <class L, int P, StoreAct CL, bool F>
void stride2_strip_k5_lined_planes(const DepthwisePlane& p, int first, ptrdiff_t in_plane, ptrdiff_t out_plane,
                                   int weight_pitch, const typename L::M (&hi)[2]) {
    using V = typename L::V;
    constexpr int N = L::N;
    float w[P][25];
    const float* src[P];
    float* dst[P];
    StripStore<L, CL> store[P] = {};
    for (int j = 0; j < P; ++j) {
        DepthwisePlane one = p;
        to_channel(one, p, first + j, in_plane, out_plane, weight_pitch);
        for (int t = 0; t < 25; ++t) w[j][t] = one.weights[t];
        src[j] = one.src;
        dst[j] = one.dst;
        store[j] = StripStore<L, CL>(one, 0, 1);
    }
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    // Rows outside the plane add nothing: their taps are skipped.
    auto inside = [&](int i, const float* (&q)[P]) {
        if (i - pad_top < 0 || i - pad_top >= in_h) return false;
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) q[j] = lined_row<F, 2 * N>(src[j], i - pad_top, in_h, in_pitch);
        return true;
    };
    V a[P][3][1];
    TOVRA_DEPTHWISE_UNROLL
    for (int j = 0; j < P; ++j)
        TOVRA_DEPTHWISE_UNROLL
        for (int k = 0; k < 3; ++k) a[j][k][0] = L::zero();
    const float* q[P];
    if (inside(0, q)) strip_rows5_lined_planes<L, P, 0, -1, -1>(q, hi, w, a);
    if (inside(1, q)) strip_rows5_lined_planes<L, P, 1, -1, -1>(q, hi, w, a);
    if (inside(2, q)) strip_rows5_lined_planes<L, P, 2, 0, -1>(q, hi, w, a);
    for (int o = 0; o < p.out_h; ++o) {
        if (inside(2 * o + 3, q)) strip_rows5_lined_planes<L, P, 3, 1, -1>(q, hi, w, a);
        if (inside(2 * o + 4, q)) strip_rows5_lined_planes<L, P, 4, 2, 0>(q, hi, w, a);
        TOVRA_DEPTHWISE_UNROLL
        for (int j = 0; j < P; ++j) {
            store[j](dst[j] + ptrdiff_t(o) * out_pitch, o, 0, a[j][0][0]);
            a[j][0][0] = a[j][1][0];
            a[j][1][0] = a[j][2][0];
            a[j][2][0] = L::zero();
        }
    }
}

// Lane sets with the pair order that also move a vector down one column
// (pairs_down) and take the last lane of another (last_of).
template <class L, class = void>
struct has_pairs_down : std::false_type {};
template <class L>
struct has_pairs_down<L, std::void_t<decltype(L::pairs_down(L::zero())), decltype(L::last_of(L::zero(), L::zero()))>>
    : std::true_type {};

// One input row q of the 5x5 strip below: its taps into the sums a[k] of
// kernel row KYk (none where negative), in the order of strip_row5. Each
// vector's 2N input columns are two loads from its first even column, split
// into the even columns (kernel column 2) and the odd ones (column 3) in the
// pair order; columns 0 and 1 are those moved up one column, lane 0 the
// column two or one before the vector (0.0 before the row), column 4 the even
// ones moved down one column, the last lane the column after the vector
// (after: whether the one after the last vector lies inside the row). Only
// the last vector's loads go through masks (hi).
template <class L, int U, int KY0, int KY1, int KY2>
TOVRA_DEPTHWISE_INLINE void strip_row5_up(const float* q, const typename L::M (&hi)[2], bool after, const float* w,
                                          typename L::V (&a)[3][U]) {
    using V = typename L::V;
    constexpr int N = L::N;
    constexpr int ky[3] = {KY0, KY1, KY2};
    V e[U], d[U];
    TOVRA_DEPTHWISE_UNROLL
    for (int u = 0; u < U; ++u) {
        const float* at = q + 2 * u * N;
        const V x0 = u == U - 1 ? L::load(hi[0], at) : L::load(at);
        const V x1 = u == U - 1 ? L::load(hi[1], at + N) : L::load(at + N);
        e[u] = L::even_in_pairs(x0, x1);
        d[u] = L::odd_in_pairs(x0, x1);
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int kx = 0; kx < 5; ++kx) {
        V t[U];
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            const float* at = q + 2 * u * N;
            if (kx < 2) {
                const V edge = u > 0 ? L::set1(at[kx - 2]) : L::zero();
                t[u] = L::first_of(L::pairs_up(kx == 0 ? e[u] : d[u]), edge);
            } else if (kx == 4) {
                const V edge = u + 1 < U || after ? L::set1(at[2 * N]) : L::zero();
                t[u] = L::last_of(L::pairs_down(e[u]), edge);
            } else {
                t[u] = kx == 2 ? e[u] : d[u];
            }
        }
        TOVRA_DEPTHWISE_UNROLL
        for (int k = 0; k < 3; ++k)
            if (ky[k] >= 0) strip_madd<L, U>(a[k], t, w[ky[k] * 5 + kx]);
    }
}

// The 5x5 strip of whole rows of U vectors with a left pad of 2 whose loads
// but the last vector's lie inside the row, in the order of stride2_strip,
// from the loads of strip_row5_up: two a vector and input row, where
// stride2_strip makes six (half of them across a line). The taps are those
// of stride2_strip, so the same sums.
template <class L, int U, StoreAct CL, bool F>
void stride2_strip_k5_up(const DepthwisePlane& p, const typename L::M (&hi)[2], int o0, int o1) {
    using V = typename L::V;
    constexpr int N = L::N;
    static_assert(2 * U * N + 1 <= 160, "the zero row is too short for the strip");
    float w[25];
    for (int t = 0; t < 25; ++t) w[t] = p.weights[t];
    const int in_h = p.in_h, pad_top = p.pad_top;
    const ptrdiff_t in_pitch = p.in_pitch, out_pitch = p.out_pitch;
    const bool after = 2 * U * N < p.in_w;
    const StripStore<L, CL> store_vector(p, 0, U);
    auto row = [&](int i) { return lined_row<F, 2 * U * N + 1>(p.src, i - pad_top, in_h, in_pitch); };
    // a[k]: output row o + k's sum so far.
    V a[3][U];
    TOVRA_DEPTHWISE_UNROLL
    for (int k = 0; k < 3; ++k)
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) a[k][u] = L::zero();
    // Rows outside the plane add nothing: their taps are skipped.
    auto inside = [&](int i) { return i - pad_top >= 0 && i - pad_top < in_h; };
    if (inside(2 * o0)) strip_row5_up<L, U, 0, -1, -1>(row(2 * o0), hi, after, w, a);
    if (inside(2 * o0 + 1)) strip_row5_up<L, U, 1, -1, -1>(row(2 * o0 + 1), hi, after, w, a);
    if (inside(2 * o0 + 2)) strip_row5_up<L, U, 2, 0, -1>(row(2 * o0 + 2), hi, after, w, a);
    for (int o = o0; o < o1; ++o) {
        if (inside(2 * o + 3)) strip_row5_up<L, U, 3, 1, -1>(row(2 * o + 3), hi, after, w, a);
        if (inside(2 * o + 4)) strip_row5_up<L, U, 4, 2, 0>(row(2 * o + 4), hi, after, w, a);
        float* out = p.dst + ptrdiff_t(o) * out_pitch;
        TOVRA_DEPTHWISE_UNROLL
        for (int u = 0; u < U; ++u) {
            store_vector(out, o, u, L::in_order(a[0][u]));
            a[0][u] = a[1][u];
            a[1][u] = a[2][u];
            a[2][u] = L::zero();
        }
    }
}

// Input rows of the plane form below, row y at y + pad_top: each row's even
// and odd columns in order, one float in from a zero (the column two or one
// before the row), zeros after.
constexpr int kDepthwisePlaneRows = 20;
struct alignas(64) DepthwisePlaneSplit {
    float row[kDepthwisePlaneRows][2][16] = {};
};

// Bit 8ky + o: output row o's kernel row ky lies inside the plane.
inline uint64_t depthwise_plane_rows_inside(int in_h, int pad_top, int out_h) {
    uint64_t bits = 0;
    for (int ky = 0; ky < 5; ++ky)
        for (int o = 0; o < out_h; ++o)
            if (2 * o + ky - pad_top >= 0 && 2 * o + ky - pad_top < in_h) bits |= uint64_t(1) << (8 * ky + o);
    return bits;
}

// Input rows y of a plane of 9-16 columns into split.row[y + pad_top]: its
// even and odd columns in order, one float in (hi: the second vector's
// lanes inside the row).
template <class L>
TOVRA_DEPTHWISE_INLINE void split_plane_rows(const DepthwisePlane& p, const float* src, typename L::M hi,
                                             DepthwisePlaneSplit& split) {
    using V = typename L::V;
    constexpr int N = L::N;
    const ptrdiff_t in_pitch = p.in_pitch;
    float* to = split.row[p.pad_top][0] + 1;
    for (int y = 0; y < p.in_h; ++y, src += in_pitch, to += 32) {
        const V a = L::load(src), b = L::load(hi, src + N);
        L::store(to, L::even(a, b));
        L::store(to + 16, L::odd(a, b));
    }
}

// A whole 5x5 plane of R output rows of one vector each from its split
// rows: each tap is one load, which the multiply-adds take from memory;
// each output row's sum keeps its own register and the kernel rows go
// outermost, so R sums chain side by side where the strip's three did. The
// taps in row-major kernel order, the rows outside the plane skipped
// (inside): the sums of stride2_strip.
template <class L, int R, StoreAct CL>
TOVRA_DEPTHWISE_INLINE void plane_k5_from_split(const DepthwisePlane& p, uint64_t inside,
                                                const DepthwisePlaneSplit& split) {
    using V = typename L::V;
    const StripStore<L, CL> store_vector(p, 0, 1);
    V acc[R];
    TOVRA_DEPTHWISE_UNROLL
    for (int o = 0; o < R; ++o) acc[o] = L::zero();
    TOVRA_DEPTHWISE_UNROLL
    for (int ky = 0; ky < 5; ++ky) {
        V w[5];
        TOVRA_DEPTHWISE_UNROLL
        for (int kx = 0; kx < 5; ++kx) w[kx] = L::set1(p.weights[ky * 5 + kx]);
        TOVRA_DEPTHWISE_UNROLL
        for (int o = 0; o < R; ++o) {
            if (!((inside >> (8 * ky + o)) & 1u)) continue;
            const float* e = split.row[2 * o + ky][0];
            const float* d = split.row[2 * o + ky][1];
            acc[o] = L::fmadd(L::load(e), w[0], acc[o]);
            acc[o] = L::fmadd(L::load(d), w[1], acc[o]);
            acc[o] = L::fmadd(L::load(e + 1), w[2], acc[o]);
            acc[o] = L::fmadd(L::load(d + 1), w[3], acc[o]);
            acc[o] = L::fmadd(L::load(e + 2), w[4], acc[o]);
        }
    }
    TOVRA_DEPTHWISE_UNROLL
    for (int o = 0; o < R; ++o) store_vector(p.dst + ptrdiff_t(o) * p.out_pitch, o, 0, acc[o]);
}

// count 5x5 planes of R output rows of one vector each, a left pad of 2 and
// 9-16 input columns: the next plane's rows are split while this one's sums
// run, into the other of two buffers, so that no tap's load waits on the
// stores of its own split.
template <class L, int R, StoreAct CL, bool F>
void planes_k5_split(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane, int weight_pitch,
                     typename L::M hi) {
    static_assert(L::N == 8 && R <= 8, "rows of one vector of 8 lanes");
    if (count <= 0) return;
    const uint64_t inside = depthwise_plane_rows_inside(p.in_h, p.pad_top, p.out_h);
    DepthwisePlaneSplit split[2];
    const int span = p.in_h * p.in_pitch * int(sizeof(float));
    DepthwisePlane one = p;
    split_plane_rows<L>(p, p.src, hi, split[0]);
    for (int i = 0; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        if (i + 1 < count) {
            const float* next = p.src + (i + 1) * in_plane;
            if constexpr (F) {
                const char* a = reinterpret_cast<const char*>(next) + kDepthwisePrefetchBytes;
                for (int b = 0; b < span; b += 64) Util::prefetch_t0(a + b);
            }
            split_plane_rows<L>(p, next, hi, split[(i + 1) & 1]);
        }
        plane_k5_from_split<L, R, CL>(one, inside, split[i & 1]);
    }
}

// The strip of U vectors whose loads need (bit 6u + 2m + h: the load from
// column 2m + hN of vector u) leave the row, those through masks. The
// patterns of the networks' 3x3 and 5x5 rows of 7 to 56 outputs (pads 1
// and 2) take their own forms; any other takes the loads from the columns
// hN on of each vector through masks where one of them needs it (1 thread,
// input in L2, least of 4, us: 5x5 144@28 43 -> 34, 240@28 41 -> 35, 96@28
// 32 -> 25; rows of 14 and 3x3 rows unchanged).
template <class L, int K, int U, StoreAct CL, bool F, bool KEEP>
void stride2_strip_masked(const DepthwisePlane& p, int x0, const typename L::M (*masks)[6], unsigned need, int o0,
                          int o1) {
    constexpr unsigned first = 21u, second = 42u;  // bits h = 0, h = 1 of one vector
    switch (need) {
        case 0: return stride2_strip<L, K, U, 0u, CL, F, KEEP>(p, x0, masks, o0, o1);
        case 1: return stride2_strip<L, K, U, 1u, CL, F, KEEP>(p, x0, masks, o0, o1);
        case 8: return stride2_strip<L, K, U, 8u, CL, F, KEEP>(p, x0, masks, o0, o1);
        case 11: return stride2_strip<L, K, U, 11u, CL, F, KEEP>(p, x0, masks, o0, o1);
        case 41: return stride2_strip<L, K, U, 41u, CL, F, KEEP>(p, x0, masks, o0, o1);
        default: break;
    }
    if constexpr (U > 1) {
        switch (need) {
            case 641: return stride2_strip<L, K, U, 641u, CL, F, KEEP>(p, x0, masks, o0, o1);
            case 896: return stride2_strip<L, K, U, 896u, CL, F, KEEP>(p, x0, masks, o0, o1);
            case 2689:
                // 5x5 rows of 50-61 with a left pad of 2: stride2_strip_k5_lined
                // where the lane set has the shifts.
                if constexpr (K != 5 || !has_shift_in<L>::value)
                    return stride2_strip<L, K, U, 2689u, CL, F, KEEP>(p, x0, masks, o0, o1);
                break;
            case 3712: return stride2_strip<L, K, U, 3712u, CL, F, KEEP>(p, x0, masks, o0, o1);
            default: break;
        }
    }
    // Bit 2u + h: some load of vector u from the columns hN on leaves the row.
    unsigned coarse = 0;
    for (int u = 0; u < U; ++u) {
        if (need >> (6 * u) & first) coarse |= 1u << (2 * u);
        if (need >> (6 * u) & second) coarse |= 2u << (2 * u);
    }
    switch (coarse) {
        case 0: stride2_strip<L, K, U, 0u, CL, F, KEEP>(p, x0, masks, o0, o1); break;
        case 1: stride2_strip<L, K, U, first, CL, F, KEEP>(p, x0, masks, o0, o1); break;
        case 2: stride2_strip<L, K, U, second, CL, F, KEEP>(p, x0, masks, o0, o1); break;
        case 3: stride2_strip<L, K, U, first | second, CL, F, KEEP>(p, x0, masks, o0, o1); break;
        default:
            if constexpr (U > 1) {
                switch (coarse) {
                    case 4: stride2_strip<L, K, U, first << 6, CL, F, KEEP>(p, x0, masks, o0, o1); break;
                    case 8: stride2_strip<L, K, U, second << 6, CL, F, KEEP>(p, x0, masks, o0, o1); break;
                    case 12: stride2_strip<L, K, U, (first | second) << 6, CL, F, KEEP>(p, x0, masks, o0, o1); break;
                    default: stride2_strip<L, K, U, 4095u, CL, F, KEEP>(p, x0, masks, o0, o1); break;
                }
            }
            break;
    }
}

// Output rows a band of the stride-2 strips reads about this many bytes of
// input for: each band's strips run one after another, so that the strips
// after the first read the band's rows from the first-level cache, where
// each strip went down the whole plane. 1 thread, ReLU, least-median of 5
// interleaved rounds, us, whole planes -> bands: input in memory, 3x3 96@112
// 585-824 -> 474-571, 64@112 388-479 -> 323-365, 144@56 182-185 -> 158-179,
// 72@56 92-95 -> 72-81; input in L3, 96@112 322-327 -> 287-372, 64@112
// 204-236 -> 191-211, 144@56 103-104 -> 107-117, 72@56 52-55 -> 56. Bands
// of 2048 bytes gain more from memory (96@112 422-441) and lose in L3
// (339-350).
constexpr int kDepthwiseStride2BandBytes = 4096;
// 3x3 strips on lane sets with the pair order take bands of this many bytes:
// there the layer before leaves the input in the last-level cache, where
// they win (1 thread, ReLU, least of 3 in 2 interleaved rounds, us, 4096 ->
// 8192: input in L3 96@112 272-274 -> 263-266, 64@112 178-185 -> 174-176,
// 144@56 104-106 -> 98-99; in the network, least of 4 interleaved rounds,
// MobileNetV2 features.2 274 -> 268, features.4 108 -> 102, MNASNet
// layers.8.0 136 -> 129, MobileNetV3-Large features.2 183 -> 179).
constexpr int kDepthwiseStride2Band3Bytes = 8192;
// 5x5 strips on rows up to kDepthwiseStride2Band5Width floats read five rows
// again at each band's start; there bands of this many bytes win from memory
// and from L3 (1 thread, ReLU, median of 3, 2 rounds, us, 4096 -> 16384:
// 72@56 memory 80-89 -> 76-78, L3 79-85 -> 67-68; 144@56 memory 157-160 ->
// 146-156, L3 151-158 -> 128-135). 3x3 strips on rows of 56 lose from memory
// (144@56 120 -> 130) and keep 4096.
constexpr int kDepthwiseStride2Band5Bytes = 16384;
constexpr int kDepthwiseStride2Band5Width = 56;

// The loads that leave the row of a 3x3 strip of four vectors on 16 lanes
// over 111 or 112 input columns with a left pad of 1 (the networks' 112x112
// -> 56x56): the first vector's from column -1, the last one's from column
// 111 on. Such rows go down the plane in one strip, which reads each input
// row at once, where two strips of two vectors each read half of it (in the
// network, per-layer medians of 10 rounds in turn, us: 1 thread, MNASNet-1.0's
// 48 on 112x112 70 -> 56.5, MobileNetV3-Large's 64 103.5 -> 84 (6 rounds);
// 8 threads MNASNet's 59 -> 54.5, MobileNetV2's 96 95 -> 87.5). Lane sets
// with shift_in take them in stride2_strip_k3_lined (1 thread, input in L2,
// median of 3, 2 rounds, us: 64@112 5.6 -> 3.9; input in L3 48.5 -> 42.4; in
// the network, per-layer medians of 6-8 rounds in turn: MNASNet-1.0's 48 on
// 112x112 47 -> 43, MobileNetV2's 96 111 -> 102; 8 threads even).
constexpr unsigned kDepthwiseStride2Row56Need = 1u | 14u << 18;

// The deinterleaved form's planes in strips of two output vectors down each
// plane (one where a row has a single vector left), in bands of output rows;
// only the loads that
// leave the row go through masks, where a strip with such a vector took
// all its loads through masks (1 thread, input in L2, least of 5 rounds,
// us: 3x3 96@112 19.0 -> 18.1, 64@112 18.6 -> 17.4, 144@56 22.4 -> 21.2).
template <class L, int K>
void planes_stride2_strips(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                           int weight_pitch) {
    constexpr int N = L::N;
    const int vectors = (p.out_w + N - 1) / N;
    typename L::M masks[kDepthwiseDeinterleavedVectors][6];
    // Bit 2m + h of need[u]: vector u's load from column 2m + h * N leaves the row.
    unsigned need[kDepthwiseDeinterleavedVectors];
    for (int u = 0; u < vectors; ++u) {
        const int first = 2 * u * N - p.pad_left;
        need[u] = 0;
        for (int m = 0; m < 3; ++m)
            for (int h = 0; h < 2; ++h) {
                const int col = first + 2 * m + h * N;
                masks[u][2 * m + h] = L::mask(std::min(N, std::max(0, -col)), std::max(0, std::min(N, p.in_w - col)));
                if (m <= K / 2 && (col < 0 || col + N > p.in_w)) need[u] |= 1u << (2 * m + h);
            }
    }
    const bool whole_row =
        vectors == 4 && (need[0] | need[1] << 6 | need[2] << 12 | need[3] << 18) == kDepthwiseStride2Row56Need;
    // The last vector's lanes inside the row, from its first column and N on.
    typename L::M hi[2];
    for (int h = 0; h < 2; ++h) {
        const int col = 2 * (vectors - 1) * N + h * N;
        hi[h] = L::mask(0, std::max(0, std::min(N, p.in_w - col)));
    }
    // 5x5 rows of one or two vectors with a left pad of 2 whose loads cover
    // the row, on lane sets with the shifts, take stride2_strip_k5_lined
    // (1 thread, ReLU, median of 3, 2 rounds, us: 144@56 50.5 -> 43,
    // 72@56 24 -> 20.5, 48@56 15.6 -> 13.3, 144@28 14.1 -> 13.6; in the
    // network, per-layer medians of 12-28 rounds in turn: MNASNet-1.0's 72
    // on 56x56 28 -> 24, MobileNetV3-Large's 72 29 -> 26, EfficientNet-B0's
    // 144 69 -> 65; 8 threads 14 -> 13 and even).
    const bool lined5 = K == 5 && vectors <= 2 && p.pad_left == 2 && p.in_w <= 2 * vectors * N &&
                        (vectors == 1 || p.in_w >= 2 * N);
    // 5x5 rows of two vectors with a left pad of 2 whose first vector's loads
    // and the column after lie inside the row (the networks' 28-wide inputs),
    // on lane sets with the pair order moves, take stride2_strip_k5_up (AVX2,
    // 1 thread, ReLU, median of 3, 3 rounds, us: 240@28 36.9 -> 33.2, 144@28
    // 21.9 -> 19.4, 96@28 14.8 -> 13.2; in the network, per-layer medians of
    // 10 rounds in turn: MNASNet-1.0's 240 on 28x28 49 -> 37, 8 threads
    // 20 -> 12). Rows of one vector lost (672@14 27.3 -> 28.0 from L2), and
    // rows of four in two such strips or one were even or lost (72@56 in
    // the network 50 / 50).
    const bool up5 = K == 5 && vectors == 2 && p.pad_left == 2 && p.in_w > 2 * N;
    // 5x5 planes of 7 or 8 rows of one vector with a left pad of 2 and 9-16
    // input columns (the networks' 14x14) take planes_k5_split (AVX2, 1
    // thread, ReLU, median of 3, 2 rounds, us: 576@14 29.3 / 30.6 -> 19.4 /
    // 19.4, 672@14 35.2 / 35.9 -> 23.3 / 23.4, 288@14 15.1 / 14.9 -> 9.7 /
    // 9.7).
    // On 8 threads, in the network, main's build against this one, 8 rounds,
    // MNASNet-1.0's 576@14 7 -> 8 us (0 of 8) and 6.5 -> 7.5 (2 of 8): one
    // thread only (p.fetch_out).
    const bool plane5 = p.fetch_out && K == 5 && vectors == 1 && (p.out_h == 7 || p.out_h == 8) &&
                        p.pad_left == 2 && p.in_w > N && p.in_w <= 2 * N && p.pad_top <= 2 &&
                        p.in_h + p.pad_top <= kDepthwisePlaneRows;
    if constexpr (K == 5 && N == 8) {
        if (plane5 && !p.activation) {
            with_store_clamps<L>(p, [&](auto cl) {
                constexpr StoreAct CL = decltype(cl)::value;
                auto run = [&](auto fetch) {
                    constexpr bool F = decltype(fetch)::value;
                    if (p.out_h == 7)
                        planes_k5_split<L, 7, CL, F>(p, count, in_plane, out_plane, weight_pitch, hi[1]);
                    else
                        planes_k5_split<L, 8, CL, F>(p, count, in_plane, out_plane, weight_pitch, hi[1]);
                };
                if (p.fetch)
                    run(std::true_type());
                else
                    run(std::false_type());
            });
            return;
        }
    }
    const int band_bytes = K == 3 ? (N == 8 ? kDepthwiseStride2Band3Bytes8 : kDepthwiseStride2Band3Bytes)
                           : p.in_w <= kDepthwiseStride2Band5Width ? kDepthwiseStride2Band5Bytes
                                                                   : kDepthwiseStride2BandBytes;
    const int band = std::max<int>(1, band_bytes / (2 * p.in_pitch * int(sizeof(float))));
    DepthwisePlane one = p;
    one.activation = nullptr;
    int i = 0;
    // Rows of one vector in one band go down three planes at a time, each
    // tap of the three before the next (1 thread, ReLU, median of 3, 2
    // rounds, us, one plane -> two, three, four: 240@28 21.0 / 21.4 -> 18.0
    // / 18.0, 16.8 / 17.0, 17.9 / 18.0; 144@28 12.4 / 12.5 -> 11.1 / 11.1,
    // 10.3 / 10.4, 11.1 / 10.9; 133 planes in L2 11.3 / 11.4 -> 9.5 / 9.5
    // with three). With all taps of one plane before the next's, three
    // planes gave 17.2-18.9 on 240@28.
    if constexpr (K == 5 && has_shift_in<L>::value) {
        if (lined5 && vectors == 1 && band >= p.out_h && !p.activation) {
            constexpr int kPlanes = 3;
            with_store_clamps<L>(p, [&](auto cl) {
                constexpr StoreAct CL = decltype(cl)::value;
                for (; i + kPlanes <= count; i += kPlanes) {
                    if (p.fetch)
                        stride2_strip_k5_lined_planes<L, kPlanes, CL, true>(p, i, in_plane, out_plane, weight_pitch,
                                                                            hi);
                    else
                        stride2_strip_k5_lined_planes<L, kPlanes, CL, false>(p, i, in_plane, out_plane, weight_pitch,
                                                                             hi);
                }
            });
        }
    }
    for (; i < count; ++i) {
        to_channel(one, p, i, in_plane, out_plane, weight_pitch);
        for (int o0 = 0; o0 < p.out_h; o0 += band) {
            const int o1 = std::min(p.out_h, o0 + band);
            with_store_clamps<L>(p, [&](auto cl) {
                constexpr StoreAct CL = decltype(cl)::value;
                auto strips = [&](auto fetch, auto keep) {
                    // Only the 3x3 strips keep their loads: the 5x5 ones take one form for both.
                    constexpr bool F = decltype(fetch)::value, KEEP = K == 3 && decltype(keep)::value;
                    if constexpr (K == 3 && N == 16) {
                        if (whole_row) {
                            if constexpr (has_shift_in<L>::value) {
                                stride2_strip_k3_lined<L, 4, CL, F, KEEP>(one, hi, o0, o1);
                            } else {
                                stride2_strip<L, K, 4, kDepthwiseStride2Row56Need, CL, F, KEEP>(one, 0, masks, o0,
                                                                                               o1);
                            }
                            return;
                        }
                    }
                    if constexpr (K == 5 && has_shift_in<L>::value) {
                        if (lined5) {
                            if (vectors == 1)
                                stride2_strip_k5_lined<L, 1, CL, F>(one, hi, o0, o1);
                            else
                                stride2_strip_k5_lined<L, 2, CL, F>(one, hi, o0, o1);
                            return;
                        }
                    }
                    if constexpr (K == 5 && has_pairs_down<L>::value) {
                        if (up5) {
                            stride2_strip_k5_up<L, 2, CL, F>(one, hi, o0, o1);
                            return;
                        }
                    }
                    // 3x3 rows with a left pad of 1 whose loads all lie inside the row
                    // take two loads a vector where they can, on one thread (the
                    // kept loads): 1 thread, ReLU, median of 3 in 2 rounds, us,
                    // input in L2 3x3 16@112 19.6 -> 16.9, 64@112 80.3 -> 70.6; in
                    // the network, per-layer medians of 12 rounds in turn:
                    // MobileNetV2's 96 on 112x112 171.5 -> 163, MNASNet-1.0's 48
                    // 83 -> 81. From the last-level cache with masked last vectors
                    // (144@56 58 -> 68, 72@56 28.5 -> 33) and on 8 threads
                    // (MNASNet-1.0's 48 on 112x112 31 -> 33.5) the form lost.
                    // Rows with at least two vectors whose loads lie inside the row
                    // take them so, the masked strips the rest (1 thread, capped, in
                    // the network, one binary, per-layer medians of 16 rounds in
                    // turn, us: MobileNetV2's 144 on 56x56 53 -> 49; ShuffleNetV2's
                    // on 56x56 18 -> 17 and 8 -> 7); with one such vector they lost
                    // (MobileNetV2's 192 on 28x28 18 -> 19).
                    int u = 0;
                    if constexpr (K == 3 && KEEP && has_pairs_up<L>::value) {
                        const int inside = p.in_w / (2 * N);
                        if (p.pad_left == 1 && p.in_w >= 2 * vectors * N) {
                            int v = 0;
                            for (; v + 2 <= vectors; v += 2)
                                stride2_strip_k3_up<L, 2, CL, F, KEEP>(one, v * N, o0, o1);
                            if (v < vectors) stride2_strip_k3_up<L, 1, CL, F, KEEP>(one, v * N, o0, o1);
                            return;
                        }
                        if (p.pad_left == 1 && inside >= 2) {
                            for (; u + 2 <= inside; u += 2)
                                stride2_strip_k3_up<L, 2, CL, F, KEEP>(one, u * N, o0, o1);
                            if (u < inside) {
                                stride2_strip_k3_up<L, 1, CL, F, KEEP>(one, u * N, o0, o1);
                                ++u;
                            }
                        }
                    }
                    for (; u + 2 <= vectors; u += 2)
                        stride2_strip_masked<L, K, 2, CL, F, KEEP>(one, u * N, masks + u,
                                                                   need[u] | need[u + 1] << 6, o0, o1);
                    if (u < vectors)
                        stride2_strip_masked<L, K, 1, CL, F, KEEP>(one, u * N, masks + u, need[u], o0, o1);
                };
                if (!p.fetch)
                    strips(std::false_type(), std::true_type());
                else if (p.keep)
                    strips(std::true_type(), std::true_type());
                else
                    strips(std::true_type(), std::false_type());
            });
        }
        if (p.activation) depthwise_activate(*p.activation, one.dst, p.out_h, p.out_w, p.out_pitch);
    }
}

}  // namespace depthwise_rows_detail

// Whether p's planes go through a form that applies clamps before its stores
// (flat: the flat form takes the planes): the stride-1 strips, the sliding
// rows and the stride-2 strips, where a pass over the finished rows took
// them. 1 thread,
// ReLU, median of 3, us: 3x3 s1 32@112 150 -> 140, 144@56 162-166 -> 148,
// 192@28 70 -> 67, 384@14 41 -> 39; 5x5 s2 72@56 77-79 -> 75. 3x3 s2, the
// bounds as memory operands, least of 2 rounds: input in memory 96@112
// 327 -> 313-320, 144@56 125 -> 116-123; in L3 96@112 273 -> 270, 144@56
// 107 -> 104-106. Sliding rows in the network, per-layer least of 4
// interleaved rounds: 3x3 960@7 37/35/36 -> 34/33/32 us, 1152@7 45 -> 42;
// 5x5 1152@7 even. With 16 lanes, ReLU6, in the network, per-layer medians
// of 6 rounds in turn, 1 thread, us: MobileNetV2's 3x3 of 32 on 112x112 120
// -> 96, of 144 on 56x56 132 -> 115, of 192 on 28x28 50 -> 41.
template <class L>
bool depthwise_stores_clamp(const DepthwisePlane& p, bool flat) {
    if constexpr (has_clamp<L>::value) {
        if (flat) return depthwise_rows_detail::flat_rows_form<L>(p) != depthwise_rows_detail::FlatRowsForm::Other;
        return depthwise_rows_detail::has_pair_order<L>::value && depthwise_deinterleaved<L>(p);
    } else {
        return false;
    }
}

// Whether p's planes go through a form that applies the activation's
// lane-wise form before its stores: those that apply clamps.
template <class L>
bool depthwise_stores_form(const DepthwisePlane& p, bool flat) {
    if constexpr (has_register_forms<L>::value) {
        return depthwise_stores_clamp<L>(p, flat);
    } else {
        return false;
    }
}

// Computes count planes of p's geometry (laid out as for planes_in_pairs) in
// the deinterleaved form where it applies (depthwise_deinterleaved); returns
// false, computing nothing, elsewhere.
template <class L>
bool depthwise_planes_deinterleaved(const DepthwisePlane& p, int count, ptrdiff_t in_plane, ptrdiff_t out_plane,
                                    int weight_pitch) {
    if constexpr (has_permute2<L>::value) {
        if (!depthwise_deinterleaved<L>(p)) return false;
        // Lane sets with the pair order go down the planes in strips, where
        // the row bands and the 5x5 sliding rows decided each row's kernel
        // rows at run time: 1 thread, input in L3, us, old -> new, 3x3
        // 192@28 72-85 -> 43-52, 576@14 85-88 -> 60-61, 72@56 95-102 ->
        // 62-65, 64@112 277-280 -> 224-225; 5x5 96@28 57-79 -> 33-44,
        // 576@14 112-119 -> 89, 72@56 190-236 -> 115-120, 144@56 435-488 ->
        // 176-232. With 16 lanes, where the deinterleaved blocks took them
        // (in the network, 8 threads, per-layer medians of 8 rounds in
        // turn, us): 3x3 MobileNetV2's 96 on 112x112 79 -> 66, its 144 on
        // 56x56 29 -> 25, MNASNet-1.0's 48 on 112x112 38 -> 34.5; 1 thread
        // even.
        if constexpr (depthwise_rows_detail::has_pair_order<L>::value) {
            if (p.kh == 3)
                depthwise_rows_detail::planes_stride2_strips<L, 3>(p, count, in_plane, out_plane, weight_pitch);
            else
                depthwise_rows_detail::planes_stride2_strips<L, 5>(p, count, in_plane, out_plane, weight_pitch);
            return true;
        }
        constexpr int N = L::N;
        depthwise_rows_detail::Deinterleaved<L> d;
        const int vectors = (p.out_w + N - 1) / N;
        for (int u = 0; u <= vectors; ++u) {
            const int x = 2 * N * u - p.pad_left;
            d.lo[u] = L::mask(std::min(N, std::max(0, -x)), std::max(0, std::min(N, p.in_w - x)));
            d.hi[u] = L::mask(std::min(N, std::max(0, -x - N)), std::max(0, std::min(N, p.in_w - x - N)));
        }
        for (int kx = 2; kx < p.kw; ++kx) {
            // Lane j: lane j + kx / 2 of the even or odd vector, past its end
            // the matching column of the next 2N.
            alignas(64) int32_t index[N];
            for (int j = 0; j < N; ++j) {
                const int at = j + kx / 2;
                index[j] = at < N ? at : N + 2 * (at - N) + (kx & 1);
            }
            d.tap[kx] = L::load_index(index);
        }
        if (p.kh == 3)
            depthwise_rows_detail::planes_deinterleaved<L, 3>(p, d, count, in_plane, out_plane, weight_pitch);
        else
            depthwise_rows_detail::planes_deinterleaved<L, 5>(p, d, count, in_plane, out_plane, weight_pitch);
        return true;
    } else {
        return false;
    }
}

template <class L>
void depthwise_plane(const DepthwisePlane& p, float* scratch) {
    if constexpr (has_narrow<L>::value) {
        if (p.out_w <= L::Narrow::N) return depthwise_plane_rows<typename L::Narrow>(p, scratch);
    }
    depthwise_plane_rows<L>(p, scratch);
}

template <class L>
void depthwise_plane_rows(const DepthwisePlane& p, float* scratch) {
    if (depthwise_k3s2_in_place<L>(p)) {
        depthwise_rows_detail::plane_k3s2_in_place<L, 2, 4>(p);
        return;
    }
    const bool split = depthwise_split_rows(L::N, p.sw, p.k3s2d1);
    const DepthwisePadded pad = depthwise_padded(L::N, p.in_h, p.in_w, p.out_h, p.out_w, p.kh, p.kw, p.sh, p.sw, p.dh,
                                                 p.dw, p.pad_top, p.pad_left, split);
    // The border stays zero from plane to plane: only the input's own
    // positions are written (and zeros on the border). Rows are short:
    // copied in vectors.
    if (split) {
        depthwise_rows_detail::copy_split<L>(p, pad, scratch);
        depthwise_rows_detail::plane_by_width<L, depthwise_rows_detail::kStepSplit>(p, scratch, pad.pitch, pad.half);
        return;
    }
    const int whole = pad.copy_cols / L::N * L::N, rest = pad.copy_cols - whole;
    const typename L::M tail = L::mask(0, rest);
    for (int y = 0; y < pad.copy_rows; ++y) {
        float* to = scratch + ptrdiff_t(y + p.pad_top) * pad.pitch + p.pad_left;
        const float* from = p.src + ptrdiff_t(y) * p.in_pitch;
        for (int x = 0; x < whole; x += L::N) L::store(to + x, L::load(from + x));
        if (rest) L::store(tail, to + whole, L::load(tail, from + whole));
    }
    if (p.sw == 1) {
        depthwise_rows_detail::plane_by_width<L, 1>(p, scratch, pad.pitch, 0);
    } else if (p.sw == 2) {
        depthwise_rows_detail::plane_by_width<L, 2>(p, scratch, pad.pitch, 0);
    } else {
        depthwise_rows_detail::plane_by_width<L, depthwise_rows_detail::kStepAny>(p, scratch, pad.pitch, 0);
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
