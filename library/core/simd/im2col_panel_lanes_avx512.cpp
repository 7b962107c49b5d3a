// The lanes form of the AVX-512 panel product (im2col_panel.h): stems and
// strided kernels with the output channels in the vector lanes. A unit copies
// the input rows a band of output rows reads, zero-padded, once for all its
// 64-channel chunks; a tile holds up to 6 positions (rows may wrap) by 64
// channels of sums, each reduction index taking four vectors of weights and
// one broadcast input per position. Sums wait in scratch between blocks of
// reduction indices, whose weights stay in L1 while every tile of the band
// takes them, and are turned 16 x 16 into the output planes at the end.
// Small stems instead keep 16 positions of an output row in a vector and
// go from the registers into the planes.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel.h"
#include "core/simd/im2col_panel_avx512.h"
#include "core/simd/im2col_panel_pack.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Stems: at most this many input channels and reduction indices. The 16x16
// patches of ViT (768) ran 1.3 times slower than on the panels.
constexpr int kLaneMaxChannels = 4;
constexpr int kLaneMaxK = 192;
// Strided kernels: at least this many output channels.
constexpr int kLaneStridedChannels = 64;
constexpr int kLanePositions = 6;
// Most positions of an even part (LanePlan): on the pool, 3x3 s2 layers
// whose bands split unevenly (7x7 in 4 + 3 rows, 14x14 in 4, 4, 4, 2, their
// last ranges doing half the work; 28x28 in 14 bands, two rounds of 8
// threads) take one band of the plane in parts of even positions, two
// chunks of one part a range (8 threads, in the network, one binary with
// either form process by process in turn, per-layer medians, us:
// ResNet-18's 128 -> 256 on 14x14 114.5 -> 108 and 110 -> 103, 256 -> 512
// on 7x7 117.5 -> 116.5 and 110.5 -> 106, 64 -> 128 on 28x28 115 -> 114;
// ResNet-50's 256 on 14x14 218 -> 212.5 and 207 -> 197, 512 on 7x7 251 ->
// 228.5 and 274 -> 255, 128 on 28x28 223.5 -> 212.5 and 212 -> 206;
// FCN-ResNet50's 206.5 -> 191.5).
constexpr int kLaneEvenPositions = 512;
// Most reduction indices of one block: their weights (64 channels each)
// stay in L1.
constexpr int kLaneBlock = 128;
// Positions a band aims at, so that a block's weights serve several tiles.
constexpr int kLaneBandPositions = 48;
// Stems on the calling thread aim at more, so that their window rows serve
// several output rows (ResNet's 7x7 stem in the network, 4 rows of 112
// instead of 1: 2-5% in four paired runs). On the pool that left too few
// units (8 threads: 239-247 -> 272-275 us).
constexpr int kLaneStemBandPositions = 448;
// Most scratch floats of one lanes unit (its sums and its input window).
constexpr int64_t kLaneScratchFloats = int64_t(1) << 20;
// Output floats of one image above which the turn stores bypass the caches.
constexpr int64_t kLaneStreamFloats = int64_t(1) << 19;
// Reduction indices from which the output lines are fetched ahead: with
// fewer, the tiles end before the lines arrive and the fetches only queue
// (MobileNetV2's 3x3 stem, 27: 410-437 -> 468-519 us in the network).
constexpr int kLanePrefetchK = 128;
// Scratch floats ahead of a unit's sums: one 16 x 16 turned block.
constexpr int kLaneTurnFloats = 256;
// Jobs as the panels: below twice this many multiply-adds on the calling
// thread, one job per this many above it, up to two per thread.
constexpr int64_t kLaneJobWork = int64_t(1) << 19;
constexpr LaneLimits kLimits = {kLaneChannels,      16,         kLaneTurnFloats,
                                kLaneMaxChannels,   kLaneMaxK,  kLaneBlock,
                                kLaneBandPositions, kLaneStemBandPositions, kLaneScratchFloats,
                                kLaneJobWork};

// Sums of P positions by V vectors of 16 output channels, over kc reduction
// indices in ascending order: from the bias where there is one, else from
// s[p * 64 + 16 v], and back there. input(p, k) gives position p's input at
// index k. One line from pf on (where set) is fetched into L2 per index.
template <int P, int V, class Input>
inline void lane_sums(float* s, const float* w, int kc, const float* bias, const float* pf, Input input) {
    __m512 acc[P][V];
#pragma GCC unroll 24
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            acc[p][v] = bias ? _mm512_load_ps(bias + 16 * v) : _mm512_load_ps(s + p * kLaneChannels + 16 * v);
    for (int k = 0; k < kc; ++k, w += kLaneChannels) {
        if (pf) Util::prefetch_t1(pf + 16 * k);
        __m512 wv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) wv[v] = _mm512_load_ps(w + 16 * v);
#pragma GCC unroll 24
        for (int p = 0; p < P; ++p) {
            const __m512 xv = _mm512_set1_ps(input(p, k));
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) acc[p][v] = _mm512_fmadd_ps(wv[v], xv, acc[p][v]);
        }
    }
#pragma GCC unroll 24
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm512_store_ps(s + p * kLaneChannels + 16 * v, acc[p][v]);
}

// The sums of P positions whose inputs lie at src + pos[p] + off[k].
template <int P, int V>
void lane_tile(float* s, const float* src, const int32_t* pos, const int32_t* off, const float* w, int kc,
               const float* bias, const float* pf) {
    // One base per position, so each input is one load at base + off[k].
    const float* x[P];
#pragma GCC unroll 6
    for (int p = 0; p < P; ++p) x[p] = src + pos[p];
    lane_sums<P, V>(s, w, kc, bias, pf, [&](int p, int k) { return x[p][int64_t(off[k])]; });
}

// The same sums for P positions of one output row at input stride S, the
// inputs of position p at src + S * p + off[k]: one base serves every
// position, so P may exceed the general registers (fewer than 64 channels
// then fill the vector registers with more positions).
template <int P, int V, int S>
void lane_row_tile(float* s, const float* src, const int32_t* off, const float* w, int kc, const float* bias,
                   const float* pf) {
    lane_sums<P, V>(s, w, kc, bias, pf, [&](int p, int k) { return src[off[k] + S * p]; });
}

template <int V, int S, int P>
void lane_row_tiles(int n, float* s, const float* src, const int32_t* off, const float* w, int kc, const float* bias,
                    const float* pf) {
    if constexpr (P > 1) {
        if (n < P) return lane_row_tiles<V, S, P - 1>(n, s, src, off, w, kc, bias, pf);
    }
    lane_row_tile<P, V, S>(s, src, off, w, kc, bias, pf);
}

// Most positions of a row tile of V vectors of channels: 24 sums.
constexpr int row_tile_positions(int V) { return 24 / V; }

template <int V>
void lane_row_tiles(int n, int stride, float* s, const float* src, const int32_t* off, const float* w, int kc,
                    const float* bias, const float* pf) {
    constexpr int P = row_tile_positions(V);
    if (stride == 1) return lane_row_tiles<V, 1, P>(n, s, src, off, w, kc, bias, pf);
    lane_row_tiles<V, 2, P>(n, s, src, off, w, kc, bias, pf);
}

template <int V>
void lane_tiles(int P, float* s, const float* src, const int32_t* pos, const int32_t* off, const float* w, int kc,
                const float* bias, const float* pf) {
    switch (P) {
    case 6: return lane_tile<6, V>(s, src, pos, off, w, kc, bias, pf);
    case 5: return lane_tile<5, V>(s, src, pos, off, w, kc, bias, pf);
    case 4: return lane_tile<4, V>(s, src, pos, off, w, kc, bias, pf);
    case 3: return lane_tile<3, V>(s, src, pos, off, w, kc, bias, pf);
    case 2: return lane_tile<2, V>(s, src, pos, off, w, kc, bias, pf);
    case 1: return lane_tile<1, V>(s, src, pos, off, w, kc, bias, pf);
    default: return;
    }
}

// What a plane tile applies to its sums on their way to the planes: a clamp
// to [lower, upper], its MAX alone where that is the clamp (kFloor: see
// plane_clamp_of), or the lane-wise form the activation's run() has.
enum class PlaneAct { kNone, kClamp, kFloor, kSwish, kHardSwish };

// The clamp to [lower, upper]: its MAX alone where the upper bound is +inf
// (ReLU) over a lower one that is a number, as the MAX never leaves a NaN
// for the MIN to turn into the bound (1 thread, ReLU, kernel bench, 3
// rounds: SqueezeNet 1.1's stem 226.9 / 227.5 / 231.3 -> 223.8 / 223.7 /
// 224.6 us, MobileNetV2's stem shape even).
inline PlaneAct plane_clamp_of(float lower, float upper) {
    return upper == std::numeric_limits<float>::infinity() && !std::isnan(lower) ? PlaneAct::kFloor
                                                                                  : PlaneAct::kClamp;
}

// The C x P sums of a plane tile through A into the planes (see plane_tile).
template <PlaneAct A, bool Tails, int C, int P>
inline void plane_stores(__m512 (&acc)[C][P], float* dst, int64_t pitch, int64_t step, int tail, float lower,
                         float upper, bool stream) {
    const __m512 lv = _mm512_set1_ps(lower), uv = _mm512_set1_ps(upper);
    const __mmask16 last = lanes(tail);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
#pragma GCC unroll 4
        for (int v = 0; v < P; ++v) {
            __m512 r = acc[c][v];
            if constexpr (A == PlaneAct::kClamp) r = _mm512_min_ps(_mm512_max_ps(r, lv), uv);
            if constexpr (A == PlaneAct::kFloor) r = _mm512_max_ps(r, lv);
            if constexpr (A == PlaneAct::kSwish) r = avx512::vec_swish(r);
            if constexpr (A == PlaneAct::kHardSwish) r = avx512::vec_hard_swish(r);
            float* d = dst + c * pitch + (Tails ? step * v : 16 * v);
            if ((Tails || v + 1 == P) && tail < 16)
                _mm512_mask_storeu_ps(d, last, r);
            else if (stream && (reinterpret_cast<uintptr_t>(d) & 63) == 0)
                _mm512_stream_ps(d, r);
            else
                _mm512_storeu_ps(d, r);
        }
    }
}

// Stems plane by plane: C output channels by P vectors of 16 positions of
// one output row, the inputs of position j at src + S * j + off[k], summed
// from the bias over k in ascending order as lane_sums does (so the same
// bits) and stored from the registers into the C planes at dst + c * pitch,
// through `act`. w holds weight (k, c) at w[k * kLaneChannels + c]. The last
// vector keeps `tail` positions; whole aligned vectors go past the caches
// where `stream`. With Tails (and Rows) every vector keeps `tail` positions,
// vector v's at dst + step * v: the last vectors of several rows.
// (plane_tile_body is its body, inlined into the one-thread runs of tiles.)
template <int C, int P, int S, bool Rows, bool Tails = false>
inline __attribute__((always_inline)) void plane_tile_body(float* dst, int64_t pitch, const float* src,
                                                           const int32_t* off, const float* w, int K,
                                                           const float* bias, int tail, PlaneAct act, float lower,
                                                           float upper, bool stream, const float* const* bases,
                                                           int64_t step = 16) {
    static_assert(Rows || !Tails, "the vectors of a tail tile each have their own base");
    __mmask16 lo[P], hi[P];
#pragma GCC unroll 4
    for (int v = 0; v < P; ++v) {
        // Input floats the vector's positions span (S (n - 1) + 1 of them).
        const int n = Tails || v + 1 == P ? tail : 16, span = S * (n - 1) + 1;
        lo[v] = lanes(span);
        hi[v] = lanes(span - 16);
    }
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    __m512 acc[C][P];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        const __m512 b = _mm512_set1_ps(bias[c]);
#pragma GCC unroll 4
        for (int v = 0; v < P; ++v) acc[c][v] = b;
    }
    for (int k = 0; k < K; ++k, w += kLaneChannels) {
        const float* x = src + off[k];
        __m512 xv[P];
#pragma GCC unroll 4
        for (int v = 0; v < P; ++v) {
            // Vector v's inputs: S * 16 v floats on in the row, or from its own row's base.
            const float* at = Rows ? bases[v] + off[k] : x + S * 16 * v;
            if constexpr (S == 1) {
                xv[v] = _mm512_maskz_loadu_ps(lo[v], at);
            } else {
                const __m512 a = _mm512_maskz_loadu_ps(lo[v], at);
                const __m512 b = _mm512_maskz_loadu_ps(hi[v], at + 16);
                xv[v] = _mm512_permutex2var_ps(a, evens, b);
            }
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 wv = _mm512_set1_ps(w[c]);
#pragma GCC unroll 4
            for (int v = 0; v < P; ++v) acc[c][v] = _mm512_fmadd_ps(wv, xv[v], acc[c][v]);
        }
    }
    // One store loop per activation, none of them branching per vector.
    switch (act) {
    case PlaneAct::kClamp:
        return plane_stores<PlaneAct::kClamp, Tails>(acc, dst, pitch, step, tail, lower, upper, stream);
    case PlaneAct::kFloor:
        return plane_stores<PlaneAct::kFloor, Tails>(acc, dst, pitch, step, tail, lower, upper, stream);
    case PlaneAct::kSwish:
        return plane_stores<PlaneAct::kSwish, Tails>(acc, dst, pitch, step, tail, lower, upper, stream);
    case PlaneAct::kHardSwish:
        return plane_stores<PlaneAct::kHardSwish, Tails>(acc, dst, pitch, step, tail, lower, upper, stream);
    default: return plane_stores<PlaneAct::kNone, Tails>(acc, dst, pitch, step, tail, lower, upper, stream);
    }
}

template <int C, int P, int S, bool Rows = false, bool Tails = false>
void plane_tile(float* dst, int64_t pitch, const float* src, const int32_t* off, const float* w, int K,
                const float* bias, int tail, PlaneAct act, float lower, float upper, bool stream,
                const float* const* bases = nullptr, int64_t step = 16) {
    plane_tile_body<C, P, S, Rows, Tails>(dst, pitch, src, off, w, K, bias, tail, act, lower, upper, stream, bases,
                                          step);
}

// Most reduction indices of a stem written plane by plane: ResNet's 7x7
// (147), whose turn is small next to its sums, was even on one thread and
// lost on 8 (275-296 -> 317-323 us), so it keeps the turn; from a split
// window (below) it lost on both (1T 1961-2171 -> 2234-2355, 8T 327-399 ->
// 401-456 us in the profile).
constexpr int kPlaneMaxK = 75;

// copy_window into a window cleared whole first, for ranges on the pool: the
// clear is one string store of whole lines, where the copy's short rows and
// pads each fetched the line they wrote, the scratch's lines lying in the
// cores that used it last (8 threads, in the network, per-layer medians of
// 20 processes in turn, us: ResNet-18's 3x3 s2 256 -> 512 on 7x7 131.5 ->
// 114.5, 128 -> 256 on 14x14 123 -> 110.5; ResNet-50's 512 on 7x7 246.5 ->
// 223.5, 256 on 14x14 215.5 -> 202.5, 12 processes; Inception-v3's Mixed_6a
// 469 -> 455.5). On one thread, whose scratch stays in its core, the clear
// only adds stores (ResNet-18's stem 1073.5 -> 1093, 8 processes).
// The rows of channel c + kWindowFetchAhead are fetched into L1 as channel
// c is copied: the layer before leaves them in the other cores, and each
// short row's lines were waited on in turn (8 threads, in the network, one
// binary switching the fetch every 6.5 ms, medians of ~200 computes each
// way, two processes, us: ResNet-18's 3x3 s2 64 -> 128 on 28x28 95.8 ->
// 92.2 and 91.8 -> 88.3, 128 -> 256 on 14x14 93.5 -> 90.7 and 90.9 -> 88.2,
// 256 -> 512 on 7x7 88.9 -> 88.5 and 82.2 -> 78.6; their copies 15.9 /
// 19.3-20.2 / 15.3-16.4 -> 12.9-13.3 / 16.3-17.2 / 14.0; 4 ahead about
// the same; fetched before the clear even).
constexpr int kWindowFetchAhead = 8;

// Channels [c0, c1) of the window (all by default).
void copy_window_cleared(float* dst, const float* image, const PanelKernel::Geometry& g, const PanelKernel::Planes& p,
                         int64_t y0, int rows, int width, int c0 = 0, int c1 = -1) {
    if (c1 < 0) c1 = g.in_per_group;
    if (c1 <= c0) return;
    dst += int64_t(c0) * rows * width;
    std::memset(dst, 0, sizeof(float) * size_t(c1 - c0) * size_t(rows) * size_t(width));
    const int x0 = std::min(width, g.pad_left);
    const int x1 = int(std::max<int64_t>(x0, std::min<int64_t>(width, int64_t(p.in_w) + g.pad_left)));
    if (x1 <= x0) return;
    // A channel's input rows the window reads, in whole lines.
    const int64_t r0 = std::max<int64_t>(0, y0 - g.pad_top), r1 = std::min<int64_t>(p.in_h, y0 - g.pad_top + rows);
    const auto fetch = [&](int c) {
        if (c >= c1 || r1 <= r0) return;
        const float* plane = image + c * p.in_channel + (x0 - g.pad_left);
        Util::prefetch_lines<Util::PrefetchHint::t0>(plane + r0 * p.in_w, plane + (r1 - 1) * p.in_w + (x1 - x0));
    };
    for (int c = c0; c < c0 + kWindowFetchAhead; ++c) fetch(c);
    for (int c = c0; c < c1; ++c) {
        fetch(c + kWindowFetchAhead);
        const float* plane = image + c * p.in_channel;
        for (int r = 0; r < rows; ++r, dst += width) {
            const int64_t iy = y0 - g.pad_top + r;
            if (iy < 0 || iy >= p.in_h) continue;
            const float* row = plane + iy * p.in_w + (x0 - g.pad_left);
            std::copy(row, row + (x1 - x0), dst + x0);
        }
    }
}

// A thread's window for the stems it runs on the pool, grown on demand and
// kept from compute to compute: its lines stay in the thread's core, where
// the window in the layer scratch lay in the cores that used those lines
// last, and the clear and the copy fetched each line from there (8 threads,
// in the network, one build with either in turn, per-layer medians, paired
// differences, us: ResNet-18's 7x7 stem -17 in 12 of 12 rounds, 178.5 ->
// 159 against the build before in 19 of 20; ResNet-50's -12 in 11 of 12,
// 172 -> 153 in 8 of 8). Strided kernels keep the layer scratch: their
// layer gained (ResNet-18's 3x3 s2 -1 to -7 us) and the Winograd layer after
// it lost about as much (+4 to +9.5), the scratch lines it writes no longer
// left in its core by the window.
struct StemWindow;
float* thread_window(uint64_t floats) {
    return grown_thread_buffer<StemWindow>(floats, [](uint64_t n) {
        std::shared_ptr<float> window;
        alloc_mem_block<float>(window, n);
        return window;
    });
}

// copy_window with each row's even columns ahead of its odd ones: column x
// at x / 2, or at (width + 1) / 2 + x / 2 where x is odd, so that a row
// read at stride 2 is one load per vector.
void copy_window_split(float* dst, const float* image, const PanelKernel::Geometry& g, const PanelKernel::Planes& p,
                       int64_t y0, int rows, int width) {
    const int half = (width + 1) / 2;
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    // A step of 32 columns from x: its two loads with the pads and the
    // row's end masked off, its even and its odd stores.
    const auto masks_of = [&](int x, __mmask16(&m)[4]) {
        for (int h = 0; h < 2; ++h) {
            const int64_t col = int64_t(x) + 16 * h;
            const int64_t from = std::max<int64_t>(0, g.pad_left - col);
            const int64_t to = std::min<int64_t>({16, width - col, int64_t(p.in_w) + g.pad_left - col});
            m[h] = to > from ? __mmask16(lanes(int(to)) & ~lanes(int(from))) : 0;
        }
        const int n = std::min(32, width - x);
        m[2] = lanes((n + 1) / 2);
        m[3] = lanes(n / 2);
    };
    const auto step = [&](float* d, const float* row, int x, const __mmask16(&m)[4]) {
        const __m512 a = _mm512_maskz_loadu_ps(m[0], row + (int64_t(x) - g.pad_left));
        const __m512 b = _mm512_maskz_loadu_ps(m[1], row + (int64_t(x) + 16 - g.pad_left));
        _mm512_mask_storeu_ps(d + x / 2, m[2], _mm512_permutex2var_ps(a, evens, b));
        _mm512_mask_storeu_ps(d + half + x / 2, m[3], _mm512_permutex2var_ps(a, odds, b));
    };
    // Steps [first, last) lie inside the input and end within their own
    // halves of the row: no masks. The few others take the same masks in
    // every row, made once.
    const int x0 = std::min(width, g.pad_left);
    const int x1 = int(std::min<int64_t>({width, int64_t(p.in_w) + g.pad_left, 2 * int64_t(width / 2)}));
    const int first = (x0 + 31) / 32 * 32, last = std::max(first, x1 / 32 * 32);
    constexpr int kEdgeSteps = 4;
    __mmask16 edge[kEdgeSteps][4];
    int at[kEdgeSteps], edges = 0;
    for (int x = 0; x < width; x += 32) {
        if (x >= first && x < last) continue;
        if (edges < kEdgeSteps) {
            masks_of(x, edge[edges]);
            at[edges] = x;
        }
        ++edges;
    }
    if (edges > kEdgeSteps) {
        for_window_rows(dst, image, g, p, y0, rows, width, [&](float* d, const float* row) {
            for (int x = 0; x < width; x += 32) {
                __mmask16 m[4];
                masks_of(x, m);
                step(d, row, x, m);
            }
        });
        return;
    }
    for_window_rows(dst, image, g, p, y0, rows, width, [&](float* d, const float* row) {
        int e = 0;
        for (; e < edges && at[e] < first; ++e) step(d, row, at[e], edge[e]);
        for (int x = first; x < last; x += 32) {
            const float* from = row + (x - g.pad_left);
            const __m512 a = _mm512_loadu_ps(from), b = _mm512_loadu_ps(from + 16);
            _mm512_storeu_ps(d + x / 2, _mm512_permutex2var_ps(a, evens, b));
            _mm512_storeu_ps(d + half + x / 2, _mm512_permutex2var_ps(a, odds, b));
        }
        for (; e < edges; ++e) step(d, row, at[e], edge[e]);
    });
}

// The rows of the next band a unit fetches into L2, a share of their lines
// at each of its tiles: `floats` floats from `first` in each of `planes`
// planes `pitch` apart, every line from the one that holds the first.
class BandFetches {
public:
    BandFetches() = default;
    BandFetches(const float* first, int64_t floats, int planes, int64_t pitch)
        : at(reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(first) & ~uintptr_t(63))),
          pitch(pitch),
          lines((first + floats - at + 15) / 16),
          total(lines * planes) {}
    // The lines spread over `calls` calls of next().
    void spread(int64_t calls) { share = calls > 0 ? (total + calls - 1) / calls : 0; }
    // Line `line` of the plane at `plane` is the next, the planes' lines in
    // turn: counted on, where each fetch divided its index by a plane's
    // lines (a 64-bit division a line, 5% of MobileNetV3's 3x3 s2 stem).
    void next() {
        for (const int64_t stop = std::min(total, done + share); done < stop; ++done) {
            Util::prefetch_t1(plane + 16 * line);
            if (++line == lines) {
                line = 0;
                plane += pitch;
            }
        }
    }

private:
    const float* at = nullptr;
    int64_t pitch = 0, lines = 0, total = 0, share = 0, done = 0;
    const float* plane = at;
    int64_t line = 0;
};

// Most channels and vectors of positions of a plane tile: 24 sums.
constexpr int kPlaneChannels = 8;
constexpr int kPlaneVectors = 3;
// Tiles ahead whose output lines a one-thread stem's tile fetches owned
// (prefetchw): its planes are written fresh, and each store waited on its
// line from memory (1 thread, in the network, one binary switching the
// fetch process by process, per-layer medians, us: MNASNet-1.0's 3x3 s2
// stem 130.5 -> 120.5 in 10 of 10, MobileNetV2's 135 -> 122.5 in 8 of 8,
// EfficientNet-B0's 182 -> 177.5 in 8 of 8; where the lines were in the
// caches it costs a little: RegNetX-400MF's 117 -> 118.5, MobileNetV3-
// Small's 84.5 -> 85.5; kernel bench, the caches as a network leaves them,
// MobileNetV2's stem shape 140-142 -> 123-124, hot 113 -> 116; one tile
// ahead even with two, three lost 2.5 us).
constexpr int kPlaneFetchTiles = 2;

template <int S, int C>
void plane_tiles(int vectors, float* dst, int64_t pitch, const float* src, const int32_t* off, const float* w,
                 int K, const float* bias, int tail, PlaneAct act, float lower, float upper, bool stream) {
    switch (vectors) {
    case 3: return plane_tile<C, 3, S>(dst, pitch, src, off, w, K, bias, tail, act, lower, upper, stream);
    case 2: return plane_tile<C, 2, S>(dst, pitch, src, off, w, K, bias, tail, act, lower, upper, stream);
    default: return plane_tile<C, 1, S>(dst, pitch, src, off, w, K, bias, tail, act, lower, upper, stream);
    }
}

// The same with each vector's inputs from its own base (bases[v]), so that
// the vectors of a tile may lie in different output rows.
template <int S, int C>
void plane_tiles_across(int vectors, float* dst, int64_t pitch, const float* const* bases, const int32_t* off,
                        const float* w, int K, const float* bias, int tail, PlaneAct act, float lower, float upper,
                        bool stream) {
    switch (vectors) {
    case 3:
        return plane_tile<C, 3, S, true>(dst, pitch, nullptr, off, w, K, bias, tail, act, lower, upper, stream, bases);
    case 2:
        return plane_tile<C, 2, S, true>(dst, pitch, nullptr, off, w, K, bias, tail, act, lower, upper, stream, bases);
    default:
        return plane_tile<C, 1, S>(dst, pitch, bases[0], off, w, K, bias, tail, act, lower, upper, stream);
    }
}

// The last vectors of `rows` rows (at most kPlaneVectors), `tail` positions
// each, row r's inputs from bases[r] and its outputs at dst + step * r.
template <int S, int C>
void plane_tails(int rows, float* dst, int64_t pitch, int64_t step, const float* const* bases, const int32_t* off,
                 const float* w, int K, const float* bias, int tail, PlaneAct act, float lower, float upper,
                 bool stream) {
    switch (rows) {
    case 3:
        return plane_tile<C, 3, S, true, true>(dst, pitch, nullptr, off, w, K, bias, tail, act, lower, upper, stream,
                                               bases, step);
    case 2:
        return plane_tile<C, 2, S, true, true>(dst, pitch, nullptr, off, w, K, bias, tail, act, lower, upper, stream,
                                               bases, step);
    default:
        return plane_tile<C, 1, S>(dst, pitch, bases[0], off, w, K, bias, tail, act, lower, upper, stream);
    }
}

template <int S>
void plane_tails(int channels, int rows, float* dst, int64_t pitch, int64_t step, const float* const* bases,
                 const int32_t* off, const float* w, int K, const float* bias, int tail, PlaneAct act, float lower,
                 float upper, bool stream) {
#define TOVRA_PLANE_TAILS(C) \
    return plane_tails<S, C>(rows, dst, pitch, step, bases, off, w, K, bias, tail, act, lower, upper, stream)
    switch (channels) {
    case 8: TOVRA_PLANE_TAILS(8);
    case 7: TOVRA_PLANE_TAILS(7);
    case 6: TOVRA_PLANE_TAILS(6);
    case 5: TOVRA_PLANE_TAILS(5);
    case 4: TOVRA_PLANE_TAILS(4);
    case 3: TOVRA_PLANE_TAILS(3);
    case 2: TOVRA_PLANE_TAILS(2);
    default: TOVRA_PLANE_TAILS(1);
    }
#undef TOVRA_PLANE_TAILS
}

// Rows of a run of `rows` single last vectors a tail tile takes next: three
// at a time, four as two and two, so that none is left alone past one.
inline int tail_rows(int rows) { return rows == 4 ? 2 : std::min(rows, kPlaneVectors); }

template <int S, bool Across = false>
void plane_tiles(int channels, int vectors, float* dst, int64_t pitch, const float* src, const int32_t* off,
                 const float* w, int K, const float* bias, int tail, PlaneAct act, float lower, float upper,
                 bool stream, const float* const* bases = nullptr) {
#define TOVRA_PLANE_TILES(C)                                                                                      \
    if constexpr (Across)                                                                                        \
        return plane_tiles_across<S, C>(vectors, dst, pitch, bases, off, w, K, bias, tail, act, lower, upper,   \
                                        stream);                                                                 \
    else                                                                                                         \
        return plane_tiles<S, C>(vectors, dst, pitch, src, off, w, K, bias, tail, act, lower, upper, stream)
    switch (channels) {
    case 8: TOVRA_PLANE_TILES(8);
    case 7: TOVRA_PLANE_TILES(7);
    case 6: TOVRA_PLANE_TILES(6);
    case 5: TOVRA_PLANE_TILES(5);
    case 4: TOVRA_PLANE_TILES(4);
    case 3: TOVRA_PLANE_TILES(3);
    case 2: TOVRA_PLANE_TILES(2);
    default: TOVRA_PLANE_TILES(1);
    }
#undef TOVRA_PLANE_TILES
}

// One thread: a held band's tiles of kPlaneVectors whole vectors over
// positions [0, end) of its rows (out_w a multiple of 16), C channels, in
// one loop: each vector's inputs from its own row's base (`split`: the base
// less its column), the columns counted on, each tile's output lines
// fetched owned `fetch_out` floats ahead (none where 0). Where each tile
// went through the dispatch and a call, and its bases through a division
// (kernel bench, ReLU, us: MobileNetV2's stem shape 110 -> 106.5-107.5,
// with the caches as a network leaves them 118-120 -> 113-114; in the
// network, one binary either way, MNASNet-1.0's stem 114 -> 110.5 in 13
// of 14).
template <int C, int S>
void plane_run(int end, float* dst, int64_t pitch, const float* window, const int32_t* pos, bool split, int out_w,
               const int32_t* off, const float* w, int K, const float* bias, PlaneAct act, float lower,
               float upper, bool stream, int fetch_out, BandFetches& fetches) {
    constexpr int kTile = 16 * kPlaneVectors;
    int col = 0;
    for (int i = 0; i + kTile <= end; i += kTile, dst += kTile) {
        fetches.next();
        const float* bases[kPlaneVectors];
#pragma GCC unroll 4
        for (int v = 0; v < kPlaneVectors; ++v) {
            bases[v] = window + pos[i + 16 * v] - (split ? col : 0);
            col = col + 16 == out_w ? 0 : col + 16;
        }
        if (fetch_out)
#pragma GCC unroll 8
            for (int r = 0; r < C; ++r)
#pragma GCC unroll 4
                for (int l = 0; l < kPlaneVectors; ++l)
                    Util::prefetch_w(dst + int64_t(r) * pitch + fetch_out + 16 * l);
        plane_tile_body<C, kPlaneVectors, S, true>(dst, pitch, nullptr, off, w, K, bias, 16, act, lower, upper,
                                                   stream, bases);
    }
}

template <int S>
void plane_runs(int channels, int end, float* dst, int64_t pitch, const float* window, const int32_t* pos,
                bool split, int out_w, const int32_t* off, const float* w, int K, const float* bias, PlaneAct act,
                float lower, float upper, bool stream, int fetch_out, BandFetches& fetches) {
#define TOVRA_PLANE_RUN(C)                                                                                        \
    return plane_run<C, S>(end, dst, pitch, window, pos, split, out_w, off, w, K, bias, act, lower, upper, stream, \
                           fetch_out, fetches)
    switch (channels) {
    case 8: TOVRA_PLANE_RUN(8);
    case 7: TOVRA_PLANE_RUN(7);
    case 6: TOVRA_PLANE_RUN(6);
    case 5: TOVRA_PLANE_RUN(5);
    case 4: TOVRA_PLANE_RUN(4);
    case 3: TOVRA_PLANE_RUN(3);
    case 2: TOVRA_PLANE_RUN(2);
    default: TOVRA_PLANE_RUN(1);
    }
#undef TOVRA_PLANE_RUN
}

}  // namespace

bool PanelProduct::lanes_serve(const Geometry& g) {
    if (g.group != 1 || g.kernel_h * g.kernel_w < 2 || g.out_per_group < 16) return false;
    const int64_t k = int64_t(g.kernel_h) * g.kernel_w * g.in_per_group;
    const bool stem = g.in_per_group <= kLaneMaxChannels && k <= kLaneMaxK;
    const bool strided = (g.stride_h > 1 || g.stride_w > 1) && g.out_per_group >= kLaneStridedChannels;
    return stem || strided;
}

void PanelProduct::pack_lanes(const float* weight) {
    std::shared_ptr<float> lw;
    alloc_mem_block<float>(lw, uint64_t(lane_chunks) * K * kLaneChannels);
    pack_channel_lanes(lw.get(), weight, geo.out_per_group, K, kLaneChannels);
    if (!lane_bias) {
        std::shared_ptr<float> lb;
        alloc_mem_block<float>(lb, uint64_t(lane_oc));
        std::fill(lb.get(), lb.get() + lane_oc, 0.0f);
        lane_bias = std::move(lb);
    }
    lane_weights = std::move(lw);
}

bool PanelProduct::lanes_setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (lane_valid && same_planes(p, lane_cached)) return lane_ok;
    lane_valid = false;
    lane_ok = false;
    const int threads = pool_thread_count(instance);
    LanePlan plan = plan_lanes(geo, p, threads, lane_chunks, lane_oc, kLimits, kLaneEvenPositions);
    // Stems of few reduction indices (the plane by plane forms) on a copied
    // window: one range a thread, of whole bands in order, where two a
    // thread ran 10-20 us each (8 threads, in the network, per-layer medians,
    // us: RegNetX-400MF's 3x3 s2 stem 41 -> 25, MobileNetV3-Large's 42 ->
    // 28; the 7x7 stems and the AVX2 member's lost or came out even).
    if (plan.ok && !plan.in_place && plan.jobs > threads && geo.in_per_group <= kLaneMaxChannels && K <= kPlaneMaxK)
        plan.jobs = threads;
    if (plan.ok) {
        lane_job.init(int32_t(plan.units), int32_t(std::min(plan.jobs, plan.units)), 0);
        lane_in_place = plan.in_place;
        lane_even = plan.even;
        lane_range_floats = plan.range_floats;
        lane_offsets = std::move(plan.offsets);
        lane_positions = std::move(plan.positions);
        lane_h = plan.rows;
        lane_w = plan.width;
        lane_band = plan.band;
        lane_bands = plan.bands;
        lane_parts = plan.parts;
        lane_block = plan.block;
        lane_ok = true;
    } else {
        lane_job.params.clear();
        lane_offsets.reset();
        lane_positions.reset();
    }
    lane_cached = p;
    lane_valid = true;
    return lane_ok;
}

void PanelProduct::run_lanes(int range) {
    const Job::PARAM& r = lane_job.params[size_t(range)];
    float* scratch = ranges_scratch + uint64_t(range) * lane_range_floats;
    // The parts and chunks of one band follow each other and share its
    // window; even parts each have a window of their own.
    int held = -1;
    for (int u = r.begin; u < r.end; ++u) {
        const int band = lane_even ? u / lane_chunks : u / lane_chunks / lane_parts;
        // The last unit of a band before the range's next band fetches that
        // band's input rows.
        const bool next = !lane_in_place && geo.in_per_group <= kLaneMaxChannels && u + 1 < r.end &&
                          (u + 1) / lane_chunks / lane_parts != band;
        lanes_unit(u, scratch, !lane_in_place && band != held, next);
        held = band;
    }
    // Streaming stores are seen by the other threads after this fence.
    _mm_sfence();
}

void PanelProduct::lanes_unit(int u, float* scratch, bool copy, bool fetch_next) {
    const Planes& p = lane_cached;
    const int chunk = u % lane_chunks, part = u / lane_chunks % lane_parts;
    const int b = u / lane_chunks / lane_parts % lane_bands, n = u / lane_chunks / lane_parts / lane_bands;
    const int y0 = b * lane_band, out_rows = std::min(lane_band, p.out_h - y0);
    // Positions [x0, x0 + count) of the band; parts only cut bands of one row.
    int x0 = 0, x1 = out_rows * p.out_w;
    if (lane_even) {
        x0 = int(int64_t(x1) * part / lane_parts);
        x1 = int(int64_t(x1) * (part + 1) / lane_parts);
    } else {
        lane_part(x1, part, lane_parts, x0, x1);
    }
    // Even parts' windows start at their first row, their positions' inputs
    // that many window rows before those of the band's table.
    const int row0 = lane_even ? x0 / p.out_w : 0;
    const int32_t shift = int32_t(int64_t(row0) * geo.stride_h * lane_w);
    const int count = x1 - x0, width = lane_parts > 1 ? count : p.out_w;
    const int c0 = chunk * kLaneChannels;
    const int channels = std::min(kLaneChannels, geo.out_per_group - c0);
    const int V = (channels + 15) / 16;
    float* turn = scratch;
    float* sums = scratch + kLaneTurnFloats;
    // The window: input rows y0 * stride_h - pad_top + r of every channel,
    // column x of a row being input column x - pad_left, 0 outside the input;
    // a stem's on the pool the thread's own (thread_window).
    float* copied = sums + (int64_t(lane_band) * p.out_w + 15) / 16 * 16 * kLaneChannels;
    if (!lane_in_place && lane_job.params.size() > 1 && geo.in_per_group <= kLaneMaxChannels && K <= kLaneMaxK)
        copied = thread_window(uint64_t(geo.in_per_group) * uint64_t(lane_h) * uint64_t(lane_w));
    const float* window =
        lane_in_place ? in_data + n * p.in_image + int64_t(y0) * geo.stride_h * p.in_w : copied;
    const float* w = lane_weights.get() + int64_t(chunk) * K * kLaneChannels;
    const float* bias = lane_bias.get() + c0;
    const int32_t* off = lane_offsets.get();
    const int32_t* pos = lane_positions.get();
    bool stream = int64_t(geo.out_per_group) * p.out_h * p.out_w > kLaneStreamFloats;
    // Stems whose activation, if any, is a clamp, Swish or HardSwish go from
    // the registers into the planes, row by row, with no sums to turn
    // (SqueezeNet 1.1's stem spent three times its arithmetic turning them).
    float lower = 0.0f, upper = 0.0f;
    PlaneAct act = PlaneAct::kNone;
    if (act_normal) {
        const RegisterForm form = act_normal->register_form();
        act = act_normal->clamp_bounds(lower, upper) ? plane_clamp_of(lower, upper)
              : form == RegisterForm::kSwish         ? PlaneAct::kSwish
              : form == RegisterForm::kHardSwish     ? PlaneAct::kHardSwish
                                                     : PlaneAct::kNone;
    }
    // Stride-2 plane stems on a copied window split its rows
    // (copy_window_split) and read them at stride 1, the offsets moved to
    // match (8 threads, in the profile: EfficientNet-B0's stem 115-137 ->
    // 69-76 us, MobileNetV3-Small's 71-85 -> 53-63; one thread,
    // EfficientNet-B0's 530-603 -> 237-318). Under a clamp it paid once the
    // copy's steps inside the input took no masks (kernel bench, 1 thread,
    // ReLU, us: MobileNetV2's stem shape 116.7 -> 108.7, MobileNetV3's 66.3
    // -> 62.9, SqueezeNet 1.1's 222 -> 199; in the network, one binary
    // either way, MNASNet-1.0's stem 119 -> 112.5 in 12 of 12; MobileNetV2
    // on 8 threads even), where the masked steps lost (116 -> 129).
    const bool planes = geo.in_per_group <= kLaneMaxChannels && (geo.stride_w == 1 || geo.stride_w == 2) &&
                        !act_pos && (!act_normal || act != PlaneAct::kNone);
    const bool split = planes && geo.stride_w == 2 && !lane_in_place && K <= kPlaneMaxK;
    // Strided kernels on the pool copy their window block by block, the
    // channels each reduction block reads first, the next block's input
    // rows fetched into L2 over this block's tiles, where the whole copy
    // ahead of the tiles waited on the lines the layer before left in the
    // other cores.
    const int64_t window_first = int64_t(y0 + row0) * geo.stride_h;
    const bool by_block = copy && !split && lane_job.params.size() > 1 && geo.in_per_group > kLaneMaxChannels;
    int window_channels = 0;
    if (copy && !by_block) {
        if (split)
            copy_window_split(copied, in_data + n * p.in_image, geo, p, window_first, lane_h, lane_w);
        else if (lane_job.params.size() > 1)
            copy_window_cleared(copied, in_data + n * p.in_image, geo, p, window_first, lane_h, lane_w);
        else
            copy_window(copied, in_data + n * p.in_image, geo, p, window_first, lane_h, lane_w);
    }
    // The next band's input rows are fetched into L2 over this band's tiles,
    // so that its window copy finds them there and not in memory (in the
    // network, per-layer medians of 6-8 rounds in turn, us: one thread,
    // plane by plane, MobileNetV2's 3x3 stem 214 -> 192.5, MNASNet-1.0's
    // 206.5 -> 186, MobileNetV3-Large's 175 -> 135, SqueezeNet 1.1's 385 ->
    // 369.5 and 393 -> 391; 8 threads 55 -> 52.5, 57.5 -> 56.5, 60 -> 53.5,
    // 106.5 -> 110; the 7x7 stems' lane tiles, ResNet-50's 1700.5 -> 1643
    // and 383 -> 379.5 on 8 threads, ResNet-18's 1944 -> 1908.5 and 367 ->
    // 356.5).
    BandFetches fetches;
    if (fetch_next && b + 1 < lane_bands) {
        const int64_t first = int64_t(y0 + lane_band) * geo.stride_h - geo.pad_top;
        const int64_t r0 = std::max<int64_t>(0, first), r1 = std::min<int64_t>(p.in_h, first + lane_h);
        if (r1 > r0) fetches = BandFetches(in_data + n * p.in_image + r0 * p.in_w, (r1 - r0) * p.in_w,
                                           geo.in_per_group, p.in_channel);
    }
    if (planes && K <= kPlaneMaxK) {
        // An output a window reads next on one thread stays in the caches.
        stream = stream && !output_kept;
        int32_t moved[kPlaneMaxK];
        if (split) {
            const int half = (lane_w + 1) / 2;
            for (int k = 0; k < K; ++k) {
                const int32_t x = off[k] % lane_w;
                moved[k] = off[k] - x + ((x & 1) ? half + x / 2 : x / 2);
            }
        }
        float* out = out_data + n * p.out_image + int64_t(c0) * p.out_channel + int64_t(y0) * p.out_w;
        // Whole rows whose last tile is one vector ([tail_from, out_w)) leave
        // those vectors to tail tiles across rows (plane_tails), where each
        // took a tile alone.
        const int tail_from = (p.out_w - 1) / (16 * kPlaneVectors) * (16 * kPlaneVectors);
        const int tail_n = p.out_w - tail_from;
        const int whole_from = (x0 + p.out_w - 1) / p.out_w, whole_to = x1 / p.out_w;
        const bool tails = tail_n <= 16 && whole_to - whole_from >= 2;
        int64_t calls = 0;
        for (int row = 0; row < out_rows; ++row) {
            const int b0 = std::max(x0, row * p.out_w), b1 = std::min(x1, (row + 1) * p.out_w);
            calls += std::max(0, b1 - b0 + 16 * kPlaneVectors - 1) / (16 * kPlaneVectors);
        }
        if (tails) {
            calls -= whole_to - whole_from;
            for (int r = whole_from; r < whole_to; r += tail_rows(whole_to - r)) ++calls;
        }
        // On one thread, rows of whole vectors go in tiles of three vectors
        // across a band's rows, where each row's last vector of 112 outputs
        // made a tile alone (a third of the multiply-adds for the broadcasts
        // and loads of a whole tile: 15% of MobileNetV2's stem for a seventh
        // of its positions).
        const bool across =
            lane_job.params.size() == 1 && p.out_w % 16 == 0 && x0 == 0 && x1 == out_rows * p.out_w;
        if (across) calls = (x1 + 16 * kPlaneVectors - 1) / (16 * kPlaneVectors);
        // Output floats ahead of a tile whose lines it fetches owned.
        const int fetch_out = stream ? 0 : 16 * kPlaneVectors * kPlaneFetchTiles;
        fetches.spread(calls * ((channels + kPlaneChannels - 1) / kPlaneChannels));
        for (int c = 0; c < channels && across; c += kPlaneChannels) {
            const int cn = std::min(kPlaneChannels, channels - c);
            float* row_out = out + int64_t(c) * p.out_channel;
            const int32_t* taps = split ? moved : off;
            const int whole = x1 / (16 * kPlaneVectors) * (16 * kPlaneVectors);
            if (whole > 0 && geo.stride_w == 2 && !split)
                plane_runs<2>(cn, whole, row_out, p.out_channel, window, pos, false, p.out_w, taps, w + c, K,
                              bias + c, act, lower, upper, stream, fetch_out, fetches);
            else if (whole > 0)
                plane_runs<1>(cn, whole, row_out, p.out_channel, window, pos, split, p.out_w, taps, w + c, K,
                              bias + c, act, lower, upper, stream, fetch_out, fetches);
            for (int i = whole; i < x1; i += 16 * kPlaneVectors) {
                fetches.next();
                const int vectors = std::min(kPlaneVectors, (x1 - i) / 16);
                const float* bases[kPlaneVectors];
                for (int v = 0; v < vectors; ++v) {
                    const int at = i + 16 * v;
                    bases[v] = window + pos[at] - (split ? at % p.out_w : 0);
                }
                float* dst = out + int64_t(c) * p.out_channel + i;
                if (fetch_out)
                    for (int r = 0; r < cn; ++r)
                        for (int l = 0; l < kPlaneVectors; ++l)
                            Util::prefetch_w(dst + int64_t(r) * p.out_channel + fetch_out + 16 * l);
                if (split)
                    plane_tiles<1, true>(cn, vectors, dst, p.out_channel, nullptr, moved, w + c, K, bias + c, 16, act,
                                         lower, upper, stream, bases);
                else if (geo.stride_w == 1)
                    plane_tiles<1, true>(cn, vectors, dst, p.out_channel, nullptr, off, w + c, K, bias + c, 16, act,
                                         lower, upper, stream, bases);
                else
                    plane_tiles<2, true>(cn, vectors, dst, p.out_channel, nullptr, off, w + c, K, bias + c, 16, act,
                                         lower, upper, stream, bases);
            }
        }
        for (int c = 0; c < channels && !across; c += kPlaneChannels) {
            const int cn = std::min(kPlaneChannels, channels - c);
            for (int row = 0; row < out_rows; ++row) {
                const int b0 = std::max(x0, row * p.out_w), b1 = std::min(x1, (row + 1) * p.out_w);
                const int end = tails && row >= whole_from && row < whole_to ? b0 + tail_from : b1;
                for (int i = b0; i < end; i += 16 * kPlaneVectors) {
                    fetches.next();
                    const int np = std::min(16 * kPlaneVectors, b1 - i), vectors = (np + 15) / 16;
                    const int tail = np - 16 * (vectors - 1);
                    float* dst = out + int64_t(c) * p.out_channel + i;
                    if (split)
                        plane_tiles<1>(cn, vectors, dst, p.out_channel, window + pos[i] - i % p.out_w, moved, w + c,
                                       K, bias + c, tail, act, lower, upper, stream);
                    else if (geo.stride_w == 1)
                        plane_tiles<1>(cn, vectors, dst, p.out_channel, window + pos[i], off, w + c, K, bias + c,
                                       tail, act, lower, upper, stream);
                    else
                        plane_tiles<2>(cn, vectors, dst, p.out_channel, window + pos[i], off, w + c, K, bias + c,
                                       tail, act, lower, upper, stream);
                }
            }
            for (int r = whole_from; tails && r < whole_to;) {
                fetches.next();
                const int rows = tail_rows(whole_to - r);
                const float* bases[kPlaneVectors];
                for (int v = 0; v < rows; ++v) {
                    const int at = (r + v) * p.out_w + tail_from;
                    bases[v] = window + pos[at] - (split ? tail_from : 0);
                }
                float* dst = out + int64_t(c) * p.out_channel + int64_t(r) * p.out_w + tail_from;
                if (split)
                    plane_tails<1>(cn, rows, dst, p.out_channel, p.out_w, bases, moved, w + c, K, bias + c, tail_n,
                                   act, lower, upper, stream);
                else if (geo.stride_w == 1)
                    plane_tails<1>(cn, rows, dst, p.out_channel, p.out_w, bases, off, w + c, K, bias + c, tail_n, act,
                                   lower, upper, stream);
                else
                    plane_tails<2>(cn, rows, dst, p.out_channel, p.out_w, bases, off, w + c, K, bias + c, tail_n, act,
                                   lower, upper, stream);
                r += rows;
            }
        }
        return;
    }
    // Tiles of at most 6 positions, as even as they come; with fewer than
    // four vectors of channels and rows read at stride 1 or 2, tiles of up
    // to 24 / V positions inside one row instead (in the network, one
    // thread: MobileNetV3's 3x3 stem, 16 channels, 249-254 -> 219-225 us;
    // MobileNetV2's, 32 channels, 406-414 -> 383-406 us).
    const int most = row_tile_positions(V);
    const bool row_tiles = V < 4 && (geo.stride_w == 1 || geo.stride_w == 2) && width >= most && !lane_even;
    int32_t moved_pos[kLaneEvenPositions];
    if (lane_even)
        for (int i = x0; i < x1; ++i) moved_pos[i - x0] = pos[i] - shift;
    const int per_row = row_tiles ? (width + most - 1) / most : 0;
    const int tiles = row_tiles ? out_rows * per_row : (count + kLanePositions - 1) / kLanePositions;
    // Outputs larger than L2 leave by streaming stores (below); the others
    // have their lines fetched into L2 while the tiles run, a few after each
    // tile, so the stores at the end find them there and not in memory
    // (ResNet-18's layer2.0 3x3 s2 in the network, one thread: 920-979 ->
    // 804-829 us).
    Lines lines(out_data + n * p.out_image + int64_t(c0) * p.out_channel + int64_t(y0) * p.out_w + x0, count, channels,
                p.out_channel, stream || K < kLanePrefetchK ? 0 : tiles * ((K + lane_block - 1) / lane_block));
    fetches.spread(int64_t(tiles) * ((K + lane_block - 1) / lane_block));
    // Strided kernels reading their window in place fetch the next block's
    // input rows into L2 over the block's tiles: the layer before left them
    // in the other cores' caches or in memory, and each block's first
    // tiles waited on them (8 threads, in the network, per-layer medians,
    // us: Inception-v3's Mixed_6a 3x3 s2 288 -> 384 463.5 -> 385, ConvNeXt-T's
    // three 2x2 s2 downsamples together 569.5 -> 377).
    const bool fetch_rows = lane_in_place && geo.in_per_group > kLaneMaxChannels;
    const int64_t row_floats =
        (std::min<int64_t>(p.in_h, int64_t(y0) * geo.stride_h + lane_h) - int64_t(y0) * geo.stride_h) * p.in_w;
    const int taps = geo.kernel_h * geo.kernel_w;
    const float* image = in_data + n * p.in_image;
    for (int kb = 0; kb < K; kb += lane_block) {
        const int kc = std::min(lane_block, K - kb);
        const float* wb = w + int64_t(kb) * kLaneChannels;
        const float* from = kb == 0 ? bias : nullptr;
        // The next block's weights (the next chunk's after the last block;
        // kc * 4 lines) are fetched by the first four tiles, a quarter each.
        const bool more = kb + kc < K || chunk + 1 < lane_chunks;
        const float* next = wb + int64_t(kc) * kLaneChannels;
        BandFetches ahead;
        if (fetch_rows && kb + kc < K) {
            const int c1 = (kb + kc) / taps, c2 = (std::min(K, kb + 2 * kc) - 1) / taps;
            ahead = BandFetches(window + int64_t(c1) * p.in_channel, row_floats, c2 - c1 + 1, p.in_channel);
            ahead.spread(tiles);
        }
        if (by_block) {
            const int need = std::min(geo.in_per_group, (kb + kc - 1) / taps + 1);
            copy_window_cleared(copied, image, geo, p, window_first, lane_h, lane_w, window_channels, need);
            window_channels = need;
            const int64_t r0 = std::max<int64_t>(0, window_first - geo.pad_top);
            const int64_t r1 = std::min<int64_t>(p.in_h, window_first - geo.pad_top + lane_h);
            const int c2 = std::min(geo.in_per_group, (std::min(K, kb + 2 * kc) - 1) / taps + 1);
            if (kb + kc < K && c2 > need && r1 > r0) {
                ahead = BandFetches(image + int64_t(need) * p.in_channel + r0 * p.in_w, (r1 - r0) * p.in_w,
                                    c2 - need, p.in_channel);
                ahead.spread(tiles);
            }
        }
        for (int t = 0; t < tiles; ++t) {
            const int row = row_tiles ? t / per_row : 0, j = row_tiles ? t % per_row : t;
            const int i0 = x0 + (row_tiles ? row * p.out_w + width * j / per_row : count * t / tiles);
            const int i1 = x0 + (row_tiles ? row * p.out_w + width * (j + 1) / per_row : count * (t + 1) / tiles);
            float* s = sums + i0 * kLaneChannels;
            const float* pf = more && t < 4 ? next + int64_t(t) * kc * 16 : nullptr;
            fetches.next();
            ahead.next();
            if (row_tiles) {
                const float* src = window + pos[i0];
                const int n_tile = i1 - i0, sw = geo.stride_w;
                switch (V) {
                case 3: lane_row_tiles<3>(n_tile, sw, s, src, off + kb, wb, kc, from, pf); break;
                case 2: lane_row_tiles<2>(n_tile, sw, s, src, off + kb, wb, kc, from, pf); break;
                default: lane_row_tiles<1>(n_tile, sw, s, src, off + kb, wb, kc, from, pf); break;
                }
                lines.next();
                continue;
            }
            const int32_t* at = lane_even ? moved_pos + (i0 - x0) : pos + i0;
            switch (V) {
            case 4: lane_tiles<4>(i1 - i0, s, window, at, off + kb, wb, kc, from, pf); break;
            case 3: lane_tiles<3>(i1 - i0, s, window, at, off + kb, wb, kc, from, pf); break;
            case 2: lane_tiles<2>(i1 - i0, s, window, at, off + kb, wb, kc, from, pf); break;
            default: lane_tiles<1>(i1 - i0, s, window, at, off + kb, wb, kc, from, pf); break;
            }
            lines.next();
        }
    }
    // Outputs larger than L2 leave it by streaming stores: a stem's 64
    // planes are too many streams for the caches to fetch them ahead of the
    // stores (ResNet-50's 7x7, one thread: 2.2-2.6 -> 1.95-2.05 ms; the max
    // pool after it, reading them from memory, 0.38-0.44 -> 0.46-0.47).
    turn_out(sums + int64_t(x0) * kLaneChannels, kLaneChannels, p, count, int64_t(y0) * p.out_w + x0, c0, channels,
             n, turn, stream);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
