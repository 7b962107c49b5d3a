// The lanes form of the AVX2 panel product (im2col_panel_avx2.h): stems with
// the output channels in the vector lanes. A unit copies
// the input rows a band of output rows reads, zero-padded, once for all its
// 16-channel chunks; a tile holds up to 6 positions (rows may wrap) by 16
// channels of sums, each reduction index taking two vectors of weights and
// one broadcast input per position. Sums wait in scratch between blocks of
// reduction indices, whose weights stay in L1 while every tile of the band
// takes them, and are turned 8 x 8 into the output planes at the end.
#include <algorithm>
#include <cstdint>
#include <new>

#include "core/simd/convolution_frame.h"
#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/im2col_panel_pack.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Stems: at most this many input channels and reduction indices. Strided
// kernels of many input channels run faster on the panels, whose tiles read
// the window once for 6 channels where these read it again for every 16
// (interleaved, least of 6, one thread: ResNet-50's 3x3 s2 128 at 56 5.20
// -> 3.22 ms, 512 at 14 6.66 -> 4.07; 8 threads: 1.93 -> 1.62, 3.43 ->
// 1.81; ResNet-18's 256 -> 512 at 14, one thread 2.14 -> 2.24, the one
// loss of 12 shapes).
constexpr int kLaneMaxChannels = 4;
constexpr int kLaneMaxK = 192;
// Most reduction indices of one block: their weights stay in L1.
constexpr int kLaneBlock = 128;
// Positions a band aims at, so that a block's weights serve several tiles.
constexpr int kLaneBandPositions = 48;
// Stems on the calling thread aim at more, so that their window rows serve
// several output rows.
constexpr int kLaneStemBandPositions = 448;
// Most scratch floats of one lanes unit (its sums and its input window).
constexpr int64_t kLaneScratchFloats = int64_t(1) << 20;
// Output floats of one image above which the turn stores bypass the caches.
constexpr int64_t kLaneStreamFloats = int64_t(1) << 19;
// Reduction indices from which the output lines are fetched ahead: with
// fewer, the tiles end before the lines arrive and the fetches only queue.
constexpr int kLanePrefetchK = 128;
// Scratch floats ahead of a unit's sums: two 8 x 8 turned blocks.
constexpr int kLaneTurnFloats = 128;
// Jobs as the panels: below twice this many multiply-adds on the calling
// thread, one job per this many above it, up to two per thread.
constexpr int64_t kLaneJobWork = int64_t(1) << 19;
constexpr LaneLimits kLimits = {kLaneChannels,      8,         kLaneTurnFloats,
                                kLaneMaxChannels,   kLaneMaxK,  kLaneBlock,
                                kLaneBandPositions, kLaneStemBandPositions, kLaneScratchFloats,
                                kLaneJobWork};

// The sums of P positions whose inputs lie at src + pos[p] + off[k].
template <int P, int V>
void lane_tile(float* s, const float* src, const int32_t* pos, const int32_t* off, const float* w, int kc,
               const float* bias, const float* pf, int fetch) {
    // One base per position, so each input is one load at base + off[k].
    const float* x[P];
#pragma GCC unroll 6
    for (int p = 0; p < P; ++p) x[p] = src + pos[p];
    lane_sums<P, V>(s, kLaneChannels, w, kLaneChannels, kc, bias, pf, fetch,
                    [&](int p, int k) { return x[p] + off[k]; });
}

// The same sums for P positions of one output row at input stride S, the
// inputs of position p at src + S * p + off[k]: one base serves every
// position, so P may exceed the general registers.
template <int V, int S, int P>
void lane_row_tiles(int n, float* s, const float* src, const int32_t* off, const float* w, int kc, const float* bias,
                    const float* pf, int fetch) {
    if constexpr (P > 1) {
        if (n < P) return lane_row_tiles<V, S, P - 1>(n, s, src, off, w, kc, bias, pf, fetch);
    }
    lane_sums<P, V>(s, kLaneChannels, w, kLaneChannels, kc, bias, pf, fetch,
                    [&](int p, int k) { return src + off[k] + S * p; });
}

// Most positions of a row tile of V vectors of channels: 12 sums.
constexpr int row_tile_positions(int V) { return 12 / V; }

template <int V>
void lane_row_tiles(int n, int stride, float* s, const float* src, const int32_t* off, const float* w, int kc,
                    const float* bias, const float* pf, int fetch) {
    constexpr int P = row_tile_positions(V);
    if (stride == 1) return lane_row_tiles<V, 1, P>(n, s, src, off, w, kc, bias, pf, fetch);
    lane_row_tiles<V, 2, P>(n, s, src, off, w, kc, bias, pf, fetch);
}

template <int V>
void lane_tiles(int P, float* s, const float* src, const int32_t* pos, const int32_t* off, const float* w, int kc,
                const float* bias, const float* pf, int fetch) {
    switch (P) {
    case 6: return lane_tile<6, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    case 5: return lane_tile<5, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    case 4: return lane_tile<4, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    case 3: return lane_tile<3, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    case 2: return lane_tile<2, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    case 1: return lane_tile<1, V>(s, src, pos, off, w, kc, bias, pf, fetch);
    default: return;
    }
}

// 8 rows of 8 floats, ld apart from src, into dst as columns: dst[8 j + i]
// is row i's element j. Each vector holds rows i and i + 4 in its halves, so
// two rounds of shuffles inside the halves finish the turn.
inline void turn8(float* dst, const float* src, int ld) {
    __m256 r[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const float* lo = src + i * ld;
        const float* hi = src + (i + 4) * ld;
        r[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
        r[4 + i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + 4)), _mm_loadu_ps(hi + 4), 1);
    }
#pragma GCC unroll 2
    for (int g = 0; g < 2; ++g) {
        __m256* q = r + 4 * g;
        const __m256 t0 = _mm256_unpacklo_ps(q[0], q[1]), t1 = _mm256_unpackhi_ps(q[0], q[1]);
        const __m256 t2 = _mm256_unpacklo_ps(q[2], q[3]), t3 = _mm256_unpackhi_ps(q[2], q[3]);
        _mm256_store_ps(dst + 8 * (4 * g + 0), _mm256_shuffle_ps(t0, t2, 0x44));
        _mm256_store_ps(dst + 8 * (4 * g + 1), _mm256_shuffle_ps(t0, t2, 0xEE));
        _mm256_store_ps(dst + 8 * (4 * g + 2), _mm256_shuffle_ps(t1, t3, 0x44));
        _mm256_store_ps(dst + 8 * (4 * g + 3), _mm256_shuffle_ps(t1, t3, 0xEE));
    }
}

}  // namespace

bool PanelProductAVX2::lanes_serve(const Geometry& g) {
    if (g.group != 1 || g.kernel_h * g.kernel_w < 2 || g.out_per_group < 16) return false;
    const int64_t k = int64_t(g.kernel_h) * g.kernel_w * g.in_per_group;
    return g.in_per_group <= kLaneMaxChannels && k <= kLaneMaxK;
}

bool PanelProductAVX2::lanes_setup(const Planes& p, const std::weak_ptr<TovraInstance>& instance) {
    if (lane_valid && same_planes(p, lane_cached)) return lane_ok;
    lane_valid = false;
    lane_ok = false;
    LanePlan plan = plan_lanes(geo, p, pool_thread_count(instance), lane_chunks, int64_t(lane_chunks) * kLaneChannels, kLimits);
    if (plan.ok) {
        lane_job.init(int32_t(plan.units), int32_t(std::min(plan.jobs, plan.units)), 0);
        lane_in_place = plan.in_place;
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

void PanelProductAVX2::run_lanes(int range) {
    const Job::PARAM& r = lane_job.params[size_t(range)];
    float* scratch = ranges_scratch + uint64_t(range) * lane_range_floats;
    // The parts and chunks of one band follow each other and share its window.
    int held = -1;
    for (int u = r.begin; u < r.end; ++u) {
        const int band = u / lane_chunks / lane_parts;
        lanes_unit(u, scratch, !lane_in_place && band != held);
        held = band;
    }
    // Streaming stores are seen by the other threads after this fence.
    _mm_sfence();
}

void PanelProductAVX2::lanes_unit(int u, float* scratch, bool copy) {
    const Planes& p = lane_cached;
    const int chunk = u % lane_chunks, part = u / lane_chunks % lane_parts;
    const int b = u / lane_chunks / lane_parts % lane_bands, n = u / lane_chunks / lane_parts / lane_bands;
    const int y0 = b * lane_band, out_rows = std::min(lane_band, p.out_h - y0);
    // Positions [x0, x0 + count) of the band; parts only cut bands of one row.
    int x0 = 0, x1 = out_rows * p.out_w;
    lane_part(x1, part, lane_parts, x0, x1);
    const int count = x1 - x0, width = lane_parts > 1 ? count : p.out_w;
    const int c0 = chunk * kLaneChannels;
    const int channels = std::min(kLaneChannels, geo.out_per_group - c0);
    const int V = (channels + 7) / 8;
    float* turn = scratch;
    float* sums = scratch + kLaneTurnFloats;
    // The window: input rows y0 * stride_h - pad_top + r of every channel,
    // column x of a row being input column x - pad_left, 0 outside the input.
    float* copied = sums + (int64_t(lane_band) * p.out_w + 7) / 8 * 8 * kLaneChannels;
    const float* window =
        lane_in_place ? in_data + n * p.in_image + int64_t(y0) * geo.stride_h * p.in_w : copied;
    if (copy) copy_window(copied, in_data + n * p.in_image, geo, p, int64_t(y0) * geo.stride_h, lane_h, lane_w);
    const float* w = lane_weights.get() + int64_t(chunk) * K * kLaneChannels;
    const float* bias = lane_bias.get() + c0;
    const int32_t* off = lane_offsets.get();
    const int32_t* pos = lane_positions.get();
    // Tiles of at most 6 positions, as even as they come; with rows read at
    // stride 1 or 2, tiles of up to 12 / V positions inside one row instead.
    const int most = row_tile_positions(V);
    const bool row_tiles = (geo.stride_w == 1 || geo.stride_w == 2) && width >= most;
    const int per_row = row_tiles ? (width + most - 1) / most : 0;
    const int tiles = row_tiles ? out_rows * per_row : (count + kLanePositions - 1) / kLanePositions;
    // Outputs larger than L2 leave by streaming stores (below); the others
    // have their lines fetched into L2 while the tiles run, a few after each
    // tile, so the stores at the end find them there and not in memory. A
    // unit reported to a chain is read at once: it stays in the caches.
    const bool stream = int64_t(geo.out_per_group) * p.out_h * p.out_w > kLaneStreamFloats && !output_tiles;
    Lines lines(out_data + n * p.out_image + int64_t(c0) * p.out_channel + int64_t(y0) * p.out_w + x0, count, channels,
                p.out_channel, stream || K < kLanePrefetchK ? 0 : tiles * ((K + lane_block - 1) / lane_block));
    for (int kb = 0; kb < K; kb += lane_block) {
        const int kc = std::min(lane_block, K - kb);
        const float* wb = w + int64_t(kb) * kLaneChannels;
        const float* from = kb == 0 ? bias : nullptr;
        // The next block's weights (the next chunk's after the last block;
        // kc lines) are fetched by the first tile.
        const bool more = kb + kc < K || chunk + 1 < lane_chunks;
        const float* next = wb + int64_t(kc) * kLaneChannels;
        for (int t = 0; t < tiles; ++t) {
            const int row = row_tiles ? t / per_row : 0, j = row_tiles ? t % per_row : t;
            const int i0 = x0 + (row_tiles ? row * p.out_w + width * j / per_row : count * t / tiles);
            const int i1 = x0 + (row_tiles ? row * p.out_w + width * (j + 1) / per_row : count * (t + 1) / tiles);
            float* s = sums + i0 * kLaneChannels;
            const int fetch = more && t == 0 ? kc : 0;
            if (row_tiles) {
                const float* src = window + pos[i0];
                const int n_tile = i1 - i0, sw = geo.stride_w;
                if (V == 2)
                    lane_row_tiles<2>(n_tile, sw, s, src, off + kb, wb, kc, from, next, fetch);
                else
                    lane_row_tiles<1>(n_tile, sw, s, src, off + kb, wb, kc, from, next, fetch);
            } else if (V == 2) {
                lane_tiles<2>(i1 - i0, s, window, pos + i0, off + kb, wb, kc, from, next, fetch);
            } else {
                lane_tiles<1>(i1 - i0, s, window, pos + i0, off + kb, wb, kc, from, next, fetch);
            }
            lines.next();
        }
    }
    turn_out(sums + int64_t(x0) * kLaneChannels, kLaneChannels, p, count, int64_t(y0) * p.out_w + x0, c0, channels,
             n, turn, stream);
    if (output_tiles)
        output_tiles->tile(size_t(n * p.out_image + int64_t(c0) * p.out_channel + int64_t(y0) * p.out_w + x0),
                           size_t(channels), size_t(count), size_t(p.out_channel));
}

void PanelProductAVX2::turn_out(const float* sums, int ld, const Planes& p, int count, int64_t q0, int c0,
                                int channels, int n, float* turn, bool stream) const {
    float* out_n = out_data + n * p.out_image;
    for (int v = 0; 8 * v < channels; ++v) {
        const int c = c0 + 8 * v, rows = std::min(8, channels - 8 * v);
        // 16 positions at a time, so that a channel's line is stored whole.
        for (int x = 0; x < count; x += 16) {
            const int valid[2] = {std::min(8, count - x), std::min(8, count - x - 8)};
            for (int h = 0; h < 2 && valid[h] > 0; ++h) {
                // Sums are kept for whole blocks of 8 positions: the rows
                // past the last are read, turned and never stored.
                turn8(turn + 64 * h, sums + (x + 8 * h) * ld + 8 * v, ld);
                const int64_t q = q0 + x + 8 * h;
                if (act_pos)
                    act_pos->run_elem8(turn + 64 * h, rows, n, c, int(q / p.out_w), int(q % p.out_w), p.out_w);
                else if (act_normal)
                    act_normal->run(turn + 64 * h, 8 * rows);
            }
            const int64_t q = q0 + x;
            const bool whole = valid[1] == 8;
            const __m256i m0 = lanes8(valid[0]), m1 = lanes8(valid[1]);
            for (int j = 0; j < rows; ++j) {
                float* dst = out_n + int64_t(c + j) * p.out_channel + q;
                const __m256 a = _mm256_load_ps(turn + 8 * j), b = _mm256_load_ps(turn + 64 + 8 * j);
                if (whole && stream && (reinterpret_cast<uintptr_t>(dst) & 63) == 0) {
                    _mm256_stream_ps(dst, a);
                    _mm256_stream_ps(dst + 8, b);
                } else if (whole) {
                    _mm256_storeu_ps(dst, a);
                    _mm256_storeu_ps(dst + 8, b);
                } else {
                    if (valid[0] == 8)
                        _mm256_storeu_ps(dst, a);
                    else
                        _mm256_maskstore_ps(dst, m0, a);
                    if (valid[1] > 0) _mm256_maskstore_ps(dst + 8, m1, b);
                }
            }
        }
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
