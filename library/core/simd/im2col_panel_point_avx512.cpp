// The points form of the AVX-512 panel product (im2col_panel.h): 1x1
// convolutions on small planes with the output channels in the vector lanes.
// A tile holds up to 8 positions by 48 channels of sums; each reduction index
// takes three vectors of weights and one broadcast input per position, read
// where it lies in the input plane, so a plane of 49 positions fills its
// tiles where 32-position panels leave a quarter of theirs empty. Sums wait
// in scratch between blocks of reduction indices and are turned 16 x 16 into
// the output planes at the end.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel.h"
#include "core/simd/im2col_panel_avx512.h"
#include "core/simd/im2col_panel_pack.h"
#include "util/cpu_info.h"
#include "util/prefetch.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Most reduction indices of one block: their weights (kc x 48) stay in L1
// while every position group of the unit takes them.
constexpr int kPointBlock = 128;
// The same on the calling thread alone: 128 indices' weights (24 KiB) and the
// positions' input lines left L1 between groups (1 thread, kernel bench,
// 1152 -> 320 on 7x7 138 -> 134.5 us, 1152 -> 192 82.4 -> 81). Not on the
// larger strided planes, whose units' sums take as much again.
constexpr int kPointBlockAlone = 96;
// Most positions of one unit, and of one tile.
constexpr int kPointPositions = 112;
constexpr int kPointTile = 8;
// Largest plane the form takes.
constexpr int64_t kPointPlane = 63;
// Strided planes up to this size with at least this many reduction indices
// take it too when they run on the calling thread: there the dense copy and
// the 8-position tiles beat the panels and their short last tile (512 -> 1024
// at 28 -> 14: 1.87 -> 1.57 ms); on the pool they do not (8 threads: 0.34 ->
// 0.39 ms), nor with 128 indices (128 -> 256 at 28 -> 14: 117 -> 128 us).
constexpr int64_t kPointStridedPlane = 256;
constexpr int kPointStridedK = 256;
// Strided planes on a pool with at least this many reduction indices read
// an input of up to a quarter of L2 in place (8 threads, AVX-512, in the
// network, one binary switching process by process, per-layer medians,
// paired, us: ResNet-18's 256 -> 512 s2 on 7x7 with Add + ReLU 25 -> 20.5
// and 24.5 -> 21, 24 of 30 and 25 of 30 faster); shorter ones keep the copy
// (RegNetX-400MF's 160 -> 400 13 -> 14, the copy faster in 14 of 20), as
// do larger inputs (ResNet-50's 1024 -> 2048, 800 KB: 153.5 -> 182).
constexpr int kPointInPlaceK = 256;
// Jobs as the panels: below twice this many multiply-adds on the calling
// thread.
constexpr int64_t kPointJobWork = int64_t(1) << 19;
// Above it one job per this many, up to one per thread: a job per 2^19 left
// threads idle on layers of 1-4 million (8 threads, in the network,
// per-layer profile rows of two rounds each way, us: MobileNetV3-Small's
// 96 -> 576 on 7x7 15 -> 11 and 14-15 -> 11-12, its 288 -> 96 12-13 ->
// 10-11; RegNetX-400MF's 160 -> 400 s2 on 7x7, 5 jobs -> 8, 24 -> 16-19).
constexpr int64_t kPointRangeWork = int64_t(1) << 18;
// What a unit costs beyond its positions, in positions: its chunk's weights
// read again and the turn into the planes.
constexpr double kPointUnitCost = 8;
// The same cost, by a range's trace at 8 threads (RegNetX-400MF's 400 ->
// 400 on 7x7: a run of one chunk's 49 positions 15.7 us, of 45 and 6 of two
// chunks 18-20), for the even runs below; their cuts leave no piece of
// fewer positions than kPointLeastPiece inside a chunk.
constexpr double kPointPieceCost = 12;
constexpr int64_t kPointLeastPiece = 16;
// The positions of a last chunk of fewer channels go to the first ranges
// where that cuts the busiest range's cost by more than this share.
constexpr double kPointSpreadGain = 0.95;
// Scratch floats ahead of a unit's sums: one 16 x 16 turned block.
constexpr int kTurnFloats = 256;
// Channels ahead of the strided copy whose rows it fetches.
constexpr int kCopyAhead = 4;
// Floats ahead of the Winograd lanes form's weight reads that it fetches.
constexpr int kWinoFetch = 384;
// Input channels ahead of its reads of shared transforms that it fetches:
// streamed (run_inputs), they come from memory (8 threads, kernel bench,
// 512 on 7x7, the units 101-103 -> 93-94 us).
constexpr int kWinoFetchInputs = 32;

// Sums of P positions (inputs at x + off[p], consecutive reduction indices
// ldx apart) by V vectors of 16 channels, over kc indices in ascending
// order: from the bias where there is one, else from s[p * 48 + 16 v], and
// back there. L more vectors of another chunk (weights at we, bias at eb,
// sums at es[p * 16 L + 16 l]) take the same inputs. On the way, the first
// `fetch` lines from pf (at most kc, one an index) are fetched into L2, and
// with F lines2 lines an index from pf2, 48 floats apart.
template <int P, int V, int L = 0, bool F = false>
__attribute__((always_inline)) inline void point_tile(float* s, const float* x, const int64_t* off, int64_t ldx, const float* w, int kc, const float* bias,
                const float* pf, int fetch, float* es = nullptr, const float* we = nullptr,
                const float* eb = nullptr, const float* pf2 = nullptr, int lines2 = 0) {
    constexpr int N = V + L;
    __m512 acc[P][N];
    int64_t o[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) o[p] = off[p];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 5
        for (int v = 0; v < N; ++v)
            acc[p][v] = v < V ? (bias ? _mm512_loadu_ps(bias + 16 * v) : _mm512_load_ps(s + p * kPointLanes + 16 * v))
                              : (eb ? _mm512_loadu_ps(eb + 16 * (v - V)) : _mm512_load_ps(es + p * 16 * L + 16 * (v - V)));
    const float* const pf_end = pf + 16 * int64_t(fetch);
    for (int k = 0; k < kc; ++k, x += ldx, w += kPointLanes, we += L ? kPointLanes : 0) {
        if (pf < pf_end) {
            Util::prefetch_t1(pf);
            pf += 16;
        }
        if (F) {
            for (int v = 0; v < lines2; ++v) Util::prefetch_t1(pf2 + 16 * v);
            pf2 += kPointLanes;
        }
        __m512 wv[N];
#pragma GCC unroll 5
        for (int v = 0; v < N; ++v) wv[v] = _mm512_loadu_ps(v < V ? w + 16 * v : we + 16 * (v - V));
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const __m512 xv = _mm512_set1_ps(x[o[p]]);
#pragma GCC unroll 5
            for (int v = 0; v < N; ++v) acc[p][v] = _mm512_fmadd_ps(xv, wv[v], acc[p][v]);
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 5
        for (int v = 0; v < N; ++v)
            _mm512_store_ps(v < V ? s + p * kPointLanes + 16 * v : es + p * 16 * L + 16 * (v - V), acc[p][v]);
}

// Most positions of a tile that also takes L vectors of the last chunk:
// P * (3 + L) sums, 3 + L weights and the input in the 32 registers.
constexpr int point_extra_most(int L) { return L == 1 ? 6 : 4; }

// point_tile of P positions (at most 8, or point_extra_most(L) with L
// vectors of the last chunk), its arguments as there.
template <int V, int L = 0, bool F = false>
void point_tiles(int P, float* s, const float* x, const int64_t* off, int64_t ldx, const float* w, int kc,
                 const float* bias, const float* pf, int fetch, float* es = nullptr, const float* we = nullptr,
                 const float* eb = nullptr, const float* pf2 = nullptr, int lines2 = 0) {
    constexpr int most = L ? point_extra_most(L) : 8;
    switch (P) {
    case 8:
        if constexpr (8 <= most) point_tile<8, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 7:
        if constexpr (7 <= most) point_tile<7, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 6:
        if constexpr (6 <= most) point_tile<6, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 5:
        if constexpr (5 <= most) point_tile<5, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 4:
        if constexpr (4 <= most) point_tile<4, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 3:
        if constexpr (3 <= most) point_tile<3, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 2:
        if constexpr (2 <= most) point_tile<2, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    case 1:
        if constexpr (1 <= most) point_tile<1, V, L, F>(s, x, off, ldx, w, kc, bias, pf, fetch, es, we, eb, pf2, lines2);
        return;
    default: return;
    }
}

// The Winograd form's products: sums of P tiles (transforms at x[c * 32 +
// p]) by 48 channels whose weights lie in four channel tiles of 12 (a[j],
// 12 floats per input channel, lanes of masks[2 v] and masks[2 v + 1]), over
// kc input channels in ascending order, from 0 where `zero` is set, else
// from s[p * 48 + 16 v], and back there. With `fetch_inputs` (and `fetch`)
// the transforms' rows are fetched as the weights are.
template <int P>
void wino_lane_tile(float* s, const float* x, const float* const* a, const __mmask16* masks, int kc, bool zero,
                    bool fetch, bool fetch_inputs) {
    __m512 acc[P][3];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) acc[p][v] = zero ? _mm512_setzero_ps() : _mm512_load_ps(s + p * kPointLanes + 16 * v);
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    for (int k = 0; k < kc; ++k, x += kCols, a0 += kRows, a1 += kRows, a2 += kRows, a3 += kRows) {
        if (fetch) {
            // The weights stream from beyond the core's caches, four tiles
            // at once, in runs that cross pages.
            Util::prefetch_t0(a0 + kWinoFetch);
            Util::prefetch_t0(a1 + kWinoFetch);
            Util::prefetch_t0(a2 + kWinoFetch);
            Util::prefetch_t0(a3 + kWinoFetch);
            if (fetch_inputs) Util::prefetch_t0(x + kWinoFetchInputs * kCols);
        }
        const __m512 w0 = _mm512_mask_loadu_ps(_mm512_maskz_loadu_ps(masks[0], a0), masks[1], a1 - 12);
        const __m512 w1 = _mm512_mask_loadu_ps(_mm512_maskz_loadu_ps(masks[2], a1 + 4), masks[3], a2 - 8);
        const __m512 w2 = _mm512_mask_loadu_ps(_mm512_maskz_loadu_ps(masks[4], a2 + 8), masks[5], a3 - 4);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const __m512 xv = _mm512_set1_ps(x[p]);
            acc[p][0] = _mm512_fmadd_ps(xv, w0, acc[p][0]);
            acc[p][1] = _mm512_fmadd_ps(xv, w1, acc[p][1]);
            acc[p][2] = _mm512_fmadd_ps(xv, w2, acc[p][2]);
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) _mm512_store_ps(s + p * kPointLanes + 16 * v, acc[p][v]);
}

void wino_lane_tiles(int P, float* s, const float* x, const float* const* a, const __mmask16* masks, int kc,
                     bool zero, bool fetch, bool fetch_inputs) {
    switch (P) {
    case 8: return wino_lane_tile<8>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 7: return wino_lane_tile<7>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 6: return wino_lane_tile<6>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 5: return wino_lane_tile<5>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 4: return wino_lane_tile<4>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 3: return wino_lane_tile<3>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 2: return wino_lane_tile<2>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    case 1: return wino_lane_tile<1>(s, x, a, masks, kc, zero, fetch, fetch_inputs);
    default: return;
    }
}

// f(nc, q0, q1) on the pieces of run [begin, end) of a compute's (image,
// chunk, position) sequence: positions [q0, q1) of chunk nc % chunks of
// image nc / chunks, pieces of at most `piece` positions at multiples of it.
template <class F>
void point_pieces(int64_t begin, int64_t end, int64_t positions, int64_t piece, const F& f) {
    for (int64_t at = begin; at < end;) {
        const int64_t nc = at / positions, q0 = at % positions;
        const int64_t q1 = std::min({positions, (q0 / piece + 1) * piece, end - nc * positions});
        f(nc, q0, q1);
        at = nc * positions + q1;
    }
}

// The busiest of runs [cuts[r], cuts[r + 1]): a piece costs its chunk's
// vectors (`last` for the last chunk, else 3) by its positions and
// kPointPieceCost more. With `spread`, the runs leave out the last chunks
// and run r takes positions [spread[r], spread[r + 1]) of each image's last
// chunk instead.
double point_most_cost(const std::vector<int64_t>& cuts, int64_t positions, int64_t piece, int chunks, int last,
                       int64_t images = 0, const std::vector<int64_t>* spread = nullptr) {
    double most = 0;
    for (size_t r = 0; r + 1 < cuts.size(); ++r) {
        double cost = 0;
        point_pieces(cuts[r], cuts[r + 1], positions, piece, [&](int64_t nc, int64_t q0, int64_t q1) {
            const bool short_chunk = nc % chunks == chunks - 1;
            if (!spread || !short_chunk) cost += (short_chunk ? last : 3) * (double(q1 - q0) + kPointPieceCost);
        });
        if (spread && (*spread)[r + 1] > (*spread)[r])
            cost += double(images) * last * (double((*spread)[r + 1] - (*spread)[r]) + kPointPieceCost);
        most = std::max(most, cost);
    }
    return most;
}

// Cuts of the sequence of `images` images into `runs` runs of even cost, a
// position of the last chunk costing `last` vectors, the others 3; a cut
// that would leave fewer than kPointLeastPiece positions of a chunk on
// either side goes to the chunk's edge.
std::vector<int64_t> even_point_cuts(int64_t images, int chunks, int last, int64_t positions, size_t runs) {
    const double per_image = (double(chunks - 1) * 3 + last) * double(positions);
    const int64_t least = std::min(kPointLeastPiece, positions / 2);
    std::vector<int64_t> cuts(runs + 1, 0);
    cuts[runs] = images * chunks * positions;
    for (size_t r = 1; r < runs; ++r) {
        double target = per_image * double(images) * double(r) / double(runs);
        const int64_t n = std::min<int64_t>(images - 1, int64_t(target / per_image));
        target -= double(n) * per_image;
        const int64_t chunk = std::min<int64_t>(chunks - 1, int64_t(target / (3.0 * double(positions))));
        const double left = target - double(chunk) * 3.0 * double(positions);
        int64_t q = std::min<int64_t>(positions, std::llround(left / (chunk == chunks - 1 ? last : 3)));
        if (q < least) q = 0;
        if (positions - q < least) q = positions;
        cuts[r] = std::max(cuts[r - 1], (n * chunks + chunk) * positions + q);
    }
    return cuts;
}

}  // namespace

bool PanelProduct::points_setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (point_valid && same_planes(p, point_cached)) return point_ok;
    point_valid = false;
    point_ok = false;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    // Every output position reads an input position. On larger planes the
    // turn into the planes and the inputs read again for every 48 channels
    // cost more than the panels lose.
    const bool inside = p.out_h > 0 && p.out_w > 0 && int64_t(p.out_h - 1) * geo.stride_h < p.in_h &&
                        int64_t(p.out_w - 1) * geo.stride_w < p.in_w;
    const int threads = pool_thread_count(instance);
    const int64_t work = int64_t(p.images) * positions * geo.out_per_group * K;
    const bool pool = threads > 1 && work >= 2 * kPointJobWork;
    const bool strided = geo.stride_h != 1 || geo.stride_w != 1;
    if (p.images > 0 && inside && points_suit(positions, work, threads)) {
        int64_t ranges = (positions + kPointPositions - 1) / kPointPositions;
        int64_t range = (positions + ranges - 1) / ranges;
        const int64_t whole = range;
        const int64_t jobs = pool ? std::min<int64_t>(threads, work / kPointRangeWork) : 1;
        if (pool) choose_point_ranges(positions, p.images, point_chunks, jobs, kPointTile, kPointUnitCost, ranges, range);
        const int64_t units = int64_t(p.images) * point_chunks * ranges;
        if (int64_t(p.images) * point_chunks * positions > INT32_MAX) throw std::bad_alloc();
        // Strided positions lie a row or more apart, so the inputs a tile
        // reads would take several times their lines in cache, again for
        // every 48 channels: they are copied together once. On a pool a
        // long reduction over an input of up to a quarter of L2 reads it in
        // place, where the copy took a pass of the pool of its own (see
        // kPointInPlaceK).
        std::shared_ptr<float> inputs;
        int part = 0;
        const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
        const bool in_place = pool && K >= kPointInPlaceK && l2 > 0 &&
                              int64_t(p.images) * K * p.in_channel * int64_t(sizeof(float)) <= l2 / 4;
        if (strided && !in_place) {
            alloc_mem_block<float>(inputs, uint64_t(p.images) * K * positions);
            part = int(std::max<int64_t>(16, (int64_t(p.images) * K + 4 * threads - 1) / (4 * threads)));
            const int64_t parts = int64_t(p.images) * ((K + part - 1) / part);
            point_copy_job.init(int32_t(parts), int32_t(pool ? std::min<int64_t>(parts, 2 * int64_t(threads)) : 1), 0);
        } else {
            point_copy_job.params.clear();
        }
        // A range's scratch: the turn, a unit's sums, and on a pool, where a
        // last chunk of fewer channels may spread, its sums of the positions
        // the range takes there with them.
        const int last = (geo.out_per_group - (point_chunks - 1) * kPointLanes + 15) / 16;
        const int64_t spread_floats = pool && last < 3 && point_chunks > 1 ? whole * 16 * last : 0;
        // Also a unit's outputs in one run, for the residual (on a pool of
        // stride 1 only).
        const int64_t run_floats = pool && strided ? 0 : whole * kPointLanes + 16;
        point_run_at = whole * kPointLanes + spread_floats + 16;
        point_job.init(int32_t(units), int32_t(std::min(jobs, units)),
                       int32_t(kTurnFloats + whole * kPointLanes + spread_floats + run_floats));
        // Each range's units as a run of the (image, chunk, position)
        // sequence; unit u is part u % ranges of its chunk.
        std::vector<int64_t> cuts(point_job.params.size() + 1);
        const auto start = [&](int64_t u) { return u / ranges * positions + u % ranges * range; };
        for (size_t r = 0; r < point_job.params.size(); ++r) cuts[r] = start(point_job.params[r].begin);
        cuts.back() = int64_t(p.images) * point_chunks * positions;
        // Equal numbers of units leave a range a third or half again the
        // others' work where the units do not divide evenly (RegNetX-400MF's
        // 400 -> 400 on 7x7: 18 units of 25 positions, two ranges of three),
        // and a chunk of fewer channels costs less: there runs of even cost
        // in pieces of whole chunks where they can (8 threads, in the
        // network, medians of 480 jobs each way in turn, us: those layers
        // 22.9-23.4 -> 21.7-22.0 and, with the chain's Add, 27.3-30.2 ->
        // 23.7-26.9; ResNet-50's 2048 -> 512 on 7x7 129.3 -> 125.9 and
        // 135.1 -> 129.2).
        std::vector<int64_t> spread;
        if (cuts.size() > 2) {
            const size_t runs = cuts.size() - 1;
            const double units_cost = point_most_cost(cuts, positions, range, point_chunks, last);
            double chosen = units_cost;
            std::vector<int64_t> even = even_point_cuts(p.images, point_chunks, last, positions, runs);
            const double even_cost = point_most_cost(even, positions, whole, point_chunks, last);
            // Wherever they cost the busiest range less: a margin of 15% kept
            // the whole chunks of 43 chunks over 8 ranges (5 or 6 a range,
            // even runs 0.91 of their cost) and left the ranges of 6 last
            // (8 threads, AVX-512, in the network, one binary switching
            // process by process, paired, us: ResNet-50's three 512 -> 2048
            // on 7x7 72-76.5 -> 66.5-71.5, 13-15 of 16 faster, its 1024 ->
            // 2048 s2 140.5 -> 136; ResNeXt-50's three 1024 -> 2048 on 7x7
            // 134-136 -> 120-127.5, 11-14 of 14, its s2 149.5 -> 138;
            // MobileNetV2's 320 -> 1280 33 -> 29, 12 of 12).
            if (even_cost < units_cost) {
                cuts = std::move(even);
                range = whole;
                chosen = even_cost;
            }
            // A last chunk of fewer channels leaves the run that holds it a
            // third again the others' work (RegNetX-400MF's 400 -> 400 on
            // 7x7: 8 chunks of 48 and one of 16 over 8 ranges): there the
            // full chunks go in even runs, chosen at the cost of the last
            // chunk's positions in whole turns of 16 to the first ranges
            // (8 threads, in the network, per-layer medians, one process
            // switching the forms round by round, 80 rounds each way, 12
            // processes: those 24 layers together 573 -> 553 us, -17
            // paired; pieces of 6 positions to every range were even). Those
            // positions then go evenly to every range, taken in the tiles of
            // one of its full chunks (run_points): a range's own pieces of
            // them read the last chunk's weights for a few positions, where
            // the tiles take them with inputs they load anyway (8 threads,
            // in the network, processes in turn, 80 rounds, per-layer
            // medians, us: block4's 12 a layers -16.5 together, -1.5..-2.5
            // the most, its 12 c layers -6.5).
            if (last < 3 && point_chunks > 1) {
                std::vector<int64_t> full = even_point_cuts(p.images, point_chunks - 1, 3, positions, runs);
                const int64_t per = int64_t(point_chunks - 1) * positions;
                for (int64_t& c : full) c = c / per * point_chunks * positions + c % per;
                full.back() = int64_t(p.images) * point_chunks * positions;
                const int64_t turns = (positions + 15) / 16;
                const int64_t piece = 16 * ((turns + int64_t(runs) - 1) / int64_t(runs));
                std::vector<int64_t> parts(runs + 1);
                for (size_t r = 0; r <= runs; ++r) parts[r] = std::min(positions, piece * int64_t(r));
                if (point_most_cost(full, positions, whole, point_chunks, last, p.images, &parts) <
                    kPointSpreadGain * chosen) {
                    for (size_t r = 0; r <= runs; ++r) parts[r] = positions * int64_t(r) / int64_t(runs);
                    cuts = std::move(full);
                    range = whole;
                    spread = std::move(parts);
                }
            }
        }
        point_spread = std::move(spread);
        for (size_t r = 0; r < point_job.params.size(); ++r) {
            point_job.params[r].begin = int32_t(cuts[r]);
            point_job.params[r].end = int32_t(cuts[r + 1]);
        }
        point_inputs = std::move(inputs);
        point_copy_part = part;
        point_range = int(range);
        point_ok = true;
    } else {
        point_job.params.clear();
        point_copy_job.params.clear();
        point_inputs.reset();
        point_spread.clear();
    }
    point_cached = p;
    point_valid = true;
    return point_ok;
}

bool PanelProduct::takes_output_residual(const TensorUtil::Shape& out_shape) const {
    if (out_shape.getDim() < 3) return false;
    const int64_t h = out_shape.get(-2), w = out_shape.get(-1);
    if (winograd) return (h + 1) / 2 * ((w + 1) / 2) > kWinoLaneTiles;
    // On a pool strided planes up to kPointPlane take the points form, the
    // others the panels: both add the skip as their outputs go out.
    return strided_adds(int64_t(out_shape.len())) || pool_points_add(int64_t(out_shape.len()));
}

// Stride 1 on a pool (the pointwise member's 7x7 planes) with weights past
// L2: each unit's whole planes go out in one pass that streams the unread
// own output and sums, where the chain took the finished tiles (8 threads,
// AVX-512, in the network, builds in turn, per-layer medians, us:
// ResNet-50's three 512 -> 2048 on 7x7 with Add + ReLU 99 -> 94, 99 -> 91
// and 86.5 -> 83, 27, 22 and 19 of 30 faster; ResNeXt-50's 1024 -> 2048
// 165 -> 144.5, 161.5 -> 143.5, 153.5 -> 137, 14 of 16). With weights in
// L2 the tiles stay faster (RegNetX-400MF's 400 -> 400 on 7x7 +4 to +5.5
// each, 0-2 of 16); with the three targets stored plainly from the turned
// vectors ResNet-50's last lost (81 -> 89.5).
bool PanelProduct::pool_points_add(int64_t out_floats) const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    return points_form && !strided_points() && out_within_l2(out_floats) &&
           int64_t(K) * geo.out_per_group * int64_t(sizeof(float)) > l2;
}

// Outputs up to L2: past it the skip's reads and the stores beside the
// products lost to the walk (8 threads, in the network, one process
// switching round by round, per-layer medians, the conv and its walk, us:
// ResNet-50's 256 -> 512 s2 on 28x28, 1.6 MB, 215-218 -> 215.5-230; up to
// it see compute).
bool PanelProduct::strided_adds(int64_t out_floats) const {
    return points_form && strided_points() && out_within_l2(out_floats);
}

bool PanelProduct::out_within_l2(int64_t out_floats) const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    return l2 > 0 && out_floats * int64_t(sizeof(float)) <= l2;
}

// One thread: the points form of a 1x1 of stride 1 takes the chain's Add
// and clamp of outputs up to L2 as each unit turns out, the unit's run of
// outputs (whole planes, one after another) in one pass that streams the
// unread own output and sums in whole lines, where the chain walked the
// finished output (1 thread, AVX-512, in the network, one binary switching
// process by process, 10 rounds, us: RegNetX-400MF's twelve 400 -> 400 on
// 7x7 with Add + ReLU, with their walks, 966.5 -> 945, 8 of 10 faster).
// Stored plainly beside the products the three targets lost (the same
// layers 953 -> 1003, the inference +0.16 ms), as did plain stores of the
// turned vectors through the residual (+107). Only where the weights fit
// in L2, as the unit's fetch of its run does: past it the layers came out
// even (ResNet-50's three 512 -> 2048 on 7x7 with Add + ReLU +11.5 us
// together, 3 of 8 faster; ResNeXt-50's 1024 -> 2048 +3, 3 of 8).
bool PanelProduct::takes_residual_alone(const TensorUtil::Shape& out_shape) const {
    if (out_shape.getDim() < 3 || winograd) return false;
    return points_add(int64_t(out_shape.len())) &&
           points_suit(int64_t(out_shape.get(-2)) * out_shape.get(-1), 0, 1);
}

bool PanelProduct::points_add(int64_t out_floats) const {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    return points_form && !strided_points() && l2 > 0 && out_floats * int64_t(sizeof(float)) <= l2 &&
           int64_t(K) * geo.out_per_group * int64_t(sizeof(float)) <= l2;
}

bool PanelProduct::points_suit(int64_t positions, int64_t work, int threads) const {
    const bool pool = threads > 1 && work >= 2 * kPointJobWork;
    const bool strided = geo.stride_h != 1 || geo.stride_w != 1;
    return positions <= kPointPlane || (strided && !pool && K >= kPointStridedK && positions <= kPointStridedPlane);
}

void PanelProduct::plan(int images, int out_h, int out_w, int threads) {
    // Every output position of a 1x1 without pads lies inside its input, so
    // the sizes alone tell whether the points form takes the planes.
    const int64_t positions = int64_t(out_h) * out_w;
    const bool points = images > 0 && out_h > 0 && out_w > 0 &&
                        points_suit(positions, int64_t(images) * positions * geo.out_per_group * K, threads);
    if (points_form && point_weights && !weights && !points) panels_from_points();
}

void PanelProduct::run_points(int range) {
    const Job::PARAM& r = point_job.params[size_t(range)];
    const int64_t positions = int64_t(point_cached.out_h) * point_cached.out_w;
    const bool spread = !point_spread.empty();
    const int64_t e0 = spread ? point_spread[size_t(range)] : 0, e1 = spread ? point_spread[size_t(range) + 1] : 0;
    // The full chunk of image n whose piece in the run holds positions [e0,
    // e1): its tiles take the last chunk's vectors there too. -1 if none.
    const auto extra_chunk = [&](int64_t n) {
        if (e1 <= e0) return -1;
        for (int c = 0; c + 1 < point_chunks; ++c) {
            const int64_t base = (n * point_chunks + c) * positions;
            if (r.begin - base <= e0 && base + e1 <= r.end) return c;
        }
        return -1;
    };
    point_pieces(r.begin, r.end, positions, point_range, [&](int64_t nc, int64_t q0, int64_t q1) {
        if (spread && nc % point_chunks == point_chunks - 1) return;
        const bool extra = spread && q0 <= e0 && e1 <= q1 && extra_chunk(nc / point_chunks) == nc % point_chunks;
        // A piece meets its chunk's weights cold at the chunk's first
        // positions and at the front of its range.
        points_unit(int(nc / point_chunks), int(nc % point_chunks), q0, int(q1 - q0), r.scratch.get(),
                    q0 == 0 || nc * positions + q0 == r.begin, extra ? e0 : q0, extra ? e1 : q0);
    });
    if (!spread) return;
    for (int n = 0; n < point_cached.images; ++n)
        if (extra_chunk(n) < 0) points_unit(n, point_chunks - 1, e0, int(e1 - e0), r.scratch.get(), true);
}

void PanelProduct::run_point_copies(int range) {
    const Job::PARAM& r = point_copy_job.params[size_t(range)];
    const Planes& p = point_cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    const int parts = (K + point_copy_part - 1) / point_copy_part;
    // Input floats of a row from the first position read to the last.
    const int64_t extent = int64_t(p.out_w - 1) * geo.stride_w + 1;
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (int u = r.begin; u < r.end; ++u) {
        const int n = u / parts, c0 = u % parts * point_copy_part, c1 = std::min(K, c0 + point_copy_part);
        float* dst = point_inputs.get() + (int64_t(n) * K + c0) * positions;
        for (int c = c0; c < c1; ++c, dst += positions) {
            const float* plane = in_data + n * p.in_image + c * p.in_channel;
            // The rows read a few channels on come from memory or L3: their
            // lines are fetched while this channel is copied.
            if (c + kCopyAhead < K) {
                const float* ahead = plane + kCopyAhead * p.in_channel;
                for (int y = 0; y < p.out_h; ++y) {
                    const float* row = ahead + int64_t(y) * geo.stride_h * p.in_w;
                    for (int64_t i = 0; i < extent; i += 16)
                        Util::prefetch_t0(row + i);
                    Util::prefetch_t0(row + extent - 1);
                }
            }
            float* d = dst;
            for (int y = 0; y < p.out_h; ++y, d += p.out_w) {
                const float* row = plane + int64_t(y) * geo.stride_h * p.in_w;
                if (geo.stride_w == 2) {
                    // 16 outputs from the even lanes of two masked loads.
                    for (int x = 0; x < p.out_w; x += 16) {
                        const int valid = std::min(16, p.out_w - x);
                        const int span = 2 * valid - 1;
                        const __m512 a = _mm512_maskz_loadu_ps(lanes(span), row + 2 * x);
                        const __m512 b = _mm512_maskz_loadu_ps(lanes(span - 16), row + 2 * x + 16);
                        _mm512_mask_storeu_ps(d + x, lanes(valid), _mm512_permutex2var_ps(a, even, b));
                    }
                } else {
                    for (int x = 0; x < p.out_w; ++x) d[x] = row[int64_t(x) * geo.stride_w];
                }
            }
        }
    }
}

namespace {

// Whether the residual's tensors lie at the output's place in their lines.
bool lined_alike(const OutputResidual& res, const float* out) {
    const auto phase = [](const float* q) { return reinterpret_cast<uintptr_t>(q) & 63; };
    return phase(out) % sizeof(float) == 0 && phase(res.skip) == phase(out) &&
           (!res.sums || phase(res.sums) == phase(out)) && (!res.clamped || phase(res.clamped) == phase(out));
}

// The activation's register form on a vector of sums: 0 none, 1 the clamp
// MIN(MAX(r, lower), upper), 2 Swish, 3 HardSwish.
template <int A>
inline __attribute__((always_inline)) __m512 in_form(__m512 r, __m512 lower, __m512 upper) {
    if constexpr (A == 1) return _mm512_min_ps(_mm512_max_ps(r, lower), upper);
    if constexpr (A == 2) return avx512::vec_swish(r);
    if constexpr (A == 3) return avx512::vec_hard_swish(r);
    return r;
}

// Most positions of a turn that go out one by one, each position's 16
// channels scattered to their rows: a turn of fewer positions took as long
// as one of 16 (1 thread, kernel bench, us: 192 -> 1152 on 7x7, whose 49
// positions leave one, 91 -> 89; 320 -> 1280 158 -> 156; 256 -> 512 s2 on
// 14 -> 7 with ReLU 56.4 -> 55.5; 512 -> 1024 s2 on 28 -> 14, which leaves
// four, even).
constexpr int kScatterPositions = 4;

// valid positions of 16 channels of a unit's sums (sums[i * ld + j]: channel
// j of position i) to up to 16 output rows `pitch` floats apart from dst,
// through the register form A: a whole block of 16 turned in registers (its
// aligned rows streamed with Stream, the others stored plainly), up to
// kScatterPositions scattered. Flattened: GCC kept transpose16 a call here.
template <int A, bool Stream>
__attribute__((flatten)) void turn_plain(const float* sums, int ld, float* dst, int64_t pitch, int rows, int valid,
                                         __m512 lower, __m512 upper) {
    if (valid == 16) {
        __m512 t[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) t[i] = _mm512_load_ps(sums + i * ld);
        transpose16(t);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            if (j >= rows) break;
            float* row = dst + int64_t(j) * pitch;
            const __m512 r = in_form<A>(t[j], lower, upper);
            if (Stream && (reinterpret_cast<uintptr_t>(row) & 63) == 0)
                _mm512_stream_ps(row, r);
            else
                _mm512_storeu_ps(row, r);
        }
        return;
    }
    const __m512i at = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(int32_t(pitch)));
    for (int i = 0; i < valid; ++i)
        _mm512_mask_i32scatter_ps(dst + i, lanes(rows), at, in_form<A>(_mm512_load_ps(sums + i * ld), lower, upper),
                                  4);
}

}  // namespace

void PanelProduct::points_unit(int n, int chunk, int64_t q0, int count, float* scratch, bool cold, int64_t e0,
                               int64_t e1) {
    const Planes& p = point_cached;
    const int64_t positions = int64_t(p.out_h) * p.out_w;
    if (count <= 0) return;
    const int c0 = chunk * kPointLanes;
    const int channels = std::min(kPointLanes, geo.out_per_group - c0);
    const int V = (channels + 15) / 16;
    float* turn = scratch;
    float* sums = scratch + kTurnFloats;

    // Each position's plane offset in the input, or in the copy.
    const bool copied = bool(point_inputs);
    const float* in_n = copied ? point_inputs.get() + int64_t(n) * K * positions : in_data + n * p.in_image;
    const int64_t ldx = copied ? positions : p.in_channel;
    int64_t off[kPointPositions];
    for (int i = 0; i < count; ++i) {
        const int64_t q = q0 + i;
        off[i] = copied ? q : (q / p.out_w) * geo.stride_h * p.in_w + (q % p.out_w) * geo.stride_w;
    }
    // Groups of at most 8 positions, as even as they come; positions [e0,
    // e1) take the last chunk's vectors too, in groups of their own.
    const int ea = e1 > e0 ? int(e0 - q0) : 0, eb = e1 > e0 ? int(e1 - q0) : 0;
    const int ec0 = (point_chunks - 1) * kPointLanes, L = (geo.out_per_group - ec0 + 15) / 16;
    int edge[kPointPositions / 2 + 4];
    int groups = 0;
    const auto split = [&](int a, int b, int most) {
        const int parts = (b - a + most - 1) / most;
        for (int j = 0; j < parts; ++j) edge[groups++] = a + (b - a) * j / parts;
    };
    split(0, ea, kPointTile);
    const int extra_first = groups;
    split(ea, eb, point_extra_most(L));
    const int extra_end = groups;
    split(eb, count, kPointTile);
    edge[groups] = count;
    float* extra_sums = sums + int64_t(count) * kPointLanes;
    const float* w = point_weights.get() + int64_t(chunk) * K * kPointLanes;
    const float* ew = point_weights.get() + int64_t(point_chunks - 1) * K * kPointLanes;
    const float* b = point_bias.get() + c0;
    const float* out_run = out_data + n * p.out_image + int64_t(c0) * p.out_channel;
    // On one thread a unit whose outputs lie in one run fetches that run
    // into L1 as it starts, where only its last block fetched it, into L2
    // (1 thread, in the network, RegNetX-400MF's 400 -> 400 on 7x7, 11
    // layers with ReLU 820 -> 793 us together, 11 with Add + ReLU 870.5 ->
    // 835). Only weights that fit in L2: with weights from memory it lost
    // (ResNet-50's 512 -> 2048 on 7x7, 4 MiB, +6.5 to +12 us a layer).
    // With the chain's residual on one thread the run goes out in one pass
    // (run_residual) where the residual's tensors lie in their lines as the
    // output does: the lines fetched are those of the clamped sums, stored
    // plainly, and of the skip, where the own output and the sums stream
    // (fetching the skip too: the twelve layers above 959 -> 945 us).
    const OutputResidual* res = wino_residual;
    const int64_t run_at = n * p.out_image + int64_t(c0) * p.out_channel;
    const bool flat = res && (point_job.params.size() == 1 || !strided_points()) && count == positions && p.out_channel == positions &&
                      lined_alike(*res, out_data);
    const float* fetched = flat ? (res->clamped ? res->clamped : out_data) + run_at : out_run;
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    if (point_job.params.size() == 1 && count == positions && p.out_channel == positions && l2 > 0 &&
        int64_t(K) * geo.out_per_group * int64_t(sizeof(float)) <= l2) {
        const int64_t floats = int64_t(channels) * positions;
        for (const float* run : {fetched, flat ? res->skip + run_at : nullptr}) {
            if (!run) continue;
            for (int64_t l = 0; l < floats; l += 16)
                Util::prefetch_t0(run + l);
            Util::prefetch_t0(run + floats - 1);
        }
    }
    // Blocks of even length: a short last block (400 as 128 x 3 + 16) has
    // too few indices to fetch the next chunk's first block meanwhile, which
    // then came from memory.
    const int most = point_job.params.size() == 1 && positions <= kPointPlane ? kPointBlockAlone : kPointBlock;
    const int blocks = (K + most - 1) / most;
    const int block = (K + blocks - 1) / blocks;
    for (int kb = 0; kb < K; kb += block) {
        const int kc = std::min(block, K - kb);
        const float* x = in_n + kb * ldx;
        const float* wb = w + int64_t(kb) * kPointLanes;
        const float* from = kb == 0 ? b : nullptr;
        const float* next = wb + int64_t(kc) * kPointLanes;
        const PointFetches fetches(K, kb, kc, block, kPointLanes, point_chunks, chunk, cold,
                                   positions, count, p.out_channel, channels, groups);
        for (int j = 0; j < groups; ++j) {
            // The groups without the last chunk's vectors first: the first
            // fetches the block's lines of those weights for the others.
            const int g = j < groups - (extra_end - extra_first) ? (j < extra_first ? j : j + extra_end - extra_first)
                                                                  : extra_first + j - (groups - (extra_end - extra_first));
            const int i0 = edge[g], i1 = edge[g + 1];
            float* s = sums + i0 * kPointLanes;
            const float* pf = fetches.first(j, next, fetched);
            const int fetch = fetches.count(j);
            const float* pf2 = j == 0 && extra_end > extra_first ? ew + int64_t(kb) * kPointLanes : nullptr;
            if (g >= extra_first && g < extra_end) {
                float* es = extra_sums + int64_t(i0 - ea) * 16 * L;
                const float* ewb = ew + int64_t(kb) * kPointLanes;
                const float* efrom = kb == 0 ? point_bias.get() + ec0 : nullptr;
                if (L == 2)
                    point_tiles<3, 2>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch, es, ewb, efrom);
                else
                    point_tiles<3, 1>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch, es, ewb, efrom);
                continue;
            }
            if (pf2 && V == 3) {
                point_tiles<3, 0, true>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch, nullptr, nullptr, nullptr, pf2, L);
                continue;
            }
            switch (V) {
            case 3: point_tiles<3>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch); break;
            case 2: point_tiles<2>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch); break;
            default: point_tiles<1>(i1 - i0, s, x, off + i0, ldx, wb, kc, from, pf, fetch); break;
            }
        }
    }
    if (flat) {
        float* y = sums + point_run_at;
        turn_out(sums, kPointLanes, p, count, q0, c0, channels, n, turn, false, y);
        run_residual(y, run_at, int64_t(channels) * positions);
    } else {
        turn_out(sums, kPointLanes, p, count, q0, c0, channels, n, turn);
    }
    if (output_tiles)
        output_tiles->tile(size_t(n * p.out_image + int64_t(c0) * p.out_channel + q0), size_t(channels),
                           size_t(count), size_t(p.out_channel));
    if (eb <= ea) return;
    const int extra_channels = geo.out_per_group - ec0;
    turn_out(extra_sums, 16 * L, p, eb - ea, e0, ec0, extra_channels, n, turn);
    if (output_tiles)
        output_tiles->tile(size_t(n * p.out_image + int64_t(ec0) * p.out_channel + e0), size_t(extra_channels),
                           size_t(eb - ea), size_t(p.out_channel));
}

void PanelProduct::run_residual(const float* y, int64_t e, int64_t len) const {
    const OutputResidual& res = *wino_residual;
    // Nobody reads the own output or the sums: their whole lines stream.
    const bool stream = res.own && res.unread;
    const __m512 lower = _mm512_set1_ps(res.lower), upper = _mm512_set1_ps(res.upper);
    const int64_t end = e + len;
    // Each line the run touches: the partial ones (the run's
    // ends) are stored inside their own line.
    for (int64_t a = e - int64_t((reinterpret_cast<uintptr_t>(out_data + e) >> 2) & 15); a < end; a += 16) {
        const int lo = a < e ? int(e - a) : 0, hi = end - a < 16 ? int(end - a) : 16;
        const float* ya = y + (a - e);
        if (lo == 0 && hi == 16) {
            const __m512 v = _mm512_loadu_ps(ya), skip = _mm512_load_ps(res.skip + a);
            const __m512 s = res.skip_first ? _mm512_add_ps(skip, v) : _mm512_add_ps(v, skip);
            if (stream) {
                _mm512_stream_ps(out_data + a, v);
                if (res.sums) _mm512_stream_ps(res.sums + a, s);
            } else {
                if (res.own) _mm512_store_ps(out_data + a, v);
                if (res.sums) _mm512_store_ps(res.sums + a, s);
            }
            if (res.clamped) _mm512_store_ps(res.clamped + a, _mm512_min_ps(_mm512_max_ps(s, lower), upper));
            continue;
        }
        const __mmask16 k = __mmask16(lanes(hi) & ~lanes(lo));
        const __m512 v = _mm512_maskz_loadu_ps(k, ya), skip = _mm512_maskz_load_ps(k, res.skip + a);
        const __m512 s = res.skip_first ? _mm512_add_ps(skip, v) : _mm512_add_ps(v, skip);
        if (res.own) _mm512_mask_store_ps(out_data + a, k, v);
        if (res.sums) _mm512_mask_store_ps(res.sums + a, k, s);
        if (res.clamped) _mm512_mask_store_ps(res.clamped + a, k, _mm512_min_ps(_mm512_max_ps(s, lower), upper));
    }
}

void PanelProduct::turn_out(const float* sums, int ld, const Planes& p, int count, int64_t q0, int c0, int channels,
                            int n, float* turn, bool stream, float* flat) const {
    float* out_n = out_data + n * p.out_image;
    // A clamp, Swish or HardSwish goes on the turned vectors in registers,
    // as run() would; the others run on them in scratch.
    float lower = 0.0f, upper = 0.0f;
    const bool clamps = !act_pos && act_normal && act_normal->clamp_bounds(lower, upper);
    const RegisterForm form = !act_pos && act_normal ? act_normal->register_form() : RegisterForm::kNone;
    const bool in_registers = !act_pos && (!act_normal || clamps || form != RegisterForm::kNone);
    const __m512 lv = _mm512_set1_ps(lower), uv = _mm512_set1_ps(upper);
    // The chain's Add (and its clamp) where compute holds it: no activation
    // then, so the vectors go from the registers.
    const OutputResidual* res = flat ? nullptr : wino_residual;
    const __m512 res_lower = _mm512_set1_ps(res ? res->lower : 0.0f), res_upper = _mm512_set1_ps(res ? res->upper : 0.0f);
    // Plain stores of the register form: whole blocks and the last few
    // positions go through turn_plain, without the general turn's copy of the
    // block and its branches per row (1 thread, kernel bench, us, with the
    // scatter: 192 -> 1152 on 7x7 90 -> 87.2, 320 -> 1280 157.2 -> 154.3,
    // 1152 -> 192 80 -> 79.4, 256 -> 512 s2 on 14 -> 7 with ReLU 55.6 ->
    // 53.6). So do the lanes form's streamed turns on one thread (in the
    // network, one binary either way, paired, us: the 7x7 stems of ResNet-18
    // 1018 -> 987.5 in 6 of 6 and ResNet-50 1034 -> 1000.5); on 8 threads
    // they lost (ResNet-50's 147.5 -> 155, 1 of 6 faster). So do the turns
    // into a unit's run for the chain's residual (1 thread, in the network,
    // one binary either way, paired, us: RegNetX-400MF's twelve 400 -> 400
    // on 7x7 with Add + ReLU 801-806 -> 786-791 together, 6 of 6).
    const bool plain = in_registers && !res &&
                       (flat ? count <= INT32_MAX / 16
                             : (!stream || lane_job.params.size() == 1) && p.out_channel <= INT32_MAX / 16);
    const int plain_form = clamps                               ? 1
                           : form == RegisterForm::kSwish     ? 2
                           : form == RegisterForm::kHardSwish ? 3
                                                              : 0;
    for (int v = 0; 16 * v < channels; ++v) {
        const int c = c0 + 16 * v, rows = std::min(16, channels - 16 * v);
        for (int x = 0; x < count; x += 16) {
            const int valid = std::min(16, count - x);
            if (plain && (valid == 16 || valid <= kScatterPositions)) {
                float* dst = flat ? flat + int64_t(c - c0) * count + x : out_n + int64_t(c) * p.out_channel + q0 + x;
                const int64_t pitch = flat ? int64_t(count) : p.out_channel;
                const float* from = sums + x * ld + 16 * v;
                switch (plain_form + (stream ? 4 : 0)) {
                case 1: turn_plain<1, false>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 2: turn_plain<2, false>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 3: turn_plain<3, false>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 4: turn_plain<0, true>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 5: turn_plain<1, true>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 6: turn_plain<2, true>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                case 7: turn_plain<3, true>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                default: turn_plain<0, false>(from, ld, dst, pitch, rows, valid, lv, uv); break;
                }
                continue;
            }
            __m512 t[16];
            for (int i = 0; i < 16; ++i)
                t[i] = i < valid ? _mm512_load_ps(sums + (x + i) * ld + 16 * v) : _mm512_setzero_ps();
            transpose16(t);
            const int64_t q = q0 + x;
            const __mmask16 m = lanes(valid);
            if (in_registers) {
                for (int j = 0; j < rows; ++j) {
                    __m512 r = t[j];
                    if (clamps)
                        r = _mm512_min_ps(_mm512_max_ps(r, lv), uv);
                    else if (form == RegisterForm::kSwish)
                        r = avx512::vec_swish(r);
                    else if (form == RegisterForm::kHardSwish)
                        r = avx512::vec_hard_swish(r);
                    float* dst = out_n + int64_t(c + j) * p.out_channel + q;
                    if (flat)
                        _mm512_mask_storeu_ps(flat + int64_t(c + j - c0) * count + x, m, r);
                    else if (res)
                        put_residual(*res, out_data, dst - out_data, m, r, res_lower, res_upper);
                    else if (stream && valid == 16 && (reinterpret_cast<uintptr_t>(dst) & 63) == 0)
                        _mm512_stream_ps(dst, r);
                    else
                        _mm512_mask_storeu_ps(dst, m, r);
                }
                continue;
            }
            for (int j = 0; j < 16; ++j) _mm512_store_ps(turn + 16 * j, t[j]);
            if (act_pos)
                act_pos->run_elem16(turn, rows, n, c, int(q / p.out_w), int(q % p.out_w), p.out_w);
            else if (act_normal)
                act_normal->run(turn, 16 * rows);
            for (int j = 0; j < rows; ++j) {
                float* dst = out_n + int64_t(c + j) * p.out_channel + q;
                if (stream && valid == 16 && (reinterpret_cast<uintptr_t>(dst) & 63) == 0)
                    _mm512_stream_ps(dst, _mm512_load_ps(turn + 16 * j));
                else
                    _mm512_mask_storeu_ps(dst, m, _mm512_load_ps(turn + 16 * j));
            }
        }
    }
}

namespace {

// Lane l of the 48 of a group of tn channel tiles is row l % 12 of tile l / 12:
// the masks of the two loads that make each of its three weight vectors.
void wino_lane_masks(int tn, __mmask16 (&masks)[6]) {
    masks[0] = 0x0FFF;
    masks[1] = __mmask16(tn > 1 ? 0xF000 : 0);
    masks[2] = __mmask16(tn > 1 ? 0x00FF : 0);
    masks[3] = __mmask16(tn > 2 ? 0xFF00 : 0);
    masks[4] = __mmask16(tn > 2 ? 0x000F : 0);
    masks[5] = __mmask16(tn > 3 ? 0xFFF0 : 0);
}

}  // namespace

void PanelProduct::winograd_lane_products(const float* v, int e, int t, int tn, float* sums, bool shared) const {
    const int C = geo.in_per_group;
    const int tiles = grid_h * grid_w;
    const int groups = (tiles + kPointTile - 1) / kPointTile;
    __mmask16 masks[6];
    wino_lane_masks(tn, masks);
    const float* a[4];
    for (int j = 0; j < 4; ++j) a[j] = weights.get() + ((int64_t(t + std::min(j, tn - 1)) * 16 + e) * C) * kRows;
    const float* x = v + int64_t(e) * C * kCols;
    for (int cb = 0; cb < C; cb += kPointBlock) {
        const int kc = std::min(kPointBlock, C - cb);
        const float* ab[4] = {a[0] + cb * kRows, a[1] + cb * kRows, a[2] + cb * kRows, a[3] + cb * kRows};
        for (int g = 0; g < groups; ++g) {
            const int i0 = tiles * g / groups, i1 = tiles * (g + 1) / groups;
            wino_lane_tiles(i1 - i0, sums + (e * kWinoLaneTiles + i0) * kPointLanes, x + cb * kCols + i0, ab, masks,
                            kc, cb == 0, g == 0, shared && g == 0);
        }
    }
}

void PanelProduct::winograd_lanes_out(const float* sums, int n, int t, int tn, int w0, int w1, float* scratch) const {
    const Planes& p = cached;
    const int positions = p.out_h * p.out_w;
    float* ys = scratch;  // [position][48]
    float* turn = ys + 4 * kWinoLaneTiles * kPointLanes;
    __mmask16 masks[6];
    wino_lane_masks(tn, masks);
    // Y = A^T M A plus the bias, in the order of the panels' transform.
    const int channels = std::min(tn * kRows, geo.out_per_group - t * kRows);
    w1 = std::min(w1, (channels + 15) / 16);
    if (w0 >= w1) return;
    const __mmask16 bias_lanes[3] = {__mmask16(masks[0] | masks[1]), __mmask16(masks[2] | masks[3]),
                                     __mmask16(masks[4] | masks[5])};
    for (int i = 0; i < grid_h * grid_w; ++i) {
        const int ty = i / grid_w, tx = i % grid_w;
        for (int w = w0; w < w1; ++w) {
            __m512 m[16];
            for (int e = 0; e < 16; ++e) m[e] = _mm512_load_ps(sums + (e * kWinoLaneTiles + i) * kPointLanes + 16 * w);
            __m512 s0[4], s1[4];
            for (int k = 0; k < 4; ++k) {
                s0[k] = _mm512_add_ps(_mm512_add_ps(m[k], m[4 + k]), m[8 + k]);
                s1[k] = _mm512_add_ps(_mm512_sub_ps(m[4 + k], m[8 + k]), m[12 + k]);
            }
            const __m512 b = bias ? _mm512_maskz_loadu_ps(bias_lanes[w], bias.get() + int64_t(t) * kRows + 16 * w)
                                  : _mm512_setzero_ps();
            const __m512 y[4] = {
                _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s0[0], s0[1]), s0[2]), b),
                _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(s0[1], s0[2]), s0[3]), b),
                _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s1[0], s1[1]), s1[2]), b),
                _mm512_add_ps(_mm512_add_ps(_mm512_sub_ps(s1[1], s1[2]), s1[3]), b)};
            for (int q = 0; q < 4; ++q) {
                const int oy = 2 * ty + q / 2, ox = 2 * tx + q % 2;
                if (oy < p.out_h && ox < p.out_w) _mm512_store_ps(ys + (oy * p.out_w + ox) * kPointLanes + 16 * w, y[q]);
            }
        }
    }
    turn_out(ys + 16 * w0, kPointLanes, p, positions, 0, t * kRows + 16 * w0,
             std::min(channels, 16 * w1) - 16 * w0, n, turn);
}

void PanelProduct::winograd_lanes(const float* v, int n, int t0, int t1, float* scratch) {
    float* sums = scratch;  // [element][tile][48]
    float* out = sums + 16 * kWinoLaneTiles * kPointLanes;
    for (int t = t0; t < t1; t += 4) {
        const int tn = std::min(4, t1 - t);
        for (int e = 0; e < 16; ++e) winograd_lane_products(v, e, t, tn, sums);
        winograd_lanes_out(sums, n, t, tn, 0, 3, out);
    }
}

void PanelProduct::run_wino_outputs(int range) {
    if (wino_panel_elements) return winograd_panel_outputs(range);
    const Job::PARAM& r = out_job.params[size_t(range)];
    float* scratch = ranges_scratch + uint64_t(range) * range_floats;
    for (int u = r.begin; u < r.end; ++u) {
        // (panel, group of four channel tiles, 16 channels of the 48)
        const int w = u % 3, g = u / 3 % wino_groups, panel = u / 3 / wino_groups;
        const int t = 4 * g, tn = std::min(4, oc_tiles - t);
        winograd_lanes_out(shared_sums + (int64_t(panel) * wino_groups + g) * kWinoGroupSums, panel / pos_tiles, t,
                           tn, w, w + 1, scratch);
    }
}

void PanelProduct::winograd_element(int u) {
    // (panel, element, group of four channel tiles): a thread's next unit
    // mostly takes the same element's transforms.
    const int g = u % wino_groups, e = u / wino_groups % 16, panel = u / wino_groups / 16;
    const int t = 4 * g, tn = std::min(4, oc_tiles - t);
    winograd_lane_products(shared_inputs + int64_t(panel) * 16 * geo.in_per_group * kCols, e, t, tn,
                           shared_sums + (int64_t(panel) * wino_groups + g) * kWinoGroupSums, true);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
