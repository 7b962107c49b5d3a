// The panel product of the AVX2 convolution members (im2col_panel_avx2.h).
#include "core/simd/im2col_panel_avx2.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel_pack.h"
#include "util/cpu_info.h"
#include "util/prefetch.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

using panel_avx2::PanelReads;
using panel_avx2::TapRange;

constexpr int kBlock = 256;  // reduction indices of one panel

// Below twice this many multiply-adds (of the direct form) a convolution
// runs on the calling thread.
constexpr int64_t kJobWork = int64_t(1) << 19;
// Above it, one job per this many, up to four per thread. Two a thread left
// the last units of ResNet-50's 3x3 s2 on 56x56 and FCN's 3x3 of dilation 2
// to few threads (8 threads, 807-892 -> 702-737 and 2556-3104 -> 2239-2646
// us); one job per 2^19 kept small layers on a few threads (RegNetX's 1x1 s2
// 32 -> 64 on 56x56 75-80 -> 43-45 us, its grouped 3x3 s2 on 14x14 111-116
// -> 63-69).
constexpr int64_t kJobPiece = int64_t(1) << 17;

// On the calling thread, planes of at most this many panels whose weights of
// one group take more floats than kPlaneWeights are units of their own: each
// block of a channel tile's weights serves every panel from L1, instead of
// the whole weight coming from beyond L2 again for each panel (ResNet-50's
// layer4.0 in the network, 49 positions, one thread, each side's least of 3,
// two runs: 3x3 s2 512 1.49-1.54 -> 1.18-1.24 of ONNX Runtime's time, 1x1 s2
// 1024 -> 2048 1.34-1.36 -> 1.14-1.20).
constexpr int kPlaneTiles = 8;
constexpr int64_t kPlaneWeights = int64_t(1) << 17;
// Such units of gathered panels on the calling thread take blocks of this
// many reduction indices: between blocks of 256 every register tile's sums
// went out to the output rows and back (1 thread, in the
// network, the same build with either block in turn, per-layer medians of
// 8, us: ResNet-50's 1x1 s2 1024 -> 2048 on 7x7 3926 -> 3164.5, its 3x3 s2
// 512 on 14x14 4030.5 -> 3699, ResNet-18's 3x3 s2 256 -> 512 2091.5 ->
// 1843.5; kernel bench, blocks of 512 and of the whole reduction between).
constexpr int kPlaneBlock = 1024;
// On the pool, such weights of reductions longer than kWholeK serve spans of
// up to kPlaneTiles position tiles, so each line of them comes from beyond L2
// once a span, not once a tile (FCN-ResNet50's 3x3 of dilation 4, 512
// channels on 28x28, 8 threads: 13.4-14.5 -> 8.8-9.7 ms; spans of 4 tiles
// 10.3-11.3). On the calling thread too where a unit's panel would not be
// gathered whole (FCN's 3x3 of dilation 4 on one thread, kernel bench,
// least of 8 interleaved rounds, 45.5 -> 41.9 ms; in the network, the
// least of 8, layer4.0/4.1/4.2 44.1/44.0/44.9 -> 45.3/41.9/42.0 ms).
constexpr int kSpanTiles = kPlaneTiles;

// Panels of at most this many reduction indices are gathered whole, so that
// each register tile sums the whole reduction in registers and is stored
// once, the panel (160 KiB at most) serving every channel tile from L2.
constexpr int kWholeK = 2560;
// Units of one panel gather it whole up to this many (168 KiB): Inception-v3's
// Mixed_6a (288 x 9 = 2592) on one thread, kernel bench, minima of 3
// interleaved rounds, 7661-7916 -> 6946-7048 us. On the pool it keeps the
// shared panels (units of its own whole panels lost in the network).
constexpr int kUnitWholeK = 2688;
// Planes read in place copy panels of up to this many indices whole, and
// plane units take blocks of as many, so that each register tile is stored
// once: between blocks of 256 its sums went out to the rows and back.
// Panels: MobileNetV2's 576 -> 96 on 14x14 in the network, 1 thread, us:
// 286-305 -> 260-278; at 8 threads, kernel bench minima, FCN-ResNet50's
// 1024 -> 512 on 28x28 1627 -> 1253, 1024 -> 256 746 -> 620, DenseNet-121's
// 512 -> 256 on 28x28 365 -> 319; FCN-ResNet50's 2048 -> 512 on 28x28 at
// 2048 in place of 1024, 8 threads 2898 -> 2667 (caches as a network leaves
// them 3541 -> 3007), 1 thread 19493 -> 18508. Plane units (1 thread,
// kernel bench medians): MobileNetV2's 960 -> 160 on 7x7 186-246 ->
// 175-184, 320 -> 1280 501-648 -> 456-476; ResNet-50's 2048 -> 512 on 7x7
// at 2048 in place of 1280, minima 1347-1363 -> 1243-1251, caches flushed
// 1827-1972 -> 1544-1598.
constexpr int kInPlaceWholeK = 2048;

// Products over panels the pool gathers once (the queue's items) take
// blocks of this many reduction indices: each register tile's sums went out
// to the rows and back every 256 (ResNet-50's 3x3 s2 512 on 14x14, 8
// threads, in the network, per-layer least of 16-20 rounds, two runs: 717
// -> 690 and 651 -> 617 us; blocks of 128 lost, 792; 1024-1152 681-644; 2304
// 723).
constexpr int kSharedPlaneBlock = 512;
// Channel tiles of a queue's item. Since each tile's products fetch the
// next tile's weights (queue_item), items of 8 beat those of 4: the fetch
// covers 7 of 8 tiles' weights in place of 3 of 4 (8 threads, capped at
// AVX2, in the network, one binary switching in turn, per-layer medians,
// us: ResNet-50's 1x1 s2 1024 -> 2048 on 7x7 320 -> 309, its 3x3 s2 512 on
// 14x14 370 -> 365, ResNeXt-50's 1x1 s2 310.5 -> 299.5, ViT-B/32's patches
// 384 -> 364). Without those fetches 2 tiles ran even with 4, 8 or 1 slower
// (ResNet-50's 3x3 s2, medians of 24 rounds: 654 -> 658, 613 -> 649, 640
// -> 715).
constexpr int kItemTiles = 8;

// Largest shared block of panels, in floats.
constexpr int64_t kSharedInputFloats = int64_t(4) << 20;
// A channel tile's weights serve the shared panels of a span of
// kSharedSpanFloats floats one after the other, so that each line of them
// comes from beyond the core's caches once a span, not once a panel; longer
// panels keep spans of one (blocks of 256 indices over spans of 8 lost: 3x3
// s2 512 on 14x14 697-738 -> 859-948 us at 8 threads).
constexpr int64_t kSharedSpanFloats = int64_t(64) << 10;

// Most tap-table entries of every position tile of a plane, made once for
// grouped units that take a group's tiles in turn; kernels of several taps
// on the pool take up to kPoolTapEntries (Inception-v3's 5x5 on 35x35: 77
// tiles of 3600).
constexpr int64_t kGroupTapEntries = int64_t(1) << 18;
constexpr int64_t kPoolTapEntries = int64_t(1) << 19;

// Runs of one output row in a half of 8 panel positions; halves of more
// runs gather.
constexpr int kMaxRuns = 4;
// Entries of the tap table for one window element and half: a run's two
// load masks (8 lanes each) and its offset, or 8 gather offsets and a mask.
constexpr int kEntry = 2 * 8 * kMaxRuns + 8;
// Where an entry keeps its runs' offsets, and whether its one run lies
// wholly inside the plane.
constexpr int kAt = 2 * 8 * kMaxRuns;
constexpr int kFull = kAt + kMaxRuns;
constexpr int kTileFloats = 2 * kRows * 8;

// Strided 1x1 convolutions of at most kCompactOutputs output channels a
// group read dense copies of the positions they take, of at most
// kCompactFloats floats: each panel's strided reads, a few lines in every
// input channel, waited on memory; with more output channels they are few
// against the products (8 threads, us: RegNetX's 32 -> 32 on 112x112 75-79
// -> 66-69, 32 -> 64 on 56x56 38-47 -> 34-35, ResNet-18's 64 -> 128 on
// 56x56 88-102 -> 65-69; 160 outputs on 28x28 31-32 -> 37-39, 256 on 28x28
// 65-69 -> 71-77).
constexpr int kCompactOutputs = 128;
constexpr int64_t kCompactFloats = int64_t(1) << 22;
// Most floats of a range's band of copied positions.
constexpr int64_t kBandFloats = int64_t(1) << 14;
// Fewest and most position tiles of a plane whose units are chunks of
// channel tiles over every panel (chunk_major); strided 1x1 copied to dense
// planes take it from kDenseMajorFewestTiles up to kDenseMajorTiles.
constexpr int kMajorFewestTiles = 5;
constexpr int kMajorTiles = 20;
constexpr int kDenseMajorFewestTiles = 4;
constexpr int kDenseMajorTiles = 16;
// Fewest channel tiles of a piece of a last round's unit.
constexpr int kTailTiles = 4;
// Fewest weights, in floats, of a layer on planes of whole panels whose last
// round goes in pieces.
constexpr int64_t kTailWeights = int64_t(1) << 15;
// Rows ahead of its copy that a panel read in place on the pool fetches.
constexpr int kCopyAhead = 48;

// Ranges of `units` for n pieces, the longer ones first: the pool hands the
// pieces out in order, so the ones claimed last are the short ones and the
// threads end closer together (8 threads, us: ResNet-50's 3x3 s2 128 on
// 56x56 624-728 -> 573-597, its 1x1 s2 256 -> 512 596-624 -> 558-600,
// ResNet-18's 3x3 s2 64 -> 128 310-352 -> 301-327).
void init_longer_first(Job& job, int64_t units, int64_t n) {
    job.init(int32_t(units), int32_t(n), 0);
    const int64_t count = int64_t(job.params.size());
    if (count == 0) return;
    const int64_t q = units / count, r = units % count;
    int32_t at = 0;
    for (int64_t i = 0; i < count; ++i) {
        Job::PARAM& range = job.params[size_t(i)];
        range.begin = at;
        at += int32_t(q + (i < r ? 1 : 0));
        range.end = at;
    }
}

// Outputs x0 ... x1 - 1 of a row from input row `row` (null past the
// input's rows) at column stride sw: columns past in_w (pads below and right)
// are 0.
void subsample_row(float* to, const float* row, int x0, int x1, int sw, int64_t in_w) {
    if (!row) {
        std::fill(to, to + (x1 - x0), 0.0f);
        return;
    }
    const int inside = int(std::min<int64_t>(x1, (in_w + sw - 1) / sw));
    int x = x0;
    if (sw == 2) {
        // 16 columns give 8 outputs; the last odd column is left out.
        const __m256i seven = lanes8(7);
        for (; x + 8 <= inside && 2 * int64_t(x) + 15 <= in_w; x += 8) {
            const __m256 a = _mm256_loadu_ps(row + 2 * x);
            const __m256 b = _mm256_maskload_ps(row + 2 * x + 8, seven);
            const __m256 even = _mm256_shuffle_ps(a, b, 0x88);
            _mm256_storeu_ps(to + (x - x0), _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
        }
    }
    for (; x < inside; ++x) to[x - x0] = row[int64_t(x) * sw];
    for (; x < x1; ++x) to[x - x0] = 0.0f;
}

// Lanes j of [j0, j1) whose input column x + (j - j0) * stride lies in
// [0, in_w), as bits: one run of lanes. Stride 1 or 2.
int run_bits(int j0, int j1, int64_t x, int stride, int64_t in_w) {
    const int shift = stride - 1;
    const int64_t lo = j0 + (x < 0 ? (-x + shift) >> shift : 0);
    const int64_t hi = std::min<int64_t>(j1, j0 + (in_w > x ? (in_w - x + shift) >> shift : 0));
    return lo < hi ? (1 << hi) - (1 << lo) : 0;
}

// Bits 0-3 of the index at bits 0, 2, 4 and 6.
constexpr int kEvenBits[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                               0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

void store_mask(int32_t* dst, int bits) { _mm256_storeu_si256((__m256i*)dst, lane_bits(bits)); }

// The window elements the panel of positions p0 ... p0 + valid - 1 reads
// (window_reads).
TapRange tap_range(const PanelKernel::Geometry& g, const PanelKernel::Planes& p, int64_t p0, int valid) {
    TapRange r;
    window_reads(g, p, p0, valid, r.lo, r.hi);
    return r;
}

// The tap table of the panel of positions p0 ... p0 + valid - 1: for each
// window element t and half h, taps[(2 t + h) * kEntry ...]; `range` is
// the panel's tap_range.
PanelReads panel_taps(int32_t* taps, const PanelKernel::Geometry& g, const PanelKernel::Planes& p, int64_t p0,
                      int valid, TapRange range) {
    PanelReads r;
    r.taps = range;
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    for (int h = 0; h < 2; ++h) {
        const int n = std::min(8, valid - 8 * h);
        r.count[h] = std::max(n, 0);
        if (n <= 0) {
            r.mode[h] = PanelReads::kRuns;
            r.runs[h] = 0;
            continue;
        }
        if (wide_plane) {
            r.mode[h] = PanelReads::kScalar;
            continue;
        }
        const int64_t q0 = p0 + 8 * h;
        int runs = 0;
        for (int j = 0; j < n; j += int(std::min<int64_t>(n - j, p.out_w - (q0 + j) % p.out_w))) ++runs;
        if ((g.stride_w == 1 || g.stride_w == 2) && runs <= kMaxRuns) {
            r.mode[h] = PanelReads::kRuns;
            r.runs[h] = runs;
            // Each run's lanes [j0, j1) and the input row and column of its
            // first position's window.
            int j0s[kMaxRuns], j1s[kMaxRuns];
            int64_t ys[kMaxRuns], xs[kMaxRuns];
            for (int i = 0, j0 = 0; j0 < n; ++i) {
                const int64_t q = q0 + j0;
                j0s[i] = j0;
                j1s[i] = j0 = int(std::min<int64_t>(n, j0 + (p.out_w - q % p.out_w)));
                ys[i] = (q / p.out_w) * g.stride_h - g.pad_top;
                xs[i] = (q % p.out_w) * g.stride_w - g.pad_left;
            }
            int32_t* e = taps + h * kEntry;
            for (int ky = 0; ky < g.kernel_h; ++ky)
                for (int kx = 0; kx < g.kernel_w; ++kx, e += 2 * kEntry) {
                    for (int i = 0; i < runs; ++i) {
                        const int j0 = j0s[i];
                        const int64_t iy = ys[i] + int64_t(ky) * g.dilation_h;
                        const int64_t ix = xs[i] + int64_t(kx) * g.dilation_w;
                        const int bits = iy >= 0 && iy < p.in_h ? run_bits(j0, j1s[i], ix, g.stride_w, p.in_w) : 0;
                        // Lane j reads element j * stride from the run's base:
                        // at stride 2, lanes 0-3 the even elements of the
                        // first vector, lanes 4-7 those of the second.
                        int a = bits, b = 0;
                        if (g.stride_w == 2) {
                            a = kEvenBits[bits & 15];
                            b = kEvenBits[bits >> 4];
                        }
                        store_mask(e + 16 * i, a);
                        store_mask(e + 16 * i + 8, b);
                        e[kAt + i] = bits ? int32_t(iy * p.in_w + ix - int64_t(j0) * g.stride_w) : 0;
                        e[kFull] = runs == 1 && bits == 0xff;
                    }
                }
            continue;
        }
        if (g.dilation_w == 1 && g.kernel_w >= 8) {
            // Each window's first element; lanes past the last position
            // read the first's.
            bool inside = true;
            for (int j = 0; j < n && inside; ++j) {
                const int64_t q = q0 + j;
                const int64_t iy = (q / p.out_w) * g.stride_h - g.pad_top;
                const int64_t ix = (q % p.out_w) * g.stride_w - g.pad_left;
                const int64_t y1 = iy + int64_t(g.kernel_h - 1) * g.dilation_h;
                inside = iy >= 0 && y1 < p.in_h && ix >= 0 && ix + g.kernel_w <= p.in_w;
                taps[h * kEntry + j] = int32_t(iy * p.in_w + ix);
            }
            if (inside) {
                for (int j = n; j < 8; ++j) taps[h * kEntry + j] = taps[h * kEntry];
                r.mode[h] = PanelReads::kWindows;
                continue;
            }
        }
        r.mode[h] = PanelReads::kGather;
        int32_t* e = taps + h * kEntry;
        for (int ky = 0; ky < g.kernel_h; ++ky)
            for (int kx = 0; kx < g.kernel_w; ++kx, e += 2 * kEntry)
                for (int j = 0; j < 8; ++j) {
                    const int64_t q = q0 + j;
                    const int64_t iy = (q / p.out_w) * g.stride_h - g.pad_top + int64_t(ky) * g.dilation_h;
                    const int64_t ix = (q % p.out_w) * g.stride_w - g.pad_left + int64_t(kx) * g.dilation_w;
                    const bool inside = j < n && iy >= 0 && iy < p.in_h && ix >= 0 && ix < p.in_w;
                    e[j] = inside ? int32_t(iy * p.in_w + ix) : 0;
                    e[8 + j] = inside ? -1 : 0;
                }
    }
    return r;
}

// The entry's runs at stride S, R of them, over `count` channels: from src
// on, channels in_channel apart, into dst, rows pitch apart. The masks stay
// in registers for all the channels.
template <int S, int R>
void read_runs(float* dst, int64_t pitch, const float* src, int64_t in_channel, int count, const int32_t* e) {
    __m256i ma[R], mb[R];
    int64_t at[R];
    for (int i = 0; i < R; ++i) {
        ma[i] = _mm256_loadu_si256((const __m256i*)(e + 16 * i));
        mb[i] = _mm256_loadu_si256((const __m256i*)(e + 16 * i + 8));
        at[i] = e[kAt + i];
    }
    for (int c = 0; c < count; ++c, src += in_channel, dst += pitch) {
        __m256 a = _mm256_maskload_ps(src + at[0], ma[0]);
        __m256 b = S == 2 ? _mm256_maskload_ps(src + at[0] + 8, mb[0]) : a;
        for (int i = 1; i < R; ++i) {
            a = _mm256_or_ps(a, _mm256_maskload_ps(src + at[i], ma[i]));
            if (S == 2) b = _mm256_or_ps(b, _mm256_maskload_ps(src + at[i] + 8, mb[i]));
        }
        if (S == 2) {
            // a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pairs in order.
            const __m256 even = _mm256_shuffle_ps(a, b, 0x88);
            a = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
        }
        _mm256_storeu_ps(dst, a);
    }
}

// One run inside the plane: plain loads (at stride 2, the last odd element
// is left out, it may lie past the input).
template <int S>
void read_full(float* dst, int64_t pitch, const float* src, int64_t in_channel, int count) {
    const __m256i seven = lanes8(7);
    for (int c = 0; c < count; ++c, src += in_channel, dst += pitch) {
        __m256 a = _mm256_loadu_ps(src);
        if (S == 2) {
            const __m256 even = _mm256_shuffle_ps(a, _mm256_maskload_ps(src + 8, seven), 0x88);
            a = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
        }
        _mm256_storeu_ps(dst, a);
    }
}

template <int S>
void read_entry(float* dst, int64_t pitch, const float* src, int64_t in_channel, int count, const int32_t* e,
                int runs) {
    if (e[kFull]) return read_full<S>(dst, pitch, src + e[kAt], in_channel, count);
    switch (runs) {
    case 1: return read_runs<S, 1>(dst, pitch, src, in_channel, count, e);
    case 2: return read_runs<S, 2>(dst, pitch, src, in_channel, count, e);
    case 3: return read_runs<S, 3>(dst, pitch, src, in_channel, count, e);
    default: return read_runs<S, 4>(dst, pitch, src, in_channel, count, e);
    }
}

// Rows kb ... kb + kc - 1 of a half read as windows (their first elements
// at base[0 ... 7]) into dst, 16 floats a row: 8 elements of a window row at
// a time for every position, turned into the rows of 8 window elements.
void read_windows(float* dst, const float* in_g, int kb, int kc, const int32_t* base, const PanelKernel::Geometry& g,
                  const PanelKernel::Planes& p) {
    const int T = g.kernel_h * g.kernel_w;
    for (int k = kb; k < kb + kc;) {
        const int c = k / T, t = k % T, ky = t / g.kernel_w, kx = t % g.kernel_w;
        const float* src = in_g + c * p.in_channel + int64_t(ky) * g.dilation_h * p.in_w + kx;
        float* row = dst + int64_t(k - kb) * kCols;
        if (kx + 8 <= g.kernel_w && k + 8 <= kb + kc) {
            __m256 r[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(src + base[j]);
            transpose8x8(r);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) _mm256_storeu_ps(row + i * kCols, r[i]);
            k += 8;
        } else {
            for (int j = 0; j < 8; ++j) row[j] = src[base[j]];
            ++k;
        }
    }
}

// Rows kb ... kb + kc - 1 of that panel, 16 floats each, from the input
// planes of one group: window element by window element, each reading its
// channels with the same entry.
void gather_rows(float* panel, const float* in_g, int kb, int kc, const int32_t* taps, const PanelReads& reads,
                 const PanelKernel::Geometry& g, const PanelKernel::Planes& p, int64_t p0) {
    const int T = g.kernel_h * g.kernel_w;
    const int64_t pitch = int64_t(T) * kCols;
    for (int h = 0; h < 2; ++h)
        if (reads.mode[h] == PanelReads::kWindows) read_windows(panel + 8 * h, in_g, kb, kc, taps + h * kEntry, g, p);
    for (int t = 0; t < T; ++t) {
        // Channels c with kb <= c T + t < kb + kc.
        const int c0 = kb <= t ? 0 : (kb - t + T - 1) / T;
        const int c1 = kb + kc <= t ? 0 : (kb + kc - t + T - 1) / T;
        const int count = c1 - c0;
        if (count <= 0) continue;
        float* rows = panel + (int64_t(c0) * T + t - kb) * kCols;
        const float* src = in_g + c0 * p.in_channel;
        for (int h = 0; h < 2; ++h) {
            float* dst = rows + 8 * h;
            const int32_t* e = taps + (2 * t + h) * kEntry;
            if (reads.mode[h] == PanelReads::kRuns) {
                if (reads.runs[h] == 0) {
                    for (int c = 0; c < count; ++c) _mm256_storeu_ps(dst + c * pitch, _mm256_setzero_ps());
                } else if (g.stride_w == 1) {
                    read_entry<1>(dst, pitch, src, p.in_channel, count, e, reads.runs[h]);
                } else {
                    read_entry<2>(dst, pitch, src, p.in_channel, count, e, reads.runs[h]);
                }
            } else if (reads.mode[h] == PanelReads::kWindows) {
                continue;
            } else if (reads.mode[h] == PanelReads::kGather) {
                const __m256i idx = _mm256_loadu_si256((const __m256i*)e);
                const __m256 mask = _mm256_castsi256_ps(_mm256_loadu_si256((const __m256i*)(e + 8)));
                const float* channel = src;
                for (int c = 0; c < count; ++c, channel += p.in_channel)
                    _mm256_storeu_ps(dst + c * pitch,
                                     _mm256_mask_i32gather_ps(_mm256_setzero_ps(), channel, idx, mask, 4));
            } else {
                const float* channel = src;
                for (int c = 0; c < count; ++c, channel += p.in_channel)
                    for (int j = 0; j < 8; ++j) {
                        const int64_t q = p0 + 8 * h + j;
                        const int64_t iy = (q / p.out_w) * g.stride_h - g.pad_top + int64_t(t / g.kernel_w) * g.dilation_h;
                        const int64_t ix = (q % p.out_w) * g.stride_w - g.pad_left + int64_t(t % g.kernel_w) * g.dilation_w;
                        const bool inside = j < reads.count[h] && iy >= 0 && iy < p.in_h && ix >= 0 && ix < p.in_w;
                        dst[c * pitch + j] = inside ? channel[iy * p.in_w + ix] : 0.0f;
                    }
            }
        }
    }
}

// The same for a part of a panel of at most kBlock rows that other cores
// read: gathered in the core's own stack, then stored line after line.
// Gathered in place, its stores went a window element at a time over lines
// the other cores held.
void gather_shared_rows(float* panel, const float* in_g, int kb, int kc, const int32_t* taps, const PanelReads& reads,
                        const PanelKernel::Geometry& g, const PanelKernel::Planes& p, int64_t p0) {
    alignas(32) float part[kBlock * kCols];
    gather_rows(part, in_g, kb, kc, taps, reads, g, p, p0);
    for (int64_t i = 0; i < int64_t(kc) * kCols; i += 8) _mm256_storeu_ps(panel + i, _mm256_load_ps(part + i));
}

// Where a register tile's sums start and end. On a tile's first block they
// start from its bias (from zero where there is none), else from c; on its
// last block without an activation or with one of bounds (MIN(MAX(x,
// lower), upper) where `clamps`), its `rows` rows go straight to the output
// (`out`, rows a pitch apart, `valid` positions), else back to c.
struct TileEnds {
    bool first = false, clamps = false;
    // With taps > 0, only reduction indices whose window element (index
    // mod taps, tap at the block's first) lies in [lo, hi) are summed: the
    // others read pads alone.
    int taps = 0, tap = 0, lo = 0, hi = 0;
    const float* bias = nullptr;
    float* out = nullptr;
    int rows = 0, valid = 0;
    float lower = 0.0f, upper = 0.0f;
    // The next tile's output lines asked for owned, not shared: on the pool
    // the layers before leave them in the other cores' caches (8 threads,
    // ResNet-50 in the network, least of 3 interleaved rounds, us: 3x3 s2
    // 128 on 56x56 502 -> 471, 256 on 28x28 564 -> 551, 512 on 14x14 605 ->
    // 611; 1x1 s2 256 -> 512 520 -> 488, 512 -> 1024 540 -> 513, 1024 ->
    // 2048 607 -> 565).
    bool owned = false;
    // With the chain's residual, the next tile's first rows of its skip
    // (read) and of its targets (stored to), fetched with its output rows.
    const float* next_skip = nullptr;
    float* next_sums = nullptr;
    float* next_clamped = nullptr;
    // With one_x, the position after the tile as well, as single_product
    // sums it: channel r in lane r of one vector, from one_from (8 floats;
    // null: 0) plus a[k][r] * one_x[k], stored to one_sums.
    const float* one_x = nullptr;
    const float* one_from = nullptr;
    float* one_sums = nullptr;
    // Where copy_to is set, the panel's rows read (16 floats each) are
    // stored there as well, for the tiles after this one.
    float* copy_to = nullptr;
    // Where far > 0, the weights far floats on (the next channel tile's)
    // are fetched into L2 as the block runs, a line every other index.
    int64_t far = 0;
    // Where rows_ahead is set, its row k (rows_pitch floats apart) is
    // fetched into L2 at index k; with rows_count set, its first rows_count
    // rows, one an index from the first after the output rows' fetches.
    const float* rows_ahead = nullptr;
    int64_t rows_pitch = 0;
    int rows_count = INT_MAX;
    // Meanwhile its weights are fetched this many indices ahead.
    int rows_weights = 32;
    // Where spread is set, its first spread_lines lines are fetched into L2,
    // evenly over the indices left after the fetches above (not where taps
    // leave indices out).
    const float* spread = nullptr;
    int spread_lines = 0;
    // Where split is set, rows 2 and 3 take their weights from it (kRows
    // values an index, as a) in place of a's rows 2 and 3.
    const float* split = nullptr;
    // The plain steps fetch the weights at every index, not every other.
    bool fetch_each = false;
};

// The lines of an output row of a tile, into L1 (owned: to be stored to).
inline void fetch_output_row(const float* row, bool owned) {
    if (owned) {
        Util::prefetch_w(row);
        Util::prefetch_w(row + kCols - 1);
    } else {
        Util::prefetch_t0(row);
        Util::prefetch_t0(row + kCols - 1);
    }
}

// Reduction indices ahead of a register tile's step that the plain steps
// fetch its weights for: heavy weights come from beyond L2, and 32 ahead
// (768 bytes) did not cover the wait (1 thread, AVX2, in the network, the
// same build with either in turn, per-layer medians of 8, us: ResNet-50's
// layer4.0 3x3 s2 2720 -> 2372.5, 1x1 s2 2341 -> 2029, ResNet-18's layer4.0
// 3x3 s2 1387 -> 1237.5; 256 ahead the same as 128; none 8% slower).
constexpr int kWeightsAhead = 128;

// The sums of one register tile, c[v][r][8], plus b[k][8 v ...] * a[k][r]
// over k in [0, kc), in ascending k, for rows r < R (a keeps kRows values
// per k). The sums live in registers for the whole block. The first steps
// fetch the lines of the next tile's output rows (`next`, rows `pitch`
// apart, none where null): a store that misses waits in the store queue for
// its line, and the stores queued behind it stall the tile that follows.
template <int V, int R, bool kOne = false, bool kCopy = false, bool kSplit = false>
inline __attribute__((always_inline)) void product(float* c, const float* a, const float* b, int64_t ldb, int kc,
                                                   const float* next, int64_t pitch, const TileEnds& e) {
    __m256 acc[R][V];
    __m256 one = kOne && e.one_from ? _mm256_loadu_ps(e.one_from) : _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v)
            acc[r][v] = !e.first ? _mm256_load_ps(c + 8 * (kRows * v + r))
                        : e.bias ? _mm256_broadcast_ss(e.bias + r)
                                 : _mm256_setzero_ps();
    const auto step = [&](int k) __attribute__((always_inline)) {
        const __m256 b0 = _mm256_loadu_ps(b + k * ldb);
        const __m256 b1 = V == 2 ? _mm256_loadu_ps(b + k * ldb + 8) : b0;
        if constexpr (kCopy) {
            _mm256_store_ps(e.copy_to + kCols * k, b0);
            _mm256_store_ps(e.copy_to + kCols * k + 8, b1);
        }
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 w = _mm256_broadcast_ss((kSplit && r >= 2 ? e.split - 2 : a) + k * kRows + r);
            acc[r][0] = _mm256_fmadd_ps(b0, w, acc[r][0]);
            if (V == 2) acc[r][V - 1] = _mm256_fmadd_ps(b1, w, acc[r][V - 1]);
        }
        if constexpr (kOne)
            one = _mm256_fmadd_ps(_mm256_loadu_ps(a + k * kRows), _mm256_broadcast_ss(e.one_x + k), one);
        if constexpr (kSplit) Util::prefetch_t0(e.split + (k + 32) * kRows);
    };
    // Steps that leave out window elements fetch the weights as far ahead as
    // the plain steps: 32 indices ahead the edge panels ran slower (capped at
    // AVX2, in the network, one binary switched by a variable, fresh copies a
    // process, paired: Inception-v3's 7x1 layers on 17x17, whose top and
    // bottom panels leave out taps, 8 threads, 24 rounds, -4.5 to -10 us
    // each, 17-23 of 24 faster; 1 thread, 8 rounds, -15 to -43 us each, 8 of
    // 8, its 5x5 on 35x35 -10 to -21).
    if (e.taps > 0) {
        for (int r = 0, rows = next ? kRows : 0; r < rows; ++r) fetch_output_row(next + r * pitch, e.owned);
        for (int k = 0, t = e.tap; k < kc;) {
            if (t < e.lo) {
                k += e.lo - t;
                t = e.lo;
            } else if (t >= e.hi) {
                k += e.taps - t;
                t = 0;
            } else {
                for (const int end = std::min(kc, k + (e.hi - t)); k < end; ++k) {
                    Util::prefetch_t0(a + (k + kWeightsAhead) * kRows);
                    step(k);
                }
                t = e.hi;
            }
        }
    } else {
        int k = 0;
        for (const int rows = next ? std::min(kc, kRows) : 0; k < rows; ++k) {
            fetch_output_row(next + k * pitch, e.owned);
            if (e.next_skip) {
                fetch_output_row(e.next_skip + k * pitch, false);
                if (e.next_sums) fetch_output_row(e.next_sums + k * pitch, true);
                if (e.next_clamped) fetch_output_row(e.next_clamped + k * pitch, true);
            }
            step(k);
        }
        if (e.rows_ahead) {
            const float* row = e.rows_ahead + (e.rows_count < INT_MAX ? 0 : int64_t(k) * e.rows_pitch);
            for (const int end = int(std::min<int64_t>(kc, int64_t(k) + e.rows_count)); k < end;
                 ++k, row += e.rows_pitch) {
                Util::prefetch_t0(a + (k + e.rows_weights) * kRows);
                Util::prefetch_t1(row);
                step(k);
            }
        }
        if (e.far > 0) {
            for (; k < kc; ++k) {
                Util::prefetch_t0(a + (k + 32) * kRows);
                if (!(k & 1)) Util::prefetch_t1(a + e.far + k * kRows);
                step(k);
            }
        }
        if (e.spread_lines > 0 && k < kc) {
            const int every = std::max(1, (kc - k) / e.spread_lines);
            const float* line = e.spread;
            const float* const end = e.spread + 16 * int64_t(e.spread_lines);
            for (int left = every; k < kc; ++k) {
                Util::prefetch_t0(a + (k + 32) * kRows);
                if (--left == 0 && line < end) {
                    left = every;
                    Util::prefetch_t1(line);
                    line += 16;
                }
                step(k);
            }
        }
        // On one thread, under weights of up to kPlaneWeights, a fetch every
        // other index: two indices' weights (48 bytes) stay within a line's
        // span, so every line is still asked for, and a fetch an index held
        // the steps back. Heavier weights, which come from memory, and the
        // pool, where the cores read them at once, fetch at every index.
        for (; !e.fetch_each && k + 2 <= kc; k += 2) {
            Util::prefetch_t0(a + (k + kWeightsAhead) * kRows);
            step(k);
            step(k + 1);
        }
        for (; k < kc; ++k) {
            Util::prefetch_t0(a + (k + kWeightsAhead) * kRows);
            step(k);
        }
    }
    if constexpr (kOne) _mm256_store_ps(e.one_sums, one);
    if (!e.out) {
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) _mm256_store_ps(c + 8 * (kRows * v + r), acc[r][v]);
        return;
    }
    if (e.clamps) {
        const __m256 lower = _mm256_set1_ps(e.lower), upper = _mm256_set1_ps(e.upper);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_min_ps(_mm256_max_ps(acc[r][v], lower), upper);
    }
    if (V == 2 && e.valid == kCols) {
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
            if (r < e.rows) {
                _mm256_storeu_ps(e.out + r * pitch, acc[r][0]);
                _mm256_storeu_ps(e.out + r * pitch + 8, acc[r][V - 1]);
            }
        return;
    }
    const __m256i m0 = lanes8(e.valid), m1 = lanes8(e.valid - 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
        if (r < e.rows) {
            _mm256_maskstore_ps(e.out + r * pitch, m0, acc[r][0]);
            if (V == 2) _mm256_maskstore_ps(e.out + r * pitch + 8, m1, acc[r][V - 1]);
        }
}

// The product of a tile of `rows` channels: a last, partial tile of a
// group computes 2 or 4 rows instead of 6.
inline void product_rows(int halves, int rows, float* c, const float* a, const float* b, int64_t ldb, int kc,
                         const float* next, int64_t pitch, const TileEnds& e) {
    if (e.split) {
        if (halves == 2) return product<2, 4, false, false, true>(c, a, b, ldb, kc, next, pitch, e);
        return product<1, 4, false, false, true>(c, a, b, ldb, kc, next, pitch, e);
    }
    if (e.one_x) {
        if (rows <= 2) return product<2, 2, true>(c, a, b, ldb, kc, next, pitch, e);
        if (rows <= 4) return product<2, 4, true>(c, a, b, ldb, kc, next, pitch, e);
        return product<2, 6, true>(c, a, b, ldb, kc, next, pitch, e);
    }
    if (e.copy_to) {
        if (rows <= 2) return product<2, 2, false, true>(c, a, b, ldb, kc, next, pitch, e);
        if (rows <= 4) return product<2, 4, false, true>(c, a, b, ldb, kc, next, pitch, e);
        return product<2, 6, false, true>(c, a, b, ldb, kc, next, pitch, e);
    }
    if (halves == 2) {
        if (rows <= 2) return product<2, 2>(c, a, b, ldb, kc, next, pitch, e);
        if (rows <= 4) return product<2, 4>(c, a, b, ldb, kc, next, pitch, e);
        return product<2, 6>(c, a, b, ldb, kc, next, pitch, e);
    }
    if (rows <= 2) return product<1, 2>(c, a, b, ldb, kc, next, pitch, e);
    if (rows <= 4) return product<1, 4>(c, a, b, ldb, kc, next, pitch, e);
    product<1, 6>(c, a, b, ldb, kc, next, pitch, e);
}

// The sums of one position for N channel tiles side by side, channel r of
// tile i in lane r of s[8 i ...] (lanes 6 and 7 unused): from `from` (8
// floats a tile, kRows apart or, from scratch, 8), plus a_i[k][r] * x[k ldb]
// over k in [0, kc), in ascending k. The tiles' weights lie tile_floats apart
// and are read 8 floats at a time, 2 past a tile's end.
template <int N>
inline void single_tiles(float* s, const float* from, int from_step, const float* a, int64_t tile_floats,
                         const float* x, int64_t ldb, int kc) {
    __m256 acc[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) acc[i] = from ? _mm256_loadu_ps(from + i * from_step) : _mm256_setzero_ps();
    for (int k = 0; k < kc; ++k, a += kRows, x += ldb) {
        const __m256 xv = _mm256_broadcast_ss(x);
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) acc[i] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * tile_floats), xv, acc[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) _mm256_store_ps(s + 8 * i, acc[i]);
}

// The sums of P positions for N channel tiles side by side, in the lanes
// as single_tiles keeps them: position j of tile i in s[8 (P i + j) ...],
// from the bias (null: 0) plus a_i[k][r] * x[k ldb + j] over the whole
// reduction, in ascending k. A panel of 4 positions summed as a register
// tile took the latency of its 6 chains a step (4 cycles a tile); here 8
// chains share a step of 2 tiles.
template <int N, int P>
inline void few_tiles(float* s, const float* bias, const float* a, int64_t tile_floats, const float* x, int64_t ldb,
                      int kc) {
    __m256 acc[N][P];
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) acc[i][j] = bias ? _mm256_loadu_ps(bias + i * kRows) : _mm256_setzero_ps();
    for (int k = 0; k < kc; ++k, a += kRows, x += ldb) {
        __m256 w[N];
#pragma GCC unroll 4
        for (int i = 0; i < N; ++i) w[i] = _mm256_loadu_ps(a + i * tile_floats);
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) {
            const __m256 xv = _mm256_broadcast_ss(x + j);
#pragma GCC unroll 4
            for (int i = 0; i < N; ++i) acc[i][j] = _mm256_fmadd_ps(w[i], xv, acc[i][j]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) _mm256_storeu_ps(s + 8 * (P * i + j), acc[i][j]);
}

// Channel tiles [t0, t1) of a panel of `valid` (2 to 4) positions read in
// place (x, rows ldb apart), the whole reduction at once, stored to out (its
// channels `channel` floats apart) after the activation.
void few_product(float* out, int64_t channel, int rows_left, const float* a, int64_t tile_floats, const float* bias,
                 int t0, int t1, const float* x, int64_t ldb, int kc, int valid, const ActivationNormal* act) {
    constexpr int kTiles = 2;
    alignas(32) float sums[8 * 4 * kTiles];
    for (int t = t0; t < t1; t += kTiles) {
        const int n = std::min(kTiles, t1 - t);
        const float* at = a + int64_t(t - t0) * tile_floats;
        const float* bt = bias ? bias + (t - t0) * kRows : nullptr;
        if (n == 2) {
            if (valid == 4) few_tiles<2, 4>(sums, bt, at, tile_floats, x, ldb, kc);
            else if (valid == 3) few_tiles<2, 3>(sums, bt, at, tile_floats, x, ldb, kc);
            else few_tiles<2, 2>(sums, bt, at, tile_floats, x, ldb, kc);
        } else {
            if (valid == 4) few_tiles<1, 4>(sums, bt, at, tile_floats, x, ldb, kc);
            else if (valid == 3) few_tiles<1, 3>(sums, bt, at, tile_floats, x, ldb, kc);
            else few_tiles<1, 2>(sums, bt, at, tile_floats, x, ldb, kc);
        }
        if (act) act->run(sums, 8 * valid * n);
        for (int i = 0; i < n; ++i) {
            const int rows = std::min(kRows, rows_left - (t + i) * kRows);
            float* o = out + int64_t(t + i) * kRows * channel;
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < valid; ++j) o[r * channel + j] = sums[8 * (valid * i + j) + r];
        }
    }
}

}  // namespace

bool PanelProductAVX2::serves(const Geometry& g) {
    return g.out_per_group >= 8 && g.in_per_group > 0 && g.kernel_h > 0 && g.kernel_w > 0;
}

std::unique_ptr<PanelKernel> PanelProductAVX2::make(const Geometry& g) {
    if (!serves(g)) return nullptr;
    return std::unique_ptr<PanelKernel>(new PanelProductAVX2(g));
}

PanelProductAVX2::PanelProductAVX2(const Geometry& g) : geo(g) {
    tap_count = g.kernel_h * g.kernel_w;
    K = tap_count * g.in_per_group;
    oc_tiles = (g.out_per_group + kRows - 1) / kRows;
    in_place = tap_count == 1 && g.stride_h == 1 && g.stride_w == 1 && g.pad_top == 0 && g.pad_left == 0;
    subsample = tap_count == 1 && (g.stride_h > 1 || g.stride_w > 1) && g.pad_top == 0 && g.pad_left == 0 &&
                g.out_per_group <= kCompactOutputs;
    lanes_form = lanes_serve(g);
    lane_chunks = (g.out_per_group + kLaneChannels - 1) / kLaneChannels;
}

void PanelProductAVX2::set_weight(const float* weight) {
    if (lanes_form) {
        pack_lanes(weight);
        // Panels of an earlier weight would be stale.
        weights.reset();
        return;
    }
    pack_panels(weight);
}

void PanelProductAVX2::pack_lanes(const float* weight) {
    std::shared_ptr<float> lw;
    alloc_mem_block<float>(lw, uint64_t(lane_chunks) * K * kLaneChannels);
    pack_channel_lanes(lw.get(), weight, geo.out_per_group, K, kLaneChannels);
    if (!lane_bias) {
        std::shared_ptr<float> lb;
        alloc_mem_block<float>(lb, uint64_t(lane_chunks) * kLaneChannels);
        std::fill(lb.get(), lb.get() + lane_chunks * kLaneChannels, 0.0f);
        lane_bias = std::move(lb);
    }
    lane_weights = std::move(lw);
}

void PanelProductAVX2::pack_panels(const float* weight) {
    std::shared_ptr<float> packed;
    // 8 floats past the end: single_product reads a tile's weights 8 at a time.
    alloc_mem_block<float>(packed, uint64_t(geo.group) * oc_tiles * K * kRows + 8);
    pack_channel_tiles(packed.get(), weight, geo.group, geo.out_per_group, K, kRows);
    weights = std::move(packed);
}

void PanelProductAVX2::panels_from_form() {
    std::vector<float> stored(size_t(geo.out_per_group) * size_t(K));
    get_weight(stored.data());
    // The form's weights go first, so the weight is held twice at most
    // meanwhile.
    lane_weights.reset();
    try {
        pack_panels(stored.data());
    } catch (...) {
        set_weight(stored.data());
        throw;
    }
}

WeightSpan PanelProductAVX2::weight_span() const {
    if (lane_weights) return {lane_weights.get(), uint64_t(lane_chunks) * K * kLaneChannels};
    if (weights) return {weights.get(), uint64_t(geo.group) * oc_tiles * K * kRows};
    return {};
}

bool PanelProductAVX2::get_weight(float* weight) const {
    if (lane_weights) {
        if (weight) unpack_channel_lanes(weight, lane_weights.get(), geo.out_per_group, K, kLaneChannels);
        return true;
    }
    if (!weights) return false;
    if (weight) unpack_channel_tiles(weight, weights.get(), geo.group, geo.out_per_group, K, kRows);
    return true;
}

void PanelProductAVX2::set_bias(const float* values) {
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, uint64_t(geo.group) * oc_tiles * kRows + 8);
    pack_group_bias(packed.get(), values, geo.group, geo.out_per_group, oc_tiles * kRows);
    if (lanes_form) {
        std::shared_ptr<float> lb;
        alloc_mem_block<float>(lb, uint64_t(lane_chunks) * kLaneChannels);
        pack_group_bias(lb.get(), values, 1, geo.out_per_group, lane_chunks * kLaneChannels);
        lane_bias = std::move(lb);
    }
    bias = std::move(packed);
}

void PanelProductAVX2::setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (split_valid && same_planes(p, cached)) return;
    split_valid = false;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int64_t tiles = (positions + kCols - 1) / kCols;
    const int64_t base = int64_t(p.images) * geo.group * tiles;
    // In place only where every output position is its own input position.
    const bool in_place_now = compacting || (in_place && p.in_h == p.out_h && p.in_w == p.out_w);
    const int64_t per_panel = int64_t(K) * kCols;
    int chunk = oc_tiles;
    int64_t jobs = 1;
    int threads = 1;
    bool share = false, steals = false, major = false;
    int64_t major_chunks = 0;
    if (base > 0 && oc_tiles > 0) {
        threads = pool_thread_count(instance);
        const int64_t work = int64_t(p.images) * geo.group * positions * geo.out_per_group * K;
        // Too few panels for the threads: their gathers are made once and
        // every channel tile is a unit of its own. (Sharing only below as
        // many panels as threads won in the kernel bench but lost ResNet-50's
        // layer3.0 1x1 s2 512 -> 1024 in the network at 8 threads, 549-619
        // -> 636-727 us.)
        // Long reductions under heavy weights on planes of one span, read in
        // runs, gather their panels in every channel chunk instead, each
        // block of them serving a chunk's tiles from L1 (ResNet-50's 3x3 s2
        // 512 on 14x14 in the network, 8 threads: 728-794 -> 538-583 us);
        // panels read by gathers cost too much to repeat (ViT-B/32's 32x32
        // patches 997-1041 -> 2011-2524).
        // Whole panels of one group are not shared: each unit gathers its
        // own into its core's scratch and takes a chunk of channel tiles on
        // it. The shared gathers' stores waited on lines the other cores
        // held, and every unit read its panels from beyond L2 (8 threads,
        // kernel bench, us: Inception-v3's 1x7 on 17x17 356-486 -> 302-310,
        // its 7x1 344-458 -> 294-296, ResNet-18's 3x3 s2 128 on 28x28
        // 325-327 -> 274-277; in the network 303 -> 324). Below half as many
        // panels as threads, whose chunks would gather each panel 8 times,
        // they are shared (ResNet-18's 3x3 s2 256 -> 512 on 14x14, 8
        // threads, in the network: 420-437 -> 373-401 us).
        const bool span_plane = K > kWholeK && int64_t(K) * geo.out_per_group > kPlaneWeights &&
                                tiles <= kSpanTiles && geo.stride_w <= 2;
        share = threads > 1 && work >= 2 * kJobWork && base < 4 * int64_t(threads) && oc_tiles > 1 &&
                !in_place_now && base * per_panel <= kSharedInputFloats && !span_plane &&
                (K > kWholeK || geo.group > 1 || 2 * base <= int64_t(threads));
        if (share) {
            chunk = 1;
            jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobPiece);
        } else if (threads > 1 && work >= 2 * kJobWork) {
            // Output-channel chunks until there are a few units per thread;
            // every chunk gathers its inputs again, so grouped ones keep at
            // least 16 tiles, the others 8 (a panel's gather is short
            // against 8 tiles' products: ResNet-18's 3x3 s2 64 -> 128 on
            // 56x56, 8 threads, 252-298 -> 237-261 us).
            const int least = in_place_now || geo.group == 1 ? 8 : 16;
            while (chunk >= 2 * least && base * ((oc_tiles + chunk - 1) / chunk) < 4 * int64_t(threads))
                chunk = (chunk + 1) / 2;
            // Read in place, planes of up to 4 tiles of one group halve the
            // chunk again, down to 4 tiles, where that cuts the busiest
            // thread's channel tiles by a fifth: its units of whole position
            // tiles run in rounds of the threads, a last tile of one position
            // beside them or folded into them (see fold below). 8 threads,
            // per-layer least of 8-10 interleaved rounds in the network, us:
            // MNASNet-1.0's 1152 -> 192 on 7x7 (16 -> 12 tiles) 114-118 ->
            // 109-113 and 1152 -> 320 (28 -> 21) 149 -> 141, EfficientNet-B0's
            // 1152 -> 320 148 -> 131; kernel bench 1152 -> 192 64 -> 56,
            // 1152 -> 320 91 -> 80. Halving regardless lost on 14x14
            // (DenseNet-121's 672-992 -> 128 5-20 us each) and was even where
            // the busiest run stayed as long (960 -> 160 on 7x7).
            if (in_place_now && geo.group == 1 && tiles <= 4) {
                const int64_t whole_tiles = positions % kCols == 1 && tiles >= 2 ? base - base / tiles : base;
                const auto busiest = [&](int c) {
                    return (whole_tiles * ((oc_tiles + c - 1) / c) + threads - 1) / threads * c;
                };
                while (chunk >= 8 && 5 * busiest((chunk + 1) / 2) <= 4 * busiest(chunk)) chunk = (chunk + 1) / 2;
            }
            jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobPiece);
            // Between one and two ranges a thread, each of fewer than two
            // units: one a thread, where some threads took two ranges of up
            // to two units against an even split's 3.25 (8 threads, capped at
            // AVX2, in the network, one binary switching process by process,
            // per-layer medians, us: RegNetX-400MF's 1x1 s2 64 -> 160 on 28x28,
            // 26 units in 15 ranges, 15 -> 11, 13 of 16 faster; its 32 -> 64
            // on 56x56, 49 units in 12 ranges, was even in 8, +0.5).
            if (jobs > threads && jobs < 2 * int64_t(threads) &&
                base * ((oc_tiles + chunk - 1) / chunk) < 2 * jobs)
                jobs = threads;
            // Kernels of several taps at stride 1 over few whole panels:
            // units of one channel tile, one range a thread, each taking the
            // last units of others once done (8 threads, in the network,
            // processes in turn, sums of per-layer medians, capped at AVX2,
            // us: Inception-v3's tile-run layers on 17x17 and 8x8 7795 ->
            // 7634.5, its im2col layers 8958 -> 8833.5, where units of 16
            // tiles went in ranges of one or two). Kernels of 25 taps or more
            // take it up to 16 panels a thread: in Inception-v3's 5x5 on
            // 35x35 (77 panels) two or three threads ran their units ~22%
            // faster than the others to the end of the layer, and steals of
            // their tiles even that out.
            const int64_t steal_panels = tap_count >= 25 ? 16 : 4;
            steals = !in_place_now && !compacting && tap_count > 1 && geo.stride_h == 1 && geo.stride_w == 1 &&
                     geo.group == 1 && K <= kWholeK && base < steal_panels * int64_t(threads);
            if (steals) {
                chunk = 1;
                jobs = threads;
            }
            // Read in place under heavy weights, planes of a few rounds of
            // whole-chunk units: each unit is a range of its own, and the
            // chunk halves while that cuts the busiest thread's channel
            // tiles by a twentieth (FCN-ResNet50's 49 tiles on 28x28 ran
            // whole chunks in 7 rounds for 6.1 a thread; 8 threads, kernel
            // bench minima, us: 256 -> 1024 746 -> 659, 2048 -> 512 2993 ->
            // 2767, 512 -> 2048 2705 -> 2611, 1024 -> 2048 even).
            if (in_place_now && geo.group == 1 && tiles > 4 && int64_t(K) * geo.out_per_group > kPlaneWeights &&
                base * ((oc_tiles + chunk - 1) / chunk) <= 16 * int64_t(threads)) {
                const auto busiest = [&](int c) {
                    return (base * ((oc_tiles + c - 1) / c) + threads - 1) / threads * c;
                };
                while (chunk >= 2 * least && 20 * busiest((chunk + 1) / 2) <= 19 * busiest(chunk))
                    chunk = (chunk + 1) / 2;
                jobs = std::max(jobs, base * ((oc_tiles + chunk - 1) / chunk));
            }
            // Read in place under heavy weights, planes of kMajorFewestTiles to kMajorTiles
            // panels go in even chunks of channel tiles, as many as threads
            // (a multiple where a chunk's weights and a panel would pass
            // three quarters of L2), each chunk a range over every panel in
            // turn: from its second panel on, its weights come from L2. In
            // units of one panel the chunk's weights passed L2 (1 MiB for
            // 1024 -> 1024), or a thread's next unit could take another
            // chunk, and the tiles read their weights from L3. 8 threads,
            // capped at AVX2, in the network, one binary switching in turn,
            // per-layer medians (paired median of the rounds' differences),
            // us: ResNeXt-50's 1024 -> 1024 on 14x14 481.5 -> 444.5 (-33.5,
            // 14 rounds, each faster) and 474.5 -> 457 (-15, 12 rounds), its
            // 1024 -> 512 -2 to -11.5 each, ResNet-50's 1024 -> 512 254.5 ->
            // 241 (-11.5, 10 rounds). Where the chunks fit L2 already and
            // the busiest thread's tiles would grow, it lost or was even
            // (ResNet-50's 1024 -> 256: 6 tiles in place of 5.5 a chunk, -2.5
            // to +3.5 each). Planes up to 20 panels take it too: Inception-v3's
            // 768 -> 192 on 17x17 (19 panels, the last of one position, 4
            // tiles a chunk) -2.5 to -10.5 each, 7-9 of 10 rounds faster, the
            // inference paired -0.05 ms. On 28x28 it was mixed (ResNeXt-50's
            // 512 -> 512 even, FCN-ResNet50's 1024 -> 256 +40 to +60 each and
            // its 2048-channel layers up to -131).
            // So do the dense copies of dense_chunks, whatever the busiest
            // thread's tiles: their units would gather instead.
            if (in_place_now && (!compacting || dense_chunks) && geo.group == 1 &&
                tiles >= (dense_chunks ? kDenseMajorFewestTiles : kMajorFewestTiles) && tiles <= kMajorTiles &&
                int64_t(K) * geo.out_per_group > kPlaneWeights) {
                const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
                const int64_t room = int64_t(l2) / 4 * 3 / int64_t(sizeof(float)) - per_panel;
                const int64_t tile_weights = int64_t(K) * kRows;
                const auto fits = [&](int64_t count) { return (oc_tiles + count - 1) / count * tile_weights <= room; };
                int64_t count = threads;
                while (!fits(count) && count < oc_tiles) count += threads;
                // Where a chunk's weights fit already, only if the busiest
                // thread's tile products over whole panels do not grow.
                const int64_t panels = int64_t(p.images) * (positions / kCols);
                const int64_t now = (panels * ((oc_tiles + chunk - 1) / chunk) + threads - 1) / threads * chunk;
                const int64_t then = (count + threads - 1) / threads * ((oc_tiles + count - 1) / count) * panels;
                const bool fitted = int64_t(chunk) * tile_weights <= room;
                if (l2 > 0 && count <= oc_tiles && fits(count) && (!fitted || then <= now || dense_chunks)) {
                    major = true;
                    chunk = int((oc_tiles + count - 1) / count);
                    jobs = count;
                    major_chunks = count;
                }
            }
        }
        // On the calling thread, the dense copies of planes of more than
        // kPlaneTiles panels go in as few even chunks of channel tiles as fit
        // three quarters of L2 with a panel, each over every panel in turn,
        // where each gathered panel read the whole weight from beyond L2 again
        // (1 thread, capped at AVX2, in the network, both forms in turn call
        // by call in one process, paired medians of 19 pairs, us: ResNeXt-50's
        // 512 -> 1024 on 14x14 1646.5 -> 1604.5 and 1629 -> 1586.5, 18 and 19
        // of 19 faster; ResNet-50's 1640 -> 1610 and 1639 -> 1594.5, 16 and 15
        // of 19; paired -40 to -44 each). Planes of up to kPlaneTiles panels
        // keep their plane units.
        if (threads == 1 && dense_chunks && tiles > kPlaneTiles) {
            const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
            const int64_t room = int64_t(l2) / 4 * 3 / int64_t(sizeof(float)) - per_panel;
            const int64_t most = room / (int64_t(K) * kRows);
            if (l2 > 0 && most >= 1) {
                major_chunks = (oc_tiles + most - 1) / most;
                chunk = int((oc_tiles + major_chunks - 1) / major_chunks);
                major = true;
            }
        }
    }
    const bool heavy_weights = !share && int64_t(K) * geo.out_per_group > kPlaneWeights;
    const bool heavy = heavy_weights && !in_place_now;
    int64_t plane_span_count = 0;
    if (heavy_weights && jobs == 1 && tiles <= kPlaneTiles) {
        plane_span_count = 1;
    } else if (heavy && tiles > 1 && (jobs > 1 ? K > kWholeK : K > kUnitWholeK)) {
        // On the pool, channel chunks of 8 tiles or more until there are a
        // few units a thread, each unit a range of its own.
        plane_span_count = (tiles + kSpanTiles - 1) / kSpanTiles;
        const int64_t span_units = int64_t(p.images) * geo.group * plane_span_count;
        chunk = oc_tiles;
        if (jobs > 1) {
            while (chunk >= 16 && span_units * ((oc_tiles + chunk - 1) / chunk) < 4 * int64_t(threads))
                chunk = (chunk + 1) / 2;
            jobs = std::min<int64_t>(span_units * ((oc_tiles + chunk - 1) / chunk), 8 * int64_t(threads));
        }
    }
    const bool planes = plane_span_count > 0;
    const int chunks = major ? int(major_chunks) : chunk > 0 ? (oc_tiles + chunk - 1) / chunk : 0;
    // Plane units of channel chunks on planes of half as many panels as
    // threads or fewer read panels the pool gathers once, where each chunk
    // gathered them all again (ResNet-50's 3x3 s2 512 on 14x14, 8 threads,
    // in the network, least of 10 rounds: 709-776 -> 643-682 us).
    const bool plane_share = planes && jobs > 1 && !in_place_now && 2 * base <= int64_t(threads) &&
                             base * per_panel <= kSharedInputFloats;
    const bool gathers_shared = share || plane_share;
    // A last position tile of one position read in place goes with the
    // tile before it on the pool where its own units would take a round of
    // the threads of their own: each reads every weight of its chunk for
    // that one position (8 threads, ResNet-50's 2048 -> 512 on 7x7: a
    // fourth round of 25-42 us after three of 50-123). Where they fit in
    // the last round of the others they run beside them (MNASNet's 1152 ->
    // 192 on 7x7 9-15% slower with them folded).
    const int64_t last_units = base / tiles * chunks, other_units = base * chunks - last_units;
    const bool fold = !major && in_place_now && !compacting && positions % kCols == 1 && tiles >= 2 && !share &&
                      plane_span_count == 0 && geo.group == 1 && jobs > 1 &&
                      (other_units + last_units + threads - 1) / threads > (other_units + threads - 1) / threads;
    const int span_tiles = share ? int(std::max<int64_t>(1, std::min(tiles, kSharedSpanFloats / per_panel))) : 1;
    const int64_t shared_spans = (tiles + span_tiles - 1) / span_tiles;
    // Plane units over shared panels, and units of one shared panel on
    // planes of at most half as many panels as threads, go as the queue (8
    // threads, in the network, per-layer medians of 8-16 runs of both builds
    // in turn, us: ResNet-50's 3x3 s2 512 on 14x14 784 -> 698, ResNet-18's
    // 3x3 s2 256 -> 512 399 -> 334, ViT-B/32's 32x32 patches 777 -> 674).
    // Units of spans of panels go as the queue where a thread's share of the
    // weights passes kPlaneWeights (in the network, in one process, medians
    // of 60 rounds in turn, both orders, us: ResNet-50's 1x1 s2 1024 -> 2048
    // on 7x7 533.5 -> 521 and 518.5 -> 494.5, ResNeXt-50's 525 -> 509 and
    // 544 -> 518.5, ConvNeXt-T's 2x2 s2 384 -> 768 322 -> 311 and 316.5 ->
    // 301); lighter ones keep whole reductions (Inception-v3's 3x3 1152 ->
    // 384 on 8x8 as the queue 8-15% slower).
    const bool heavy_share = int64_t(K) * geo.out_per_group * geo.group > int64_t(threads) * kPlaneWeights;
    const bool queue = plane_share || (share && ((span_tiles == 1 && 2 * base <= int64_t(threads)) || heavy_share));
    int64_t units = (planes ? base / tiles * plane_span_count : share ? base / tiles * shared_spans
                                                              : base - (fold ? base / tiles : 0)) * chunks;
    jobs = std::min(jobs, units);
    // Read in place under heavy weights, the units of a last round of at
    // most half as many as threads go in pieces of at least kTailTiles
    // channel tiles, and every unit is a range of its own, claimed in order:
    // whole, the last units left the other threads idle for the length of a
    // unit, and ranges of two units owned by a thread that ran slower held
    // it up as long (8 threads, 49 units of one position tile). Up to 8
    // ranges a thread, as plane units take: each range has its scratch.
    // Under heavy weights, where the units pass that already, up to a round
    // of ranges more (8 threads, capped at AVX2, in the network, paired,
    // order alternated, per-layer medians of 10 rounds, us: FCN-ResNet50's
    // 98 units of 1024 -> 2048 on 28x28 -137, 8 of 10 faster, its 512 ->
    // 2048 with Add -19.5 to -90, 8-10 of 10, its 2048 -> 512 -37.5 and
    // -39.5, 7-10 of 10).
    int64_t tail_units = 0;
    int tail_split = 1;
    const int64_t rem = threads > 1 ? units % threads : 0;
    // Gathered panels of one block on the pool cut their last round so too,
    // each piece a range of its own while the ranges before keep two units
    // of one panel over one gather (8 threads, capped at AVX2, in the
    // network, one binary switching in turn, per-layer medians, us:
    // ResNet-50's 1x1 s2 512 -> 1024 on 14x14 324 -> 316 and 325.5 -> 312.5,
    // its 3x3 s2 256 on 28x28 344.5 -> 335.5 and 345 -> 335, ResNeXt-50's
    // 1x1 s2 321.5 -> 316).
    // Weights of kPlaneWeights floats take it too (8 threads, capped at
    // AVX2, in the network, one binary switching in turn, per-layer medians
    // of 16 rounds, us: ResNet-50's 1x1 s2 256 -> 512 on 28x28 301.5 -> 278
    // and 512 -> 256 on 28x28 251.5 -> 234, each round faster; ResNeXt-50's
    // 512 -> 256 -13 to -18.5 each and its 1x1 s2 -17.5).
    const bool gathered_tail = !in_place_now && !share && !steals && K <= kUnitWholeK;
    // On planes of whole panels, so do weights from kTailWeights floats
    // (8 threads, capped at AVX2, in the network, one binary switching in
    // turn, 10 rounds, us: ResNet-50's 512 -> 128 on 28x28 -5.5 to -6 each,
    // 7-8 of 10 faster, DenseNet-121's 256-480 -> 128 on 28x28 -2.5 to -7,
    // 7-10 of 10). With a last panel of one position they lost (Inception-
    // v3's 768 -> 128 and 160 on 17x17 +0.5 to +3.5), and so did lighter
    // weights (RegNetX-400MF's 64 -> 64 on 28x28 19 -> 23, 8 rounds).
    const int64_t tail_floats = positions % kCols == 0 ? kTailWeights : kPlaneWeights;
    const bool tail_weights = !share && int64_t(K) * geo.out_per_group >= tail_floats;
    if (!major && ((in_place_now && !compacting) || gathered_tail) && tail_weights && geo.group == 1 && !fold &&
        !planes && jobs > 1 && units >= threads && rem > 0 && 2 * rem <= threads) {
        const int last_chunk = oc_tiles - (chunks - 1) * chunk;
        tail_split = int(std::min<int64_t>(threads / rem, last_chunk / kTailTiles));
        const int64_t most = heavy_weights ? std::max(8 * int64_t(threads), units + threads) : 8 * int64_t(threads);
        if (tail_split >= 2 && units + rem * (tail_split - 1) <= most) {
            tail_units = rem;
            units += rem * (tail_split - 1);
            if (!gathered_tail) jobs = units;
        } else {
            tail_split = 1;
        }
    }
    if (units > INT32_MAX) throw std::bad_alloc();
    const int64_t spans = planes ? (tiles + plane_span_count - 1) / plane_span_count : 1;
    const int32_t table = in_place_now ? 0 : int32_t(spans * 2 * tap_count * kEntry);
    // Shared panels hold every reduction index already.
    const bool whole = in_place_now ? K <= kInPlaceWholeK
                                    : !planes && K <= kUnitWholeK;
    const int block = share || whole                         ? K
                      : plane_share                           ? kSharedPlaneBlock
                      : planes && jobs == 1 && !in_place_now ? kPlaneBlock
                                                              : kBlock;
    // A last panel of one position: its sums wait in 8 floats a channel tile.
    const bool single = positions % kCols == 1;
    const int64_t single_at = kTileFloats + (share || queue ? 0 : spans * block * kCols);
    int64_t column_of_queue = -1;
    // Shared panels: a unit of every eighth channel tile takes that panel
    // for eight tiles.
    const int64_t column = single_at + (single ? int64_t(share || steals ? 8 : chunk) * 8 : 0);
    const int64_t scratch = column + (fold || (planes && single) ? block : 0);
    const int part = gathers_shared ? kBlock : 0;
    const int parts = gathers_shared ? (K + part - 1) / part : 0;
    // On the pool, units of one position tile copy their positions band by
    // band: the dense planes, copied a channel a range, were read by every
    // thread from the others' caches (8 threads, us: RegNetX's 32 -> 32 on
    // 112x112 48-51 -> 34-38, ResNet-18's 64 -> 128 on 56x56 47-52 -> 37-41).
    // One thread keeps the planes (bands lost, 32 -> 64 on 56x56 51-55 ->
    // 60-62).
    const bool bands = compacting && !share && !planes && jobs > 1 && !major;
    const int64_t tiles_a_band = std::max<int64_t>(1, std::min(tiles, kBandFloats / (int64_t(geo.in_per_group) * kCols)));
    const int64_t pitch_of_band = tiles_a_band * kCols + kCols;
    const int64_t band_start = (scratch + 15) & ~int64_t(15);
    if (compacting && !bands) {
        const int64_t copies = int64_t(p.images) * geo.group * geo.in_per_group;
        // The copies of chunk-major units go in one range a thread: in four
        // a thread they ended some 2.5 us after a thread's share of them (8
        // threads, capped at AVX2, in the network, a timer per range; one
        // range a thread against four, both in turn call by call in one
        // process, paired medians of 38 pairs, us: ResNeXt-50's 512 -> 1024
        // on 14x14 -4.4 / -5.1 / -3.5, 31-37 of 38 faster, its 1024 -> 2048
        // on 7x7 -3.1 / -1.5 / -1.6; ResNet-50's -4.4 / -4.7 / -7.0 and -1.3
        // / -1.6 / +0.2; two a thread -1.3 and -4.2 on 14x14).
        const int64_t per_thread = major ? 1 : 4;
        compact_job.init(int32_t(copies),
                         int32_t(std::min<int64_t>(copies, jobs > 1 ? per_thread * int64_t(threads) : 1)), 0);
    } else {
        compact_job.params.clear();
    }
    // Bands in more ranges than threads, where a thread's second range would
    // give it more units than an even share, go in one range a thread
    // (8 threads, capped at AVX2, in the network, one binary switching in
    // turn, per-layer medians of 8 rounds, us: RegNetX's 32 -> 64 on 56x56,
    // 12 ranges of 4-5 tiles, 19 -> 14; ResNet-18's 64 -> 128 on 56x56, 32
    // ranges of 1-2 tiles, 36.5 -> 33.5).
    if (bands && jobs > threads &&
        (jobs + threads - 1) / threads * ((units + jobs - 1) / jobs) > (units + threads - 1) / threads)
        jobs = threads;
    if (units > 0) {
        init_longer_first(job, units, jobs);
        if (gathers_shared) {
            const int64_t input_units = base * parts;
            input_job.init(int32_t(input_units), int32_t(std::min<int64_t>(input_units, 4 * int64_t(threads))), 0);
        } else {
            input_job.params.clear();
        }
        const size_t ranges = std::max(job.params.size(), input_job.params.size());
        table_floats = table > 0 && !queue ? uint64_t(table) * ranges : 0;
        // The shared inputs, then each range's scratch, in whole 64-byte lines.
        shared_floats = gathers_shared ? (uint64_t(base) * per_panel + 15) & ~uint64_t(15) : 0;
        queue_sums_at = int64_t(shared_floats);
        if (queue) shared_floats += (uint64_t(base / tiles) * oc_tiles * 8 + 15) & ~uint64_t(15);
        if (queue && single) {
            column_of_queue = int64_t(shared_floats);
            shared_floats += (uint64_t(base / tiles) * K + 15) & ~uint64_t(15);
        }
        range_floats = (uint64_t(scratch) + 15) & ~uint64_t(15);
        if (bands) range_floats = uint64_t(band_start + int64_t(geo.in_per_group) * pitch_of_band + 15) & ~uint64_t(15);
    } else {
        job.params.clear();
        input_job.params.clear();
        shared_floats = range_floats = table_floats = 0;
    }
    // Groups on units of one tile take the tiles of a group one after the
    // other, the tap tables of every tile made here once; so do 1x1 kernels
    // that gather, whose short panels paid for a table each, and kernels of
    // several taps and one group on the pool, whose units each made the
    // table of their tile: 0.7-3.2 of 50-65 kcycles a unit (8 threads,
    // capped at AVX2, a timer per unit on Inception-v3's 5x5 48 -> 64 on
    // 35x35).
    const int64_t all_tables = tiles * table;
    const bool pool_taps = tap_count > 1 && geo.group == 1 && jobs > 1;
    const bool by_group = (geo.group > 1 || tap_count == 1 || pool_taps) && !share && !planes && table > 0 &&
                          units > 0 && all_tables <= (pool_taps ? kPoolTapEntries : kGroupTapEntries);
    // Each tile's window elements, where the panels are gathered.
    std::vector<TapRange> ranges_of_tiles;
    if (!in_place_now && units > 0) {
        ranges_of_tiles.resize(size_t(tiles));
        for (int64_t i = 0; i < tiles; ++i)
            ranges_of_tiles[size_t(i)] =
                tap_range(geo, p, i * kCols, int(std::min<int64_t>(kCols, positions - i * kCols)));
    }
    // The queue's gathers take any tile's table, one span's a tile.
    queued = queue && units > 0;
    const bool tables_of_tiles = by_group || queued;
    const int32_t per_tile = by_group ? table : 2 * tap_count * kEntry;
    std::vector<int32_t> taps_of_tiles(tables_of_tiles ? size_t(tiles) * size_t(per_tile) : 0);
    std::vector<PanelReads> reads_of_tiles(tables_of_tiles ? size_t(tiles) : 0);
    for (int64_t i = 0; i < int64_t(reads_of_tiles.size()); ++i)
        reads_of_tiles[size_t(i)] = panel_taps(taps_of_tiles.data() + i * per_tile, geo, p, i * kCols,
                                               int(std::min<int64_t>(kCols, positions - i * kCols)),
                                               ranges_of_tiles[size_t(i)]);
    // Bands take the tiles of a group one after the other.
    group_major = by_group || bands;
    compact_bands = bands;
    band_tiles = int(tiles_a_band);
    band_pitch = pitch_of_band;
    band_at = band_start;
    tile_table = per_tile;
    tile_taps = std::move(taps_of_tiles);
    tile_reads = std::move(reads_of_tiles);
    tile_ranges = std::move(ranges_of_tiles);
    queue_blocks = queued ? (K + kSharedPlaneBlock - 1) / kSharedPlaneBlock : 0;
    queue_groups = queued ? (oc_tiles + kItemTiles - 1) / kItemTiles : 0;
    queue_panels = queued ? base : 0;
    queue_count = queued ? base / tiles * queue_blocks * queue_groups : 0;
    if (queue_panels * parts > part_room) {
        part_states = std::make_unique<std::atomic<int>[]>(size_t(queue_panels * parts));
        part_room = queue_panels * parts;
    }
    if (queue_count > item_room) {
        item_done = std::make_unique<std::atomic<uint32_t>[]>(size_t(queue_count));
        item_room = queue_count;
    }
    shared = share && units > 0 && !queued;
    shared_span = span_tiles;
    plane_spans = int(plane_span_count);
    panel_block = block;
    tile_steals = steals && units > 0 && !planes && !queued && block == K;
    single_sums = single ? single_at : -1;
    queue_column_at = queued ? column_of_queue : -1;
    fold_last = fold;
    tail_parts = tail_split;
    tail_from = tail_units > 0 ? int(units - tail_units * tail_split) : INT_MAX;
    column_at = column;
    input_part = part;
    input_parts = parts;
    tap_table_size = table;
    direct = in_place_now;
    pos_tiles = int(tiles);
    pool_threads = threads;
    oc_chunk = chunk;
    oc_chunks = chunks;
    chunk_major = major;
    cached = p;
    split_valid = true;
}

void PanelProductAVX2::compute(float* out, const float* in, const Planes& planes,
                               const std::weak_ptr<TovraInstance>& instance, const ActivationNormal* normal,
                               const ActivationWithPos* pos) {
    out_data = out;
    in_data = in;
    act_normal = normal;
    act_pos = pos;
    act_clamps = normal && !pos && normal->clamp_bounds(clamp_lower, clamp_upper);
    if (lanes_form && lane_weights && lanes_setup(planes, instance)) {
        if (lane_job.params.empty()) return;
        const std::shared_ptr<float> held =
            layer_scratch(instance, lane_range_floats * lane_job.params.size(), own_scratch, own_scratch_floats);
        ranges_scratch = held.get();
        run_ranges<PanelProductAVX2, &PanelProductAVX2::run_lanes>(instance, int(lane_job.params.size()), this);
        tiles_reported = output_tiles != nullptr;
        return;
    }
    // Planes the lanes form does not suit: panels from its weights.
    if (!weights && lane_weights) panels_from_form();
    // A strided 1x1 reads dense planes of the positions it takes.
    Planes q = planes;
    bool compact = false;
    // On the pool, so do strided 1x1 of more outputs under heavy weights on
    // planes of 5 to 16 panels: each range then takes one chunk of channel
    // tiles (chunk_major, its weights kept in its core) over every panel of
    // the copies, fetching the next panel's rows as the products run, where
    // each range gathered one panel's strided lines for two chunks' weights
    // from beyond L2 (8 threads, capped at AVX2, in the network, both forms
    // in turn inference by inference in one process, medians of 52 each,
    // kcycles: ResNet-50's 512 -> 1024 on 14x14 759.8 -> 655.2 and 742.4 ->
    // 651.1). Lighter weights lost so (ResNet-18's 128 -> 256 on 14x14 90 ->
    // 102.7, RegNetX's 64 -> 160 47.9 -> 64.2). Planes of 4 panels too
    // (the same way, medians of 40 each in 9 processes, kcycles: ResNeXt-
    // 50's 1024 -> 2048 on 7x7 700-718 -> 630-694, each faster; ResNet-50's
    // 689-700 -> 679-701 in 6, 5 faster). One thread takes them on planes
    // of more than kPlaneTiles panels, in fewer chunks (setup).
    const int64_t out_positions = int64_t(planes.out_h) * planes.out_w;
    const bool chunked = dense_plane(out_positions) &&
                         (pool_thread_count(instance) > 1 || out_positions > int64_t(kPlaneTiles) * kCols);
    if (subsample || chunked) {
        int64_t pitch = (int64_t(planes.out_h) * planes.out_w + 15) & ~int64_t(15);
        // Planes a multiple of 4 KiB apart would fall into few cache sets.
        if (pitch % 1024 == 0) pitch += 16;
        const int64_t floats = int64_t(planes.images) * geo.group * geo.in_per_group * pitch;
        // One thread copies them too: gathering in place won in the kernel
        // bench but lost in the network (RegNetX's 32 -> 32 on 112x112,
        // 1 thread, least of 3 interleaved rounds, 181 -> 202 us, 32 -> 64
        // on 56x56 66 -> 75).
        compact = floats > 0 && floats <= kCompactFloats;
        if (compact) {
            q.in_h = planes.out_h;
            q.in_w = planes.out_w;
            q.in_channel = pitch;
            q.in_image = int64_t(geo.group) * geo.in_per_group * pitch;
            compact_pitch = pitch;
            compact_floats = (uint64_t(floats) + 15) & ~uint64_t(15);
        }
    }
    if (compact != compacting || (chunked && compact) != dense_chunks) split_valid = false;
    compacting = compact;
    dense_chunks = chunked && compact;
    if (!compacting) compact_floats = 0;
    source = planes;
    setup(q, instance);
    if (compact_bands) compact_floats = 0;
    if (job.params.empty()) return;
    // On the pool, 1x1 panels on planes of whole lines add the chain's skip
    // (and the clamp after it) to each tile as its last sums go out, where
    // the chain walked the finished output again (8 threads, capped at AVX2,
    // in the network, one binary switching in turn, per-layer medians, the
    // conv and its walk, us: ResNet-50's 1x1 s2 256 -> 512 on 28x28 320 ->
    // 293.5, ResNeXt-50's 315.5 -> 291, FCN-ResNet50's 320 -> 295,
    // ResNet-18's 64 -> 128 57 -> 45). Tiles of planes whose rows are no
    // whole lines share the lines of the skip and the targets with the
    // tiles of other threads (ResNet-50's 512 -> 1024 on 14x14 315.5 ->
    // 351.5); without the next tile's lines fetched ahead 28x28 lost too
    // (320 -> 397.5). One thread keeps the walk (ResNet-50's 28x28 1807 ->
    // 1779, the inference even).
    // Dense copies in chunks of channel tiles take it whatever their last
    // panel: each range owns its chunk's rows, so the lines it reads and
    // stores are its own but at the chunk's two ends (8 threads, capped at
    // AVX2, in the network, both forms in turn call by call in one process,
    // the layer and its walk, paired medians of 38 pairs, us: ResNeXt-50's
    // 512 -> 1024 on 14x14 -5.2 / -11.5 / -9.7, 31-33 of 38 faster, its
    // 1024 -> 2048 on 7x7 -2.3 / -1.1 / -2.9, 24-28 of 38; ResNet-50's -6.9
    // / -8.2 / -4.4 and -2.9 / -1.0 / -1.4). Storing the sums within the
    // tiles' products costs the ranges some 15-20 us, since the walk's
    // streams are spread over them; a walk of each range's own rows at its
    // end lost (+9.5 and +19.4 on 14x14: all ranges reach it at once).
    const bool adds = output_residual && !normal && !pos && job.params.size() > 1 &&
                      (residual_plane(int64_t(planes.out_h) * planes.out_w) || (chunk_major && compacting));
    const ScopedResidual residual_held(residual, adds ? output_residual : nullptr);
    residual_applied = adds;
    const std::shared_ptr<float> held =
        layer_scratch(instance, compact_floats + shared_floats + range_floats * job.params.size() + table_floats,
                      own_scratch, own_scratch_floats);
    shared_inputs = held.get() + compact_floats;
    ranges_scratch = shared_inputs + shared_floats;
    // 64-byte aligned: the blocks before are whole lines.
    tap_tables = table_floats ? reinterpret_cast<int32_t*>(ranges_scratch + range_floats * job.params.size()) : nullptr;
    if (compacting && !compact_bands) {
        float* dense = held.get();
        run_ranges<PanelProductAVX2, &PanelProductAVX2::run_compact>(instance, int(compact_job.params.size()), this);
        in_data = dense;
    }
    if (queued) {
        single_column = queue_column_at >= 0 && !act_pos;
        for (int64_t i = 0; i < queue_panels * input_parts; ++i)
            part_states[size_t(i)].store(0, std::memory_order_relaxed);
        if (++queue_round == 0) {
            for (int64_t i = 0; i < item_room; ++i) item_done[size_t(i)].store(0, std::memory_order_relaxed);
            queue_round = 1;
        }
        next_item.store(0, std::memory_order_relaxed);
        slots.open();
        run_ranges<PanelProductAVX2, &PanelProductAVX2::run_queue>(
            instance, int(input_job.params.size() + job.params.size()), this);
        return;
    }
    if (shared) {
        slots.open(input_job.params.size());
        run_ranges<PanelProductAVX2, &PanelProductAVX2::run_inputs>(instance, int(input_job.params.size()), this);
    }
    slots.open(job.params.size());
    if (tile_steals) range_units.open(job.params);
    run_ranges<PanelProductAVX2, &PanelProductAVX2::run>(instance, int(job.params.size()), this);
}

void PanelProductAVX2::run_queue(int range) {
    const int inputs = int(input_job.params.size());
    if (range < inputs) return run_inputs(range);
    run(range - inputs);
}

void PanelProductAVX2::gather_part(int panel, int part) {
    std::atomic<int>& state = part_states[size_t(panel) * input_parts + part];
    int unclaimed = 0;
    if (state.load(std::memory_order_relaxed) != 0 ||
        !state.compare_exchange_strong(unclaimed, 1, std::memory_order_relaxed))
        return;
    const Planes& p = cached;
    const int tile = panel % pos_tiles, g = panel / pos_tiles % geo.group, n = panel / pos_tiles / geo.group;
    const int kb = part * input_part, kc = std::min(input_part, K - kb);
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    const int32_t* taps = tile_taps.data() + int64_t(tile) * tile_table;
    if (single_column && tile + 1 == pos_tiles) {
        // The one position goes to the column, through a panel part in this
        // core's own stack.
        alignas(32) float part_panel[kBlock * kCols];
        gather_rows(part_panel, in_g, kb, kc, taps, tile_reads[size_t(tile)], geo, p, int64_t(tile) * kCols);
        float* column = shared_inputs + queue_column_at + int64_t(panel / pos_tiles) * K + kb;
        for (int k = 0; k < kc; ++k) column[k] = part_panel[k * kCols];
    } else {
        gather_shared_rows(shared_inputs + (int64_t(panel) * K + kb) * kCols, in_g, kb, kc, taps,
                           tile_reads[size_t(tile)], geo, p, int64_t(tile) * kCols);
    }
    state.store(2, std::memory_order_release);
}

void PanelProductAVX2::ready_parts(int panel0, int panel1, int part0, int part1) {
    for (int i = panel0; i < panel1; ++i)
        for (int j = part0; j < part1; ++j) gather_part(i, j);
    for (int i = panel0; i < panel1; ++i)
        for (int j = part0; j < part1; ++j) {
            const std::atomic<int>& state = part_states[size_t(i) * input_parts + j];
            while (state.load(std::memory_order_acquire) != 2) _mm_pause();
        }
}

void PanelProductAVX2::run_compact(int range) {
    const Job::PARAM& r = compact_job.params[size_t(range)];
    const Planes& p = source;
    const int channels = geo.group * geo.in_per_group;
    const int sh = geo.stride_h, sw = geo.stride_w;
    // The dense planes lie at the start of the scratch, before the shared inputs.
    float* dense = shared_inputs - compact_floats;
    for (int u = r.begin; u < r.end; ++u) {
        const int n = u / channels, c = u % channels;
        const float* plane = in_data + n * p.in_image + c * p.in_channel;
        float* to = dense + int64_t(u) * compact_pitch;
        for (int y = 0; y < p.out_h; ++y, to += p.out_w) {
            const int64_t iy = int64_t(y) * sh;
            subsample_row(to, iy < p.in_h ? plane + iy * p.in_w : nullptr, 0, p.out_w, sw, p.in_w);
        }
    }
}

void PanelProductAVX2::copy_band(float* band, int n, int g, int t0, int t1) const {
    const Planes& p = source;
    const int64_t q0 = int64_t(t0) * kCols, q1 = std::min(int64_t(p.out_h) * p.out_w, int64_t(t1) * kCols);
    const float* image = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    for (int c = 0; c < geo.in_per_group; ++c) {
        const float* plane = image + c * p.in_channel;
        float* to = band + c * band_pitch;
        for (int64_t q = q0; q < q1;) {
            const int64_t y = q / p.out_w, iy = y * geo.stride_h;
            const int x0 = int(q % p.out_w), x1 = int(std::min<int64_t>(p.out_w, x0 + (q1 - q)));
            subsample_row(to + (q - q0), iy < p.in_h ? plane + iy * p.in_w : nullptr, x0, x1, geo.stride_w, p.in_w);
            q += x1 - x0;
        }
    }
}

void PanelProductAVX2::run_inputs(int range) {
    const Job::PARAM& r = input_job.params[size_t(range)];
    if (queued) {
        // Parts in the order (part, panel): the items take a block of every
        // panel at a time.
        for (int u = r.begin; u < r.end; ++u) gather_part(int(u % queue_panels), int(u / queue_panels));
        return;
    }
    const int slot = input_job.params.size() > 1 ? slots.slot() : 0;
    int32_t* taps = tap_tables + int64_t(slot) * tap_table_size;
    const Planes& p = cached;
    int built = -1;
    PanelReads reads;
    for (int u = r.begin; u < r.end; ++u) {
        const int part = u % input_parts, panel = u / input_parts;
        // Panels in the order of the units: (image, group, position tile).
        const int tile = panel % pos_tiles, g = panel / pos_tiles % geo.group, n = panel / pos_tiles / geo.group;
        const int64_t p0 = int64_t(tile) * kCols;
        if (panel != built) {
            const int valid = int(std::min<int64_t>(kCols, int64_t(p.out_h) * p.out_w - p0));
            reads = panel_taps(taps, geo, p, p0, valid, tile_ranges[size_t(tile)]);
            built = panel;
        }
        const int kb = part * input_part, kc = std::min(input_part, K - kb);
        const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
        gather_rows(shared_inputs + (int64_t(panel) * K + kb) * kCols, in_g, kb, kc, taps, reads, geo, p, p0);
    }
}

void PanelProductAVX2::run(int range) {
    const Job::PARAM& r = job.params[size_t(range)];
    const int slot = job.params.size() > 1 ? slots.slot() : 0;
    int32_t* taps = tap_tables ? tap_tables + int64_t(slot) * tap_table_size : nullptr;
    float* scratch = ranges_scratch + uint64_t(slot) * range_floats;
    if (tile_steals) return stealing_run(range, scratch, taps);
    if (queued) return queue_items(scratch);
    if (plane_spans > 0) {
        for (int u = r.begin; u < r.end; ++u) plane_unit(u, scratch, taps);
        return;
    }
    if (shared) {
        for (int u = r.begin; u < r.end; ++u) shared_unit(u, scratch);
        return;
    }
    int built = -1;
    PanelReads reads;
    if (!compact_bands) {
        int held = -1;
        // The unit this thread likely takes next: the range's next, else the
        // first of the range as many ranges on as the pool has other threads
        // (they are handed out in order).
        const int64_t after = r.end + int64_t(pool_threads - 1) * (r.end - r.begin);
        const int later = after < job.params.back().end ? int(after) : -1;
        for (int u = r.begin; u < r.end; ++u)
            unit(u, scratch, taps, reads, built, nullptr, 0, &held, u + 1 < r.end ? u + 1 : later);
        return;
    }
    // Units of (image, group, position tile, channel chunk); the band ends
    // with the range.
    float* band = scratch + band_at;
    const auto plane_of = [&](int u) { return u / oc_chunks / pos_tiles; };
    const int last_plane = plane_of(r.end - 1), last_tile = (r.end - 1) / oc_chunks % pos_tiles;
    int held = -1, t0 = 0, t1 = 0;
    for (int u = r.begin; u < r.end; ++u) {
        const int plane = plane_of(u), tile = u / oc_chunks % pos_tiles;
        if (plane != held || tile >= t1) {
            held = plane;
            t0 = tile;
            t1 = std::min(pos_tiles, tile + band_tiles);
            if (plane == last_plane) t1 = std::min(t1, last_tile + 1);
            copy_band(band, plane / geo.group, plane % geo.group, t0, t1);
        }
        unit(u, scratch, taps, reads, built, band, int64_t(t0) * kCols);
    }
}

void PanelProductAVX2::shared_unit(int u, float* scratch) {
    const Planes& p = cached;
    // Units of (image, group, span, channel tile).
    const int spans = (pos_tiles + shared_span - 1) / shared_span;
    const int t = u % oc_tiles, span = u / oc_tiles % spans;
    const int g = u / oc_tiles / spans % geo.group, n = u / oc_tiles / spans / geo.group;
    const int i0 = span * shared_span, i1 = std::min(pos_tiles, i0 + shared_span);
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    const float* panels = shared_inputs + (int64_t(n) * geo.group + g) * pos_tiles * K * kCols;
    // A plane's last panel of one position goes to the lanes form, eight
    // channel tiles at a time: one tile alone would spend 16 positions'
    // products on it.
    const bool single = single_sums >= 0 && !act_pos && i1 == pos_tiles;
    const int full = single ? i1 - 1 : i1;
    for (int i = i0; i < full; ++i) {
        const int64_t p0 = int64_t(i) * kCols;
        // The tile after this one: this tile's next panel, else the next
        // tile's first of the span.
        const float* next = i + 1 < full     ? out_g + int64_t(t) * kRows * p.out_channel + p0 + kCols
                            : t + 1 < oc_tiles ? out_g + int64_t(t + 1) * kRows * p.out_channel + int64_t(i0) * kCols
                                             : nullptr;
        tile_product(scratch, g, t, out_g, panels + int64_t(i) * K * kCols, kCols, 0, K, true, true, p0,
                     int(std::min<int64_t>(kCols, positions - p0)), n, next, tile_ranges[size_t(i)]);
    }
    if (single && t % 8 == 0)
        single_product(scratch + single_sums, g, t, std::min(oc_tiles, t + 8), out_g,
                       panels + int64_t(full) * K * kCols, kCols, 0, K, true, true, int64_t(full) * kCols);
}

void PanelProductAVX2::stealing_run(int range, float* scratch, int32_t* taps) {
    const int64_t positions = int64_t(cached.out_h) * cached.out_w;
    // A last panel of one position: up to 8 tiles at a time, which its
    // products take together.
    const auto lone = [&](int u) { return positions - int64_t(u / oc_tiles % pos_tiles) * kCols == 1; };
    // The panel whose gather is in scratch.
    int held = -1, built = -1;
    PanelReads reads;
    // A take from another range's back may hold more of the last panel's
    // tiles than the 8 whose sums the scratch keeps: they go 8 at a time.
    const auto run_units = [&](int u0, int u1) {
        const int panel = u0 / oc_tiles;
        const int step = lone(u0) ? 8 : u1 - u0;
        for (int u = u0; u < u1; u += step) {
            unit_tile(panel / pos_tiles, 0, panel % pos_tiles, u % oc_tiles, u % oc_tiles + std::min(step, u1 - u),
                      scratch, taps, reads, built, nullptr, 0, false, panel == held);
            held = panel;
        }
    };
    // Eight channel tiles a claim: each claim's locked exchange waited for the
    // stores of the tile before it (8 threads, capped at AVX2, in the
    // network, paired, Inception-v3's 1x7 and 7x1 layers on 17x17: one tile
    // to two 6-10.5 us faster each, 20 rounds; two to four 6.5-8.5, 16
    // rounds; four to eight -1 to -3.5 each, its 5x5 on 35x35 -1.5 to -7,
    // the inference -0.065 ms, 17 of 24 faster; sixteen lost to eight,
    // +0.088 ms, 4 of 16).
    range_units.run_and_take(size_t(range), oc_tiles, held, lone, run_units, 8);
}

void PanelProductAVX2::unit_place(int u, int& n, int& g, int& tile, int& t0, int& t1) const {
    // Units of (image, position tile, group, channel chunk): the groups of
    // one tile follow each other and share its tap table; or, group_major,
    // of (image, group, position tile, channel chunk); or, chunk_major, of
    // (chunk, image, position tile), the chunks' tiles as even as they
    // come. From tail_from on, the units' pieces one after the other.
    const bool piece = u >= tail_from;
    int part = 0;
    if (piece) {
        part = (u - tail_from) % tail_parts;
        u = tail_from + (u - tail_from) / tail_parts;
    }
    if (chunk_major) {
        const int c = u / pos_tiles / cached.images;
        tile = u % pos_tiles;
        n = u / pos_tiles % cached.images;
        g = 0;
        t0 = int(int64_t(oc_tiles) * c / oc_chunks);
        t1 = int(int64_t(oc_tiles) * (c + 1) / oc_chunks);
        return;
    }
    const int chunk_index = u % oc_chunks;
    int rest = u / oc_chunks;
    // With fold_last a plane has one unit tile fewer: the last is taken
    // with the one before it.
    const int tiles_of_units = pos_tiles - (fold_last ? 1 : 0);
    const int inner = group_major ? tiles_of_units : geo.group, outer = group_major ? geo.group : tiles_of_units;
    const int first = rest % inner;
    rest /= inner;
    const int second = rest % outer;
    n = rest / outer;
    g = group_major ? second : first;
    tile = group_major ? first : second;
    t0 = chunk_index * oc_chunk;
    t1 = std::min(oc_tiles, t0 + oc_chunk);
    if (piece) {
        const int c0 = t0, count = t1 - t0;
        t0 = c0 + int(int64_t(count) * part / tail_parts);
        t1 = c0 + int(int64_t(count) * (part + 1) / tail_parts);
    }
}

void PanelProductAVX2::unit(int u, float* scratch, int32_t* taps, PanelReads& reads, int& built, const float* band,
                            int64_t band_q0, int* held, int next) {
    int n, g, tile, t0, t1;
    unit_place(u, n, g, tile, t0, t1);
    const bool takes_last = fold_last && tile + 2 == pos_tiles;
    // On the pool, a unit that copies a whole panel read in place fetches
    // the input of the panel its thread likely copies next into L2 as its
    // products run, where each copy waited on rows the layer before left in
    // other cores' caches (a per-range timer on ResNeXt-50's 1024 -> 512 on
    // 14x14, 8 threads: 95-115 of 700-750 kcycles copying; with the fetch
    // 55-75 of 690-715). A panel of the same tile is in the core already.
    // 8 threads, capped at AVX2, in the network, one binary switching in
    // turn, per-layer medians of 30 rounds, us: ResNet-50's 1024 -> 256 on
    // 14x14 159-161 -> 149-151 each, 256 -> 64 on 56x56 169.5 -> 152-152.5,
    // ResNeXt-50's 1024 -> 512 288-291.5 -> 276.5-278.5, 256 -> 128 on
    // 56x56 287.5-292.5 -> 275.5-279, DenseNet-121's transitions 306 -> 281
    // and 301 -> 279.5 (14 rounds).
    const float* next_panel = nullptr;
    if (direct && !compacting && !band && pool_threads > 1 && panel_block == K && t1 - t0 >= 2 && next >= 0) {
        int vn, vg, vt, v0, v1;
        unit_place(next, vn, vg, vt, v0, v1);
        if ((vn != n || vg != g || vt != tile) && int64_t(vt + 1) * kCols <= int64_t(cached.out_h) * cached.out_w)
            next_panel = in_data + vn * cached.in_image + int64_t(vg) * geo.in_per_group * cached.in_channel +
                         int64_t(vt) * kCols;
    }
    // A position-dependent activation takes the last tile on its own.
    const bool one = takes_last && !act_pos;
    if (takes_last && act_pos) {
        unit_tile(n, g, tile, t0, t1, scratch, taps, reads, built, band, band_q0, false);
        unit_tile(n, g, tile + 1, t0, t1, scratch, taps, reads, built, band, band_q0, false);
        if (held) *held = -1;
        return;
    }
    // A gathered panel of the whole reduction serves the range's next unit
    // of the same position tile (the next channel chunk) as it is, where
    // each chunk gathered it again (8 threads, capped at AVX2, in the
    // network, one binary switching in turn, per-layer medians, us:
    // ResNet-50's 3x3 s2 256 on 28x28 366.5 -> 344 and 354 -> 336.5, its
    // 1x1 s2 512 -> 1024 330 -> 320 and 325.5 -> 314.5, ResNeXt-50's 313 ->
    // 303.5).
    const int panel = (n * geo.group + g) * pos_tiles + tile;
    const bool kept = held && !direct && panel_block == K;
    unit_tile(n, g, tile, t0, t1, scratch, taps, reads, built, band, band_q0, one, kept && *held == panel,
              next_panel);
    if (held) *held = kept ? panel : -1;
}

void PanelProductAVX2::unit_tile(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps,
                                 PanelReads& reads, int& built, const float* band, int64_t band_q0, bool one,
                                 bool gathered, const float* next_panel) {
    float* tile_buf = scratch;
    float* panel = scratch + kTileFloats;
    const Planes& p = cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int64_t p0 = int64_t(tile) * kCols;
    const int valid = int(std::min<int64_t>(kCols, positions - p0));
    const __m256i m0 = lanes8(valid), m1 = lanes8(valid - 8);
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    if (!direct && group_major) {
        taps = tile_taps.data() + int64_t(tile) * tile_table;
        reads = tile_reads[size_t(tile)];
    } else if (!direct && built != tile) {
        reads = panel_taps(taps, geo, p, p0, valid, tile_ranges[size_t(tile)]);
        built = tile;
    }
    // A 1x1 kernel without pads gathers one input per position, each in a
    // line of its own in every channel: the next panel's lines are fetched
    // into L2 while the products of this one run, spread over its tiles.
    // Its output lines too, so that their stores find them in the core.
    // A job of one range fetches nothing: there the fetches waited on
    // memory in place of the products (1 thread, kernel bench, us: RegNetX's
    // 1x1 s2 64 -> 160 on 28x28 57-60 -> 51-52, 160 -> 400 on 14x14 83-84 ->
    // 72-74; in the network even, 66-72 -> 65-67 and 90-100 -> 87-90).
    int64_t ahead[kCols], out_ahead[2];
    int ahead_lines = 0, out_lines = 0;
    if (!direct && job.params.size() > 1 && oc_chunks == 1 && tap_count == 1 && geo.pad_top == 0 && geo.pad_left == 0 &&
        p0 + kCols < positions) {
        const int64_t q1 = p0 + kCols, n1 = std::min<int64_t>(kCols, positions - q1);
        ahead_lines = next_panel_lines(ahead, q1, n1, geo, p);
        out_ahead[out_lines++] = q1;
        if (n1 > 1) out_ahead[out_lines++] = q1 + n1 - 1;
    }
    // On the pool too, where a 14x14 plane's last panel of 4 positions took
    // a whole tile's products for each of its channel tiles (8 threads,
    // capped at AVX2, in the network, one binary switching in turn,
    // per-layer medians of 10-14 rounds, us: ResNet-50's 1024 -> 256 with
    // ReLU 159.5-162.5 -> 156-159.5 and 171-174.5 -> 167.5-172, paired -1 to
    // -6 each; its 1x1 s2 512 -> 1024 on 14x14 and DenseNet-121's 14x14
    // layers even).
    if (direct && valid > 1 && valid <= 4 && panel_block == K && !act_pos && !one) {
        const int64_t pitch = band ? band_pitch : p.in_channel;
        const float* from = band ? band + (p0 - band_q0) : in_g + p0;
        const int64_t tile_floats = int64_t(K) * kRows;
        few_product(out_g + p0, p.out_channel, geo.out_per_group,
                    weights.get() + (int64_t(g) * oc_tiles + t0) * tile_floats, tile_floats,
                    bias ? bias.get() + (int64_t(g) * oc_tiles + t0) * kRows : nullptr, t0, t1, from, pitch, K, valid,
                    act_normal);
        if (residual)
            add_residual(out_g + int64_t(t0) * kRows * p.out_channel + p0,
                         std::min(t1 * kRows, geo.out_per_group) - t0 * kRows, p.out_channel, valid);
        return;
    }
    // In place on one thread, the first channel tile's products fetch the
    // next panel's rows into L2, a row an index, so that its copy does not
    // wait on the input beyond L2 (kernel bench, least CPU time of 4
    // interleaved rounds, us: DenseNet-121's 480 -> 128 on 28x28 1219 ->
    // 1102, MobileNetV2's 144 -> 32 on 28x28 106.6 -> 97.9; in the network,
    // least of 10, its 28x28 and 14x14 projections 3-4% faster).
    // So do a chunk's units over dense copies, which other cores wrote.
    const bool rows_ahead =
        ((direct && !compacting && job.params.size() == 1) || (chunk_major && compacting)) && p0 + kCols < positions;
    // Grouped panels on one thread: the first channel tile of each of a
    // group's position tiles fetches a share of the next group's input planes
    // into L2, a line an index. A network's layer before leaves them beyond
    // L2, where the gathers waited on them (ResNeXt-50's 3x3 s2 1024 on
    // 14x14 g32 with the caches as its 1x1 before leaves them: kernel bench
    // 608-730 -> 532-622 us). Every channel tile's products fetch a share of
    // the next group's weights too, a line every few indices: in a network
    // they come from memory, and the first position tile of each group
    // waited on them (that layer in the network, per-layer medians of 60
    // rounds in turn in one process, both orders: 530 -> 509 and 588 ->
    // 551 us; fetched densely, by the second channel tile alone, it lost).
    const float* group_ahead = nullptr;
    int group_lines = 0;
    const float* weights_ahead = nullptr;
    int64_t weight_lines = 0;
    int weight_shares = 0;
    if (!direct && group_major && geo.group > 1 && job.params.size() == 1 && valid > 1 &&
        (g + 1 < geo.group || n + 1 < p.images)) {
        const float* next_in = g + 1 < geo.group ? in_g + int64_t(geo.in_per_group) * p.in_channel
                                                 : in_data + (n + 1) * p.in_image;
        const int64_t span = int64_t(geo.in_per_group - 1) * p.in_channel + int64_t(p.in_h) * p.in_w;
        const int64_t lines = (span + 15) / 16;
        // The plane's last panel of one position takes no tile products.
        const int sharing = pos_tiles - (single_sums >= 0 ? 1 : 0);
        const int64_t l0 = lines * tile / sharing, l1 = lines * (tile + 1) / sharing;
        group_ahead = next_in + 16 * l0;
        group_lines = int(l1 - l0);
        const int64_t group_floats = int64_t(oc_tiles) * K * kRows;
        weights_ahead = weights.get() + (g + 1 < geo.group ? (g + 1) * group_floats : 0);
        weight_lines = (group_floats + 15) / 16;
        weight_shares = sharing * (t1 - t0);
    }
    const int64_t steps = int64_t((K + panel_block - 1) / panel_block) * (t1 - t0);
    PlaneFetches fetches(ahead, ahead_lines, in_g, geo.in_per_group, p.in_channel, out_ahead, out_lines, out_g,
                         geo.out_per_group, p.out_channel, steps);
    const int last_block = (K - 1) / panel_block * panel_block;
    // The first channel tile of a copied panel reads the rows in place and
    // stores them for the others as its products run, where the copy went
    // first (8 threads, capped at AVX2, in the network, one binary
    // switching in turn, per-layer medians of 20 rounds, us: ResNeXt-50's
    // 1024 -> 512 on 14x14 291-295 -> 281-285.5 each, its 256 -> 128 on
    // 56x56 294.5-297 -> 284.5, ResNet-50's 1024 -> 256 on 14x14 162-166.5
    // -> 156.5-159, its 1024 -> 512 297 -> 278; 1 thread: MobileNetV2's
    // projections on 14x14 -2 to -4 each, MNASNet's -1.5 to -3.5). Panels
    // read in place keep that.
    const bool fuse_copy = direct && !band && !compacting;
    // On one thread a group's last 8 rows (a tile of 6 and one of 2) go as
    // two tiles of 4: the tile of 2 kept 4 sums and ran at half rate. Only
    // in groups under 64 rows, where those 8 are an eighth or more (1 thread,
    // capped at AVX2, us: MobileNetV2's 32 on 28x28 -1 to -3 a layer;
    // MNASNet's 80 on 14x14 and 1280 on 7x7 +1 to +2).
    const bool pairs = job.params.size() == 1 && !one && geo.out_per_group % kRows == 2 && geo.out_per_group < 64 &&
                       t1 == oc_tiles && t1 - t0 >= 2;
    // Read in place on one thread under weights past kPlaneWeights, which
    // each position tile reads from beyond L2 again: each channel tile's
    // products fetch the next tile's weights into L2 as they run (capped at
    // AVX2, in the network, both in turn inference by inference in one
    // process, paired medians of 22 pairs, us: ResNeXt-50's 1024 -> 1024
    // on 14x14 -44, 21 of 22 faster; its 1024 -> 512 -3 to -17, 13-17 of
    // 22; its 512 -> 1024 -2 to -16, 13-15 of 22; ResNet-50's 1024 -> 512
    // -25, 17 of 22, its 1024 -> 256 even).
    const int64_t far = direct && pool_threads == 1 && int64_t(K) * geo.out_per_group > kPlaneWeights
                            ? int64_t(K) * kRows
                            : 0;
    for (int kb = 0; kb < K; kb += panel_block) {
        const int kc = std::min(panel_block, K - kb);
        const float* b;
        int64_t ldb;
        bool fused = false;
        // Dense planes made for a strided 1x1 lie apart by a pitch that
        // spreads their rows over the cache sets: read in place.
        const int64_t pitch = band ? band_pitch : p.in_channel;
        const float* from = band ? band + kb * pitch + (p0 - band_q0) : in_g + kb * pitch + p0;
        // A job of one range reads whole panels in place too where the rows
        // start on whole lines and their pitch spreads them over every L1
        // set (not a multiple of 512 bytes), as the copy would: the copy
        // cost more than the first tile's reads from L2 (1 thread, in the
        // network, MobileNetV2's 144 -> 32 and 192 -> 32 on 28x28 76.5 ->
        // 73, 103.5 -> 98 and 104.5 -> 98 us, ResNet-50's 256 -> 64 on 56x56
        // 905 -> 867).
        const bool spread = !band && job.params.size() == 1 && pitch % 16 == 0 && pitch % 128 != 0;
        if (direct && (t1 - t0 < 2 || compacting || spread) && valid == kCols) {
            b = from;
            ldb = pitch;
        } else if (direct && fuse_copy && !one && valid == kCols) {
            b = panel;
            ldb = kCols;
            fused = true;
        } else if (direct) {
            // Copied: rows a plane apart would fall into few cache sets or
            // start inside lines, and a last, partial panel must not read
            // past its plane.
            // On the pool the layer before wrote most rows on other cores:
            // both lines of each row are fetched kCopyAhead rows before its
            // copy, which otherwise waited on them one by one (8 threads, in
            // the network, per-layer medians of 40 rounds in turn, us:
            // MNASNet-1.0's 1152 -> 192 on 7x7 131.5 -> 121, 127.5 -> 118,
            // its 1152 -> 320 161 -> 154.5; EfficientNet-B0's 1152 -> 192
            // 118.5 -> 114).
            const float* src = from;
            const int ahead = job.params.size() > 1 ? std::min(kCopyAhead, kc) : 0;
            const auto fetch_row = [](const float* row) {
                Util::prefetch_t0(row);
                Util::prefetch_t0(row + kCols - 1);
            };
            for (int k = 0; k < ahead; ++k) fetch_row(src + k * pitch);
            for (int k = 0; k < kc; ++k, src += pitch) {
                if (ahead && k + ahead < kc) fetch_row(src + int64_t(ahead) * pitch);
                _mm256_store_ps(panel + k * kCols, _mm256_maskload_ps(src, m0));
                _mm256_store_ps(panel + k * kCols + 8, _mm256_maskload_ps(src + 8, m1));
            }
            b = panel;
            ldb = kCols;
        } else {
            if (!gathered) gather_rows(panel, in_g, kb, kc, taps, reads, geo, p, p0);
            b = panel;
            ldb = kCols;
        }
        const bool first = kb == 0, last = kb == last_block;
        // The last position's inputs of the block, one after the other.
        float* column = one ? scratch + column_at : nullptr;
        if (one)
            for (int k = 0; k < kc; ++k) column[k] = from[k * pitch + kCols];
        if (valid == 1 && single_sums >= 0 && !act_pos && t1 - t0 > 1) {
            single_product(scratch + single_sums, g, t0, t1, out_g, b, ldb, kb, kc, first, last, p0);
            continue;
        }
        // Whole 6-row tiles of a direct panel (in place, or the first
        // tile's copy) or of a gathered one that sums every tap, over the
        // whole reduction, straight to the output: their ends are built
        // once for the block and product<2, kRows> runs here, not through
        // tile_product and product_rows for each tile. The first tile's copy
        // keeps tile_product: run here it was even (8 threads, in the
        // network, ResNeXt-50 9.718 -> 9.697 ms, 4 of 14).
        const bool plain = (direct || (reads.taps.lo <= 0 && reads.taps.hi >= tap_count)) && first && last && !one &&
                           !weights_ahead && !group_ahead && !residual && valid == kCols && !act_pos &&
                           (!act_normal || act_clamps);
        TileEnds ends;
        if (plain) {
            ends.first = true;
            ends.clamps = act_clamps;
            ends.lower = clamp_lower;
            ends.upper = clamp_upper;
            ends.rows = kRows;
            ends.valid = kCols;
            ends.owned = job.params.size() > 1;
            ends.fetch_each = pool_threads > 1 || int64_t(K) * geo.out_per_group > kPlaneWeights;
            ends.far = far;
            ends.rows_pitch = p.in_channel;
            if (direct && job.params.size() > 1) ends.rows_weights = kWeightsAhead;
        }
        for (int t = t0; t < t1; ++t) {
            // This product's share of the next group's weights.
            const int share = tile * (t1 - t0) + t - t0;
            const int64_t w0 = weights_ahead ? weight_lines * share / weight_shares : 0;
            const int64_t w1 = weights_ahead ? weight_lines * (share + 1) / weight_shares : 0;
            fetches.next();
            const int part = pairs && t + 2 >= t1 ? 3 + t - t1 : 0;
            const int at = part == 2 ? t - 1 : t;
            // The tile after this one: the next channel tile, the first
            // again for the next block, or the next panel's first.
            const int64_t next_row = part == 1 ? int64_t(t) * kRows + 4 : int64_t(t + 1) * kRows;
            const float* next = t + 1 < t1               ? out_g + next_row * p.out_channel + p0
                                : !last                  ? out_g + int64_t(t0) * kRows * p.out_channel + p0
                                : p0 + kCols < positions ? out_g + int64_t(t0) * kRows * p.out_channel + p0 + kCols
                                                         : nullptr;
            // This product's share of the next panel's rows: the first half
            // of the tiles fetch the line of each row's first position, the
            // others that of its last.
            const float* panel_rows = nullptr;
            int panel_count = INT_MAX;
            if (next_panel) {
                const int i = t - t0, half = (t1 - t0 + 1) / 2, last_line = i >= half ? 1 : 0;
                const int j = i - last_line * half, of = last_line ? t1 - t0 - half : half;
                const int r0 = int(int64_t(K) * j / of), r1 = int(int64_t(K) * (j + 1) / of);
                panel_rows = next_panel + last_line * (kCols - 1) + int64_t(r0) * p.in_channel;
                panel_count = r1 - r0;
            }
            const bool copies = fused && t == t0;
            if (plain && !copies && part == 0 && (t + 1) * kRows <= geo.out_per_group) {
                const int64_t row0 = int64_t(t) * kRows;
                ends.bias = bias ? bias.get() + int64_t(g) * oc_tiles * kRows + row0 : nullptr;
                ends.out = out_g + row0 * p.out_channel + p0;
                ends.rows_ahead = panel_rows            ? panel_rows
                                  : rows_ahead && t == t0 ? in_g + kb * p.in_channel + p0 + kCols
                                                          : nullptr;
                ends.rows_count = panel_count;
                product<2, kRows>(tile_buf, weights.get() + (int64_t(g) * oc_tiles + t) * K * kRows, b, ldb, kc, next,
                                  p.out_channel, ends);
                continue;
            }
            tile_product(tile_buf, g, at, out_g, copies ? from : b, copies ? pitch : ldb, kb, kc, first, last, p0,
                         valid, n, next, direct ? TapRange() : reads.taps, column,
                         one ? scratch + single_sums + 8 * (t - t0) : nullptr, far,
                         panel_rows                          ? panel_rows
                         : rows_ahead && t == t0             ? in_g + kb * p.in_channel + p0 + kCols
                         : group_ahead && t == t0 && kb == 0 ? group_ahead
                                                             : nullptr,
                         group_ahead ? 16 : p.in_channel,
                         panel_rows ? panel_count : group_ahead ? group_lines : INT_MAX,
                         weights_ahead + 16 * w0, int(w1 - w0), copies ? panel : nullptr, part);
        }
    }
}

void PanelProductAVX2::plane_unit(int u, float* scratch, int32_t* taps) {
    float* tile_buf = scratch;
    float* panels = scratch + kTileFloats;
    const Planes& p = cached;
    // Units of (image, group, span, channel chunk), each over the position
    // tiles [i0, i1) of its span.
    const int chunk_index = u % oc_chunks;
    const int span = u / oc_chunks % plane_spans;
    const int g = u / oc_chunks / plane_spans % geo.group, n = u / oc_chunks / plane_spans / geo.group;
    const int i0 = int(int64_t(pos_tiles) * span / plane_spans);
    const int i1 = int(int64_t(pos_tiles) * (span + 1) / plane_spans);
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    const int t0 = chunk_index * oc_chunk, t1 = std::min(oc_tiles, t0 + oc_chunk);
    PanelReads reads[kPlaneTiles];
    for (int i = i0; i < i1 && !direct; ++i) {
        const int64_t p0 = int64_t(i) * kCols;
        reads[i - i0] = panel_taps(taps + int64_t(i - i0) * 2 * tap_count * kEntry, geo, p, p0,
                                   int(std::min<int64_t>(kCols, positions - p0)), tile_ranges[size_t(i)]);
    }
    const int last_block = (K - 1) / panel_block * panel_block;
    // A plane's last panel of one position takes the lanes form.
    const bool single = single_sums >= 0 && !act_pos && t1 - t0 > 1 && i1 == pos_tiles;
    const int full = single ? i1 - 1 : i1;
    for (int kb = 0; kb < K; kb += panel_block) {
        const int kc = std::min(panel_block, K - kb);
        // Block kb of the span's panel i.
        const auto panel_at = [&](int i) -> const float* { return panels + int64_t(i - i0) * panel_block * kCols; };
        for (int i = i0; i < i1; ++i) {
            float* panel = panels + int64_t(i - i0) * panel_block * kCols;
            if (!direct) {
                gather_rows(panel, in_g, kb, kc, taps + int64_t(i - i0) * 2 * tap_count * kEntry, reads[i - i0], geo,
                            p, int64_t(i) * kCols);
                continue;
            }
            // In place: the rows copied, a last, partial panel not reading
            // past its plane.
            const int64_t p0 = int64_t(i) * kCols;
            const int valid = int(std::min<int64_t>(kCols, positions - p0));
            const __m256i m0 = lanes8(valid), m1 = lanes8(valid - 8);
            const float* src = in_g + kb * p.in_channel + p0;
            for (int k = 0; k < kc; ++k, src += p.in_channel) {
                _mm256_store_ps(panel + k * kCols, _mm256_maskload_ps(src, m0));
                _mm256_store_ps(panel + k * kCols + 8, _mm256_maskload_ps(src + 8, m1));
            }
        }
        // Each channel tile's block of weights serves every panel in turn;
        // a last panel of one position takes up to 8 tiles (as even as they
        // come) right after their products, their block still in the core.
        // In place, the first panel's products fetch the next tile's block
        // into L2: in a network the weights come from memory (MNASNet-1.0's
        // 7x7 layers, 1 thread, per-layer least of 12 interleaved rounds,
        // us: 1152 -> 192 332-361 -> 316-348, 192 -> 1152 317-328 ->
        // 296-314, 320 -> 1280 578 -> 555).
        const int sets = single ? (t1 - t0 + 7) / 8 : 1;
        // Without a residual the span's last whole panel sums that position
        // as well, a 13th chain in its tiles, its inputs one after the other
        // in the column, where 8 tiles side by side summed it alone (1
        // thread, kernel bench, us: 160 -> 960 on 7x7 112.5 -> 108.6, 320 ->
        // 1280 296.5 -> 289.3, 1152 -> 320 267.5 -> 263.3).
        const bool one = single && !residual && full > i0;
        float* column = one ? scratch + column_at : nullptr;
        if (one)
            for (int k = 0; k < kc; ++k) column[k] = panel_at(full)[k * kCols];
        // Whole 6-row tiles of whole panels read in place, over the whole
        // reduction, straight to the output: their ends are built once and
        // product<2, kRows> runs here, as the plain tiles of unit_tile (1
        // thread, in the network, MNASNet-1.0's 192 -> 1152 on 7x7 with ReLU
        // 171 -> 161-163 us, its 320 -> 1280 306.5 -> 297).
        const bool plain = direct && K <= panel_block && !residual && !act_pos && (!act_normal || act_clamps);
        TileEnds ends;
        if (plain) {
            ends.first = true;
            ends.clamps = act_clamps;
            ends.lower = clamp_lower;
            ends.upper = clamp_upper;
            ends.rows = kRows;
            ends.valid = kCols;
            ends.owned = job.params.size() > 1;
            ends.fetch_each = pool_threads > 1 || int64_t(K) * geo.out_per_group > kPlaneWeights;
        }
        for (int j = 0; j < sets; ++j) {
            const int s0 = t0 + (t1 - t0) * j / sets, s1 = t0 + (t1 - t0) * (j + 1) / sets;
            for (int t = s0; t < s1; ++t)
                for (int i = i0; i < full; ++i) {
                    const int64_t p0 = int64_t(i) * kCols;
                    const int valid = int(std::min<int64_t>(kCols, positions - p0));
                    const float* next = i + 1 < full ? out_g + int64_t(t) * kRows * p.out_channel + p0 + kCols
                                        : t + 1 < t1
                                            ? out_g + int64_t(t + 1) * kRows * p.out_channel + int64_t(i0) * kCols
                                            : nullptr;
                    const int64_t far = direct && i == i0 && t + 1 < t1 ? int64_t(K) * kRows : 0;
                    const bool carry = one && i + 1 == full;
                    if (plain && valid == kCols && (t + 1) * kRows <= geo.out_per_group) {
                        const int64_t row0 = int64_t(t) * kRows;
                        ends.bias = bias ? bias.get() + int64_t(g) * oc_tiles * kRows + row0 : nullptr;
                        ends.out = out_g + row0 * p.out_channel + p0;
                        ends.far = far;
                        const float* a = weights.get() + (int64_t(g) * oc_tiles + t) * K * kRows;
                        if (!carry) {
                            product<2, kRows>(tile_buf, a, panel_at(i), kCols, kc, next, p.out_channel, ends);
                            continue;
                        }
                        // As tile_product ends the carried position's sums.
                        float* sums = scratch + single_sums + 8 * (t - t0);
                        ends.one_x = column;
                        ends.one_from = ends.bias;
                        ends.one_sums = sums;
                        product<2, kRows, true>(tile_buf, a, panel_at(i), kCols, kc, next, p.out_channel, ends);
                        ends.one_x = ends.one_from = ends.one_sums = nullptr;
                        if (act_normal) act_normal->run(sums, 8);
                        for (int r = 0; r < kRows; ++r) ends.out[r * p.out_channel + kCols] = sums[r];
                        continue;
                    }
                    tile_product(tile_buf, g, t, out_g, panel_at(i), kCols, kb, kc, kb == 0, kb == last_block, p0,
                                 valid, n, next, direct ? TapRange() : reads[i - i0].taps, carry ? column : nullptr,
                                 carry ? scratch + single_sums + 8 * (t - t0) : nullptr, far);
                }
            if (single && !one)
                single_product(scratch + single_sums + 8 * (s0 - t0), g, s0, s1, out_g, panel_at(full), kCols, kb,
                               kc, kb == 0, kb == last_block, int64_t(full) * kCols);
        }
    }
}

void PanelProductAVX2::queue_items(float* scratch) {
    for (;;) {
        const int64_t item = next_item.fetch_add(1, std::memory_order_relaxed);
        if (item >= queue_count) return;
        queue_item(item, scratch);
        item_done[size_t(item)].store(queue_round, std::memory_order_release);
    }
}

void PanelProductAVX2::queue_item(int64_t item, float* scratch) {
    const Planes& p = cached;
    const int group = int(item % queue_groups), block = int(item / queue_groups % queue_blocks);
    const int plane = int(item / queue_groups / queue_blocks);
    const int g = plane % geo.group, n = plane / geo.group;
    const int kb = block * kSharedPlaneBlock, kc = std::min(kSharedPlaneBlock, K - kb);
    const bool first = block == 0, last = block + 1 == queue_blocks;
    // The group's block before: claimed earlier, so it runs on some thread.
    if (!first) {
        const std::atomic<uint32_t>& before = item_done[size_t(item - queue_groups)];
        while (before.load(std::memory_order_acquire) != queue_round) _mm_pause();
    }
    const int first_panel = plane * pos_tiles;
    ready_parts(first_panel, first_panel + pos_tiles, kb / input_part, (kb + kc - 1) / input_part + 1);
    const int t0 = int(int64_t(oc_tiles) * group / queue_groups);
    const int t1 = int(int64_t(oc_tiles) * (group + 1) / queue_groups);
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const float* panels = shared_inputs + int64_t(first_panel) * K * kCols;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    // A plane's last panel of one position takes the lanes form, its sums
    // waiting in the shared inputs between blocks, its inputs read from the
    // column where the gathers put them there.
    const bool single = single_sums >= 0 && !act_pos && (t1 - t0 > 1 || single_column);
    const int full = single ? pos_tiles - 1 : pos_tiles;
    for (int t = t0; t < t1; ++t)
        for (int i = 0; i < full; ++i) {
            const int64_t p0 = int64_t(i) * kCols;
            const float* next = i + 1 < full ? out_g + int64_t(t) * kRows * p.out_channel + p0 + kCols
                                : t + 1 < t1 ? out_g + int64_t(t + 1) * kRows * p.out_channel
                                             : nullptr;
            // The first panel's products fetch the next channel tile's block
            // of weights into L2: they come from memory (8 threads, capped at
            // AVX2, in the network, one binary switching in turn, per-layer
            // medians of 8-10 rounds, us: ResNet-50's 3x3 s2 512 on 14x14
            // 389 -> 365.5, its 1x1 s2 1024 -> 2048 331 -> 320, ResNeXt-50's
            // 338.5 -> 319.5, ResNet-18's 3x3 s2 256 -> 512 208 -> 198,
            // ViT-B/32's patches 429 -> 402.5).
            tile_product(scratch, g, t, out_g, panels + (int64_t(i) * K + kb) * kCols, kCols, kb, kc, first, last,
                         p0, int(std::min<int64_t>(kCols, positions - p0)), n, next, tile_ranges[size_t(i)],
                         nullptr, nullptr, i == 0 && t + 1 < t1 ? int64_t(K) * kRows : 0);
        }
    if (single) {
        const float* x = single_column ? shared_inputs + queue_column_at + int64_t(plane) * K + kb
                                       : panels + (int64_t(full) * K + kb) * kCols;
        single_product(shared_inputs + queue_sums_at + (int64_t(plane) * oc_tiles + t0) * 8, g, t0, t1, out_g, x,
                       single_column ? 1 : kCols, kb, kc, first, last, int64_t(full) * kCols);
    }
}

bool PanelProductAVX2::residual_plane(int64_t positions) const {
    return tap_count == 1 && !lanes_form && positions % kCols == 0;
}

bool PanelProductAVX2::dense_plane(int64_t positions) const {
    return !subsample && tap_count == 1 && (geo.stride_h > 1 || geo.stride_w > 1) && geo.pad_top == 0 &&
           geo.pad_left == 0 && geo.group == 1 && int64_t(K) * geo.out_per_group > kPlaneWeights &&
           positions > int64_t(kDenseMajorFewestTiles - 1) * kCols && positions <= int64_t(kDenseMajorTiles) * kCols;
}

bool PanelProductAVX2::takes_output_residual(const TensorUtil::Shape& out_shape) const {
    if (out_shape.getDim() < 3) return false;
    const int64_t positions = out_shape.get(-2) * out_shape.get(-1);
    return residual_plane(positions) || dense_plane(positions);
}

// s = y + skip (skip + y with the skip first), then MIN(MAX(s, lower),
// upper): the chained Add's and clamp's operations, so the same bits as the
// chain's walk. The sums are read back while their lines are in L1; the
// targets may be the output itself. Positions from `valid` on are neither
// read nor written.
void PanelProductAVX2::add_residual(const float* o, int rows, int64_t pitch, int valid) const {
    const OutputResidual& res = *residual;
    const __m256 lower = _mm256_set1_ps(res.lower), upper = _mm256_set1_ps(res.upper);
    const int halves = valid > 8 ? 2 : 1;
    for (int r = 0; r < rows; ++r)
        for (int v = 0; v < halves; ++v) {
            const int64_t e = (o - out_data) + r * pitch + 8 * v;
            if (valid >= 8 * (v + 1)) {
                const __m256 y = _mm256_loadu_ps(out_data + e), skip = _mm256_loadu_ps(res.skip + e);
                const __m256 s = res.skip_first ? _mm256_add_ps(skip, y) : _mm256_add_ps(y, skip);
                if (res.sums) _mm256_storeu_ps(res.sums + e, s);
                if (res.clamped) _mm256_storeu_ps(res.clamped + e, _mm256_min_ps(_mm256_max_ps(s, lower), upper));
                continue;
            }
            const __m256i m = lanes8(valid - 8 * v);
            const __m256 y = _mm256_maskload_ps(out_data + e, m), skip = _mm256_maskload_ps(res.skip + e, m);
            const __m256 s = res.skip_first ? _mm256_add_ps(skip, y) : _mm256_add_ps(y, skip);
            if (res.sums) _mm256_maskstore_ps(res.sums + e, m, s);
            if (res.clamped) _mm256_maskstore_ps(res.clamped + e, m, _mm256_min_ps(_mm256_max_ps(s, lower), upper));
        }
}

void PanelProductAVX2::single_product(float* sums, int g, int t0, int t1, float* out_g, const float* b, int64_t ldb,
                                      int kb, int kc, bool first, bool last, int64_t p0) const {
    const Planes& p = cached;
    const int64_t tile_floats = int64_t(K) * kRows;
    const float* a = weights.get() + (int64_t(g) * oc_tiles + t0) * tile_floats + int64_t(kb) * kRows;
    const float* bt = bias ? bias.get() + (int64_t(g) * oc_tiles + t0) * kRows : nullptr;
    // Groups of up to 8 tiles, as even as they come: one tile alone would
    // wait on its single chain of sums.
    const int groups = (t1 - t0 + 7) / 8;
    for (int i = 0; i < groups; ++i) {
        const int t = t0 + (t1 - t0) * i / groups, count = t0 + (t1 - t0) * (i + 1) / groups - t;
        float* s = sums + 8 * (t - t0);
        const float* from = first ? (bt ? bt + (t - t0) * kRows : nullptr) : s;
        const int step = first ? kRows : 8;
        const float* at = a + (t - t0) * tile_floats;
        switch (count) {
        case 8: single_tiles<8>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 7: single_tiles<7>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 6: single_tiles<6>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 5: single_tiles<5>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 4: single_tiles<4>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 3: single_tiles<3>(s, from, step, at, tile_floats, b, ldb, kc); break;
        case 2: single_tiles<2>(s, from, step, at, tile_floats, b, ldb, kc); break;
        default: single_tiles<1>(s, from, step, at, tile_floats, b, ldb, kc); break;
        }
    }
    if (!last) return;
    if (act_normal) act_normal->run(sums, 8 * (t1 - t0));
    for (int t = t0; t < t1; ++t) {
        const int rows = std::min(kRows, geo.out_per_group - t * kRows);
        const float* s = sums + 8 * (t - t0);
        float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
        for (int r = 0; r < rows; ++r) o[r * p.out_channel] = s[r];
        if (residual) add_residual(o, rows, p.out_channel, 1);
    }
}

void PanelProductAVX2::tile_product(float* tile_buf, int g, int t, float* out_g, const float* b, int64_t ldb, int kb, int kc,
                            bool first, bool last, int64_t p0, int valid, int n, const float* next, TapRange taps,
                            const float* one_x, float* one_sums, int64_t far, const float* rows_ahead,
                            int64_t rows_pitch, int rows_count, const float* spread, int spread_lines,
                            float* copy_to, int part) const {
    const Planes& p = cached;
    const int halves = valid > 8 ? 2 : 1;
    const __m256i m0 = lanes8(valid), m1 = lanes8(valid - 8);
    // A part's rows from its first: the bias lies kRows a tile with no gap.
    const int row0 = t * kRows + (part == 2 ? 4 : 0);
    const float* a = weights.get() + ((int64_t(g) * oc_tiles + t) * K + kb) * kRows + (part == 2 ? 4 : 0);
    const int rows = std::min(part ? 4 : kRows, geo.out_per_group - row0);
    float* o = out_g + int64_t(row0) * p.out_channel + p0;
    TileEnds ends;
    ends.first = first;
    ends.bias = first && bias ? bias.get() + int64_t(g) * oc_tiles * kRows + row0 : nullptr;
    if (part == 2) ends.split = a - 4 + int64_t(K) * kRows;
    ends.clamps = act_clamps;
    ends.lower = clamp_lower;
    ends.upper = clamp_upper;
    const bool activated = last && (act_pos || (act_normal && !act_clamps));
    ends.out = last && !activated ? o : nullptr;
    ends.rows = rows;
    ends.valid = valid;
    ends.owned = job.params.size() > 1;
    ends.fetch_each = pool_threads > 1 || int64_t(K) * geo.out_per_group > kPlaneWeights;
    if (residual && next && last) {
        const int64_t at = next - out_data;
        ends.next_skip = residual->skip + at;
        ends.next_sums = residual->sums ? residual->sums + at : nullptr;
        ends.next_clamped = residual->clamped ? residual->clamped + at : nullptr;
    }
    ends.far = far;
    ends.rows_ahead = rows_ahead;
    ends.rows_pitch = rows_pitch;
    ends.rows_count = rows_count;
    // On the pool those fetches are the next panel's rows of a panel read
    // in place: the weights go as far ahead as in the plain steps.
    if (direct && job.params.size() > 1) ends.rows_weights = kWeightsAhead;
    ends.spread = spread;
    ends.spread_lines = spread_lines;
    ends.copy_to = copy_to;
    if (one_x) {
        ends.one_x = one_x;
        ends.one_sums = one_sums;
        ends.one_from = !first ? one_sums : bias ? bias.get() + (int64_t(g) * oc_tiles + t) * kRows : nullptr;
    }
    if (taps.lo > 0 || taps.hi < tap_count) {
        ends.taps = tap_count;
        ends.tap = kb % tap_count;
        ends.lo = taps.lo;
        ends.hi = taps.hi;
    }
    // Else the tile waits in tile_buf[v][r][8].
    if (!first) {
        for (int i = 0; i < kRows; ++i) {
            const float* row = o + i * p.out_channel;
            _mm256_store_ps(tile_buf + 8 * i, i < rows ? _mm256_maskload_ps(row, m0) : _mm256_setzero_ps());
            _mm256_store_ps(tile_buf + 8 * (kRows + i), i < rows ? _mm256_maskload_ps(row + 8, m1) : _mm256_setzero_ps());
        }
    }
    product_rows(halves, rows, tile_buf, a, b, ldb, kc, next, p.out_channel, ends);
    if (one_x && last) {
        // As single_product ends a position's sums.
        if (act_normal) act_normal->run(one_sums, 8);
        for (int i = 0; i < rows; ++i) o[i * p.out_channel + kCols] = one_sums[i];
    }
    if (last && residual) add_residual(o, rows, p.out_channel, valid);
    if (ends.out) return;
    if (last && act_pos) {
        for (int v = 0; v < halves; ++v) {
            const int64_t q = p0 + 8 * v;
            act_pos->run_elem8(tile_buf + 8 * kRows * v, rows, n, g * geo.out_per_group + row0, int(q / p.out_w),
                               int(q % p.out_w), p.out_w);
        }
    } else if (last && act_normal) {
        act_normal->run(tile_buf, 8 * kRows * halves);
    }
    if (valid == kCols) {
        for (int i = 0; i < rows; ++i) {
            float* row = o + i * p.out_channel;
            _mm256_storeu_ps(row, _mm256_load_ps(tile_buf + 8 * i));
            _mm256_storeu_ps(row + 8, _mm256_load_ps(tile_buf + 8 * (kRows + i)));
        }
    } else {
        for (int i = 0; i < rows; ++i) {
            float* row = o + i * p.out_channel;
            _mm256_maskstore_ps(row, m0, _mm256_load_ps(tile_buf + 8 * i));
            if (halves == 2) _mm256_maskstore_ps(row + 8, m1, _mm256_load_ps(tile_buf + 8 * (kRows + i)));
        }
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
