// The AVX2 member's Winograd panel product (winograd_panel.h). A panel's
// tiles are lanes: tile j of a half of 8 tiles is lane j of every vector.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel_pack.h"
#include "core/simd/winograd_logic.h"
#include "core/simd/winograd_panel.h"
#include "util/cpu_info.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

constexpr int kTiles = 16;  // tiles of a panel, two halves of 8
constexpr int kRows = 6;    // output channels of a register tile
constexpr int kGroup = 4;   // channel tiles whose sums are made together, element by element
// Input channels ahead of the transforms that fetch their rows.
constexpr int kFetchAhead = 4;
// Floats ahead of a product's weights that it fetches (3 KiB): past the end
// of a tile's element its next element, which the products read after the
// group's other tiles. The weights pass L2 and come from memory, whose
// latency the hardware's fetch of the group's streams left bare (ResNet-18's
// 512 on 7x7, in the network: 1 thread 2327 -> 1141 us, 8 threads 346 ->
// 205; 3072 and 6144 floats ahead gained less, 1536 lost on the element
// split's 256 on 14x14 at 8 threads, whose next element is another unit's).
constexpr int kWeightAhead = 768;
// Input channels transformed at a time where the transforms of all would
// take too much scratch: theirs (128 KiB) stay in L2 while every channel
// tile of a unit reads them. Blocks of 64 took a unit's sums out to the
// scratch and back between them (8 threads, in the network, per-layer least
// of 30 rounds in turn in one process, us: ResNet-50's 128 on 28x28 455 ->
// 372, 442 -> 370, 438 -> 364; ResNet-18's 442 -> 380, 489 -> 400;
// DenseNet-121's 128 -> 32 on 56x56 and 28x28 2-25% faster; Inception-v3
// even).
constexpr int kBlockChannels = 128;
// Scratch of a unit ahead of the panel's transforms: the outputs of one
// channel tile, [half][row][q][8] with q = 2 a + b, then the 16 sums of
// each tile of a group (over several channel blocks, of every tile of the
// unit), [element][row][16].
constexpr int kOutputFloats = 2 * kRows * 4 * 8;
constexpr int kSumFloats = 16 * kRows * kTiles;
// Below twice this many multiply-adds (of the direct form) a convolution
// runs on the calling thread; one job per this many above it, up to two per
// thread (four over shared transforms, whose units are small).
constexpr int64_t kJobWork = int64_t(1) << 19;
// The instance's scratch is the most any of its layers asks for: past this
// many floats over the scratch of the ranges that run at once, input
// channels in blocks; shared transforms of at most this many floats (four
// panels of 1024 channels).
constexpr uint64_t kScratchFloats = uint64_t(1) << 18;
constexpr uint64_t kSharedFloats = uint64_t(1) << 20;
// Floats (4 MiB) of the layer scratch before the scratch of ranges that make
// their own transforms on the pool, past the shared blocks the kernels before
// them leave on every core, whose lines the transforms' stores waited on.
// Capped at AVX2, 8 threads, one binary switching the two, per-layer
// medians, us: DenseNet-121's 128 -> 32 on 7x7 25-26 -> 22-23 (7-8 of 8),
// the network 8.508 -> 8.458 ms (7 of 8); ResNet-18's layer1.0 conv1 175.5
// -> 167.5 (8 of 10), the network even (3.104 -> 3.105); ResNet-50 8.372
// -> 8.364 (3 of 8) and SqueezeNet 1.1 1.072 -> 1.071 (7 of 10) even.
constexpr uint64_t kOwnScratchGap = uint64_t(1) << 20;
// Claimed units' transforms of at most this many floats (16 MiB), and the
// channel tiles a range takes of its own at a time, leaving its last ones
// for the ranges done with theirs (taking 4, ResNet-18's 128 on 28x28 at 8
// threads: 332.5 / 341 / 374.5 us against 310.5 / 316.5 / 346.5 taking 2).
constexpr uint64_t kClaimFloats = uint64_t(1) << 22;
constexpr int kClaimTiles = 2;
// On the pool, layers of at most this many outputs on grids of more than 16
// tiles read each input row a panel's transforms take once before they make
// them, as the AVX-512 member does (8 threads, in the network, capped at
// AVX2, one build with either in turn, per-layer medians, us: DenseNet-121's
// 128 -> 32 on 56x56 209.5 -> 201, on 28x28 82 -> 75, on 14x14 39 -> 38;
// on 7x7, read first, 27.5 -> 29).
constexpr int kReadFirstOutputs = 48;
// Shared from this many input channels: below, reading the transforms from
// other cores cost more than making them again (8 threads: 64 -> 256 on
// 13x13 and 128 -> 128 on 28x28 lost a tenth shared).
constexpr int kSharedMinChannels = 256;
// Weights of at least this many floats (16 MiB) run in units of up to
// kGroupedPanels panels by kGroupedTiles channel tiles (sums of 264 KiB), in
// blocks of kGroupedChannels input channels (transforms of 2 MiB), each
// range's scratch one of a slot per thread. (512 -> 512 over FCN-ResNet50's
// phase planes, 8 threads, in the network: units of one panel each read half
// the weights, 16 panels 8 times the weights. Blocks of 32 channels took the
// sums out to the scratch and back 16 times a unit: per-layer least of 16
// rounds in turn in one process, us, 6810 -> 6014, 6774 -> 6123, 6667 -> 6283;
// blocks of 64-256 gained less. A scratch per range kept 30 MB more.)
constexpr uint64_t kGroupedWeights = uint64_t(1) << 22;
constexpr int kGroupedPanels = 4;
constexpr int kGroupedTiles = 11;
constexpr int kGroupedChannels = 512;
// Shared transforms: most floats of the sums of every (panel, channel tile)
// that the element split keeps between its products and its outputs.
constexpr uint64_t kElementSumFloats = uint64_t(1) << 20;
// A unit's transforms take this many channels more than they hold an
// element, so that the element rows a channel's transform stores to lie one
// line apart past a multiple of 4 KiB: at 64 or 128 input channels the 16
// rows fell in one set of L1 (ResNet-18's 64 on 56x56, 1 thread, in the
// network, us: 1413 -> 1224, 1471 -> 1344, 1407 -> 1269, 1485 -> 1300).
constexpr int kElementPad = 1;

// The lanes of the low 8 bits of `bits`.
inline __m256i lane_bits(unsigned bits) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(bits & 0xffu)), bit), bit);
}

// Bits i < 16 with 0 <= x + i < w.
inline unsigned inside16(int64_t x, int64_t w) {
    const int64_t lo = std::max<int64_t>(0, -x), hi = std::min<int64_t>(16, w - x);
    return hi <= lo ? 0u : ((1u << hi) - 1u) & ~((1u << lo) - 1u);
}

// The even and odd elements of the 16 in lo, hi.
inline __m256 even(__m256 lo, __m256 hi) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8));
}
inline __m256 odd(__m256 lo, __m256 hi) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8));
}

// The tiles of a half that lie in one tile row. Inputs: the patch rows from
// y are read as 16 elements from x and from x + 2 (masks k[0..1], k[2..3]);
// outputs: rows a < rows of the 2x2 outputs are stored as elements
// [lo, hi) of 16 at `at` plus a rows, by two stores of w elements, from lo
// and from hi - w (lanes s[0], s[1] of the 16).
struct Run {
    int64_t at;
    int y, x;
    __m256i k[4];
    __m256i s[2];
    int lo, hi, w, rows;
    int c0, c1;  // input runs: the input columns their tiles read, [c0, c1)
    bool whole;  // every mask full: plain loads and stores
};

// w of 8, 4, 2 or 1 elements of v at d.
inline void store_width(float* d, __m256 v, int w) {
    const __m128 low = _mm256_castps256_ps128(v);
    switch (w) {
        case 8: _mm256_storeu_ps(d, v); break;
        case 4: _mm_storeu_ps(d, low); break;
        case 2: _mm_storel_pi(reinterpret_cast<__m64*>(d), low); break;
        default: _mm_store_ss(d, low); break;
    }
}

// And loaded from d, the lanes past them 0.
inline __m256 load_width(const float* d, int w) {
    switch (w) {
        case 8: return _mm256_loadu_ps(d);
        case 4: return _mm256_castps128_ps256(_mm_loadu_ps(d));
        case 2: return _mm256_castps128_ps256(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(d)));
        default: return _mm256_castps128_ps256(_mm_load_ss(d));
    }
}

// Elements [r.lo, r.hi) of left (0 ... 7) and right (8 ... 15) as put(o,
// v, w) of w elements of v at offset o from lo, never past them: masked
// stores take some 25 cycles each here.
template <class Put>
inline void put_range(__m256 left, __m256 right, const Run& r, const Put& put) {
    for (int q = 0; q < 2; ++q) {
        const __m256i ix = r.s[q];
        const __m256 v = _mm256_blendv_ps(_mm256_permutevar8x32_ps(left, ix), _mm256_permutevar8x32_ps(right, ix),
                                          _mm256_castsi256_ps(_mm256_slli_epi32(ix, 28)));
        put(q == 0 ? r.lo : r.hi - r.w, v, r.w);
    }
}

inline void store_range(float* o, __m256 left, __m256 right, const Run& r) {
    put_range(left, right, r, [&](int at, __m256 v, int w) { store_width(o + at, v, w); });
}

// Elements 2 j0 ... 2 j1 - 1 of the 16 that lanes j0 ... j1 - 1 take.
inline unsigned lane_pairs(int j0, int j1) { return ((1u << (2 * (j1 - j0))) - 1u) << (2 * j0); }

// The line `ahead` floats past a (never a fault past the weights).
inline __attribute__((always_inline)) void fetch_weights(const float* a, int64_t ahead = kWeightAhead) {
    Util::prefetch_t0(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(a) + uintptr_t(ahead) * sizeof(float)));
}

// The sums of R channels by V vectors of 8 tiles of one element over C input
// channels in ascending order, from 0 (first) or from c: c[r * 16 + 8 v], a
// the weights, R per channel, b the transforms, 16 per channel.
template <int R, int V>
inline void element_sums(float* c, const float* a, const float* b, int C, bool first, int64_t ahead = kWeightAhead) {
    __m256 acc[R][V];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = first ? _mm256_setzero_ps() : _mm256_load_ps(c + r * kTiles + 8 * v);
    for (int k = 0; k < C; ++k, a += R, b += kTiles) {
        fetch_weights(a, ahead);
        const __m256 b0 = _mm256_load_ps(b);
        const __m256 b1 = V == 2 ? _mm256_load_ps(b + 8) : b0;
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 w = _mm256_broadcast_ss(a + r);
            acc[r][0] = _mm256_fmadd_ps(b0, w, acc[r][0]);
            if (V == 2) acc[r][V - 1] = _mm256_fmadd_ps(b1, w, acc[r][V - 1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) _mm256_store_ps(c + r * kTiles + 8 * v, acc[r][v]);
}

// The same for two whole channel tiles over half a panel (c0, a0 and c1,
// a1): 12 sums, where one tile's 6 would wait on the latency of their
// chains and load a weight for every multiply-add.
inline void element_pair_sums(float* c0, float* c1, const float* a0, const float* a1, const float* b, int C,
                              bool first) {
    __m256 acc[2 * kRows];
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
        acc[r] = first ? _mm256_setzero_ps() : _mm256_load_ps(c0 + r * kTiles);
        acc[kRows + r] = first ? _mm256_setzero_ps() : _mm256_load_ps(c1 + r * kTiles);
    }
    for (int k = 0; k < C; ++k, a0 += kRows, a1 += kRows, b += kTiles) {
        fetch_weights(a0);
        fetch_weights(a1);
        const __m256 x = _mm256_load_ps(b);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) acc[r] = _mm256_fmadd_ps(x, _mm256_broadcast_ss(a0 + r), acc[r]);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) acc[kRows + r] = _mm256_fmadd_ps(x, _mm256_broadcast_ss(a1 + r), acc[kRows + r]);
    }
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
        _mm256_store_ps(c0 + r * kTiles, acc[r]);
        _mm256_store_ps(c1 + r * kTiles, acc[kRows + r]);
    }
}

template <int V>
inline void element_sums_rows(int rows, float* c, const float* a, const float* b, int C, bool first,
                              int64_t ahead = kWeightAhead) {
    switch (rows) {
        case 1: return element_sums<1, V>(c, a, b, C, first, ahead);
        case 2: return element_sums<2, V>(c, a, b, C, first, ahead);
        case 3: return element_sums<3, V>(c, a, b, C, first, ahead);
        case 4: return element_sums<4, V>(c, a, b, C, first, ahead);
        case 5: return element_sums<5, V>(c, a, b, C, first, ahead);
        default: return element_sums<6, V>(c, a, b, C, first, ahead);
    }
}

class WinogradPanelAVX2 final : public PanelKernel {
public:
    explicit WinogradPanelAVX2(const Geometry& g)
        : geo(g), C(g.in_per_group), OC(g.out_per_group), oc_tiles((g.out_per_group + kRows - 1) / kRows) {}

    void set_weight(const float* weight) override {
        // Channel tile t: [element][input channel][rows of t], the tiles one
        // after another.
        std::shared_ptr<float> packed, kept;
        alloc_mem_block<float>(packed, std::max<uint64_t>(uint64_t(16) * C * OC, 1));
        alloc_mem_block<float>(kept, std::max<uint64_t>(uint64_t(5) * C * OC, 1));
        float U[16];
        for (int o = 0; o < OC; ++o)
            for (int c = 0; c < C; ++c) {
                const float* g = weight + (int64_t(o) * C + c) * 9;
                winograd_weight_transform(g, U);
                const int rows = std::min(kRows, OC - o / kRows * kRows);
                float* dst = packed.get() + tile_offset(o / kRows) + int64_t(c) * rows + o % kRows;
                for (int e = 0; e < 16; ++e) dst[int64_t(e) * C * rows] = U[e];
                for (int i = 0; i < 5; ++i) kept.get()[(int64_t(o) * C + c) * 5 + i] = g[kWinogradInner[i]];
            }
        weights = std::move(packed);
        inner = std::move(kept);
    }

    bool get_weight(float* weight) const override {
        if (!weights || !inner) return false;
        if (!weight) return true;
        // The corners are U's corners as they are.
        for (int o = 0; o < OC; ++o)
            for (int c = 0; c < C; ++c) {
                const int rows = std::min(kRows, OC - o / kRows * kRows);
                const float* u = weights.get() + tile_offset(o / kRows) + int64_t(c) * rows + o % kRows;
                const int64_t e = int64_t(C) * rows;
                float* g = weight + (int64_t(o) * C + c) * 9;
                g[0] = u[0];
                g[2] = u[3 * e];
                g[6] = u[12 * e];
                g[8] = u[15 * e];
                for (int i = 0; i < 5; ++i) g[kWinogradInner[i]] = inner.get()[(int64_t(o) * C + c) * 5 + i];
            }
        return true;
    }

    WeightSpan weight_span() const override {
        if (!weights) return {};
        return {weights.get(), uint64_t(16) * C * OC};
    }

    void set_bias(const float* values) override {
        std::shared_ptr<float> b;
        alloc_mem_block<float>(b, std::max<uint64_t>(uint64_t(OC), 1));
        if (OC > 0) std::memcpy(b.get(), values, size_t(OC) * sizeof(float));
        bias = std::move(b);
    }

    void compute(float* out, const float* in, const Planes& planes, const std::weak_ptr<TovraInstance>& instance,
                 const ActivationNormal* normal, const ActivationWithPos* pos) override {
        out_data = out;
        in_data = in;
        act_normal = normal;
        act_pos = pos;
        setup(planes, instance);
        if (job.params.empty()) return;
        // The chain's Add on the pool only, as the AVX-512 member takes it.
        const ScopedResidual residual_held(
            residual, output_residual && !normal && !pos && pool_thread_count(instance) > 1 ? output_residual : nullptr);
        residual_applied = residual != nullptr;
        // Asked in powers of two, so that a network's layers grow the
        // instance's block seldom: each growth frees a block, after which
        // the allocator serves more of the blobs from its heap and keeps them.
        uint64_t floats = 1;
        while (floats < shared_floats + range_floats * uint64_t(slots)) floats <<= 1;
        const std::shared_ptr<float> held = layer_scratch(instance, floats, own_scratch, own_scratch_floats);
        shared_inputs = held.get();
        shared_sums = held.get() + input_floats;
        ranges_scratch = held.get() + shared_floats;
        if (shared)
            run_ranges<WinogradPanelAVX2, &WinogradPanelAVX2::run_inputs>(instance, int(input_job.params.size()),
                                                                          this);
        if (elements) {
            run_ranges<WinogradPanelAVX2, &WinogradPanelAVX2::run_elements>(instance, int(job.params.size()), this);
            run_ranges<WinogradPanelAVX2, &WinogradPanelAVX2::run_outputs>(instance, int(out_job.params.size()),
                                                                           this);
            return;
        }
        if (claims) {
            range_units.open(job.params);
            panels_made.open(size_t(all_panels));
        }
        run_ranges<WinogradPanelAVX2, &WinogradPanelAVX2::run>(instance, int(job.params.size()), this);
    }

    // The split depends on the planes and the pool only.
    void plan(int, int, int, int) override {}

    // Outputs past a quarter of L2; on smaller ones the walk was as fast (8
    // threads, in the network, per-layer medians, the conv and its walk, us:
    // ResNet-18's 64 on 56x56 305-321 -> 267-288.5, 128 on 28x28 266-273.5
    // -> 245-256.5, 256 on 14x14 293.5-300 -> 286-311, 512 on 7x7 280-299 ->
    // 286-296).
    bool takes_output_residual(const TensorUtil::Shape& out_shape) const override {
        const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
        return out_shape.getDim() >= 3 && l2 > 0 && uint64_t(out_shape.len()) * sizeof(float) > uint64_t(l2) / 4;
    }

    void run_inputs(int range) {
        const Job::PARAM& r = input_job.params[size_t(range)];
        for (int u = r.begin; u < r.end; ++u) {
            const int part = u % input_parts, panel = u / input_parts;
            const int c0 = part * input_part, cn = std::min(input_part, C - c0);
            inputs(shared_inputs + int64_t(panel) * 16 * C * kTiles + int64_t(c0) * kTiles, C, panel / panels,
                   panel % panels, c0, cn);
        }
    }

    // The element split: unit u is element u / element_chunks of the channel
    // tiles of chunk u % element_chunks over every panel, its sums from all
    // input channels at once into the shared sums, [panel][tile] blocks of
    // kSumFloats as the products keep them.
    void run_elements(int range) {
        const Job::PARAM& r = job.params[size_t(range)];
        for (int u = r.begin; u < r.end; ++u) {
            const int e = u / element_chunks, chunk = u % element_chunks;
            const int t0 = int(int64_t(oc_tiles) * chunk / element_chunks);
            const int t1 = int(int64_t(oc_tiles) * (chunk + 1) / element_chunks);
            for (int64_t q = 0; q < all_panels; ++q) {
                const int64_t p0 = (q % panels) * kTiles;
                const bool two = int64_t(grid_h) * grid_w - p0 > 8;
                const float* b = shared_inputs + q * 16 * C * kTiles + int64_t(e) * C * kTiles;
                for (int t = t0; t < t1; ++t) {
                    const int rows = std::min(kRows, OC - t * kRows);
                    const float* a = weights.get() + tile_offset(t) + int64_t(e) * C * rows;
                    float* c = shared_sums + (q * oc_tiles + t) * kSumFloats + e * kRows * kTiles;
                    if (two) {
                        // The next tile's weights of the element, which this
                        // unit reads next, in place of the tile's next
                        // element, which is another unit's.
                        int64_t ahead = kWeightAhead;
                        if (t + 1 < t1)
                            ahead = tile_offset(t + 1) + int64_t(e) * C * std::min(kRows, OC - (t + 1) * kRows) -
                                    (a - weights.get());
                        element_sums_rows<2>(rows, c, a, b, C, true, ahead);
                    } else if (t + 1 < t1 && OC - (t + 1) * kRows >= kRows) {
                        element_pair_sums(c, c + kSumFloats, a, weights.get() + tile_offset(t + 1) + int64_t(e) * C * kRows,
                                          b, C, true);
                        ++t;
                    } else {
                        element_sums_rows<1>(rows, c, a, b, C, true);
                    }
                }
            }
        }
    }

    // Then unit u makes the outputs of channel tiles [kGroup g, kGroup (g +
    // 1)) of panel q from their shared sums, g = u % out_groups, q = u /
    // out_groups.
    void run_outputs(int range) {
        const Job::PARAM& r = out_job.params[size_t(range)];
        alignas(32) float outputs[kOutputFloats];
        for (int u = r.begin; u < r.end; ++u) {
            const int64_t q = u / out_groups;
            const int t0 = (u % out_groups) * kGroup, t1 = std::min(oc_tiles, t0 + kGroup);
            const PanelOutputs o = panel_outputs(q);
            prefetch_outputs(o.n, t0, t1, o.halves, o.runs, o.run_count);
            for (int t = t0; t < t1; ++t)
                emit(shared_sums + (q * oc_tiles + t) * kSumFloats, o.n, t, o.halves, o.valid, o.p0, o.runs,
                     o.run_count, outputs);
        }
    }

    // With shared transforms, unit u is output-channel chunk u / all_panels
    // of panel u % all_panels, so a range's consecutive units read the same
    // chunk of the weights; grouped, chunk u / panel_groups of panel group
    // u % panel_groups; else chunk u % oc_chunks of panel u / oc_chunks.
    void run(int range) {
        if (claims) return claiming_run(range, ranges_scratch + uint64_t(range) * range_floats);
        // Pieces a slot has no range for.
        if (job.params[size_t(range)].begin == job.params[size_t(range)].end) return;
        if (!slotted) return run_in(job.params[size_t(range)], ranges_scratch + uint64_t(range) * range_floats);
        const int slot = claim_slot();
        run_in(job.params[size_t(range)], ranges_scratch + uint64_t(slot) * range_floats);
        slot_busy[slot].store(false, std::memory_order_release);
    }

private:
    // Units that transform their own panels: a free one of the ranges'
    // scratch slots, one per thread that can run a range at once, so that
    // more ranges than threads ask no more scratch. The thread's last slot
    // first, whose lines its caches still hold.
    int claim_slot() {
        thread_local int last = 0;
        for (;;) {
            for (int i = 0; i < slots; ++i) {
                const int s = (last + i) % slots;
                if (!slot_busy[s].load(std::memory_order_relaxed) &&
                    !slot_busy[s].exchange(true, std::memory_order_acquire)) {
                    last = s;
                    return s;
                }
            }
            std::this_thread::yield();
        }
    }

    void run_in(const Job::PARAM& r, float* scratch) {
        if (shared) {
            for (int u = r.begin; u < r.end; ++u) {
                const int chunk = int(u / all_panels), panel = int(u % all_panels);
                products(shared_inputs + int64_t(panel) * 16 * C * kTiles, C, panel / panels, panel % panels,
                         chunk * oc_chunk, std::min(oc_tiles, (chunk + 1) * oc_chunk), 0, C, true, true, scratch);
            }
            return;
        }
        const int blocks = (C + block_channels - 1) / block_channels;
        if (grouped) {
            // Each block's transforms of the group's panels, then its
            // products for the unit's chunk over all of them.
            float* v = scratch + kOutputFloats + int64_t(oc_chunk) * group_panels * kSumFloats;
            for (int u = r.begin; u < r.end; ++u) {
                const int chunk = u / panel_groups, g = u % panel_groups;
                const int64_t q0 = all_panels * g / panel_groups, q1 = all_panels * (g + 1) / panel_groups;
                for (int b = 0; b < blocks; ++b) {
                    const int c0 = b * block_channels, cn = std::min(block_channels, C - c0);
                    const int64_t stride = int64_t(16) * cn * kTiles;
                    for (int64_t q = q0; q < q1; ++q)
                        inputs(v + (q - q0) * stride, cn, int(q / panels), int(q % panels), c0, cn);
                    products_panels(v, cn, stride, q0, q1, chunk * oc_chunk,
                                    std::min(oc_tiles, (chunk + 1) * oc_chunk), c0, cn, b == 0, b + 1 == blocks,
                                    scratch);
                }
            }
            return;
        }
        float* v = scratch + kOutputFloats + int64_t(sum_tiles) * kSumFloats;
        // Consecutive units of one panel share its transforms when they
        // are one block.
        int64_t transformed = -1;
        for (int u = r.begin; u < r.end; ++u) {
            const int chunk = u % oc_chunks;
            const int64_t panel = u / oc_chunks;
            const int n = int(panel / panels), tile = int(panel % panels);
            for (int b = 0; b < blocks; ++b) {
                const int c0 = b * block_channels, cn = std::min(block_channels, C - c0);
                if (blocks > 1 || panel != transformed) inputs(v, cn + kElementPad, n, tile, c0, cn);
                transformed = blocks > 1 ? -1 : panel;
                products(v, cn + kElementPad, n, tile, chunk * oc_chunk, std::min(oc_tiles, (chunk + 1) * oc_chunk),
                         c0, cn, b == 0, b + 1 == blocks, scratch);
            }
        }
    }

    // Claimed units: the range's own tiles a few at a time within a panel,
    // then the last tiles of the last panel of the range with the most
    // left, as many as leave the two even after reading (or making) that
    // panel's transforms.
    void claiming_run(int range, float* scratch) {
        range_units.claim_and_take(size_t(range), oc_tiles, kClaimTiles,
                                   [&](int u0, int u1) { claimed_tiles(u0, u1, scratch); });
    }

    // Units [u0, u1) of one panel from its shared transforms, made first by
    // whichever range reaches them.
    void claimed_tiles(int u0, int u1, float* scratch) {
        const int64_t panel = u0 / oc_tiles;
        const int n = int(panel / panels), tile = int(panel % panels);
        const int64_t ld = C + kElementPad;
        float* v = shared_inputs + panel * 16 * ld * kTiles;
        panels_made.ensure(size_t(panel), [&] { inputs(v, ld, n, tile, 0, C); });
        const int t0 = int(u0 - panel * oc_tiles), t1 = int(u1 - panel * oc_tiles);
        products(v, ld, n, tile, t0, t1, 0, C, true, true, scratch);
    }

    int64_t tile_offset(int t) const { return int64_t(t) * 16 * C * kRows; }

    void setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
        if (split_valid && same_planes(p, cached)) return;
        split_valid = false;
        const int gh = (p.out_h + 1) / 2, gw = (p.out_w + 1) / 2;
        const int64_t tiles = int64_t(gh) * gw;
        const int64_t per_image = (tiles + kTiles - 1) / kTiles;
        const int64_t base = int64_t(p.images) * per_image;
        int chunk = oc_tiles;
        int groups = 1;
        int64_t jobs = 1;
        int threads = 1;
        bool share = false, grouped = false, elements = false, claims = false;
        const int64_t per_panel = int64_t(16) * C * kTiles;
        if (base > 0 && oc_tiles > 0) {
            threads = pool_thread_count(instance);
            const int64_t work = int64_t(p.images) * p.out_h * p.out_w * int64_t(OC) * C * 9;
            // Output-channel chunks of units that transform their own
            // panels, until there are a few units per thread, and no more
            // than two chunks where the panels alone are as many as the
            // threads; every chunk transforms its panel's inputs again, so
            // chunks keep at least 4 tiles. (Four chunks transformed each of
            // ResNet's 13 panels of 128 channels on 28x28 four times: 8
            // threads, in the network, 405-436 -> 357-395 us.)
            int own = oc_tiles;
            const auto chunks_of = [&](int c) { return int64_t((oc_tiles + c - 1) / c); };
            while (own >= 8 && base * chunks_of(own) < 4 * int64_t(threads) &&
                   !(base >= threads && chunks_of(own) >= 2))
                own = (own + 1) / 2;
            // Fewer panels than two per thread (small planes) that those
            // chunks would transform again and again: the pool makes every
            // panel's transforms once, in ranges of input channels, and units
            // of one group of channel tiles each read them. Where each panel
            // is transformed once, or its few input channels cost less to
            // transform again than to read from other cores, the units keep
            // their own.
            share = threads > 1 && work >= 2 * kJobWork && base < 2 * int64_t(threads) && oc_tiles > own &&
                    C >= kSharedMinChannels && uint64_t(base * per_panel) <= kSharedFloats;
            // Shared transforms of several panels: each element's products
            // over every panel a unit of their own, whose sums wait for the
            // outputs, so that a unit reads its part of the weights once
            // for all the panels (units of a channel chunk over one panel
            // read the chunk's weights again for each panel). One panel
            // keeps those units (ResNet-50 in the network, 8 threads:
            // 512 -> 512 on 7x7 lost a fifth split by element, 256 -> 256
            // on 14x14 gained a twentieth).
            elements = share && base > 1 && uint64_t(base) * oc_tiles * kSumFloats <= kElementSumFloats;
            if (share) {
                chunk = std::min(kGroup, oc_tiles);
                jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobWork);
            } else if (threads > 1 && uint64_t(16) * C * OC >= kGroupedWeights && base > 1) {
                // Weights far past the caches, read by every thread at once:
                // units of a few panels by a chunk of channel tiles, so that
                // each pass over a chunk's weights serves several panels. (On
                // one thread, transforming each panel once gains more.)
                grouped = true;
                chunk = std::min(oc_tiles, kGroupedTiles);
                groups = int((base + kGroupedPanels - 1) / kGroupedPanels);
                jobs = 2 * int64_t(threads);
            } else if (threads > 1 && work >= 2 * kJobWork && base >= threads && base <= 2 * int64_t(threads) &&
                       oc_tiles >= 2 * kGroup && uint64_t(base) * 16 * (C + kElementPad) * kTiles <= kClaimFloats) {
                // One or two panels a thread: units of one channel tile over
                // transforms made once, where units of a chunk each made
                // their panel's again and ended with the slowest core (8
                // threads, in the network, capped at AVX2, per-layer
                // medians, us: ResNet-18's 128 on 28x28, 13 panels by 2
                // chunks, 388.5 / 373.5 / 438.5 -> 310.5 / 316.5 / 346.5;
                // SqueezeNet's 128 on 27x27 130 / 126 -> 108.5 / 112).
                // Fewer panels than threads keep their chunks: the ranges
                // without one waited for the others' transforms (SqueezeNet's
                // 192 and 256 on 13x13, 4 panels, 79.5-120.5 -> 84.5-128.5).
                claims = true;
                chunk = 1;
                jobs = threads;
            } else if (threads > 1 && work >= 2 * kJobWork) {
                chunk = own;
                jobs = std::min<int64_t>(4 * int64_t(threads), work / kJobWork);
            }
        }
        const int chunks = chunk > 0 ? (oc_tiles + chunk - 1) / chunk : 0;
        const int64_t per_group = (base + groups - 1) / groups;
        // The element split: channel chunks until every thread has four
        // units or more.
        const int e_chunks = elements ? std::min(oc_tiles, (threads + 3) / 4) : 0;
        const int o_groups = (oc_tiles + kGroup - 1) / kGroup;
        const int64_t units = elements ? int64_t(16) * e_chunks : grouped ? int64_t(groups) * chunks : base * chunks;
        if (units > INT32_MAX) throw std::bad_alloc();
        // A range's scratch with blocks of `block` input channels: over
        // several blocks the sums of every tile of a unit wait in it, else
        // those of a group.
        auto range_of = [&](int block) {
            const int summed = C > block ? chunk : std::min(kGroup, chunk);
            const int64_t floats =
                kOutputFloats + int64_t(summed) * kSumFloats + int64_t(16) * (block + kElementPad) * kTiles;
            return (uint64_t(floats) + 15) & ~uint64_t(15);
        };
        int block = C;
        // Shared transforms: channel ranges of about four per thread.
        const int part = share ? int(std::max<int64_t>(4, (base * C + 4 * threads - 1) / (4 * threads))) : 0;
        const int parts = share ? (C + part - 1) / part : 0;
        if (units > 0) {
            jobs = std::min(jobs, units);
            if (grouped)
                block = std::min(C, kGroupedChannels);
            else if (!share && !claims && jobs > 1 &&
                     uint64_t(std::min<int64_t>(jobs, threads)) * range_of(C) > kScratchFloats)
                block = std::min(C, kBlockChannels);
            const uint64_t floats =
                claims    ? (uint64_t(kOutputFloats + kGroup * kSumFloats) + 15) & ~uint64_t(15)
                : share   ? (uint64_t(kOutputFloats + chunk * kSumFloats) + 15) & ~uint64_t(15)
                : grouped ? (uint64_t(kOutputFloats) + uint64_t(chunk) * per_group * kSumFloats +
                             uint64_t(per_group) * 16 * block * kTiles + 15) & ~uint64_t(15)
                          : range_of(block);
            job.init(int32_t(units), int32_t(jobs), 0);
            if (claims) {
                // A run of whole panels a range, along the plane.
                job.params.resize(size_t(jobs));
                for (int64_t i = 0; i < jobs; ++i) {
                    job.params[size_t(i)].begin = int32_t(base * i / jobs * oc_tiles);
                    job.params[size_t(i)].end = int32_t(base * (i + 1) / jobs * oc_tiles);
                }
            }
            slotted = !share && !claims && jobs > threads;
            // Units of whole panels that transform their own: a thread's
            // panels in one run, so that it transforms the rows it wrote as
            // the same panels of the layer before and the halos between its
            // own panels. Units of part of the channel tiles keep ranges
            // dealt round the threads, which hold a thread to one chunk of
            // the weights (ResNet-18's 128 on 28x28, 2 chunks of 540 KiB, 8
            // threads, in the network: dealt, 207-225 -> 212-234 us).
            if (!share && !grouped && chunks == 1 && threads > 1)
                deal_by_slot(job.params, threads, [&](const Job::PARAM& r) {
                    int64_t halves = 0;
                    for (int64_t u = r.begin; u < r.end; ++u) halves += tiles - u % per_image * kTiles > 8 ? 2 : 1;
                    return halves;
                });
            slots = int(slotted ? threads : jobs);
            if (share)
                input_job.init(int32_t(base * parts), int32_t(std::min<int64_t>(base * parts, 4 * int64_t(threads))),
                               0);
            else
                input_job.params.clear();
            if (elements) {
                const int64_t out_units = base * o_groups;
                out_job.init(int32_t(out_units), int32_t(std::min<int64_t>(out_units, 4 * int64_t(threads))), 0);
                slots = 0;
            } else {
                out_job.params.clear();
            }
            range_floats = elements ? 0 : floats;
            // The shared transforms, then the element split's sums.
            input_floats = share    ? (uint64_t(base * per_panel) + 15) & ~uint64_t(15)
                           : claims ? (uint64_t(base) * 16 * (C + kElementPad) * kTiles + 15) & ~uint64_t(15)
                                    : 0;
            shared_floats = input_floats + (elements ? uint64_t(base) * oc_tiles * kSumFloats : 0);
            if (!share && !claims && !elements && threads > 1) shared_floats += kOwnScratchGap;
        } else {
            job.params.clear();
            input_job.params.clear();
            out_job.params.clear();
            range_floats = shared_floats = input_floats = 0;
            slots = 0;
            slotted = false;
        }
        slot_busy.reset(new std::atomic<bool>[size_t(std::max(slots, 1))]);
        for (int s = 0; s < std::max(slots, 1); ++s) slot_busy[s].store(false, std::memory_order_relaxed);
        shared = share && units > 0;
        this->claims = claims && units > 0;
        this->elements = elements && units > 0;
        element_chunks = e_chunks;
        out_groups = o_groups;
        this->grouped = grouped && units > 0;
        reads_first = threads > 1 && OC <= kReadFirstOutputs && int64_t(gh) * gw > 16;
        fetch_ahead = threads > 1;
        input_part = part;
        input_parts = parts;
        grid_h = gh;
        grid_w = gw;
        panels = int(per_image);
        all_panels = std::max<int64_t>(base, 1);
        panel_groups = groups;
        group_panels = per_group;
        block_channels = block;
        sum_tiles = C > block ? chunk : std::min(kGroup, chunk);
        oc_chunk = chunk;
        oc_chunks = chunks;
        cached = p;
        split_valid = true;
    }

    // The runs of the half of `count` tiles from tile q0 (at most 8).
    int input_runs(int64_t q0, int count, Run* runs) const {
        int n = 0;
        for (int j0 = 0; j0 < count; ++n) {
            const int tx = int(q0 % grid_w), j1 = int(std::min<int64_t>(count, j0 + (grid_w - tx)));
            Run& r = runs[n];
            r.y = int(q0 / grid_w) * 2 - geo.pad_top;
            r.x = 2 * (tx - j0) - geo.pad_left;
            const unsigned e = lane_pairs(j0, j1);
            const unsigned a = e & inside16(r.x, cached.in_w), b = e & inside16(r.x + 2, cached.in_w);
            r.k[0] = lane_bits(a);
            r.k[1] = lane_bits(a >> 8);
            r.k[2] = lane_bits(b);
            r.k[3] = lane_bits(b >> 8);
            r.whole = a == 0xffffu && b == 0xffffu;
            r.c0 = std::max(0, r.x + 2 * j0);
            r.c1 = std::min(cached.in_w, r.x + 2 * j1 + 2);
            q0 += j1 - j0;
            j0 = j1;
        }
        return n;
    }

    int output_runs(int64_t q0, int count, Run* runs) const {
        int n = 0;
        for (int j0 = 0; j0 < count; ++n) {
            const int tx = int(q0 % grid_w), j1 = int(std::min<int64_t>(count, j0 + (grid_w - tx)));
            Run& r = runs[n];
            const int oy = int(q0 / grid_w) * 2, x = 2 * (tx - j0);
            r.at = int64_t(oy) * cached.out_w + x;
            // Both ranges are contiguous, and column 2 tx is inside.
            r.lo = 2 * j0;
            r.hi = std::min(2 * j1, cached.out_w - x);
            r.rows = std::min(2, cached.out_h - oy);
            r.whole = r.lo == 0 && r.hi == 16 && r.rows == 2;
            const int count = r.hi - r.lo;
            r.w = count >= 8 ? 8 : count >= 4 ? 4 : count >= 2 ? 2 : 1;
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            r.s[0] = _mm256_add_epi32(lanes, _mm256_set1_epi32(r.lo));
            r.s[1] = _mm256_add_epi32(lanes, _mm256_set1_epi32(r.hi - r.w));
            q0 += j1 - j0;
            j0 = j1;
        }
        return n;
    }

    // The output runs of the one or two halves of the panel at p0 with its
    // valid tiles; returns the halves.
    int panel_output_runs(int64_t p0, int valid, Run (&runs)[2][8], int (&run_count)[2]) const {
        const int halves = valid > 8 ? 2 : 1;
        for (int h = 0; h < halves; ++h) run_count[h] = output_runs(p0 + 8 * h, std::min(8, valid - 8 * h), runs[h]);
        return halves;
    }

    // Where the outputs of panel q (over all images) go.
    struct PanelOutputs {
        int n;
        int64_t p0;
        int valid;
        int halves;
        Run runs[2][8];
        int run_count[2];
    };
    PanelOutputs panel_outputs(int64_t q) const {
        PanelOutputs o;
        o.n = int(q / panels);
        o.p0 = (q % panels) * kTiles;
        o.valid = int(std::min<int64_t>(kTiles, int64_t(grid_h) * grid_w - o.p0));
        o.run_count[0] = o.run_count[1] = 0;
        o.halves = panel_output_runs(o.p0, o.valid, o.runs, o.run_count);
        return o;
    }

    // V = B^T d B of input channels c0 ... c0 + cn - 1 of panel `tile` of
    // image n into v, element e of channel c0 + c at v[(e * ld + c) * 16].
    void inputs(float* v, int64_t ld, int n, int tile, int c0, int cn) const {
        const Planes& p = cached;
        const int64_t p0 = int64_t(tile) * kTiles;
        const int valid = int(std::min<int64_t>(kTiles, int64_t(grid_h) * grid_w - p0));
        const int halves = valid > 8 ? 2 : 1;
        Run runs[2][8];
        int run_count[2] = {0, 0};
        for (int h = 0; h < halves; ++h) run_count[h] = input_runs(p0 + 8 * h, std::min(8, valid - 8 * h), runs[h]);
        const float* in_n = in_data + int64_t(n) * p.in_image + int64_t(c0) * p.in_channel;
        // The input rows the runs read, each as one span of columns, fetched
        // kFetchAhead channels ahead: the masked row loads waited on lines
        // the layer before had left in other cores or in memory.
        RowSpans<2 * 8 * 4> spans;
        for (int h = 0; h < halves; ++h)
            for (int i = 0; i < run_count[h]; ++i)
                for (int a = 0; a < 4; ++a) spans.add(runs[h][i].y + a, runs[h][i].c0, runs[h][i].c1, p.in_h);
        // Each line of them read once first, channel by channel
        // (kReadFirstOutputs).
        if (reads_first) spans.read(in_n, p.in_channel, cn, p.in_w);
        for (int c = 0; c < cn; ++c) {
            const float* channel = in_n + int64_t(c) * p.in_channel;
            if (fetch_ahead && c + kFetchAhead < cn)
                spans.fetch(channel + int64_t(kFetchAhead) * p.in_channel, p.in_w);
            for (int h = 0; h < halves; ++h) {
                __m256 d[16];
#pragma GCC unroll 4
                for (int a = 0; a < 4; ++a) {
                    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
                    for (int i = 0; i < run_count[h]; ++i) {
                        const Run& r = runs[h][i];
                        const int y = r.y + a;
                        if (y < 0 || y >= p.in_h) continue;
                        const float* row = channel + int64_t(y) * p.in_w + r.x;
                        // This half of the next panel where it lies in the
                        // same rows, into L2: the rows of every channel are
                        // more streams than the hardware's fetch follows.
                        Util::prefetch_t1(row + 32);
                        Util::prefetch_t1(row + 49);
                        if (r.whole) {
                            r0 = _mm256_loadu_ps(row);
                            r1 = _mm256_loadu_ps(row + 8);
                            r2 = _mm256_loadu_ps(row + 2);
                            r3 = _mm256_loadu_ps(row + 10);
                            continue;
                        }
                        r0 = _mm256_or_ps(r0, _mm256_maskload_ps(row, r.k[0]));
                        r1 = _mm256_or_ps(r1, _mm256_maskload_ps(row + 8, r.k[1]));
                        r2 = _mm256_or_ps(r2, _mm256_maskload_ps(row + 2, r.k[2]));
                        r3 = _mm256_or_ps(r3, _mm256_maskload_ps(row + 10, r.k[3]));
                    }
                    d[4 * a] = even(r0, r1);
                    d[4 * a + 1] = odd(r0, r1);
                    d[4 * a + 2] = even(r2, r3);
                    d[4 * a + 3] = odd(r2, r3);
                }
                __m256 z[16];
#pragma GCC unroll 4
                for (int b = 0; b < 4; ++b) {
                    z[b] = _mm256_sub_ps(d[b], d[8 + b]);
                    z[4 + b] = _mm256_add_ps(d[4 + b], d[8 + b]);
                    z[8 + b] = _mm256_sub_ps(d[8 + b], d[4 + b]);
                    z[12 + b] = _mm256_sub_ps(d[12 + b], d[4 + b]);
                }
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) {
                    const __m256* row = z + 4 * r;
                    float* dst = v + (4 * r * ld + c) * kTiles + 8 * h;
                    const int64_t step = ld * kTiles;
                    _mm256_store_ps(dst, _mm256_sub_ps(row[0], row[2]));
                    _mm256_store_ps(dst + step, _mm256_add_ps(row[1], row[2]));
                    _mm256_store_ps(dst + 2 * step, _mm256_sub_ps(row[2], row[1]));
                    _mm256_store_ps(dst + 3 * step, _mm256_sub_ps(row[3], row[1]));
                }
            }
        }
    }

    // The channel tiles [t0, t1) of panel `tile` of image n from the
    // transforms v of input channels c0 ... c0 + cn - 1 (laid out as inputs
    // puts them): the sums start at the first block, the outputs are made at
    // the last.
    void products(const float* v, int64_t ld, int n, int tile, int t0, int t1, int c0, int cn, bool first,
                  bool last, float* scratch) const {
        const int64_t p0 = int64_t(tile) * kTiles;
        const int valid = int(std::min<int64_t>(kTiles, int64_t(grid_h) * grid_w - p0));
        float* outputs = scratch;
        float* sums = scratch + kOutputFloats;
        Run runs[2][8];
        int run_count[2] = {0, 0};
        const int halves = panel_output_runs(p0, valid, runs, run_count);
        for (int tg = t0; tg < t1; tg += kGroup) {
            const int tn = std::min(kGroup, t1 - tg);
            if (last) prefetch_outputs(n, tg, tg + tn, halves, runs, run_count, true);
            // Element by element over a group of channel tiles: the transforms
            // of one element serve the group while they are in cache.
            // Sums of a group, or (several blocks) of every tile of the unit.
            float* sums_g = sums + int64_t(C > block_channels ? tg - t0 : 0) * kSumFloats;
            for (int e = 0; e < 16; ++e)
                for (int j = 0; j < tn; ++j) {
                    const int t = tg + j;
                    const int rows = std::min(kRows, OC - t * kRows);
                    float* c = sums_g + j * kSumFloats + e * kRows * kTiles;
                    const float* a = weights.get() + tile_offset(t) + (int64_t(e) * C + c0) * rows;
                    const float* b = v + e * ld * kTiles;
                    if (halves == 2) {
                        element_sums_rows<2>(rows, c, a, b, cn, first);
                    } else if (j + 1 < tn && OC - (t + 1) * kRows >= kRows) {
                        element_pair_sums(c, c + kSumFloats, a, weights.get() + tile_offset(t + 1) + (int64_t(e) * C + c0) * kRows, b, cn, first);
                        ++j;
                    } else {
                        element_sums_rows<1>(rows, c, a, b, cn, first);
                    }
                }
            if (!last) continue;
            for (int t = tg; t < tg + tn; ++t)
                emit(sums_g + (t - tg) * kSumFloats, n, t, halves, valid, p0, runs, run_count, outputs);
        }
    }

    // The channel tiles [t0, t1) of panels [q0, q1) (over every image) from
    // the transforms of input channels c0 ... c0 + cn - 1, those of panel q
    // at v + (q - q0) * stride laid out as inputs puts them (ld channels):
    // element by element, each tile's weights of the element serve every
    // panel while they are in L1, and the panels' transforms of the element
    // serve every tile, so the weights are read once for all the panels.
    // The sums of every (tile, panel) wait in the scratch; they start at
    // the first block, the outputs are made at the last.
    void products_panels(const float* v, int64_t ld, int64_t stride, int64_t q0, int64_t q1, int t0, int t1, int c0,
                         int cn, bool first, bool last, float* scratch) const {
        const int P = int(q1 - q0);
        float* outputs = scratch;
        float* sums = scratch + kOutputFloats;
        for (int e = 0; e < 16; ++e)
            for (int t = t0; t < t1; ++t) {
                const int rows = std::min(kRows, OC - t * kRows);
                const float* a = weights.get() + tile_offset(t) + (int64_t(e) * C + c0) * rows;
                // Fetched ahead: the weights these products read next, the
                // next tile's of the element, after the last tile the first
                // tile's of the next element (past the end of this block of
                // channels lie another pass's).
                int64_t ahead = kWeightAhead;
                const int nt = t + 1 < t1 ? t + 1 : t0, ne = t + 1 < t1 ? e : e + 1;
                if (ne < 16)
                    ahead = tile_offset(nt) + (int64_t(ne) * C + c0) * std::min(kRows, OC - nt * kRows) -
                            (a - weights.get());
                for (int64_t q = q0; q < q1; ++q) {
                    float* c = sums + (int64_t(t - t0) * P + (q - q0)) * kSumFloats + e * kRows * kTiles;
                    const float* b = v + (q - q0) * stride + e * ld * kTiles;
                    if (grid_h * int64_t(grid_w) - (q % panels) * kTiles > 8)
                        element_sums_rows<2>(rows, c, a, b, cn, first, ahead);
                    else
                        element_sums_rows<1>(rows, c, a, b, cn, first, ahead);
                }
            }
        if (!last) return;
        for (int64_t q = q0; q < q1; ++q) {
            const PanelOutputs o = panel_outputs(q);
            for (int t = t0; t < t1; ++t)
                emit(sums + (int64_t(t - t0) * P + (q - q0)) * kSumFloats, o.n, t, o.halves, o.valid, o.p0, o.runs,
                     o.run_count, outputs);
        }
    }

    // The output lines of channel tiles [t0, t1) of a panel into L2 while
    // their sums are made: the planes are written channel by channel, so
    // nearly every line is a miss to L3. On the pool they are asked for owned:
    // the layers before leave them in the other cores' caches, and a plain
    // fetch leaves them shared (8 threads, SqueezeNet's fire 3x3 layers in
    // the network, two rounds, us: 16 -> 64 on 55x55 148/147 -> 134/137,
    // 32 -> 128 on 27x27 112/109 -> 101/102, 64 -> 256 on 13x13 109/110 ->
    // 101/101). With the chain's residual, where the fetch runs ahead of
    // the group's products, also the skip's lines and those of every tensor
    // the residual writes, where only the output's were fetched, written or
    // not (on a loaded machine: 8 threads, capped at AVX2, in the network, one build with either
    // fetch in turn, per-layer medians of 200 rounds, three runs, us:
    // ResNet-18's 64 + Add + ReLU on 56x56 315 / 321.5 / 319.5 -> 294 /
    // 320.5 / 310 and 310 / 319 / 301 -> 302 / 307.5 / 296, 128 on 28x28 265
    // / 268 / 263.5 -> 258 / 266 / 256.5).
    void prefetch_outputs(int n, int t0, int t1, int halves, const Run (&runs)[2][8], const int (&run_count)[2],
                          bool with_residual = false) const {
        const Planes& p = cached;
        const bool owned = job.params.size() > 1;
        const float* out_n = out_data + int64_t(n) * p.out_image;
        const OutputResidual* res = with_residual ? residual : nullptr;
        // Whether the output itself is written.
        const bool writes_out = !res || res->own || res->sums == out_data || res->clamped == out_data;
        for (int ch = t0 * kRows; ch < std::min(OC, t1 * kRows); ++ch) {
            const float* channel = out_n + int64_t(ch) * p.out_channel;
            for (int h = 0; h < halves; ++h)
                for (int i = 0; i < run_count[h]; ++i) {
                    const Run& r = runs[h][i];
                    for (int a = 0; a < r.rows; ++a) {
                        const float* o = channel + r.at + int64_t(a) * p.out_w;
                        if (res) {
                            const int64_t e = int64_t(o - out_data);
                            Util::prefetch_t1(res->skip + e + r.lo);
                            Util::prefetch_t1(res->skip + e + r.hi - 1);
                            for (float* target : {res->sums, res->clamped}) {
                                if (!target || target == out_data) continue;
                                Util::prefetch_w(target + e + r.lo);
                                Util::prefetch_w(target + e + r.hi - 1);
                            }
                            if (!writes_out) continue;
                        }
                        if (owned) {
                            Util::prefetch_w(o + r.lo);
                            Util::prefetch_w(o + r.hi - 1);
                        } else {
                            Util::prefetch_t1(o + r.lo);
                            Util::prefetch_t1(o + r.hi - 1);
                        }
                    }
                }
        }
    }

    // The outputs of channel tile t of a panel (from tile p0 of image n,
    // valid tiles, output runs per half) from its sums, through `outputs`.
    void emit(const float* sums_t, int n, int t, int halves, int valid, int64_t p0, const Run (&runs)[2][8],
              const int (&run_count)[2], float* outputs) const {
        const Planes& p = cached;
        const int rows = std::min(kRows, OC - t * kRows);
        float* out_n = out_data + int64_t(n) * p.out_image;
        outputs_of(sums_t, t, rows, halves, outputs);
        activate(outputs, n, t, rows, halves, valid, p0);
        // s = y + skip after the full sum and bias, then its clamp, as the
        // chained Add and clamp compute them.
        const OutputResidual* res = residual;
        const __m256 lower = _mm256_set1_ps(res ? res->lower : 0.0f), upper = _mm256_set1_ps(res ? res->upper : 0.0f);
        const auto put = [&](int64_t e, __m256 v, int w) {
            const __m256 s = _mm256_add_ps(v, load_width(res->skip + e, w));
            if (res->own) store_width(out_data + e, v, w);
            if (res->sums) store_width(res->sums + e, s, w);
            if (res->clamped) store_width(res->clamped + e, _mm256_min_ps(_mm256_max_ps(s, lower), upper), w);
        };
        for (int h = 0; h < halves; ++h)
            for (int r = 0; r < rows; ++r) {
                float* channel = out_n + int64_t(t * kRows + r) * p.out_channel;
                const float* y = outputs + (h * kRows + r) * 32;
                for (int a = 0; a < 2; ++a) {
                    const __m256 c0 = _mm256_load_ps(y + 16 * a), c1 = _mm256_load_ps(y + 16 * a + 8);
                    const __m256 lo = _mm256_unpacklo_ps(c0, c1), hi = _mm256_unpackhi_ps(c0, c1);
                    const __m256 left = _mm256_permute2f128_ps(lo, hi, 0x20);
                    const __m256 right = _mm256_permute2f128_ps(lo, hi, 0x31);
                    for (int i = 0; i < run_count[h]; ++i) {
                        const Run& run = runs[h][i];
                        float* o = channel + run.at + int64_t(a) * p.out_w;
                        if (res) {
                            const int64_t e = int64_t(o - out_data);
                            if (run.whole) {
                                put(e, left, 8);
                                put(e + 8, right, 8);
                            } else if (a < run.rows) {
                                put_range(left, right, run, [&](int at, __m256 v, int w) { put(e + at, v, w); });
                            }
                            continue;
                        }
                        if (run.whole) {
                            _mm256_storeu_ps(o, left);
                            _mm256_storeu_ps(o + 8, right);
                        } else if (a < run.rows) {
                            store_range(o, left, right, run);
                        }
                    }
                }
            }
    }

    // Y = A^T M A plus the bias of channel tile t from its sums.
    void outputs_of(const float* sums_t, int t, int rows, int halves, float* outputs) const {
        const float* bt = bias ? bias.get() + int64_t(t) * kRows : nullptr;
        for (int h = 0; h < halves; ++h)
            for (int r = 0; r < rows; ++r) {
                __m256 m[16];
#pragma GCC unroll 16
                for (int e = 0; e < 16; ++e) m[e] = _mm256_load_ps(sums_t + e * kRows * kTiles + r * kTiles + 8 * h);
                __m256 s0[4], s1[4];
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) {
                    s0[k] = _mm256_add_ps(_mm256_add_ps(m[k], m[4 + k]), m[8 + k]);
                    s1[k] = _mm256_add_ps(_mm256_sub_ps(m[4 + k], m[8 + k]), m[12 + k]);
                }
                const __m256 b = bt ? _mm256_set1_ps(bt[r]) : _mm256_setzero_ps();
                float* y = outputs + (h * kRows + r) * 32;
                _mm256_store_ps(y, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0[0], s0[1]), s0[2]), b));
                _mm256_store_ps(y + 8, _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(s0[1], s0[2]), s0[3]), b));
                _mm256_store_ps(y + 16, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s1[0], s1[1]), s1[2]), b));
                _mm256_store_ps(y + 24, _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(s1[1], s1[2]), s1[3]), b));
            }
    }

    void activate(float* outputs, int n, int t, int rows, int halves, int valid, int64_t p0) const {
        if (act_normal) {
            for (int h = 0; h < halves; ++h) act_normal->run(outputs + h * kRows * 32, rows * 32);
            return;
        }
        if (!act_pos) return;
        // Two tiles at a time as the activation's packed pair of 2x2 tiles
        // (an odd last tile pairs with itself).
        for (int h = 0; h < halves; ++h)
            for (int r = 0; r < rows; ++r) {
                float* y = outputs + (h * kRows + r) * 32;
                const int count = std::min(8, valid - 8 * h);
                for (int j = 0; j < count; j += 2) {
                    const int k = std::min(j + 1, count - 1);
                    alignas(32) float pair[8] = {y[j],      y[8 + j],  y[k],      y[8 + k],
                                                 y[16 + j], y[24 + j], y[16 + k], y[24 + k]};
                    const int64_t qa = p0 + 8 * h + j, qb = p0 + 8 * h + k;
                    act_pos->run_h2w2_pack2(pair, 1, n, t * kRows + r, int(qa / grid_w) * 2, int(qa % grid_w) * 2,
                                            int(qb / grid_w) * 2, int(qb % grid_w) * 2);
                    y[j] = pair[0];
                    y[8 + j] = pair[1];
                    y[16 + j] = pair[4];
                    y[24 + j] = pair[5];
                    y[k] = pair[2];
                    y[8 + k] = pair[3];
                    y[16 + k] = pair[6];
                    y[24 + k] = pair[7];
                }
            }
    }

    Geometry geo;
    int C = 0, OC = 0, oc_tiles = 0;
    // The transforms U = G g G^T, and g1, g3, g4, g5 and g7 of every kernel
    // ([out][in][5]), which U holds only in sums.
    std::shared_ptr<float> weights, inner, bias;
    // The split, kept while the planes stay the same.
    Planes cached;
    bool split_valid = false;
    int grid_h = 0, grid_w = 0, panels = 0, oc_chunk = 0, oc_chunks = 0;
    int64_t all_panels = 1;
    // Large weights: units of panel_groups groups of at most group_panels
    // panels by a chunk of channel tiles, the transforms made by each unit
    // block by block.
    bool grouped = false;
    // On the pool the input transforms read their rows once before they
    // take them apart (inputs).
    bool reads_first = false;
    // On the pool the input transforms fetch their rows kFetchAhead channels
    // ahead; on one thread the fetch lost (in the network, capped at AVX2:
    // ResNet-18 +75 us, DenseNet-121's 3x3 layers +347 us an inference).
    bool fetch_ahead = false;
    int panel_groups = 1;
    int64_t group_panels = 1;
    // Input channels transformed at a time, and the channel tiles whose sums
    // a range's scratch holds.
    int block_channels = 0, sum_tiles = 0;
    Job job;
    // Few panels for the pool: every panel's transforms are made once, by
    // input_job's ranges in input_parts parts of input_part channels, into
    // shared_inputs, and job's units then take one group of channel tiles.
    bool shared = false;
    int input_part = 0, input_parts = 0;
    // At most two panels a thread: units of (panel, channel tile), a run of
    // whole panels a range, each panel's transforms made once into
    // shared_inputs by the first range that reaches it, and ranges done with
    // their own taking the last tiles of others.
    bool claims = false;
    RangeUnits range_units;
    MadeOnce panels_made;
    Job input_job;
    // The element split of shared transforms: job's units are (element,
    // chunk of element_chunks), out_job's (panel, group of out_groups).
    bool elements = false;
    int element_chunks = 0, out_groups = 0;
    Job out_job;
    // Floats of the shared transforms and of each range's scratch in the
    // instance's layer scratch, and where they lie during a compute.
    uint64_t shared_floats = 0, range_floats = 0, input_floats = 0;
    float* shared_inputs = nullptr;
    float* shared_sums = nullptr;
    float* ranges_scratch = nullptr;
    int slots = 0;
    bool slotted = false;
    std::unique_ptr<std::atomic<bool>[]> slot_busy;
    std::shared_ptr<float> own_scratch;
    uint64_t own_scratch_floats = 0;
    // The compute in progress.
    float* out_data = nullptr;
    const float* in_data = nullptr;
    const ActivationNormal* act_normal = nullptr;
    const ActivationWithPos* act_pos = nullptr;
    // The chain's residual the outputs take in this compute.
    const OutputResidual* residual = nullptr;
};

}  // namespace

std::unique_ptr<PanelKernel> make_winograd_panel_avx2(const PanelKernel::Geometry& g) {
    if (g.kernel_h != 3 || g.kernel_w != 3 || g.stride_h != 1 || g.stride_w != 1 || g.dilation_h != 1 ||
        g.dilation_w != 1 || g.group != 1 || g.out_per_group < 8 || g.in_per_group <= 0)
        return nullptr;
    return std::unique_ptr<PanelKernel>(new WinogradPanelAVX2(g));
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
