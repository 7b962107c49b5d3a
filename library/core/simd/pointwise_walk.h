// The super-block walk of the pointwise kernels, written once over the
// member's Core class. Only the member files include this, each instantiating
// it for its own Core, so every copy is compiled with the flags of its
// instruction set.
//
// A Core supplies kTileThreshold, kGroups16 and kGroups4 (groups of 4 output
// channels a 16- or 4-position step takes at once; above 1 it supplies
// calc_16_groups or calc_4_groups(dst_tiles, src_tile, weights4, channels,
// count), tile q at dst_tiles + 4 W q, group q's weights at weights4 + 4 q
// channels) and, for W
// in 64, 16, 8 and 4:
//   pick_src_W(src_tile, in, channels, in_channel_stride[, valid])
//   init_dst_W(dst_tile, bias4, has_bias)
//   load_dst_W(dst_tile, out, rows, out_channel_stride[, valid])
//   calc_W(dst_tile, src_tile, weights4, channels)
//   store_dst_W(out, dst_tile, rows, out_channel_stride[, valid])
// The destination tile of 64 positions is 4 sub-tiles of 16 positions, each
// 4 rows of 16; the narrower tiles are 4 rows of W. A Core whose 64-position
// step sums in registers supplies calc_64_rows and calc_64_rows_ahead (in
// place of init, load, calc and store of 64) and kChunk64, the input channels
// of one pass of it; these take last the clamps (null: none) and the register
// form the last sums go out through. With kTallRows other than 4 (the rows
// of its register tile) they take each tile's first row's lane in its group
// of 4 and the groups' pitch after the weights. A Core with kInPlace64 takes
// after the clamps and the register form the pitch of the input rows it
// reads in place (0: the picked source).
// Such a Core may supply calc_16_rows as well (the same sums over one picked
// sub-block of 16 positions, the tile's rows 16 floats apart, nothing
// fetched ahead), which then takes the 16-position steps, and with it
// pick_src_16_part(src_tile, in, channels, in_channel_stride, valid), the
// first valid positions of a sub-block and zeros, so that a plane's last 9
// to 15 positions take one such step. A Core without calc_16_rows may
// supply pick_src_16_part and take valid last in load_dst_16 and
// store_dst_16: a plane's last 8 to 15 positions then take one 16-position
// step of its groups. A Core with kResidual64 takes one more argument last
// in calc_64_rows and calc_64_rows_ahead: the residual of the tile's rows
// (ResidualRows, null: none), given with the last sums; a Core with
// kTallRows other than 4 takes it always.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/simd/pointwise_logic.h"
#include "core/simd/stream_fence.h"
#include "util/cpu_info.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// The destination-tile operations every member shares, in plain loops that
// each member's flags vectorise. Internal linkage: an unoptimised build keeps
// them out of line, and a copy shared by name could be another member's.
struct PointwiseTileOps {
    template <int W>
    static void init_dst(float* dst, const float* bias4, bool has_bias) {
        for (int r = 0; r < 4; ++r) {
            const float v = has_bias ? bias4[r] : 0.0f;
            if (W == 64) {
                for (int t = 0; t < 4; ++t)
                    for (int x = 0; x < 16; ++x) dst[64 * t + 16 * r + x] = v;
            } else {
                for (int x = 0; x < W; ++x) dst[W * r + x] = v;
            }
        }
    }
    template <int W>
    static void load_dst(float* dst, const float* out, int rows, int stride, int valid = W) {
        for (int r = 0; r < rows; ++r, out += stride) {
            if (W == 64) {
                for (int t = 0; t < 4; ++t) std::memcpy(dst + 64 * t + 16 * r, out + 16 * t, 16 * sizeof(float));
            } else {
                // Lanes past valid sum zeros and are never stored.
                std::memcpy(dst + W * r, out, sizeof(float) * size_t(valid));
                if (valid < W) std::memset(dst + W * r + valid, 0, sizeof(float) * size_t(W - valid));
            }
        }
    }
    template <int W>
    static void store_dst(float* out, const float* dst, int rows, int stride, int valid = W) {
        for (int r = 0; r < rows; ++r, out += stride) {
            if (W == 64) {
                for (int t = 0; t < 4; ++t) std::memcpy(out + 16 * t, dst + 64 * t + 16 * r, 16 * sizeof(float));
            } else {
                std::memcpy(out, dst + W * r, sizeof(float) * size_t(valid));
            }
        }
    }
};

// Asks for a register tile's weights into L1 (into L2 with kLocality 2): the
// groups of 4 rows from row `next` up to `end`, `span` floats of each, groups
// 4 * nb floats apart from `weights`.
template <int kLocality = 3>
inline __attribute__((always_inline)) void fetch_tile_weights(const float* weights, int next, int end, int nb,
                                                              int span) {
    for (int q = next / 4; 4 * q < end; ++q) {
        const char* group = reinterpret_cast<const char*>(weights + size_t(q) * 4 * nb);
        for (int l = 0; l < int(sizeof(float)) * 4 * span; l += 64) {
            if constexpr (kLocality == 3)
                Util::prefetch_t0(group + l);
            else
                Util::prefetch_t1(group + l);
        }
    }
}

// The lines of 64 floats from p on.
inline __attribute__((always_inline)) void fetch_64_floats(const float* p, bool owned) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p + 64);
    for (uintptr_t a = first; a < end; a += 64) {
        if (owned)
            Util::prefetch_w(reinterpret_cast<const void*>(a));
        else
            Util::prefetch_t0(reinterpret_cast<const void*>(a));
    }
}

// The residual's lines of a register tile's rows of a 64-position step,
// rows floats stride apart from offset at of the output: the skip into L1,
// and owned for the stores, the clamped sums and, unless they stream (the
// step's stream, the sums' only with the clamped sums), the own output and
// the sums.
inline __attribute__((always_inline)) void fetch_residual_lines(const OutputResidual& residual, const float* out,
                                                                size_t at, int rows, size_t stride, bool stream) {
    const bool sums_stream = stream && residual.clamped;
    for (int r = 0; r < rows; ++r, at += stride) {
        fetch_64_floats(residual.skip + at, false);
        if (residual.clamped) fetch_64_floats(residual.clamped + at, true);
        if (residual.own && !stream) fetch_64_floats(out + at, true);
        if (residual.sums && !sums_stream) fetch_64_floats(residual.sums + at, true);
    }
}

// Register tiles a range's first 64-position step of a block asks for ahead
// into L2, besides the next one into L1.
constexpr int kWeightsAheadL2 = 3;

}  // namespace

template <class Core>
template <int W>
void PointwiseNDLogic<Core>::pick(float* src, const float* in, int channels, int stride, int valid,
                                  const ScaledPick* scaled, int k) const {
    if constexpr (scales_of<Core>(0)) {
        if (scaled) {
            const float* scale = scaled->scale + k;
            float* copy = scaled->copy_base ? scaled->copy_base + (in - scaled->in_base) : nullptr;
            Core::template pick_scaled<W>(src, in, channels, stride, valid, scale, scaled->first, copy);
            return;
        }
    }
    (void)scaled, (void)k;
    if constexpr (W == 64) Core::pick_src_64(src, in, channels, stride);
    if constexpr (W == 16) {
        if constexpr (part16_of<Core>(0)) {
            if (valid < 16) return Core::pick_src_16_part(src, in, channels, stride, valid);
        }
        Core::pick_src_16(src, in, channels, stride);
    }
    if constexpr (W == 8) Core::pick_src_8(src, in, channels, stride);
    if constexpr (W == 4) Core::pick_src_4(src, in, channels, stride, valid);
}

template <class Core>
void PointwiseNDLogic<Core>::activation_elem64(float* tile, int rows, int image, int channel, int position) const {
    if (activation_pos) {
        for (int t = 0; t < 4; ++t) {
            const int p = position + 16 * t;
            activation_pos->run_elem16(tile + 64 * t, rows, image, channel, p / out_width, p % out_width, out_width);
        }
    } else if (activation_normal) {
        activation_normal->run(tile, 256);
    }
}

template <class Core>
void PointwiseNDLogic<Core>::activate_tall64(float* dst, int out_stride, float* tile, int rows, int image,
                                            int channel, int position, bool stream) const {
    // The tile holds the rows by 4, each 4 a 64-position tile.
    for (int j = 0; 4 * j < rows; ++j) {
        float* t = tile + 256 * j;
        const int mj = std::min(4, rows - 4 * j);
        activation_elem64(t, mj, image, channel + 4 * j, position);
        if constexpr (streams_of<Core>(0)) {
            if (stream) {
                Core::stream_dst_64(dst + size_t(4 * j) * out_stride, t, mj, out_stride);
                continue;
            }
        }
        Core::store_dst_64(dst + size_t(4 * j) * out_stride, t, mj, out_stride);
    }
}

template <class Core>
template <int W>
void PointwiseNDLogic<Core>::step(float* src_tile, float* dst_tile, const float* in, float* out,
                                  const float* block_weights, const float* split_bias, int P, int valid, int nb, int ms,
                                  int image, int o0, bool first, bool last, const ScaledPick* scaled, bool ahead,
                                  bool far, bool fetch_weights, const float* next_block, int next_nb,
                                  bool fetch_tiles) const {
    const int in_stride = int(in_strides[1]), out_stride = int(out_strides[1]);
    constexpr bool kRows64 = W == 64 && rows64_of<Core>(0);
    if constexpr (!kRows64) pick<W>(src_tile, in + P, nb, in_stride, valid, scaled, 0);
    if constexpr (kRows64) {
        // The member keeps the sums in registers from the bias or the partial
        // sums to the output rows; only an activation takes the tile. Given
        // ahead (the next step is a 64-position step of the same rows) each
        // group first fetches its next output lines into L2, unless they are
        // streamed. Given far as well (the input comes from beyond L2 and
        // the output is not streamed) the channels go in chunks whose picked
        // source stays in L1 while every group reads it, the partial sums
        // passing through the output rows, and the groups fetch the next
        // step's lines of the chunk into L2 as they sum. Given fetch_weights
        // (the range's first step of the block, whose weights come from
        // beyond the caches) each tile fetches the next tile's weights of
        // the chunk as it sums. Given next_block (next_nb rows of the next
        // block, at the range's first step) on a member of 4-row tiles, the
        // tiles of a step in one pass each fetch a slice of those rows into
        // L2 as they sum. On a pool, where the input lies in the other
        // cores' caches, such tiles fetch the next step's rows so whenever
        // the step is followed by another and carries no residual (whose
        // skip lines they fetch already) or reads blocks of at least
        // kResidualAheadChannels (a pick of 32 KiB or more, whose step
        // waited on the next step's rows too); so do the 6-row tiles of a
        // step whose source is picked, residual or not (rows read in place
        // are long runs the hardware fetches).
        // A member with near chunks takes any block of more than a chunk
        // in chunks on one thread (the picked source of a block of 192 or
        // 256 channels did not stay in L1), every step of it.
        const bool chunked =
            (ahead && far) || (near_chunks_of<Core>(0) && one_thread && !far && nb > Core::kChunk64);
        const int chunks = chunked ? (nb + Core::kChunk64 - 1) / Core::kChunk64 : 1;
        const int chunk = (nb + chunks - 1) / chunks;
        constexpr int kRows = tall_rows_of<Core>(0);
        const int tiles = (ms + kRows - 1) / kRows;
        // Without input channels one pass still carries the bias to the rows.
        int c0 = 0;
        do {
            const int cn = std::min(chunk, nb - c0);
            const bool head = first && c0 == 0, tail = last && c0 + cn == nb;
            // The register tiles clamp their sums or apply the register form
            // themselves as the last sums go out: a pass over the tile cost
            // the 4-row tiles' widening layers 10-25% (1 thread, in the
            // network, MNASNet-1.0's 80 -> 480 on 14x14 with ReLU 105.5 -> 90
            // us, EfficientNet-B0's 40 -> 240 on 28x28 with Swish 149.5 -> 114).
            const float* bounds = tail && act_clamps ? clamps : nullptr;
            const RegisterForm form = tail ? act_form : RegisterForm::kNone;
            const bool act = tail && (activation_pos || activation_normal) && !bounds && form == RegisterForm::kNone;
            const bool stream = tail && stream_output;
            const int slice = (cn + tiles - 1) / tiles;
            const float* chunk_in = in + size_t(c0) * in_stride + P;
            // A member with kInPlace64 and tiles of other than 4 rows reads a
            // chunk of at most kChunk64 rows in place where the rows start on
            // whole lines and their pitch spreads them over every L1 set (not
            // a multiple of 512 bytes): the chunk then stays in L1 as the
            // picked copy would, without the copy (72 -> 24 on 56x56 10%
            // faster, 144 -> 24 6%).
            // Scaled rows are always picked.
            int src_pitch = 0;
            if constexpr (in_place64_of<Core>(0) && kRows != 4)
                if (!scaled && cn <= Core::kChunk64 && in_stride % 16 == 0 && in_stride % 128 != 0)
                    src_pitch = in_stride;
            // The member with 4-row tiles reads them in place on one thread
            // where the rows start off the lines (planes such as 14x14) and
            // the image's input fits in L2 with the weights: the copy cost
            // more than the loads that cross lines (1 thread, kernel bench,
            // hot / cold, us: 576 -> 96 on 14x14 85.7 -> 81.6 / 96.0 -> 93.6,
            // 480 -> 80 60.4 -> 57.5 / even, 384 -> 64 39.1 -> 36.5 / 50.6 ->
            // 44.8). Past L2 it lost cold (1024 -> 512 on 14x14 789 -> 823,
            // 1024 -> 256 405 -> 421, 768 -> 192 on 17x17 343 -> 357).
            if constexpr (in_place64_of<Core>(0) && kRows == 4)
                if (!scaled && one_thread_in_l2 && !far && cn <= Core::kChunk64 && in_stride % 16 != 0)
                    src_pitch = in_stride;
            if (!src_pitch) pick<64>(src_tile, chunk_in, cn, in_stride, 64, scaled, c0);
            const float* src = src_pitch ? chunk_in : src_tile;
            // The chain's residual goes out with the last sums.
            const OutputResidual* residual = tail ? steps_residual : nullptr;
            // Where the layer asks for it (meet_tiles), a block after the
            // first takes the first half of the tiles up and the second half
            // down, so that both end mid-range: tiles taken up to the range's
            // last rows led the hardware's fetches on into the next range's
            // rows, whose core then fetched its partial sums back.
            const bool meet = meet_tiles && !head && !residual;
            // Where the layer asks for it (turn_below), a range below another
            // split takes the last kTurnTiles tiles down, so that it ends
            // inside its own rows: taken up, its last tiles led the hardware's
            // fetches on into the rows above, which the next split's core was
            // writing at the same positions.
            const bool turn = turn_below && !meet && !residual && o0 + ms < out_channels;
            const int half = tiles / 2, down = turn ? std::min(tiles, kTurnTiles) : 0;
            const auto visit = [&](int i) {
                if (meet) return i < half ? i : tiles - 1 - (i - half);
                return i < tiles - down ? i : tiles - 1 - (i - (tiles - down));
            };
            for (int i = 0; i < tiles; ++i) {
                const int g = visit(i);
                const int o = kRows * g, m = std::min(kRows, ms - o);
                float* dst = out + size_t(o) * out_stride + P;
                const float* bias4 = head && split_bias ? split_bias + o : nullptr;
                if (ahead && c0 == 0 && !stream_output)
                    for (int r = 0; r < m; ++r)
                        for (int x = 0; x < 64; x += 16)
                            Util::prefetch_t1(dst + size_t(r) * out_stride + 64 + x);
                // Row o's weights: lane o % 4 of its group of 4.
                const float* wg = block_weights + size_t(o / 4 * 4) * nb + 4 * c0;
                // The next tile's rows of the chunk, group by group; on a pool
                // also those of the tile kWeightsAheadL2 on into L2 (the first
                // tile those of the tiles up to it), where eight cores read
                // their weights from memory at once and one tile's lead came
                // too late. One thread was even to slower with them.
                if (fetch_weights) {
                    const float* chunk_weights = block_weights + 4 * c0;
                    if (meet || turn) {
                        // The tiles next in the order, one by one.
                        const auto fetch_tile = [&](int k, auto locality) __attribute__((always_inline)) {
                            if (k >= tiles) return;
                            const int t = kRows * visit(k);
                            fetch_tile_weights<decltype(locality)::value>(chunk_weights, t, std::min(ms, t + kRows),
                                                                          nb, cn);
                        };
                        fetch_tile(i + 1, std::integral_constant<int, 3>());
                        for (int k = i == 0 ? 2 : i + kWeightsAheadL2; k <= i + kWeightsAheadL2; ++k)
                            fetch_tile(k, std::integral_constant<int, 2>());
                    } else {
                        fetch_tile_weights(chunk_weights, o + kRows, std::min(ms, o + 2 * kRows), nb, cn);
                        const int far_tile = o + kWeightsAheadL2 * kRows;
                        if (!one_thread)
                            fetch_tile_weights<2>(chunk_weights, g == 0 ? o + 2 * kRows : far_tile,
                                                  std::min(ms, far_tile + kRows), nb, cn);
                    }
                }
                ResidualRows rows_residual{};
                if constexpr (residual_of<Core>(0)) {
                    if (residual) {
                        const size_t at = size_t(dst - out_tensor->data.get());
                        rows_residual = {residual->skip + at, residual->sums ? residual->sums + at : nullptr,
                                         residual->clamped ? residual->clamped + at : nullptr, residual->lower,
                                         residual->upper, residual->own, residual->skip_first};
                        // The next step's skip lines, as its output lines, and
                        // the lines its clamped sums go to, which are stored
                        // plainly (1 thread, ResNet-50's 64 -> 256 on 56x56
                        // with Add + ReLU 769 -> 734 and 760 -> 719 us); on a
                        // pool the tiles fetch theirs below.
                        if (ahead && one_thread)
                            for (int r = 0; r < m; ++r)
                                for (int x = 0; x < 64; x += 16) {
                                    const size_t next = size_t(r) * out_stride + 64 + x;
                                    Util::prefetch_t1(rows_residual.skip + next);
                                    if (rows_residual.clamped) Util::prefetch_t1(rows_residual.clamped + next);
                                }
                    }
                }
                // On a pool, before a tile's sums, the next tile's residual
                // lines (the first tile's own as well): the skip into L1 and,
                // owned, the lines of its plain stores, which the kept
                // outputs of the inference before left in memory, where the
                // step fetched the next step's skip and clamped lines into
                // L2 (8 threads, in the network, ResNet-50's 1x1 layers with
                // Add + ReLU on 56x56, 28x28 and 14x14 -31, -60.5 and -37 us
                // over their 3, 4 and 6 layers, faster in 10 of 10). One
                // thread lost with them (+0.09 ms an inference).
                if (residual_of<Core>(0) && residual && !one_thread) {
                    const float* base = out_tensor->data.get();
                    const auto fetch_tile = [&](int k) __attribute__((always_inline)) {
                        const int t = kRows * visit(k);
                        fetch_residual_lines(*residual, base, size_t(out + size_t(t) * out_stride + P - base),
                                             std::min(kRows, ms - t), out_stride, stream);
                    };
                    if (i == 0) fetch_tile(0);
                    if (i + 1 < tiles) fetch_tile(i + 1);
                }
                const ResidualRows* res = residual ? &rows_residual : nullptr;
                const float* next = nullptr;
                int next_rows = 0;
                const bool pool_ahead =
                    ahead && !one_thread && chunks == 1 &&
                    (kRows == 4 ? !residual || nb >= kResidualAheadChannels : kRows == 6 && !src_pitch);
                if ((ahead && far) || pool_ahead) {
                    const int k0 = std::min(cn, slice * g);
                    next = in + size_t(c0 + k0) * in_stride + P + 64;
                    next_rows = std::min(cn, k0 + slice) - k0;
                } else if (kRows == 4 && next_block && chunks == 1) {
                    const int each = (next_nb + tiles - 1) / tiles, k0 = std::min(next_nb, each * g);
                    next = next_block + size_t(k0) * in_stride;
                    next_rows = std::min(next_nb, k0 + each) - k0;
                }
                // The member with 4-row tiles takes the picked rows by their
                // pitch at run time on several threads, by a fixed one on one.
                const int pitch4 = src_pitch || one_thread ? src_pitch : 64;
                if (next) {
                    if constexpr (kRows == 4 && residual_of<Core>(0))
                        Core::calc_64_rows_ahead(dst, out_stride, m, src, wg, cn, bias4, !head,
                                                 act ? dst_tile : nullptr, stream, next, in_stride, next_rows,
                                                 bounds, form, pitch4, res);
                    else if constexpr (kRows == 4)
                        Core::calc_64_rows_ahead(dst, out_stride, m, src, wg, cn, bias4, !head,
                                                 act ? dst_tile : nullptr, stream, next, in_stride, next_rows,
                                                 bounds, form);
                    else
                        Core::calc_64_rows_ahead(dst, out_stride, m, src, wg, o % 4, 4 * nb, cn, bias4, !head,
                                                 act ? dst_tile : nullptr, stream, next, in_stride, next_rows,
                                                 bounds, form, src_pitch, res);
                } else {
                    if constexpr (kRows == 4 && residual_of<Core>(0))
                        Core::calc_64_rows(dst, out_stride, m, src, wg, cn, bias4, !head,
                                           act ? dst_tile : nullptr, stream, bounds, form, pitch4, res);
                    else if constexpr (kRows == 4)
                        Core::calc_64_rows(dst, out_stride, m, src, wg, cn, bias4, !head,
                                           act ? dst_tile : nullptr, stream, bounds, form);
                    else
                        Core::calc_64_rows(dst, out_stride, m, src, wg, o % 4, 4 * nb, cn, bias4, !head,
                                           act ? dst_tile : nullptr, stream, bounds, form, src_pitch, res);
                }
                if (act) activate_tall64(dst, out_stride, dst_tile, m, image, o0 + o, P, stream);
            }
            c0 += cn;
        } while (c0 < nb);
        return;
    }
    if constexpr (W == 16 && rows16_of<Core>(0)) {
        // The member sums the 16-position step in register tiles of its
        // tall rows, as the 64-position one.
        constexpr int kRows = tall_rows_of<Core>(0);
        const float* bounds = last && act_clamps ? clamps : nullptr;
        const RegisterForm form = last ? act_form : RegisterForm::kNone;
        const bool act = last && (activation_pos || activation_normal) && !bounds && form == RegisterForm::kNone;
        for (int o = 0; o < ms; o += kRows) {
            const int m = std::min(kRows, ms - o);
            float* dst = out + size_t(o) * out_stride + P;
            const float* bias4 = first && split_bias ? split_bias + o : nullptr;
            const float* wg = block_weights + size_t(o / 4 * 4) * nb;
            // Given fetch_weights, the next tile's groups of weights into L1.
            if (fetch_weights) fetch_tile_weights(block_weights, o + kRows, std::min(ms, o + 2 * kRows), nb, nb);
            // Given fetch_tiles, the lines of the chain's tile other than
            // the sums, the next tile's (the first tile's own as well).
            if (fetch_tiles && last && output_tiles) {
                const float* base = out_tensor->data.get();
                const auto fetch_tile = [&](int t) __attribute__((always_inline)) {
                    output_tiles->fetch(size_t(out + size_t(t) * out_stride + P - base),
                                        size_t(std::min(kRows, ms - t)), size_t(valid), size_t(out_stride));
                };
                if (o == 0) fetch_tile(0);
                if (o + kRows < ms) fetch_tile(o + kRows);
            }
            Core::calc_16_rows(dst, out_stride, m, src_tile, wg, o % 4, 4 * nb, nb, bias4, !first,
                               act ? dst_tile : nullptr, bounds, form);
            if (!act) continue;
            for (int j = 0; 4 * j < m; ++j) {
                float* t = dst_tile + 64 * j;
                const int mj = std::min(4, m - 4 * j), c = o0 + o + 4 * j;
                if (activation_pos)
                    activation_pos->run_elem16(t, mj, image, c, P / out_width, P % out_width, out_width);
                else
                    activation_normal->run(t, mj * 16);
                Core::store_dst_16(dst + size_t(4 * j) * out_stride, t, mj, out_stride);
            }
        }
        return;
    }
    // A member may take several groups of a 16-position step at once (their
    // tiles side by side); each sum keeps its order of terms.
    constexpr int G = W == 16 ? Core::kGroups16 : W == 4 ? Core::kGroups4 : 1;
    // A member with partial sub-blocks but no 16-position register tiles
    // takes a plane's last 8 to 15 positions as one such step.
    constexpr bool kPart16 = part16_of<Core>(0) && !rows16_of<Core>(0);
    for (int g0 = 0; 4 * g0 < ms; g0 += G) {
        const int count = std::min(G, (ms - 4 * g0 + 3) / 4);
        for (int q = 0; q < count; ++q) {
            const int g = g0 + q, m = std::min(4, ms - 4 * g);
            float* tile = dst_tile + 4 * W * q;
            const float* dst = out + size_t(4 * g) * out_stride + P;
            if (first) {
                const float* bias4 = split_bias ? split_bias + 4 * g : nullptr;
                if constexpr (W == 64 && !kRows64) Core::init_dst_64(tile, bias4, split_bias != nullptr);
                if constexpr (W == 16) Core::init_dst_16(tile, bias4, split_bias != nullptr);
                if constexpr (W == 8) Core::init_dst_8(tile, bias4, split_bias != nullptr);
                if constexpr (W == 4) Core::init_dst_4(tile, bias4, split_bias != nullptr);
            } else {
                if constexpr (W == 64 && !kRows64) Core::load_dst_64(tile, dst, m, out_stride);
                if constexpr (W == 16 && kPart16) Core::load_dst_16(tile, dst, m, out_stride, valid);
                if constexpr (W == 16 && !kPart16) Core::load_dst_16(tile, dst, m, out_stride);
                if constexpr (W == 8) Core::load_dst_8(tile, dst, m, out_stride);
                if constexpr (W == 4) Core::load_dst_4(tile, dst, m, out_stride, valid);
            }
        }
        const float* w4 = block_weights + size_t(4 * g0) * nb;
        // Given fetch_weights, the 16-position step's groups fetch the next
        // groups' weights, all at once, before they sum (1 thread, in the
        // network, per-layer medians of 10-12 rounds in turn, us:
        // MobileNetV2's 160 -> 960 on 7x7 with ReLU6 93.5-94.5 -> 86-87 and
        // 97-99 -> 87-90, MobileNetV3-Large's with HardSwish 97-98 -> 88-90).
        if (W == 16 && fetch_weights && 4 * (g0 + G) < ms) {
            const int rows = std::min(4 * G, (ms - 4 * (g0 + G) + 3) / 4 * 4);
            const char* next = reinterpret_cast<const char*>(w4 + size_t(4 * G) * nb);
            for (size_t l = 0; l < sizeof(float) * size_t(rows) * nb; l += 64) Util::prefetch_t0(next + l);
        }
        // On one thread a 16-position step whose sums go out fetches its
        // groups' output lines owned before they sum, where the stores met
        // them in memory (1 thread, in the network, one binary switching
        // the fetch process by process, 10 rounds, us: MobileNetV2's three
        // 160 -> 960 on 7x7 with ReLU6 89.5 / 86 / 88 -> 80 / 79 / 79.5,
        // 9-10 of 10 faster each).
        if (W == 16 && last && one_thread && !stream_output) {
            const int end = std::min(ms, 4 * (g0 + G));
            for (int r = 4 * g0; r < end; ++r) {
                const float* row = out + size_t(r) * out_stride + P;
                Util::prefetch_w(row);
                Util::prefetch_w(row + valid - 1);
            }
        }
        if constexpr (W == 64 && !kRows64) Core::calc_64(dst_tile, src_tile, w4, nb);
        if constexpr (W == 16 && G == 1) Core::calc_16(dst_tile, src_tile, w4, nb);
        if constexpr (W == 16 && G > 1) Core::calc_16_groups(dst_tile, src_tile, w4, nb, count);
        if constexpr (W == 8) Core::calc_8(dst_tile, src_tile, w4, nb);
        if constexpr (W == 4 && G == 1) Core::calc_4(dst_tile, src_tile, w4, nb);
        if constexpr (W == 4 && G > 1) Core::calc_4_groups(dst_tile, src_tile, w4, nb, count);
        for (int q = 0; q < count; ++q) {
            const int g = g0 + q, m = std::min(4, ms - 4 * g);
            float* tile = dst_tile + 4 * W * q;
            float* dst = out + size_t(4 * g) * out_stride + P;
            if (last) {
                const int c = o0 + 4 * g;
                if constexpr (W == 64) {
                    activation_elem64(tile, m, image, c, P);
                } else if (activation_pos) {
                    if constexpr (W == 16)
                        activation_pos->run_elem16(tile, m, image, c, P / out_width, P % out_width, out_width);
                    if constexpr (W == 8)
                        activation_pos->run_elem8(tile, m, image, c, P / out_width, P % out_width, out_width);
                    if constexpr (W == 4)
                        activation_pos->run_elem4(tile, m, image, c, P / out_width, P % out_width, out_width);
                } else if (activation_normal) {
                    activation_normal->run(tile, m * W);
                }
            }
            if constexpr (W == 64 && streams_of<Core>(0)) {
                if (last && stream_output)
                    Core::stream_dst_64(dst, tile, m, out_stride);
                else
                    Core::store_dst_64(dst, tile, m, out_stride);
            }
            if constexpr (W == 64 && !streams_of<Core>(0)) Core::store_dst_64(dst, tile, m, out_stride);
            if constexpr (W == 16 && kPart16) Core::store_dst_16(dst, tile, m, out_stride, valid);
            if constexpr (W == 16 && !kPart16) Core::store_dst_16(dst, tile, m, out_stride);
            if constexpr (W == 8) Core::store_dst_8(dst, tile, m, out_stride);
            if constexpr (W == 4) Core::store_dst_4(dst, tile, m, out_stride, valid);
        }
    }
}

template <class Core>
void PointwiseNDLogic<Core>::add_residual(const float* out, int rows, int cols) const {
    const OutputResidual& residual = *steps_residual;
    const size_t stride = out_strides[1];
    const float lower = residual.lower, upper = residual.upper;
    for (int r = 0; r < rows; ++r) {
        const size_t at = size_t(out - out_tensor->data.get()) + size_t(r) * stride;
        const float* y = out_tensor->data.get() + at;
        const float* skip = residual.skip + at;
        float* sums = residual.sums ? residual.sums + at : nullptr;
        float* clamped = residual.clamped ? residual.clamped + at : nullptr;
        if constexpr (residual_row_of<Core>(0)) {
            Core::residual_row(y, skip, sums, clamped, cols, lower, upper, residual.skip_first);
            continue;
        }
        for (int x = 0; x < cols; ++x) {
            const float s = residual.skip_first ? skip[x] + y[x] : y[x] + skip[x];
            if (sums) sums[x] = s;
            // The vector clamps' operations: the second operand on ties and NaN.
            const float high = s > lower ? s : lower;
            if (clamped) clamped[x] = high < upper ? high : upper;
        }
    }
}

template <class Core>
void PointwiseNDLogic<Core>::step_part16(float* src_tile, float* dst_tile, const float* in, float* out,
                                         const float* block_weights, const float* split_bias, int P, int valid,
                                         int nb, int ms, bool first, bool last, const ScaledPick* scaled) const {
    if constexpr (part16_of<Core>(0) && rows16_of<Core>(0)) {
        const int in_stride = int(in_strides[1]), out_stride = int(out_strides[1]);
        constexpr int kRows = tall_rows_of<Core>(0);
        pick<16>(src_tile, in + P, nb, in_stride, valid, scaled, 0);
        const float* bounds = last && act_clamps ? clamps : nullptr;
        const RegisterForm form = last ? act_form : RegisterForm::kNone;
        const bool act = last && activation_normal && !bounds && form == RegisterForm::kNone;
        const size_t bytes = sizeof(float) * size_t(valid);
        for (int o = 0; o < ms; o += kRows) {
            const int m = std::min(kRows, ms - o);
            float* dst = out + size_t(o) * out_stride + P;
            const float* bias4 = first && split_bias ? split_bias + o : nullptr;
            const float* wg = block_weights + size_t(o / 4 * 4) * nb;
            // The rows' partial sums in the tile, 16 floats apart; the lanes
            // past the plane sum zeros and are never stored.
            if (!first)
                for (int r = 0; r < m; ++r) {
                    std::memcpy(dst_tile + 16 * r, dst + size_t(r) * out_stride, bytes);
                    std::memset(dst_tile + 16 * r + valid, 0, sizeof(float) * size_t(16 - valid));
                }
            Core::calc_16_rows(dst_tile, 16, m, src_tile, wg, o % 4, 4 * nb, nb, bias4, !first, nullptr, bounds,
                               form);
            if (act) activation_normal->run(dst_tile, m * 16);
            for (int r = 0; r < m; ++r) std::memcpy(dst + size_t(r) * out_stride, dst_tile + 16 * r, bytes);
        }
    } else {
        (void)src_tile, (void)dst_tile, (void)in, (void)out, (void)block_weights, (void)split_bias, (void)P;
        (void)valid, (void)nb, (void)ms, (void)first, (void)last, (void)scaled;
    }
}

template <class Core>
void PointwiseNDLogic<Core>::step_one(float* src_tile, float* dst_tile, const float* in, float* out,
                                      const float* block_weights, const float* split_bias, int P, int nb, int ms,
                                      bool first, bool last) const {
    if constexpr (single_of<Core>(0)) {
        const size_t in_stride = in_strides[1], out_stride = out_strides[1];
        for (int k = 0; k < nb; ++k) src_tile[k] = in[P + size_t(k) * in_stride];
        const int groups = (ms + 3) / 4;
        for (int g0 = 0; g0 < groups; g0 += kSingleGroups) {
            const int count = std::min(kSingleGroups, groups - g0), rows = std::min(4 * count, ms - 4 * g0);
            float* dst = out + size_t(4 * g0) * out_stride + P;
            // Lanes past the range's rows sum zeros and are never stored.
            for (int r = 0; r < 4 * count; ++r)
                dst_tile[r] = r >= rows ? 0.0f
                              : first   ? (split_bias ? split_bias[4 * g0 + r] : 0.0f)
                                        : dst[size_t(r) * out_stride];
            Core::calc_1_groups(dst_tile, src_tile, block_weights + size_t(4 * g0) * nb, nb, count);
            if (last && activation_normal) activation_normal->run(dst_tile, 4 * count);
            for (int r = 0; r < rows; ++r) dst[size_t(r) * out_stride] = dst_tile[r];
        }
    } else {
        (void)src_tile, (void)dst_tile, (void)in, (void)out, (void)block_weights, (void)split_bias, (void)P;
        (void)nb, (void)ms, (void)first, (void)last;
    }
}

// The direct form: for each run of positions, chunks of at most kDirectChunk
// positions, each group of 4 output channels summed by the Core straight into
// the output (or into the scratch tile when the activation cannot work on the
// output rows in place), then the activation over the chunk's rows.
template <class Core>
void PointwiseNDLogic<Core>::proc_direct(int index) {
    if constexpr (direct_channels_of<Core>() > 0) {
        const Job::PARAM& range = job.params[size_t(index)];
        if (range.begin >= range.end) return;
        const int PB = pos_block_count, N = int(in_shape[0]);
        const int PL = int(out_strides[1]);
        int q = range.begin % PB;
        int n = range.begin / PB % N;
        int s = range.begin / PB / N;
        const int nb = in_channels;
        const int in_stride = int(in_strides[1]), out_stride = int(out_strides[1]);
        const size_t in_image = in_strides[0], out_image = out_strides[0];
        const float* in_base = in_tensor->data.get();
        float* out_base = out_tensor->data.get();
        // Rows start on whole vectors of the activation's alignment.
        const bool streamed = streams_of<Core>(0) && stream_output;
        // A member that clamps the sums itself, or applies the activation's
        // lane-wise form, writes any rows in place.
        const bool formed = direct_forms_of<Core>(0) && act_form != RegisterForm::kNone;
        const bool fused = (direct_clamps_of<Core>(0) && act_clamps) || formed;
        const bool in_place = !streamed && (!activation_normal || fused ||
                                            ((reinterpret_cast<uintptr_t>(out_base) & 63) == 0 &&
                                                                   out_stride % 16 == 0 && out_image % 16 == 0));
        // The input of a chunk stays within about 32 KiB, or within the
        // member's own bound where the rows are written in place; on one
        // range, where the member asks for it and a position takes few
        // multiply-adds, the chunk's input and output rows within half of L2.
        constexpr int kInput = direct_input_of<Core>(0);
        int chunk = in_place && kInput > 0 ? std::max(64, kInput / nb / 64 * 64)
                                           : std::max(64, std::min(kDirectChunk, 8192 / nb / 64 * 64));
        if constexpr (direct_l2_chunks_of<Core>(0)) {
            const int rows = std::min(oc_block_size, out_channels);
            const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
            if (in_place && job.params.size() == 1 && int64_t(nb) * rows <= kDirectL2Work && l2 > 0) {
                const int64_t row_bytes = int64_t(sizeof(float)) * (nb + rows);
                // Where the output has at least twice the input's rows, each
                // group of 4 reads the chunk's input again: within 32 KiB it
                // stays in L1 (1 thread, in the network, one binary either way
                // process by process, per-layer medians, us: MNASNet-1.0's
                // 16 -> 48 on 112x112, chunks of 512 positions, 107 -> 89.5
                // and 109.5 -> 90 in 10 of 10; 384 as fast; 256 even with 512;
                // 768, 48 KiB, 88 -> 107.5 in 0 of 8).
                if (rows >= 2 * nb)
                    chunk = std::max(64, 8192 / nb / 64 * 64);
                else
                    chunk = int(std::max<int64_t>(chunk, int64_t(l2) / 2 / row_bytes / 64 * 64));
            }
        }
        float* tile = ranges_scratch + uint64_t(index) * range_floats;
        const bool fetch = in_place && job.params.size() > 1;
        // An unread own output and sums stream where their rows start on
        // whole vectors.
        const auto vectors = [](const float* p) { return !p || (reinterpret_cast<uintptr_t>(p) & 31) == 0; };
        const bool residual_streams = direct_residual_streams_of<Core>(0) && steps_residual && steps_residual->own &&
                                      steps_residual->unread && out_stride % 8 == 0 && out_image % 8 == 0 &&
                                      vectors(out_base) && vectors(steps_residual->sums);
        // On one range the kept own output alone streams where the sums are
        // read after the chain.
        const bool own_streams = direct_residual_streams_of<Core>(0) && steps_residual && steps_residual->own &&
                                 !steps_residual->unread && job.params.size() == 1 && out_stride % 8 == 0 &&
                                 out_image % 8 == 0 && vectors(out_base);
        // On one range, where a chunk's input is past L1 (8192 floats, read
        // from L2 by each group), a member with pairs sums two full groups of
        // 4 rows at once, each input vector loaded once for 8 rows (1 thread,
        // AVX-512, in the network, fresh copies either way process by
        // process, 12 rounds, us: MobileNetV2's 32 -> 16 on 112x112 93.5 ->
        // 86, 10 of 12 faster; MNASNet-1.0's 87 -> 82.5, 10 of 12;
        // MobileNetV3-Large's 16 -> 16 86.5 -> 77.5, 8 of 12). Chunks within
        // L1 lost with them (MobileNetV2's 16 -> 96 on 112x112 with its Clip
        // 209 -> 254.5, 24 -> 144 on 56x56 100.5 -> 113; RegNetX-400MF's 32
        // -> 32 on 56x56 +3.5 to +4).
        const bool pairs = job.params.size() == 1 && !steps_residual && !formed && !act_clamps &&
                           !activation_normal && int64_t(chunk) * nb > 8192;
        int U = range.end - range.begin;
        while (U > 0) {
            const int run = std::min(U, PB - q);
            const int o0 = s * oc_block_size;
            const int ms = std::min(oc_block_size, out_channels - o0);
            const float* in = in_base + n * in_image;
            float* out = out_base + n * out_image + size_t(o0) * out_stride;
            const float* w = weights.get() + size_t(o0) * nb;
            const int p1 = std::min(PL, 16 * (q + run));
            for (int c = 16 * q; c < p1; c += chunk) {
                const int len = std::min(chunk, p1 - c);
                for (int g = 0; 4 * g < ms; ++g) {
                    const int m = std::min(4, ms - 4 * g);
                    const float* bias4 = bias ? bias.get() + o0 + 4 * g : nullptr;
                    float* dst = out + size_t(4 * g) * out_stride + c;
                    // Where the positions go in several ranges, the next
                    // group's output lines are fetched while this one sums:
                    // each range's short rows start fresh streams that the
                    // prefetchers take too late (one range's whole rows
                    // they take in time).
                    if (fetch_rows_of<Core>(0) && fetch && 4 * (g + 1) < ms) {
                        const int mn = std::min(4, ms - 4 * (g + 1));
                        for (int r = 0; r < mn; ++r)
                            for (int x = 0; x < len; x += 16)
                                Util::prefetch_t0(dst + size_t(4 + r) * out_stride + x);
                    }
                    if (in_place) {
                        if constexpr (direct_pairs_of<Core>(0)) {
                            if (pairs && 4 * g + 8 <= ms) {
                                const float* bias_next = bias ? bias.get() + o0 + 4 * g + 4 : nullptr;
                                Core::direct_pair(dst, out_stride, in + c, in_stride, w + size_t(4 * g) * nb,
                                                  w + size_t(4 * g + 4) * nb, nb, bias4, bias_next, len);
                                ++g;
                                continue;
                            }
                        }
                        if constexpr (direct_residual_of<Core>(0)) {
                            if (steps_residual) {
                                const OutputResidual& res = *steps_residual;
                                const size_t at = size_t(dst - out_base);
                                const ResidualRows rows{res.skip + at, res.sums ? res.sums + at : nullptr,
                                                        res.clamped ? res.clamped + at : nullptr, res.lower,
                                                        res.upper, res.own, res.skip_first, residual_streams,
                                                        own_streams};
                                Core::direct_rows_residual(dst, out_stride, in + c, in_stride,
                                                           w + size_t(4 * g) * nb, nb, bias4, len, m, rows);
                                continue;
                            }
                        }
                        if constexpr (direct_clamps_of<Core>(0)) {
                            if (act_clamps) {
                                Core::direct_rows_clamped(dst, out_stride, in + c, in_stride, w + size_t(4 * g) * nb,
                                                          nb, bias4, len, m, clamps);
                                continue;
                            }
                        }
                        if constexpr (direct_forms_of<Core>(0)) {
                            if (formed) {
                                Core::direct_rows_form(dst, out_stride, in + c, in_stride, w + size_t(4 * g) * nb, nb,
                                                       bias4, len, m, act_form);
                                continue;
                            }
                        }
                        Core::direct_rows(dst, out_stride, in + c, in_stride, w + size_t(4 * g) * nb, nb, bias4,
                                          len, m);
                        if (activation_normal)
                            for (int r = 0; r < m; ++r) activation_normal->run(dst + size_t(r) * out_stride, len);
                    } else {
                        bool applied = false;
                        if constexpr (direct_forms_of<Core>(0)) {
                            if (formed) {
                                Core::direct_rows_form(tile, kDirectChunk, in + c, in_stride, w + size_t(4 * g) * nb,
                                                       nb, bias4, len, m, act_form);
                                applied = true;
                            }
                        }
                        if constexpr (direct_clamps_of<Core>(0)) {
                            if (!applied && act_clamps) {
                                Core::direct_rows_clamped(tile, kDirectChunk, in + c, in_stride,
                                                          w + size_t(4 * g) * nb, nb, bias4, len, m, clamps);
                                applied = true;
                            }
                        }
                        if (!applied)
                            Core::direct_rows(tile, kDirectChunk, in + c, in_stride, w + size_t(4 * g) * nb, nb,
                                              bias4, len, m);
                        for (int r = 0; r < m; ++r) {
                            float* row = tile + r * kDirectChunk;
                            if (activation_normal && !applied) activation_normal->run(row, len);
                            if constexpr (streams_of<Core>(0)) {
                                if (streamed) {
                                    Core::stream_row(dst + size_t(r) * out_stride, row, len);
                                    continue;
                                }
                            }
                            std::memcpy(dst + size_t(r) * out_stride, row, sizeof(float) * len);
                        }
                    }
                }
                if (output_tiles)
                    output_tiles->tile(size_t(out - out_base) + size_t(c), size_t(ms), size_t(len),
                                       size_t(out_stride));
            }
            U -= run;
            if (++n == N) {
                n = 0;
                ++s;
            }
            q = 0;
        }
        if constexpr (streams_of<Core>(0))
            if (streamed || residual_streams || own_streams) Core::stream_fence();
    } else {
        (void)index;
    }
}

// The single-position form: for each unit (one image, a run of up to
// kSingleGroups groups) the sums start from the bias and take the input
// channels block by block in ascending order, as the tiles do, in registers.
template <class Core>
void PointwiseNDLogic<Core>::proc_single(int index) {
    if constexpr (single_of<Core>(0)) {
        const int runs = (oc_group_count + kSingleGroups - 1) / kSingleGroups;
        const int u1 = std::min(single_units, (index + 1) * single_per_range);
        const size_t in_image = in_tensor->shape.getStride(0), out_image = out_tensor->shape.getStride(0);
        if constexpr (single_streams_of<Core>(0)) {
            if (single_weights) {
                // The same sums from one stream a unit, the two halves of
                // the range side by side.
                alignas(64) float tiles[2][4 * kSingleGroups];
                const int u0 = index * single_per_range, half = std::max(0, u1 - u0) / 2;
                const size_t unit_floats = size_t(4 * kSingleGroups) * in_channels;
                auto start = [&](int u, float* tile) {
                    const int g0 = (u % runs) * kSingleGroups, count = std::min(kSingleGroups, oc_group_count - g0);
                    std::memset(tile, 0, sizeof(float) * 4 * kSingleGroups);
                    if (bias) std::memcpy(tile, bias.get() + 4 * g0, sizeof(float) * 4 * size_t(count));
                };
                auto finish = [&](int u, float* tile) {
                    const int n = u / runs, g0 = (u % runs) * kSingleGroups;
                    const int count = std::min(kSingleGroups, oc_group_count - g0);
                    const int rows = std::min(4 * count, out_channels - 4 * g0);
                    if (activation_normal) activation_normal->run(tile, 4 * count);
                    std::memcpy(out_tensor->data.get() + n * out_image + 4 * g0, tile, sizeof(float) * size_t(rows));
                    if (output_tiles) output_tiles->tile(n * out_image + 4 * g0, 1, size_t(rows), size_t(rows));
                };
                auto input = [&](int u) { return in_tensor->data.get() + (u / runs) * in_image; };
                auto unit = [&](int u) { return single_weights.get() + size_t(u % runs) * unit_floats; };
                for (int i = 0; i < half; ++i) {
                    const int a = u0 + i, b = u0 + half + i;
                    start(a, tiles[0]);
                    start(b, tiles[1]);
                    Core::calc_1_units(tiles[0], input(a), unit(a), tiles[1], input(b), unit(b), in_channels);
                    finish(a, tiles[0]);
                    finish(b, tiles[1]);
                }
                for (int u = u0 + 2 * half; u < u1; ++u) {
                    start(u, tiles[0]);
                    Core::calc_1_units(tiles[0], input(u), unit(u), nullptr, nullptr, nullptr, in_channels);
                    finish(u, tiles[0]);
                }
                return;
            }
        }
        alignas(64) float tile[4 * kSingleGroups];
        for (int u = index * single_per_range; u < u1; ++u) {
            const int n = u / runs, g0 = (u % runs) * kSingleGroups;
            const int count = std::min(kSingleGroups, oc_group_count - g0);
            const int rows = std::min(4 * count, out_channels - 4 * g0);
            if (bias)
                std::memcpy(tile, bias.get() + 4 * g0, sizeof(float) * 4 * size_t(count));
            else
                std::memset(tile, 0, sizeof(float) * 4 * size_t(count));
            const float* in = in_tensor->data.get() + n * in_image;
            for (int b = 0; b < ic_block_count; ++b) {
                const int c0 = b * ic_block_size, nb = std::min(ic_block_size, in_channels - c0);
                if (nb <= 0) continue;
                const float* w = weights.get() + size_t(b) * ic_block_size * oc_group_count * 4 + size_t(4 * g0) * nb;
                Core::calc_1_groups(tile, in + c0, w, nb, count);
            }
            if (activation_normal) activation_normal->run(tile, 4 * count);
            std::memcpy(out_tensor->data.get() + n * out_image + 4 * g0, tile, sizeof(float) * size_t(rows));
            if (output_tiles) output_tiles->tile(n * out_image + 4 * g0, 1, size_t(rows), size_t(rows));
        }
    } else {
        (void)index;
    }
}

// The narrow form: a step of positions at a time over every output channel,
// the last partial step from a zero-padded pick.
template <class Core>
void PointwiseNDLogic<Core>::run_narrow(int images) {
    if constexpr (narrow_of<Core>(0)) {
        const int P = Core::narrow_positions(out_channels);
        const int plane = int(out_tensor->shape.getStride(1)), in_stride = int(in_tensor->shape.getStride(1));
        const size_t in_image = in_tensor->shape.getStride(0), out_image = out_tensor->shape.getStride(0);
        const int whole = plane / P * P, rest = plane - whole;
        const float* bounds = act_clamps ? clamps : nullptr;
        const float* b = bias ? bias.get() : nullptr;
        if (rest) narrow_tail.resize(size_t(P) * in_channels);
        for (int n = 0; n < images; ++n) {
            const float* in = in_tensor->data.get() + n * in_image;
            float* out = out_tensor->data.get() + n * out_image;
            for (int p = 0; p < whole; p += P)
                Core::narrow_step(out + p, plane, in + p, in_stride, narrow_weights.get(), out_channels, in_channels,
                                  b, P, bounds, p + 32 < plane);
            if (!rest) continue;
            for (int k = 0; k < in_channels; ++k) {
                float* pick = narrow_tail.data() + P * size_t(k);
                std::copy(in + size_t(k) * in_stride + whole, in + size_t(k) * in_stride + plane, pick);
                std::fill(pick + rest, pick + P, 0.0f);
            }
            Core::narrow_step(out + whole, plane, narrow_tail.data(), P, narrow_weights.get(), out_channels,
                              in_channels, b, rest, bounds, false);
        }
    } else {
        (void)images;
    }
}

template <class Core>
void PointwiseNDLogic<Core>::proc_work_sblk(int index, int b, int row_from, int row_count) {
    if (direct_form()) return proc_direct(index);
    const Job::PARAM& range = job.params[size_t(index)];
    if (range.begin >= range.end) return;
    const int PB = pos_block_count, N = int(in_shape[0]);
    const int PL = int(out_strides[1]);
    int q = range.begin % PB;
    int n = range.begin / PB % N;
    int s = range.begin / PB / N;
    const int c0 = b * ic_block_size;
    const int nb = std::min(ic_block_size, int(in_shape[1]) - c0);
    int o0 = s * oc_block_size;
    int ms = std::min(oc_block_size, int(out_shape[1]) - o0);
    if (!range_channels.empty()) {
        o0 = range_channels[size_t(index)].first;
        ms = range_channels[size_t(index)].second;
    }
    const auto window = [&] {
        o0 += row_from;
        ms = std::max(0, std::min(row_count, ms - row_from));
    };
    window();
    const size_t in_image = in_strides[0], out_image = out_strides[0];
    const size_t in_channel = in_strides[1], out_channel = out_strides[1];
    const float* in_base = in_tensor->data.get() + c0 * in_channel;
    float* out_base = out_tensor->data.get();
    const float* in = in_base + n * in_image;
    float* out = out_base + n * out_image + o0 * out_channel;
    const float* block_weights = weights.get() + size_t(b) * ic_block_size * oc_group_count * 4;
    const float* split_bias = bias ? bias.get() + o0 : nullptr;
    float* src_tile = ranges_scratch + uint64_t(index) * range_floats;
    float* dst_tile = src_tile + src_pick_size;
    const bool first = b == 0, last = b == ic_block_count - 1;
    const bool wide = ic_block_size <= Core::kTileThreshold;
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    // On one thread the input of a narrowing layer into few outputs counts
    // as far from half L2 on: the producer's own input shares L2 with it, and
    // each step's few tiles leave too little time to pull the chunk's rows
    // in as they read them (1 thread, in the network, the same build with
    // either bound in turn, per-layer medians of 8-10 rounds, us, AVX2 /
    // AVX-512: MNASNet-1.0's 72 -> 24 on 56x56 with its Add 148-150 ->
    // 105-112.5 / 77-78.5 -> 64.5-67, its 48 -> 24 95-103 -> 63.5-74 / 46.5-47
    // -> 36.5-37; MobileNetV3-Large's 64 -> 24 and 72 -> 24 on 56x56
    // 125.5-127 -> 85.5-92 and 136-141 -> 106.5-107.5 / 62-65.5 -> 49.5-53
    // and 73-80 -> 67-70.5; MobileNetV2's 192 -> 32 on 28x28 even / 56.5-58 ->
    // 52-54). With more outputs the rounds were mixed (ResNet-50's 64 ->
    // 256 on 56x56 and 1024 -> 256 on 14x14, DenseNet-121's 1x1 layers:
    // -19 to +20 a layer).
    const bool few = one_thread && narrows() && out_channels <= kBlocksOutputs;
    const bool far_input = !stream_output && l2 > 0 && in_image * sizeof(float) > uint64_t(few ? l2 / 2 : l2);
    // The last block hands the chain each finished run of steps, up to 64
    // positions of the range's rows.
    const OutputTiles* tiles = last ? output_tiles : nullptr;
    int tile_from = 0, tile_cols = 0;
    auto report = [&](int from, int cols, bool flush) {
        if (!tiles) return;
        if (!tile_cols) tile_from = from;
        tile_cols += cols;
        if (tile_cols >= 64 || flush) {
            tiles->tile(size_t(out - out_base) + size_t(tile_from), size_t(ms), size_t(tile_cols), out_channel);
            tile_cols = 0;
        }
    };

    // The steps other than of 64 positions apply the residual over the rows
    // they wrote.
    const bool residual_rows = last && steps_residual;
    auto finish = [&](int from, int cols) {
        if (residual_rows) add_residual(out + from, ms, cols);
    };

    // The ranges of the first output channels write the scaled rows.
    ScaledPick scaled_pick;
    const ScaledPick* scaled = nullptr;
    if (input_scale) {
        scaled_pick.first = input_scale->first;
        scaled_pick.in_base = in_tensor->data.get();
        scaled = &scaled_pick;
    }
    int U = range.end - range.begin;
    const bool one_run = U <= PB - q;
    // On a pool, a range of whole planes of its rows has the 16-position
    // steps fetch the lines of the chain's tiles besides the sums (the skip
    // of an Add, and owned the lines of its plain stores) as they sum (8
    // threads, capped at AVX2, in the network, paired, order alternated,
    // per-layer medians of 30 rounds, us: RegNetX-400MF's eleven 400 -> 400
    // on 7x7 with Add + ReLU 28-29 -> 27-28 each, 16-24 of 30 faster). Ranges
    // of parts of rows lost so, as did the 64-position steps' tiles (its
    // seven 160 -> 160 on 14x14 with Add + ReLU 22-23 -> 23-24, 1-5 of 30
    // faster; cause not measured).
    const bool fetch_tiles = last && output_tiles && !one_thread && q == 0 && U % PB == 0;
    // The block's weights come from beyond the caches at the range's first
    // 64-position step, and stay for the others.
    bool weights_fetched = false;
    while (U > 0) {
        const int run = std::min(U, PB - q);
        const float* w = block_weights + size_t(o0) * nb;
        if (scaled) {
            scaled_pick.scale = input_scale->scale + size_t(n) * input_scale->image_stride + c0;
            scaled_pick.copy_base = o0 == 0 ? input_scale->copy : nullptr;
        }
        // A run of channels may hold none of the rows asked for.
        int R = ms > 0 ? run : 0, P = 16 * q;
        if constexpr (tall_rows_of<Core>(0) != 4) {
            if (tile_rows && q == 0 && run == PB && first && last) {
                // Each register tile over every whole 64-position step of
                // the plane, from the plane's source picked once.
                constexpr int kRows = tall_rows_of<Core>(0);
                const int steps = PL / 64, in_stride = int(in_channel), out_stride = int(out_channel);
                for (int t = 0; t < steps; ++t)
                    pick<64>(src_tile + size_t(t) * 64 * nb, in + 64 * t, nb, in_stride, 64, scaled, 0);
                const float* bounds = act_clamps ? clamps : nullptr;
                const bool act = (activation_pos || activation_normal) && !bounds && act_form == RegisterForm::kNone;
                for (int o = 0; o < ms; o += kRows) {
                    const int m = std::min(kRows, ms - o);
                    const float* wg = w + size_t(o / 4 * 4) * nb;
                    const float* bias4 = split_bias ? split_bias + o : nullptr;
                    // The next tile's weights, group by group, come from
                    // beyond the caches at every inference: fetched while
                    // this tile takes the plane's steps (1 thread, in the
                    // network, MobileNetV2's 96 -> 576 on 14x14 with ReLU6
                    // 204-205 -> 191-191.5 us, MNASNet-1.0's 80 -> 480 141 ->
                    // 131).
                    fetch_tile_weights(w, o + kRows, std::min(ms, o + 2 * kRows), nb, nb);
                    for (int t = 0; t < steps; ++t) {
                        float* dst = out + size_t(o) * out_stride + 64 * t;
                        Core::calc_64_rows(dst, out_stride, m, src_tile + size_t(t) * 64 * nb, wg, o % 4, 4 * nb, nb,
                                           bias4, false, act ? dst_tile : nullptr, false, bounds, act_form, 0,
                                           nullptr);
                        if (act) activate_tall64(dst, out_stride, dst_tile, m, n, o0 + o, 64 * t, false);
                    }
                }
                for (int t = 0; t < steps; ++t) report(64 * t, 64, false);
                P = 64 * steps;
                R = run - 4 * steps;
            }
        }
        while (R > 0) {
            int L = PL - P;
            if (wide && R >= 4 && L >= 64) {
                // On a pool the input comes from the other cores' caches: a
                // range of one run takes its last step of a block fetching
                // the next block's rows of its first step, which the pick
                // then finds in L2.
                const bool more = R >= 8 && L >= 128;
                const bool next = !one_thread && !more && one_run && b + 1 < ic_block_count;
                const float* next_block = next ? in + size_t(nb) * in_channel + 16 * (range.begin % PB) : nullptr;
                const int next_nb = next ? std::min(ic_block_size, int(in_shape[1]) - c0 - nb) : 0;
                const bool fetch64 = fetch_weights_of<Core>(0) ||
                                     (!one_thread && pool_fetch_weights_of<Core>(0) && out_channels > in_channels);
                step<64>(src_tile, dst_tile, in, out, w, split_bias, P, 64, nb, ms, n, o0, first, last, scaled, more,
                         far_input, fetch64 && !weights_fetched, next_block, next_nb);
                weights_fetched = true;
                report(P, 64, false);
                P += 64;
                R -= 4;
                continue;
            }
            --R;
            if (L >= 16) {
                // On one thread a range's first step of a block fetches the
                // weights as the 64-position one does, where no such step
                // came before it (planes of 7x7 on the steps); on a pool so
                // does a member with kFetchWeights16.
                const bool fetch16 =
                    !weights_fetched && (one_thread ? fetch_weights_of<Core>(0) : fetch_weights16_of<Core>(0));
                step<16>(src_tile, dst_tile, in, out, w, split_bias, P, 16, nb, ms, n, o0, first, last, scaled, false,
                         false, fetch16, nullptr, 0, fetch_tiles);
                weights_fetched = weights_fetched || fetch16;
                finish(P, 16);
                report(P, 16, R == 0);
                P += 16;
                continue;
            }
            const int tail = P;
            if constexpr (part16_of<Core>(0) && rows16_of<Core>(0)) {
                // Past 8 positions the rest of the plane takes the register
                // tiles of a 16-position step.
                if (L > 8 && !activation_pos) {
                    step_part16(src_tile, dst_tile, in, out, w, split_bias, P, L, nb, ms, first, last, scaled);
                    finish(tail, L);
                    report(tail, L, true);
                    P += L;
                    continue;
                }
            }
            if constexpr (part16_of<Core>(0) && !rows16_of<Core>(0)) {
                // The groups of a 16-position step, its lanes past the plane
                // summing zeros: the 8-position step's one group a pass
                // waited on its sums.
                if (L >= 8 && !activation_pos) {
                    step<16>(src_tile, dst_tile, in, out, w, split_bias, P, L, nb, ms, n, o0, first, last, scaled);
                    finish(tail, L);
                    report(tail, L, true);
                    P += L;
                    continue;
                }
            }
            if constexpr (single_of<Core>(0)) {
                if (L == 1 && !activation_pos && !scaled) {
                    step_one(src_tile, dst_tile, in, out, w, split_bias, P, nb, ms, first, last);
                    finish(tail, 1);
                    report(tail, 1, true);
                    P += 1;
                    continue;
                }
            }
            if (L >= 8) {
                step<8>(src_tile, dst_tile, in, out, w, split_bias, P, 8, nb, ms, n, o0, first, last, scaled);
                P += 8;
                L -= 8;
            }
            for (; L > 0; P += 4, L -= 4)
                step<4>(src_tile, dst_tile, in, out, w, split_bias, P, std::min(4, L), nb, ms, n, o0, first, last,
                        scaled);
            finish(tail, PL - tail);
            report(tail, PL - tail, true);
        }
        U -= run;
        ++n;
        if (n == N && U > 0) {
            ++s;
            n = 0;
            o0 += oc_block_size - row_from;
            ms = std::min(oc_block_size, int(out_shape[1]) - o0);
            window();
            in = in_base;
            out = out_base + o0 * out_channel;
            split_bias = bias ? bias.get() + o0 : nullptr;
        } else {
            in += in_image;
            out += out_image;
        }
        q = 0;
    }
    // Streamed lines reach memory before the job is seen done.
    if constexpr (streams_of<Core>(0))
        if (last && stream_output) Core::stream_fence();
    if (scaled) stream_fence();
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
