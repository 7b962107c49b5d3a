// Grouped convolutions of 4 to 32 output channels a group, and strided stems
// of up to 64 output channels, on AVX2, with the positions of one output row
// in the vector lanes. A unit (image, group, band of output rows) copies the
// input rows its band reads, zero-padded, with the columns of each row split
// by the column stride into phases, so that a tap of 8 neighbouring outputs
// is one plain load. Tiles of 4 output channels then run over the band 3
// vectors at a time, 12 sums in registers, the weights broadcast from
// [group][tile][K][4]. Where a row's vectors would leave more lanes empty
// than its pads, a grouped unit's window instead takes each phase of rows
// and columns as a plane of rows at a pitch of the output row plus the
// kernel's reach, and the vectors run across the rows of the band (junk
// lanes at the row ends). A strided 1x1 stem on one thread copies nothing:
// the first channel tile of a few vectors takes their even columns from the
// input rows and keeps them for the other tiles. Each sum starts from the
// bias and adds its products in ascending reduction index, so the split
// never changes a bit.
#include "core/simd/im2col_group_rows_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/im2col_panel_pack.h"
#include "util/prefetch.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

constexpr int kTileChannels = 4;  // output channels of a tile
constexpr int kTileVectors = 3;   // vectors of 8 positions of a tile
// Floats of a tile's sums, a channel's vectors after one another at a pitch
// of 4 vectors, so that a run across a row end reads whole vectors.
constexpr int kSumsPitch = (kTileVectors + 1) * 8;
constexpr int kSumsFloats = kTileChannels * kSumsPitch;
// Floats of the sums of a lent point tile: 8 channels of up to
// kGroupPointRuns runs of 8.
constexpr int kPointSumsFloats = 8 * kGroupPointRuns * 8;
// Window floats a band aims to stay under where the pool's threads outnumber
// half the planes, so that they have units enough: 2 and 4 groups of
// RegNetX's 3x3 s2 on 112x112 and 56x56 at 8 threads lost 15-20% in larger
// bands.
constexpr int64_t kWindowFloats = 6144;
// Else a band's window may take this many (in L2, each tile reading its own
// part from L1): fewer rows are copied twice at the bands' edges (1 thread,
// kernel bench, least of 2 x 5 runs, us: RegNetX's 3x3 s2 32 on 112x112
// 431 -> 405, 64 on 56x56 258 -> 240, ResNeXt's 3x3 s2 256 on 56x56 644 ->
// 580; 8 threads, least of 3: ResNeXt's 3x3 128 on 56x56 94 -> 87, 256 on
// 28x28 105 -> 76, its 3x3 s2 256 on 56x56 138 -> 116).
constexpr int64_t kTallWindow = 16 * kWindowFloats;
// Most floats of every range's window together (a window a range).
constexpr int64_t kWindowsFloats = int64_t(1) << 22;
// Windows past kWindowFloats of groups of at most this many weights take
// every channel tile over a few vectors before the next vectors, so that the
// vectors' part of the window serves every tile from L1. Smaller windows
// (ResNeXt's 3x3 of 16 channels a group on 14x14 in the network, 1 thread,
// 499-527 -> 523-544 us the other way) and heavier groups (its 32 channels a
// group, 398 -> 415) take the window tile by tile.
constexpr int64_t kTilesFirstWeights = 4096;
// Most window floats of a band grown to enough vectors for whole tiles.
constexpr int64_t kWideWindow = 10240;
// Most window floats of a band of one row.
constexpr int64_t kLargestWindow = int64_t(1) << 17;
// On the pool, a stride-2 window of input rows of at most this many floats
// fetches the next channel's rows into L1 while it copies one channel's:
// rows that short make no stream for the hardware to follow, and the layer
// before left them in the other cores' caches (8 threads, in the network,
// per-layer least of 8 interleaved rounds, us: RegNetX's 3x3 s2 160 on
// 28x28 52 -> 47 twice; rows of 56 and 112 lost, 69 -> 72 and 107 -> 117).
// So do flat rows of groups of 16 channels or more, at any stride (its 3x3
// 64 on 28x28 80 -> 72, 73 -> 67, 64 -> 59; ResNeXt's groups of 8 channels
// on 28x28 were even to slower).
constexpr int kFetchedRowFloats = 32;
// On one thread, a grouped unit of reductions of at least this many
// fetches the next unit's output lines into L2 while its tiles run: the
// output planes lie beyond L2 in the network, and a group's short runs make no
// stream for the hardware to follow (1 thread, in the network, per-layer
// least of 8-10 interleaved rounds, us: ResNeXt's 3x3 512 on 14x14 508-531
// -> 473-484, RegNetX's 160 on 14x14 151-158 -> 144-151, its 3x3 s2 64 on
// 56x56 251-254 -> 236-241, its 3x3 s2 32 on 112x112 521 -> 481 in 12; the
// others even). A tile fetches about 6 lines, too many for the few
// multiply-adds of shorter reductions: ResNeXt's groups of 4 channels on
// 56x56 (36) lost (478-503 -> 521-531).
constexpr int kNextLinesReduction = 64;
// Below twice this many multiply-adds a convolution runs on the calling
// thread; above, units go in up to 8 ranges a thread, claimed as they come
// (4 left RegNetX's grouped 3x3 s2 to few threads: 8 threads, kernel bench
// medians, us, with each thread's scratch its own, 32 on 112x112 81-86 ->
// 78-83, 64 on 56x56 50-54 -> 49-53).
constexpr int64_t kJobWork = int64_t(1) << 19;
// A grouped kernel at stride 2 on one thread, of 16 output channels a group
// on rows of 24 or more, takes the channels in the lanes: a tile of 6
// positions broadcasts each input from the planes as they lie (no window
// split into phases) into two vectors of 8 channels, and a band's sums are
// turned into the planes 8 positions at a time; positions whose window
// reaches a pad read a patch of their inputs (RegNetX-400MF's 3x3 s2 of 16
// channels a group, in the network, per-layer medians of 60-100 rounds in
// turn in one process, loaded, us: 32 on 112x112 652-722 -> 620-680, 64 on
// 56x56 361-385 -> 292-314). On rows of 14 the flat rows stay (its 160 on
// 28x28 and ResNeXt-50's 512 on 28x28 even in the network).
// Most floats of a band's sums in the channel lanes, 16 a position.
constexpr int64_t kLaneSumsFloats = 6144;
// In the channel lanes, input planes of a group of more floats than this
// (L2) fetch their rows an output row ahead (1 thread, in the network,
// in-process A/B medians of 150 rounds each way, loaded, us: RegNetX-400MF's
// 32 on 112x112 777.5 -> 687 and 645 -> 572.5; its 64 on 56x56, planes
// within L2, even, 247.5 -> 250.5 and 282 -> 276.5 fetching).
constexpr int64_t kLaneAheadFloats = int64_t(1) << 17;
// An input of more floats than this (L2) lies beyond L2 in the network.
constexpr int64_t kRowsAheadFloats = int64_t(1) << 18;
// At stride 1 the rows fetch ahead over inputs of more floats than this
// (half of L2) already.
constexpr int64_t kRowsAheadFloats1 = int64_t(1) << 17;
// At stride 1 a grouped kernel of 16 output channels a group on one thread,
// on rows of more than 8 and at most this many outputs that leave lanes of
// their vectors empty, takes the channels in the lanes over a zero-padded
// window of each band's input rows (no patches: a third of a 14x14 plane's
// positions reach a pad). In the network, per-layer medians of 80-100
// rounds in turn in one process, both orders, loaded, us: RegNetX-400MF's
// six 3x3 160 on 14x14 g10 together 921 -> 816 and 904 -> 804, its 64 on
// 28x28 g4 206 -> 198.5 and 214.5 -> 202.5; ResNeXt-50's 3x3 512 on 14x14
// g32 474-480 -> 425-429 each. Rows of 7 stayed in the rows with the AVX2
// turn into the planes (RegNetX's eleven 400 on 7x7 g25 1181 -> 1178 and
// 1148 -> 1203), and windows of half the rows stay (14x14 in bands of 7:
// 812 -> 840).
constexpr int kWindowLanesWidth = 28;
// So do rows of 9 to this many at stride 2, in place of the flat rows (1
// thread, in the network, in-process medians of 80-100 rounds, both orders,
// loaded, us: RegNetX-400MF's 3x3 s2 160 on 28x28 g10 263 -> 237 and 229 ->
// 210; ResNeXt-50's 3x3 s2 512 on 28x28 g32, 16 rounds, 819.5 -> 714 and 801
// -> 734).
constexpr int kWindowLanesWidth2 = 14;
// And rows of this many at stride 2, in place of the panels (1 thread, in
// the network, in-process medians of 80 rounds, both orders, loaded, us:
// RegNetX-400MF's 3x3 s2 400 on 14x14 g25 145 -> 140.5 and 154.5 -> 144).
constexpr int kWindowLanesNarrow2 = 7;
// And, with AVX-512's turn into the planes, rows of this many at stride 1
// (in the network, per-layer medians of 8 rounds in turn, us: RegNetX-400MF's
// eleven 3x3 400 on 7x7 g25 at 8 threads 27-28 -> 21.5-23.5 each, at 1
// thread 96.5-100.5 -> 63-70, the 1x1 layers after them even).
constexpr int kWindowLanesNarrow = 7;
// With AVX-512's tiles of the positions in the lanes, grouped kernels of 16
// channels a group at stride 2 on rows of this many outputs or more take them
// over a window of column phases in place of the channel lanes (a band's
// rows across row ends at a pitch of the row and the kernel's reach); on one
// thread each unit asks for the next one's input rows and output lines as
// its tiles run. In the network, per-layer medians, one build switching the
// forms process by process in turn, loaded, us: RegNetX-400MF's 3x3 s2 32 on
// 112x112, 64 on 56x56 and 160 on 28x28, 8 threads 52.5 -> 46, 47 -> 31.5,
// 27.5 -> 25, 1 thread 242 -> 225.5, 129 -> 122, 91 -> 85; ResNeXt-50's 512
// on 28x28 8 threads 57 -> 49.5, 1 thread 266 -> 258. Rows of 7 (49 outputs
// in 64 lanes) stay in the channel lanes (kernel bench, 1 thread, 400 on
// 14x14 46.3 -> 58.0).
constexpr int kPhaseLanesWidth = 14;
// The AVX2 tiles' vectors of 8 take rows of 7 as well (a phase row of 8
// places an output row), on the pool, with groups of 32 channels too (8
// threads, in the network, per-layer medians of 6-8 rounds in turn, us:
// RegNetX-400MF's 3x3 s2 400 on 14x14 g25 20 -> 19 in place of the rows,
// ResNeXt-50's 1024 on 14x14 g32 81 -> 75 in place of the panels; on one
// thread they lost, 77 -> 84.5 and 346 -> 396).
constexpr int kPhaseLanesWidthAVX2 = 7;
// On one thread the phase lanes' bands take rows while their window stays
// within this many floats (in L2), where the channel lanes' bands keep their
// sums in L1 and the phase lanes have no sums: fewer input rows are copied
// twice at the bands' edges (in the network, per-layer medians of 10-16
// rounds in turn, three series, us: RegNetX-400MF's 3x3 s2 32 on 112x112 in
// bands of 14 rows for 6, 184 -> 178.5, 189.5 -> 190, 184.5 -> 180.5; 64 on
// 56x56 in one band for three, 97.5 -> 91, 100 -> 95.5, 96 -> 92.5). Twice
// this lost (201.5 against 187 on 112x112).
constexpr int64_t kPhaseWindowFloats = int64_t(1) << 16;
// On the pool, grouped planes of fewer positions than this at stride 1 (one
// image, one band, two groups a thread or more) go to the threads by runs of
// channels, as the pointwise layer before them splits its output channels
// there (channel_run): group g to the thread whose run holds its middle
// input channel, handed to it first, so that it reads the input channels it
// wrote (8 threads, in the network, per-layer medians of 30-60 rounds in
// turn, both orders, us: RegNetX-400MF's 11 3x3 of 25 groups on 7x7
// together 386 -> 368 and 333 -> 321, the 1x1 layers around them even;
// ResNeXt-50's 3x3 of 32 groups on 7x7 108-110 -> 102.5-109.5). Pointwise
// ranges cut at the group edges instead (7 of 48 channels and one of 64)
// cost those layers more than the groups gained (5-12%).
constexpr int64_t kOwnerGroupsPlane = 64;
// Where groups by owner come uneven, the groups past a whole number a
// thread go in bands of rows, a band a thread, of at least this many
// positions (8 threads, in the network, per-layer medians of 12 rounds in
// turn, us, AVX-512 / AVX2: RegNetX-400MF's six 3x3 of 10 groups on 14x14,
// in 4 bands, 14.5-15 -> 12.5-13 / 24 -> 19-19.5 each, its 3x3 s2 of 10
// groups 25 -> 20 / 31.5 -> 28; its 3x3 of 25 groups on 7x7 in bands of 3
// and 4 rows even / -0.5 to -1 each, in bands of one row even / even).
constexpr int kSplitPositions = 20;

inline const float* shifted(const float* p, int64_t floats) {
    return reinterpret_cast<const float*>(reinterpret_cast<intptr_t>(p) + intptr_t(floats) * intptr_t(sizeof(float)));
}

// The lanes of [first, first + 8) inside [0, width).
inline __m256i inside(int64_t first, int64_t width) {
    const __m256i ix = _mm256_add_epi32(_mm256_set1_epi32(int32_t(std::max<int64_t>(first, -16))),
                                        _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const int32_t w = int32_t(std::min<int64_t>(width, INT32_MAX - 32));
    return _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(-1)),
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(w), ix));
}

// Input columns first, first + 1, ... of row (8 of them), 0 outside [0, width).
inline __m256 row_vector(const float* row, int64_t first, int64_t width) {
    if (first >= 0 && first + 8 <= width) return _mm256_loadu_ps(row + first);
    if (first + 8 <= 0 || first >= width) return _mm256_setzero_ps();
    return _mm256_maskload_ps(shifted(row, first), inside(first, width));
}

// Whether MIN(MAX(x, lower), upper) is MAX(x, lower) for every x: an upper
// bound of +inf (ReLU) over a lower one that is a number, so that the MAX
// never leaves a NaN for the MIN to turn into the bound. The MIN was 12 of
// a tile's 336 vector operations on a stem of 27 reductions (1 thread, ReLU,
// kernel bench, MobileNetV2's stem shape capped at AVX2, 3 rounds: 193.2 /
// 193.9 / 194.1 -> 189.0 / 190.6 / 191.0 us).
inline bool clamp_is_floor(float lower, float upper) {
    return upper == std::numeric_limits<float>::infinity() && !std::isnan(lower);
}

// The sums of 4 channels by V vectors whose inputs lie at base[v] + off[k],
// from the bias (or 0), over K indices in ascending order, into
// sums[v][channel][8]; where `clamps`, as MIN(MAX(sum, lower), upper).
// Where `outs`, the sums of vector v and channel r go to outs[v] + r * pitch
// in place of sums. Where PAIRS, the loop takes two indices an iteration, the
// sums in the same order (written out as two steps, the accumulators spilled).
// Always inlined: with whole_tiles a second caller, GCC kept it out of line
// (MobileNetV2's stem 186 -> 307 us).
template <int V, bool PAIRS = false>
__attribute__((always_inline)) inline void tile_sums(float* sums, const float* const* base, const int32_t* off,
                                                     const float* w, int K, const float* bias, bool clamps,
                                                     float lower, float upper, float* const* outs = nullptr,
                                                     int64_t pitch = 0) {
    __m256 acc[kTileChannels][V];
#pragma GCC unroll 4
    for (int r = 0; r < kTileChannels; ++r) {
        const __m256 b = bias ? _mm256_broadcast_ss(bias + r) : _mm256_setzero_ps();
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[r][v] = b;
    }
    const float* b0 = base[0];
    const float* b1 = V > 1 ? base[1] : base[0];
    const float* b2 = V > 2 ? base[2] : base[0];
    // Reduction index i: its inputs by each channel's weight at wi.
    auto index = [&](int i, const float* wi) __attribute__((always_inline)) {
        const int32_t o = off[i];
        __m256 x[kTileVectors];
        x[0] = _mm256_loadu_ps(b0 + o);
        if (V > 1) x[1] = _mm256_loadu_ps(b1 + o);
        if (V > 2) x[2] = _mm256_loadu_ps(b2 + o);
#pragma GCC unroll 4
        for (int r = 0; r < kTileChannels; ++r) {
            const __m256 wv = _mm256_broadcast_ss(wi + r);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(x[v], wv, acc[r][v]);
        }
    };
    int k = 0;
    if (PAIRS) {
        const int pairs_end = K & ~1;
#pragma GCC unroll 2
        for (; k < pairs_end; ++k, w += kTileChannels) index(k, w);
    }
    for (; k < K; ++k, w += kTileChannels) index(k, w);
    if (clamps && clamp_is_floor(lower, upper)) {
        const __m256 lo = _mm256_set1_ps(lower);
#pragma GCC unroll 4
        for (int r = 0; r < kTileChannels; ++r)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_max_ps(acc[r][v], lo);
    } else if (clamps) {
        const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
#pragma GCC unroll 4
        for (int r = 0; r < kTileChannels; ++r)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_min_ps(_mm256_max_ps(acc[r][v], lo), hi);
    }
    if (outs) {
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v)
#pragma GCC unroll 4
            for (int r = 0; r < kTileChannels; ++r) _mm256_storeu_ps(outs[v] + r * pitch, acc[r][v]);
        return;
    }
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v)
#pragma GCC unroll 4
        for (int r = 0; r < kTileChannels; ++r) _mm256_store_ps(sums + (v * kTileChannels + r) * 8, acc[r][v]);
}

// Tiles of 3 vectors, count of them, whose inputs lie at bases[3 h + v]
// and whose sums go whole from the registers to out + at[3 h + v] (channel
// r a pitch further each), as tile_sums, for `tiles` channel tiles in turn
// (tile t's weights K * 4 floats on, its outputs 4 planes on): a stem's held
// band on one thread, out of the tile dispatch, which cost each tile its
// checks and its call.
template <bool PAIRS>
__attribute__((noinline)) void whole_tiles(const float* const* bases, const int64_t* at, int count, int tiles,
                                           float* out, int64_t pitch, const int32_t* off, const float* w, int K,
                                           const float* bias, bool clamps, float lower, float upper) {
    for (int t = 0; t < tiles; ++t) {
        for (int h = 0; h < count; ++h) {
            float* outs[kTileVectors] = {out + at[3 * h], out + at[3 * h + 1], out + at[3 * h + 2]};
            tile_sums<kTileVectors, PAIRS>(nullptr, bases + 3 * h, off, w, K, bias, clamps, lower, upper, outs,
                                           pitch);
        }
        w += int64_t(K) * kTileChannels;
        out += kTileChannels * pitch;
        if (bias) bias += kTileChannels;
    }
}

// The sums of T channel tiles by one vector whose inputs lie at in + off[k],
// as tile_sums: tile t's weights from w + t * w_step, its sums of channel r
// into sums[4 t + r][8]. The lone vector of a band of 3 n + 1 runs here
// with 4 T accumulators, where a tile of 2 vectors had 8.
template <int T>
inline void cross_sums(float* sums, const float* in, const int32_t* off, const float* w, int64_t w_step, int K,
                       const float* bias, bool clamps, float lower, float upper) {
    constexpr int M = T * kTileChannels;
    __m256 acc[M];
#pragma GCC unroll 12
    for (int m = 0; m < M; ++m) acc[m] = bias ? _mm256_broadcast_ss(bias + m) : _mm256_setzero_ps();
    const float* w1 = w + (T > 1 ? w_step : 0);
    const float* w2 = w + (T > 2 ? 2 * w_step : 0);
    for (int k = 0; k < K; ++k, w += kTileChannels, w1 += kTileChannels, w2 += kTileChannels) {
        const __m256 x = _mm256_loadu_ps(in + off[k]);
#pragma GCC unroll 4
        for (int r = 0; r < kTileChannels; ++r) {
            acc[r] = _mm256_fmadd_ps(x, _mm256_broadcast_ss(w + r), acc[r]);
            if (T > 1) acc[T > 1 ? kTileChannels + r : r] =
                _mm256_fmadd_ps(x, _mm256_broadcast_ss(w1 + r), acc[T > 1 ? kTileChannels + r : r]);
            if (T > 2) acc[T > 2 ? 2 * kTileChannels + r : r] =
                _mm256_fmadd_ps(x, _mm256_broadcast_ss(w2 + r), acc[T > 2 ? 2 * kTileChannels + r : r]);
        }
    }
    if (clamps && clamp_is_floor(lower, upper)) {
        const __m256 lo = _mm256_set1_ps(lower);
#pragma GCC unroll 12
        for (int m = 0; m < M; ++m) acc[m] = _mm256_max_ps(acc[m], lo);
    } else if (clamps) {
        const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
#pragma GCC unroll 12
        for (int m = 0; m < M; ++m) acc[m] = _mm256_min_ps(_mm256_max_ps(acc[m], lo), hi);
    }
#pragma GCC unroll 12
    for (int m = 0; m < M; ++m) _mm256_store_ps(sums + m * 8, acc[m]);
}

// The sums of T channel tiles at one position whose inputs lie at
// in + off[k], as tile_sums, 4 channels a register: tile t's weights from
// w + t * w_step, channel 4 t + r into out[(4 t + r) * out_channel], or
// where `sums`, into sums[4 t + r].
template <int T>
inline void lone_sums(float* out, int64_t out_channel, float* sums, const float* in, const int32_t* off,
                      const float* w, int64_t w_step, int K, const float* bias, bool clamps, float lower,
                      float upper) {
    __m128 acc[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[t] = bias ? _mm_loadu_ps(bias + t * kTileChannels) : _mm_setzero_ps();
    for (int k = 0; k < K; ++k, w += kTileChannels) {
        const __m128 x = _mm_broadcast_ss(in + off[k]);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = _mm_fmadd_ps(x, _mm_loadu_ps(w + t * w_step), acc[t]);
    }
    if (clamps && clamp_is_floor(lower, upper)) {
        const __m128 lo = _mm_set1_ps(lower);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = _mm_max_ps(acc[t], lo);
    } else if (clamps) {
        const __m128 lo = _mm_set1_ps(lower), hi = _mm_set1_ps(upper);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = _mm_min_ps(_mm_max_ps(acc[t], lo), hi);
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        if (sums) {
            _mm_storeu_ps(sums + t * kTileChannels, acc[t]);
            continue;
        }
        float* o = out + int64_t(t) * kTileChannels * out_channel;
        _mm_store_ss(o, acc[t]);
        _mm_store_ss(o + out_channel, _mm_movehdup_ps(acc[t]));
        _mm_store_ss(o + 2 * out_channel, _mm_movehl_ps(acc[t], acc[t]));
        _mm_store_ss(o + 3 * out_channel, _mm_shuffle_ps(acc[t], acc[t], 0xFF));
    }
}

// The sums of C channels by V vectors of a 1x1 kernel at stride 2, as
// tile_sums, the weights [K][channels] from w (M a reduction index). Where
// TAKE, vector v of index k is the even columns of the 16 at
// in[v] + k * in_pitch, kept at kept[k][v]; else it is read from there. The
// lanes run in the shuffle's order of the column pairs (0 1 4 5 2 3 6 7)
// until the sums are put back in order. Into outs[v] + c * out_pitch, or
// where `sums`, into sums[v][c][8].
template <int C, int V, bool TAKE>
inline void point_sums(float* sums, float* const* outs, int64_t out_pitch, const float* const* in, int64_t in_pitch,
                       float* kept, const float* w, int M, int K, const float* bias, bool clamps, float lower,
                       float upper) {
    __m256 acc[C][V];
#pragma GCC unroll 12
    for (int c = 0; c < C; ++c) {
        const __m256 b = bias ? _mm256_broadcast_ss(bias + c) : _mm256_setzero_ps();
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[c][v] = b;
    }
    const float* i0 = in[0];
    const float* i1 = in[V > 1 ? 1 : 0];
    const float* i2 = in[V > 2 ? 2 : 0];
    for (int k = 0; k < K; ++k, w += M, kept += V * 8) {
        __m256 x[V];
        if (TAKE) {
            const int64_t o = k * in_pitch;
            x[0] = _mm256_shuffle_ps(_mm256_loadu_ps(i0 + o), _mm256_loadu_ps(i0 + o + 8), 0x88);
            if (V > 1) x[V > 1 ? 1 : 0] = _mm256_shuffle_ps(_mm256_loadu_ps(i1 + o), _mm256_loadu_ps(i1 + o + 8), 0x88);
            if (V > 2) x[V > 2 ? 2 : 0] = _mm256_shuffle_ps(_mm256_loadu_ps(i2 + o), _mm256_loadu_ps(i2 + o + 8), 0x88);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) _mm256_store_ps(kept + v * 8, x[v]);
        } else {
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) x[v] = _mm256_load_ps(kept + v * 8);
        }
#pragma GCC unroll 12
        for (int c = 0; c < C; ++c) {
            const __m256 wv = _mm256_broadcast_ss(w + c);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[c][v] = _mm256_fmadd_ps(x[v], wv, acc[c][v]);
        }
    }
    const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
#pragma GCC unroll 12
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            __m256 r = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(acc[c][v]), 0xD8));
            if (clamps) r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
            if (sums)
                _mm256_store_ps(sums + (v * C + c) * 8, r);
            else
                _mm256_storeu_ps(outs[v] + c * out_pitch, r);
        }
}

// The 8 channels of 8 positions, at sums + step q for position q, into the
// first `valid` positions of 8 channel rows from out, `pitch` apart; where
// `clamps`, as MIN(MAX(sum, lower), upper).
inline void lanes_to_planes(const float* sums, int step, float* out, int64_t pitch, int valid, bool clamps,
                            float lower, float upper) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) r[q] = _mm256_load_ps(sums + q * step);
    transpose8x8(r);
    const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
    const __m256i m = lanes8(valid);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
        const __m256 v = clamps ? _mm256_min_ps(_mm256_max_ps(r[c], lo), hi) : r[c];
        if (valid == 8)
            _mm256_storeu_ps(out + c * pitch, v);
        else
            _mm256_maskstore_ps(out + c * pitch, m, v);
    }
}

// Asks for the lines of an input row of `width` floats into L1.
inline void fetch_row(const float* row, int width) {
    for (int i = 0; i < width; i += 16) Util::prefetch_t0(row + i);
    Util::prefetch_t0(row + width - 1);
}

// The window of column phases, 8 places of each phase from 16 input columns
// (one shuffle and a lane permute, as phases_of_row). A phase row's last
// part spills into the next phase row, written after it, but for a plane's
// last row, which would spill into a plane written before it: that part goes
// through a mask.
void lane_phase_window_avx2(float* to, const float* image, int64_t in_channel, int in_h, int in_w, int channels,
                            int rows, int64_t first_row, int pitch, int64_t plane, int pad_left, bool fetch) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256i tail = lanes8(pitch % 8);
    for (int c = 0; c < channels; ++c) {
        const float* in_c = image + c * in_channel;
        float* to_c = to + 4 * plane * c;
        // On the pool the next channel's rows are asked for while this
        // one's are copied: the layer before left them in the other cores'
        // caches, and a thread's first unit has nothing fetched ahead. The
        // copy of a group of ResNeXt-50's 3x3 s2 512 on 28x28 took 3.2-3.4
        // us without the fetch, 2.5 with it (8 threads, in the network, per
        // range, timed); per-layer, paired medians of 8 rounds, us:
        // RegNetX-400MF's 3x3 s2 64 on 56x56 37 -> 31, 400 on 14x14 17 ->
        // 13; ResNeXt-50's 512 on 28x28 56 -> 51, 1024 on 14x14 53 -> 51.
        if (fetch && c + 1 < channels)
            for (int r = 0; r < rows; ++r) {
                const int64_t iy = first_row + r;
                if (iy < 0 || iy >= in_h) continue;
                fetch_row(in_c + in_channel + iy * in_w, in_w);
            }
        for (int r = 0; r < rows; ++r) {
            // Input row first_row + r is row r / 2 of the row phase r % 2.
            float* even_to = to_c + 2 * (r % 2) * plane + int64_t(r / 2) * pitch;
            float* odd_to = even_to + plane;
            const bool last = r + 2 >= rows;
            const int64_t iy = first_row + r;
            const bool inside = iy >= 0 && iy < in_h;
            const float* row = in_c + (inside ? iy : 0) * in_w;
            for (int i = 0; i < pitch; i += 8) {
                __m256 even = zero, odd = zero;
                if (inside) {
                    const int64_t first = 2 * int64_t(i) - pad_left;
                    const __m256 a = row_vector(row, first, in_w), b = row_vector(row, first + 8, in_w);
                    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
                    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
                }
                if (last && i + 8 > pitch) {
                    _mm256_maskstore_ps(even_to + i, tail, even);
                    _mm256_maskstore_ps(odd_to + i, tail, odd);
                } else {
                    _mm256_storeu_ps(even_to + i, even);
                    _mm256_storeu_ps(odd_to + i, odd);
                }
            }
        }
    }
}

class GroupRowsAVX2 : public PanelKernel {
public:
    GroupRowsAVX2(const Geometry& g, const GroupRowsParts& parts)
        : geo(g),
          panel_maker(parts.panels ? parts.panels : &PanelProductAVX2::make),
          lane_tile(parts.lane_tile),
          wide_lane_tile(parts.wide_lane_tile),
          lane_out(parts.lane_out),
          lane_window_copy(parts.lane_window_copy),
          point_tile(parts.point_tile),
          row_lanes(parts.row_lanes),
          wide_row_lanes(parts.row_lanes ? parts.wide_row_lanes : nullptr),
          narrow_row_lanes(!parts.row_lanes                   ? nullptr
                           : g.out_per_group == kLaneChannels / 2 ? parts.half_row_lanes
                           : g.out_per_group == kLaneChannels / 4 ? parts.quarter_row_lanes
                                                                  : nullptr),
          lane_phase_window(parts.row_lanes ? parts.lane_phase_window : nullptr),
          row_lane_places(parts.row_lane_places),
          lane_positions(parts.lane_tile ? parts.lane_positions : kLanePositions),
          lane_row_positions(parts.lane_tile ? parts.lane_row_positions : 0),
          taps(g.kernel_h * g.kernel_w),
          K(g.kernel_h * g.kernel_w * g.in_per_group),
          tiles(g.out_per_group / kTileChannels) {}

    void set_weight(const float* weight) override {
        std::shared_ptr<float> packed;
        alloc_mem_block<float>(packed, uint64_t(geo.group) * tiles * K * kTileChannels);
        pack_channel_tiles(packed.get(), weight, geo.group, geo.out_per_group, K, kTileChannels);
        weights = std::move(packed);
        lane_weights.reset();
        point_weights.reset();
        if (geo.group == 1 && K == geo.in_per_group && geo.stride_w == 2) {
            alloc_mem_block<float>(point_weights, uint64_t(geo.out_per_group) * K);
            pack_channel_tiles(point_weights.get(), weight, 1, geo.out_per_group, K, geo.out_per_group);
        }
        // Panels of an earlier weight would be stale.
        panels.reset();
    }
    bool get_weight(float* weight) const override {
        if (!weights) return panels && panels->get_weight(weight);
        if (weight) unpack_channel_tiles(weight, weights.get(), geo.group, geo.out_per_group, K, kTileChannels);
        return true;
    }
    // The copy the last planes read: the panels', the channel lanes', the
    // strided stem's in place, else the tiles.
    WeightSpan weight_span() const override {
        if (!weights) return panels ? panels->weight_span() : WeightSpan{};
        if (lanes && !tiled_lanes() && lane_weights)
            return {lane_weights.get(), uint64_t(geo.group) * K * geo.out_per_group};
        if (in_place && point_weights) return {point_weights.get(), uint64_t(geo.out_per_group) * K};
        return {weights.get(), uint64_t(geo.group) * tiles * K * kTileChannels};
    }
    void set_bias(const float* values) override {
        std::shared_ptr<float> packed;
        alloc_mem_block<float>(packed, uint64_t(geo.group) * geo.out_per_group);
        pack_group_bias(packed.get(), values, geo.group, geo.out_per_group, geo.out_per_group);
        if (panels) panels->set_bias(values);
        bias = std::move(packed);
    }
    void plan(int, int, int, int) override {}
    void compute(float* out, const float* in, const Planes& planes, const std::weak_ptr<TovraInstance>& instance,
                 const ActivationNormal* normal, const ActivationWithPos* pos) override;

    void run(int range);

private:
    // Which range scratch each thread takes.
    ThreadSlots slots;
    // Strided planes of narrow output rows run on the panels (their window
    // copy costs more than the gathers), except those the window lanes take
    // and grouped ones of up to 16 input channels a group on the pool or in
    // flat rows (1 thread, kernel bench, us: RegNetX's 3x3 s2 160 on 28x28
    // 164 -> 153, ResNeXt's 512 on 28x28 525 -> 489); so do rows so wide that
    // the window of one would not stay in L2.
    bool suits(const Planes& p, const std::weak_ptr<TovraInstance>& instance) const {
        const int64_t one_row = int64_t(geo.in_per_group) * ((int64_t(geo.kernel_h) - 1) * geo.dilation_h + 1) *
                                geo.stride_w * phase_of(p.out_w);
        if (one_row > kLargestWindow) return false;
        // Strided 1x1 stems only on rows of whole vectors (in the network,
        // us: RegNetX's 1x1 s2 32 -> 32 on 112x112 at 8 threads 68 -> 49, at
        // 1 thread, with the output lines asked for ahead, 196 -> 157; its
        // 32 -> 64 on 56x56, rows of 28, 71 -> 100 at 1 thread and 28 -> 36
        // at 8), or on one thread reading their inputs in place (that 32 ->
        // 64 on rows of 28, per-layer least of 8 rounds, 72 -> 54 and 92 ->
        // 57).
        if (geo.group == 1 && geo.kernel_h == 1 && geo.kernel_w == 1 && p.out_w % 8 &&
            !point_in_place(p, pooled(p, instance)))
            return false;
        if (geo.stride_w == 1 || p.out_w >= 24) return true;
        if (lanes_suit(p, pooled(p, instance), true)) return true;
        return geo.group > 1 && geo.in_per_group <= 16 && (flat_fewer(p.out_w) || pooled(p, instance));
    }
    // Whether a grouped 3x3 at stride 2 with one pad a side takes the plane
    // runs on one thread with the AVX2 tiles: rows of 7 from rows of 13 or
    // 14, each input row's even and odd columns apart, in place of the
    // channel lanes and the panels (capped at AVX2, 1 thread, one build
    // switching by a variable, paired, medians, us: kernel bench,
    // RegNetX-400MF's 3x3 s2 400 on 14x14 g25 64 -> 54.6, cold 77-82 ->
    // 66-70, ResNeXt-50's 1024 on 14x14 g32 294-296 -> 252-253, cold
    // 312-316 -> 290-313; in the network, RegNetX's 67 -> 56 (7 of 8),
    // ResNeXt's 334.5 -> 298 (8 of 8)).
    bool runs2_suit(const Planes& p, bool pool, bool allow_flat) const {
        return !lane_tile && geo.group > 1 && allow_flat && !pool && geo.stride_h == 2 && geo.stride_w == 2 &&
               geo.kernel_h == 3 && geo.kernel_w == 3 && geo.dilation_h == 1 && geo.dilation_w == 1 &&
               geo.pad_top == 1 && geo.pad_left == 1 && p.out_w == 7 && (p.in_w == 13 || p.in_w == 14) &&
               (p.in_h == 2 * p.out_h || p.in_h == 2 * p.out_h - 1) && p.out_h * 7 % 8 <= 2;
    }
    // The pitch of flat rows: an output row and the kernel's reach.
    int64_t flat_pitch_of(int out_w) const {
        return int64_t(out_w) + int64_t(geo.kernel_w - 1) * geo.dilation_w / geo.stride_w;
    }
    // Whether flat rows of a grouped kernel take fewer lanes than whole
    // vectors a row.
    bool flat_fewer(int out_w) const {
        return geo.group > 1 && flat_pitch_of(out_w) < (int64_t(out_w) + 7) / 8 * 8;
    }
    // Whether the units go to the pool.
    bool pooled(const Planes& p, const std::weak_ptr<TovraInstance>& instance) const {
        const int64_t work = int64_t(p.images) * geo.group * int64_t(p.out_h) * p.out_w * geo.out_per_group * K;
        return work >= 2 * kJobWork && pool_thread_count(instance) > 1;
    }
    // Whether the 16 input columns of every row vector of a 1x1 stem at
    // stride 2 without pads stay inside the plane: a row's last vector may
    // read on into the next row.
    bool rows_inside(const Planes& p) const {
        const int64_t vectors = (int64_t(p.out_w) + 7) / 8;
        return (int64_t(p.out_h) - 1) * 2 * p.in_w + 16 * vectors <= int64_t(p.in_h) * p.in_w;
    }
    // Whether a 1x1 stem at stride 2 without pads reads its even columns in
    // place: on the pool only rows of whole vectors, since a part vector
    // spills into the next row, which one thread writes over later but
    // another thread's band may already hold.
    bool point_in_place(const Planes& p, bool pool) const {
        return point_weights && geo.stride_h == 2 && geo.pad_top == 0 && geo.pad_left == 0 &&
               (!pool || p.out_w % 8 == 0) && rows_inside(p);
    }
    // Floats of a phase of a window row for output rows of this width.
    int64_t phase_of(int out_w) const {
        const int64_t reach = int64_t(geo.kernel_w - 1) * geo.dilation_w / geo.stride_w;
        return ((int64_t(out_w) + 7) / 8 * 8 + reach + 1 + 7) / 8 * 8;
    }
    // The weight moved into the panels, or back: one copy at a time.
    void to_panels();
    void from_panels();
    // Bands of flat rows or channel lanes only where `allow_flat` (no pass by
    // position).
    void setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance, bool allow_flat);
    template <bool PAIRS>
    void unit(int u, float* scratch);
    // A unit of the in-place form: vectors of a band in threes, each three
    // under every channel tile in turn.
    void unit_in_place(int u, float* scratch);
    // A unit of the plane runs: the group's whole planes as one run of
    // positions, vectors of 8 across the row ends.
    void unit_runs(int u, float* scratch);
    // The plane runs' window of the group's input planes from image.
    void copy_runs(float* dst, const float* image) const;
    void copy_runs2(float* dst, const float* image) const;
    // Whether a grouped kernel takes the channels in the lanes: on one
    // thread (with AVX-512's tiles, or the AVX2 positions in the lanes, on
    // the pool too), 16 output channels a group, no pass by position, the
    // inputs' offsets in 32 bits, and at stride 2 rows of 24 or more, or rows
    // the window lanes suit. On the pool the AVX-512 tiles beat the rows (8
    // threads, in the network,
    // per-layer, two runs each way, us: RegNetX-400MF's 3x3 of 10 groups on
    // 14x14 38-50 -> 33-41, its 3x3 s2 32 on 112x112 114-130 -> 98-112;
    // ResNeXt-50's 3x3 of 32 groups on 14x14 78-88 -> 62-78). Groups of 32
    // channels with the wide tiles where wide_lanes_suit (AVX2's at stride 1
    // on the pool), or with the AVX2 positions in the lanes over column
    // phases on the pool.
    bool lanes_suit(const Planes& p, bool pool, bool allow_lanes) const {
        if (narrow_lanes_suit(p)) return allow_lanes;
        if (geo.out_per_group == 2 * kLaneChannels)
            return geo.group > 1 && allow_lanes && int64_t(geo.in_per_group) * p.in_channel < INT32_MAX &&
                   ((wide_lane_tile && (lane_out || (pool && geo.stride_w == 1)) && wide_lanes_suit(p)) ||
                    phase_lanes_suit(p, pool));
        return geo.group > 1 && allow_lanes &&
               (!pool || lane_tile || row_lanes_suit(p) || phase_lanes_suit(p, true)) &&
               geo.out_per_group == kLaneChannels && int64_t(geo.in_per_group) * p.in_channel < INT32_MAX &&
               ((geo.stride_w == 2 && p.out_w >= 24) || window_lanes_suit(p));
    }
    // Groups of 32 channels take the channel lanes over a padded window on
    // rows of 7, where at stride 2 the panels' halves of 16 positions ran a
    // fifth empty and their gathers cost as much as their products, and at
    // stride 1 the rows' vectors of 8 ran an eighth empty with four
    // channels a tile (ResNeXt-50's layer4, 1024 channels in 32 groups; in
    // the network, per-layer medians, one binary with either form in turn,
    // us: 3x3 s2 on 14x14 1 thread 400 -> 272.5, 8 threads 158 -> 97
    // (loaded); the two 3x3 on 7x7 401 / 378.5 -> 232 / 228 and 102 / 114 ->
    // 64.5 / 72). The AVX2 tiles of four vectors by 3 positions take them at
    // stride 1 on the pool only (8 threads, in the network, per-layer
    // medians, one binary with either form in turn, two series of 8 rounds,
    // us: the two 3x3 on 7x7 52.5 / 52 -> 45 / 45.5 and 55 / 55.5 -> 49 /
    // 48.5; kernel bench 46.3 -> 37.2). On one thread they won in the kernel
    // bench (294 -> 257) but lost in the network (320.5 / 319.5 -> 334.5 /
    // 331, 336.5 / 339.5 -> 352 / 345), as did stride 2 on one thread (3x3
    // s2 on 14x14 345.5 -> 354.5, 365 -> 391.5).
    bool wide_lanes_suit(const Planes& p) const {
        return (geo.stride_w == 2 && p.out_w == kWindowLanesNarrow2) ||
               (geo.stride_w == 1 && p.out_w == kWindowLanesNarrow);
    }
    // Rows of more than 8 outputs take the channel lanes over a padded
    // window: at stride 1 up to kWindowLanesWidth that are no whole number of
    // vectors, at stride 2 up to kWindowLanesWidth2.
    bool window_lanes_suit(const Planes& p) const {
        // And rows of kWindowLanesNarrow2 at stride 2, and of
        // kWindowLanesNarrow at stride 1 with AVX-512's turn or with the
        // wide tiles.
        if (geo.stride_w == 2 && p.out_w == kWindowLanesNarrow2) return true;
        if ((lane_out || (wide_lane_tile && geo.out_per_group == 2 * kLaneChannels)) && geo.stride_w == 1 &&
            p.out_w == kWindowLanesNarrow)
            return true;
        if (p.out_w <= 8) return false;
        if (geo.stride_w == 2) return p.out_w <= kWindowLanesWidth2;
        return geo.stride_w == 1 && p.out_w <= kWindowLanesWidth && p.out_w % 8;
    }
    // Window lanes of 16 channels at stride 1 whose window rows hold a
    // vector or more take the positions in the lanes where a member lends
    // them (AVX-512: two tiles of 8 channels by 3 vectors, 11 loads for 24
    // multiply-adds against one a multiply-add; in the network, per-layer
    // medians of 10-12 runs in turn, us: RegNetX-400MF's six 3x3 160 on
    // 14x14 g10 at 1 thread 70-71 -> 60-62 each, 8 threads 22-22.5 ->
    // 18.5-19, its 64 on 28x28 g4 98.5 -> 89.5 and 32 -> 27.5; ResNeXt-50's
    // five 3x3 512 on 14x14 g32 221-234 -> 184-191 and 46-48 -> 36.5-38.5).
    // Rows of 7 stay in the channel lanes (kernel bench, 1 thread, 400 on
    // 7x7 g25 44.6 -> 53.1: 49 outputs in 64 lanes). AVX2: four tiles of 4
    // channels by 3 vectors of 8, 7 loads for 12 multiply-adds, in place of
    // the rows on the pool and of the channel lanes on one thread (in the
    // network, per-layer medians of 6-8 rounds in turn, us: RegNetX-400MF's
    // six 3x3 160 on 14x14 g10 at 8 threads 29-31 -> 26-26.5 each, at 1
    // thread even, 99-105 each way; ResNeXt-50's five 512 on 14x14 g32 at 8
    // threads 62.5-64 -> 53.5-58, at 1 thread 317-326 -> 311.5-323).
    // Groups of 8 and 4 channels at stride 1 take the positions in the lanes
    // where a member lends 16-place tiles of them (AVX-512), over the
    // zero-padded window, where the rows took 8 positions a vector (in the
    // network, per-layer medians of 8 rounds in turn, us: ResNeXt-50's three
    // 3x3 128 on 56x56 g32 at 8 threads 84-85.5 -> 41-45.5, at 1 thread
    // 353.5-389.5 -> 230-298.5; its three 256 on 28x28 g32 55.5-58.5 ->
    // 36-39 and 293-297 -> 155.5-158); on rows of 16 or more, so that a
    // vector meets at most three output rows. At stride 2 over the column
    // phases, as groups of 16 channels (in the network, per-layer medians,
    // one binary with either form in turn, us: ResNeXt-50's 3x3 s2 256 on
    // 56x56 g32 at 8 threads 84 -> 60.5 in 10 rounds, at 1 thread 360.5 ->
    // 216.5 in 6).
    bool narrow_lanes_suit(const Planes& p) const {
        if (!narrow_row_lanes || geo.group < 2 || int64_t(geo.in_per_group) * p.in_channel >= INT32_MAX ||
            narrow_window_of(p, 1) > kPhaseWindowFloats)
            return false;
        if (geo.stride_h == 2 && geo.stride_w == 2) return phase_lanes_suit(p, true);
        return geo.stride_h == 1 && geo.stride_w == 1 && p.out_w >= 16;
    }
    // Floats of a narrow band's window of b output rows.
    int64_t narrow_window_of(const Planes& p, int64_t b) const {
        const int64_t reach_h = int64_t(geo.kernel_h - 1) * geo.dilation_h;
        if (geo.stride_w == 2)
            return 4 * int64_t(geo.in_per_group) * (b + reach_h / 2) *
                   (p.out_w + int64_t(geo.kernel_w - 1) * geo.dilation_w / 2);
        return int64_t(geo.in_per_group) * ((b - 1) * geo.stride_h + reach_h + 1) * window_pitch_of(p);
    }
    bool row_lanes_suit(const Planes& p) const {
        return row_lanes && window_lanes_suit(p) && geo.out_per_group == kLaneChannels && geo.stride_h == 1 &&
               geo.stride_w == 1 && window_pitch_of(p) >= row_lane_places;
    }
    // And at stride 2 on rows of kPhaseLanesWidth or more, over a window of
    // each input row's even and odd columns: a tap of 16 (AVX2: 8)
    // neighbouring outputs is one load, and no sums are turned. The AVX2
    // tiles only on the pool, in place of the rows (8 threads, in the
    // network, per-layer medians of 6-10 rounds in turn, us: RegNetX-400MF's
    // 3x3 s2 64 on 56x56 44 -> 39.5, 32 on 112x112 57.5 -> 56.5, 160 on 28x28
    // 30 -> 31; ResNeXt-50's 512 on 28x28 65.5 -> 63.5): on one thread the
    // channel lanes, which fetch their input rows ahead, won (RegNetX's 32 on
    // 112x112 319.5 against 296, 64 on 56x56 162 against 155.5).
    bool phase_lanes_suit(const Planes& p, bool pool) const {
        const int narrowest = row_lane_places == 8 ? kPhaseLanesWidthAVX2 : kPhaseLanesWidth;
        return lane_phase_window && (pool || lane_tile) &&
               (geo.out_per_group == kLaneChannels || (geo.out_per_group == 2 * kLaneChannels && wide_row_lanes) ||
                narrow_row_lanes) &&
               geo.stride_h == 2 && geo.stride_w == 2 && p.out_w >= narrowest;
    }
    // The groups of each thread whose run of channels (channel_run) holds
    // their middle input channel; empty where their ranges would pass the
    // pool's owned pieces.
    std::vector<std::vector<int>> groups_by_owner(int threads) const;
    // Range k T + t is thread t's k-th group, its bands; the rest stay empty.
    void owner_ranges(const std::vector<std::vector<int>>& owner_groups);
    // Groups by owner of one band a plane, as even as whole groups and bands
    // make them: each thread keeps its own groups up to group / T, those over
    // go to threads with fewer (the nearest owner first), and the group % T
    // groups left go in `parts` bands of rows, one a thread, each thread's
    // after its whole groups. Where parts, band 0 of a plane is the whole
    // plane and bands 1 to parts its parts (set_split_bands). Empty where
    // the owners' shares are even already or the ranges would pass the
    // pool's owned pieces.
    struct OwnerSplit {
        std::vector<std::vector<int>> whole;
        // Thread t's part: group piece_group[t], band piece_band[t] (-1: none).
        std::vector<int> piece_group, piece_band;
        int parts = 0;
    };
    OwnerSplit split_owners(const std::vector<std::vector<int>>& owner_groups, int out_h, int out_w) const;
    void set_split_bands(int out_h, int parts);
    // The ranges of a split (k T + t: thread t's k-th whole group, then its
    // part) and each unit's next in its thread's order (next_units).
    void split_ranges(const OwnerSplit& split);
    // The unit that the thread running unit u takes next, or -1 (units past
    // the last are none).
    int next_unit_of(int u) const {
        if (!next_units.empty()) return next_units[size_t(u)];
        return u + 1 < int64_t(cached.images) * geo.group * bands ? u + 1 : -1;
    }
    // Units in up to 4 ranges a thread where `threads` > 1, or on few planes
    // a range of each thread's rows of each plane, or of a group a thread
    // or more, a range of each group's plane.
    void setup_lanes(const Planes& p, int threads);
    // The positions of the tile from i of the inside list (or the patches)
    // up to last.
    int lane_tile_at(int i, int last, bool edge) const;
    // The tiles of the positions in the lanes read the rows' weights,
    // [group][C / 4][K][4], which hold each tile's weights together, where
    // the lanes' [group][K][C] spread them a line a reduction index (in the
    // network, per-layer medians, us: ResNeXt-50's 3x3 s2 1024 on 14x14 g32
    // at 8 threads 75 -> 66.5, its five 512 on 14x14 g32 55-56 -> 53-55.5 at
    // 8 and 312.5-317.5 -> 306-309.5 at 1; RegNetX-400MF's 160 on 14x14 g10
    // 96-97 -> 94-95 at 1). So do AVX-512's tiles of 8 channels, two tiles
    // of 4 (RegNetX's six 160 on 14x14 at 1 thread 50 -> 48-49 each, its
    // 3x3 s2 160 on 28x28 68 -> 64.5; ResNeXt's 3x3 s2 512 on 28x28 at 1
    // thread 223.5 -> 207, at 8 46 -> 44). No second copy of the weight.
    bool tiled_lanes() const { return row_lane; }
    // Most positions of a channel-lane tile.
    int tile_positions() const {
        return geo.out_per_group == kLaneChannels ? std::max(lane_positions, lane_row_positions)
                                                  : kGroupWideLanePositionsAVX512;
    }
    // Floats of a window row of the channel lanes: the columns an output row
    // reads.
    int64_t window_pitch_of(const Planes& p) const {
        return (int64_t(p.out_w) - 1) * geo.stride_w + int64_t(geo.kernel_w - 1) * geo.dilation_w + 1;
    }
    // The band's window of input rows from output row y0, zero-padded.
    void copy_lane_window(float* to, const float* image, int y0, int out_rows) const;
    // The weight as [group][K][16 channels] for the channel lanes.
    void pack_lanes();
    // A unit of the channel lanes: the group's 16 channels over the band's
    // inside positions, then over its edge positions' patches, then into the
    // planes.
    void unit_lanes(int u, float* scratch);
    // The inputs of output (y, x) of the group's planes from image, 0 at
    // the pads, at to[k] for reduction index k (and up to 3 floats past).
    void edge_patch(float* to, const float* image, int y, int x) const;
    // Tiles [tile0, tile0 + count) of C channels from channel c0 over V
    // vectors from vector j of image n, whose inputs start at ins[v] and
    // outputs at outs[v]; the first
    // tile of the vectors (tile 0) takes their inputs into `kept`. Each tile
    // asks for its channels' output lines of the next `next_count` vectors
    // from next_out, owned; without LENT, tile t of the vectors' `tiles` also
    // asks for its share of the next vectors' input lines from next_ins.
    // Where LENT, the lent point tiles take the sums.
    template <int C, int V, bool LENT = false>
    void point_tiles(const float* const* ins, float* const* outs, int c0, int tile0, int count, int j, int n,
                     const float* next_out, int next_count, float* scratch, const float* const* next_ins = nullptr,
                     int tiles = 0) const;
    // The window of band rows from output row y0 of the group's input planes.
    void copy_window(float* dst, const float* image, int64_t y0, int rows) const;
    void copy_flat(float* dst, const float* image, int64_t y0, int rows) const;
    // Places [0, places) of each column phase of an input row, phase f at
    // to + f * next (8 at a time, past `places` up to a multiple of 8).
    void phases_of_row(float* to, const float* row, int places, int64_t next) const;
    // Places [0, places) of the even column phase alone, as phases_of_row.
    void even_of_row(float* to, const float* row, int places) const;
    // Unit u's image, group and band of output rows: units run over
    // (image, group, band), the band fastest.
    struct UnitPlace {
        int n, g, y0, rows;
    };
    UnitPlace place_of(int u) const {
        const int b = u % bands;
        return {u / bands / geo.group, u / bands % geo.group, band_starts[size_t(b)],
                band_ends[size_t(b)] - band_starts[size_t(b)]};
    }
    // The output lines of unit u + 1, to be fetched in `steps` shares (none
    // unless next_ahead).
    Lines next_unit_lines(int u, int steps) const;
    // The input rows of the next unit's band, as next_unit_lines (none
    // unless next_ahead, pool_ahead or rows_inputs_ahead).
    Lines next_unit_inputs(int u, int steps) const;
    // The weights of the next unit's group where it is another group, in
    // `steps` shares (none unless pool_ahead or next_ahead).
    Lines next_group_weights(int u, int steps) const;
    // Asks for the output lines of `count` vectors of a tile's channels from
    // out_t, owned.
    void own_lines(const float* out_t, const int* ys, const int* xs, int count) const;
    template <int V, bool PAIRS>
    void tile_out(const float* const* base, const int* ys, const int* xs, const float* w, const float* bt,
                  float* out_t, int n, int c, float* buf, int last_row) const;
    // The lone vector at (y, x) over the T channel tiles from out_t, the
    // first one's weights at w.
    template <int T>
    void tile_cross(const float* base, int y, int x, const float* w, const float* bt, float* out_t, int n, int c,
                    float* buf, int last_row) const;
    // A tile of vectors from position j0 of a band of flat rows from output
    // row y0 to last_row.
    template <int V>
    void tile_flat(const float* const* base, int64_t j0, const float* w, const float* bt, float* out_t, float* buf,
                   int y0, int last_row) const;

    Geometry geo;
    PanelMaker panel_maker;
    // The channel lanes' tiles of up to lane_positions positions (the AVX2
    // ones where null), and those of 32 channels.
    GroupLaneTile lane_tile, wide_lane_tile;
    // The turn of a band's sums into the planes (lanes_to_planes where null).
    GroupLaneOut lane_out;
    // The window copy of the channel lanes (8 floats at a time where null).
    GroupLaneWindow lane_window_copy;
    // A strided 1x1 stem's point tiles read in place (point_sums where null).
    GroupPointTile point_tile;
    // The positions in the lanes over a band's flat window rows.
    GroupRowLanes row_lanes;
    // Those of 32 channels, over column phases.
    GroupRowLanes wide_row_lanes;
    // Those of this kernel's 8 or 4 channels (none where null).
    GroupRowLanes narrow_row_lanes;
    // The window copy of the positions in the lanes at stride 2.
    GroupLaneWindow lane_phase_window;
    int row_lane_places;
    int lane_positions, lane_row_positions;
    int taps, K, tiles;
    std::shared_ptr<float> weights, bias;
    // A strided 1x1 stem's weight as [K][out channels].
    std::shared_ptr<float> point_weights;
    // The weight for the channel lanes, made at their first compute.
    std::shared_ptr<float> lane_weights;
    // The panel product, made from the weight for planes the rows do not suit.
    std::unique_ptr<PanelKernel> panels;
    // The split, kept while the planes stay the same: bands of `band` output
    // rows whose windows hold `rows` rows of `phases` phases of `phase`
    // floats a channel; an offset per reduction index into a window.
    Planes cached;
    bool split_valid = false;
    int band = 0, bands = 0, rows = 0, phase = 0, row_pitch = 0, channel_pitch = 0, row_vectors = 0;
    // The first output row of each band of a plane, then out_h: bands of at
    // most `band` rows.
    std::vector<int32_t> band_starts;
    // The row after each band's last (the next band's first, but where a
    // split's band 0 takes the whole plane).
    std::vector<int32_t> band_ends;
    // Where a split's ranges are set, each unit's next (next_unit_of).
    std::vector<int32_t> next_units;
    // A 1x1 kernel's window holds only the input rows it reads, one an output
    // row, and at stride 2 only the even columns' phase.
    bool one_by_one = false;
    // A 1x1 stem at stride 2 without pads reads its even columns from the
    // input rows in place of a window (RegNetX's 1x1 s2 32 -> 32 on 112x112,
    // in the network: one thread, per-layer least of 8 interleaved rounds,
    // us: 161 -> 104, ONNX Runtime about 102-110; 8 threads, per-layer
    // medians of 40 rounds in turn, 64 -> 42.5 and 70.5 -> 46).
    bool in_place = false;
    // Every channel tile over a few vectors before the next vectors.
    bool tiles_first = false;
    // The channel lanes: per reduction index, the offset into the group's
    // input planes (lane_offsets) and into a patch (patch_offsets); the
    // positions whose windows stay inside the planes (inner_at, their
    // input offset; inner_slot, their place in the band) and the others
    // (edge_slot), band b's from inner_first[b] and edge_first[b]; a band's
    // sums take lane_sums_floats, its patches edge_most of K floats.
    bool lanes = false;
    // The channel lanes over a zero-padded window of the band's input rows
    // (`lane_window`): `window_rows` rows of `window_pitch` floats a channel,
    // at `window_plane` floats apart.
    bool lane_window = false;
    int window_rows = 0, window_pitch = 0, window_plane = 0, window_tail = 0;
    // The window lanes with the positions in the lanes (`row_lane`): band
    // b's vectors from flat_first[b] in flat_vectors.
    bool row_lane = false;
    // The row lanes over a window of column phases: four planes of
    // `window_rows` phase rows of `window_pitch` floats a channel.
    bool phase_lane = false;
    // Ranges of whole groups, each to the thread that holds its input
    // channels (groups_by_owner).
    bool by_owner = false;
    std::vector<GroupRowLaneVector> flat_vectors;
    std::vector<int32_t> flat_first;
    // Band b's outputs [flat_outputs[2 b], flat_outputs[2 b + 1]) of its
    // plane (the split's parts are cut by vectors, not rows).
    std::vector<int32_t> flat_outputs;
    std::vector<int32_t> lane_offsets, patch_offsets, inner_at, inner_slot, inner_first, edge_slot, edge_first;
    // The positions of each tile in turn: band b's inside tiles from
    // lane_tiles_first[2 b], its edge tiles from lane_tiles_first[2 b + 1].
    std::vector<int32_t> lane_tile_counts, lane_tiles_first;
    int edge_most = 0;
    int64_t lane_sums_floats = 0;
    // Bands of flat rows: planes of `plane` floats of rows `pitch` apart.
    bool flat = false, flat_allowed = false;
    int pitch = 0, plane = 0;
    // On the pool, a grouped tile asks for its output lines, owned, before
    // its sums: the layers before leave them in the other cores' caches (8
    // threads, in the network, sums of the grouped layers over 7 interleaved
    // rounds, us: RegNetX's 874-1006 against 928-1047, block1-0 112-122
    // against 119-133; ResNeXt's even).
    bool own_ahead = false;
    // Grouped tiles of 2 vectors over groups of up to 16 input channels take
    // their reduction indices two an iteration, the sums in the same order
    // (1 thread, capped at AVX2, paired, us: RegNetX-400MF's 3x3 400 on 7x7
    // g25 in the kernel bench 62.5 -> 60.6, in the network 69 -> 67 each;
    // ResNeXt-50's 1024 on 7x7 of 32 channels a group lost, 285 -> 296).
    bool paired_twos = false;
    // Grouped rows of 7 at stride 1 (a kernel 3 wide, one pad a side), in
    // units of the whole plane, take the plane's positions as one run, 8 a
    // vector across the row ends, where a vector a row left one lane in
    // eight empty: 49 outputs in 6 vectors, all in tiles of 3, and one
    // position, whose channels go 4 a register (capped at AVX2, paired,
    // medians, us: kernel bench, 1 thread, RegNetX-400MF's 3x3 400 on 7x7
    // g25 60.6 -> 49, with the caches as a network leaves them 71 -> 58-60,
    // ResNeXt-50's 1024 on 7x7 g32 273 -> 229; in the network, RegNetX's
    // eleven 62-64 -> 50-50.5 each at 1 thread, 13 -> 10-11 at 8, ResNeXt's
    // two 282-287 -> 239.5-242 at 1). The window holds each input plane at
    // the row's own pitch three times, for the taps left of, on and right of
    // the output column, the column such a tap would wrap into zeroed in the
    // outer two: `run_plane` floats each, runs of 8 by kind (run_kinds: 0
    // zero, 1 whole, 2 masked) and their masks (run_masks: load, then the
    // left and the right copy's, 8 each); per reduction index an offset into
    // it (run_offsets). The parts of a split plane stay in the rows.
    bool plane_runs = false;
    int run_plane = 0;
    std::vector<uint8_t> run_kinds;
    std::vector<int32_t> run_masks, run_offsets;
    // On one thread, a grouped unit of reductions of kNextLinesReduction or
    // more fetches the next unit's output lines into L2, a share after
    // each of its tiles, and the next group's weights with them: a network
    // leaves them beyond the caches, and a group's few positions do not
    // hide their wait (1 thread, in the network, per-layer medians of 6-30
    // rounds in turn, us: channel lanes, RegNetX-400MF's 3x3 s2 400 on
    // 14x14 g25 58.5 -> 46.5, its eleven 400 on 7x7 g25 -5.5 to -10 each,
    // ResNeXt-50's two 1024 on 7x7 g32 218 -> 206 and 212 -> 196.5; the
    // AVX2 rows, ResNeXt's two 1024 on 7x7 370 -> 353.5 and 371 -> 355,
    // RegNetX's eleven 400 on 7x7 -3 to -5 each; the phase lanes,
    // ResNeXt's 512 on 28x28 216 -> 206). The positions in the lanes at
    // stride 1 fetch the next unit's input rows as the phase lanes do
    // (ResNeXt's five 512 on 14x14 g32 -8.5 to -13 each).
    bool next_ahead = false;
    // With next_ahead, the rows at stride 2 over an input beyond L2 fetch
    // the next unit's input rows as well (1 thread, in the network,
    // per-layer medians of 24 rounds in turn, us: ResNeXt-50's 3x3 s2 256
    // on 56x56 g32 489 -> 431.5, capped at AVX2 515.5 -> 460.5; at stride 1
    // its 512 on 28x28 were even to slower on AVX-512, +1 to +3). So do the
    // rows at stride 1 over an input beyond L2 whatever their reduction
    // (capped at AVX2, 26 rounds in three series: ResNeXt-50's layer1 3x3
    // 128 on 56x56 g32, 4 channels a group, -67 / -69 / -67.5, -14.5 /
    // -29.5 / -28 and -26.5 / -21 / -43.5, 7-10 of 8-10 faster each), and
    // over inputs of more than half of L2 (two series of 8 rounds: its
    // layer2.1-2.3 3x3 256 on 28x28 g32 -8.5 / -9.5 / -10 and -10 / -14 /
    // -6, 6-7 of 8 faster each).
    bool rows_inputs_ahead = false;
    // On the pool, in ranges of whole groups by owner, a unit of the phase
    // lanes fetches the next group's input rows into L2 while its vectors
    // sum: its range is mostly the same thread's next, and the rows lie in
    // the other cores' caches, so its copy waited on them (8 threads, in the
    // network, per-layer medians of 6 and 10 rounds in turn, us: ResNeXt-50's
    // 3x3 s2 512 on 28x28 g32 58 -> 52 and 55.5 -> 49.5; a trace put its copy
    // at 6.2 us a unit against 1.7 on one thread). Over owned bands of rows
    // the inputs are the thread's own and the fetch lost (RegNetX-400MF's
    // 3x3 s2 of 2 and 4 groups 41 -> 43.5, 31 -> 34). The next group's
    // weights come with them, as the layer's weights lie beyond L2 (ResNeXt's
    // 512 on 28x28, series of 24, 30 and 40 rounds, 45 -> 42, 48 -> 47, 45
    // -> 44; RegNetX's even). On AVX2 groups of 32 channels only:
    // its phase lanes of 16 were even to slower with the fetch (ResNeXt's
    // 63.5 -> 65 and 63.5 -> 64, RegNetX's 160 on 28x28 g10 32 -> 33), those
    // of 32 faster (a trace of ResNeXt's 1024 on 14x14 g32: copy 4.3 -> 2.7
    // us a unit, tiles 12.4 -> 11.5; in the network 73 -> 68.5).
    bool pool_ahead = false;
    std::vector<int32_t> offsets;
    Job job;
    uint64_t range_floats = 0;
    float* ranges_scratch = nullptr;
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    // The compute in progress.
    float* out_data = nullptr;
    const float* in_data = nullptr;
    const ActivationNormal* act_normal = nullptr;
    const ActivationWithPos* act_pos = nullptr;
    // A ReLU or Clip, applied to the sums in registers.
    bool act_clamps = false;
    float clamp_lower = 0.0f, clamp_upper = 0.0f;
};

// Thread t's rows [out_h t / T, out_h (t + 1) / T) in bands of at most b
// rows: their first rows in starts, thread t's first band at first[t]
// (first[T] the band count).
void owned_bands(std::vector<int32_t>& starts, std::vector<int32_t>& first, int out_h, int threads, int64_t b) {
    starts.clear();
    for (int t = 0; t < threads; ++t) {
        const int64_t y0 = int64_t(out_h) * t / threads, y1 = int64_t(out_h) * (t + 1) / threads;
        const int64_t count = (y1 - y0 + b - 1) / b;
        first.push_back(int32_t(starts.size()));
        for (int64_t k = 0; k < count; ++k) starts.push_back(int32_t(y0 + (y1 - y0) * k / count));
    }
    first.push_back(int32_t(starts.size()));
}

// Range k T + t of the job is thread t's run of plane k (its bands from
// first[t] on), which the pool hands it first.
void owned_ranges(Job& job, int64_t units, int64_t planes, int threads, int64_t bands,
                  const std::vector<int32_t>& first) {
    job.init(int32_t(units), int32_t(planes * threads), 0);
    for (int64_t k = 0; k < planes; ++k)
        for (int t = 0; t < threads; ++t) {
            Job::PARAM& range = job.params[size_t(k * threads + t)];
            range.begin = int32_t(k * bands + first[size_t(t)]);
            range.end = int32_t(k * bands + first[size_t(t) + 1]);
        }
}

void GroupRowsAVX2::setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance, bool allow_flat) {
    if (split_valid && same_planes(p, cached) && allow_flat == flat_allowed) return;
    split_valid = false;
    flat_allowed = allow_flat;
    plane_runs = false;
    const bool runs2 = runs2_suit(p, pooled(p, instance), allow_flat);
    lanes = !runs2 && lanes_suit(p, pooled(p, instance), allow_flat);
    if (lanes) {
        setup_lanes(p, pooled(p, instance) ? pool_thread_count(instance) : 1);
        return;
    }
    const int s = geo.stride_w;
    row_vectors = (p.out_w + 7) / 8;
    const int64_t ph = phase_of(p.out_w);
    const bool dense_rows = geo.kernel_h == 1 && geo.kernel_w == 1;
    // Ungrouped layers keep the small bands, each tile over the whole window
    // (stems of 3 channels on one thread: MobileNetV2's 3x3 s2 3 -> 32 on
    // 224x224 350-380 -> 480-500 us in tall windows), but for 1x1 kernels.
    const bool grouped = geo.group > 1;
    const int64_t flat_pitch = flat_pitch_of(p.out_w);
    bool flat_rows = allow_flat && flat_fewer(p.out_w);
    auto rows_of = [&](int64_t b) {
        return dense_rows && !flat_rows ? b : (b - 1) * geo.stride_h + int64_t(geo.kernel_h - 1) * geo.dilation_h + 1;
    };
    // A flat plane: its rows and 8 floats that the last vectors read past them.
    auto plane_of = [&](int64_t b) { return ((rows_of(b) + s - 1) / s * flat_pitch + 8 + 7) / 8 * 8; };
    auto window_of = [&](int64_t b) {
        return flat_rows ? int64_t(geo.in_per_group) * s * s * plane_of(b)
                         : int64_t(geo.in_per_group) * rows_of(b) * (dense_rows ? 1 : s) * ph;
    };
    const int threads = pool_thread_count(instance);
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const bool pool = pooled(p, instance);
    const bool few_planes = pool && int64_t(p.images) * geo.group < 2 * int64_t(threads);
    const auto band_of = [&]() {
        int64_t b = std::max(1, p.out_h);
        const int64_t tall = std::min(kTallWindow, kWindowsFloats / (pool ? 8 * int64_t(threads) : 1));
        // On the pool, stems of at most 3x3 take windows up to kWideWindow:
        // the longer runs of each plane cost less to store (8 threads, in the
        // network, least of 3 interleaved rounds, us: MNASNet's 3x3 s2 3 ->
        // 32 on 224x224 116 -> 102, RegNetX's 116 -> 105, SqueezeNet's 3 ->
        // 64 177 -> 173, MobileNetV3-Small's 3 -> 16 121 -> 114; ResNet-50's
        // 7x7 s2 lost, 426 -> 453).
        const int64_t limit = !grouped && pool && taps <= 9 ? kWideWindow
                              : few_planes || !grouped     ? kWindowFloats
                                                           : tall;
        while (b > 1 && window_of(b) > limit) --b;
        // A band of few vectors takes more rows while its window stays under
        // kWideWindow: a lone row of 7 would run in tiles of 3, 2 and 2.
        while (b < p.out_h && b * row_vectors < 12 && window_of(b + 1) <= kWideWindow) ++b;
        // A stem's band takes the next rows that make whole tiles of 3
        // vectors while its window stays under kWideWindow: a row of 112
        // outputs went in tiles of 3, 3, 3, 3 and 2 (capped at AVX2, the 7x7
        // s2 stem 3 -> 64 on 224x224 in bands of 3 rows, us: kernel bench, 1
        // thread, 1798 -> 1742; in the network, 8 threads, ResNeXt-50's -7.5
        // and -4, ResNet-50's -11, ResNet-18's -12.5, paired).
        if (!grouped && !dense_rows && (b * row_vectors) % kTileVectors) {
            int64_t c = b + 1;
            while (c < std::min<int64_t>(p.out_h, b + kTileVectors - 1) && (c * row_vectors) % kTileVectors) ++c;
            if ((c * row_vectors) % kTileVectors == 0 && c <= p.out_h && window_of(c) <= kWideWindow) b = c;
        }
        // On the pool, bands until there are a few units a thread.
        while (pool && b > 1 && int64_t(p.images) * geo.group * ((p.out_h + b - 1) / b) < 2 * int64_t(threads))
            b = (b + 1) / 2;
        const int64_t nb = p.out_h > 0 ? (p.out_h + b - 1) / b : 0;
        return nb > 0 ? (p.out_h + nb - 1) / nb : b;
    };
    int64_t b = band_of();
    // Flat rows where they save vectors of a band (5 rows of 14 at stride 2
    // take 10 vectors either way, and the rows won on 8 threads).
    if (flat_rows && ((b - 1) * flat_pitch + p.out_w + 7) / 8 >= b * row_vectors) {
        flat_rows = false;
        b = band_of();
    }
    const int64_t nb = p.out_h > 0 ? (p.out_h + b - 1) / b : 0;
    const int64_t window = window_of(b);
    if (int64_t(p.images) * geo.group * nb > INT32_MAX || window > int64_t(kMaxScratchFloats) || window * 2 > INT32_MAX)
        throw std::bad_alloc();
    band = int(b);
    bands = int(nb);
    band_starts.clear();
    for (int64_t y = 0; y < p.out_h; y += b) band_starts.push_back(int32_t(y));
    band_starts.push_back(p.out_h);
    // On the pool, with few planes, thread t takes rows [out_h t / T,
    // out_h (t + 1) / T) of every plane, in bands of at most `band` rows: the
    // layers before and after share their planes by even runs of positions,
    // so each thread reads and writes the rows its own cache holds (8
    // threads, in the network, per-layer least of 8 interleaved rounds, us:
    // RegNetX-400MF's stem 130 -> 104, its 1x1 s2 32 on 112x112 67 -> 57 and
    // the 1x1 that reads the stem 121 -> 93, its 3x3 s2 of 2 groups 162 ->
    // 141 and of 4 groups 101 -> 93; the stems of MobileNetV2 and MNASNet
    // 113-129 -> 103-107).
    const int64_t planes = int64_t(p.images) * geo.group;
    const bool owned = pool && p.out_h >= threads && planes * threads <= int64_t(Util::detail::kOwnedJobPieces);
    std::vector<int32_t> first_band;
    if (owned) {
        owned_bands(band_starts, first_band, p.out_h, threads, b);
        band_starts.push_back(p.out_h);
        bands = int(band_starts.size()) - 1;
    }
    const std::vector<std::vector<int>> owner_groups =
        pool && grouped && !owned && p.images == 1 && positions < kOwnerGroupsPlane && geo.stride_h == 1 &&
                geo.stride_w == 1 && bands == 1 && geo.group >= 2 * threads
            ? groups_by_owner(threads)
            : std::vector<std::vector<int>>();
    band_ends.assign(band_starts.begin() + 1, band_starts.end());
    next_units.clear();
    const OwnerSplit split = owner_groups.empty() ? OwnerSplit() : split_owners(owner_groups, p.out_h, p.out_w);
    if (split.parts) set_split_bands(p.out_h, split.parts);
    const int64_t units = planes * bands;
    tiles_first = grouped && window > kWindowFloats && int64_t(geo.out_per_group) * K <= kTilesFirstWeights;
    rows = int(rows_of(b));
    phase = int(ph);
    row_pitch = int((dense_rows && !flat_rows ? 1 : s) * ph);
    channel_pitch = rows * row_pitch;
    flat = flat_rows;
    one_by_one = dense_rows && !flat;
    in_place = one_by_one && !grouped && p.out_w >= 16 && point_in_place(p, pool);
    if (flat) {
        pitch = int(flat_pitch);
        plane = int(plane_of(b));
        channel_pitch = s * s * plane;
    }
    offsets.assign(size_t(K), 0);
    for (int k = 0; k < K; ++k) {
        const int c = k / taps, t = k % taps, kx = (t % geo.kernel_w) * geo.dilation_w;
        const int ky = (t / geo.kernel_w) * geo.dilation_h;
        offsets[size_t(k)] =
            flat ? int32_t(int64_t(c) * channel_pitch + (int64_t(ky % s) * s + kx % s) * plane +
                           int64_t(ky / s) * pitch + kx / s)
                 : int32_t(int64_t(c) * channel_pitch + int64_t(ky) * row_pitch + int64_t(kx % s) * phase + kx / s);
    }
    int64_t held_window = window;
    plane_runs = grouped && allow_flat && !flat && geo.stride_h == 1 && s == 1 &&
                 geo.kernel_w == 3 && geo.dilation_w == 1 && geo.pad_left == 1 && p.in_w == p.out_w &&
                 p.out_w == 7 && band_starts[0] == 0 && band_ends[0] == p.out_h && positions % 8 <= 2;
    if (runs2 && band_starts[0] == 0 && band_ends[0] == p.out_h) {
        // Six planes a channel: even and odd input rows, each as the odd
        // columns one place on (the last column zeroed), the even and the
        // odd columns; phase row r, column x at 1 + W + r W + x, a zero row
        // before.
        plane_runs = true;
        const int W = p.out_w;
        const int64_t copy = (1 + int64_t(W) + int64_t(p.out_h) * W + 7) / 8 * 8;
        held_window = std::max(window, int64_t(geo.in_per_group) * 6 * copy + 8);
        if (held_window > int64_t(kMaxScratchFloats) || held_window > INT32_MAX) throw std::bad_alloc();
        run_plane = int(copy);
        run_offsets.assign(size_t(K), 0);
        for (int k = 0; k < K; ++k) {
            const int c = k / taps, t = k % taps, kx = t % 3, ky = t / 3;
            const int a = ky == 1 ? 0 : 1;
            run_offsets[size_t(k)] = int32_t((int64_t(c) * 6 + a * 3 + kx) * copy + (ky == 0 ? 1 : 1 + W) -
                                             (kx == 0 ? 1 : 0));
        }
    } else if (plane_runs) {
        // Input (r, col) of a copy at 1 + (r + pad_top) W + col: output q's
        // tap (ky, kx) at q + ky dilation_h W + kx of copy kx, the last one
        // read one past the rows (the next copy's first float, or a tail).
        const int W = p.out_w;
        const int64_t reach = (int64_t(p.out_h) - 1 + int64_t(geo.kernel_h - 1) * geo.dilation_h + 1) * W;
        const int64_t copy = (1 + reach + 7) / 8 * 8;
        held_window = std::max(window, int64_t(geo.in_per_group) * 3 * copy + 8);
        if (held_window > int64_t(kMaxScratchFloats) || held_window > INT32_MAX) throw std::bad_alloc();
        run_plane = int(copy);
        const int64_t first = 1 + int64_t(geo.pad_top) * W, inputs = int64_t(p.in_h) * W;
        run_offsets.assign(size_t(K), 0);
        run_kinds.assign(size_t(copy / 8), 0);
        run_masks.assign(size_t(copy / 8) * 24, 0);
        for (int64_t j = 0; j < copy / 8; ++j) {
            int inside = 0;
            for (int l = 0; l < 8; ++l) {
                const int64_t at = 8 * j + l - first;
                if (at < 0 || at >= inputs) continue;
                ++inside;
                int32_t* m = run_masks.data() + j * 24 + l;
                m[0] = -1;
                m[8] = at % W == W - 1 ? 0 : -1;
                m[16] = at % W == 0 ? 0 : -1;
            }
            run_kinds[size_t(j)] = uint8_t(inside == 0 ? 0 : inside == 8 ? 1 : 2);
        }
        for (int k = 0; k < K; ++k) {
            const int c = k / taps, t = k % taps, kx = t % geo.kernel_w, ky = t / geo.kernel_w;
            run_offsets[size_t(k)] = int32_t((int64_t(c) * 3 + kx) * copy + int64_t(ky) * geo.dilation_h * W + kx);
        }
    }
    if (units > 0 && positions > 0 && owned) {
        owned_ranges(job, units, planes, threads, bands, first_band);
    } else if (units > 0 && positions > 0 && !split.whole.empty()) {
        split_ranges(split);
    } else if (units > 0 && positions > 0 && !owner_groups.empty()) {
        owner_ranges(owner_groups);
    } else if (units > 0 && positions > 0) {
        job.init(int32_t(units), pool ? int32_t(std::min<int64_t>(units, 8 * int64_t(threads))) : 1, 0);
    } else {
        job.params.clear();
    }
    // The in-place form keeps the inputs of 3 vectors (of 6 runs in the lent
    // tiles) in place of a window.
    const int64_t held = in_place ? int64_t(K) * (point_tile ? kGroupPointRuns : kTileVectors) * 8 : held_window;
    const int64_t sums = in_place && point_tile ? kPointSumsFloats : kSumsFloats;
    range_floats = (uint64_t(held) + sums + 15) & ~uint64_t(15);
    cached = p;
    split_valid = true;
}

std::vector<std::vector<int>> GroupRowsAVX2::groups_by_owner(int threads) const {
    std::vector<std::vector<int>> owner_groups(static_cast<size_t>(threads));
    const int64_t run = channel_run(int64_t(geo.group) * geo.in_per_group, threads);
    size_t most = 0;
    for (int g = 0; g < geo.group; ++g) {
        const int64_t middle = int64_t(g) * geo.in_per_group + geo.in_per_group / 2;
        std::vector<int>& own = owner_groups[size_t(std::min<int64_t>(threads - 1, middle / run))];
        own.push_back(g);
        most = std::max(most, own.size());
    }
    if (most * size_t(threads) > Util::detail::kOwnedJobPieces) owner_groups.clear();
    return owner_groups;
}

void GroupRowsAVX2::owner_ranges(const std::vector<std::vector<int>>& owner_groups) {
    const size_t threads = owner_groups.size();
    size_t most = 0;
    for (const std::vector<int>& own : owner_groups) most = std::max(most, own.size());
    job.init(int32_t(most * threads), int32_t(most * threads), 0);
    for (Job::PARAM& range : job.params) range.begin = range.end = 0;
    for (size_t t = 0; t < threads; ++t)
        for (size_t k = 0; k < owner_groups[t].size(); ++k) {
            Job::PARAM& range = job.params[k * threads + t];
            range.begin = int32_t(owner_groups[t][k] * bands);
            range.end = int32_t((owner_groups[t][k] + 1) * bands);
        }
}

GroupRowsAVX2::OwnerSplit GroupRowsAVX2::split_owners(const std::vector<std::vector<int>>& owner_groups,
                                                      int out_h, int out_w) const {
    OwnerSplit s;
    const int T = int(owner_groups.size()), q = geo.group / T, left = geo.group % T;
    std::vector<int> home(size_t(geo.group), 0);
    for (int t = 0; t < T; ++t)
        for (int g : owner_groups[size_t(t)]) home[size_t(g)] = t;
    s.whole = owner_groups;
    std::vector<int> lent;
    for (std::vector<int>& own : s.whole)
        while (own.size() > size_t(q)) {
            lent.push_back(own.back());
            own.pop_back();
        }
    std::sort(lent.begin(), lent.end());
    for (int t = 0; t < T; ++t) {
        std::vector<int>& own = s.whole[size_t(t)];
        while (own.size() < size_t(q)) {
            size_t nearest = 0;
            for (size_t i = 1; i < lent.size(); ++i)
                if (std::abs(home[size_t(lent[i])] - t) < std::abs(home[size_t(lent[nearest])] - t)) nearest = i;
            own.push_back(lent[nearest]);
            lent.erase(lent.begin() + std::ptrdiff_t(nearest));
        }
        std::sort(own.begin(), own.end());
    }
    // `left` groups remain: in bands of rows where each thread's band is
    // of a group of its own, else whole, one a thread, on their owners where
    // they can.
    s.parts = left ? std::min({out_h, T / left, std::max(1, out_h * out_w / kSplitPositions)}) : 0;
    s.piece_group.assign(size_t(T), -1);
    s.piece_band.assign(size_t(T), -1);
    if (s.parts > 1) {
        const int pieces = left * s.parts;
        for (int i = 0; i < pieces; ++i) {
            const int t = int(int64_t(i) * T / pieces);
            s.piece_group[size_t(t)] = lent[size_t(i / s.parts)];
            s.piece_band[size_t(t)] = 1 + i % s.parts;
        }
    } else {
        s.parts = 0;
        for (int g : lent) {
            int to = -1;
            for (int t = 0; t < T; ++t)
                if (s.whole[size_t(t)].size() == size_t(q) &&
                    (to < 0 || std::abs(t - home[size_t(g)]) < std::abs(to - home[size_t(g)])))
                    to = t;
            s.whole[size_t(to)].push_back(g);
        }
    }
    const size_t rounds = size_t(q) + (left ? 1 : 0);
    if (rounds * size_t(T) > Util::detail::kOwnedJobPieces || (!s.parts && s.whole == owner_groups)) return {};
    return s;
}

void GroupRowsAVX2::set_split_bands(int out_h, int parts) {
    band_starts.assign(1, 0);
    band_ends.assign(1, out_h);
    for (int j = 0; j < parts; ++j) {
        band_starts.push_back(int32_t(int64_t(out_h) * j / parts));
        band_ends.push_back(int32_t(int64_t(out_h) * (j + 1) / parts));
    }
    band_starts.push_back(out_h);
    bands = 1 + parts;
}

void GroupRowsAVX2::split_ranges(const OwnerSplit& split) {
    const size_t threads = split.whole.size();
    size_t rounds = 0;
    for (size_t t = 0; t < threads; ++t)
        rounds = std::max(rounds, split.whole[t].size() + (split.piece_group[t] >= 0 ? 1 : 0));
    job.init(int32_t(rounds * threads), int32_t(rounds * threads), 0);
    for (Job::PARAM& range : job.params) range.begin = range.end = 0;
    next_units.assign(size_t(geo.group) * bands, -1);
    for (size_t t = 0; t < threads; ++t) {
        std::vector<int32_t> order;
        for (int g : split.whole[t]) order.push_back(int32_t(g * bands));
        if (split.piece_group[t] >= 0) order.push_back(int32_t(split.piece_group[t] * bands + split.piece_band[t]));
        for (size_t k = 0; k < order.size(); ++k) {
            Job::PARAM& range = job.params[k * threads + t];
            range.begin = order[k];
            range.end = order[k] + (split.parts ? 1 : bands);
            if (k + 1 < order.size()) next_units[size_t(order[k])] = order[k + 1];
        }
    }
}

void GroupRowsAVX2::setup_lanes(const Planes& p, int threads) {
    // Bands of whole rows whose sums stay in L1; on the pool, halved until
    // there are two units a thread.
    const int C = geo.out_per_group;
    const int64_t fit = kLaneSumsFloats / C / std::max(1, p.out_w);
    int64_t b = std::max<int64_t>(1, std::min<int64_t>(p.out_h, fit));
    if (threads == 1 && row_lanes_suit(p) && row_lane_places == 8) {
        // The AVX2 positions in the lanes keep no sums: their bands take rows
        // while the window stays within kPhaseWindowFloats, so that fewer
        // rows are copied twice at the bands' edges and fewer vectors run
        // part empty (kernel bench, 1 thread, us: RegNetX-400MF's 3x3 on
        // 28x28 in one band for three of 10, 10 and 8 rows, hot 123.1 ->
        // 118.7, cold 133.2 -> 128.8).
        const int64_t reach_h = int64_t(geo.kernel_h - 1) * geo.dilation_h;
        while (b < p.out_h && int64_t(geo.in_per_group) * (b + 1 + reach_h) * window_pitch_of(p) <= kPhaseWindowFloats)
            ++b;
    }
    if (threads == 1 && phase_lanes_suit(p, false)) {
        // The window of b rows: four phases of b rows and half the kernel's
        // reach, an output row and half its reach each.
        const int64_t reach_h = int64_t(geo.kernel_h - 1) * geo.dilation_h / 2;
        const int64_t pitch = p.out_w + int64_t(geo.kernel_w - 1) * geo.dilation_w / 2;
        const auto window_of = [&](int64_t rows) { return 4 * int64_t(geo.in_per_group) * (rows + reach_h) * pitch; };
        b = 1;
        while (b < p.out_h && window_of(b + 1) <= kPhaseWindowFloats) ++b;
    }
    // With few planes, thread t takes rows [out_h t / T, out_h (t + 1) / T)
    // of every plane, in bands of at most b rows, as the rows form does.
    const int64_t planes = int64_t(p.images) * geo.group;
    const bool owned =
        threads > 1 && p.out_h >= threads && planes * threads <= int64_t(Util::detail::kOwnedJobPieces);
    // Else, on one image of a group a thread or more, each group's plane
    // goes to the thread whose run of channels holds its middle input
    // channel, as the rows form's small planes do (8 threads, in the network,
    // per-layer medians of 10 rounds in turn, us: RegNetX-400MF's six 3x3 of
    // 10 groups on 14x14 28.5-31 -> 24-25 each, its 3x3 s2 of 10 groups 36
    // -> 31.5; the same in bands halved to two a plane, 26.5-28.5).
    const std::vector<std::vector<int>> owner_groups = threads > 1 && !owned && p.images == 1 && geo.group >= threads
                                                           ? groups_by_owner(threads)
                                                           : std::vector<std::vector<int>>();
    while (!owned && owner_groups.empty() && threads > 1 && b > 1 &&
           planes * ((p.out_h + b - 1) / b) < 2 * int64_t(threads))
        b = (b + 1) / 2;
    const bool narrow = narrow_lanes_suit(p);
    // A narrow band's window stays within kPhaseWindowFloats.
    while (narrow && b > 1 && narrow_window_of(p, b) > kPhaseWindowFloats) --b;
    lane_window = window_lanes_suit(p) || (narrow && geo.stride_w == 1);
    by_owner = false;
    int64_t nb = p.out_h > 0 ? (p.out_h + b - 1) / b : 0;
    if (nb > 0) b = (p.out_h + nb - 1) / nb;
    band_starts.clear();
    for (int64_t y = 0; y < p.out_h; y += b) band_starts.push_back(int32_t(y));
    std::vector<int32_t> first_band;
    if (owned) {
        owned_bands(band_starts, first_band, p.out_h, threads, b);
        nb = int64_t(band_starts.size());
    }
    band_starts.push_back(p.out_h);
    band_ends.assign(band_starts.begin() + 1, band_starts.end());
    next_units.clear();
    const OwnerSplit split =
        owner_groups.empty() || nb != 1 ? OwnerSplit() : split_owners(owner_groups, p.out_h, p.out_w);
    if (split.parts) {
        set_split_bands(p.out_h, split.parts);
        nb = bands;
    }
    const int64_t units = planes * nb;
    const int64_t sums_floats = (b * p.out_w + 7) / 8 * 8 * C;
    if (units > INT32_MAX || b * p.out_w > INT32_MAX / C) throw std::bad_alloc();
    band = int(b);
    bands = int(nb);
    inner_at.clear();
    inner_slot.clear();
    inner_first.clear();
    edge_slot.clear();
    edge_first.clear();
    edge_most = 0;
    const int64_t reach_h = int64_t(geo.kernel_h - 1) * geo.dilation_h;
    const int64_t reach_w = int64_t(geo.kernel_w - 1) * geo.dilation_w;
    for (int k = 0; k < bands; ++k) {
        inner_first.push_back(int32_t(inner_at.size()));
        edge_first.push_back(int32_t(edge_slot.size()));
        const int y0 = band_starts[size_t(k)];
        for (int y = y0; y < band_ends[size_t(k)]; ++y)
            for (int x = 0; x < p.out_w; ++x) {
                const int64_t iy = int64_t(y) * geo.stride_h - geo.pad_top;
                const int64_t ix = int64_t(x) * geo.stride_w - geo.pad_left;
                const int32_t slot = int32_t(int64_t(y - y0) * p.out_w + x);
                if (lane_window) {
                    inner_at.push_back(int32_t((int64_t(y - y0) * geo.stride_h * window_pitch_of(p) + int64_t(x) * geo.stride_w)));
                    inner_slot.push_back(slot);
                } else if (iy >= 0 && iy + reach_h < p.in_h && ix >= 0 && ix + reach_w < p.in_w) {
                    inner_at.push_back(int32_t(iy * p.in_w + ix));
                    inner_slot.push_back(slot);
                } else {
                    edge_slot.push_back(slot);
                }
            }
        edge_most = std::max(edge_most, int(edge_slot.size()) - edge_first.back());
    }
    inner_first.push_back(int32_t(inner_at.size()));
    edge_first.push_back(int32_t(edge_slot.size()));
    lane_tile_counts.clear();
    lane_tiles_first.clear();
    for (int k = 0; k < bands; ++k) {
        lane_tiles_first.push_back(int32_t(lane_tile_counts.size()));
        for (int i = inner_first[size_t(k)], last = inner_first[size_t(k) + 1]; i < last;) {
            lane_tile_counts.push_back(lane_tile_at(i, last, false));
            i += lane_tile_counts.back();
        }
        lane_tiles_first.push_back(int32_t(lane_tile_counts.size()));
        for (int i = edge_first[size_t(k)], last = edge_first[size_t(k) + 1]; i < last;) {
            lane_tile_counts.push_back(lane_tile_at(i, last, true));
            i += lane_tile_counts.back();
        }
    }
    lane_tiles_first.push_back(int32_t(lane_tile_counts.size()));
    window_pitch = lane_window ? int(window_pitch_of(p)) : 0;
    window_rows = lane_window ? int((b - 1) * geo.stride_h + reach_h + 1) : 0;
    phase_lane = phase_lanes_suit(p, threads > 1);
    if (phase_lane) {
        // An output row and the kernel's reach in each phase.
        window_pitch = int(p.out_w + reach_w / 2);
        window_rows = int(b + reach_h / 2);
    }
    row_lane = row_lanes_suit(p) || phase_lane || narrow;
    // The AVX2 tiles at stride 1 take window rows that share their pads
    // where the bands come in fewer vectors so: a read past a row's end takes
    // the next row's left pads, so each row holds the pads of one side only
    // (RegNetX-400MF's 3x3 on 14x14: rows of 15, 27 vectors a plane in place
    // of 28). The reads past a band's last row take window_tail zeros the
    // copy puts there. Where the vectors come as many, rows keep both pads
    // and the vectors stay on the rows' starts (its 3x3 on 28x28 at 8
    // threads, 3 to 4 rows a band, kernel bench 19.8 -> 20.0 us).
    window_tail = 0;
    if (row_lane && !phase_lane && !narrow && row_lane_places == 8 && !lane_window_copy) {
        const int64_t shared = std::min<int64_t>(
            window_pitch,
            std::max<int64_t>({int64_t(p.out_w), p.out_w + reach_w - geo.pad_left, int64_t(p.in_w) + geo.pad_left}));
        const auto vectors_of = [&](int64_t pitch) {
            int64_t n = 0;
            for (int k = 0; k < bands; ++k)
                n += ((band_ends[size_t(k)] - band_starts[size_t(k)] - 1) * pitch + p.out_w + 7) / 8;
            return n;
        };
        if (vectors_of(shared) < vectors_of(window_pitch)) {
            window_pitch = int(shared);
            window_tail = int(std::min<int64_t>(geo.pad_left, reach_w) + 7) / 8 * 8;
        }
    }
    if (int64_t(window_rows) * window_pitch > INT32_MAX) throw std::bad_alloc();
    window_plane = window_rows * window_pitch;
    flat_vectors.clear();
    flat_first.clear();
    flat_outputs.clear();
    if (row_lane) {
        const int W = row_lane_places;
        const int64_t pitch = window_pitch, plane_places = (int64_t(p.out_h) - 1) * pitch + p.out_w;
        const int64_t plane_vectors = (plane_places + W - 1) / W;
        // A split's part j takes the plane's vectors [n j / parts, n (j + 1)
        // / parts) where its parts of rows would hold more vectors than the
        // most of these (10 groups on 8 threads: the 2 groups left in parts
        // of 3 and 4 rows of 14, 6 and 8 vectors of 8, where 7 are even).
        bool cut_vectors = false;
        if (split.parts) {
            int64_t by_rows = 0;
            for (int k = 1; k < bands; ++k)
                by_rows = std::max<int64_t>(
                    by_rows, ((band_ends[size_t(k)] - band_starts[size_t(k)] - 1) * pitch + p.out_w + W - 1) / W);
            cut_vectors = (plane_vectors + split.parts - 1) / split.parts < by_rows;
        }
        for (int k = 0; k < bands; ++k) {
            flat_first.push_back(int32_t(flat_vectors.size()));
            // Places [first, last) of the plane's window, from row y0.
            int64_t first = int64_t(band_starts[size_t(k)]) * pitch;
            int64_t last = (int64_t(band_ends[size_t(k)]) - 1) * pitch + p.out_w;
            if (cut_vectors && k > 0) {
                first = plane_vectors * (k - 1) / split.parts * W;
                last = std::min(plane_places, plane_vectors * k / split.parts * W);
                band_starts[size_t(k)] = int32_t(first / pitch);
                band_ends[size_t(k)] = int32_t((last - 1) / pitch + 1);
            }
            const int64_t y0 = band_starts[size_t(k)], count = band_ends[size_t(k)] - y0;
            // The outputs of the plane before a place of its window.
            const auto outputs_before = [&](int64_t place) {
                return place / pitch * p.out_w + std::min<int64_t>(place % pitch, p.out_w);
            };
            const int64_t o0 = outputs_before(first), o1 = outputs_before(last);
            flat_outputs.push_back(int32_t(o0));
            flat_outputs.push_back(int32_t(o1));
            for (int64_t at = first - y0 * pitch; at < last - y0 * pitch; at += W) {
                GroupRowLaneVector v{int32_t(at), 0, {}, {}, 0, 0, false, false, {}};
                // The output rows whose places [y pitch, y pitch + out_w)
                // meet [at, at + W).
                for (int64_t y = at / pitch; y < count && y * pitch < at + W; ++y) {
                    const int64_t a = std::max<int64_t>(at, y * pitch);
                    const int64_t e = std::min<int64_t>(at + W, y * pitch + p.out_w);
                    if (a >= e) continue;
                    v.to[v.parts] = int32_t(y * p.out_w - y * pitch + at);
                    v.mask[v.parts] = ((1u << (e - at)) - 1) & ~((1u << (a - at)) - 1);
                    ++v.parts;
                }
                // Vectors of 8 store their output lanes packed from lane 0
                // (the parts' outputs follow one another), whole where their
                // last lanes fall on outputs of the band that later vectors
                // write: AVX2 has no cheap masked store.
                if (W == 8) {
                    for (int i = 0; i < v.parts; ++i)
                        for (int l = 0; l < 8; ++l)
                            if (v.mask[i] >> l & 1u) {
                                if (v.outputs == 0) v.first = v.to[i] + l;
                                v.moved |= l != v.outputs;
                                v.take[v.outputs++] = l;
                            }
                    for (int l = v.outputs; l < 8; ++l) v.take[l] = l;
                    v.whole = v.outputs > 0 && y0 * p.out_w + v.first + 8 <= o1;
                }
                flat_vectors.push_back(v);
            }
        }
        flat_first.push_back(int32_t(flat_vectors.size()));
    }
    const int64_t in_pitch = lane_window ? window_pitch : p.in_w;
    const int64_t in_plane = lane_window ? window_plane : p.in_channel;
    lane_offsets.assign(size_t(K), 0);
    patch_offsets.assign(size_t(K), 0);
    for (int k = 0; k < K; ++k) {
        const int c = k / taps, t = k % taps;
        const int64_t ky = int64_t(t / geo.kernel_w) * geo.dilation_h, kx = int64_t(t % geo.kernel_w) * geo.dilation_w;
        lane_offsets[size_t(k)] =
            phase_lane ? int32_t((4 * c + ky % 2 * 2 + kx % 2) * int64_t(window_plane) + ky / 2 * window_pitch + kx / 2)
                       : int32_t(c * in_plane + ky * in_pitch + kx);
        patch_offsets[size_t(k)] = k;
    }
    // The sums, the patches (and the floats past the last that its loads
    // store), a tile's sums; the window and the 15 floats a vector reads
    // past the last place.
    const int64_t window_floats = phase_lane    ? 4 * int64_t(geo.in_per_group) * window_plane
                                  : lane_window ? int64_t(geo.in_per_group) * window_plane
                                                : -1;
    const int64_t held = sums_floats + (int64_t(edge_most) * K + 8 + 7) / 8 * 8 + tile_positions() * C +
                         (window_floats >= 0 ? (window_floats + 16 + window_tail + 7) / 8 * 8 : 0);
    if (held > int64_t(kMaxScratchFloats)) throw std::bad_alloc();
    lane_sums_floats = sums_floats;
    range_floats = (uint64_t(held) + 15) & ~uint64_t(15);
    if (units > 0 && p.out_w > 0 && owned) {
        owned_ranges(job, units, planes, threads, bands, first_band);
    } else if (units > 0 && p.out_w > 0 && !split.whole.empty()) {
        split_ranges(split);
        by_owner = true;
    } else if (units > 0 && p.out_w > 0 && !owner_groups.empty()) {
        owner_ranges(owner_groups);
        by_owner = true;
    } else if (units > 0 && p.out_w > 0) {
        job.init(int32_t(units), threads > 1 ? int32_t(std::min<int64_t>(units, 4 * int64_t(threads))) : 1, 0);
    } else {
        job.params.clear();
    }
    cached = p;
    split_valid = true;
}

int GroupRowsAVX2::lane_tile_at(int i, int last, bool edge) const {
    // Tiles of 6 positions (AVX2); a run's last 7 to 9 as two.
    const int most = geo.out_per_group == kLaneChannels ? lane_positions : kGroupWideLanePositionsAVX512;
    const auto count_at = [most](int left) {
        const bool split = left > most && left < 2 * most && left % most < 4;
        return split ? (left + 1) / 2 : std::min(left, most);
    };
    // Inside positions from i that follow one another in an output row, at
    // least `most` of them, go in even tiles of up to lane_row_positions.
    if (edge || lane_row_positions <= most || geo.out_per_group != kLaneChannels) return count_at(last - i);
    int run = 1;
    while (i + run < last && inner_at[size_t(i + run)] - inner_at[size_t(i + run - 1)] == geo.stride_w &&
           inner_slot[size_t(i + run)] == inner_slot[size_t(i + run - 1)] + 1)
        ++run;
    if (run < most) return count_at(last - i);
    const int parts = (run + lane_row_positions - 1) / lane_row_positions;
    return (run + parts - 1) / parts;
}

void GroupRowsAVX2::pack_lanes() {
    std::shared_ptr<float> packed;
    const int C = geo.out_per_group;
    alloc_mem_block<float>(packed, uint64_t(geo.group) * C * K);
    const float* from = weights.get();
    for (int g = 0; g < geo.group; ++g)
        for (int k = 0; k < K; ++k)
            for (int m = 0; m < C; ++m)
                packed.get()[(int64_t(g) * K + k) * C + m] =
                    from[((int64_t(g) * tiles + m / kTileChannels) * K + k) * kTileChannels + m % kTileChannels];
    lane_weights = std::move(packed);
}

void GroupRowsAVX2::compute(float* out, const float* in, const Planes& planes,
                            const std::weak_ptr<TovraInstance>& instance, const ActivationNormal* normal,
                            const ActivationWithPos* pos) {
    out_data = out;
    in_data = in;
    act_normal = normal;
    act_pos = pos;
    act_clamps = normal && !pos && normal->clamp_bounds(clamp_lower, clamp_upper);
    if (!weights && !panels) return;
    // Both panel products serve the same geometries.
    if (!suits(planes, instance) && !runs2_suit(planes, pooled(planes, instance), !pos) &&
        PanelProductAVX2::serves(geo)) {
        if (!panels) to_panels();
        panels->set_output_tiles(output_tiles);
        panels->compute(out, in, planes, instance, normal, pos);
        tiles_reported = panels->reported_output_tiles();
        panels->set_output_tiles(nullptr);
        return;
    }
    if (!weights) from_panels();
    setup(planes, instance, !pos);
    if (job.params.empty()) return;
    if (lanes && !tiled_lanes() && !lane_weights) pack_lanes();
    const std::shared_ptr<float> held =
        layer_scratch(instance, range_floats * job.params.size(), own_scratch, own_scratch_floats);
    ranges_scratch = held.get();
    own_ahead = geo.group > 1 && job.params.size() > 1;
    paired_twos = geo.group > 1 && geo.in_per_group <= 16 && K > 64;
    next_ahead = geo.group > 1 && job.params.size() == 1 && K >= kNextLinesReduction;
    rows_inputs_ahead = !lanes && ((next_ahead && geo.stride_h == 2 && planes.in_image > kRowsAheadFloats) ||
                                   (geo.group > 1 && job.params.size() == 1 && geo.stride_h == 1 &&
                                    planes.in_image > kRowsAheadFloats1));
    pool_ahead = lanes && phase_lane && (lane_tile || geo.out_per_group == 2 * kLaneChannels) && by_owner &&
                 job.params.size() > 1 && K >= kNextLinesReduction;
    slots.open(job.params.size());
    run_ranges<GroupRowsAVX2, &GroupRowsAVX2::run>(instance, int(job.params.size()), this);
    tiles_reported = output_tiles != nullptr;
}

void GroupRowsAVX2::to_panels() {
    std::vector<float> stored(size_t(geo.group) * geo.out_per_group * K);
    get_weight(stored.data());
    std::unique_ptr<PanelKernel> made = panel_maker(geo);
    weights.reset();
    lane_weights.reset();
    point_weights.reset();
    try {
        made->set_weight(stored.data());
        if (bias) made->set_bias(bias.get());
    } catch (...) {
        set_weight(stored.data());
        throw;
    }
    panels = std::move(made);
}

void GroupRowsAVX2::from_panels() {
    std::vector<float> stored(size_t(geo.group) * geo.out_per_group * K);
    panels->get_weight(stored.data());
    set_weight(stored.data());
}

// A thread's scratch for the stems it runs on the pool, grown on demand and
// kept from compute to compute, as the AVX-512 stems keep their windows: the
// layer scratch's lines lie in the cores that used them last (8 threads,
// capped at AVX2, in the network, one build switching process by process,
// per-layer medians, paired differences, us: ResNet-50's 7x7 stem -25.5,
// -10.5 and -6.5 in three series of 12 rounds, ResNeXt-50's -14 and -1 in
// two of 10, ResNet-18's -19 and DenseNet-121's -18 in 8; the 3x3 stems of
// RegNetX-400MF and SqueezeNet 1.1 even). Other kernels keep the layer
// scratch.
struct StemScratch;
float* stem_scratch(uint64_t floats) {
    return grown_thread_buffer<StemScratch>(floats, [](uint64_t n) {
        std::shared_ptr<float> scratch;
        alloc_mem_block<float>(scratch, n);
        return scratch;
    });
}

void GroupRowsAVX2::run(int range) {
    const Job::PARAM& r = job.params[size_t(range)];
    const int slot = job.params.size() > 1 ? slots.slot() : 0;
    float* scratch = ranges_scratch + uint64_t(slot) * range_floats;
    if (job.params.size() > 1 && geo.group == 1 && geo.in_per_group <= 4 && !one_by_one && !lanes && !in_place)
        scratch = stem_scratch(range_floats);
    for (int u = r.begin; u < r.end; ++u) {
        if (lanes)
            unit_lanes(u, scratch);
        else if (plane_runs && u % bands == 0)
            unit_runs(u, scratch);
        else if (in_place)
            unit_in_place(u, scratch);
        else if (geo.group == 1 && K > 64)
            // A 7x7 stem's 147 indices two an iteration (1 thread, capped
            // at AVX2, in the network: ResNeXt-50's 1798 -> 1750 us).
            unit<true>(u, scratch);
        else
            unit<false>(u, scratch);
    }
}

__attribute__((always_inline)) inline void GroupRowsAVX2::copy_window(float* dst, const float* image, int64_t y0,
                                                                      int count) const {
    const Planes& p = cached;
    const __m256 zero = _mm256_setzero_ps();
    if (flat) {
        copy_flat(dst, image, y0, count);
        return;
    }
    const bool fetch = job.params.size() > 1 && geo.stride_h == 2 && p.in_w <= kFetchedRowFloats;
    // The input row of window row r.
    const int64_t first_row = y0 * geo.stride_h - geo.pad_top, row_step = one_by_one ? geo.stride_h : 1;
    const auto input_row = [&](int r) { return first_row + int64_t(r) * row_step; };
    // At stride 1 every row's vectors lie alike across the row's ends: each
    // vector's kind (whole, masked or zero) and mask are made once.
    constexpr int kRowVectors = 8;
    const int vectors = phase / 8;
    const bool alike = geo.stride_w == 1 && phase % 8 == 0 && vectors <= kRowVectors;
    __m256i masks[kRowVectors];
    int kinds = 0, parts = 0;
    for (int v = 0; alike && v < vectors; ++v) {
        const int64_t first = 8 * int64_t(v) - geo.pad_left;
        if (first >= 0 && first + 8 <= p.in_w) {
            kinds |= 1 << v;
        } else if (!(first + 8 <= 0 || first >= p.in_w)) {
            parts |= 1 << v;
            masks[v] = inside(first, p.in_w);
        }
    }
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* plane = image + c * p.in_channel;
        float* to = dst + int64_t(c) * channel_pitch;
        if (fetch && c + 1 < geo.in_per_group) {
            for (int r = 0; r < count; ++r) {
                const int64_t iy = input_row(r);
                if (iy < 0 || iy >= p.in_h) continue;
                fetch_row(plane + p.in_channel + iy * p.in_w, p.in_w);
            }
        }
        for (int r = 0; r < count; ++r, to += row_pitch) {
            const int64_t iy = input_row(r);
            if (iy < 0 || iy >= p.in_h) {
                for (int i = 0; i < row_pitch; i += 8) _mm256_storeu_ps(to + i, zero);
                continue;
            }
            if (one_by_one && geo.stride_w == 2) {
                even_of_row(to, plane + iy * p.in_w, phase);
                continue;
            }
            if (alike) {
                const float* row = plane + iy * p.in_w;
                for (int v = 0; v < vectors; ++v) {
                    const int64_t first = 8 * int64_t(v) - geo.pad_left;
                    const __m256 x = kinds >> v & 1   ? _mm256_loadu_ps(row + first)
                                     : parts >> v & 1 ? _mm256_maskload_ps(shifted(row, first), masks[v])
                                                      : zero;
                    _mm256_storeu_ps(to + 8 * v, x);
                }
                continue;
            }
            phases_of_row(to, plane + iy * p.in_w, phase, phase);
        }
    }
}

void GroupRowsAVX2::phases_of_row(float* to, const float* row, int places, int64_t next) const {
    const int w = cached.in_w;
    // Phase f, place i: input column i * s + f - pad_left.
    if (geo.stride_w == 1) {
        for (int i = 0; i < places; i += 8) _mm256_storeu_ps(to + i, row_vector(row, i - geo.pad_left, w));
        return;
    }
    // 16 columns give 8 places of each phase: the even ones, then the odd
    // ones (a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pairs in order).
    for (int i = 0; i < places; i += 8) {
        const int64_t first = 2 * int64_t(i) - geo.pad_left;
        const __m256 a = row_vector(row, first, w), b = row_vector(row, first + 8, w);
        const __m256 even = _mm256_shuffle_ps(a, b, 0x88), odd = _mm256_shuffle_ps(a, b, 0xDD);
        _mm256_storeu_ps(to + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
        _mm256_storeu_ps(to + next + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8)));
    }
}

__attribute__((always_inline)) inline void GroupRowsAVX2::even_of_row(float* to, const float* row, int places) const {
    const int w = cached.in_w;
    for (int i = 0; i < places; i += 8) {
        const int64_t first = 2 * int64_t(i) - geo.pad_left;
        const __m256 a = row_vector(row, first, w), b = row_vector(row, first + 8, w);
        const __m256 even = _mm256_shuffle_ps(a, b, 0x88);
        _mm256_storeu_ps(to + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
    }
}

__attribute__((always_inline)) inline void GroupRowsAVX2::copy_flat(float* dst, const float* image, int64_t y0,
                                                                    int count) const {
    const Planes& p = cached;
    const int s = geo.stride_w;
    const int plane_rows = (count + s - 1) / s;
    const __m256 zero = _mm256_setzero_ps();
    const bool fetch = job.params.size() > 1 && p.in_w <= kFetchedRowFloats && geo.in_per_group >= 16;
    const int64_t first_row = std::max<int64_t>(0, y0 * geo.stride_h - geo.pad_top);
    const int64_t last_row = std::min<int64_t>(p.in_h, y0 * geo.stride_h - geo.pad_top + count);
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* in_c = image + c * p.in_channel;
        float* to_c = dst + int64_t(c) * channel_pitch;
        if (fetch && c + 1 < geo.in_per_group && last_row > first_row) {
            const float* from = in_c + p.in_channel + first_row * p.in_w;
            const int64_t floats = (last_row - first_row) * p.in_w;
            for (int64_t i = 0; i < floats; i += 16) Util::prefetch_t0(from + i);
            Util::prefetch_t0(from + floats - 1);
        }
        // Window row r in the plane of row phase r % s, each 8 floats of a
        // row spilling into the next row (or past the plane's rows), which
        // comes later.
        for (int r = 0; r < s * plane_rows; ++r) {
            float* to = to_c + int64_t(r % s) * s * plane + int64_t(r / s) * pitch;
            const int64_t iy = y0 * geo.stride_h - geo.pad_top + r;
            if (r >= count || iy < 0 || iy >= p.in_h) {
                for (int f = 0; f < s; ++f)
                    for (int i = 0; i < pitch; i += 8) _mm256_storeu_ps(to + int64_t(f) * plane + i, zero);
                continue;
            }
            phases_of_row(to, in_c + iy * p.in_w, pitch, plane);
        }
        // The floats past the rows that the last vectors' junk lanes read.
        for (int q = 0; q < s * s; ++q) _mm256_storeu_ps(to_c + int64_t(q) * plane + int64_t(plane_rows) * pitch, zero);
    }
}

template <int V>
__attribute__((always_inline)) inline void GroupRowsAVX2::tile_flat(const float* const* base, int64_t j0,
                                                                    const float* w, const float* bt, float* out_t,
                                                                    float* buf, int y0, int last_row) const {
    const Planes& p = cached;
    if (own_ahead) {
        const int64_t ya = j0 / pitch, xa = std::min<int64_t>(j0 - ya * pitch, p.out_w - 1);
        const int64_t jb = j0 + V * 8 - 1, yb = jb / pitch, xb = std::min<int64_t>(jb - yb * pitch, p.out_w - 1);
        const int64_t a = (y0 + ya) * p.out_w + xa;
        const int64_t b = std::min((y0 + yb) * p.out_w + xb, (int64_t(last_row) + 1) * p.out_w - 1);
        for (int r = 0; r < kTileChannels; ++r) {
            const float* o = out_t + r * p.out_channel;
            for (int64_t i = a; i < b; i += 16) Util::prefetch_w(o + i);
            Util::prefetch_w(o + b);
        }
    }
    float* sums[kTileVectors] = {buf, buf + 8, buf + 16};
    tile_sums<V>(buf, base, offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, sums, kSumsPitch);
    if (act_normal && !act_clamps)
        for (int r = 0; r < kTileChannels; ++r) act_normal->run(buf + r * kSumsPitch, V * 8);
    // Runs of a row's outputs in the lanes, stored 8 at a time: past a run's
    // end into outputs that a later run or tile stores again, never past the
    // band's last output.
    const int64_t end = (int64_t(last_row) + 1) * p.out_w;
    int y = int(j0) / pitch, x = int(j0) - y * pitch;
    for (int l = 0; l < V * 8;) {
        if (x >= p.out_w) {
            l += pitch - x;
            ++y;
            x = 0;
            continue;
        }
        const int run = std::min(p.out_w - x, V * 8 - l);
        const int64_t o = (y0 + y) * p.out_w + x;
        for (int i = 0; i < run; i += 8) {
            const int64_t at = o + i;
            const float* from = buf + l + i;
            if (at + 8 <= end) {
                for (int r = 0; r < kTileChannels; ++r)
                    _mm256_storeu_ps(out_t + r * p.out_channel + at, _mm256_loadu_ps(from + r * kSumsPitch));
            } else {
                const __m256i m = lanes8(int(end - at));
                for (int r = 0; r < kTileChannels; ++r)
                    _mm256_maskstore_ps(out_t + r * p.out_channel + at, m, _mm256_loadu_ps(from + r * kSumsPitch));
            }
        }
        l += run;
        x += run;
    }
}

void GroupRowsAVX2::own_lines(const float* out_t, const int* ys, const int* xs, int count) const {
    const Planes& p = cached;
    for (int v = 0; v < count; ++v) {
        const float* o = out_t + int64_t(ys[v]) * p.out_w + xs[v];
        const int last = std::min(7, p.out_w - 1 - xs[v]);
        for (int r = 0; r < kTileChannels; ++r) {
            Util::prefetch_w(o + r * p.out_channel);
            Util::prefetch_w(o + r * p.out_channel + last);
        }
    }
}

// Inlined into the units: a stem's tile sums only 27 reduction indices, and
// the call around each cost the AVX2 stems 3-7%.
template <int V, bool PAIRS>
__attribute__((always_inline)) inline void GroupRowsAVX2::tile_out(const float* const* base, const int* ys,
                                                                   const int* xs, const float* w, const float* bt,
                                                                   float* out_t, int n, int c, float* buf,
                                                                   int last_row) const {
    const Planes& p = cached;
    // A row's last vector spills into the next rows, which the unit stores
    // later (masked stores are slow); not past its last row.
    const auto whole_vector = [&](int v) {
        return xs[v] + 8 <= p.out_w || int64_t(ys[v]) * p.out_w + xs[v] + 8 <= (int64_t(last_row) + 1) * p.out_w;
    };
    // Sums without a pass over them go from the registers to the output in
    // whole vectors: a stem's, and a grouped tile's on rows of whole vectors
    // that asks for no lines ahead (grouped rows on 8 threads lost with it;
    // on one thread rows of 14 lost 2-5%).
    if ((geo.group == 1 || (!own_ahead && p.out_w % 8 == 0)) && !act_pos && (!act_normal || act_clamps)) {
        float* outs[kTileVectors];
        bool whole = true;
        for (int v = 0; v < V; ++v) {
            outs[v] = out_t + int64_t(ys[v]) * p.out_w + xs[v];
            whole = whole && whole_vector(v);
        }
        if (whole) {
            tile_sums<V, PAIRS>(buf, base, offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, outs,
                                p.out_channel);
            return;
        }
    }
    if (own_ahead) own_lines(out_t, ys, xs, V);
    tile_sums<V, PAIRS>(buf, base, offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper);
    if (act_pos) {
        for (int v = 0; v < V; ++v) act_pos->run_h1w8(buf + v * kTileChannels * 8, kTileChannels, n, c, ys[v], xs[v]);
    } else if (act_normal && !act_clamps) {
        act_normal->run(buf, V * kTileChannels * 8);
    }
    for (int v = 0; v < V; ++v) {
        const int valid = std::min(8, p.out_w - xs[v]);
        float* o = out_t + int64_t(ys[v]) * p.out_w + xs[v];
        const float* sv = buf + v * kTileChannels * 8;
        if (whole_vector(v)) {
            for (int r = 0; r < kTileChannels; ++r) _mm256_storeu_ps(o + r * p.out_channel, _mm256_load_ps(sv + 8 * r));
        } else {
            const __m256i m = lanes8(valid);
            for (int r = 0; r < kTileChannels; ++r)
                _mm256_maskstore_ps(o + r * p.out_channel, m, _mm256_load_ps(sv + 8 * r));
        }
    }
}

template <int T>
__attribute__((always_inline)) inline void GroupRowsAVX2::tile_cross(const float* base, int y, int x, const float* w,
                                                                     const float* bt, float* out_t, int n, int c,
                                                                     float* buf, int last_row) const {
    const Planes& p = cached;
    if (own_ahead)
        for (int t = 0; t < T; ++t) own_lines(out_t + int64_t(t) * kTileChannels * p.out_channel, &y, &x, 1);
    cross_sums<T>(buf, base, offsets.data(), w, int64_t(K) * kTileChannels, K, bt, act_clamps, clamp_lower,
                  clamp_upper);
    if (act_pos)
        act_pos->run_h1w8(buf, T * kTileChannels, n, c, y, x);
    else if (act_normal && !act_clamps)
        act_normal->run(buf, T * kTileChannels * 8);
    float* o = out_t + int64_t(y) * p.out_w + x;
    if (x + 8 <= p.out_w || int64_t(y) * p.out_w + x + 8 <= (int64_t(last_row) + 1) * p.out_w) {
        for (int m = 0; m < T * kTileChannels; ++m) _mm256_storeu_ps(o + m * p.out_channel, _mm256_load_ps(buf + 8 * m));
    } else {
        const __m256i mask = lanes8(std::min(8, p.out_w - x));
        for (int m = 0; m < T * kTileChannels; ++m)
            _mm256_maskstore_ps(o + m * p.out_channel, mask, _mm256_load_ps(buf + 8 * m));
    }
}

Lines GroupRowsAVX2::next_unit_lines(int u, int steps) const {
    const Planes& p = cached;
    const int next = u + 1;
    if (!next_ahead || next >= job.params.back().end) return Lines(out_data, 0, 0, 0, 0);
    const auto [n, g, y0, out_rows] = place_of(next);
    return Lines(out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel + int64_t(y0) * p.out_w,
                 out_rows * p.out_w, geo.out_per_group, p.out_channel, steps);
}

Lines GroupRowsAVX2::next_group_weights(int u, int steps) const {
    const int next = next_unit_of(u);
    const int g = u / bands % geo.group, next_g = next / bands % geo.group;
    if (!(pool_ahead || next_ahead) || next < 0 || next_g == g) return Lines(lane_weights.get(), 0, 0, 0, 0);
    const int64_t floats = int64_t(K) * geo.out_per_group;
    return Lines((lanes && !tiled_lanes() ? lane_weights : weights).get() + next_g * floats, int(floats), 1, 0, steps);
}

Lines GroupRowsAVX2::next_unit_inputs(int u, int steps) const {
    const Planes& p = cached;
    const int next = next_unit_of(u);
    if (!(next_ahead || pool_ahead || rows_inputs_ahead) || next < 0) return Lines(in_data, 0, 0, 0, 0);
    const auto [n, g, y0, out_rows] = place_of(next);
    const int64_t first = std::max<int64_t>(0, int64_t(y0) * geo.stride_h - geo.pad_top);
    const int64_t last = std::min<int64_t>(p.in_h, int64_t(y0 + out_rows - 1) * geo.stride_h - geo.pad_top +
                                                       int64_t(geo.kernel_h - 1) * geo.dilation_h + 1);
    if (last <= first) return Lines(in_data, 0, 0, 0, 0);
    return Lines(in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel + first * p.in_w,
                 int((last - first) * p.in_w), geo.in_per_group, p.in_channel, steps);
}

template <bool PAIRS>
void GroupRowsAVX2::unit(int u, float* scratch) {
    const Planes& p = cached;
    // Units of (image, group, band).
    const int b = u % bands, g = u / bands % geo.group, n = u / bands / geo.group;
    const int y0 = band_starts[size_t(b)], out_rows = band_ends[size_t(b)] - y0;
    float* buf = scratch;
    float* window = scratch + kSumsFloats;
    const float* image = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    const int count = one_by_one ? out_rows
                                 : int((int64_t(out_rows) - 1) * geo.stride_h +
                                       int64_t(geo.kernel_h - 1) * geo.dilation_h + 1);
    copy_window(window, image, y0, count);
    const int vectors = flat ? int(((int64_t(out_rows) - 1) * pitch + p.out_w + 7) / 8) : out_rows * row_vectors;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    // Tiles of 3 vectors, the last 4 as 2 and 2: a tile of one has too few
    // sums to hide the latency of its chains.
    struct Vectors {
        const float* base[kTileVectors];
        int ys[kTileVectors], xs[kTileVectors];
        int count;
        int64_t j0;  // flat rows: the first vector's position
    };
    // A grouped band of 3 n + 1 vectors takes its last vector across the
    // channel tiles, three at a time (the last two as two), in place of two
    // tiles of 2 vectors each channel tile (1 thread, capped at AVX2, paired,
    // us: ResNeXt-50's 3x3 1024 on 7x7 of 32 channels a group, kernel bench
    // 296.8 -> 287.1, in the network 329-351 -> 295.5-337). A lone channel
    // tile left over would run with 4 sums in registers (RegNetX-400MF's
    // groups of 16 channels, 4 tiles: the three others across and the
    // fourth in tiles of 2, kernel bench 60.6 -> 58.8 hot but 73-78 -> 78-80
    // with the caches as a network leaves them, in the network even).
    const bool cross = geo.group > 1 && !flat && vectors >= 4 && vectors % kTileVectors == 1 && tiles >= 3 &&
                       tiles % 3 != 1;
    const int tiled = cross ? vectors - 1 : vectors;
    const auto vectors_from = [&](int i) {
        Vectors q;
        q.count = tiled - i == 4 ? 2 : std::min(kTileVectors, tiled - i);
        q.j0 = int64_t(i) * 8;
        for (int v = 0; v < q.count; ++v) {
            if (flat) {
                q.base[v] = window + int64_t(i + v) * 8;
                continue;
            }
            const int yl = (i + v) / row_vectors, x = (i + v) % row_vectors * 8;
            q.base[v] = window + int64_t(yl) * (one_by_one ? 1 : geo.stride_h) * row_pitch + x;
            q.ys[v] = y0 + yl;
            q.xs[v] = x;
        }
        return q;
    };
    const auto tile = [&](int t, const Vectors& q) {
        const float* w = weights.get() + (int64_t(g) * tiles + t) * K * kTileChannels;
        const float* bt = bias ? bias.get() + g * geo.out_per_group + t * kTileChannels : nullptr;
        const int c = g * geo.out_per_group + t * kTileChannels;
        float* out_t = out_g + int64_t(t) * kTileChannels * p.out_channel;
        if (flat) {
            if (q.count == 3)
                tile_flat<3>(q.base, q.j0, w, bt, out_t, buf, y0, y0 + out_rows - 1);
            else if (q.count == 2)
                tile_flat<2>(q.base, q.j0, w, bt, out_t, buf, y0, y0 + out_rows - 1);
            else
                tile_flat<1>(q.base, q.j0, w, bt, out_t, buf, y0, y0 + out_rows - 1);
            return;
        }
        if (q.count == 3)
            tile_out<3, PAIRS>(q.base, q.ys, q.xs, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
        else if (q.count == 2 && paired_twos)
            tile_out<2, true>(q.base, q.ys, q.xs, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
        else if (q.count == 2)
            tile_out<2, PAIRS>(q.base, q.ys, q.xs, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
        else
            tile_out<1, PAIRS>(q.base, q.ys, q.xs, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
    };
    // A share of the fetches ahead a tile.
    const int steps = cross ? tiles * (tiled / kTileVectors) + (tiles + 2) / 3
                            : tiles * ((vectors + kTileVectors - 1) / kTileVectors);
    Lines lines = next_unit_lines(u, steps);
    Lines weight_lines = next_group_weights(u, steps);
    Lines in_lines = next_unit_inputs(u, rows_inputs_ahead ? steps : 0);
    if (tiles_first) {
        for (int i = 0; i < tiled;) {
            const Vectors q = vectors_from(i);
            for (int t = 0; t < tiles; ++t) {
                tile(t, q);
                lines.next();
                weight_lines.next();
                in_lines.next();
            }
            i += q.count;
        }
    } else {
        // On the pool, a stem's next tile stores to the same positions of the
        // next planes, whose lines the layers before leave in the other cores'
        // caches: they are asked for, owned, while this tile runs (8 threads,
        // in the network, us: SqueezeNet's 3x3 s2 3 -> 64 on 224x224 287-301
        // -> 175-211, a plain prefetch, which leaves the lines shared, 287-292;
        // MNASNet's 3 -> 32 140-149 -> 105-125). On one thread the lines are
        // the core's own and the asks cost (SqueezeNet's 690 -> 780), but for
        // strided 1x1 kernels, whose output planes lie beyond L2 in the network
        // (RegNetX's 1x1 s2 32 -> 32 on 112x112 196 -> 157 us).
        const bool ahead = geo.group == 1 && (job.params.size() > 1 || one_by_one);
        // On one thread the band's vector tiles are worked out once for every
        // channel tile, where they are few: each takes a division a vector,
        // and the next tile's loads waited on them (1 thread, capped at AVX2,
        // kernel bench, us: MobileNetV2's 3x3 s2 3 -> 32 on 224x224 202 ->
        // 186, SqueezeNet's 3 -> 64 414 -> 372); on the pool RegNetX-400MF
        // was even or worse. A last 4 goes as 2 and 2, so vectors of at most
        // kHeldTiles - 1 whole tiles take at most kHeldTiles.
        constexpr int kHeldTiles = 48;
        Vectors held[kHeldTiles];
        int held_count = 0;
        if (job.params.size() == 1 && tiles > 1 && vectors <= (kHeldTiles - 1) * kTileVectors)
            for (int i = 0; i < tiled; ++held_count) {
                held[held_count] = vectors_from(i);
                i += held[held_count].count;
            }
        // Held tiles of 3 whole vectors of a stem whose sums need no pass
        // go through whole_tiles, in runs (as tile_out's path from the
        // registers; a stem has no lines to fetch ahead, so the runs take
        // no shares of them).
        const bool direct = held_count > 0 && geo.group == 1 && !flat && !ahead && !act_pos &&
                            (!act_normal || act_clamps) && !next_ahead && !rows_inputs_ahead && !pool_ahead;
        const float* direct_bases[kHeldTiles * kTileVectors];
        int64_t direct_at[kHeldTiles * kTileVectors];
        bool whole[kHeldTiles];
        bool all_whole = direct;
        for (int h = 0; direct && h < held_count; ++h) {
            const Vectors& q = held[h];
            whole[h] = q.count == kTileVectors;
            for (int v = 0; v < q.count; ++v) {
                direct_bases[h * kTileVectors + v] = q.base[v];
                direct_at[h * kTileVectors + v] = int64_t(q.ys[v]) * p.out_w + q.xs[v];
                whole[h] = whole[h] && (q.xs[v] + 8 <= p.out_w ||
                                        direct_at[h * kTileVectors + v] + 8 <= int64_t(y0 + out_rows) * p.out_w);
            }
            all_whole = all_whole && whole[h];
        }
        const float* direct_bias = bias ? bias.get() + g * geo.out_per_group : nullptr;
        const float* direct_weights = weights.get() + int64_t(g) * tiles * K * kTileChannels;
        // A band of whole tiles only: every channel tile in one call.
        if (all_whole)
            whole_tiles<PAIRS>(direct_bases, direct_at, held_count, tiles, out_g, p.out_channel, offsets.data(),
                               direct_weights, K, direct_bias, act_clamps, clamp_lower, clamp_upper);
        for (int t = 0; t < tiles && !all_whole; ++t) {
            if (held_count > 0) {
                for (int h = 0; h < held_count; ++h) {
                    if (direct && whole[h]) {
                        int e = h + 1;
                        while (e < held_count && whole[e]) ++e;
                        whole_tiles<PAIRS>(direct_bases + h * kTileVectors, direct_at + h * kTileVectors, e - h, 1,
                                           out_g + int64_t(t) * kTileChannels * p.out_channel, p.out_channel,
                                           offsets.data(), direct_weights + int64_t(t) * K * kTileChannels, K,
                                           direct_bias ? direct_bias + t * kTileChannels : nullptr, act_clamps,
                                           clamp_lower, clamp_upper);
                        h = e - 1;
                        continue;
                    }
                    const Vectors& q = held[h];
                    if (ahead && t + 1 < tiles)
                        own_lines(out_g + int64_t(t + 1) * kTileChannels * p.out_channel, q.ys, q.xs, q.count);
                    tile(t, q);
                    lines.next();
                    weight_lines.next();
                    in_lines.next();
                }
                continue;
            }
            for (int i = 0; i < tiled;) {
                const Vectors q = vectors_from(i);
                if (ahead && t + 1 < tiles)
                    own_lines(out_g + int64_t(t + 1) * kTileChannels * p.out_channel, q.ys, q.xs, q.count);
                tile(t, q);
                lines.next();
                weight_lines.next();
                in_lines.next();
                i += q.count;
            }
        }
    }
    if (cross) {
        const int yl = tiled / row_vectors, x = tiled % row_vectors * 8;
        const float* in = window + int64_t(yl) * (one_by_one ? 1 : geo.stride_h) * row_pitch + x;
        for (int t = 0; t < tiles; t += 3) {
            const float* w = weights.get() + (int64_t(g) * tiles + t) * K * kTileChannels;
            const float* bt = bias ? bias.get() + g * geo.out_per_group + t * kTileChannels : nullptr;
            const int c = g * geo.out_per_group + t * kTileChannels;
            float* out_t = out_g + int64_t(t) * kTileChannels * p.out_channel;
            if (tiles - t >= 3)
                tile_cross<3>(in, y0 + yl, x, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
            else
                tile_cross<2>(in, y0 + yl, x, w, bt, out_t, n, c, buf, y0 + out_rows - 1);
            lines.next();
            weight_lines.next();
            in_lines.next();
        }
    }
    if (output_tiles)
        output_tiles->tile(size_t(out_g - out_data) + size_t(y0) * size_t(p.out_w), size_t(geo.out_per_group),
                           size_t(out_rows) * size_t(p.out_w), size_t(p.out_channel));
}

template <int C, int V, bool LENT>
void GroupRowsAVX2::point_tiles(const float* const* ins, float* const* outs, int c0, int tile0, int count, int j,
                                int n, const float* next_out, int next_count, float* scratch,
                                const float* const* next_ins, int tiles) const {
    const Planes& p = cached;
    const int M = geo.out_per_group;
    float* buf = scratch;
    float* kept = scratch + (LENT ? kPointSumsFloats : kSumsFloats);
    // Sums without a pass over them go from the registers to the output.
    const bool direct = !act_pos && (!act_normal || act_clamps);
    // A row's last vector spills into the next row, whose vectors come
    // later, but for the image's last row: there the sums go out masked.
    int valid[LENT ? kGroupPointRuns : kTileVectors];
    bool part = false;
    for (int v = 0; v < V; ++v) {
        const int x = (j + v) % row_vectors * 8;
        valid[v] = (j + v) / row_vectors == p.out_h - 1 && x + 8 > p.out_w ? p.out_w - x : 8;
        part = part || valid[v] < 8;
    }
    for (int i = 0; i < count; ++i) {
        const int c = c0 + i * C;
        // The output planes lie beyond L2 in the network: the next vectors'
        // lines of these channels are asked for while the tile runs (without
        // them, 104 -> 187 us; the next vectors' input lines fetched as well
        // were even, 104/104).
        if (next_count)
            for (int r = 0; r < C; ++r) {
                const float* o = next_out + int64_t(c + r) * p.out_channel;
                Util::prefetch_w(o);
                if (LENT)
                    for (int f = 16; f < 8 * next_count - 1; f += 16) Util::prefetch_w(o + f);
                Util::prefetch_w(o + 8 * next_count - 1);
            }
        // The input planes lie beyond L2 as well: the first tile of the next
        // vectors reads K lines of each, which the tiles here ask for in turn.
        if (!LENT && next_ins)
            for (int k = K * (tile0 + i) / tiles, end = K * (tile0 + i + 1) / tiles; k < end; ++k)
                for (int v = 0; v < next_count; ++v) Util::prefetch_t0(next_ins[v] + int64_t(k) * p.in_channel);
        float* o[LENT ? kGroupPointRuns : kTileVectors];
        for (int v = 0; v < V; ++v) o[v] = outs[v] + int64_t(c) * p.out_channel;
        const float* w = point_weights.get() + c;
        const float* bt = bias ? bias.get() + c : nullptr;
        float* sums = direct && !part ? nullptr : buf;
        if constexpr (LENT)
            point_tile(sums, o, p.out_channel, ins, p.in_channel, kept, w, M, K, bt, act_clamps, clamp_lower,
                       clamp_upper, tile0 + i == 0, C, V);
        else if (tile0 + i == 0)
            point_sums<C, V, true>(sums, o, p.out_channel, ins, p.in_channel, kept, w, M, K, bt, act_clamps,
                                   clamp_lower, clamp_upper);
        else
            point_sums<C, V, false>(sums, o, p.out_channel, ins, p.in_channel, kept, w, M, K, bt, act_clamps,
                                    clamp_lower, clamp_upper);
        if (!sums) continue;
        if (act_pos) {
            for (int v = 0; v < V; ++v)
                act_pos->run_h1w8(buf + v * C * 8, C, n, c, (j + v) / row_vectors, (j + v) % row_vectors * 8);
        } else if (!direct) {
            act_normal->run(buf, V * C * 8);
        }
        for (int v = 0; v < V; ++v)
            for (int r = 0; r < C; ++r)
                _mm256_maskstore_ps(o[v] + r * p.out_channel, lanes8(valid[v]), _mm256_load_ps(buf + (v * C + r) * 8));
    }
}

void GroupRowsAVX2::copy_runs2(float* dst, const float* image) const {
    const Planes& p = cached;
    const int W = p.out_w;
    const __m256 zero = _mm256_setzero_ps();
    // The odd columns one place on: the last column zeroed.
    const __m256 keep = _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0));
    const __m256i cols = inside(0, p.in_w), cols8 = inside(8, p.in_w);
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* in_c = image + c * p.in_channel;
        float* to_c = dst + int64_t(c) * 6 * run_plane;
        for (int q = 0; q < 6; ++q) _mm256_storeu_ps(to_c + int64_t(q) * run_plane, zero);
        for (int r = 0; r < p.out_h; ++r)
            for (int a = 0; a < 2; ++a) {
                const int64_t iy = 2 * int64_t(r) + a;
                float* to = to_c + int64_t(a) * 3 * run_plane + 1 + W + int64_t(r) * W;
                __m256 even = zero, odd = zero;
                if (iy < p.in_h) {
                    const float* row = in_c + iy * p.in_w;
                    const __m256 x0 = _mm256_maskload_ps(row, cols), x1 = _mm256_maskload_ps(row + 8, cols8);
                    even = _mm256_castpd_ps(
                        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(x0, x1, 0x88)), 0xD8));
                    odd = _mm256_castpd_ps(
                        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(x0, x1, 0xDD)), 0xD8));
                }
                _mm256_storeu_ps(to, _mm256_and_ps(odd, keep));
                _mm256_storeu_ps(to + run_plane, even);
                _mm256_storeu_ps(to + 2 * run_plane, odd);
            }
    }
    _mm256_storeu_ps(dst + int64_t(geo.in_per_group) * 6 * run_plane, zero);
}

void GroupRowsAVX2::copy_runs(float* dst, const float* image) const {
    const Planes& p = cached;
    if (geo.stride_w == 2) {
        copy_runs2(dst, image);
        return;
    }
    const int runs = run_plane / 8;
    // Input float at of the plane goes to 8 j + l - first of each copy.
    const int64_t first = 1 + int64_t(geo.pad_top) * p.in_w;
    const __m256 zero = _mm256_setzero_ps();
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* in_c = image + c * p.in_channel;
        float* to = dst + int64_t(c) * 3 * run_plane;
        for (int j = 0; j < runs; ++j) {
            const int32_t* m = run_masks.data() + j * 24;
            const float* from = shifted(in_c, 8 * int64_t(j) - first);
            const int kind = run_kinds[size_t(j)];
            const __m256 x = kind == 1   ? _mm256_loadu_ps(from)
                             : kind == 2 ? _mm256_maskload_ps(from, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)))
                                         : zero;
            const __m256 left = _mm256_and_ps(x, _mm256_loadu_ps(reinterpret_cast<const float*>(m + 8)));
            const __m256 right = _mm256_and_ps(x, _mm256_loadu_ps(reinterpret_cast<const float*>(m + 16)));
            _mm256_storeu_ps(to + 8 * j, left);
            _mm256_storeu_ps(to + run_plane + 8 * j, x);
            _mm256_storeu_ps(to + 2 * run_plane + 8 * j, right);
        }
    }
    _mm256_storeu_ps(dst + int64_t(geo.in_per_group) * 3 * run_plane, zero);
}

__attribute__((flatten)) void GroupRowsAVX2::unit_runs(int u, float* scratch) {
    const Planes& p = cached;
    const int g = u / bands % geo.group, n = u / bands / geo.group;
    float* buf = scratch;
    float* window = scratch + kSumsFloats;
    copy_runs(window, in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel);
    const int positions = p.out_h * p.out_w, vectors = positions / 8;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    // Sums without a pass over them go from the registers to the output.
    const bool direct = !act_normal || act_clamps;
    const int steps = tiles * ((vectors + kTileVectors - 1) / kTileVectors) + (positions > vectors * 8 ? 1 : 0);
    Lines lines = next_unit_lines(u, steps);
    Lines weight_lines = next_group_weights(u, steps);
    Lines in_lines = next_unit_inputs(u, rows_inputs_ahead ? steps : 0);
    const auto next = [&]() {
        lines.next();
        weight_lines.next();
        in_lines.next();
    };
    const int64_t w_step = int64_t(K) * kTileChannels;
    for (int t = 0; t < tiles; ++t) {
        const float* w = weights.get() + (int64_t(g) * tiles + t) * w_step;
        const float* bt = bias ? bias.get() + g * geo.out_per_group + t * kTileChannels : nullptr;
        float* out_t = out_g + int64_t(t) * kTileChannels * p.out_channel;
        // Threes, a last 4 as 2 and 2.
        for (int i = 0; i < vectors;) {
            const int count = vectors - i == 4 ? 2 : std::min(kTileVectors, vectors - i);
            const float* base[kTileVectors];
            float* outs[kTileVectors];
            for (int v = 0; v < count; ++v) {
                base[v] = window + int64_t(i + v) * 8;
                outs[v] = out_t + int64_t(i + v) * 8;
            }
            float* const* to = direct ? outs : nullptr;
            if (own_ahead)
                for (int r = 0; r < kTileChannels; ++r) {
                    const float* o = outs[0] + r * p.out_channel;
                    for (int f = 0; f < 8 * count; f += 16) Util::prefetch_w(o + f);
                    Util::prefetch_w(o + 8 * count - 1);
                }
            if (count == 3)
                tile_sums<3>(buf, base, run_offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, to,
                             p.out_channel);
            else if (count == 2 && paired_twos)
                tile_sums<2, true>(buf, base, run_offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, to,
                                   p.out_channel);
            else if (count == 2)
                tile_sums<2>(buf, base, run_offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, to,
                             p.out_channel);
            else
                tile_sums<1>(buf, base, run_offsets.data(), w, K, bt, act_clamps, clamp_lower, clamp_upper, to,
                             p.out_channel);
            if (!direct) {
                act_normal->run(buf, count * kTileChannels * 8);
                for (int v = 0; v < count; ++v)
                    for (int r = 0; r < kTileChannels; ++r)
                        _mm256_storeu_ps(outs[v] + r * p.out_channel, _mm256_load_ps(buf + (v * kTileChannels + r) * 8));
            }
            next();
            i += count;
        }
    }
    // The last positions, every channel tile at once.
    for (int q = vectors * 8; q < positions; ++q) {
        const float* w = weights.get() + int64_t(g) * tiles * w_step;
        const float* bg = bias ? bias.get() + g * geo.out_per_group : nullptr;
        float* o = out_g + q;
        float* sums = direct ? nullptr : buf;
        const float* in = window + q;
        if (own_ahead)
            for (int m = 0; m < geo.out_per_group; ++m) Util::prefetch_w(o + int64_t(m) * p.out_channel);
        switch (tiles) {
#define TOVRA_LONE_CASE(T)                                                                                          \
    case T:                                                                                                       \
        lone_sums<T>(o, p.out_channel, sums, in, run_offsets.data(), w, w_step, K, bg, act_clamps, clamp_lower,    \
                     clamp_upper);                                                                                \
        break;
            TOVRA_LONE_CASE(1)
            TOVRA_LONE_CASE(2)
            TOVRA_LONE_CASE(3)
            TOVRA_LONE_CASE(4)
            TOVRA_LONE_CASE(5)
            TOVRA_LONE_CASE(6)
            TOVRA_LONE_CASE(7)
            TOVRA_LONE_CASE(8)
#undef TOVRA_LONE_CASE
            default:
                break;
        }
        if (!direct) {
            // In whole vectors, as the tiles' sums.
            const int padded = (geo.out_per_group + 7) / 8 * 8;
            for (int m = geo.out_per_group; m < padded; ++m) buf[m] = 0.0f;
            act_normal->run(buf, padded);
            for (int m = 0; m < geo.out_per_group; ++m) o[int64_t(m) * p.out_channel] = buf[m];
        }
    }
    if (positions > vectors * 8) next();
    if (output_tiles)
        output_tiles->tile(size_t(out_g - out_data), size_t(geo.out_per_group), size_t(positions),
                           size_t(p.out_channel));
}

void GroupRowsAVX2::unit_in_place(int u, float* scratch) {
    const Planes& p = cached;
    const int b = u % bands, n = u / bands;
    const int y0 = band_starts[size_t(b)], out_rows = band_ends[size_t(b)] - y0;
    const float* image = in_data + n * p.in_image;
    float* out_n = out_data + n * p.out_image;
    const int M = geo.out_per_group;
    // Vector j of the image's plane outputs from column 8 * (j % row_vectors)
    // of row j / row_vectors (out_of),
    // and reads 16 columns of input row 2 * (j / row_vectors).
    const int first = y0 * row_vectors, vectors = out_rows * row_vectors, total = p.out_h * row_vectors;
    const auto in_of = [&](int j) {
        return image + int64_t(j / row_vectors) * 2 * p.in_w + int64_t(j % row_vectors) * 16;
    };
    const auto out_of = [&](int j) {
        return out_n + int64_t(j / row_vectors) * p.out_w + int64_t(j % row_vectors) * 8;
    };
    // Threes, the last 4 as 2 and 2 (rows of at least 2 vectors never leave
    // one); for the lent tiles, sixes, the last 7 or 8 as 4 and the rest.
    const bool lent = point_tile != nullptr;
    const auto count_at = [lent](int i, int end) {
        const int left = end - i;
        if (lent) return left > 8 ? kGroupPointRuns : left > 6 ? 4 : left;
        return left == 4 ? 2 : std::min(kTileVectors, left);
    };
    for (int i = 0; i < vectors;) {
        const int count = count_at(i, vectors), j = first + i;
        const int next_band =
            (b + 1 < bands ? band_ends[size_t(b) + 1] - band_starts[size_t(b) + 1] : 0) * row_vectors;
        const int next_count = i + count < vectors ? count_at(i + count, vectors)
                               : j + count < total ? count_at(0, next_band)
                                                   : 0;
        const float* ins[kGroupPointRuns];
        float* outs[kGroupPointRuns];
        for (int v = 0; v < count; ++v) {
            ins[v] = in_of(j + v);
            outs[v] = out_of(j + v);
        }
        const float* next_out = out_of(j + count);
        const float* next_ins[kTileVectors];
        if (!lent)
            for (int v = 0; v < next_count; ++v) next_ins[v] = in_of(j + count + v);
        // The lent tiles: 8 channels a tile, the last of 4.
        const auto lent_tiles = [&](auto runs) {
            constexpr int R = decltype(runs)::value;
            point_tiles<8, R, true>(ins, outs, 0, 0, M / 8, j, n, next_out, next_count, scratch);
            if (M % 8) point_tiles<4, R, true>(ins, outs, M / 8 * 8, M / 8, 1, j, n, next_out, next_count, scratch);
        };
        if (lent) {
            switch (count) {
                case 1: lent_tiles(std::integral_constant<int, 1>()); break;
                case 2: lent_tiles(std::integral_constant<int, 2>()); break;
                case 3: lent_tiles(std::integral_constant<int, 3>()); break;
                case 4: lent_tiles(std::integral_constant<int, 4>()); break;
                case 5: lent_tiles(std::integral_constant<int, 5>()); break;
                default: lent_tiles(std::integral_constant<int, kGroupPointRuns>()); break;
            }
        } else if (count == 3) {
            point_tiles<4, 3>(ins, outs, 0, 0, M / 4, j, n, next_out, next_count, scratch, next_ins, M / 4);
        } else {
            // Tiles of 6 channels, then of 4.
            int sixes = M / 6;
            while ((M - 6 * sixes) % 4) --sixes;
            const int tiles = sixes + (M - 6 * sixes) / 4;
            point_tiles<6, 2>(ins, outs, 0, 0, sixes, j, n, next_out, next_count, scratch, next_ins, tiles);
            point_tiles<4, 2>(ins, outs, 6 * sixes, sixes, (M - 6 * sixes) / 4, j, n, next_out, next_count,
                              scratch, next_ins, tiles);
        }
        i += count;
    }
    if (output_tiles)
        output_tiles->tile(size_t(out_n - out_data) + size_t(y0) * size_t(p.out_w), size_t(M),
                           size_t(out_rows) * size_t(p.out_w), size_t(p.out_channel));
}

void GroupRowsAVX2::edge_patch(float* to, const float* image, int y, int x) const {
    const Planes& p = cached;
    const int64_t iy0 = int64_t(y) * geo.stride_h - geo.pad_top, ix0 = int64_t(x) * geo.stride_w - geo.pad_left;
    // Kernel rows of up to 4 neighbouring columns in one masked load.
    const bool four = geo.kernel_w <= 4 && geo.dilation_w == 1;
    const __m128i ix = _mm_add_epi32(_mm_set1_epi32(int32_t(std::max<int64_t>(ix0, -16))), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i m =
        _mm_and_si128(_mm_cmpgt_epi32(ix, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(_mm_set1_epi32(p.in_w), ix));
    // Short kernels settle each kernel row's place (or its lying outside
    // the plane) once for every channel: in the loop below the stores to
    // the patch made each row reload the geometry.
    constexpr int kRowsPlanned = 8;
    if (four && geo.kernel_h <= kRowsPlanned) {
        const int kh = geo.kernel_h, kw = geo.kernel_w, channels = geo.in_per_group;
        const int64_t in_channel = p.in_channel;
        int64_t at[kRowsPlanned];
        bool in[kRowsPlanned];
        for (int ky = 0; ky < kh; ++ky) {
            const int64_t iy = iy0 + int64_t(ky) * geo.dilation_h;
            in[ky] = iy >= 0 && iy < p.in_h;
            at[ky] = iy * p.in_w + ix0;
        }
        const __m128 zero = _mm_setzero_ps();
        for (int c = 0; c < channels; ++c) {
            const float* plane = image + c * in_channel;
            for (int ky = 0; ky < kh; ++ky, to += kw) {
                // The lanes past the kernel row are rewritten by the next
                // row, or lie in the floats kept past the patches.
                if (in[ky])
                    _mm_storeu_ps(to, _mm_maskload_ps(shifted(plane, at[ky]), m));
                else
                    _mm_storeu_ps(to, zero);
            }
        }
        return;
    }
    for (int c = 0; c < geo.in_per_group; ++c)
        for (int ky = 0; ky < geo.kernel_h; ++ky, to += geo.kernel_w) {
            const int64_t iy = iy0 + int64_t(ky) * geo.dilation_h;
            if (iy < 0 || iy >= p.in_h) {
                for (int kx = 0; kx < geo.kernel_w; ++kx) to[kx] = 0.0f;
                continue;
            }
            const float* row = image + c * p.in_channel + iy * p.in_w;
            if (four) {
                _mm_storeu_ps(to, _mm_maskload_ps(shifted(row, ix0), m));
                continue;
            }
            for (int kx = 0; kx < geo.kernel_w; ++kx) {
                const int64_t at = ix0 + int64_t(kx) * geo.dilation_w;
                to[kx] = at >= 0 && at < p.in_w ? row[at] : 0.0f;
            }
        }
}

void GroupRowsAVX2::copy_lane_window(float* to, const float* image, int y0, int out_rows) const {
    const Planes& p = cached;
    const int count = int((int64_t(out_rows) - 1) * geo.stride_h + int64_t(geo.kernel_h - 1) * geo.dilation_h + 1);
    const int64_t first_row = int64_t(y0) * geo.stride_h - geo.pad_top;
    if (phase_lane) {
        lane_phase_window(to, image, p.in_channel, p.in_h, p.in_w, geo.in_per_group, count, first_row,
                          window_pitch, window_plane, geo.pad_left, job.params.size() > 1);
        return;
    }
    if (lane_window_copy) {
        lane_window_copy(to, image, p.in_channel, p.in_h, p.in_w, geo.in_per_group, count, first_row, window_pitch,
                         window_plane, geo.pad_left, job.params.size() > 1);
        return;
    }
    const __m256 zero = _mm256_setzero_ps();
    const int pitch = window_pitch, tail = window_tail, in_w = p.in_w, in_h = p.in_h;
    const int64_t in_channel = p.in_channel, plane_floats = window_plane;
    const int64_t pad_left = geo.pad_left;
    // Every row reads the same columns: vectors [full0, full1) of a row lie
    // inside it, the others take their lanes inside it by a mask (none: 0).
    constexpr int kPlanned = 16;
    const int vectors = (pitch + 7) / 8;
    if (vectors <= kPlanned) {
        __m256i masks[kPlanned];
        int full0 = vectors, full1 = vectors;
        for (int v = 0; v < vectors; ++v) {
            const int64_t first = int64_t(8 * v) - pad_left;
            const bool whole = first >= 0 && first + 8 <= in_w;
            if (whole && full0 == vectors) full0 = v;
            if (whole) full1 = v + 1;
            masks[v] = first + 8 <= 0 || first >= in_w ? _mm256_setzero_si256() : inside(first, in_w);
        }
        for (int c = 0; c < geo.in_per_group; ++c) {
            const float* plane = image + c * in_channel;
            float* to_c = to + int64_t(c) * plane_floats;
            for (int r = 0; r < count; ++r) {
                float* row_to = to_c + int64_t(r) * pitch;
                const int64_t iy = first_row + r;
                if (iy < 0 || iy >= in_h) {
                    for (int i = 0; i < pitch; i += 8) _mm256_storeu_ps(row_to + i, zero);
                    continue;
                }
                // Column 0 of the row at row_to + pad_left.
                const float* row = shifted(plane + iy * in_w, -pad_left);
                int v = 0;
                for (; v < full0; ++v)
                    _mm256_storeu_ps(row_to + 8 * v, _mm256_maskload_ps(shifted(row, 8 * v), masks[v]));
                for (; v < full1; ++v) _mm256_storeu_ps(row_to + 8 * v, _mm256_loadu_ps(shifted(row, 8 * v)));
                for (; v < vectors; ++v)
                    _mm256_storeu_ps(row_to + 8 * v, _mm256_maskload_ps(shifted(row, 8 * v), masks[v]));
            }
            for (int i = 0; i < tail; i += 8) _mm256_storeu_ps(to_c + int64_t(count) * pitch + i, zero);
        }
        return;
    }
    // Each row's last vector spills into the next row (or plane), which is
    // written after it; the last plane's into the floats kept past it. So do
    // the zeros past each plane's last row that rows sharing their pads read.
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* plane = image + c * p.in_channel;
        float* to_c = to + int64_t(c) * window_plane;
        for (int r = 0; r < count; ++r) {
            float* row_to = to_c + int64_t(r) * window_pitch;
            const int64_t iy = first_row + r;
            if (iy < 0 || iy >= p.in_h) {
                for (int i = 0; i < window_pitch; i += 8) _mm256_storeu_ps(row_to + i, zero);
                continue;
            }
            const float* row = plane + iy * p.in_w;
            for (int i = 0; i < window_pitch; i += 8)
                _mm256_storeu_ps(row_to + i, row_vector(row, int64_t(i) - geo.pad_left, p.in_w));
        }
        for (int i = 0; i < window_tail; i += 8) _mm256_storeu_ps(to_c + int64_t(count) * window_pitch + i, zero);
    }
}

void GroupRowsAVX2::unit_lanes(int u, float* scratch) {
    const Planes& p = cached;
    const int b = u % bands, g = u / bands % geo.group, n = u / bands / geo.group;
    const int y0 = band_starts[size_t(b)], positions = (band_ends[size_t(b)] - y0) * p.out_w;
    float* sums = scratch;
    float* patches = scratch + lane_sums_floats;
    const int C = geo.out_per_group;
    float* window = patches + (int64_t(edge_most) * K + 8 + 7) / 8 * 8 + tile_positions() * C;
    // Sums without a bias start from 0.
    alignas(32) static const float zeros[2 * kLaneChannels] = {};
    const float* image = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    if (row_lane) {
        copy_lane_window(window, image, y0, band_ends[size_t(b)] - y0);
        float* out_y = out_g + int64_t(y0) * p.out_w;
        const int f0 = flat_first[size_t(b)], count = flat_first[size_t(b) + 1] - f0;
        const float* w = (tiled_lanes() ? weights : lane_weights).get() + int64_t(g) * K * C;
        const float* bt = bias ? bias.get() + g * geo.out_per_group : zeros;
        const GroupRowLanes row_tiles = C == kLaneChannels       ? row_lanes
                                        : C == 2 * kLaneChannels ? wide_row_lanes
                                                                 : narrow_row_lanes;
        if (next_ahead || pool_ahead) {
            // On one thread the next unit's input rows, output lines and
            // group's weights are asked for into L2, a share after each
            // three vectors: its planes lie beyond L2 and its copy would
            // wait on them. On the pool, its input rows and its group's
            // weights (pool_ahead).
            const int steps = (count + 2) / 3;
            Lines out_lines = next_unit_lines(u, steps), in_lines = next_unit_inputs(u, steps);
            Lines weight_lines = next_group_weights(u, steps);
            // In the tiles' threes (the AVX2 tiles take four as two twos).
            for (int v = 0; v < count;) {
                const int n = row_lane_places == 8 && count - v == 4 ? 2 : std::min(3, count - v);
                row_tiles(out_y, p.out_channel, window, lane_offsets.data(), w, K, bt, flat_vectors.data() + f0 + v,
                          n, act_clamps, clamp_lower, clamp_upper);
                v += n;
                in_lines.next();
                out_lines.next();
                weight_lines.next();
            }
        } else {
            row_tiles(out_y, p.out_channel, window, lane_offsets.data(), w, K, bt, flat_vectors.data() + f0, count,
                      act_clamps, clamp_lower, clamp_upper);
        }
        const int o0 = flat_outputs[size_t(2 * b)], outputs = flat_outputs[size_t(2 * b) + 1] - o0;
        if (act_normal && !act_clamps)
            for (int c = 0; c < C; ++c) act_normal->run(out_g + o0 + c * p.out_channel, outputs);
        if (output_tiles)
            output_tiles->tile(size_t(out_g - out_data) + size_t(o0), size_t(C), size_t(outputs),
                               size_t(p.out_channel));
        return;
    }
    const int i0 = inner_first[size_t(b)];
    const int e0 = edge_first[size_t(b)], e1 = edge_first[size_t(b) + 1];
    // The band's inside tiles, then its edge tiles.
    const int32_t* counts = lane_tile_counts.data();
    const int t0 = lane_tiles_first[size_t(2 * b)], t1 = lane_tiles_first[size_t(2 * b) + 1];
    const int t2 = lane_tiles_first[size_t(2 * b) + 2];
    Lines lines = next_unit_lines(u, next_ahead ? t2 - t0 : 0);
    Lines weight_lines = next_group_weights(u, t2 - t0);
    // On one thread a group of 32 channels also asks for its own weights
    // into L2 before its window copy: with the weights from memory, as in the
    // network, the next group's shares alone left its first tile waiting on
    // them (1 thread, AVX-512, kernel bench with the weights from memory,
    // us: ResNeXt-50's 3x3 1024 on 7x7 g32 174-177 -> 144-149, its 3x3 s2
    // 1024 on 14x14 184-197 -> 154-159; hot, 131 -> 135-136 and 140 ->
    // 145-147).
    if (next_ahead && C == 2 * kLaneChannels) {
        const char* own = reinterpret_cast<const char*>(lane_weights.get() + int64_t(g) * K * C);
        for (int64_t at = 0; at < int64_t(K) * C * int64_t(sizeof(float)); at += 64)
            Util::prefetch_t1(own + at);
    }
    // Where a group's input planes pass L2, each inside tile fetches its
    // last column's input rows of the next output row into L2: the layer
    // before leaves them beyond L2, and the broadcasts from a row of every
    // channel make more streams than the hardware follows.
    const int64_t reach_h = int64_t(geo.kernel_h - 1) * geo.dilation_h;
    const int64_t reach_w = int64_t(geo.kernel_w - 1) * geo.dilation_w;
    const bool rows_ahead = !lane_window && int64_t(geo.in_per_group) * p.in_channel > kLaneAheadFloats;
    if (lane_window) copy_lane_window(window, image, y0, band_ends[size_t(b)] - y0);
    const float* inputs = lane_window ? window : image;
    // Positions [first, last) of the inside list or of the patches; a tile's
    // sums go straight to their places where these follow one another.
    float* tile_sums_at = patches + (int64_t(edge_most) * K + 8 + 7) / 8 * 8;
    const auto run_list = [&](const float* w, const float* bt, int first, int tile0, int tile1, bool edge) {
        const int32_t* slots = edge ? edge_slot.data() : inner_slot.data();
        const int32_t* off = edge ? patch_offsets.data() : lane_offsets.data();
        for (int i = first, t = tile0; t < tile1; ++t) {
            const int count = counts[t];
            const float* base[std::max(kLanePositions, kGroupLaneRowPositionsAVX512)];
            for (int q = 0; q < count; ++q)
                base[q] = edge ? patches + int64_t(i + q - first) * K : inputs + inner_at[size_t(i + q)];
            if (rows_ahead && !edge) {
                // The input rows the tile's columns take one output row on
                // and this row does not, in each channel: from its first
                // column where the tile lies along one row (a tile of 28
                // spans 4 lines a row), else its last.
                const int64_t iy = int64_t(y0 + slots[i + count - 1] / p.out_w) * geo.stride_h - geo.pad_top +
                                   reach_h + 1;
                const int rows = int(std::min<int64_t>(geo.stride_h, p.in_h - iy));
                if (rows > 0) {
                    const int64_t last_at = inner_at[size_t(i + count - 1)];
                    const bool along = slots[i + count - 1] - slots[i] == count - 1 &&
                                       last_at - inner_at[size_t(i)] == int64_t(count - 1) * geo.stride_w;
                    const int64_t first_at = along ? inner_at[size_t(i)] : last_at + reach_w;
                    const int64_t span = last_at + reach_w - first_at;
                    const float* at = image + first_at + (reach_h + 1) * p.in_w;
                    for (int c = 0; c < geo.in_per_group; ++c, at += p.in_channel)
                        for (int r = 0; r < rows; ++r) {
                            const float* row = at + r * p.in_w;
                            for (int64_t f = 16; f <= span; f += 16)
                                Util::prefetch_t1(row + f - 16);
                            Util::prefetch_t1(row + span);
                        }
                }
            }
            const bool follow = slots[i + count - 1] - slots[i] == count - 1;
            float* to = follow ? sums + int64_t(slots[i]) * C : tile_sums_at;
            const auto input = [&](int q, int k) { return base[q] + off[k]; };
            if (C != kLaneChannels) {
                wide_lane_tile(to, base, off, w, K, bt, count);
            } else if (lane_tile) {
                lane_tile(to, base, off, w, K, bt, count);
            } else {
                switch (count) {
                    case 6: lane_sums<6, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                    case 5: lane_sums<5, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                    case 4: lane_sums<4, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                    case 3: lane_sums<3, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                    case 2: lane_sums<2, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                    default: lane_sums<1, 2>(to, kLaneChannels, w, kLaneChannels, K, bt, nullptr, 0, input); break;
                }
            }
            if (!follow)
                for (int q = 0; q < count; ++q)
                    for (int v = 0; v < C / 8; ++v)
                        _mm256_store_ps(sums + int64_t(slots[i + q]) * C + 8 * v,
                                        _mm256_load_ps(tile_sums_at + q * C + 8 * v));
            lines.next();
            weight_lines.next();
            i += count;
        }
    };
    const float* w = lane_weights.get() + int64_t(g) * K * C;
    const float* bt = bias ? bias.get() + g * geo.out_per_group : zeros;
    run_list(w, bt, i0, t0, t1, false);
    // The patches once the inside tiles have brought their input lines.
    for (int e = e0; e < e1; ++e)
        edge_patch(patches + int64_t(e - e0) * K, image, y0 + edge_slot[size_t(e)] / p.out_w,
                   edge_slot[size_t(e)] % p.out_w);
    run_list(w, bt, e0, t1, t2, true);
    if (act_normal && !act_clamps) act_normal->run(sums, positions * C);
    float* out_y = out_g + int64_t(y0) * p.out_w;
    if (lane_out) {
        for (int c = 0; c < C; c += kLaneChannels)
            lane_out(sums + c, C, out_y + c * p.out_channel, p.out_channel, positions, act_clamps, clamp_lower,
                     clamp_upper);
    } else {
        for (int q = 0; q < positions; q += 8) {
            const int valid = std::min(8, positions - q);
            for (int v = 0; v < C / 8; ++v)
                lanes_to_planes(sums + int64_t(q) * C + 8 * v, C, out_y + 8 * v * p.out_channel + q, p.out_channel,
                                valid, act_clamps, clamp_lower, clamp_upper);
        }
    }
    if (output_tiles)
        output_tiles->tile(size_t(out_g - out_data) + size_t(y0) * size_t(p.out_w), size_t(geo.out_per_group),
                           size_t(positions), size_t(p.out_channel));
}

}  // namespace

GroupLaneWindow group_lane_phase_window_avx2() { return &lane_phase_window_avx2; }

std::unique_ptr<PanelKernel> make_group_rows_avx2(const PanelKernel::Geometry& g, const GroupRowsParts& parts) {
    // Strided stems too: their sums need no turn into the planes here; and
    // strided 1x1 kernels of short reductions, which the panels take in short
    // tiles after a copy of the positions.
    const bool stem = g.group == 1 && g.out_per_group <= 64 && g.stride_w == 2 &&
                      (g.in_per_group <= 4 || (g.kernel_h == 1 && g.kernel_w == 1 && g.in_per_group <= 64));
    if ((g.group < 2 && !stem) || g.out_per_group < kTileChannels || (g.out_per_group > 32 && !stem) ||
        g.out_per_group % kTileChannels ||
        g.in_per_group < 1 || g.kernel_h < 1 || g.kernel_w < 1 || (g.stride_w != 1 && g.stride_w != 2) || g.stride_h != g.stride_w || int64_t(g.kernel_h) * g.kernel_w * g.in_per_group > (int64_t(1) << 20))
        return nullptr;
    if (parts.lane_tile && (parts.lane_positions < 1 || parts.lane_positions > kGroupLanePositionsAVX512 ||
                            parts.lane_row_positions < 0 || parts.lane_row_positions > kGroupLaneRowPositionsAVX512))
        return nullptr;
    return std::unique_ptr<PanelKernel>(new GroupRowsAVX2(g, parts));
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
