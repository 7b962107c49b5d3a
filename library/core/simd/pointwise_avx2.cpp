// AVX2 pointwise member: fused multiply-adds in ascending input channel on
// 8-float vectors; 64- and 16-position steps sum 6 output rows at a time in
// 12 accumulators, a pass over each sub-block of 16 positions.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/simd/activation_math_avx2.h"
#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/pointwise_direct.h"
#include "core/simd/pointwise_quad.h"
#include "core/simd/pointwise_walk.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

inline __m128i lanes_below(int valid) { return _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3)); }

}  // namespace

struct PointwiseCoreAVX2 {
    static constexpr int kTileThreshold = 256;
    // Rows of a register tile of the 64-position step: 6 rows by 2 vectors.
    static constexpr int kTallRows = 6;
    // Input channels of one pass of the 64-position step when the input comes
    // from beyond L2: up to 24 KiB of source, which stays in L1 (64 channels
    // lost 5% on 72 -> 24 on 56x56, two chunks of 36).
    static constexpr int kChunk64 = 96;
    // The 64-position step reads chunks of input rows in place (see the walk).
    static constexpr bool kInPlace64 = true;
    static constexpr int kGroups16 = 1;
    static constexpr int kGroups4 = 4;
    // Two ranges a thread on small layers (see kPartsWork).
    static constexpr int kSmallParts = 2;
    // Ranges of positions only on 14x14 planes (see position_ranges).
    static constexpr bool kPositionRanges = true;
    // On a pool a chained tail runs over each range's finished rows while
    // they are in cache, where the chain walked the whole output after the
    // kernel.
    static constexpr bool kTilesPay = true;
    // The chain streams those tiles' sums that nobody reads (an Add before
    // its ReLU in the default memory mode), saving the fetch of their lines
    // (8 threads, capped at AVX2, RegNetX-400MF in the network, one binary
    // switching process by process, 8 rounds, per-layer medians, us: its
    // 160 -> 160 on 14x14 with Add + ReLU 24-26.5 -> 22-23, its 400 -> 400
    // on 7x7 30-32 -> 28-30.5). The AVX-512 member keeps plain stores: its
    // 32 -> 32 on 56x56 went 23 -> 30-32.5 and its 7x7 units 21-22.5 -> 21-23.
    static constexpr bool kTilesStream = true;
    // The 64-position step applies the chain's residual as its last sums go
    // out (see calc_64_sums), where the chain walked the finished output
    // again.
    static constexpr bool kResidual64 = true;
    // Where it streams the own output and the sums, reductions of this many
    // channels or more hold a sub-block's lines and stream them between the
    // next sub-block's products, where the 12 lines went out at once (1
    // thread, capped at AVX2, in the network, both in turn inference by
    // inference in one process, paired medians of 22 pairs, us: ResNeXt-50's
    // 256 -> 512 on 28x28 with Add + ReLU -18 to -31 each, 18-21 of 22
    // faster). Its 128 -> 256 on 56x56 lost so (+5 to +96).
    static constexpr int kHeldChannels = 256;
    // On a pool the panels add it too, on planes they take whose rows are
    // whole panels.
    static constexpr bool kPanelResidual = true;
    // On a pool a range's first 16-position step of a block (7x7 planes and
    // the like, in paced runs of 6-row tiles) reads the block's weights from
    // memory: each register tile fetches the next one's into L1 as it sums
    // (8 threads, in the network, one binary switching in turn, per-layer
    // medians of 10 rounds, us: ResNeXt-50's 1024 -> 2048 on 7x7 with Add +
    // ReLU 308.5-322.5 -> 282-301 and 319.5-332 -> 286.5-307.5, ResNet-50's
    // 512 -> 2048 164.5-183.5 -> 153.5-172.5). Into L2 it saved half as
    // much, two tiles ahead as much as one, and every step fetching lost
    // (+10 to +21.5 on ResNeXt-50's).
    static constexpr bool kFetchWeights16 = true;
    // So do the 64-position steps of layers that widen: there each register
    // tile fetches the next one's weights into L1 and the third one on into
    // L2 as it sums (8 threads, capped at AVX2, in the network, one binary
    // switching process by process, fresh copies, paired medians of 12
    // rounds, us: ResNeXt-50's 128 -> 256 on 56x56 with Add + ReLU 260 ->
    // 251, 261.5 -> 247, 257 -> 247, its 256 -> 512 on 28x28 -5 to -8.5, its
    // 512 -> 1024 on 14x14 -4.5 to -8; ResNet-50's 64 -> 256, 128 -> 512 and
    // 256 -> 1024 -3.5 to -8.5; 8-12 of 12 faster each). One thread stays
    // without (even there), and so do the narrowing layers, whose ranges of
    // positions each read every weight (not measured alone).
    static constexpr bool kPoolFetchWeights = true;
    // The pool's waiting threads fetching the weights while the layer before
    // ran cost the layers 3-10 us each (8 threads, in the network, one binary
    // switching process by process, fresh copies, paired: ResNeXt-50 9.809
    // -> 9.760 ms without the fetch, 10 of 12 faster; its 1x1 layers -3.5 to
    // -10.5 us). The AVX-512 member's layers gained from it (ResNet-50's 1x1
    // layers +4 to +6.5 us without it, 1-4 of 10 faster).
    static constexpr bool kIdleFetch = false;

    static void pick_src_16(float* src, const float* in, int channels, int stride) {
        for (int k = 0; k < channels; ++k, in += stride, src += 16) {
            _mm256_store_ps(src, _mm256_loadu_ps(in));
            _mm256_store_ps(src + 8, _mm256_loadu_ps(in + 8));
        }
    }
    // 4 sub-blocks of 16 positions, channel-major inside each.
    static void pick_src_64(float* src, const float* in, int channels, int stride) {
        for (int t = 0; t < 4; ++t) pick_src_16(src + size_t(16) * channels * t, in + 16 * t, channels, stride);
    }
    // The first valid positions (at most 16) of each channel, zero past them;
    // masked lanes are neither read nor faulted on.
    static void pick_src_16_part(float* src, const float* in, int channels, int stride, int valid) {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lanes);
        const __m256i hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid - 8), lanes);
        for (int k = 0; k < channels; ++k, in += stride, src += 16) {
            _mm256_store_ps(src, _mm256_maskload_ps(in, lo));
            _mm256_store_ps(src + 8, _mm256_maskload_ps(in + 8, hi));
        }
    }
    static void pick_src_8(float* src, const float* in, int channels, int stride) {
        for (int k = 0; k < channels; ++k, in += stride, src += 8) _mm256_store_ps(src, _mm256_loadu_ps(in));
    }
    // Masked lanes are neither read nor faulted on.
    static void pick_src_4(float* src, const float* in, int channels, int stride, int valid) {
        const __m128i mask = lanes_below(valid);
        for (int k = 0; k < channels; ++k, in += stride, src += 4) _mm_store_ps(src, _mm_maskload_ps(in, mask));
    }

    // The first valid of W positions (64, 16, 8 or 4) of each channel times
    // the channel's scale (the left factor where first), zero past them, in
    // the layout of pick_src_W; the products also go to copy, channels stride
    // floats apart, where given: streamed past the caches, as nothing reads
    // them soon.
    template <int W>
    static void pick_scaled(float* src, const float* in, int channels, int stride, int valid, const float* scale,
                            bool first, float* copy) {
        if constexpr (W == 64) {
            for (int t = 0; t < 4; ++t)
                pick_scaled<16>(src + size_t(16) * channels * t, in + 16 * t, channels, stride, 16, scale, first,
                                copy ? copy + 16 * t : nullptr);
        } else if constexpr (W == 4) {
            const __m128i mask = lanes_below(valid);
            for (int k = 0; k < channels; ++k, in += stride, src += 4) {
                const __m128 s = _mm_set1_ps(scale[k]), x = _mm_maskload_ps(in, mask);
                const __m128 p = first ? _mm_mul_ps(s, x) : _mm_mul_ps(x, s);
                _mm_store_ps(src, p);
                if (copy) _mm_maskstore_ps(copy + size_t(k) * stride, mask, p);
            }
        } else {
            constexpr int V = W / 8;
            __m256i masks[V];
            for (int v = 0; v < V; ++v) masks[v] = lanes8(valid - 8 * v);
            const bool whole = valid == W;
            const bool stream = copy && whole && (reinterpret_cast<uintptr_t>(copy) & 31) == 0 && stride % 8 == 0;
            for (int k = 0; k < channels; ++k, in += stride, src += W) {
                const __m256 s = _mm256_broadcast_ss(scale + k);
                float* to = copy ? copy + size_t(k) * stride : nullptr;
                for (int v = 0; v < V; ++v) {
                    const __m256 x = whole ? _mm256_loadu_ps(in + 8 * v) : _mm256_maskload_ps(in + 8 * v, masks[v]);
                    const __m256 p = first ? _mm256_mul_ps(s, x) : _mm256_mul_ps(x, s);
                    _mm256_store_ps(src + 8 * v, p);
                    if (stream)
                        _mm256_stream_ps(to + 8 * v, p);
                    else if (whole && to)
                        _mm256_storeu_ps(to + 8 * v, p);
                    else if (to)
                        _mm256_maskstore_ps(to + 8 * v, masks[v], p);
                }
            }
        }
    }

    static void init_dst_16(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<16>(dst, b, has); }
    static void init_dst_8(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<8>(dst, b, has); }
    static void init_dst_4(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<4>(dst, b, has); }
    static void load_dst_16(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<16>(d, o, rows, s); }
    static void load_dst_8(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<8>(d, o, rows, s); }
    static void load_dst_4(float* d, const float* o, int rows, int s, int valid) {
        PointwiseTileOps::load_dst<4>(d, o, rows, s, valid);
    }
    static void store_dst_64(float* o, const float* d, int rows, int s) {
        PointwiseTileOps::store_dst<64>(o, d, rows, s);
    }
    // Streaming stores of whole lines: o and s keep every row 64-byte aligned.
    static void stream_dst_64(float* o, const float* d, int rows, int s) {
        for (int r = 0; r < rows; ++r, o += s)
            for (int t = 0; t < 8; ++t)
                _mm256_stream_ps(o + 8 * t, _mm256_loadu_ps(d + 64 * (t / 2) + 16 * r + 8 * (t % 2)));
    }
    // dst 64-byte aligned; the floats of a partial last vector are stored as usual.
    static void stream_row(float* dst, const float* src, int count) {
        int x = 0;
        for (; x + 8 <= count; x += 8) _mm256_stream_ps(dst + x, _mm256_loadu_ps(src + x));
        if (x < count) std::memcpy(dst + x, src + x, sizeof(float) * size_t(count - x));
    }
    static void stream_fence() { _mm_sfence(); }
    static void store_dst_16(float* o, const float* d, int rows, int s) {
        PointwiseTileOps::store_dst<16>(o, d, rows, s);
    }
    static void store_dst_8(float* o, const float* d, int rows, int s) { PointwiseTileOps::store_dst<8>(o, d, rows, s); }
    static void store_dst_4(float* o, const float* d, int rows, int s, int valid) {
        PointwiseTileOps::store_dst<4>(o, d, rows, s, valid);
    }

    // The direct form (in ascending channel order from the bias, as the
    // tiles): up to this many input channels are read from their rows in
    // place, 4 output rows by 24 positions at a time.
    static constexpr int kDirectChannels = 32;
    // Floats of input a chunk of the direct form reads when it writes the
    // output rows in place: 128 KiB, from L2, so that each output row takes
    // 1-2 K positions at a time. Chunks of 32 KiB (256 positions) left 96
    // output rows of 1 KiB pieces each, which the prefetchers lose.
    static constexpr int kDirectInput = 32768;
    // Each next group's output lines are fetched while a group sums (see the
    // walk).
    static constexpr bool kDirectFetchRows = true;
    // The direct form's residual streams an unread own output and sums.
    static constexpr bool kDirectStreamsResidual = true;

    // 4 output rows by 3 vectors of 8 positions a block: 12 sums, where 8
    // left the FMA ports waiting on their own latency (1 thread, RegNetX-
    // 400MF's 32 -> 32 on 112x112 with ReLU 219.5 -> 192.5 us).
    struct DirectLanes {
        using V = __m256;
        using M = __m256i;
        static constexpr int N = 8, kVectors = 3;
        // Broadcast at each block: held, they left the 12 sums short of
        // registers (with 8 sums holding them saved 5-9%).
        static constexpr bool kHeldBias = false;
        static V set1(float f) { return _mm256_set1_ps(f); }
        static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
        static V add(V a, V b) { return _mm256_add_ps(a, b); }
        static V clamp(V x, V lower, V upper) { return _mm256_min_ps(_mm256_max_ps(x, lower), upper); }
        static V load(const float* p) { return _mm256_loadu_ps(p); }
        static V load(M m, const float* p) { return _mm256_maskload_ps(p, m); }
        static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
        static void store(M m, float* p, V v) { _mm256_maskstore_ps(p, m, v); }
        static void stream(float* p, V v) { _mm256_stream_ps(p, v); }
        static M first(int n) {
            return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        }
    };
    // 16 input channels (the 112x112 layers of MobileNetV2/V3 and MNASNet)
    // take the reduction unrolled whole: 3-7% faster warm; 24 and 32
    // (MobileNetV2's 56x56 and 28x28 expansions, RegNetX's 32-channel
    // stage) 5-15% warm and 15-20% with the weights and output in memory,
    // every input row's load issued at once.
    static void direct_rows(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                            const float* bias4, int count, int rows) {
        if (channels == 16)
            return pointwise_direct_rows<DirectLanes, false, 16>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                 count, rows);
        if (channels == 24)
            return pointwise_direct_rows<DirectLanes, false, 24>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                 count, rows);
        if (channels == 32)
            return pointwise_direct_rows<DirectLanes, false, 32>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                 count, rows);
        pointwise_direct_rows<DirectLanes>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows);
    }
    // The same, the sums going out through the chain's residual.
    static void direct_rows_residual(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                     int channels, const float* bias4, int count, int rows, const ResidualRows& res) {
        if (channels == 16)
            return pointwise_direct_rows_residual<DirectLanes, 16>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                   count, rows, res);
        if (channels == 24)
            return pointwise_direct_rows_residual<DirectLanes, 24>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                   count, rows, res);
        if (channels == 32)
            return pointwise_direct_rows_residual<DirectLanes, 32>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                   count, rows, res);
        pointwise_direct_rows_residual<DirectLanes>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows,
                                                    res);
    }
    // The same, the sums going out as MIN(MAX(x, clamp[0]), clamp[1]).
    static void direct_rows_clamped(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                    int channels, const float* bias4, int count, int rows, const float* clamp) {
        if (channels == 16)
            return pointwise_direct_rows<DirectLanes, true, 16>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                count, rows, clamp);
        if (channels == 24)
            return pointwise_direct_rows<DirectLanes, true, 24>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                count, rows, clamp);
        if (channels == 32)
            return pointwise_direct_rows<DirectLanes, true, 32>(dst, dst_pitch, in, in_stride, w, channels, bias4,
                                                                count, rows, clamp);
        pointwise_direct_rows<DirectLanes, true>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows,
                                                 clamp);
    }

    // The 64-position step between registers and the output rows, stride
    // floats apart: 6 rows (fewer given), the weights of row r at lane
    // (lane + r) % 4 of group (lane + r) / 4 from w, pitch floats a group. The
    // sums start from bias (null: 0), or from the rows' partial sums when
    // partial; they end in tile (the rows by 4, each 4 a 64-position tile)
    // when it is given, else in the rows, streamed when stream.
    // With kAhead, sub-block t also fetches into L2 line t of the first
    // ahead_rows source rows ahead_stride floats apart from ahead. Given
    // clamp (lower, upper), the sums go to the rows as MIN(MAX(x, lower),
    // upper), the operations and order of the fused ReLU and Clip; with a
    // register form, as that form of the AVX2 activation.
    // With src_pitch the source is the input rows in place, src_pitch floats
    // apart, not the picked sub-blocks.
    // kRows of the tile's rows are summed (rows at most that): a last tile
    // of 2 or 4 rows takes no multiply-adds for rows it does not store.
    // Given res, the last sums go out through the chain's residual instead.
    template <bool kAhead, int kSubs = 4, int kRows = kTallRows>
    static void calc_64_sums(float* out, int stride, int rows, const float* src, const float* w, int lane, int pitch,
                             int channels, const float* bias, bool partial, float* tile, bool stream,
                             const float* ahead, int ahead_stride, int ahead_rows, const float* clamp,
                             RegisterForm form, int src_pitch, const ResidualRows* res = nullptr) {
        const size_t k_step = src_pitch ? size_t(src_pitch) : 16;
        const size_t t_step = src_pitch ? 16 : size_t(16) * channels;
        const float* wr[kRows];
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            // Rows past the last take row 0's weights and are never stored.
            const int l = lane + (r < rows ? r : 0);
            wr[r] = w + (l / 4) * pitch + l % 4;
        }
        // A tile of 2 rows sums two sub-blocks at once, 8 sums in registers,
        // where its 4 alone wait on each multiply-add's latency; each
        // sub-block's sums then go out as one alone would.
        constexpr int kPair = kRows == 2 && kSubs % 2 == 0 ? 2 : 1;
        // Over kHeldChannels or more, the residual's streamed lines of a
        // sub-block (of a pair) but the last wait in `held`, a line each, and
        // go out one by one between the next sub-block's (pair's) products.
        alignas(64) float held[2 * kRows * kPair][16];
        float* held_to[2 * kRows * kPair];
        int held_lines = 0;
        const bool defer = res && stream && channels >= kHeldChannels;
        // The products over the channels, the held lines between them.
        const auto reduce = [&](auto&& sums) __attribute__((always_inline)) {
            if (held_lines > 0) {
                int k = 0;
                for (int i = 0; i < held_lines; ++i) {
                    const int k1 = channels * (i + 1) / (held_lines + 1);
                    sums(k, k1);
                    k = k1;
                    _mm256_stream_ps(held_to[i], _mm256_load_ps(held[i]));
                    _mm256_stream_ps(held_to[i] + 8, _mm256_load_ps(held[i] + 8));
                }
                sums(k, channels);
                held_lines = 0;
            } else {
                sums(0, channels);
            }
        };
        __m256 pair_acc[kPair][kRows][2];
        for (int t = 0; t < kSubs; ++t) {
            __m256 acc[kRows][2];
            if constexpr (kPair == 2) {
                if (t % 2 == 0) {
                    __m256 reg[2][kRows][2];
#pragma GCC unroll 2
                    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 2
                        for (int r = 0; r < kRows; ++r) {
                            if (partial && r < rows) {
                                reg[p][r][0] = _mm256_loadu_ps(out + size_t(r) * stride + 16 * (t + p));
                                reg[p][r][1] = _mm256_loadu_ps(out + size_t(r) * stride + 16 * (t + p) + 8);
                            } else {
                                reg[p][r][0] = reg[p][r][1] = _mm256_set1_ps(bias && r < rows ? bias[r] : 0.0f);
                            }
                        }
                    const float* s = src + t_step * t;
                    reduce([&](int k0, int k1) __attribute__((always_inline)) {
                        for (int k = k0; k < k1; ++k) {
                            if (kAhead && k < ahead_rows) {
                                Util::prefetch_t1(ahead + size_t(k) * ahead_stride + 16 * t);
                                Util::prefetch_t1(ahead + size_t(k) * ahead_stride + 16 * (t + 1));
                            }
                            const float* sk = s + k_step * size_t(k);
                            const __m256 lo0 = _mm256_loadu_ps(sk), hi0 = _mm256_loadu_ps(sk + 8);
                            const __m256 lo1 = _mm256_loadu_ps(sk + t_step), hi1 = _mm256_loadu_ps(sk + t_step + 8);
#pragma GCC unroll 2
                            for (int r = 0; r < kRows; ++r) {
                                const __m256 wv = _mm256_broadcast_ss(wr[r] + 4 * k);
                                reg[0][r][0] = _mm256_fmadd_ps(lo0, wv, reg[0][r][0]);
                                reg[0][r][1] = _mm256_fmadd_ps(hi0, wv, reg[0][r][1]);
                                reg[1][r][0] = _mm256_fmadd_ps(lo1, wv, reg[1][r][0]);
                                reg[1][r][1] = _mm256_fmadd_ps(hi1, wv, reg[1][r][1]);
                            }
                        }
                    });
                    std::memcpy(pair_acc, reg, sizeof(reg));
                }
                std::memcpy(acc, pair_acc[t % 2], sizeof(acc));
            } else {
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    if (partial && r < rows) {
                        acc[r][0] = _mm256_loadu_ps(out + size_t(r) * stride + 16 * t);
                        acc[r][1] = _mm256_loadu_ps(out + size_t(r) * stride + 16 * t + 8);
                    } else {
                        acc[r][0] = acc[r][1] = _mm256_set1_ps(bias && r < rows ? bias[r] : 0.0f);
                    }
                }
                const float* s = src + t_step * t;
                // Four channels a turn (1 thread, kernel bench, hot, us: 96 ->
                // 576 on 14x14 160.4 -> 159, 40 -> 240 on 28x28 113.9 -> 112.7);
                // eight the same, the whole reduction written out 4-20% slower.
                const auto sums = [&](int k0, int k1) __attribute__((always_inline)) {
#pragma GCC unroll 4
                    for (int k = k0; k < k1; ++k) {
                        if (kAhead && k < ahead_rows)
                            Util::prefetch_t1(ahead + size_t(k) * ahead_stride + 16 * t);
                        const float* sk = s + k_step * size_t(k);
                        const __m256 lo = _mm256_loadu_ps(sk), hi = _mm256_loadu_ps(sk + 8);
#pragma GCC unroll 6
                        for (int r = 0; r < kRows; ++r) {
                            const __m256 wv = _mm256_broadcast_ss(wr[r] + 4 * k);
                            acc[r][0] = _mm256_fmadd_ps(lo, wv, acc[r][0]);
                            acc[r][1] = _mm256_fmadd_ps(hi, wv, acc[r][1]);
                        }
                    }
                };
                // As reduce, written out: through it the wider tiles' code
                // came out otherwise.
                if (held_lines > 0) {
                    int k = 0;
                    for (int i = 0; i < held_lines; ++i) {
                        const int k1 = channels * (i + 1) / (held_lines + 1);
                        sums(k, k1);
                        k = k1;
                        _mm256_stream_ps(held_to[i], _mm256_load_ps(held[i]));
                        _mm256_stream_ps(held_to[i] + 8, _mm256_load_ps(held[i] + 8));
                    }
                    sums(k, channels);
                    held_lines = 0;
                } else {
                    sums(0, channels);
                }
            }
            if (tile) {
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    float* d = tile + 64 * kSubs * (r / 4) + 64 * t + 16 * (r % 4);
                    _mm256_store_ps(d, acc[r][0]);
                    _mm256_store_ps(d + 8, acc[r][1]);
                }
                continue;
            }
            if (res) {
                // s = sum + skip (skip + sum with skip_first), then its clamp,
                // as the chained Add and clamp. The chain's last output is
                // read next: only the others stream.
                const __m256 lower = _mm256_set1_ps(res->lower), upper = _mm256_set1_ps(res->upper);
                const bool stream_sums = stream && res->clamped;
                const bool hold = defer && t / kPair + 1 < kSubs / kPair;
                bool upper_half = false;
                const auto put = [&](float* p, __m256 v, bool streamed) __attribute__((always_inline)) {
                    if (streamed && hold) {
                        // Each row's two vectors come one after the other.
                        if (!upper_half) held_to[held_lines] = p;
                        _mm256_store_ps(held[held_lines] + (upper_half ? 8 : 0), v);
                        held_lines += upper_half ? 1 : 0;
                        upper_half = !upper_half;
                    } else if (streamed) {
                        _mm256_stream_ps(p, v);
                    } else {
                        _mm256_storeu_ps(p, v);
                    }
                };
                // Each target's lines go out together, a line's two halves
                // one after the other: the own output, then the sums, then
                // the clamped sums (1 thread, in the network, ResNeXt-50's
                // 128 -> 256 on 56x56 with Add + ReLU 1777-1827 -> 1665-1756
                // us, where the three went out vector by vector).
                if (res->own) {
#pragma GCC unroll 6
                    for (int r = 0; r < kRows; ++r) {
                        if (r >= rows) break;
                        const size_t o = size_t(r) * stride + 16 * t;
                        put(out + o, acc[r][0], stream);
                        put(out + o + 8, acc[r][1], stream);
                    }
                }
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    if (r >= rows) break;
                    const size_t o = size_t(r) * stride + 16 * t;
#pragma GCC unroll 2
                    for (int v = 0; v < 2; ++v) {
                        const __m256 skip = _mm256_loadu_ps(res->skip + o + 8 * v);
                        acc[r][v] = res->skip_first ? _mm256_add_ps(skip, acc[r][v]) : _mm256_add_ps(acc[r][v], skip);
                    }
                    if (res->sums) {
                        put(res->sums + o, acc[r][0], stream_sums);
                        put(res->sums + o + 8, acc[r][1], stream_sums);
                    }
                }
                if (res->clamped) {
#pragma GCC unroll 6
                    for (int r = 0; r < kRows; ++r) {
                        if (r >= rows) break;
                        const size_t o = size_t(r) * stride + 16 * t;
#pragma GCC unroll 2
                        for (int v = 0; v < 2; ++v)
                            put(res->clamped + o + 8 * v, _mm256_min_ps(_mm256_max_ps(acc[r][v], lower), upper),
                                false);
                    }
                }
                continue;
            }
            if (clamp) {
                const __m256 lower = _mm256_set1_ps(clamp[0]), upper = _mm256_set1_ps(clamp[1]);
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    acc[r][0] = _mm256_min_ps(_mm256_max_ps(acc[r][0], lower), upper);
                    acc[r][1] = _mm256_min_ps(_mm256_max_ps(acc[r][1], lower), upper);
                }
            }
            if (form == RegisterForm::kHardSwish) {
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    acc[r][0] = avx2::vec_hard_swish(acc[r][0]);
                    acc[r][1] = avx2::vec_hard_swish(acc[r][1]);
                }
            } else if (form == RegisterForm::kSwish) {
#pragma GCC unroll 6
                for (int r = 0; r < kRows; ++r) {
                    acc[r][0] = avx2::vec_swish(acc[r][0]);
                    acc[r][1] = avx2::vec_swish(acc[r][1]);
                }
            }
#pragma GCC unroll 6
            for (int r = 0; r < kRows; ++r) {
                if (r >= rows) break;
                float* row = out + size_t(r) * stride + 16 * t;
                if (stream) {
                    _mm256_stream_ps(row, acc[r][0]);
                    _mm256_stream_ps(row + 8, acc[r][1]);
                } else if (kSubs == 1 && (reinterpret_cast<uintptr_t>(row) & 63) != 0) {
                    // A 16-position block off the lines shares them with its
                    // neighbours' blocks, often another thread's: masked
                    // stores there ran faster in the network than plain.
                    const __m256i all = _mm256_set1_epi32(-1);
                    _mm256_maskstore_ps(row, all, acc[r][0]);
                    _mm256_maskstore_ps(row + 8, all, acc[r][1]);
                } else {
                    _mm256_storeu_ps(row, acc[r][0]);
                    _mm256_storeu_ps(row + 8, acc[r][1]);
                }
            }
        }
    }
    // The sums of rows rows in the narrowest tile that holds them.
    template <bool kAhead, int kSubs>
    static void calc_rows(float* out, int stride, int rows, const float* src, const float* w, int lane, int pitch,
                          int channels, const float* bias, bool partial, float* tile, bool stream, const float* ahead,
                          int ahead_stride, int ahead_rows, const float* clamp, RegisterForm form, int src_pitch,
                          const ResidualRows* res) {
        if (rows <= 2)
            return calc_64_sums<kAhead, kSubs, 2>(out, stride, rows, src, w, lane, pitch, channels, bias, partial,
                                                  tile, stream, ahead, ahead_stride, ahead_rows, clamp, form,
                                                  src_pitch, res);
        if (rows <= 4)
            return calc_64_sums<kAhead, kSubs, 4>(out, stride, rows, src, w, lane, pitch, channels, bias, partial,
                                                  tile, stream, ahead, ahead_stride, ahead_rows, clamp, form,
                                                  src_pitch, res);
        calc_64_sums<kAhead, kSubs>(out, stride, rows, src, w, lane, pitch, channels, bias, partial, tile, stream,
                                    ahead, ahead_stride, ahead_rows, clamp, form, src_pitch, res);
    }
    // The residual over a row's cols positions that hold their final sums
    // (the steps other than of 64 positions): y + skip (skip + y with
    // skip_first) to sums, its clamp to clamped (either null: not written),
    // the operations and order of add_residual; lanes past cols are neither
    // read nor written.
    static void residual_row(const float* y, const float* skip, float* sums, float* clamped, int cols, float lower,
                             float upper, bool skip_first) {
        const __m256 low = _mm256_set1_ps(lower), high = _mm256_set1_ps(upper);
        const auto put = [&](int x, __m256 sum, const __m256i* mask) __attribute__((always_inline)) {
            const __m256 c = _mm256_min_ps(_mm256_max_ps(sum, low), high);
            if (mask) {
                if (sums) _mm256_maskstore_ps(sums + x, *mask, sum);
                if (clamped) _mm256_maskstore_ps(clamped + x, *mask, c);
            } else {
                if (sums) _mm256_storeu_ps(sums + x, sum);
                if (clamped) _mm256_storeu_ps(clamped + x, c);
            }
        };
        int x = 0;
        for (; x + 8 <= cols; x += 8) {
            const __m256 a = _mm256_loadu_ps(y + x), b = _mm256_loadu_ps(skip + x);
            put(x, skip_first ? _mm256_add_ps(b, a) : _mm256_add_ps(a, b), nullptr);
        }
        if (x < cols) {
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(cols - x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            const __m256 a = _mm256_maskload_ps(y + x, mask), b = _mm256_maskload_ps(skip + x, mask);
            put(x, skip_first ? _mm256_add_ps(b, a) : _mm256_add_ps(a, b), &mask);
        }
    }
    static void calc_64_rows(float* out, int stride, int rows, const float* src, const float* w, int lane, int pitch,
                             int channels, const float* bias, bool partial, float* tile, bool stream,
                             const float* clamp, RegisterForm form, int src_pitch, const ResidualRows* res) {
        calc_rows<false, 4>(out, stride, rows, src, w, lane, pitch, channels, bias, partial, tile, stream, nullptr,
                            0, 0, clamp, form, src_pitch, res);
    }
    static void calc_64_rows_ahead(float* out, int stride, int rows, const float* src, const float* w, int lane,
                                   int pitch, int channels, const float* bias, bool partial, float* tile, bool stream,
                                   const float* ahead, int ahead_stride, int ahead_rows, const float* clamp,
                                   RegisterForm form, int src_pitch, const ResidualRows* res) {
        calc_rows<true, 4>(out, stride, rows, src, w, lane, pitch, channels, bias, partial, tile, stream, ahead,
                           ahead_stride, ahead_rows, clamp, form, src_pitch, res);
    }

    // The same over one sub-block of 16 positions (the picked source of a
    // 16-position step), 12 accumulators; tile holds the rows one after
    // the other, 16 floats each.
    static void calc_16_rows(float* out, int stride, int rows, const float* src, const float* w, int lane, int pitch,
                             int channels, const float* bias, bool partial, float* tile, const float* clamp,
                             RegisterForm form) {
        calc_rows<false, 1>(out, stride, rows, src, w, lane, pitch, channels, bias, partial, tile, false, nullptr, 0,
                            0, clamp, form, 0, nullptr);
    }

    // 8 accumulators: 4 rows of a 16-position tile, two halves each.
    static void calc_16(float* dst, const float* src, const float* w, int channels) {
        __m256 acc[4][2];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            acc[r][0] = _mm256_load_ps(dst + 16 * r);
            acc[r][1] = _mm256_load_ps(dst + 16 * r + 8);
        }
        for (int k = 0; k < channels; ++k, src += 16, w += 4) {
            const __m256 lo = _mm256_load_ps(src), hi = _mm256_load_ps(src + 8);
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                const __m256 wr = _mm256_broadcast_ss(w + r);
                acc[r][0] = _mm256_fmadd_ps(lo, wr, acc[r][0]);
                acc[r][1] = _mm256_fmadd_ps(hi, wr, acc[r][1]);
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            _mm256_store_ps(dst + 16 * r, acc[r][0]);
            _mm256_store_ps(dst + 16 * r + 8, acc[r][1]);
        }
    }
    static void calc_8(float* dst, const float* src, const float* w, int channels) {
        __m256 a0 = _mm256_load_ps(dst), a1 = _mm256_load_ps(dst + 8);
        __m256 a2 = _mm256_load_ps(dst + 16), a3 = _mm256_load_ps(dst + 24);
        for (int k = 0; k < channels; ++k, src += 8, w += 4) {
            const __m256 s = _mm256_load_ps(src);
            a0 = _mm256_fmadd_ps(s, _mm256_broadcast_ss(w), a0);
            a1 = _mm256_fmadd_ps(s, _mm256_broadcast_ss(w + 1), a1);
            a2 = _mm256_fmadd_ps(s, _mm256_broadcast_ss(w + 2), a2);
            a3 = _mm256_fmadd_ps(s, _mm256_broadcast_ss(w + 3), a3);
        }
        _mm256_store_ps(dst, a0);
        _mm256_store_ps(dst + 8, a1);
        _mm256_store_ps(dst + 16, a2);
        _mm256_store_ps(dst + 24, a3);
    }
    // Up to 4 groups of a 4-position step with the output rows in the lanes:
    // two groups a vector (rows 4q..4q+7), one vector a position, so that
    // each channel takes 4 position broadcasts and a weight load a pair of
    // groups, where rows of positions take a broadcast a row (about twice
    // as many loads). Each sum keeps its order of terms.
    static void calc_4_groups(float* dst, const float* src, const float* w, int channels, int count) {
        switch (count) {
            case 4: return calc_4_lanes<2>(dst, src, w, channels, count);
            case 3: return calc_4_lanes<2>(dst, src, w, channels, count);
            default: return calc_4_lanes<1>(dst, src, w, channels, count);
        }
    }
    // PAIRS vectors of 8 rows; a last pair of one group repeats it in its
    // upper lanes, which are not stored.
    template <int PAIRS>
    static void calc_4_lanes(float* dst, const float* src, const float* w, int channels, int count) {
        __m256 acc[PAIRS][4];
        const float* wq[PAIRS][2];
        const size_t pitch = size_t(4) * channels;
#pragma GCC unroll 2
        for (int h = 0; h < PAIRS; ++h) {
            const int lo = 2 * h, hi = std::min(2 * h + 1, count - 1);
            wq[h][0] = w + pitch * lo;
            wq[h][1] = w + pitch * hi;
            // Tile q holds row r of position p at 16 q + 4 r + p: the 4 rows
            // of a group by position are a 4x4 transpose.
            __m128 a0 = _mm_load_ps(dst + 16 * lo), a1 = _mm_load_ps(dst + 16 * lo + 4),
                   a2 = _mm_load_ps(dst + 16 * lo + 8), a3 = _mm_load_ps(dst + 16 * lo + 12);
            __m128 b0 = _mm_load_ps(dst + 16 * hi), b1 = _mm_load_ps(dst + 16 * hi + 4),
                   b2 = _mm_load_ps(dst + 16 * hi + 8), b3 = _mm_load_ps(dst + 16 * hi + 12);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
            acc[h][0] = _mm256_set_m128(b0, a0);
            acc[h][1] = _mm256_set_m128(b1, a1);
            acc[h][2] = _mm256_set_m128(b2, a2);
            acc[h][3] = _mm256_set_m128(b3, a3);
        }
        for (int k = 0; k < channels; ++k, src += 4) {
            const __m256 x0 = _mm256_broadcast_ss(src), x1 = _mm256_broadcast_ss(src + 1),
                         x2 = _mm256_broadcast_ss(src + 2), x3 = _mm256_broadcast_ss(src + 3);
#pragma GCC unroll 2
            for (int h = 0; h < PAIRS; ++h) {
                const __m256 wv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(wq[h][0] + 4 * k)),
                                                       _mm_loadu_ps(wq[h][1] + 4 * k), 1);
                acc[h][0] = _mm256_fmadd_ps(x0, wv, acc[h][0]);
                acc[h][1] = _mm256_fmadd_ps(x1, wv, acc[h][1]);
                acc[h][2] = _mm256_fmadd_ps(x2, wv, acc[h][2]);
                acc[h][3] = _mm256_fmadd_ps(x3, wv, acc[h][3]);
            }
        }
#pragma GCC unroll 2
        for (int h = 0; h < PAIRS; ++h) {
            const int lo = 2 * h, hi = 2 * h + 1;
            __m128 a0 = _mm256_castps256_ps128(acc[h][0]), a1 = _mm256_castps256_ps128(acc[h][1]),
                   a2 = _mm256_castps256_ps128(acc[h][2]), a3 = _mm256_castps256_ps128(acc[h][3]);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            _mm_store_ps(dst + 16 * lo, a0);
            _mm_store_ps(dst + 16 * lo + 4, a1);
            _mm_store_ps(dst + 16 * lo + 8, a2);
            _mm_store_ps(dst + 16 * lo + 12, a3);
            if (hi >= count) continue;
            __m128 b0 = _mm256_extractf128_ps(acc[h][0], 1), b1 = _mm256_extractf128_ps(acc[h][1], 1),
                   b2 = _mm256_extractf128_ps(acc[h][2], 1), b3 = _mm256_extractf128_ps(acc[h][3], 1);
            _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
            _mm_store_ps(dst + 16 * hi, b0);
            _mm_store_ps(dst + 16 * hi + 4, b1);
            _mm_store_ps(dst + 16 * hi + 8, b2);
            _mm_store_ps(dst + 16 * hi + 12, b3);
        }
    }
    // Layers into 16 output channels go with the channels in the lanes on
    // one thread (see narrow_step). 32, as two steps of 16, were even to
    // slower (kernel bench, us: 256 -> 32 on 27x27 106-115 -> 105-119,
    // MobileNetV2's 192 -> 32 on 28x28 82-83 -> 83-89).
    static bool narrow_takes(int outputs) { return outputs == 16; }
    // Positions of one narrow step: 6 by two vectors of channels (12
    // accumulators).
    static int narrow_positions(int outputs) {
        (void)outputs;
        return 6;
    }
    // 6 positions of 16 output channels: the channels in the lanes, each
    // position's input broadcast, from the bias in ascending input channel
    // (the chains of the 64-position step). w holds [input channel][lanes];
    // the sums go out clamped where clamp is given, turned 8 x 8, as rows
    // out_stride floats apart, the first valid positions of each. With
    // ahead, each channel's line 32 positions on is fetched into L1.
    static void narrow_tile(float* out, int out_stride, const float* in, int in_stride, const float* w, int lanes,
                            int channels, const float* bias, int valid, const float* clamp, bool ahead) {
        constexpr int R = 6;
        __m256 acc[R][2];
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
            const __m256 b = bias ? _mm256_loadu_ps(bias + 8 * v) : _mm256_setzero_ps();
#pragma GCC unroll 6
            for (int j = 0; j < R; ++j) acc[j][v] = b;
        }
        const auto sum = [&](const float* x, const float* wk) __attribute__((always_inline)) {
            const __m256 w0 = _mm256_loadu_ps(wk), w1 = _mm256_loadu_ps(wk + 8);
#pragma GCC unroll 6
            for (int j = 0; j < R; ++j) {
                const __m256 xj = _mm256_broadcast_ss(x + j);
                acc[j][0] = _mm256_fmadd_ps(xj, w0, acc[j][0]);
                acc[j][1] = _mm256_fmadd_ps(xj, w1, acc[j][1]);
            }
        };
        if (ahead) {
            for (int k = 0; k < channels; ++k, in += in_stride, w += lanes) {
                Util::prefetch_t0(in + 32);
                sum(in, w);
            }
        } else {
            for (int k = 0; k < channels; ++k, in += in_stride, w += lanes) sum(in, w);
        }
        if (clamp) {
            const __m256 lower = _mm256_set1_ps(clamp[0]), upper = _mm256_set1_ps(clamp[1]);
#pragma GCC unroll 6
            for (int j = 0; j < R; ++j)
#pragma GCC unroll 2
                for (int v = 0; v < 2; ++v) acc[j][v] = _mm256_min_ps(_mm256_max_ps(acc[j][v], lower), upper);
        }
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
            // Row j holds position j's channels; turned, row c holds channel c's positions.
            __m256 r[8], t[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) r[j] = j < R ? acc[j][v] : _mm256_setzero_ps();
#pragma GCC unroll 4
            for (int j = 0; j < 8; j += 2) {
                t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
                t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
            }
#pragma GCC unroll 2
            for (int j = 0; j < 8; j += 4) {
                r[j] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
                r[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
                r[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
                r[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
            }
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                t[j] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x20);
                t[j + 4] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x31);
            }
            float* o = out + size_t(8 * v) * out_stride;
            if (valid == R) {
                // 4 positions and 2: exactly the step's.
#pragma GCC unroll 8
                for (int c = 0; c < 8; ++c) {
                    float* row = o + size_t(c) * out_stride;
                    _mm_storeu_ps(row, _mm256_castps256_ps128(t[c]));
                    _mm_storel_pi(reinterpret_cast<__m64*>(row + 4), _mm256_extractf128_ps(t[c], 1));
                }
            } else {
#pragma GCC unroll 8
                for (int c = 0; c < 8; ++c) _mm256_maskstore_ps(o + size_t(c) * out_stride, m, t[c]);
            }
        }
    }
    // The first valid of 6 positions of every output channel (lanes of them).
    static void narrow_step(float* out, int out_stride, const float* in, int in_stride, const float* w, int lanes,
                            int channels, const float* bias, int valid, const float* clamp, bool ahead) {
        for (int v = 0; v < lanes; v += 16)
            narrow_tile(out + size_t(v) * out_stride, out_stride, in, in_stride, w + v, lanes, channels,
                        bias ? bias + v : nullptr, valid, clamp, ahead && v == 0);
    }
    static void calc_1_groups(float* dst, const float* src, const float* w, int channels, int count) {
        pointwise_calc_1_groups(dst, src, w, channels, count);
    }
    static void calc_4(float* dst, const float* src, const float* w, int channels) {
        pointwise_calc_4_count<1>(dst, src, w, channels);
    }
    // One position, 32 output channels a unit stored [input channel][32]:
    // the lanes of calc_1_groups (one chain an output channel, input
    // channels ascending), one stream a unit; the unit at dst1 (if any) side
    // by side, so that two streams are in flight.
    static void calc_1_units(float* dst0, const float* src0, const float* w0, float* dst1, const float* src1,
                             const float* w1, int channels) {
        __m256 a0 = _mm256_load_ps(dst0), a1 = _mm256_load_ps(dst0 + 8), a2 = _mm256_load_ps(dst0 + 16),
               a3 = _mm256_load_ps(dst0 + 24);
        if (!dst1) {
            for (int k = 0; k < channels; ++k, w0 += 32) {
                const __m256 s = _mm256_broadcast_ss(src0 + k);
                a0 = _mm256_fmadd_ps(s, _mm256_load_ps(w0), a0);
                a1 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 8), a1);
                a2 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 16), a2);
                a3 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 24), a3);
            }
        } else {
            __m256 b0 = _mm256_load_ps(dst1), b1 = _mm256_load_ps(dst1 + 8), b2 = _mm256_load_ps(dst1 + 16),
                   b3 = _mm256_load_ps(dst1 + 24);
            for (int k = 0; k < channels; ++k, w0 += 32, w1 += 32) {
                const __m256 s = _mm256_broadcast_ss(src0 + k), t = _mm256_broadcast_ss(src1 + k);
                a0 = _mm256_fmadd_ps(s, _mm256_load_ps(w0), a0);
                b0 = _mm256_fmadd_ps(t, _mm256_load_ps(w1), b0);
                a1 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 8), a1);
                b1 = _mm256_fmadd_ps(t, _mm256_load_ps(w1 + 8), b1);
                a2 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 16), a2);
                b2 = _mm256_fmadd_ps(t, _mm256_load_ps(w1 + 16), b2);
                a3 = _mm256_fmadd_ps(s, _mm256_load_ps(w0 + 24), a3);
                b3 = _mm256_fmadd_ps(t, _mm256_load_ps(w1 + 24), b3);
            }
            _mm256_store_ps(dst1, b0);
            _mm256_store_ps(dst1 + 8, b1);
            _mm256_store_ps(dst1 + 16, b2);
            _mm256_store_ps(dst1 + 24, b3);
        }
        _mm256_store_ps(dst0, a0);
        _mm256_store_ps(dst0 + 8, a1);
        _mm256_store_ps(dst0 + 16, a2);
        _mm256_store_ps(dst0 + 24, a3);
    }
};

template class PointwiseNDLogic<PointwiseCoreAVX2>;

TOVRA_POINTWISE_ND_CREATOR(avx2) {
    auto kernel =
        std::make_shared<PointwiseNDLogic<PointwiseCoreAVX2>>(std::move(instance), ndim, out_channels, in_channels);
    PanelKernel::Geometry g;
    g.out_per_group = int(out_channels);
    g.in_per_group = int(in_channels);
    // At one thread the panels beat the 16-position steps on small planes
    // (7x7: 15-30% faster; 5-20% slower at 8 threads) and, summing the whole
    // reduction in registers, the 64-position steps where the input has
    // more channels than the output (10-25%; at 8 threads 8-23% on 28x28
    // and larger planes, 10-18% on 14x14 in the network, 20-25% slower on
    // 7x7 there but 10-25% faster with 512 KiB of weights or more, 20-70%
    // slower below 2^24 multiply-adds);
    // on one position they lose 5-10% to the single-position form.
    kernel->attach_panel(PanelProductAVX2::make(g), true);
    return kernel;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
