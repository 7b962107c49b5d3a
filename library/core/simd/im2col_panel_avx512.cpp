// The panel product of the AVX-512 convolution members (im2col_panel.h).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel.h"
#include "core/simd/im2col_panel_avx512.h"
#include "core/simd/im2col_panel_pack.h"
#include "core/simd/winograd_logic.h"
#include "util/cpu_info.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

constexpr int kBlock = 256;  // reduction indices of one panel
// Units whose reduction is one block of at least this many indices, with
// nothing to apply to their sums, take each tile from the bias straight
// into the output rows, where its sums went through the scratch three
// times. RegNetX-400MF's 1x1 s2 32 -> 64 on 56x56 (32 indices) was even to
// 1 us slower so.
constexpr int kBiasOutK = 64;
// Positions of the several-position form: a last panel of up to so many
// takes kPositionTiles channel tiles by kPositions positions a pass, 27
// sums in registers.
constexpr int kPositions = 9;
constexpr int kPositionTiles = 3;
// A last panel of at most so many positions off shared panels (channel runs).
constexpr int kShortPositions = 4;
// Reduction indices of a tile run's blocks, its tiles' sums kept in its
// scratch between them. In the network, 8 threads, Inception-v3's tile
// runs, each compute in turn, sums of per-layer medians against blocks of
// 256: 128 +3%, 192 +4-5%, 384 -2%, 512 -1 to -7%, 1024 -2 to -10%, 1536
// +0.3 to -11%.
constexpr int kRunBlock = 1024;
// Tile runs of several taps over at most this many reduction indices (a
// panel of 256 KiB) gather each panel whole, so that every unit stands alone
// after the gather and ranges that are done take the last units of others:
// which range runs slowest changes from compute to compute, and the others
// waited for it (a fifth of each layer). In the network, 8 threads,
// Inception-v3's tile-run layers (1x7, 7x1 on 17x17, 1x3, 3x1 on 8x8),
// processes in turn, sums of per-layer medians, us: 7333.5 -> 6384.5 and
// 6768.5 -> 5942.5; whole panels without the takes 1.00-1.10 of the blocks.
constexpr int kWholePanelK = 2048;

// Below twice this many multiply-adds (of the direct form) a convolution
// runs on the calling thread.
constexpr int64_t kJobWork = int64_t(1) << 19;
// Above it, one job per this many, up to two per thread (four with shared
// panels): one per 2^19 left
// small layers to a few threads (RegNetX-400MF's 1x1 s2 32 -> 64 on 56x56
// and 64 -> 160 on 28x28 in 3 jobs of 8 threads).
constexpr int64_t kJobPiece = int64_t(1) << 17;

// Scratch floats of a Winograd unit ahead of its transformed inputs: the
// 2x2 outputs of a register tile, then its 16 sums.
constexpr int kWinoOutputs = 2 * kRows * 4 * 16;
constexpr int kWinoSums = 16 * 2 * kRows * 16;
// Channel tiles whose sums are made together, element by element, on one
// thread. On the pool a tile at a time: its 16 sums (24 KiB) are still in
// L1 for the output transform, where a group's 96 KiB came back from L2 (8
// threads, in the network, one build with either in turn, per-layer
// medians, us: SqueezeNet 1.1's 16 -> 64 on 55x55 76.5 -> 55 and 69 -> 57,
// 32 -> 128 on 27x27 59.5 -> 55.5 and 57.5 -> 54.5; ResNet-50's 64 on 56x56
// 157-161.5 -> 138.5-142; ResNet-18's 64 on 56x56 150.5-183 -> 144-172.5).
// One thread keeps the groups (ResNet-18's residual 64 on 56x56 761 -> 786
// and 779 -> 808 a tile at a time).
constexpr int kWinoGroup = 4;
// Input channels ahead of the transforms that fetch their rows.
constexpr int kWinoFetchAhead = 4;
// Output channels ahead of a tile's stores that fetch their lines for
// writing.
constexpr int kWinoStoreAhead = 4;
// The same for panels whose transforms a range makes itself (it, or a range
// done with its own, writes the next channel tiles), without the residual:
// the lines arrived too late at 4 (8 threads, in the network, per-layer
// medians, us: SqueezeNet 1.1's 16 -> 64 on 55x55 73.5 -> 70 and 68 -> 64,
// 32 -> 128 on 27x27 57 -> 55 and 54 -> 51; 2 lost to 4).
constexpr int kWinoOwnStoreAhead = 8;
// On the pool, Winograd layers of at most this many outputs on grids of more
// than kWinoLaneTiles tiles read each input row a panel's transforms take
// once before they make them: the masked loads of the rows, and the fetches
// four channels ahead of them at any distance, waited on lines that the
// layer before had left in memory (a unit of DenseNet-121's 128 -> 32 on
// 14x14 made its transforms in 22 us, 8.5 from lines in cache, and its
// products in 8). 8 threads, in the network, one build with either in
// turn, per-layer medians, us: DenseNet-121's 128 -> 32 on 56x56 163 ->
// 147, on 28x28 58.3 -> 58.1, on 14x14 37.9 -> 32.6. Layers of more outputs
// gained nothing (ResNet-18's 64 to 256 on 56x56 to 14x14 +3 to +6 us a
// layer, where unchanged layers moved +1 to +7 alike), nor did grids of one
// half panel (DenseNet's 7x7 -0.3), nor one thread (the rows in its cache).
constexpr int kWinoReadFirstOutputs = 48;
// Claimed units (at most two panels a thread on the pool): a range takes its
// own channel tiles this many at a time, so that its last ones are left for
// ranges done with theirs. 8 threads, in the network, per-layer medians,
// us: FCN-ResNet50's dilation-2 phases 945-994 with whole panels, 750-807
// taking 4, 721-764 taking 2; ResNet-18's 128 on 28x28 199-229 taking 4,
// 186-228 taking 2.
constexpr int kWinoClaimTiles = 2;
// Claimed panels of strided 1x1 tile runs: a range's own channel tiles this
// many at a time (8 threads, in the network, per-layer medians of 10 rounds
// in turn, us: ResNet-50's 256 -> 512 on 56x56 with 1 286, 4 243.5, 12 235,
// with 4 235, 12 222, 64 227; ResNeXt-50's 233 with 4, 221 with 12).
constexpr int kPanelClaimTiles = 12;
// Channel runs: a range's own channel tiles of a panel this many at a time,
// where each tile was its own claim, whose atomic exchange waited on the
// stores of the tile before (perf: a thirteenth of the products' time on
// that exchange). 8 threads, in the network, one binary switching the two
// forms process by process, per-layer medians, us: ResNet-50's 512 -> 1024
// s2 on 14x14 206.5 -> 198 (12 rounds, faster in 9), ResNeXt-50's 206.5 ->
// 192.5 (8 rounds, 8); 8 at a time even with 4.
constexpr int kChannelClaimTiles = 4;

// Winograd weights of at least this many floats (16 MiB) on the pool: units
// of up to kWinoSpanPanels panels of one image by a chunk of at most
// kWinoSpanTiles channel tiles, halved until there are two units a thread,
// the transforms made kWinoSpanBlock input channels at a time and the sums
// kept between blocks, so that each block of weights serves every panel of
// the span from L1; units of one panel read all of their chunk's weights
// from memory each. FCN-ResNet50's 2048 -> 512 on 28x28, 8 threads, kernel
// bench, three rounds in turn, ms: units of one panel 14.9-15.5, spans of 2
// 12.2-14.1, of 3 12.2-13.8, of 4 10.0-11.2, of 7 15.7-16.6; blocks of 64
// and 256 even or slower. One thread keeps its panels (42.7 -> 56.0).
constexpr int64_t kWinoSpanWeights = int64_t(1) << 22;
constexpr int kWinoSpanPanels = 4;
constexpr int kWinoSpanTiles = 11;
constexpr int kWinoSpanBlock = 128;

// Strided 1x1 kernels on few panels for the pool whose weights pass this
// many floats (1 MiB, a core's L2) take the shared panels in units of one
// channel tile by one panel, a range of whole channel tiles a thread that
// then takes the last units of the others (channel_run): as tile runs, each of the 8
// ranges read most of the weights from L3 (ResNet-50's 512 -> 1024 on 28x28,
// 2 MiB). In the network, 8 threads, the same build with either form in
// turn, per-layer medians of 8 and 6 rounds, us: ResNet-50's 403.5 -> 336.5,
// ResNeXt-50's 369.5 -> 345; kernel bench with the caches as a network
// leaves them 663 -> 521. Ranges of even work alone left the layer to the
// slowest core (ranges of 75 units done 418 to 804 kcycles after the start
// on the bench). Lighter weights keep the tile runs (256 -> 512 on 56x56,
// 512 KiB, kernel bench 255 -> 312 as channel runs).
constexpr int64_t kChannelRunWeights = int64_t(1) << 18;
// Their shared panels are gathered in one job a thread, each the thread's
// share of the reduction indices over every panel, where jobs of half a
// panel (256 indices) left 14 jobs to 8 threads. In the network, 8
// threads, ResNet-50's 512 -> 1024 s2 on 14x14, one binary switching the
// two process by process, medians of 20 inferences, us: the gather 31-33
// -> 23-24, the layer 159-161 -> 151-152 (4 rounds, faster in 4).
// On an even count of threads a share is twice as many indices, each job
// taking it over half of the panels: so each slot gathers what the layer
// before wrote on that slot, ResNet-50's pointwise 128 -> 512 on 28x28 (a
// quarter of the channels by half of the plane), where half of its lines
// came from another core (the shares rotated one slot on: gather 20-22 ->
// 24-27 us, four slots 27-29). Same measure: the gather 23-25 -> 17-20,
// the layer 152-154 -> 147-148.5 (3 rounds, faster in 3).

// Largest shared block of panels, in floats.
constexpr int64_t kSharedInputFloats = int64_t(4) << 20;
// Input channels ahead of a shared panel's gather of a 1x1 whose lines it
// fetches into L1: a channel's few lines, which the layers before leave out
// of this core's caches, each waited on in turn (a share of 256 channels
// of ResNet-50's 512 -> 1024 s2 on 14x14, in the network, 8 threads: 16.6
// us from there, 2.5 us again at once). Its gather job 36.5-38.6 -> 29.9-33
// us, the layer 199.5 -> 191 (paired -8, 10 of 10 rounds faster; ResNeXt-
// 50's 203.5 -> 190, 8 of 8); fetches into L2 gained less (17.4 -> 12.8 us
// a share, into L1 11.6).
constexpr int kSharedFetchAhead = 8;

// Winograd grids of a few panels for the pool with at most this many input
// channels (a panel's transforms in 512 KiB): units of one panel by a chunk
// of channel tiles, about one a thread, each making its panel's transforms
// itself, where the element split made them once but passed every tile's
// sums to an outputs pass through memory. In the network, 8 threads, one
// build with either split in turn, per-layer medians, us: SqueezeNet 1.1's
// 48 -> 192 on 13x13 44.5 / 47 -> 32 / 27, 64 -> 256 60 / 61 -> 44.5 /
// 43.5; DenseNet-121's 128 -> 32 on 14x14 42-46 -> 40-43 (23 of 24).
// ResNet-18's 256 -> 256 on 14x14 kept the split then (164.5 / 179.5 /
// 187.5 -> 183 / 172 / 189.5); with the ranges' scratch past
// kWinoOwnScratchGap, up to 256 input channels gain, the chain's residual
// or not. 8 threads, in the network, fresh copies a process, paired,
// per-layer medians of 16 rounds, us: ResNet-50's 256 -> 256 on 14x14
// 123-126 -> 104-106 (15 or 16 of 16 each), the network 5.432 -> 5.327 ms
// (16 of 16); ResNet-18's layer3.0 conv2 115.5 -> 107 and layer3.1 conv1 113
// -> 108.5 (one binary switching the two, 10 of 12 each), its layer3.1
// conv2 with the residual 122.5 -> 110.5 (11 of 12).
constexpr int kWinoOwnChunkInputs = 256;
// Floats (4 MiB) of the layer scratch before the own chunks' ranges'
// scratch, past the shared blocks the kernels before them make on every
// core: from offset 0 a range's transforms waited on lines that those
// layers had left in the other cores. One binary switching the two,
// per-layer medians, us: ResNet-50's layer3.1 conv2, the first after the
// strided block, 136 -> 107.5 (8 of 8); ResNet-18's layer3.0 conv2 124.5 ->
// 107 (10 of 10); DenseNet-121's 128 -> 32 on 14x14 31-42 -> 25-30 (8 of 8
// each), the network 6.522 -> 6.315 ms (8 of 8); SqueezeNet 1.1's expand3x3
// -3 to -4 (9 of 10), the network 0.755 -> 0.745 (10 of 10).
constexpr uint64_t kWinoOwnScratchGap = uint64_t(1) << 20;

// On the pool, weights of more than this many floats a group serve spans of
// up to kSpanTiles panels that a unit gathers block by block, so that each
// line of them comes from beyond L2 once a span, not once a panel. Each
// chunk of a strided span gathers it again: 8 threads, kernel bench medians,
// two rounds,
// FCN-ResNet50's 3x3 of dilation 4, 512 on 28x28, us: shared panels 4465
// and 5117; spans of 8 panels, 4 units a thread, 4043 and 4008; spans of 4,
// 2 units a thread, 3430 and 3743. Reductions of at most kSpanK keep
// their units: in the network, where the layer before leaves the input in
// the other cores, Inception-v3's 1x7 and 7x1 of 160 and 192 channels on
// 17x17 (K 1120-1344) were 10-30% slower as spans.
constexpr int64_t kSpanWeights = int64_t(1) << 17;
constexpr int kSpanK = 2048;
constexpr int kSpanTiles = 4;
// Reduction indices of a span's blocks (64 KiB a panel). With the sums in
// the output rows between blocks, FCN-ResNet50's 3x3 of dilation 4 at 8
// threads, kernel bench, alternate computes, medians, us: blocks of 128
// 5214, of 256 4860; of 256 3362, of 512 3174; of 512 4188, of 1024 4117
// (its dilation-2 256 1052 -> 1076).
constexpr int kSpanBlock = 512;

// Runs of one output row in a half of 16 panel positions; halves of more
// runs gather.
constexpr int kRowRuns = 4;

// The halves of 16 panel positions that cover at most kRowRuns runs of
// output rows: each window element of a run comes from one input row, read
// with one masked load at stride 1 and two (then a permute of the even
// lanes) at stride 2, each run's loads merged into the lanes of its
// positions. Their entries of the tap table hold, instead of 16 offsets,
// three values a run: the plane offset its lane 0 would read (the run's
// first input less its first lane's), and the masks of the two loads.
struct PanelRows {
    int runs[2] = {0, 0};
    bool any = false;

    static PanelRows of(const PanelProduct::Geometry& g, const PanelProduct::Planes& p, int64_t p0, int valid,
                        int32_t* taps) {
        PanelRows r;
        if (g.stride_w != 1 && g.stride_w != 2) return r;
        for (int h = 0; h < 2; ++h) {
            const int64_t q0 = p0 + 16 * h;
            const int n = std::min(16, valid - 16 * h);
            if (n <= 0) continue;
            int runs = 0;
            for (int j = 0; j < n; j += int(std::min<int64_t>(n - j, p.out_w - (q0 + j) % p.out_w))) ++runs;
            if (runs > kRowRuns) continue;
            r.runs[h] = runs;
            r.any = true;
            // Each run's first lane and lane count, and its first position's
            // window corner.
            int j0s[kRowRuns], counts[kRowRuns];
            int64_t ys[kRowRuns], xs[kRowRuns];
            for (int i = 0, j0 = 0; j0 < n; ++i) {
                const int64_t q = q0 + j0;
                j0s[i] = j0;
                counts[i] = int(std::min<int64_t>(n - j0, p.out_w - q % p.out_w));
                ys[i] = (q / p.out_w) * g.stride_h - g.pad_top;
                xs[i] = (q % p.out_w) * g.stride_w - g.pad_left;
                j0 += counts[i];
            }
            int32_t* e = taps + 16 * h;
            for (int ky = 0; ky < g.kernel_h; ++ky) {
                for (int kx = 0; kx < g.kernel_w; ++kx, e += kCols) {
                    for (int i = 0; i < runs; ++i) {
                        const int64_t iy = ys[i] + int64_t(ky) * g.dilation_h;
                        const int64_t ix = xs[i] + int64_t(kx) * g.dilation_w;
                        // The run's inputs are elements [first, first +
                        // extent) of the two loads, element first at ix.
                        const int first = g.stride_w * j0s[i];
                        const int extent = g.stride_w * (counts[i] - 1) + 1;
                        const bool inside = iy >= 0 && iy < p.in_h;
                        const __mmask16 a = inside ? span(ix, p.in_w, first, extent) : 0;
                        const __mmask16 b = inside ? span(ix, p.in_w, first - 16, extent) : 0;
                        e[3 * i] = a || b ? int32_t(iy * p.in_w + ix - first) : 0;
                        e[3 * i + 1] = a;
                        e[3 * i + 2] = b;
                    }
                }
            }
        }
        return r;
    }

    // The 16 inputs of one entry of `runs` runs, 0 outside the plane.
    static __m512 read(const float* plane, const int32_t* e, int runs, int stride) {
        __m512 a = _mm512_maskz_loadu_ps(__mmask16(e[1]), plane + e[0]);
        for (int i = 1; i < runs; ++i) a = _mm512_mask_loadu_ps(a, __mmask16(e[3 * i + 1]), plane + e[3 * i]);
        if (stride == 1) return a;
        __m512 b = _mm512_maskz_loadu_ps(__mmask16(e[2]), plane + e[0] + 16);
        for (int i = 1; i < runs; ++i) b = _mm512_mask_loadu_ps(b, __mmask16(e[3 * i + 2]), plane + e[3 * i] + 16);
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        return _mm512_permutex2var_ps(a, even, b);
    }

    // Lanes l of a load with first <= l < first + extent whose column x + l
    // - first lies in [0, in_w): the run's element `first` is at column x
    // (first less 16 for the second load).
    static __mmask16 span(int64_t x, int64_t in_w, int first, int extent) {
        const int64_t lo = std::max<int64_t>({0, first, first - x});
        const int64_t hi = std::min<int64_t>({16, first + extent, first + in_w - x});
        return hi <= lo ? __mmask16(0) : __mmask16(lanes(int(hi)) & ~lanes(int(lo)));
    }
};

// The tap table of the panel of positions p0 ... p0 + valid - 1 (taps[]
// of build_taps, row entries where halves lie in one output row).
PanelRows panel_taps(int32_t* taps, const PanelProduct::Geometry& g, const PanelProduct::Planes& p, int64_t p0,
                     int valid, bool wide_plane) {
    const Window w = {g.kernel_h, g.kernel_w, g.stride_h, g.stride_w, g.pad_top, g.pad_left, g.dilation_h, g.dilation_w};
    build_taps(taps, w, p0, valid, p.out_w, p.in_h, p.in_w, wide_plane);
    return wide_plane ? PanelRows() : PanelRows::of(g, p, p0, valid, taps);
}

// The window elements the panel p0 ... p0 + valid - 1 reads (window_reads):
// its products and gathers leave out those before and after, which read
// pads alone. A span of every element leaves none out.
TapSpan window_span(const PanelProduct::Geometry& g, const PanelProduct::Planes& p, int64_t p0, int valid) {
    TapSpan s;
    const int taps = g.kernel_h * g.kernel_w;
    // A 1x1 kernel without leading pads whose last output lies inside the
    // input reads an input at every position: the span is every element,
    // found without window_reads' two divisions a position, which every
    // unit of a strided 1x1 paid (perf: a sixteenth of its products' time).
    if (taps == 1 && g.pad_top == 0 && g.pad_left == 0 && valid > 0 && int64_t(p.out_h - 1) * g.stride_h < p.in_h &&
        int64_t(p.out_w - 1) * g.stride_w < p.in_w)
        return s;
    window_reads(g, p, p0, valid, s.lo, s.hi);
    if (s.lo > 0 || s.hi < taps) s.taps = taps;
    return s;
}

// The span for a block of the reduction from index kb on.
TapSpan span_from(TapSpan s, int kb) {
    if (s.taps > 0) s.tap = kb % s.taps;
    return s;
}

// The floats of one input channel that a panel read in rows takes, as
// runs [lo, hi) of plane offsets in ascending order (more than kMost read
// as one).
struct ChannelReads {
    static constexpr int kMost = 16;
    int64_t lo[kMost], hi[kMost];
    int count = 0;

    // False where a half of the panel's valid positions is not read in rows.
    bool of(const int32_t* taps, const PanelRows& reads, const PanelProduct::Geometry& g, int valid) {
        constexpr int kRuns = 256;
        std::pair<int64_t, int64_t> run[kRuns];
        int n = 0;
        for (int h = 0; h < 2; ++h) {
            if (16 * h >= valid) continue;
            if (reads.runs[h] == 0) return false;
            // One run of offsets per row a run of positions reads: its
            // window elements of one kernel row.
            for (int i = 0; i < reads.runs[h]; ++i)
                for (int l = 0; l < (g.stride_w == 1 ? 1 : 2); ++l)
                    for (int ky = 0; ky < g.kernel_h; ++ky) {
                        int64_t first = INT64_MAX, end = INT64_MIN;
                        for (int kx = 0; kx < g.kernel_w; ++kx) {
                            const int32_t* e = taps + (ky * g.kernel_w + kx) * kCols + 16 * h + 3 * i;
                            const unsigned m = unsigned(e[1 + l]) & 0xffffu;
                            if (m == 0) continue;
                            first = std::min(first, int64_t(e[0]) + 16 * l + __builtin_ctz(m));
                            end = std::max(end, int64_t(e[0]) + 16 * l + 32 - __builtin_clz(m));
                        }
                        if (first >= end) continue;
                        if (n == kRuns) return false;
                        run[n++] = {first, end};
                    }
        }
        std::sort(run, run + n);
        count = 0;
        for (int i = 0; i < n; ++i) {
            if (count > 0 && (run[i].first <= hi[count - 1] || count == kMost)) {
                hi[count - 1] = std::max(hi[count - 1], run[i].second);
            } else {
                lo[count] = run[i].first;
                hi[count++] = run[i].second;
            }
        }
        return true;
    }

    // Each line of them fetched into L1.
    void fetch(const float* channel) const {
        for (int s = 0; s < count; ++s) Util::prefetch_lines<Util::PrefetchHint::t0>(channel + lo[s], channel + hi[s]);
    }

    // One float of each line of them.
    void load(const float* channel) const {
        for (int s = 0; s < count; ++s) {
            const float* first = channel + lo[s];
            const uintptr_t last = uintptr_t(channel + hi[s] - 1);
            for (uintptr_t at = uintptr_t(first) & ~uintptr_t(63); at <= last; at += 64) {
                const float v = *(at < uintptr_t(first) ? first : reinterpret_cast<const float*>(at));
                __asm__ volatile("" : : "x"(v));
            }
        }
    }
};

// Rows kb ... kb + kc - 1 of a panel whose two halves both read in rows at
// stride 1, of R0 and R1 runs: gather_rows' loads, channel by channel over
// the taps of `span`, with the counts fixed, where its loop over any count
// took 6.5 us a panel of Inception-v3's 1x7 192 -> 192 on 17x17 (4.1 so).
template <int R0, int R1>
void gather_in_rows(float* panel, const float* in_g, int64_t in_channel, int kb, int kc, int tap_count,
                    const int32_t* taps, TapSpan span) {
    const int lo = span.taps > 0 ? span.lo : 0, hi = span.taps > 0 ? span.hi : tap_count;
    for (int c = kb / tap_count, t0 = kb % tap_count, k = 0; k < kc; ++c, t0 = 0) {
        const int rows = std::min(tap_count - t0, kc - k);
        const float* channel = in_g + int64_t(c) * in_channel;
        for (int t = std::max(t0, lo), end = std::min(t0 + rows, hi); t < end; ++t) {
            const int32_t* e = taps + t * kCols;
            __m512 a = _mm512_maskz_loadu_ps(__mmask16(e[1]), channel + e[0]);
#pragma GCC unroll 4
            for (int i = 1; i < R0; ++i) a = _mm512_mask_loadu_ps(a, __mmask16(e[3 * i + 1]), channel + e[3 * i]);
            __m512 b = _mm512_maskz_loadu_ps(__mmask16(e[17]), channel + e[16]);
#pragma GCC unroll 4
            for (int i = 1; i < R1; ++i)
                b = _mm512_mask_loadu_ps(b, __mmask16(e[16 + 3 * i + 1]), channel + e[16 + 3 * i]);
            float* row = panel + int64_t(k + t - t0) * kCols;
            _mm512_store_ps(row, a);
            _mm512_store_ps(row + 16, b);
        }
        k += rows;
    }
}

using RowGather = void (*)(float*, const float*, int64_t, int, int, int, const int32_t*, TapSpan);
template <int R0>
constexpr std::array<RowGather, kRowRuns> row_gathers() {
    return {&gather_in_rows<R0, 1>, &gather_in_rows<R0, 2>, &gather_in_rows<R0, 3>, &gather_in_rows<R0, 4>};
}
constexpr std::array<std::array<RowGather, kRowRuns>, kRowRuns> kRowGathers = {row_gathers<1>(), row_gathers<2>(),
                                                                              row_gathers<3>(), row_gathers<4>()};

// Rows kb ... kb + kc - 1 of that panel, 32 floats each, from the input
// planes of one group; rows of elements outside `span` are left as they are.
// With load_first, panels read in rows first load every line of the
// block's channels in a pass of their own: the gather's masked loads waited
// on lines the layer before had left in other cores one at a time (8
// threads, Inception-v3's tile runs in the network: a range's gathers 80 ->
// 51 kcycles, its range 252 -> 220), where fetches ahead gained nothing.
// With fetch_ahead, a 1x1 read in rows fetches the lines of the channel that
// many ahead into L1 as it takes each channel.
void gather_rows(float* panel, const float* in_g, int kb, int kc, const int32_t* taps, const PanelRows& reads,
                 const PanelProduct::Geometry& g, const PanelProduct::Planes& p, int64_t p0, bool wide_plane,
                 TapSpan span, bool load_first = false, int fetch_ahead = 0) {
    const int tap_count = g.kernel_h * g.kernel_w;
    int c = kb / tap_count, t = kb % tap_count;
    const int valid = int(std::min<int64_t>(kCols, int64_t(p.out_h) * p.out_w - p0));
    if (load_first && reads.any && !wide_plane) {
        ChannelReads lines;
        if (lines.of(taps, reads, g, valid))
            for (int a = c; a <= (kb + kc - 1) / tap_count; ++a) lines.load(in_g + a * p.in_channel);
    }
    ChannelReads ahead;
    const bool fetch =
        fetch_ahead > 0 && tap_count == 1 && reads.any && !wide_plane && ahead.of(taps, reads, g, valid);
    if (!fetch && reads.any && g.stride_w == 1 && !wide_plane && reads.runs[0] > 0 && reads.runs[1] > 0)
        return kRowGathers[reads.runs[0] - 1][reads.runs[1] - 1](panel, in_g, p.in_channel, kb, kc, tap_count, taps,
                                                                 span);
    for (int k = 0; k < kc; ++k) {
        if (fetch && k + fetch_ahead < kc) ahead.fetch(in_g + int64_t(c + fetch_ahead) * p.in_channel);
        if (span.taps > 0 && (t < span.lo || t >= span.hi)) {
            if (++t == tap_count) {
                t = 0;
                ++c;
            }
            continue;
        }
        const float* channel = in_g + c * p.in_channel;
        const int32_t* idx = taps + t * kCols;
        const int32_t* mask = taps + tap_count * kCols + 2 * t;
        float* row = panel + k * kCols;
        if (reads.any) {
            for (int h = 0; h < 2; ++h)
                _mm512_store_ps(row + 16 * h, reads.runs[h]
                                                  ? PanelRows::read(channel, idx + 16 * h, reads.runs[h], g.stride_w)
                                                  : gather16(channel, idx + 16 * h, mask[h]));
        } else if (!wide_plane) {
            _mm512_store_ps(row, gather16(channel, idx, mask[0]));
            _mm512_store_ps(row + 16, gather16(channel, idx + 16, mask[1]));
        } else {
            for (int j = 0; j < kCols; ++j) {
                const int64_t q = p0 + j;
                const int64_t iy =
                    int64_t(q / p.out_w) * g.stride_h - g.pad_top + int64_t(t / g.kernel_w) * g.dilation_h;
                const int64_t ix =
                    int64_t(q % p.out_w) * g.stride_w - g.pad_left + int64_t(t % g.kernel_w) * g.dilation_w;
                row[j] = (mask[j / 16] >> (j % 16)) & 1 ? channel[iy * p.in_w + ix] : 0.0f;
            }
        }
        if (++t == tap_count) {
            t = 0;
            ++c;
        }
    }
}

// The sums of a panel's lone last position (position 16 of its two
// halves), where the second half's register tile did 16 times the work
// for it (grids of 49 and 81 tiles: 13x13, 14x14, 17x17, 18x18 outputs).
// The same build with either in turn, per-layer medians, us: 1 thread,
// ResNet-18's 256 on 14x14 687 / 646 / 655 -> 626 / 624 / 636, ResNet-50's
// five 256 on 14x14 640.5-647 -> 594.5-601; 8 threads, ResNet-18's 156.5
// / 173.5 / 186 -> 148.5 / 163 / 179, DenseNet-121's 24 of 128 -> 32 on
// 14x14 1013.5 -> 988 in all. For N chains at once: chain j's weights
// a[j] (kRows floats an input channel) by its transforms x[j] (one float an
// input channel, ldx apart), over kc input channels in ascending order from
// 0, as product makes that lane. Each chain's rows r < rows go into lane 0
// of the second half's vectors of c[j] (c[j] + 16 (kRows + r)), the other
// lanes 0.
template <int N>
inline void lone_sums(const float* const* a, const float* const* x, int64_t ldx, int kc, float* const* c,
                      int rows) {
    __m512 acc[N];
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) acc[j] = _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k)
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j)
            acc[j] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(0x0FFF, a[j] + k * kRows), _mm512_set1_ps(x[j][k * ldx]),
                                     acc[j]);
    for (int j = 0; j < N; ++j)
        for (int r = 0; r < rows; ++r)
            _mm512_store_ps(c[j] + 16 * (kRows + r), _mm512_maskz_permutexvar_ps(1, _mm512_set1_epi32(r), acc[j]));
}

// The same for the P (2 to 4) positions of a panel's last, short half h
// of one element of one channel tile: chain p the weights a by x + p, its
// rows into lane p of the half's vectors of c, the other lanes 0 (grids of
// 196 tiles end in a half of 4: 27x27, 28x28 outputs). The same build with
// either in turn, per-layer medians, us: 1 thread, ResNet-18's 128 on
// 28x28 546 / 528 / 547 -> 522 / 525 / 534, ResNet-50's 519 / 513.5 / 518
// -> 506.5 / 509 / 500, SqueezeNet 1.1's 32 -> 128 on 27x27 156.5 / 158.5
// -> 152.5 / 153.5, DenseNet-121's twelve 128 -> 32 on 28x28 2060 ->
// 2016.5; 8 threads, ResNet-18's 134 / 138 / 163 -> 129 / 131 / 158,
// DenseNet-121's 690.5 -> 686.
template <int P>
inline void few_sums(const float* a, const float* x, int64_t ldx, int kc, float* c, int h, int rows) {
    __m512 acc[P];
#pragma GCC unroll 4
    for (int j = 0; j < P; ++j) acc[j] = _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        const __m512 w = _mm512_maskz_loadu_ps(0x0FFF, a + k * kRows);
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) acc[j] = _mm512_fmadd_ps(w, _mm512_set1_ps(x[k * ldx + j]), acc[j]);
    }
    for (int r = 0; r < rows; ++r) {
        const __m512i at = _mm512_set1_epi32(r);
        __m512 v = _mm512_setzero_ps();
#pragma GCC unroll 4
        for (int j = 0; j < P; ++j) v = _mm512_mask_permutexvar_ps(v, __mmask16(1u << j), at, acc[j]);
        _mm512_store_ps(c + 16 * (h * kRows + r), v);
    }
}

void few_chains(int P, const float* a, const float* x, int64_t ldx, int kc, float* c, int h, int rows) {
    switch (P) {
    case 4: return few_sums<4>(a, x, ldx, kc, c, h, rows);
    case 3: return few_sums<3>(a, x, ldx, kc, c, h, rows);
    default: return few_sums<2>(a, x, ldx, kc, c, h, rows);
    }
}

void lone_chains(int n, const float* const* a, const float* const* x, int64_t ldx, int kc, float* const* c,
                 int rows) {
    switch (n) {
    case 4: return lone_sums<4>(a, x, ldx, kc, c, rows);
    case 3: return lone_sums<3>(a, x, ldx, kc, c, rows);
    case 2: return lone_sums<2>(a, x, ldx, kc, c, rows);
    default: return lone_sums<1>(a, x, ldx, kc, c, rows);
    }
}

}  // namespace

bool PanelProduct::serves(const Geometry& g) {
    return g.out_per_group >= 8 && g.in_per_group > 0 && g.kernel_h > 0 && g.kernel_w > 0;
}

std::unique_ptr<PanelProduct> PanelProduct::make(const Geometry& g) {
    if (!serves(g)) return nullptr;
    return std::unique_ptr<PanelProduct>(new PanelProduct(g));
}

// Kernel positions whose values U holds only in sums.
constexpr int kWinoInner[5] = {1, 3, 4, 5, 7};

std::unique_ptr<PanelProduct> PanelProduct::make_winograd(const Geometry& g) {
    if (!serves(g) || g.kernel_h != 3 || g.kernel_w != 3 || g.stride_h != 1 || g.stride_w != 1 || g.dilation_h != 1 ||
        g.dilation_w != 1 || g.group != 1)
        return nullptr;
    std::unique_ptr<PanelProduct> product(new PanelProduct(g));
    product->winograd = true;
    return product;
}

PanelProduct::PanelProduct(const Geometry& g) : geo(g) {
    tap_count = g.kernel_h * g.kernel_w;
    K = tap_count * g.in_per_group;
    oc_tiles = (g.out_per_group + kRows - 1) / kRows;
    in_place = tap_count == 1 && g.stride_h == 1 && g.stride_w == 1 && g.pad_top == 0 && g.pad_left == 0;
    lanes_form = lanes_serve(g);
    lane_oc = (g.out_per_group + 15) / 16 * 16;
    lane_chunks = (lane_oc + kLaneChannels - 1) / kLaneChannels;
    points_form = g.group == 1 && tap_count == 1 && g.pad_top == 0 && g.pad_left == 0 && g.out_per_group >= 16;
    point_chunks = (g.out_per_group + kPointLanes - 1) / kPointLanes;
}

void PanelProduct::set_weight(const float* weight) {
    std::shared_ptr<float> packed;
    if (winograd) {
        // Element e of U = G g G^T of every kernel: [tile][e][input channel][12],
        // so a unit reads its channel tile as one stream.
        const int C = geo.in_per_group;
        alloc_mem_block<float>(packed, uint64_t(16) * oc_tiles * C * kRows);
        float* dst = packed.get();
        std::fill(dst, dst + int64_t(16) * oc_tiles * C * kRows, 0.0f);
        std::shared_ptr<float> inner;
        alloc_mem_block<float>(inner, std::max<uint64_t>(uint64_t(5) * geo.out_per_group * C, 1));
        float U[16];
        for (int o = 0; o < geo.out_per_group; ++o)
            for (int c = 0; c < C; ++c) {
                const float* g = weight + (int64_t(o) * C + c) * 9;
                winograd_weight_transform(g, U);
                for (int e = 0; e < 16; ++e)
                    dst[((int64_t(o / kRows) * 16 + e) * C + c) * kRows + o % kRows] = U[e];
                float* kept = inner.get() + (int64_t(o) * C + c) * 5;
                for (int i = 0; i < 5; ++i) kept[i] = g[kWinoInner[i]];
            }
        weights = std::move(packed);
        wino_inner = std::move(inner);
        return;
    }
    if (points_form) {
        alloc_mem_block<float>(packed, uint64_t(point_chunks) * K * kPointLanes);
        pack_channel_lanes(packed.get(), weight, geo.out_per_group, K, kPointLanes);
        if (!point_bias) {
            std::shared_ptr<float> zeros;
            alloc_mem_block<float>(zeros, uint64_t(point_chunks) * kPointLanes);
            std::fill(zeros.get(), zeros.get() + point_chunks * kPointLanes, 0.0f);
            point_bias = std::move(zeros);
        }
        // Panels of an earlier weight would be stale.
        weights.reset();
        point_weights = std::move(packed);
        return;
    }
    if (lanes_form) {
        pack_lanes(weight);
        weights.reset();
        return;
    }
    pack_panels(weight);
}

void PanelProduct::pack_panels(const float* weight) {
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, uint64_t(geo.group) * oc_tiles * K * kRows);
    pack_channel_tiles(packed.get(), weight, geo.group, geo.out_per_group, K, kRows);
    weights = std::move(packed);
}

void PanelProduct::panels_from_points() {
    std::vector<float> stored(size_t(geo.out_per_group) * size_t(K));
    get_weight(stored.data());
    // The points form's weights go first, so the weight is held twice at
    // most meanwhile.
    point_weights.reset();
    try {
        pack_panels(stored.data());
    } catch (...) {
        set_weight(stored.data());
        throw;
    }
}

void PanelProduct::points_from_panels() {
    std::vector<float> stored(size_t(geo.out_per_group) * size_t(K));
    get_weight(stored.data());
    set_weight(stored.data());
}

WeightSpan PanelProduct::weight_span() const {
    if (lane_weights) return {lane_weights.get(), uint64_t(lane_chunks) * K * kLaneChannels};
    if (point_weights) return {point_weights.get(), uint64_t(point_chunks) * K * kPointLanes};
    if (!weights) return {};
    if (winograd) return {weights.get(), uint64_t(16) * oc_tiles * geo.in_per_group * kRows};
    return {weights.get(), uint64_t(geo.group) * oc_tiles * K * kRows};
}

bool PanelProduct::get_weight(float* weight) const {
    if (lane_weights) {
        if (weight) unpack_channel_lanes(weight, lane_weights.get(), geo.out_per_group, K, kLaneChannels);
        return true;
    }
    if (point_weights) {
        if (weight) unpack_channel_lanes(weight, point_weights.get(), geo.out_per_group, K, kPointLanes);
        return true;
    }
    if (!weights || (winograd && !wino_inner))
        return false;
    if (!weight)
        return true;
    if (winograd) {
        // The corners are U's corners as they are.
        const int C = geo.in_per_group;
        for (int o = 0; o < geo.out_per_group; ++o)
            for (int c = 0; c < C; ++c) {
                float* g = weight + (int64_t(o) * C + c) * 9;
                const float* u = weights.get() + (int64_t(o / kRows) * 16 * C + c) * kRows + o % kRows;
                const int64_t e = int64_t(C) * kRows;
                g[0] = u[0];
                g[2] = u[3 * e];
                g[6] = u[12 * e];
                g[8] = u[15 * e];
                const float* kept = wino_inner.get() + (int64_t(o) * C + c) * 5;
                for (int i = 0; i < 5; ++i) g[kWinoInner[i]] = kept[i];
            }
        return true;
    }
    unpack_channel_tiles(weight, weights.get(), geo.group, geo.out_per_group, K, kRows);
    return true;
}

void PanelProduct::set_bias(const float* values) {
    std::shared_ptr<float> packed;
    alloc_mem_block<float>(packed, uint64_t(geo.group) * oc_tiles * kRows);
    pack_group_bias(packed.get(), values, geo.group, geo.out_per_group, oc_tiles * kRows);
    if (lanes_form) {
        std::shared_ptr<float> lb;
        alloc_mem_block<float>(lb, uint64_t(lane_oc));
        pack_group_bias(lb.get(), values, 1, geo.out_per_group, lane_oc);
        lane_bias = std::move(lb);
    }
    if (points_form) {
        std::shared_ptr<float> pb;
        alloc_mem_block<float>(pb, uint64_t(point_chunks) * kPointLanes);
        pack_group_bias(pb.get(), values, 1, geo.out_per_group, point_chunks * kPointLanes);
        point_bias = std::move(pb);
    }
    bias = std::move(packed);
}

void PanelProduct::setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (split_valid && same_planes(p, cached)) return;
    split_valid = false;
    // The grid of the panel's positions: outputs, or 2x2 output tiles.
    const int gh = winograd ? (p.out_h + 1) / 2 : p.out_h, gw = winograd ? (p.out_w + 1) / 2 : p.out_w;
    const int64_t positions = int64_t(gh) * gw;
    const int64_t tiles = (positions + kCols - 1) / kCols;
    const int64_t base = int64_t(p.images) * geo.group * tiles;
    // In place only where every output position is its own input position.
    const bool in_place_now = !winograd && in_place && p.in_h == p.out_h && p.in_w == p.out_w;
    const int64_t per_panel = winograd ? int64_t(16) * geo.in_per_group * kCols : int64_t(K) * kCols;
    int chunk = oc_tiles;
    int64_t jobs = 1;
    int threads = 1;
    bool share = false, elements = false, panel_elements = false, runs = false, channels = false;
    int span_count = 0, wino_span = 0, wino_block = 0, per_slot = 0;
    bool claims = false, claimed = false, own_gap = false;
    if (base > 0 && oc_tiles > 0) {
        threads = pool_thread_count(instance);
        const int64_t work = int64_t(p.images) * geo.group * int64_t(p.out_h) * p.out_w * geo.out_per_group * K;
        if (!winograd && !in_place_now && threads > 1 && work >= 2 * kJobWork && tiles > 1 &&
            K > kSpanK && int64_t(K) * geo.out_per_group > kSpanWeights)
            span_count = int((tiles + kSpanTiles - 1) / kSpanTiles);
        // Too few panels for the threads: their gathers or transforms are
        // made once and every channel tile is a unit of its own. Winograd
        // panels keep their own transforms from two per thread on: made
        // where they are used, they stay in that core's cache.
        const int64_t few = (winograd ? 2 : 4) * int64_t(threads);
        share = span_count == 0 && threads > 1 && work >= 2 * kJobWork && base < few && oc_tiles > 1 &&
                !in_place_now && base * per_panel <= kSharedInputFloats;
        // Grids of at most 16 tiles fill the lanes with channels, and a
        // unit of one channel tile for all 16 elements leaves too few units
        // for the pool: each element of each four tiles is one.
        elements = share && winograd && positions <= kWinoLaneTiles &&
                   base * ((oc_tiles + 3) / 4) * kWinoGroupSums <= kSharedInputFloats;
        // Larger Winograd grids with nearly a panel per thread: each unit
        // transforms its own panel and takes all its channel tiles, instead
        // of units of one channel tile that read the whole shared transforms
        // from other cores (3x3 128->128 at 28x28, 7 panels on 8 threads, in
        // ResNet-50: 205-223 -> 171-189 us).
        if (share && winograd && !elements && 4 * base >= 3 * int64_t(threads)) share = false;
        // Larger grids still shared: units of one element of one panel by
        // four channel tiles, as above, with the panels' register tiles;
        // units of one channel tile read every element's transforms of the
        // panel from the cores that made them (3x3 256->256 on 14x14, 2
        // panels on 8 threads: 369-375 -> 212-229 us).
        panel_elements = share && winograd && !elements && base * oc_tiles * kWinoSums <= kSharedInputFloats;
        int own_chunk = 0;
        if (panel_elements && geo.in_per_group <= kWinoOwnChunkInputs) {
            own_gap = true;
            share = false;
            panel_elements = false;
            own_chunk = int(std::min<int64_t>(oc_tiles, (base * oc_tiles + threads - 1) / threads));
        }
        // Kernels of several taps on such planes: units of one channel tile
        // in a range of even work a thread, each range gathering the panels
        // it touches for its run of tiles in each, in place of panels shared
        // through a barrier and read from the other cores by units of one
        // tile. Strided kernels of several taps keep the shared panels (in
        // the network, 8 threads, as runs: ResNet-18's 3x3 s2 128 -> 256 228
        // -> 260 us; again later, each process in turn, per-layer medians of
        // 6, 64 -> 128 on 56x56 116 -> 118, 128 -> 256 122 -> 123); strided
        // 1x1 kernels take runs (ResNet-18's 64 -> 128 on 56x56 63-64 ->
        // 49-51, 128 -> 256 on 28x28 49-50 -> 40-42.5; ResNet-50's 256 -> 512
        // 273 -> 211.5, 512 -> 1024 259.5 -> 238.5; ResNeXt-50's 308 -> 249,
        // 283 -> 256; RegNetX-400MF's 32 -> 64 on 56x56 23 -> 16.5).
        const bool stride_one = geo.stride_h == 1 && geo.stride_w == 1;
        runs = share && !winograd && (tap_count > 1 ? stride_one : !stride_one);
        // Strided 1x1 kernels of weights past L2 keep the shared panels,
        // channel tile by channel tile (kChannelRunWeights).
        channels = runs && tap_count == 1 && !stride_one && K <= kRunBlock &&
                   int64_t(geo.group) * oc_tiles * K * kRows > kChannelRunWeights;
        if (channels) runs = false;
        // Strided 1x1 tile runs claim their panels: each panel gathered once
        // into the shared inputs by the first range to reach it, so ranges
        // meeting in a panel and ranges done with their own, which take the
        // last tiles of others, read it there instead of gathering it again.
        claimed = runs && tap_count == 1 && span_count == 0;
        if (runs) share = false;
        // So do spans at stride 1, a span's run of tiles over one gather of
        // its blocks, where each chunk of a span gathered it again
        // (FCN-ResNet50's 3x3 of dilation 2, 256 on 28x28, in the network,
        // 8 threads: 1042-1103 -> 944-970 us).
        if (span_count > 0 && geo.stride_h == 1 && geo.stride_w == 1) runs = true;
        if (span_count > 0 && runs) {
            chunk = 1;
            jobs = threads;
            // A plane of as many whole panels a thread, up to a span: one
            // span a range, each gathered once, where ranges of even work
            // over spans of four cut most spans in two, each half gathering
            // the whole span (FCN-ResNet50's five 3x3 of dilation 2, 256 on
            // 28x28, 8 threads, in the network: 3677-3961 -> 3606-3798 us).
            const int64_t whole = positions / kCols, last = tiles - whole;
            if (int64_t(p.images) * geo.group == 1 && whole >= threads && whole % threads == 0 &&
                whole / threads + last <= kSpanTiles) {
                per_slot = int(whole / threads);
                span_count = threads;
            }
        } else if (winograd && !share && threads > 1 && work >= 2 * kJobWork && positions > kWinoLaneTiles &&
                   tiles > 1 && int64_t(16) * oc_tiles * geo.in_per_group * kRows >= kWinoSpanWeights) {
            // Each unit a range of its own.
            wino_span = kWinoSpanPanels;
            wino_block = std::min(kWinoSpanBlock, geo.in_per_group);
            const int64_t span_units = int64_t(p.images) * ((tiles + wino_span - 1) / wino_span);
            chunk = std::min(chunk, kWinoSpanTiles);
            while (chunk >= 2 && span_units * ((oc_tiles + chunk - 1) / chunk) < 2 * int64_t(threads))
                chunk = (chunk + 1) / 2;
            jobs = span_units * ((oc_tiles + chunk - 1) / chunk);
        } else if (winograd && !share && threads > 1 && work >= 2 * kJobWork && positions > kWinoLaneTiles &&
                   base <= 2 * threads && oc_tiles > 1 && base * per_panel <= kSharedInputFloats && !own_chunk) {
            // Up to two panels a thread, a run of them a range (8 threads,
            // in the network, per-layer medians, us: Inception-v3's 64 ->
            // 96 on 35x35, 11 panels, 194.5 / 190 / 197 -> 186.5 / 184.5 /
            // 185.5 against runs of whole panels; ResNet-18's 64 on 56x56,
            // 25 panels, lost so: 244.5-275.5 -> 255.5-289).
            claims = true;
            chunk = 1;
            jobs = threads;
        } else if (span_count > 0) {
            // Channel chunks until there are two units a thread, each unit
            // a range of its own.
            const int64_t span_units = int64_t(p.images) * geo.group * span_count;
            while (chunk >= 2 && span_units * ((oc_tiles + chunk - 1) / chunk) < 2 * int64_t(threads))
                chunk = (chunk + 1) / 2;
            jobs = span_units * ((oc_tiles + chunk - 1) / chunk);
        } else if (runs) {
            chunk = 1;
            jobs = threads;
        } else if (channels) {
            chunk = 1;
            jobs = std::min<int64_t>(threads, work / kJobPiece);
        } else if (share) {
            chunk = 1;
            jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobPiece);
        } else if (threads > 1 && work >= 2 * kJobWork) {
            // Output-channel chunks until there are a few units per thread;
            // every chunk gathers (or transforms) its inputs again, so
            // those that do keep at least 8 tiles, the others 4.
            const int least = in_place_now ? 4 : 8;
            while (chunk >= 2 * least && base * ((oc_tiles + chunk - 1) / chunk) < 4 * int64_t(threads))
                chunk = (chunk + 1) / 2;
            jobs = std::min<int64_t>(2 * int64_t(threads), work / kJobPiece);
            // A few Winograd panels per thread: one job each, taken by the
            // next free thread, so that none is left with two when the
            // others are done; a thread's jobs share its scratch.
            if (winograd && chunk == oc_tiles && base <= 4 * int64_t(threads)) jobs = base;
            // More panels: four jobs a thread, so that a thread that runs
            // slower takes fewer (Inception-v3's 32 -> 64 on 147x147, 172
            // panels on 8 threads, in the network: 984-993 -> 834-844 us).
            if (winograd && base > 4 * int64_t(threads))
                jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobWork);
            if (own_chunk) {
                chunk = own_chunk;
                jobs = base * ((oc_tiles + chunk - 1) / chunk);
            }
        }
    }
    const int chunks = chunk > 0 ? (oc_tiles + chunk - 1) / chunk : 0;
    const int groups = (oc_tiles + 3) / 4;
    const int wino_spans = wino_span ? int((tiles + wino_span - 1) / wino_span) : 0;
    const int64_t units = elements || panel_elements ? base * 16 * groups
                          : wino_span  ? int64_t(p.images) * wino_spans * chunks
                          : per_slot    ? span_count
                          : span_count ? int64_t(p.images) * geo.group * span_count * chunks
                                       : base * chunks;
    if (units > INT32_MAX) throw std::bad_alloc();
    if (!claims) jobs = std::min(jobs, units);
    const bool reads_in_place = in_place_now;
    // Winograd: the 16 input elements, then the 4 outputs of every tile.
    // Rounded to whole 64-byte lines: the offsets are loaded as vectors.
    const int32_t panel_table =
        ((winograd ? (16 + 4) * (kCols + 2) : reads_in_place ? 0 : tap_count * (kCols + 2)) + 15) & ~15;
    const int32_t table = span_count ? kSpanTiles * panel_table : panel_table;
    // One thread's panels of kernels of several taps at stride 1 take the
    // tile runs' blocks too, their sums kept in its scratch (1 thread, in
    // the network, each compute in turn, Inception-v3's 1x7 and 7x1 on
    // 17x17 3-7% faster, its 1x3 and 3x1 on 8x8 3-4%).
    const bool long_blocks = threads == 1 && !winograd && tap_count > 1 && geo.stride_h == 1 && geo.stride_w == 1 &&
                             geo.dilation_h == 1 && geo.dilation_w == 1 && geo.group == 1 && !share &&
                             span_count == 0 && !in_place_now && !runs;
    const bool whole = runs && span_count == 0 && tap_count > 1 && K <= kWholePanelK;
    // One thread, inputs read in place, weights past half L2: panel by
    // panel, every panel read all the weights from beyond L2, the first
    // from memory in a network. Channel tile by channel tile over all the
    // panels, copied once, reads them once (1 thread, in the network,
    // SqueezeNet 1.1's 512 -> 1000 on 13x13, 2 MiB over 6 panels: 697.5 ->
    // 670.5 us; kernel bench, weights from memory 743-791 -> 681-719, hot
    // even).
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const bool by_tile = threads == 1 && !winograd && in_place_now && !share && span_count == 0 && !runs &&
                         !long_blocks && chunk == oc_tiles && tiles > 1 && l2 > 0 &&
                         int64_t(oc_tiles) * K * kRows * int64_t(sizeof(float)) > l2 / 2 &&
                         tiles * K * kCols * int64_t(sizeof(float)) <= l2 / 2;
    const int block = whole || channels ? K : kRunBlock;
    // Tile runs over several blocks keep every tile's sums after the panel.
    const int64_t scratch = wino_span ? kWinoOutputs + int64_t(wino_span) * chunk * kWinoSums +
                                            int64_t(wino_span) * 16 * wino_block * kCols
                            : winograd     ? kWinoOutputs + kWinoGroup * kWinoSums +
                                             (share || claims ? 0 : per_panel + 16 * kCols)
                            : span_count ? 2 * kRows * 16 + kSpanTiles * kSpanBlock * kCols
                            : by_tile ? 2 * kRows * 16 + tiles * K * kCols
                            : runs || long_blocks ? 2 * kRows * 16 + int64_t(block) * kCols +
                                         (K > block ? int64_t(oc_tiles) * 2 * kRows * 16 : 0)
                                         : 2 * kRows * 16 + (share ? 0 : kBlock * kCols);
    if (scratch > INT32_MAX) throw std::bad_alloc();
    // Shared inputs are made in parts: Winograd, channel ranges, about four
    // per thread; im2col, blocks of reduction indices; channel runs, a
    // thread's share of the indices over every panel (kChannelRunWeights).
    const int C = geo.in_per_group;
    const int plane_parts = channels && threads % 2 == 0 && base >= 2 ? 2 : 1;
    const int part = !share     ? 0
                     : winograd ? int(std::max<int64_t>(4, (base * C + 4 * threads - 1) / (4 * threads)))
                     : channels ? (K * plane_parts + threads - 1) / threads
                                : kBlock;
    const int parts = share ? ((winograd ? C : K) + part - 1) / part : 0;
    if (units > 0) {
        // Winograd: outputs, sums, transformed inputs; else each job's
        // activation tile, then its panel (also for inputs read in place,
        // which are copied when several channel tiles read them).
        job.init(int32_t(units), int32_t(jobs), 0);
        if (channels) {
            // Whole channel tiles a range, each range's units panel by panel
            // (channel_run).
            const int64_t count = int64_t(job.params.size());
            for (int64_t i = 0; i < count; ++i) {
                job.params[size_t(i)].begin = int32_t(oc_tiles * i / count * base);
                job.params[size_t(i)].end = int32_t(oc_tiles * (i + 1) / count * base);
            }
        }
        if (claims) {
            // Range i holds panel i, as the pool's slot i ran it in the
            // layer before (ranges past the panels take from the others),
            // or a run of panels along the plane.
            job.params.resize(size_t(jobs));
            for (int64_t i = 0; i < jobs; ++i) {
                job.params[size_t(i)].begin = int32_t((base <= jobs ? std::min(i, base) : base * i / jobs) * oc_tiles);
                job.params[size_t(i)].end =
                    int32_t((base <= jobs ? std::min(i + 1, base) : base * (i + 1) / jobs) * oc_tiles);
            }
            // A last panel of at most half a panel of tiles is split with the
            // first range past the panels, which then takes from the others
            // once their owners' transforms are under way, where it took at
            // once and made or waited for a panel's transforms that its owner
            // needed too (8 threads, in the network, one build with either
            // split in turn, per-layer medians, us: DenseNet-121's twelve
            // 128 -> 32 on 28x28 824.5 -> 730 and 768.5 -> 705, ResNet-50's
            // three 128 on 28x28 149-152 -> 147-148).
            if (base < jobs && positions - (tiles - 1) * kCols <= 16) {
                const int32_t first = int32_t((base - 1) * oc_tiles), mid = first + oc_tiles / 2;
                job.params[size_t(base - 1)].end = mid;
                job.params[size_t(base)].begin = mid;
                job.params[size_t(base)].end = first + oc_tiles;
            }
        }
        if (runs && !per_slot) {
            // Ranges of even work: a unit weighs its panels' halves of 16
            // positions, a tile of one position an eighth of one.
            const bool lone = position_form(p, int(positions - (tiles - 1) * kCols));
            const auto halves = [&](int64_t u) {
                if (span_count == 0) {
                    const int64_t left = positions - u / oc_tiles % tiles * kCols;
                    return left > 16 ? 16 : left > 1 || !lone ? 8 : 1;
                }
                const int64_t span = u / oc_tiles % span_count;
                int w = 0;
                for (int64_t i = tiles * span / span_count; i < tiles * (span + 1) / span_count; ++i)
                    w += positions - i * kCols > 16 ? 16 : 8;
                return w;
            };
            int64_t total = 0;
            for (int64_t u = 0; u < units; ++u) total += halves(u);
            const int64_t count = int64_t(job.params.size());
            int64_t u = 0, weight = 0;
            for (int64_t i = 0; i < count; ++i) {
                job.params[size_t(i)].begin = int32_t(u);
                const int64_t goal = total * (i + 1) / count;
                while (u < units && weight < goal) weight += halves(u++);
                job.params[size_t(i)].end = int32_t(u);
            }
        }
        // Winograd units that transform their own panels: a thread's
        // panels in one run (8 threads, in the network, inferences in turn
        // with ranges dealt round the threads: ResNet-18's 3x3 64 -> 64 on
        // 56x56, 25 panels, 232-320 -> 221-306 us; Inception-v3's 80 -> 192
        // on 71x71, 41 panels, 917-1067 -> 708-974).
        if (winograd && !share && !wino_span && !claims && threads > 1)
            deal_by_slot(job.params, threads, [&](const Job::PARAM& r) {
                int64_t halves = 0;
                for (int64_t u = r.begin; u < r.end; ++u)
                    halves += positions - u / chunks % tiles * kCols > 16 ? 2 : 1;
                return halves;
            });
        if (share && channels) {
            // Job j: share j / plane_parts of the indices over the panels
            // of part j % plane_parts of the planes.
            const int64_t count = int64_t(parts) * plane_parts;
            input_job.params.assign(size_t(count), Job::PARAM());
            for (int64_t j = 0; j < count; ++j) {
                const int64_t first = j / plane_parts * base, at = j % plane_parts;
                input_job.params[size_t(j)].begin = int32_t(first + base * at / plane_parts);
                input_job.params[size_t(j)].end = int32_t(first + base * (at + 1) / plane_parts);
            }
        } else if (share) {
            const int64_t input_units = base * parts;
            input_job.init(int32_t(input_units), int32_t(std::min<int64_t>(input_units, 4 * int64_t(threads))), 0);
        } else {
            input_job.params.clear();
        }
        if (elements || panel_elements) {
            const int64_t out_units = elements ? base * groups * 3 : base * oc_tiles;
            out_job.init(int32_t(out_units), int32_t(std::min<int64_t>(out_units, 4 * int64_t(threads))), 0);
        } else {
            out_job.params.clear();
        }
        // Winograd ranges on the pool take their thread's slot, at most one a
        // range that holds units; the others take their own index.
        size_t busy = 0;
        for (const Job::PARAM& r : job.params) busy += r.begin < r.end;
        const size_t slots_taken = winograd && job.params.size() > 1 && !claims ? busy : job.params.size();
        scratch_ranges = std::max(slots_taken, out_job.params.size());
        table_floats = uint64_t(table) * std::max(scratch_ranges, input_job.params.size());
        // The shared inputs, then each range's scratch, in whole 64-byte lines.
        shared_floats = share || claims || claimed ? (uint64_t(base) * per_panel + 15) & ~uint64_t(15) : 0;
        if (own_gap) shared_floats = kWinoOwnScratchGap;
        if (elements) shared_floats += uint64_t(base) * groups * kWinoGroupSums;
        if (panel_elements) shared_floats += uint64_t(base) * oc_tiles * kWinoSums;
        range_floats = (uint64_t(scratch) + 15) & ~uint64_t(15);
    } else {
        job.params.clear();
        input_job.params.clear();
        out_job.params.clear();
        shared_floats = range_floats = table_floats = 0;
        scratch_ranges = 0;
    }
    shared = share && units > 0;
    tile_runs = runs && units > 0;
    run_blocks = (runs || long_blocks || channels) && units > 0;
    channel_runs = channels && units > 0;
    tile_major = by_tile && units > 0;
    run_block = block;
    whole_panels = whole && units > 0;
    wino_elements = elements && units > 0;
    wino_claims = claims && units > 0;
    wino_fetch_owned = winograd && units > 0 && threads > 1 && !share && !claims && !elements && !panel_elements &&
                       !own_gap && !wino_span;
    // A unit's own transforms keep one channel of padding an element, so
    // that the 16 element rows a channel's transform stores to lie in
    // different sets of L1: at 64, 128 or 256 input channels they lay a
    // multiple of 4 KiB apart.
    wino_own_ld = positions > kWinoLaneTiles ? C + 1 : C;
    panel_claims = claimed && units > 0;
    wino_panel_elements = panel_elements && units > 0;
    wino_span_panels = units > 0 ? wino_span : 0;
    wino_span_count = wino_spans;
    wino_span_block = wino_block;
    wino_groups = groups;
    wino_group = threads > 1 ? 1 : kWinoGroup;
    wino_reads_first = threads > 1 && geo.out_per_group <= kWinoReadFirstOutputs && positions > kWinoLaneTiles;
    input_part = part;
    input_parts = parts;
    tap_table_size = table;
    span_table_size = panel_table;
    pos_spans = units > 0 ? span_count : 0;
    slot_panels = units > 0 ? per_slot : 0;
    direct = reads_in_place;
    grid_h = gh;
    grid_w = gw;
    pos_tiles = int(tiles);
    oc_chunk = chunk;
    oc_chunks = chunks;
    cached = p;
    split_valid = true;
}

void PanelProduct::compute(float* out, const float* in, const Planes& planes,
                           const std::weak_ptr<TovraInstance>& instance, const ActivationNormal* normal,
                           const ActivationWithPos* pos) {
    out_data = out;
    in_data = in;
    act_normal = normal;
    act_pos = pos;
    if (lane_weights && lanes_setup(planes, instance)) {
        if (lane_job.params.empty()) return;
        const std::shared_ptr<float> held =
            layer_scratch(instance, lane_range_floats * lane_job.params.size(), own_scratch, own_scratch_floats);
        ranges_scratch = held.get();
        run_ranges<PanelProduct, &PanelProduct::run_lanes>(instance, int(lane_job.params.size()), this);
        return;
    }
    if (points_form && (point_weights || weights) && points_setup(planes, instance)) {
        if (!point_weights) points_from_panels();
        if (point_inputs)
            run_ranges<PanelProduct, &PanelProduct::run_point_copies>(instance, int(point_copy_job.params.size()),
                                                                      this);
        // Strided planes on the pool add the chain's skip as they turn out,
        // where the chain walked the output or took its tiles (8 threads, in
        // the network, processes in turn, per-layer medians, the conv and its
        // walk, us: ResNeXt-50's 1024 -> 2048 s2 on 7x7 194 -> 186, ResNet-
        // 50's 191.5 -> 193, ResNet-18's 256 -> 512 s2 on 7x7 32 -> 30).
        // Of stride 1 a pool takes it where the weights pass L2 (see
        // pool_points_add), one thread where the output is kept and unread
        // (see takes_residual_alone).
        const int64_t out_floats = int64_t(point_cached.images) * point_cached.out_image;
        const bool adds = output_residual && !normal && !pos &&
                          (pool_thread_count(instance) > 1
                               ? strided_adds(out_floats) || pool_points_add(out_floats)
                               : output_residual->own && output_residual->unread && points_add(out_floats));
        const ScopedResidual residual_held(wino_residual, adds ? output_residual : nullptr);
        run_ranges<PanelProduct, &PanelProduct::run_points>(instance, int(point_job.params.size()), this);
        if (adds && output_residual->unread) _mm_sfence();
        tiles_reported = output_tiles != nullptr;
        residual_applied = adds;
        return;
    }
    // Planes the points form does not suit: panels from its weights.
    if (points_form && !weights && point_weights) panels_from_points();
    if (!weights && lane_weights) {
        // Planes the lanes form does not suit: panels from its weights.
        std::vector<float> stored(size_t(geo.out_per_group) * size_t(K));
        get_weight(stored.data());
        pack_panels(stored.data());
    }
    setup(planes, instance);
    if (job.params.empty()) return;
    const size_t ranges = scratch_ranges;
    const std::shared_ptr<float> held = layer_scratch(instance, shared_floats + range_floats * ranges + table_floats,
                                                      own_scratch, own_scratch_floats);
    shared_inputs = held.get();
    // The element split's sums follow the transforms.
    shared_sums = shared_inputs +
                  ((uint64_t(cached.images) * pos_tiles * 16 * geo.in_per_group * kCols + 15) & ~uint64_t(15));
    ranges_scratch = held.get() + shared_floats;
    // 64-byte aligned: range_floats is a multiple of 16 floats.
    tap_tables = table_floats ? reinterpret_cast<int32_t*>(ranges_scratch + range_floats * ranges) : nullptr;
    if (shared) run_ranges<PanelProduct, &PanelProduct::run_inputs>(instance, int(input_job.params.size()), this);
    // A Winograd range's thread takes the slot it took before where that is
    // free: each slot below scratch_ranges has its scratch and tap table,
    // and no more threads take one than scratch_ranges counts.
    slots.open(scratch_ranges);
    if (whole_panels || wino_claims || channel_runs || panel_claims) range_units.open(job.params);
    if (wino_claims) panels_made.open(size_t(cached.images) * size_t(pos_tiles));
    if (panel_claims) panels_made.open(size_t(cached.images) * size_t(geo.group) * size_t(pos_tiles));
    // The chain's Add on grids of more than kWinoLaneTiles tiles, whose
    // every form writes its outputs in winograd_tile_out. One thread leaves
    // the Add to the chain's walk, which finds the output in its cache,
    // where the residual's stores pushed the weights and the transforms out
    // (1 thread, in the network, per-layer medians, the conv and its walk,
    // us: ResNet-18's 64 on 56x56 977 -> 1054.5, 256 on 14x14 978 -> 1018).
    // The panels write their outputs in tile_out, which adds the chain's
    // skip for a strided 1x1 on the pool (8 threads, in the network, one
    // process switching round by round, per-layer medians, the conv and its
    // walk, us: ResNet-18's 64 -> 128 s2 on 28x28 49 -> 39, 128 -> 256 s2
    // on 14x14 39 -> 34; ResNet-50's 512 -> 1024 s2 on 14x14 223.5-235.5 ->
    // 209-218.5).
    const bool adds = output_residual && !normal && !pos && pool_thread_count(instance) > 1 &&
                      (winograd ? int64_t(grid_h) * grid_w > kWinoLaneTiles
                                : strided_adds(int64_t(cached.images) * cached.out_image));
    const ScopedResidual residual_held(wino_residual, adds ? output_residual : nullptr);
    bias_start = !winograd && !normal && !pos && !wino_residual && K >= kBiasOutK &&
                 K <= (run_blocks ? run_block : kBlock);
    run_ranges<PanelProduct, &PanelProduct::run>(instance, int(job.params.size()), this);
    if (wino_elements || wino_panel_elements)
        run_ranges<PanelProduct, &PanelProduct::run_wino_outputs>(instance, int(out_job.params.size()), this);
    residual_applied = wino_residual != nullptr;
}

void PanelProduct::run_inputs(int range) {
    const Job::PARAM& r = input_job.params[size_t(range)];
    int32_t* taps = tap_tables + int64_t(range) * tap_table_size;
    const int C = geo.in_per_group;
    const Planes& p = cached;
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    int built = -1;
    PanelRows reads;
    TapSpan span;
    for (int u = r.begin; u < r.end; ++u) {
        // Channel runs' parts go share by share, each over every panel.
        const int panels = int(int64_t(p.images) * geo.group * pos_tiles);
        const int part = channel_runs ? u / panels : u % input_parts;
        const int panel = channel_runs ? u % panels : u / input_parts;
        if (winograd) {
            // Streamed past the caches: stored in place, each line waited
            // on the cores whose units had read it in the compute before
            // (8 threads, kernel bench, the transforms of 256 on 14x14 36 ->
            // 13 us, of 512 on 7x7 20 -> 13; the units then read them from
            // memory, 3-4 us more).
            const int c0 = part * input_part, c1 = std::min(C, c0 + input_part);
            winograd_inputs(shared_inputs + int64_t(panel) * 16 * C * kCols, panel / pos_tiles,
                            panel % pos_tiles, c0, c1, taps, 0, 0, true);
            continue;
        }
        // Panels in the order of the units: (image, group, position tile).
        const int tile = panel % pos_tiles, g = panel / pos_tiles % geo.group, n = panel / pos_tiles / geo.group;
        const int64_t p0 = int64_t(tile) * kCols;
        if (panel != built) {
            const int valid = int(std::min<int64_t>(kCols, int64_t(p.out_h) * p.out_w - p0));
            reads = panel_taps(taps, geo, p, p0, valid, wide_plane);
            span = window_span(geo, p, p0, valid);
            built = panel;
        }
        const int kb = part * input_part, kc = std::min(input_part, K - kb);
        const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
        gather_rows(shared_inputs + (int64_t(panel) * K + kb) * kCols, in_g, kb, kc, taps, reads, geo, p, p0,
                    wide_plane, span, false, kSharedFetchAhead);
    }
    if (winograd) _mm_sfence();
}

void PanelProduct::run(int range) {
    const Job::PARAM& r = job.params[size_t(range)];
    if (r.begin == r.end && !wino_claims && !panel_claims) return;
    const int slot = winograd && job.params.size() > 1 ? slots.slot() : range;
    int32_t* taps = tap_tables ? tap_tables + int64_t(slot) * tap_table_size : nullptr;
    float* scratch = ranges_scratch + uint64_t(slot) * range_floats;
    if (wino_claims) return claiming_run(range, scratch, taps);
    if (whole_panels) return stealing_run(range, scratch, taps);
    if (panel_claims) return claimed_run(range, scratch, taps);
    if (tile_runs) return tile_run(r.begin, r.end, scratch, taps);
    if (tile_major) return tile_major_run(r.begin, r.end, scratch);
    if (channel_runs) return channel_run(range, scratch, taps);
    for (int u = r.begin; u < r.end; ++u) {
        if (winograd)
            winograd_unit(u, scratch, taps);
        else if (pos_spans)
            span_unit(u, scratch, taps);
        else
            unit(u, scratch, taps);
    }
}

namespace {

// A unit's channel chunk, its slot along the positions (a tile or a span),
// its group and its image: chunks vary fastest, then slots, then groups.
struct UnitPlace {
    int chunk, slot, g, n;
};

UnitPlace place_of(int u, int chunks, int slots, int groups) {
    const int rest = u / chunks;
    return {u % chunks, rest % slots, (rest / slots) % groups, rest / slots / groups};
}

}  // namespace

void PanelProduct::unit(int u, float* scratch, int32_t* taps) {
    const UnitPlace at = place_of(u, oc_chunks, pos_tiles, geo.group);
    const int t0 = at.chunk * oc_chunk, t1 = std::min(oc_tiles, t0 + oc_chunk);
    if (bias_start)
        bias_tiles(at.n, at.g, at.slot, t0, t1, scratch, taps);
    else
        panel_tiles(at.n, at.g, at.slot, t0, t1, scratch, taps);
}

void PanelProduct::tile_major_run(int begin, int end, float* scratch) {
    float* tile_buf = scratch;
    float* panels = scratch + 2 * kRows * 16;
    const Planes& p = cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    for (int u = begin; u < end;) {
        // The run of units of one image and group.
        const UnitPlace at = place_of(u, 1, pos_tiles, geo.group);
        const int first = at.slot, last = std::min(pos_tiles, first + (end - u));
        const float* in_g = in_data + at.n * p.in_image + int64_t(at.g) * geo.in_per_group * p.in_channel;
        float* out_g = out_data + at.n * p.out_image + int64_t(at.g) * geo.out_per_group * p.out_channel;
        for (int j = first; j < last; ++j) {
            const int64_t p0 = int64_t(j) * kCols;
            const int valid = int(std::min<int64_t>(kCols, positions - p0));
            const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
            const float* src = in_g + p0;
            float* panel = panels + int64_t(j - first) * K * kCols;
            for (int k = 0; k < K; ++k, src += p.in_channel) {
                _mm512_store_ps(panel + k * kCols, _mm512_maskz_loadu_ps(m0, src));
                _mm512_store_ps(panel + k * kCols + 16, _mm512_maskz_loadu_ps(m1, src + 16));
            }
        }
        for (int t = 0; t < oc_tiles; ++t) {
            const float* a = weights.get() + (int64_t(at.g) * oc_tiles + t) * K * kRows;
            const int rows = std::min(kRows, geo.out_per_group - t * kRows);
            for (int j = first; j < last; ++j) {
                const int64_t p0 = int64_t(j) * kCols;
                const int valid = int(std::min<int64_t>(kCols, positions - p0));
                const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
                float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
                tile_sums(tile_buf, at.g, t, o, rows, true, m0, m1);
                product_rows(valid > 16 ? 2 : 1, rows, tile_buf, a, panels + int64_t(j - first) * K * kCols, kCols, K,
                             m0, m1);
                tile_out(tile_buf, at.n, at.g, t, p0, valid, o, rows, true, m0, m1);
            }
        }
        u += last - first;
    }
}

void PanelProduct::tile_run(int begin, int end, float* scratch, int32_t* taps) {
    if (slot_panels) {
        for (int u = begin; u < end; ++u) span_tiles(0, 0, u, 0, oc_tiles, scratch, taps);
        return;
    }
    // Each panel's or span's run of units at once.
    for (int u = begin; u < end;) {
        const UnitPlace at = place_of(u, oc_tiles, pos_spans ? pos_spans : pos_tiles, geo.group);
        const int t1 = std::min(oc_tiles, at.chunk + (end - u));
        if (pos_spans)
            span_tiles(at.n, at.g, at.slot, at.chunk, t1, scratch, taps);
        else
            panel_tiles(at.n, at.g, at.slot, at.chunk, t1, scratch, taps);
        u += t1 - at.chunk;
    }
}

void PanelProduct::channel_run(int range, float* scratch, int32_t* taps) {
    // A range's units go panel by panel, each panel's run of the range's
    // channel tiles in turn: their weights stay in the core's L2 from the
    // first panel on, and each unit fetches its share of the next panel's
    // lines into L2 while it sums. The panels lie in the cores that gathered
    // them; a range that read every panel over its first tile waited on
    // them, each such unit taking about four times a later one's time (8
    // threads, in the network, ResNet-50's 512 -> 1024 on 14x14: 8.1 us
    // against 2.0).
    const int panels = int(int64_t(cached.images) * geo.group * pos_tiles);
    const int64_t panel_lines = int64_t(K) * kCols / 16;
    // The range unit u belongs to: its first unit and its tiles.
    const auto range_of = [&](int u, int& first, int& tiles) {
        size_t r = 0;
        while (job.params[r].end <= u) ++r;
        first = job.params[r].begin;
        tiles = (job.params[r].end - first) / panels;
    };
    // A last panel of at most kShortPositions positions takes a range's
    // tiles kPositionTiles at a time with the channels in the lanes, where
    // each tile's register tile summed 16 lanes for them (8 threads, in the
    // network, one build with either in turn, per-layer medians, us:
    // ResNet-50's 512 -> 1024 s2 on 14x14, 196 positions, 222.5 -> 217.5,
    // ResNeXt-50's 226 -> 213). Its gather leaves the rows of elements the
    // panel reads no input of as they were: such panels keep the panel
    // form, which passes those rows over.
    const int64_t positions = int64_t(cached.out_h) * cached.out_w;
    const int last_valid = int(positions - int64_t(pos_tiles - 1) * kCols);
    const bool short_last = last_valid <= kShortPositions &&
                            window_span(geo, cached, int64_t(pos_tiles - 1) * kCols, last_valid).taps == 0;
    const auto group_of = [&](int u, int e) {
        int first, tiles;
        range_of(u, first, tiles);
        const int i = (u - first) % tiles;
        if (!short_last || (u - first) / tiles % pos_tiles != pos_tiles - 1) return 1;
        return std::min({kPositionTiles, tiles - i, e - u});
    };
    const auto run_units = [&](int u0, int u1) {
        for (int u = u0; u < u1;) {
            int first, tiles;
            range_of(u, first, tiles);
            const int i = (u - first) % tiles, panel = (u - first) / tiles, t = first / panels + i;
            const int count = group_of(u, u1);
            if (panel + 1 < panels) {
                const char* next = reinterpret_cast<const char*>(shared_inputs + int64_t(panel + 1) * K * kCols);
                const int64_t share = (panel_lines + tiles - 1) / tiles;
                for (int64_t l = i * share, end = std::min(panel_lines, (i + count) * share); l < end; ++l)
                    Util::prefetch_t1(next + l * 64);
            }
            const int n = panel / pos_tiles / geo.group, g = panel / pos_tiles % geo.group, tile = panel % pos_tiles;
            if (short_last && tile == pos_tiles - 1)
                positions_pass<kShortPositions>(n, g, int64_t(tile) * kCols, last_valid, t, t + count,
                                                shared_inputs + int64_t(panel) * K * kCols, kCols, scratch);
            else
                panel_tiles(n, g, tile, t, t + 1, scratch, taps);
            u += count;
        }
    };
    const auto one = [&](int b, int e) {
        int n = group_of(b, e);
        if (n != 1) return n;
        int first, tiles;
        range_of(b, first, tiles);
        // Up to kChannelClaimTiles tiles of the panel.
        while (n < kChannelClaimTiles && b + n < e && (b + n - first) % tiles != 0 && group_of(b + n, e) == 1) ++n;
        return n;
    };
    // Then the units of the last panel of the range with the most left, half
    // of those left there at most, so that threads the machine slows down
    // take fewer.
    const auto taken = [&](int b, int e) {
        int first, tiles;
        range_of(e - 1, first, tiles);
        return std::min(e - std::max(b, first + (e - 1 - first) / tiles * tiles), std::max(1, (e - b) / 2));
    };
    range_units.own_then_take(size_t(range), one, taken, run_units);
}

namespace {

// Ahead of a tile's residual on whole-line planes: its skip lines, and its
// clamped sums' lines for writing (the clamped sums keep plain stores).
inline void fetch_residual_tile(const OutputResidual& res, int64_t e, int rows, int64_t pitch, bool two) {
    for (int i = 0; i < rows; ++i, e += pitch) {
        Util::prefetch_t0(res.skip + e);
        if (two) Util::prefetch_t0(res.skip + e + 16);
        if (!res.clamped) continue;
        Util::prefetch_w(res.clamped + e);
        if (two) Util::prefetch_w(res.clamped + e + 16);
    }
}

}  // namespace

void PanelProduct::claimed_run(int range, float* scratch, int32_t* taps) {
    const Planes& p = cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    const auto run_units = [&](int u0, int u1) {
        const UnitPlace at = place_of(u0, oc_tiles, pos_tiles, geo.group);
        const int64_t p0 = int64_t(at.slot) * kCols;
        const int valid = int(std::min<int64_t>(kCols, positions - p0));
        // A last panel of one position reads its inputs in place. The gather
        // takes no pass that loads its lines first, as the tile runs of
        // several taps do: it lost here (8 threads, in the network, per-layer
        // medians, us: ResNet-18's 64 -> 128 on 56x56 and 128 -> 256 on 28x28
        // 36 / 30 -> 34 / 28, RegNetX-400MF's 64 -> 160 on 28x28 14 -> 12).
        // It fetches the lines of the channel kSharedFetchAhead on into L1,
        // as the shared gathers do (8 threads, in the network, one binary
        // switching the fetch process by process, paired per-layer medians,
        // us: ResNet-18's 128 -> 256 s2 on 28x28 -1 and -1.5, 20 rounds,
        // faster in 15, its 64 -> 128 on 56x56 -1 and 0; ResNet-50's 256 ->
        // 512 on 56x56 -5, faster in 5 of 6; RegNetX-400MF's 32 -> 32 on
        // 112x112 -1.5, its two others +0.5, the inference even).
        // The first tile's residual lines, the products' of each tile
        // fetching the next one's (panel_tiles).
        if (wino_residual && claims_stream(*wino_residual)) {
            const int64_t row = int64_t(at.g) * geo.out_per_group + at.chunk * kRows;
            fetch_residual_tile(*wino_residual, at.n * p.out_image + row * p.out_channel + p0,
                                std::min(kRows, geo.out_per_group - at.chunk * kRows), p.out_channel, valid > 16);
        }
        if (!position_form(p, valid)) {
            const int panel = u0 / oc_tiles;
            panels_made.ensure(size_t(panel), [&] {
                const PanelRows reads = panel_taps(taps, geo, p, p0, valid, wide_plane);
                const float* in_g = in_data + at.n * p.in_image + int64_t(at.g) * geo.in_per_group * p.in_channel;
                gather_rows(shared_inputs + int64_t(panel) * K * kCols, in_g, 0, K, taps, reads, geo, p, p0,
                            wide_plane, window_span(geo, p, p0, valid), false, kSharedFetchAhead);
            });
        }
        panel_tiles(at.n, at.g, at.slot, at.chunk, at.chunk + (u1 - u0), scratch, taps);
    };
    range_units.claim_and_take(size_t(range), oc_tiles, kPanelClaimTiles, run_units);
    if (wino_residual && claims_stream(*wino_residual)) _mm_sfence();
}

bool PanelProduct::claims_stream(const OutputResidual& res) const {
    // Claimed panels of planes whose channel rows start on whole lines
    // stream an own output and sums that nobody reads after the chain: the
    // skip and the three stores of each sum took nearly half of a range's
    // time (8 threads, in the network, one binary switching the two
    // process by process, ResNet-18's 64 -> 128 s2 on 28x28: a range's
    // products and stores 21.7 -> 20.5 us, faster in 8 of 8; the layer's
    // median 38 -> 36.5, paired -1.5 over 18 rounds, faster in 10, slower
    // in 4; RegNetX-400MF's two such layers even).
    const Planes& p = cached;
    const auto lines = [](const void* at) { return (reinterpret_cast<uintptr_t>(at) & 63) == 0; };
    return panel_claims && res.own && res.unread && p.out_channel % 16 == 0 && p.out_image % 16 == 0 &&
           lines(out_data) && lines(res.skip) && (!res.sums || lines(res.sums)) && (!res.clamped || lines(res.clamped));
}

void PanelProduct::stealing_run(int range, float* scratch, int32_t* taps) {
    const Planes& p = cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const auto lone = [&](int u) {
        const int64_t p0 = int64_t(u / oc_tiles % pos_tiles) * kCols;
        return position_form(p, int(std::min<int64_t>(kCols, positions - p0)));
    };
    // The panel whose gather is in scratch (a position's inputs overwrite it).
    int held = -1;
    const auto run_units = [&](int u0, int u1) {
        const UnitPlace at = place_of(u0, oc_tiles, pos_tiles, geo.group);
        panel_tiles(at.n, at.g, at.slot, at.chunk, at.chunk + (u1 - u0), scratch, taps, u0 / oc_tiles == held);
        held = lone(u0) ? -1 : u0 / oc_tiles;
    };
    // Four channel tiles a claim: each claim's locked exchange waited for the
    // stores of the tile before it (8 threads, in the network, one binary
    // with one tile or four in turn, paired, 14 rounds: Inception-v3's 1x7
    // and 7x1 layers on 17x17 4-7 us faster each; two tiles and four even).
    range_units.run_and_take(size_t(range), oc_tiles, held, lone, run_units, 4);
}

void PanelProduct::panel_tiles(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps,
                               bool gathered) {
    float* tile_buf = scratch;
    float* panel = scratch + 2 * kRows * 16;
    const Planes& p = cached;

    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int64_t p0 = int64_t(tile) * kCols;
    const int valid = int(std::min<int64_t>(kCols, positions - p0));
    const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    // Plane offsets of every position's tap, 32 per tap, then the tap's two
    // lane masks.
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    if (tile_runs && position_form(p, valid)) return position_tiles(n, g, p0, t0, t1, scratch, taps);
    const bool from_shared = shared || panel_claims;
    // A last panel of a few positions off tile runs, over at least one pass
    // of tiles, its inputs gathered here (shared panels hold them already).
    if (!tile_runs && !from_shared && t1 - t0 >= kPositionTiles && positions_form(p, valid))
        return positions_tiles(n, g, p0, valid, t0, t1, scratch);
    const PanelRows reads =
        direct || from_shared || gathered ? PanelRows() : panel_taps(taps, geo, p, p0, valid, wide_plane);
    const TapSpan span = direct ? TapSpan() : window_span(geo, p, p0, valid);
    // A 1x1 kernel without pads gathers one input per position, each in a
    // line of its own in every channel: the next panel's lines are fetched
    // into L2 while the products of this one run, spread over its tiles.
    // Its output lines too, so that their stores find them in the core.
    int64_t ahead[kCols], out_ahead[3];
    int ahead_lines = 0, out_lines = 0;
    if (!direct && !shared && oc_chunks == 1 && tap_count == 1 && geo.pad_top == 0 && geo.pad_left == 0 &&
        p0 + kCols < positions) {
        const int64_t q1 = p0 + kCols, n1 = std::min<int64_t>(kCols, positions - q1);
        ahead_lines = next_panel_lines(ahead, q1, n1, geo, p);
        out_ahead[out_lines++] = q1;
        if (n1 > 16) out_ahead[out_lines++] = q1 + 16;
        if (n1 - 1 > (n1 > 16 ? 16 : 0)) out_ahead[out_lines++] = q1 + n1 - 1;
    }
    const int block = run_blocks ? run_block : kBlock;
    const int64_t steps = int64_t((K + block - 1) / block) * (t1 - t0);
    PlaneFetches fetches(ahead, ahead_lines, in_g, geo.in_per_group, p.in_channel, out_ahead, out_lines, out_g,
                         geo.out_per_group, p.out_channel, steps);
    const int last_block = (K - 1) / block * block;
    float* kept_sums = run_blocks && K > block ? panel + block * kCols : nullptr;
    // Claimed panels on whole-line planes fetch the next tile's residual
    // lines before a tile's products (8 threads, in the network, one binary
    // switching process by process, ResNet-18's 64 -> 128 s2 on 28x28:
    // 31 -> 28 us, faster in 10 of 10; the skip alone 0, the clamped sums
    // alone -1.5; two tiles ahead even with one). Off the lines (14x14) it
    // lost: 26 -> 32.5, the skip alone +2.
    const bool residual_ahead = panel_claims && wino_residual && claims_stream(*wino_residual);
    for (int kb = 0; kb < K; kb += block) {
        const int kc = std::min(block, K - kb);
        const float* b;
        int64_t ldb;
        if (from_shared) {
            b = shared_inputs + ((int64_t(n * geo.group + g) * pos_tiles + tile) * K + kb) * kCols;
            ldb = kCols;
        } else if (direct && t1 - t0 < 2) {
            b = in_g + kb * p.in_channel + p0;
            ldb = p.in_channel;
        } else if (direct) {
            // Copied: rows a plane apart would fall into few cache sets.
            const float* src = in_g + kb * p.in_channel + p0;
            for (int k = 0; k < kc; ++k, src += p.in_channel) {
                _mm512_store_ps(panel + k * kCols, _mm512_maskz_loadu_ps(m0, src));
                _mm512_store_ps(panel + k * kCols + 16, _mm512_maskz_loadu_ps(m1, src + 16));
            }
            b = panel;
            ldb = kCols;
        } else {
            if (!gathered) gather_rows(panel, in_g, kb, kc, taps, reads, geo, p, p0, wide_plane, span, tile_runs);
            b = panel;
            ldb = kCols;
        }
        const bool first = kb == 0, last = kb == last_block;
        for (int t = t0; t < t1; ++t) {
            const float* a = weights.get() + ((int64_t(g) * oc_tiles + t) * K + kb) * kRows;
            const int rows = std::min(kRows, geo.out_per_group - t * kRows);
            float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
            if (kept_sums) {
                // The run's sums wait in its scratch between blocks.
                float* sums = kept_sums + int64_t(t - t0) * 2 * kRows * 16;
                if (first) tile_sums(sums, g, t, o, rows, true, m0, m1);
                product_rows(valid > 16 ? 2 : 1, rows, sums, a, b, ldb, kc, m0, m1, false, span_from(span, kb));
                if (last) tile_out(sums, n, g, t, p0, valid, o, rows, true, m0, m1);
                continue;
            }
            fetches.next();
            if (residual_ahead && last && t + 1 < t1)
                fetch_residual_tile(*wino_residual, (o - out_data) + int64_t(kRows) * p.out_channel,
                                    std::min(kRows, geo.out_per_group - (t + 1) * kRows), p.out_channel, valid > 16);
            // Between the first and last blocks the sums stay in the output
            // rows, where a tile's copy in and out of scratch cost about a
            // tenth of its products.
            if (!first && !last &&
                product_on_rows(valid > 16 ? 2 : 1, rows, o, p.out_channel, a, b, ldb, kc, m0, m1, span_from(span, kb)))
                continue;
            tile_sums(tile_buf, g, t, o, rows, first, m0, m1);
            product_rows(valid > 16 ? 2 : 1, rows, tile_buf, a, b, ldb, kc, m0, m1, false, span_from(span, kb));
            tile_out(tile_buf, n, g, t, p0, valid, o, rows, last, m0, m1);
        }
    }
}

void PanelProduct::bias_tiles(int n, int g, int tile, int t0, int t1, float* scratch, int32_t* taps) {
    const Planes& p = cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int64_t p0 = int64_t(tile) * kCols;
    const int valid = int(std::min<int64_t>(kCols, positions - p0));
    const bool from_shared = shared || panel_claims;
    // Panels of few positions keep their forms.
    if ((tile_runs && position_form(p, valid)) ||
        (!tile_runs && !from_shared && t1 - t0 >= kPositionTiles && positions_form(p, valid)))
        return panel_tiles(n, g, tile, t0, t1, scratch, taps);
    float* panel = scratch + 2 * kRows * 16;
    const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    const PanelRows reads = direct || from_shared ? PanelRows() : panel_taps(taps, geo, p, p0, valid, wide_plane);
    const TapSpan span = direct ? TapSpan() : window_span(geo, p, p0, valid);
    const TapSpan first = span_from(span, 0);
    // The next panel's lines and output lines, as panel_tiles fetches them.
    int64_t ahead[kCols], out_ahead[3];
    int ahead_lines = 0, out_lines = 0;
    if (!direct && !shared && oc_chunks == 1 && tap_count == 1 && geo.pad_top == 0 && geo.pad_left == 0 &&
        p0 + kCols < positions) {
        const int64_t q1 = p0 + kCols, n1 = std::min<int64_t>(kCols, positions - q1);
        ahead_lines = next_panel_lines(ahead, q1, n1, geo, p);
        out_ahead[out_lines++] = q1;
        if (n1 > 16) out_ahead[out_lines++] = q1 + 16;
        if (n1 - 1 > (n1 > 16 ? 16 : 0)) out_ahead[out_lines++] = q1 + n1 - 1;
    }
    PlaneFetches fetches(ahead, ahead_lines, in_g, geo.in_per_group, p.in_channel, out_ahead, out_lines, out_g,
                         geo.out_per_group, p.out_channel, t1 - t0);
    const float* b;
    int64_t ldb;
    if (from_shared) {
        b = shared_inputs + (int64_t(n * geo.group + g) * pos_tiles + tile) * K * kCols;
        ldb = kCols;
    } else if (direct && t1 - t0 < 2) {
        b = in_g + p0;
        ldb = p.in_channel;
    } else if (direct) {
        const float* src = in_g + p0;
        for (int k = 0; k < K; ++k, src += p.in_channel) {
            _mm512_store_ps(panel + k * kCols, _mm512_maskz_loadu_ps(m0, src));
            _mm512_store_ps(panel + k * kCols + 16, _mm512_maskz_loadu_ps(m1, src + 16));
        }
        b = panel;
        ldb = kCols;
    } else {
        gather_rows(panel, in_g, 0, K, taps, reads, geo, p, p0, wide_plane, span, tile_runs);
        b = panel;
        ldb = kCols;
    }
    for (int t = t0; t < t1; ++t) {
        const float* a = weights.get() + (int64_t(g) * oc_tiles + t) * K * kRows;
        const int rows = std::min(kRows, geo.out_per_group - t * kRows);
        fetches.next();
        product_from_bias(valid > 16 ? 2 : 1, rows, out_g + int64_t(t) * kRows * p.out_channel + p0, p.out_channel,
                          bias ? bias.get() + (int64_t(g) * oc_tiles + t) * kRows : nullptr, a, b, ldb, K, m0, m1,
                          first);
    }
}

namespace {

// The sums of N channel tiles of one position, channels in the lanes:
// c[j] plus a[j][k][0..11] * x[k] over k in [0, kc), in ascending k.
template <int N>
inline void position_product(__m512* c, const float* const* a, const float* x, int kc) {
    const __mmask16 m = lanes(kRows);
    __m512 acc[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) acc[j] = c[j];
    for (int k = 0; k < kc; ++k) {
        const __m512 v = _mm512_set1_ps(x[k]);
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j)
            acc[j] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a[j] + int64_t(k) * kRows), v, acc[j]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) c[j] = acc[j];
}

// The sums of T channel tiles at P positions, channels in the lanes:
// c[j * P + q] plus a[j][k][0..11] * x[k * ldx + q] over k in [0, kc), in
// ascending k.
template <int T, int P>
inline void positions_product(__m512* c, const float* const* a, const float* x, int kc, int64_t ldx = P) {
    const __mmask16 m = lanes(kRows);
    __m512 acc[T * P];
#pragma GCC unroll 27
    for (int i = 0; i < T * P; ++i) acc[i] = c[i];
    for (int k = 0; k < kc; ++k) {
        __m512 w[T];
#pragma GCC unroll 3
        for (int j = 0; j < T; ++j) {
            Util::prefetch_t0(a[j] + int64_t(k + kWeightsAhead) * kRows);
            w[j] = _mm512_maskz_loadu_ps(m, a[j] + int64_t(k) * kRows);
        }
#pragma GCC unroll 9
        for (int q = 0; q < P; ++q) {
            const __m512 v = _mm512_set1_ps(x[int64_t(k) * ldx + q]);
#pragma GCC unroll 3
            for (int j = 0; j < T; ++j) acc[j * P + q] = _mm512_fmadd_ps(w[j], v, acc[j * P + q]);
        }
    }
#pragma GCC unroll 27
    for (int i = 0; i < T * P; ++i) c[i] = acc[i];
}

}  // namespace

bool PanelProduct::position_form(const Planes& p, int valid) const {
    return valid == 1 && K <= kBlock * kCols && int64_t(p.in_h) * p.in_w <= INT32_MAX;
}

bool PanelProduct::positions_form(const Planes& p, int valid) const {
    return valid > 1 && valid <= kPositions && int64_t(K) * kPositions <= kBlock * kCols &&
           int64_t(p.in_h) * p.in_w <= INT32_MAX;
}

void PanelProduct::position_tiles(int n, int g, int64_t p0, int t0, int t1, float* scratch, int32_t* taps) {
    const Planes& p = cached;
    float* tile_buf = scratch;
    float* x = scratch + 2 * kRows * 16;
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    // Each tap's plane offset at the position, -1 in the pads; then the
    // position's K inputs.
    const int64_t oy = p0 / p.out_w, ox = p0 % p.out_w;
    for (int t = 0; t < tap_count; ++t) {
        const int64_t iy = oy * geo.stride_h - geo.pad_top + int64_t(t / geo.kernel_w) * geo.dilation_h;
        const int64_t ix = ox * geo.stride_w - geo.pad_left + int64_t(t % geo.kernel_w) * geo.dilation_w;
        taps[t] = iy >= 0 && iy < p.in_h && ix >= 0 && ix < p.in_w ? int32_t(iy * p.in_w + ix) : -1;
    }
    for (int c = 0, k = 0; c < geo.in_per_group; ++c) {
        const float* channel = in_g + c * p.in_channel;
        for (int t = 0; t < tap_count; ++t, ++k) x[k] = taps[t] >= 0 ? channel[taps[t]] : 0.0f;
    }
    std::fill(tile_buf, tile_buf + 2 * kRows * 16, 0.0f);
    constexpr int kTiles = 8;
    for (int tc = t0; tc < t1; tc += kTiles) {
        const int count = std::min(kTiles, t1 - tc);
        const float* a[kTiles];
        __m512 c[kTiles];
        for (int j = 0; j < kTiles; ++j) {
            const int t = tc + std::min(j, count - 1);
            a[j] = weights.get() + (int64_t(g) * oc_tiles + t) * K * kRows;
            c[j] = bias ? _mm512_maskz_loadu_ps(lanes(kRows), bias.get() + (int64_t(g) * oc_tiles + t) * kRows)
                        : _mm512_setzero_ps();
        }
        position_product<kTiles>(c, a, x, K);
        for (int j = 0; j < count; ++j) {
            const int t = tc + j;
            const int rows = std::min(kRows, geo.out_per_group - t * kRows);
            alignas(64) float sums[16];
            _mm512_store_ps(sums, c[j]);
            for (int r = 0; r < kRows; ++r) tile_buf[16 * r] = sums[r];
            float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
            tile_out(tile_buf, n, g, t, p0, 1, o, rows, true, lanes(1), 0);
        }
    }
}

template <int P>
void PanelProduct::positions_pass(int n, int g, int64_t p0, int valid, int t0, int t1, const float* x, int64_t ldx,
                                  float* scratch) {
    constexpr int T = kPositionTiles;
    const Planes& p = cached;
    float* tile_buf = scratch;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    std::fill(tile_buf, tile_buf + 2 * kRows * 16, 0.0f);
    for (int tc = t0; tc < t1; tc += T) {
        const int count = std::min(T, t1 - tc);
        const float* a[T];
        __m512 c[T * P];
        for (int j = 0; j < T; ++j) {
            const int t = tc + std::min(j, count - 1);
            a[j] = weights.get() + (int64_t(g) * oc_tiles + t) * K * kRows;
            const __m512 b = bias ? _mm512_maskz_loadu_ps(lanes(kRows), bias.get() + (int64_t(g) * oc_tiles + t) * kRows)
                                  : _mm512_setzero_ps();
            for (int q = 0; q < P; ++q) c[j * P + q] = b;
        }
        positions_product<T, P>(c, a, x, K, ldx);
        for (int j = 0; j < count; ++j) {
            const int t = tc + j;
            const int rows = std::min(kRows, geo.out_per_group - t * kRows);
            for (int q = 0; q < valid; ++q) {
                alignas(64) float sums[16];
                _mm512_store_ps(sums, c[j * P + q]);
                for (int r = 0; r < kRows; ++r) tile_buf[16 * r + q] = sums[r];
            }
            float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
            tile_out(tile_buf, n, g, t, p0, valid, o, rows, true, lanes(valid), 0);
        }
    }
}

void PanelProduct::positions_tiles(int n, int g, int64_t p0, int valid, int t0, int t1, float* scratch) {
    constexpr int P = kPositions;
    const Planes& p = cached;
    float* x = scratch + 2 * kRows * 16;
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    // Tap by tap, its plane offset at each position (-1 in the pads and past
    // the valid positions), then its inputs at them: x[k][P].
    for (int t = 0; t < tap_count; ++t) {
        int32_t at[P];
        for (int q = 0; q < P; ++q) {
            const int64_t oy = (p0 + q) / p.out_w, ox = (p0 + q) % p.out_w;
            const int64_t iy = oy * geo.stride_h - geo.pad_top + int64_t(t / geo.kernel_w) * geo.dilation_h;
            const int64_t ix = ox * geo.stride_w - geo.pad_left + int64_t(t % geo.kernel_w) * geo.dilation_w;
            at[q] = q < valid && iy >= 0 && iy < p.in_h && ix >= 0 && ix < p.in_w ? int32_t(iy * p.in_w + ix) : -1;
        }
        for (int c = 0; c < geo.in_per_group; ++c) {
            const float* channel = in_g + c * p.in_channel;
            float* xk = x + (int64_t(c) * tap_count + t) * P;
            for (int q = 0; q < P; ++q) xk[q] = at[q] >= 0 ? channel[at[q]] : 0.0f;
        }
    }
    positions_pass<P>(n, g, p0, valid, t0, t1, x, P, scratch);
}

void PanelProduct::tile_sums(float* tile_buf, int g, int t, const float* o, int rows, bool first, uint16_t m0,
                             uint16_t m1) const {
    // The tile: tile_buf[v][r][16].
    if (first) {
        const float* bt = bias ? bias.get() + (int64_t(g) * oc_tiles + t) * kRows : nullptr;
        for (int i = 0; i < kRows; ++i) {
            const __m512 v = bt ? _mm512_set1_ps(bt[i]) : _mm512_setzero_ps();
            _mm512_store_ps(tile_buf + 16 * i, v);
            _mm512_store_ps(tile_buf + 16 * (kRows + i), v);
        }
        return;
    }
    for (int i = 0; i < kRows; ++i) {
        const float* row = o + i * cached.out_channel;
        _mm512_store_ps(tile_buf + 16 * i, i < rows ? _mm512_maskz_loadu_ps(m0, row) : _mm512_setzero_ps());
        _mm512_store_ps(tile_buf + 16 * (kRows + i),
                        i < rows ? _mm512_maskz_loadu_ps(m1, row + 16) : _mm512_setzero_ps());
    }
}

void PanelProduct::tile_out(float* tile_buf, int n, int g, int t, int64_t p0, int valid, float* o, int rows, bool last,
                            uint16_t m0, uint16_t m1) const {
    const Planes& p = cached;
    const int halves = valid > 16 ? 2 : 1;
    if (last && act_pos) {
        for (int v = 0; v < halves; ++v) {
            const int64_t q = p0 + 16 * v;
            act_pos->run_elem16(tile_buf + 16 * kRows * v, rows, n, g * geo.out_per_group + t * kRows,
                                int(q / p.out_w), int(q % p.out_w), p.out_w);
        }
    } else if (last && act_normal) {
        act_normal->run(tile_buf, 16 * kRows * halves);
    }
    const OutputResidual* res = last ? wino_residual : nullptr;
    if (res && claims_stream(*res)) {
        // The unread output and sums of whole halves past the caches: each
        // line of them lies in one half of one channel's row.
        const __m512 lower = _mm512_set1_ps(res->lower), upper = _mm512_set1_ps(res->upper);
        const auto put = [&](int64_t e, __mmask16 k, __m512 y) {
            if (k != __mmask16(0xffff)) return put_residual(*res, out_data, e, k, y, lower, upper);
            const __m512 skip = _mm512_load_ps(res->skip + e);
            const __m512 s = res->skip_first ? _mm512_add_ps(skip, y) : _mm512_add_ps(y, skip);
            _mm512_stream_ps(out_data + e, y);
            if (res->sums) _mm512_stream_ps(res->sums + e, s);
            if (res->clamped) _mm512_store_ps(res->clamped + e, _mm512_min_ps(_mm512_max_ps(s, lower), upper));
        };
        for (int i = 0; i < rows; ++i) {
            const int64_t e = (o - out_data) + int64_t(i) * p.out_channel;
            put(e, m0, _mm512_load_ps(tile_buf + 16 * i));
            if (m1) put(e + 16, m1, _mm512_load_ps(tile_buf + 16 * (kRows + i)));
        }
        return;
    }
    if (res) {
        const __m512 lower = _mm512_set1_ps(res->lower), upper = _mm512_set1_ps(res->upper);
        for (int i = 0; i < rows; ++i) {
            const int64_t e = (o - out_data) + int64_t(i) * p.out_channel;
            put_residual(*res, out_data, e, m0, _mm512_load_ps(tile_buf + 16 * i), lower, upper);
            if (m1) put_residual(*res, out_data, e + 16, m1, _mm512_load_ps(tile_buf + 16 * (kRows + i)), lower, upper);
        }
        return;
    }
    for (int i = 0; i < rows; ++i) {
        float* row = o + i * p.out_channel;
        _mm512_mask_storeu_ps(row, m0, _mm512_load_ps(tile_buf + 16 * i));
        _mm512_mask_storeu_ps(row + 16, m1, _mm512_load_ps(tile_buf + 16 * (kRows + i)));
    }
}

void PanelProduct::span_unit(int u, float* scratch, int32_t* taps) {
    const UnitPlace at = place_of(u, oc_chunks, pos_spans, geo.group);
    const int t0 = int(int64_t(oc_tiles) * at.chunk / oc_chunks);
    const int t1 = int(int64_t(oc_tiles) * (at.chunk + 1) / oc_chunks);
    span_tiles(at.n, at.g, at.slot, t0, t1, scratch, taps);
}

void PanelProduct::span_tiles(int n, int g, int span, int t0, int t1, float* scratch, int32_t* taps) {
    float* tile_buf = scratch;
    float* panels = scratch + 2 * kRows * 16;
    const Planes& p = cached;
    // The span's panels, those of its own for tiles [t0, t1); with a span a
    // range, the plane's last, partial panel after them for the range's
    // share of the tiles, [x0, x1).
    int at[kSpanTiles];
    int count = 0, x0 = 0, x1 = 0;
    if (slot_panels) {
        for (int i = span * slot_panels; i < (span + 1) * slot_panels; ++i) at[count++] = i;
        x0 = int(int64_t(oc_tiles) * span / pos_spans);
        x1 = pos_tiles > pos_spans * slot_panels ? int(int64_t(oc_tiles) * (span + 1) / pos_spans) : x0;
        if (x1 > x0) at[count++] = pos_tiles - 1;
    } else {
        const int i0 = int(int64_t(pos_tiles) * span / pos_spans), i1 = int(int64_t(pos_tiles) * (span + 1) / pos_spans);
        for (int i = i0; i < i1; ++i) at[count++] = i;
    }
    const int own = slot_panels && x1 > x0 ? count - 1 : count;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const float* in_g = in_data + n * p.in_image + int64_t(g) * geo.in_per_group * p.in_channel;
    float* out_g = out_data + n * p.out_image + int64_t(g) * geo.out_per_group * p.out_channel;
    const bool wide_plane = int64_t(p.in_h) * p.in_w > INT32_MAX;
    PanelRows reads[kSpanTiles];
    TapSpan spans[kSpanTiles];
    for (int j = 0; j < count; ++j) {
        const int64_t p0 = int64_t(at[j]) * kCols;
        const int valid = int(std::min<int64_t>(kCols, positions - p0));
        reads[j] = panel_taps(taps + j * span_table_size, geo, p, p0, valid, wide_plane);
        spans[j] = window_span(geo, p, p0, valid);
    }
    const int ta = own < count ? std::min(t0, x0) : t0, tb = own < count ? std::max(t1, x1) : t1;
    for (int kb = 0; kb < K; kb += kSpanBlock) {
        const int kc = std::min(kSpanBlock, K - kb);
        for (int j = 0; j < count; ++j)
            gather_rows(panels + int64_t(j) * kSpanBlock * kCols, in_g, kb, kc, taps + j * span_table_size, reads[j],
                        geo, p, int64_t(at[j]) * kCols, wide_plane, spans[j]);
        const bool first = kb == 0, last = kb + kc == K;
        for (int t = ta; t < tb; ++t) {
            const float* a = weights.get() + ((int64_t(g) * oc_tiles + t) * K + kb) * kRows;
            const int rows = std::min(kRows, geo.out_per_group - t * kRows);
            for (int j = 0; j < count; ++j) {
                if (j < own ? t < t0 || t >= t1 : t < x0 || t >= x1) continue;
                const int64_t p0 = int64_t(at[j]) * kCols;
                const int valid = int(std::min<int64_t>(kCols, positions - p0));
                const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
                float* o = out_g + int64_t(t) * kRows * p.out_channel + p0;
                const float* panel = panels + int64_t(j) * kSpanBlock * kCols;
                const TapSpan span = span_from(spans[j], kb);
                if (!first && !last &&
                    product_on_rows(valid > 16 ? 2 : 1, rows, o, p.out_channel, a, panel, kCols, kc, m0, m1, span))
                    continue;
                tile_sums(tile_buf, g, t, o, rows, first, m0, m1);
                product_rows(valid > 16 ? 2 : 1, rows, tile_buf, a, panel, kCols, kc, m0, m1, false, span);
                tile_out(tile_buf, n, g, t, p0, valid, o, rows, last, m0, m1);
            }
        }
    }
}

// Where a panel's 2x2 outputs go: each half's tiles as runs along tile rows,
// an output row of a run two masked stores of its tiles' two columns side
// by side; halves of more runs scatter through out_taps.
struct PanelProduct::WinoStores {
    struct Run {
        int64_t at;
        __mmask16 k[2][2];
    };
    static constexpr int kMaxRuns = 4;
    Run runs[2][kMaxRuns];
    int run_count[2] = {0, 0};
    int64_t p0 = 0;
    int valid = 0, halves = 0;
    bool wide_out = false;
    const int32_t* out_taps = nullptr;
    // Output channels ahead of a tile's stores whose lines are fetched
    // without the residual.
    int store_ahead = kWinoStoreAhead;
};

void PanelProduct::winograd_unit(int u, float* scratch, int32_t* taps) {
    if (wino_elements) return winograd_element(u);
    if (wino_panel_elements) return winograd_panel_element(u);
    if (wino_span_panels) return winograd_span_unit(u, scratch, taps);
    const int chunk_index = u % oc_chunks;
    const int rest = u / oc_chunks;
    const int tile = rest % pos_tiles, n = rest / pos_tiles;
    const int t0 = chunk_index * oc_chunk, t1 = std::min(oc_tiles, t0 + oc_chunk);
    const int C = geo.in_per_group;
    if (shared) {
        winograd_products(shared_inputs + int64_t(rest) * 16 * C * kCols, n, tile, t0, t1, scratch, taps);
        return;
    }
    float* v = scratch + kWinoOutputs + kWinoGroup * kWinoSums;
    winograd_inputs(v, n, tile, 0, C, taps, wino_own_ld);
    // Grids of one half panel fill the register tiles with the channels in
    // the lanes instead.
    static_assert(16 * kWinoLaneTiles * kPointLanes + 4 * kWinoLaneTiles * kPointLanes + 256 <=
                      kWinoOutputs + kWinoGroup * kWinoSums,
                  "scratch of the Winograd lanes form");
    if (int64_t(grid_h) * grid_w <= kWinoLaneTiles) return winograd_lanes(v, n, t0, t1, scratch);
    winograd_products(v, n, tile, t0, t1, scratch, taps, wino_own_ld);
}

void PanelProduct::claiming_run(int range, float* scratch, int32_t* taps) {
    range_units.claim_and_take(size_t(range), oc_tiles, kWinoClaimTiles,
                               [&](int u0, int u1) { claimed_tiles(u0, u1, scratch, taps); });
}

void PanelProduct::claimed_tiles(int u0, int u1, float* scratch, int32_t* taps) {
    const int panel = u0 / oc_tiles, tile = panel % pos_tiles, n = panel / pos_tiles;
    const int C = geo.in_per_group;
    float* v = shared_inputs + int64_t(panel) * 16 * C * kCols;
    panels_made.ensure(size_t(panel), [&] { winograd_inputs(v, n, tile, 0, C, taps); });
    winograd_products(v, n, tile, u0 - panel * oc_tiles, u1 - panel * oc_tiles, scratch, taps);
}

void PanelProduct::winograd_panel_element(int u) {
    // As winograd_element's units: a thread's next unit mostly takes the
    // same element's transforms.
    const int g = u % wino_groups, e = u / wino_groups % 16, panel = u / wino_groups / 16;
    const int C = geo.in_per_group;
    const int64_t p0 = int64_t(panel % pos_tiles) * kCols;
    const int valid = int(std::min<int64_t>(kCols, int64_t(grid_h) * grid_w - p0));
    const __mmask16 m0 = lanes(valid), m1 = lanes(valid - 16);
    const float* v = shared_inputs + (int64_t(panel) * 16 + e) * C * kCols;
    // A lone last position: its own sums, the tiles' chains together.
    const bool lone = valid == 17;
    const float* la[4];
    const float* lx[4];
    float* lc[4];
    int ln = 0, lrows = kRows;
    for (int t = 4 * g; t < std::min(oc_tiles, 4 * g + 4); ++t) {
        const int rows = std::min(kRows, geo.out_per_group - t * kRows);
        float* c = shared_sums + (int64_t(panel) * oc_tiles + t) * kWinoSums + e * 2 * kRows * 16;
        const float* a = weights.get() + ((int64_t(t) * 16 + e) * C) * kRows;
        product_rows(valid > 16 && !lone ? 2 : 1, rows, c, a, v, kCols, C, m0, m1, true);
        la[ln] = a;
        lx[ln] = v + 16;
        lc[ln++] = c;
        lrows = rows;
    }
    // Only the group's last tile may have fewer rows; the others' extra
    // rows are 0 weights.
    if (lone) lone_chains(ln, la, lx, kCols, C, lc, ln == 1 ? lrows : kRows);
}

void PanelProduct::winograd_span_unit(int u, float* scratch, int32_t* taps) {
    const int chunk_index = u % oc_chunks, rest = u / oc_chunks;
    const int s = rest % wino_span_count, n = rest / wino_span_count;
    const int P = wino_span_panels, B = wino_span_block, C = geo.in_per_group;
    const int pt0 = s * P, pn = std::min(pos_tiles - pt0, P);
    // Chunks of even size, the larger first, each of at most oc_chunk tiles
    // as the scratch holds: in chunks of oc_chunk the last kept what was
    // left (one of FCN-ResNet50's 43 tiles of its 2048 -> 512 head on 28x28)
    // and the threads of the full chunks ended last (8 threads, in the
    // network, one process switching inference by inference, three runs of
    // 60 pairs, paired medians, us: -127, -255 and -76, 42, 48 and 38 of 60
    // faster).
    const int each = oc_tiles / oc_chunks, extra = oc_tiles % oc_chunks;
    const int t0 = chunk_index * each + std::min(chunk_index, extra);
    const int t1 = t0 + each + (chunk_index < extra ? 1 : 0);
    float* outputs = scratch;
    float* sums = outputs + kWinoOutputs;  // [panel][tile][kWinoSums]
    float* v = sums + int64_t(P) * oc_chunk * kWinoSums;  // [panel][element][B][32]
    __mmask16 m0[kWinoSpanPanels], m1[kWinoSpanPanels];
    int halves[kWinoSpanPanels];
    for (int i = 0; i < pn; ++i) {
        const int valid = int(std::min<int64_t>(kCols, int64_t(grid_h) * grid_w - int64_t(pt0 + i) * kCols));
        m0[i] = lanes(valid);
        m1[i] = lanes(valid - 16);
        halves[i] = valid > 16 ? 2 : 1;
    }
    for (int cb = 0; cb < C; cb += B) {
        const int cn = std::min(B, C - cb);
        for (int i = 0; i < pn; ++i)
            winograd_inputs(v + int64_t(i) * 16 * B * kCols, n, pt0 + i, cb, cb + cn, taps, B, cb);
        // Sums from 0 on the first block, else from the last: each adds its
        // input channels in ascending order, as in one pass.
        for (int e = 0; e < 16; ++e)
            for (int t = t0; t < t1; ++t) {
                const int rows = std::min(kRows, geo.out_per_group - t * kRows);
                const float* a = weights.get() + ((int64_t(t) * 16 + e) * C + cb) * kRows;
                for (int i = 0; i < pn; ++i)
                    product_rows(halves[i], rows,
                                 sums + (int64_t(i) * oc_chunk + (t - t0)) * kWinoSums + e * 2 * kRows * 16, a,
                                 v + (int64_t(i) * 16 + e) * B * kCols, kCols, cn, m0[i], m1[i], cb == 0);
            }
    }
    for (int i = 0; i < pn; ++i) {
        const WinoStores st = winograd_stores(pt0 + i, taps + 16 * (kCols + 2));
        for (int t = t0; t < t1; ++t)
            winograd_tile_out(sums + (int64_t(i) * oc_chunk + (t - t0)) * kWinoSums, n, t, st, outputs);
    }
}

void PanelProduct::winograd_panel_outputs(int range) {
    const Job::PARAM& r = out_job.params[size_t(range)];
    float* outputs = ranges_scratch + uint64_t(range) * range_floats;
    int32_t* out_taps = tap_tables + int64_t(range) * tap_table_size + 16 * (kCols + 2);
    int built = -1;
    WinoStores st;
    for (int u = r.begin; u < r.end; ++u) {
        const int t = u % oc_tiles, panel = u / oc_tiles;
        if (panel != built) {
            st = winograd_stores(panel % pos_tiles, out_taps);
            built = panel;
        }
        winograd_tile_out(shared_sums + (int64_t(panel) * oc_tiles + t) * kWinoSums, panel / pos_tiles, t, st,
                          outputs);
    }
}

void PanelProduct::winograd_inputs(float* v, int n, int tile, int c0, int c1, int32_t* taps, int ld, int cbase,
                                   bool stream) {
    const Planes& p = cached;
    const int C = ld ? ld : geo.in_per_group;
    const int64_t p0 = int64_t(tile) * kCols;
    const int valid = int(std::min<int64_t>(kCols, int64_t(grid_h) * grid_w - p0));
    const int halves = valid > 16 ? 2 : 1;
    const float* in_n = in_data + n * p.in_image;
    const bool wide_in = int64_t(p.in_h) * p.in_w > INT32_MAX;
    // Each half's tiles as runs along tile rows: a run's patch rows are four
    // masked loads of each input row, even and odd columns apart, merged
    // into the lanes of its tiles. Halves of more runs gather.
    struct Run {
        int y, x;
        int lo, hi;  // the input columns its tiles read, [lo, hi)
        __mmask16 k[4];
    };
    constexpr int kMaxRuns = 4;
    Run runs[2][kMaxRuns];
    int run_count[2] = {0, 0};
    bool gathers = false;
    auto inside = [&](int x) {
        // Lanes i with 0 <= x + i < in_w.
        const int lo = std::max(0, -x), hi = std::min(16, p.in_w - x);
        return hi <= lo ? __mmask16(0) : __mmask16(lanes(hi) & ~lanes(lo));
    };
    for (int h = 0; h < halves; ++h) {
        const int count = std::min(16, valid - 16 * h);
        int64_t q = p0 + 16 * h;
        for (int j0 = 0; j0 < count && !wide_in;) {
            const int tx = int(q % grid_w), j1 = std::min<int64_t>(count, j0 + (grid_w - tx));
            if (run_count[h] == kMaxRuns) {
                run_count[h] = -1;
                break;
            }
            Run& r = runs[h][run_count[h]++];
            r.y = int(q / grid_w) * 2 - geo.pad_top;
            r.x = 2 * (tx - j0) - geo.pad_left;
            // Elements 2 j0 ... 2 j1 - 1 of the 32 a patch row loads.
            const uint32_t e = (j1 - j0 >= 16 ? ~0u : ((1u << (2 * (j1 - j0))) - 1u)) << (2 * j0);
            r.k[0] = __mmask16(e & inside(r.x));
            r.k[1] = __mmask16((e >> 16) & inside(r.x + 16));
            r.k[2] = __mmask16(e & inside(r.x + 2));
            r.k[3] = __mmask16((e >> 16) & inside(r.x + 18));
            r.lo = std::max(0, r.x + 2 * j0);
            r.hi = std::min(p.in_w, r.x + 2 * j1 + 2);
            q += j1 - j0;
            j0 = j1;
        }
        if (wide_in || run_count[h] < 0) gathers = true;
    }
    if (gathers)
        build_taps(taps, Window{4, 4, 2, 2, geo.pad_top, geo.pad_left, 1, 1}, p0, valid, grid_w, p.in_h, p.in_w,
                   wide_in);
    // The input rows the runs read, each as one span of columns, fetched
    // kWinoFetchAhead channels ahead: the loads waited on lines the layer
    // before had left in other cores or in memory.
    RowSpans<2 * kMaxRuns * 4> spans;
    if (!gathers)
        for (int h = 0; h < halves; ++h)
            for (int i = 0; i < run_count[h]; ++i)
                for (int a = 0; a < 4; ++a) spans.add(runs[h][i].y + a, runs[h][i].lo, runs[h][i].hi, p.in_h);
    // Each line of them read once first, channel by channel
    // (kWinoReadFirstOutputs).
    if (!gathers && wino_reads_first) spans.read(in_n + c0 * p.in_channel, p.in_channel, c1 - c0, p.in_w);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int c = c0; c < c1; ++c) {
        const float* channel = in_n + c * p.in_channel;
        if (c + kWinoFetchAhead < c1) spans.fetch(channel + kWinoFetchAhead * p.in_channel, p.in_w);
        for (int h = 0; h < halves; ++h) {
            // The loops over the patch are unrolled whole, so that d and z
            // stay in registers: as loops, every vector went through the
            // stack.
            __m512 d[16];
            if (run_count[h] >= 0 && !wide_in) {
#pragma GCC unroll 4
                for (int a = 0; a < 4; ++a) {
                    __m512 r0 = _mm512_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
                    for (int i = 0; i < run_count[h]; ++i) {
                        const Run& r = runs[h][i];
                        const int y = r.y + a;
                        if (y < 0 || y >= p.in_h) continue;
                        const float* row = channel + int64_t(y) * p.in_w + r.x;
                        r0 = _mm512_mask_loadu_ps(r0, r.k[0], row);
                        r1 = _mm512_mask_loadu_ps(r1, r.k[1], row + 16);
                        r2 = _mm512_mask_loadu_ps(r2, r.k[2], row + 2);
                        r3 = _mm512_mask_loadu_ps(r3, r.k[3], row + 18);
                    }
                    d[4 * a] = _mm512_permutex2var_ps(r0, even, r1);
                    d[4 * a + 1] = _mm512_permutex2var_ps(r0, odd, r1);
                    d[4 * a + 2] = _mm512_permutex2var_ps(r2, even, r3);
                    d[4 * a + 3] = _mm512_permutex2var_ps(r2, odd, r3);
                }
            } else if (!wide_in) {
#pragma GCC unroll 16
                for (int t = 0; t < 16; ++t) d[t] = gather16(channel, taps + t * kCols + 16 * h, taps[16 * kCols + 2 * t + h]);
            } else {
                alignas(64) float lane[16];
#pragma GCC unroll 16
                for (int t = 0; t < 16; ++t) {
                    const int32_t mask = taps[16 * kCols + 2 * t + h];
                    for (int j = 0; j < 16; ++j) {
                        const int64_t q = p0 + 16 * h + j;
                        const int64_t y = (q / grid_w) * 2 - geo.pad_top + t / 4, x = (q % grid_w) * 2 - geo.pad_left + t % 4;
                        lane[j] = (mask >> j) & 1 ? channel[y * p.in_w + x] : 0.0f;
                    }
                    d[t] = _mm512_load_ps(lane);
                }
            }
            __m512 z[16];
#pragma GCC unroll 4
            for (int b = 0; b < 4; ++b) {
                z[b] = _mm512_sub_ps(d[b], d[8 + b]);
                z[4 + b] = _mm512_add_ps(d[4 + b], d[8 + b]);
                z[8 + b] = _mm512_sub_ps(d[8 + b], d[4 + b]);
                z[12 + b] = _mm512_sub_ps(d[12 + b], d[4 + b]);
            }
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                const __m512* row = z + 4 * r;
                float* dst = v + (int64_t(4 * r) * C + c - cbase) * kCols + 16 * h;
                const auto put = [stream](float* at, __m512 x) {
                    if (stream)
                        _mm512_stream_ps(at, x);
                    else
                        _mm512_store_ps(at, x);
                };
                put(dst, _mm512_sub_ps(row[0], row[2]));
                put(dst + int64_t(C) * kCols, _mm512_add_ps(row[1], row[2]));
                put(dst + int64_t(2 * C) * kCols, _mm512_sub_ps(row[2], row[1]));
                put(dst + int64_t(3 * C) * kCols, _mm512_sub_ps(row[3], row[1]));
            }
        }
    }

}

PanelProduct::WinoStores PanelProduct::winograd_stores(int tile, int32_t* out_taps) const {
    const Planes& p = cached;
    WinoStores st;
    st.p0 = int64_t(tile) * kCols;
    st.valid = int(std::min<int64_t>(kCols, int64_t(grid_h) * grid_w - st.p0));
    st.halves = st.valid > 16 ? 2 : 1;
    st.wide_out = int64_t(p.out_h) * p.out_w > INT32_MAX;
    st.out_taps = out_taps;
    bool scatters = false;
    auto before_end = [&](int x) {
        // Lanes i with 0 <= x + i < out_w.
        const int lo = std::max(0, -x), hi = std::min(16, p.out_w - x);
        return hi <= lo ? __mmask16(0) : __mmask16(lanes(hi) & ~lanes(lo));
    };
    for (int h = 0; h < st.halves; ++h) {
        const int count = std::min(16, st.valid - 16 * h);
        int64_t q = st.p0 + 16 * h;
        for (int j0 = 0; j0 < count;) {
            const int tx = int(q % grid_w), j1 = int(std::min<int64_t>(count, j0 + (grid_w - tx)));
            if (st.run_count[h] == WinoStores::kMaxRuns) {
                st.run_count[h] = -1;
                scatters = true;
                break;
            }
            WinoStores::Run& r = st.runs[h][st.run_count[h]++];
            const int oy = int(q / grid_w) * 2, x = 2 * (tx - j0);
            r.at = int64_t(oy) * p.out_w + x;
            const uint32_t e = (j1 - j0 >= 16 ? ~0u : ((1u << (2 * (j1 - j0))) - 1u)) << (2 * j0);
            for (int a = 0; a < 2; ++a) {
                const bool row = oy + a < p.out_h;
                r.k[a][0] = row ? __mmask16(e & before_end(x)) : __mmask16(0);
                r.k[a][1] = row ? __mmask16((e >> 16) & before_end(x + 16)) : __mmask16(0);
            }
            q += j1 - j0;
            j0 = j1;
        }
    }
    if (scatters)
        build_taps(out_taps, Window{2, 2, 2, 2, 0, 0, 1, 1}, st.p0, st.valid, grid_w, p.out_h, p.out_w, st.wide_out);
    return st;
}

void PanelProduct::winograd_products(const float* v, int n, int tile, int t0, int t1, float* scratch,
                                     int32_t* taps, int ld) {
    const int C = geo.in_per_group;
    const int64_t es = int64_t(ld ? ld : C) * kCols;
    float* outputs = scratch;
    float* sums = outputs + kWinoOutputs;
    WinoStores st = winograd_stores(tile, taps + 16 * (kCols + 2));
    if (!shared) st.store_ahead = kWinoOwnStoreAhead;
    const __mmask16 m0 = lanes(st.valid), m1 = lanes(st.valid - 16);
    const bool lone = st.valid == 17;
    // A last half of 2 to 4 positions: their own sums, each (element, tile).
    const int last = st.valid - 16 * (st.halves - 1);
    const bool few = last >= 2 && last <= 4;
    for (int tg = t0; tg < t1; tg += wino_group) {
        const int tn = std::min(wino_group, t1 - tg);
        // Element by element over a group of channel tiles: the transforms of one
        // element serve the group while they are in cache.
        for (int e = 0; e < 16; ++e) {
            for (int j = 0; j < tn; ++j) {
                const int t = tg + j;
                const int rows = std::min(kRows, geo.out_per_group - t * kRows);
                float* c = sums + j * kWinoSums + e * 2 * kRows * 16;
                const float* a = weights.get() + ((int64_t(t) * 16 + e) * C) * kRows;
                if (few) {
                    if (st.halves == 2) product_rows(1, rows, c, a, v + e * es, kCols, C, m0, m1, true);
                    few_chains(last, a, v + e * es + 16 * (st.halves - 1), kCols, C, c, st.halves - 1,
                               rows);
                    continue;
                }
                product_rows(lone ? 1 : st.halves, rows, c, a, v + e * es, kCols, C, m0, m1, true);
            }
            // A lone last position: its sums four elements at a time, each
            // tile's weights of them still in cache.
            if (lone && e % 4 == 3)
                for (int j = 0; j < tn; ++j) {
                    const int t = tg + j;
                    const float* la[4];
                    const float* lx[4];
                    float* lc[4];
                    for (int i = 0; i < 4; ++i) {
                        la[i] = weights.get() + ((int64_t(t) * 16 + e - 3 + i) * C) * kRows;
                        lx[i] = v + (e - 3 + i) * es + 16;
                        lc[i] = sums + j * kWinoSums + (e - 3 + i) * 2 * kRows * 16;
                    }
                    lone_chains(4, la, lx, kCols, C, lc, std::min(kRows, geo.out_per_group - t * kRows));
                }
        }
        for (int t = tg; t < tg + tn; ++t) winograd_tile_out(sums + (t - tg) * kWinoSums, n, t, st, outputs);
    }
}

void PanelProduct::winograd_tile_out(const float* sums_t, int n, int t, const WinoStores& st, float* outputs) const {
    const Planes& p = cached;
    // s = y + skip after the full sum and bias, then its clamp, as the
    // chained Add and clamp compute them.
    const OutputResidual* res = wino_residual;
    const __m512 lower = _mm512_set1_ps(res ? res->lower : 0.0f), upper = _mm512_set1_ps(res ? res->upper : 0.0f);
    const auto clamp = [&](__m512 s) { return _mm512_min_ps(_mm512_max_ps(s, lower), upper); };
    // put_residual's stores without the skip first (never set here), kept
    // apart: through the shared helper the register use of this function
    // changed and its residual layers ran 1-5 us slower (8 threads).
    const auto put_sum = [&](int64_t e, __mmask16 k, __m512 v) {
        const __m512 s = _mm512_add_ps(v, _mm512_maskz_loadu_ps(k, res->skip + e));
        if (res->own) _mm512_mask_storeu_ps(out_data + e, k, v);
        if (res->sums) _mm512_mask_storeu_ps(res->sums + e, k, s);
        if (res->clamped) _mm512_mask_storeu_ps(res->clamped + e, k, clamp(s));
    };
    // The lines fetched ahead: those of each output written, and the skip's
    // (with the first output's alone, 8 threads, in the network, per-layer
    // medians of 74 rounds in turn, us: ResNet-18's residual 64 on 56x56
    // 138 -> 135.5 and 140 -> 137, 128 on 28x28 166 -> 159, 256 on 14x14
    // 160 -> 161). Units of whole panels on the pool fetch the written
    // lines owned (wino_fetch_owned; 8 threads, in the network, ResNet-18's
    // and ResNet-50's 64 on 56x56 -1.5 to -8 us a layer); the shared and
    // own-chunk splits lost so (ResNet-50's 256 on 14x14 +5.5 to +15.5).
    const auto fetch = [&](const void* line) {
        if (wino_fetch_owned)
            Util::prefetch_w(line);
        else
            Util::prefetch_t0(line);
    };
    const float* written = !res || res->own ? out_data : res->clamped ? res->clamped : res->sums;
    const int halves = st.halves, valid = st.valid;
    const int64_t p0 = st.p0;
    float* out_n = out_data + n * p.out_image;
    const __m512i left = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i right = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const int rows = std::min(kRows, geo.out_per_group - t * kRows);
    // Y = A^T M A plus the bias: outputs[h][r][q][16], q = 2 a + b.
    const float* bt = bias ? bias.get() + int64_t(t) * kRows : nullptr;
    for (int h = 0; h < halves; ++h)
        for (int r = 0; r < rows; ++r) {
            // Unrolled whole, so that m stays in registers: as loops, the
            // sums were copied through the stack.
            __m512 m[16];
#pragma GCC unroll 16
            for (int e = 0; e < 16; ++e) m[e] = _mm512_load_ps(sums_t + (e * 2 + h) * kRows * 16 + 16 * r);
            __m512 s0[4], s1[4];
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                s0[k] = _mm512_add_ps(_mm512_add_ps(m[k], m[4 + k]), m[8 + k]);
                s1[k] = _mm512_add_ps(_mm512_sub_ps(m[4 + k], m[8 + k]), m[12 + k]);
            }
            const __m512 b = bt ? _mm512_set1_ps(bt[r]) : _mm512_setzero_ps();
            float* y = outputs + ((h * kRows + r) * 4) * 16;
            _mm512_store_ps(y, _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s0[0], s0[1]), s0[2]), b));
            _mm512_store_ps(y + 16, _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(s0[1], s0[2]), s0[3]), b));
            _mm512_store_ps(y + 32, _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s1[0], s1[1]), s1[2]), b));
            _mm512_store_ps(y + 48, _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(s1[1], s1[2]), s1[3]), b));
        }
    // A clamp (ReLU, Clip) goes on the vectors as they are stored, with
    // run()'s bits; other activations run on the outputs in scratch.
    float act_lower = 0.0f, act_upper = 0.0f;
    const bool clamps = act_normal && !res && !st.wide_out && act_normal->clamp_bounds(act_lower, act_upper);
    const __m512 act_lv = _mm512_set1_ps(act_lower), act_uv = _mm512_set1_ps(act_upper);
    const auto act = [&](__m512 v) { return clamps ? _mm512_min_ps(_mm512_max_ps(v, act_lv), act_uv) : v; };
    if (act_normal && !clamps) {
        for (int h = 0; h < halves; ++h) act_normal->run(outputs + h * kRows * 64, rows * 64);
    } else if (act_pos) {
        // Two tiles at a time as the activation's packed pair of 2x2
        // tiles (an odd last tile pairs with itself).
        for (int h = 0; h < halves; ++h)
            for (int r = 0; r < rows; ++r) {
                float* y = outputs + ((h * kRows + r) * 4) * 16;
                const int count = std::min(16, valid - 16 * h);
                for (int j = 0; j < count; j += 2) {
                    const int k = std::min(j + 1, count - 1);
                    alignas(32) float pair[8] = {y[j], y[16 + j], y[k], y[16 + k], y[32 + j], y[48 + j], y[32 + k], y[48 + k]};
                    const int64_t qa = p0 + 16 * h + j, qb = p0 + 16 * h + k;
                    act_pos->run_h2w2_pack2(pair, 1, n, t * kRows + r, int(qa / grid_w) * 2, int(qa % grid_w) * 2,
                                            int(qb / grid_w) * 2, int(qb % grid_w) * 2);
                    y[j] = pair[0];
                    y[16 + j] = pair[1];
                    y[32 + j] = pair[4];
                    y[48 + j] = pair[5];
                    y[k] = pair[2];
                    y[16 + k] = pair[3];
                    y[32 + k] = pair[6];
                    y[48 + k] = pair[7];
                }
            }
    }
    for (int h = 0; h < halves; ++h)
        for (int r = 0; r < rows; ++r) {
            float* channel = out_n + int64_t(t * kRows + r) * p.out_channel;
            const float* y = outputs + ((h * kRows + r) * 4) * 16;
            // The channel's place in each of the residual's tensors.
            const int64_t at = int64_t(channel - out_data);
            if (st.run_count[h] >= 0) {
                // The same lines of a channel ahead: the stores waited on
                // lines the layers before had pushed out.
                const int ahead = t * kRows + r + (res ? kWinoStoreAhead : st.store_ahead);
                if (ahead < geo.out_per_group) {
                    const int64_t next_at = n * p.out_image + int64_t(ahead) * p.out_channel;
                    for (int a = 0; a < 2; ++a)
                        for (int i = 0; i < st.run_count[h]; ++i)
                            for (int k = 0; k < 2; ++k) {
                                const unsigned m = st.runs[h][i].k[a][k];
                                if (!m) continue;
                                const int64_t e = next_at + st.runs[h][i].at + int64_t(a) * p.out_w + 16 * k;
                                const int first = 4 * __builtin_ctz(m), last = 4 * (31 - __builtin_clz(m));
                                const uintptr_t o = uintptr_t(written + e);
                                fetch(reinterpret_cast<const void*>(o + first));
                                fetch(reinterpret_cast<const void*>(o + last));
                                if (!res) continue;
                                for (const float* target : {res->sums, res->clamped}) {
                                    if (!target || target == written) continue;
                                    const uintptr_t w = uintptr_t(target + e);
                                    fetch(reinterpret_cast<const void*>(w + first));
                                    fetch(reinterpret_cast<const void*>(w + last));
                                }
                                const uintptr_t skip = uintptr_t(res->skip + e);
                                Util::prefetch_t0(reinterpret_cast<const void*>(skip + first));
                                Util::prefetch_t0(reinterpret_cast<const void*>(skip + last));
                            }
                }
                for (int a = 0; a < 2; ++a) {
                    const __m512 c0 = _mm512_load_ps(y + 32 * a), c1 = _mm512_load_ps(y + 32 * a + 16);
                    const __m512 lo = _mm512_permutex2var_ps(c0, left, c1);
                    const __m512 hi = _mm512_permutex2var_ps(c0, right, c1);
                    for (int i = 0; i < st.run_count[h]; ++i) {
                        const int64_t e = at + st.runs[h][i].at + int64_t(a) * p.out_w;
                        if (res) {
                            put_sum(e, st.runs[h][i].k[a][0], lo);
                            put_sum(e + 16, st.runs[h][i].k[a][1], hi);
                            continue;
                        }
                        _mm512_mask_storeu_ps(out_data + e, st.runs[h][i].k[a][0], act(lo));
                        _mm512_mask_storeu_ps(out_data + e + 16, st.runs[h][i].k[a][1], act(hi));
                    }
                }
                continue;
            }
            for (int q = 0; q < 4; ++q) {
                const int32_t* idx = st.out_taps + q * kCols + 16 * h;
                const int32_t mask = st.out_taps[4 * kCols + 2 * q + h];
                if (!st.wide_out) {
                    const __m512i where = _mm512_load_si512(idx);
                    const __m512 v = _mm512_load_ps(y + 16 * q);
                    if (!res) {
                        _mm512_mask_i32scatter_ps(channel, __mmask16(mask), where, act(v), 4);
                        continue;
                    }
                    const __m512 s =
                        _mm512_add_ps(v, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), __mmask16(mask), where, res->skip + at, 4));
                    if (res->own) _mm512_mask_i32scatter_ps(channel, __mmask16(mask), where, v, 4);
                    if (res->sums) _mm512_mask_i32scatter_ps(res->sums + at, __mmask16(mask), where, s, 4);
                    if (res->clamped)
                        _mm512_mask_i32scatter_ps(res->clamped + at, __mmask16(mask), where, clamp(s), 4);
                } else {
                    for (int j = 0; j < 16; ++j) {
                        if (!((mask >> j) & 1)) continue;
                        const int64_t g = p0 + 16 * h + j;
                        const int64_t e = at + ((g / grid_w) * 2 + q / 2) * p.out_w + (g % grid_w) * 2 + q % 2;
                        if (res)
                            put_sum(e, __mmask16(1), _mm512_set1_ps(y[16 * q + j]));
                        else
                            out_data[e] = y[16 * q + j];
                    }
                }
            }
        }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
