// AVX-512 pointwise member: fused multiply-adds in ascending input channel,
// always 64-position tiles (16 accumulators of 16 floats, one pass) where the
// plane allows; the source of a step is channel-major, W positions a channel.
#include <immintrin.h>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/pointwise_direct.h"
#include "core/simd/pointwise_quad.h"
#include "core/simd/pointwise_walk.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct PointwiseCoreAVX512 {
    static constexpr int kTileThreshold = 256;
    // Input channels of one pass of the 64-position step: 32 KiB of picked
    // source, which stays in L1 while the groups read it.
    static constexpr int kChunk64 = 128;
    // 16-position steps take up to 4 groups at once (16 accumulators, as a
    // 64-position step): the destination tile always has room for 256 floats.
    static constexpr int kGroups16 = 4;
    // 4-position steps take up to 8 groups at once, each group's 4 rows by 4
    // positions in one vector.
    static constexpr int kGroups4 = 8;
    // Ranges of positions only on 14x14 planes (see position_ranges).
    static constexpr bool kPositionRanges = true;
    // A range's first 64-position step of a block reads its weights from
    // beyond the caches: each register tile fetches the next one's as it
    // sums (1 thread, in the network, the 1x1 layers that narrow 1.5-6%
    // faster; the AVX2 member, whose tiles sum at half the rate, was even).
    static constexpr bool kFetchWeights = true;
    // The 64-position step adds the chain's residual to its last sums.
    static constexpr bool kResidual64 = true;
    // ... on one thread within L2 too, where the rows start on lines and the
    // own output and sums stream.
    static constexpr bool kResidualWithinL2 = true;
    // On a pool the 7x7 points form adds the chain's residual too.
    static constexpr bool kPanelResidual = true;
    // Ranges of many rows on large planes take them in runs.
    static constexpr bool kRowRuns = true;
    // The 64-position step may read the input rows in place (see step).
    static constexpr bool kInPlace64 = true;
    // Blocks of more input channels than a chunk go in chunks from the
    // caches too: a block's picked source of 192 or 256 channels (48-64 KiB)
    // left L1 while the tiles read it.
    static constexpr bool kNearChunks = true;

    // The direct form (in ascending channel order from the bias, as the
    // tiles): up to this many input channels are read from their rows in
    // place. Above it the rows' pages outnumber what the picked source costs
    // (the bench: 3x faster at 16 channels, even at 32, 1.3-1.6x slower at 64).
    static constexpr int kDirectChannels = 32;
    // On one range, layers of at most kDirectL2Work multiply-adds a position
    // write their output rows in chunks whose input and output rows fill
    // half of L2 (2048 positions for 16 -> 48 on 1 MiB), where chunks of 256
    // left every row in 1 KiB pieces, which the prefetchers lose (1 thread,
    // in the network, per-layer medians of 10-16 rounds in turn, us:
    // MNASNet-1.0's 32 -> 16 on 112x112 111 -> 105.5, 109.5 -> 105, 103 ->
    // 100.5, its 16 -> 48 151.5 -> 140.5, 150 -> 139.5, 134.5 -> 130,
    // MobileNetV2's 32 -> 16 114 -> 104.5, 93.5 -> 88.5). With more work a
    // position the input read from L2 for every 4 rows costs more than the
    // long rows save (MobileNetV2's 16 -> 96 249.5 -> 278.5, MobileNetV3-
    // Large's 16 -> 64 152 -> 168, RegNetX-400MF's 32 -> 32 146 -> 151). On
    // a pool the ranges keep the 256.
    static constexpr bool kDirectL2Chunks = true;

    // 4 output rows by 4 vectors of 16 positions a block.
    struct DirectLanes {
        using V = __m512;
        using M = __mmask16;
        static constexpr int N = 16, kVectors = 4;
        // Broadcast at each block: held, they left the 16-accumulator loop short of registers.
        static constexpr bool kHeldBias = false;
        static V set1(float f) { return _mm512_set1_ps(f); }
        static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
        static V add(V a, V b) { return _mm512_add_ps(a, b); }
        static V clamp(V x, V lower, V upper) { return _mm512_min_ps(_mm512_max_ps(x, lower), upper); }
        static V swish(V x) { return avx512::vec_swish(x); }
        static V hard_swish(V x) { return avx512::vec_hard_swish(x); }
        static V load(const float* p) { return _mm512_loadu_ps(p); }
        static V load(M m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
        static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
        static void store(M m, float* p, V v) { _mm512_mask_storeu_ps(p, m, v); }
        static M first(int n) { return M(0xffffu >> (16 - n)); }
    };
    static void direct_rows(float* dst, int dst_pitch, const float* in, int in_stride, const float* w, int channels,
                            const float* bias4, int count, int rows) {
        pointwise_direct_rows<DirectLanes>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows);
    }
    // Two full groups of 4 rows at once, 8 rows by 3 vectors a block.
    static void direct_pair(float* dst, int dst_pitch, const float* in, int in_stride, const float* w0,
                            const float* w1, int channels, const float* bias0, const float* bias1, int count) {
        pointwise_direct_pair<DirectLanes, 3>(dst, dst_pitch, in, in_stride, w0, w1, channels, bias0, bias1, count);
    }
    // The same, the sums going out as MIN(MAX(x, clamp[0]), clamp[1]).
    static void direct_rows_clamped(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                    int channels, const float* bias4, int count, int rows, const float* clamp) {
        pointwise_direct_rows<DirectLanes, true>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows,
                                                 clamp);
    }
    // The same, the sums going out through the chain's residual.
    static void direct_rows_residual(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                     int channels, const float* bias4, int count, int rows, const ResidualRows& res) {
        pointwise_direct_rows_residual<DirectLanes>(dst, dst_pitch, in, in_stride, w, channels, bias4, count, rows,
                                                    res);
    }
    // The same, the sums going out through the activation's lane-wise form
    // (Swish or HardSwish).
    static void direct_rows_form(float* dst, int dst_pitch, const float* in, int in_stride, const float* w,
                                 int channels, const float* bias4, int count, int rows, RegisterForm form) {
        if (form == RegisterForm::kSwish)
            pointwise_direct_rows<DirectLanes, false, 0, RegisterForm::kSwish>(dst, dst_pitch, in, in_stride, w,
                                                                                channels, bias4, count, rows);
        else
            pointwise_direct_rows<DirectLanes, false, 0, RegisterForm::kHardSwish>(dst, dst_pitch, in, in_stride, w,
                                                                                    channels, bias4, count, rows);
    }

    static void pick_src_64(float* src, const float* in, int channels, int stride) {
        for (int k = 0; k < channels; ++k, in += stride, src += 64) {
            _mm512_store_ps(src, _mm512_loadu_ps(in));
            _mm512_store_ps(src + 16, _mm512_loadu_ps(in + 16));
            _mm512_store_ps(src + 32, _mm512_loadu_ps(in + 32));
            _mm512_store_ps(src + 48, _mm512_loadu_ps(in + 48));
        }
    }
    static void pick_src_16(float* src, const float* in, int channels, int stride) {
        for (int k = 0; k < channels; ++k, in += stride, src += 16) _mm512_store_ps(src, _mm512_loadu_ps(in));
    }
    // The first valid positions, zero in the other lanes (neither read nor
    // faulted on).
    static void pick_src_16_part(float* src, const float* in, int channels, int stride, int valid) {
        const __mmask16 mask = __mmask16((1u << valid) - 1);
        for (int k = 0; k < channels; ++k, in += stride, src += 16)
            _mm512_store_ps(src, _mm512_maskz_loadu_ps(mask, in));
    }
    static void pick_src_8(float* src, const float* in, int channels, int stride) {
        for (int k = 0; k < channels; ++k, in += stride, src += 8) _mm256_store_ps(src, _mm256_loadu_ps(in));
    }
    // Masked lanes are neither read nor faulted on.
    static void pick_src_4(float* src, const float* in, int channels, int stride, int valid) {
        const __mmask8 mask = __mmask8((1u << valid) - 1);
        for (int k = 0; k < channels; ++k, in += stride, src += 4) _mm_store_ps(src, _mm_maskz_loadu_ps(mask, in));
    }
    // The first valid of W positions (64, 16, 8 or 4) of each channel times
    // the channel's scale (the left factor where first), zero past them, in
    // the layout of pick_src_W; the products also go to copy, channels stride
    // floats apart, where given: streamed past the caches, as nothing reads
    // them soon.
    template <int W>
    static void pick_scaled(float* src, const float* in, int channels, int stride, int valid, const float* scale,
                            bool first, float* copy) {
        if constexpr (W == 4 || W == 8) {
            const __mmask8 mask = __mmask8((1u << valid) - 1);
            for (int k = 0; k < channels; ++k, in += stride, src += W) {
                float* to = copy ? copy + size_t(k) * stride : nullptr;
                if constexpr (W == 4) {
                    const __m128 s = _mm_set1_ps(scale[k]), x = _mm_maskz_loadu_ps(mask, in);
                    const __m128 p = first ? _mm_mul_ps(s, x) : _mm_mul_ps(x, s);
                    _mm_store_ps(src, p);
                    if (to) _mm_mask_storeu_ps(to, mask, p);
                } else {
                    const __m256 s = _mm256_set1_ps(scale[k]), x = _mm256_maskz_loadu_ps(mask, in);
                    const __m256 p = first ? _mm256_mul_ps(s, x) : _mm256_mul_ps(x, s);
                    _mm256_store_ps(src, p);
                    if (to) _mm256_mask_storeu_ps(to, mask, p);
                }
            }
        } else {
            constexpr int V = W / 16;
            __mmask16 masks[V];
            for (int v = 0; v < V; ++v) {
                const int n = std::min(16, std::max(0, valid - 16 * v));
                masks[v] = __mmask16(n == 0 ? 0u : 0xffffu >> (16 - n));
            }
            const bool whole = valid == W;
            const bool stream = copy && whole && (reinterpret_cast<uintptr_t>(copy) & 63) == 0 && stride % 16 == 0;
            for (int k = 0; k < channels; ++k, in += stride, src += W) {
                const __m512 s = _mm512_set1_ps(scale[k]);
                float* to = copy ? copy + size_t(k) * stride : nullptr;
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) {
                    const __m512 x =
                        whole ? _mm512_loadu_ps(in + 16 * v) : _mm512_maskz_loadu_ps(masks[v], in + 16 * v);
                    const __m512 p = first ? _mm512_mul_ps(s, x) : _mm512_mul_ps(x, s);
                    _mm512_store_ps(src + 16 * v, p);
                    if (stream)
                        _mm512_stream_ps(to + 16 * v, p);
                    else if (whole && to)
                        _mm512_storeu_ps(to + 16 * v, p);
                    else if (to)
                        _mm512_mask_storeu_ps(to + 16 * v, masks[v], p);
                }
            }
        }
    }

    static void init_dst_16(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<16>(dst, b, has); }
    static void init_dst_8(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<8>(dst, b, has); }
    static void init_dst_4(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<4>(dst, b, has); }
    // The partial sums of a tile's rows through masks: lanes past valid load
    // as zeros and are never stored (a copy of a varying length was a call).
    static void load_dst_16(float* d, const float* o, int rows, int s, int valid = 16) {
        if (valid == 16) {
            for (int r = 0; r < rows; ++r, o += s) _mm512_storeu_ps(d + 16 * r, _mm512_loadu_ps(o));
            return;
        }
        const __mmask16 mask = __mmask16(0xffffu >> (16 - valid));
        for (int r = 0; r < rows; ++r, o += s) _mm512_storeu_ps(d + 16 * r, _mm512_maskz_loadu_ps(mask, o));
    }
    static void load_dst_8(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<8>(d, o, rows, s); }
    static void load_dst_4(float* d, const float* o, int rows, int s, int valid) {
        if (valid == 4) {
            for (int r = 0; r < rows; ++r, o += s) _mm_storeu_ps(d + 4 * r, _mm_loadu_ps(o));
            return;
        }
        const __mmask8 mask = __mmask8((1u << valid) - 1);
        for (int r = 0; r < rows; ++r, o += s) _mm_storeu_ps(d + 4 * r, _mm_maskz_loadu_ps(mask, o));
    }
    static void store_dst_64(float* o, const float* d, int rows, int s) {
        PointwiseTileOps::store_dst<64>(o, d, rows, s);
    }
    // Streaming stores of whole lines: o and s keep every row 64-byte aligned.
    static void stream_dst_64(float* o, const float* d, int rows, int s) {
        for (int r = 0; r < rows; ++r, o += s)
            for (int t = 0; t < 4; ++t) _mm512_stream_ps(o + 16 * t, _mm512_load_ps(d + 64 * t + 16 * r));
    }
    // dst 64-byte aligned; the lines of a partial last vector are stored as usual.
    static void stream_row(float* dst, const float* src, int count) {
        int x = 0;
        for (; x + 16 <= count; x += 16) _mm512_stream_ps(dst + x, _mm512_loadu_ps(src + x));
        if (x < count) {
            const __mmask16 tail = __mmask16(0xffffu >> (16 - (count - x)));
            _mm512_mask_storeu_ps(dst + x, tail, _mm512_maskz_loadu_ps(tail, src + x));
        }
    }
    static void stream_fence() { _mm_sfence(); }
    static void store_dst_16(float* o, const float* d, int rows, int s, int valid = 16) {
        if (valid == 16) {
            for (int r = 0; r < rows; ++r, o += s) _mm512_storeu_ps(o, _mm512_loadu_ps(d + 16 * r));
            return;
        }
        const __mmask16 mask = __mmask16(0xffffu >> (16 - valid));
        for (int r = 0; r < rows; ++r, o += s) _mm512_mask_storeu_ps(o, mask, _mm512_loadu_ps(d + 16 * r));
    }
    static void store_dst_8(float* o, const float* d, int rows, int s) { PointwiseTileOps::store_dst<8>(o, d, rows, s); }
    static void store_dst_4(float* o, const float* d, int rows, int s, int valid) {
        if (valid == 4) {
            for (int r = 0; r < rows; ++r, o += s) _mm_storeu_ps(o, _mm_loadu_ps(d + 4 * r));
            return;
        }
        const __mmask8 mask = __mmask8((1u << valid) - 1);
        for (int r = 0; r < rows; ++r, o += s) _mm_mask_storeu_ps(o, mask, _mm_loadu_ps(d + 4 * r));
    }

    // The 64-position step between registers and rows output rows stride
    // floats apart: 16 accumulators (4 sub-tiles x 4 rows) in one pass; the
    // sums start from bias4 (null: 0), or from the rows' partial sums when
    // partial; they end in tile (the destination tile's layout) when it is
    // given, else in the rows, streamed when stream.
    // With kAhead, every 4 channels it also fetches into L2 a few of the 4
    // lines of each of ahead_rows source rows ahead_stride floats apart from
    // ahead (spread over the channels). Given clamp (lower, upper), the sums
    // go to the rows as MIN(MAX(x, lower), upper), the operations and order
    // of the fused ReLU and Clip; with a register form, through that form.
    // With kPitched the source's channels lie src_pitch floats apart, read
    // unaligned; without it they are the picked 64, aligned (on one thread
    // a pitch known only at run time slowed the picked steps 1-4%).
    template <bool kAhead, bool kPitched>
    static void calc_64_sums(float* out, int stride, int rows, const float* src, const float* w, int channels,
                             const float* bias4, bool partial, float* tile, bool stream, const float* ahead,
                             int ahead_stride, int ahead_rows, const float* clamp, RegisterForm form,
                             int src_pitch, const ResidualRows* res) {
        const int pitch = kPitched ? src_pitch : 64;
        __m512 acc[4][4];
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m512 b = _mm512_set1_ps(bias4 ? bias4[r] : 0.0f);
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
                acc[t][r] = !partial ? b : r < rows ? _mm512_loadu_ps(out + size_t(r) * stride + 16 * t) : b;
        }
        int k = 0;
        if constexpr (kAhead) {
            const int lines = 4 * ahead_rows, slots = channels / 4;
            const int per = lines > 0 && slots > 0 ? (lines + slots - 1) / slots : 0;
            for (int line = 0; per > 0 && k + 4 <= channels; k += 4, src += 4 * pitch, w += 16) {
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) sum_64<!kPitched>(acc, src + pitch * j, w + 4 * j);
                for (int e = std::min(lines, line + per); line < e; ++line)
                    Util::prefetch_t1(ahead + size_t(line >> 2) * ahead_stride + 16 * (line & 3));
            }
        }
        for (; k < channels; ++k, src += pitch, w += 4) sum_64<!kPitched>(acc, src, w);
        if (tile) {
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) _mm512_store_ps(tile + 64 * t + 16 * r, acc[t][r]);
            return;
        }
        if (res) {
            // s = sum + skip (skip + sum with skip_first), then its clamp, as
            // the chained Add and clamp.
            // The chain's last output is read next: only the others stream.
            const __m512 lower = _mm512_set1_ps(res->lower), upper = _mm512_set1_ps(res->upper);
            const bool stream_sums = stream && res->clamped;
            const auto put = [](float* p, __m512 v, bool streamed) {
                if (streamed)
                    _mm512_stream_ps(p, v);
                else
                    _mm512_storeu_ps(p, v);
            };
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) {
                if (r >= rows) break;
                const size_t o = size_t(r) * stride;
#pragma GCC unroll 4
                for (int t = 0; t < 4; ++t) {
                    const __m512 skip = _mm512_loadu_ps(res->skip + o + 16 * t);
                    const __m512 sum = res->skip_first ? _mm512_add_ps(skip, acc[t][r]) : _mm512_add_ps(acc[t][r], skip);
                    if (res->own) put(out + o + 16 * t, acc[t][r], stream);
                    if (res->sums) put(res->sums + o + 16 * t, sum, stream_sums);
                    if (res->clamped)
                        put(res->clamped + o + 16 * t, _mm512_min_ps(_mm512_max_ps(sum, lower), upper), false);
                }
            }
            return;
        }
        if (clamp) {
            const __m512 lower = _mm512_set1_ps(clamp[0]), upper = _mm512_set1_ps(clamp[1]);
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) acc[t][r] = _mm512_min_ps(_mm512_max_ps(acc[t][r], lower), upper);
        }
        if (form == RegisterForm::kHardSwish) {
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) acc[t][r] = avx512::vec_hard_swish(acc[t][r]);
        } else if (form == RegisterForm::kSwish) {
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t)
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) acc[t][r] = avx512::vec_swish(acc[t][r]);
        }
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            if (r >= rows) break;
            float* row = out + size_t(r) * stride;
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t) {
                if (stream)
                    _mm512_stream_ps(row + 16 * t, acc[t][r]);
                else
                    _mm512_storeu_ps(row + 16 * t, acc[t][r]);
            }
        }
    }
    // The residual over a row's cols positions that hold their final sums
    // (the steps other than of 64 positions): y + skip (skip + y with
    // skip_first) to sums, its clamp to clamped (either null: not written),
    // the operations and order of add_residual; lanes past cols are neither
    // read nor written.
    static void residual_row(const float* y, const float* skip, float* sums, float* clamped, int cols, float lower,
                             float upper, bool skip_first) {
        const __m512 low = _mm512_set1_ps(lower), high = _mm512_set1_ps(upper);
        for (int x = 0; x < cols; x += 16) {
            const int n = std::min(16, cols - x);
            const __mmask16 m = __mmask16(0xffffu >> (16 - n));
            const __m512 a = _mm512_maskz_loadu_ps(m, y + x), b = _mm512_maskz_loadu_ps(m, skip + x);
            const __m512 sum = skip_first ? _mm512_add_ps(b, a) : _mm512_add_ps(a, b);
            if (sums) _mm512_mask_storeu_ps(sums + x, m, sum);
            if (clamped) _mm512_mask_storeu_ps(clamped + x, m, _mm512_min_ps(_mm512_max_ps(sum, low), high));
        }
    }
    static void calc_64_rows(float* out, int stride, int rows, const float* src, const float* w, int channels,
                             const float* bias4, bool partial, float* tile, bool stream, const float* clamp,
                             RegisterForm form, int src_pitch, const ResidualRows* res) {
        if (src_pitch)
            calc_64_sums<false, true>(out, stride, rows, src, w, channels, bias4, partial, tile, stream, nullptr, 0, 0,
                                      clamp, form, src_pitch, res);
        else
            calc_64_sums<false, false>(out, stride, rows, src, w, channels, bias4, partial, tile, stream, nullptr, 0,
                                       0, clamp, form, 0, res);
    }
    static void calc_64_rows_ahead(float* out, int stride, int rows, const float* src, const float* w, int channels,
                                   const float* bias4, bool partial, float* tile, bool stream, const float* ahead,
                                   int ahead_stride, int ahead_rows, const float* clamp, RegisterForm form,
                                   int src_pitch, const ResidualRows* res) {
        if (src_pitch)
            calc_64_sums<true, true>(out, stride, rows, src, w, channels, bias4, partial, tile, stream, ahead,
                                     ahead_stride, ahead_rows, clamp, form, src_pitch, res);
        else
            calc_64_sums<true, false>(out, stride, rows, src, w, channels, bias4, partial, tile, stream, ahead,
                                      ahead_stride, ahead_rows, clamp, form, 0, res);
    }
    template <bool kAligned>
    static inline __attribute__((always_inline)) void sum_64(__m512 (&acc)[4][4], const float* src, const float* w) {
        const auto load = [](const float* p) { return kAligned ? _mm512_load_ps(p) : _mm512_loadu_ps(p); };
        const __m512 s0 = load(src), s1 = load(src + 16);
        const __m512 s2 = load(src + 32), s3 = load(src + 48);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m512 wr = _mm512_set1_ps(w[r]);
            acc[0][r] = _mm512_fmadd_ps(s0, wr, acc[0][r]);
            acc[1][r] = _mm512_fmadd_ps(s1, wr, acc[1][r]);
            acc[2][r] = _mm512_fmadd_ps(s2, wr, acc[2][r]);
            acc[3][r] = _mm512_fmadd_ps(s3, wr, acc[3][r]);
        }
    }
    static void calc_16(float* dst, const float* src, const float* w, int channels) {
        __m512 a0 = _mm512_load_ps(dst), a1 = _mm512_load_ps(dst + 16);
        __m512 a2 = _mm512_load_ps(dst + 32), a3 = _mm512_load_ps(dst + 48);
        for (int k = 0; k < channels; ++k, src += 16, w += 4) {
            const __m512 s = _mm512_load_ps(src);
            a0 = _mm512_fmadd_ps(s, _mm512_set1_ps(w[0]), a0);
            a1 = _mm512_fmadd_ps(s, _mm512_set1_ps(w[1]), a1);
            a2 = _mm512_fmadd_ps(s, _mm512_set1_ps(w[2]), a2);
            a3 = _mm512_fmadd_ps(s, _mm512_set1_ps(w[3]), a3);
        }
        _mm512_store_ps(dst, a0);
        _mm512_store_ps(dst + 16, a1);
        _mm512_store_ps(dst + 32, a2);
        _mm512_store_ps(dst + 48, a3);
    }
    template <int COUNT>
    static void calc_16_count(float* dst, const float* src, const float* w, int channels) {
        __m512 acc[COUNT][4];
        const float* wq[COUNT];
#pragma GCC unroll 4
        for (int q = 0; q < COUNT; ++q) {
            wq[q] = w + size_t(4) * channels * q;
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) acc[q][r] = _mm512_load_ps(dst + 64 * q + 16 * r);
        }
        for (int k = 0; k < channels; ++k, src += 16) {
            const __m512 s = _mm512_load_ps(src);
#pragma GCC unroll 4
            for (int q = 0; q < COUNT; ++q)
#pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) acc[q][r] = _mm512_fmadd_ps(s, _mm512_set1_ps(wq[q][4 * k + r]), acc[q][r]);
        }
#pragma GCC unroll 4
        for (int q = 0; q < COUNT; ++q)
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) _mm512_store_ps(dst + 64 * q + 16 * r, acc[q][r]);
    }
    static void calc_16_groups(float* dst, const float* src, const float* w, int channels, int count) {
        switch (count) {
            case 4: return calc_16_count<4>(dst, src, w, channels);
            case 3: return calc_16_count<3>(dst, src, w, channels);
            case 2: return calc_16_count<2>(dst, src, w, channels);
            default: return calc_16(dst, src, w, channels);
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
    // Lane 4x + r holds row r of position x: the source positions spread over
    // 4 lanes each and the 4 weights of a channel repeat in every 128 bits.
    // The tile's (r, x) at 4r + x goes in and out by one transposing permute.
    template <int COUNT>
    static void calc_4_count(float* dst, const float* src, const float* w, int channels) {
        const __m512i turn = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        __m512 acc[COUNT];
        const float* wq[COUNT];
#pragma GCC unroll 8
        for (int q = 0; q < COUNT; ++q) {
            wq[q] = w + size_t(4) * channels * q;
            acc[q] = _mm512_permutexvar_ps(turn, _mm512_load_ps(dst + 16 * q));
        }
        for (int k = 0; k < channels; ++k, src += 4) {
            const __m512 s = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_load_ps(src)));
#pragma GCC unroll 8
            for (int q = 0; q < COUNT; ++q)
                acc[q] = _mm512_fmadd_ps(s, _mm512_broadcast_f32x4(_mm_loadu_ps(wq[q] + 4 * k)), acc[q]);
        }
#pragma GCC unroll 8
        for (int q = 0; q < COUNT; ++q) _mm512_store_ps(dst + 16 * q, _mm512_permutexvar_ps(turn, acc[q]));
    }
    static void calc_4_groups(float* dst, const float* src, const float* w, int channels, int count) {
        switch (count) {
            case 8: return calc_4_count<8>(dst, src, w, channels);
            case 7: return calc_4_count<7>(dst, src, w, channels);
            case 6: return calc_4_count<6>(dst, src, w, channels);
            case 5: return calc_4_count<5>(dst, src, w, channels);
            case 4: return calc_4_count<4>(dst, src, w, channels);
            case 3: return calc_4_count<3>(dst, src, w, channels);
            case 2: return calc_4_count<2>(dst, src, w, channels);
            default: return calc_4_count<1>(dst, src, w, channels);
        }
    }
    static void calc_4(float* dst, const float* src, const float* w, int channels) {
        calc_4_count<1>(dst, src, w, channels);
    }
    // Layers into 16 or 32 output channels go with the channels in the
    // lanes on one thread (see narrow_step). 48 in steps of 8 positions by
    // three vectors lost (1 thread, in the network, SqueezeNet 1.1's 256 ->
    // 48 on 13x13 +2 us, faster in 1 of 12); 64 as two steps of 32 were
    // even to slower with the weights from memory (kernel bench, cold, us:
    // MobileNetV2's 384 -> 64 on 14x14 54-56 -> 57-67).
    static bool narrow_takes(int outputs) { return outputs == 16 || outputs == 32; }
    // Positions of one narrow step: 16 by one vector of channels, 12 by two
    // (24 accumulators).
    static int narrow_positions(int outputs) { return outputs == 16 ? 16 : 12; }
    // 16 rows of 16 floats turned: lane i of row j goes to lane j of row i.
    static inline __attribute__((always_inline)) void turn_16x16(__m512 (&r)[16]) {
        __m512 t[16];
#pragma GCC unroll 8
        for (int j = 0; j < 16; j += 2) {
            t[j] = _mm512_unpacklo_ps(r[j], r[j + 1]);
            t[j + 1] = _mm512_unpackhi_ps(r[j], r[j + 1]);
        }
#pragma GCC unroll 4
        for (int j = 0; j < 16; j += 4) {
            r[j] = _mm512_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(1, 0, 1, 0));
            r[j + 1] = _mm512_shuffle_ps(t[j], t[j + 2], _MM_SHUFFLE(3, 2, 3, 2));
            r[j + 2] = _mm512_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(1, 0, 1, 0));
            r[j + 3] = _mm512_shuffle_ps(t[j + 1], t[j + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
#pragma GCC unroll 2
        for (int h = 0; h < 16; h += 8)
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                t[h + j] = _mm512_shuffle_f32x4(r[h + j], r[h + j + 4], 0x88);
                t[h + j + 4] = _mm512_shuffle_f32x4(r[h + j], r[h + j + 4], 0xdd);
            }
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
            r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
        }
    }
    // R positions of 16 V output channels: the channels in the lanes, each
    // position's input broadcast, from the bias in ascending input channel
    // (the chains of the 64-position step). w holds [input channel][lanes];
    // the sums go out clamped where clamp is given, turned 16 x 16, as rows
    // out_stride floats apart, the first valid positions of each. With
    // ahead, each channel's line 32 positions on is fetched into L1.
    template <int R, int V>
    static void narrow_tile(float* out, int out_stride, const float* in, int in_stride, const float* w, int lanes,
                            int channels, const float* bias, int valid, const float* clamp, bool ahead) {
        __m512 acc[R][V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __m512 b = bias ? _mm512_loadu_ps(bias + 16 * v) : _mm512_setzero_ps();
#pragma GCC unroll 16
            for (int j = 0; j < R; ++j) acc[j][v] = b;
        }
        const auto sum = [&](const float* x, const float* wk) __attribute__((always_inline)) {
            __m512 wv[V];
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) wv[v] = _mm512_loadu_ps(wk + 16 * v);
#pragma GCC unroll 16
            for (int j = 0; j < R; ++j) {
                const __m512 xj = _mm512_set1_ps(x[j]);
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) acc[j][v] = _mm512_fmadd_ps(xj, wv[v], acc[j][v]);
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
            const __m512 lower = _mm512_set1_ps(clamp[0]), upper = _mm512_set1_ps(clamp[1]);
#pragma GCC unroll 16
            for (int j = 0; j < R; ++j)
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) acc[j][v] = _mm512_min_ps(_mm512_max_ps(acc[j][v], lower), upper);
        }
        const __mmask16 m = __mmask16(0xffffu >> (16 - valid));
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            // Row j holds position j's channels; turned, row c holds channel c's positions.
            __m512 r[16];
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) r[j] = j < R ? acc[j][v] : _mm512_setzero_ps();
            turn_16x16(r);
            float* o = out + size_t(16 * v) * out_stride;
            if (valid == 16) {
#pragma GCC unroll 16
                for (int c = 0; c < 16; ++c) _mm512_storeu_ps(o + size_t(c) * out_stride, r[c]);
            } else {
#pragma GCC unroll 16
                for (int c = 0; c < 16; ++c) _mm512_mask_storeu_ps(o + size_t(c) * out_stride, m, r[c]);
            }
        }
    }
    // The first valid of narrow_positions(lanes) positions of every output
    // channel (lanes of them).
    static void narrow_step(float* out, int out_stride, const float* in, int in_stride, const float* w, int lanes,
                            int channels, const float* bias, int valid, const float* clamp, bool ahead) {
        if (lanes == 16)
            return narrow_tile<16, 1>(out, out_stride, in, in_stride, w, lanes, channels, bias, valid, clamp, ahead);
        for (int v = 0; v < lanes; v += 32)
            narrow_tile<12, 2>(out + size_t(v) * out_stride, out_stride, in, in_stride, w + v, lanes, channels,
                               bias ? bias + v : nullptr, valid, clamp, ahead);
    }
    static void calc_1_groups(float* dst, const float* src, const float* w, int channels, int count) {
        pointwise_calc_1_groups(dst, src, w, channels, count);
    }
    // One position, 32 output channels a unit stored [input channel][32]:
    // the lanes of calc_1_groups (one chain an output channel, input
    // channels ascending), one stream a unit; the unit at dst1 (if any) side
    // by side, so that two streams are in flight.
    static void calc_1_units(float* dst0, const float* src0, const float* w0, float* dst1, const float* src1,
                             const float* w1, int channels) {
        __m512 a0 = _mm512_load_ps(dst0), a1 = _mm512_load_ps(dst0 + 16);
        if (!dst1) {
            for (int k = 0; k < channels; ++k, w0 += 32) {
                const __m512 s = _mm512_set1_ps(src0[k]);
                a0 = _mm512_fmadd_ps(s, _mm512_load_ps(w0), a0);
                a1 = _mm512_fmadd_ps(s, _mm512_load_ps(w0 + 16), a1);
            }
        } else {
            __m512 b0 = _mm512_load_ps(dst1), b1 = _mm512_load_ps(dst1 + 16);
            for (int k = 0; k < channels; ++k, w0 += 32, w1 += 32) {
                const __m512 s = _mm512_set1_ps(src0[k]), t = _mm512_set1_ps(src1[k]);
                a0 = _mm512_fmadd_ps(s, _mm512_load_ps(w0), a0);
                b0 = _mm512_fmadd_ps(t, _mm512_load_ps(w1), b0);
                a1 = _mm512_fmadd_ps(s, _mm512_load_ps(w0 + 16), a1);
                b1 = _mm512_fmadd_ps(t, _mm512_load_ps(w1 + 16), b1);
            }
            _mm512_store_ps(dst1, b0);
            _mm512_store_ps(dst1 + 16, b1);
        }
        _mm512_store_ps(dst0, a0);
        _mm512_store_ps(dst0 + 16, a1);
    }
};

template class PointwiseNDLogic<PointwiseCoreAVX512>;

TOVRA_POINTWISE_ND_CREATOR(avx512) {
    auto kernel = std::make_shared<PointwiseNDLogic<PointwiseCoreAVX512>>(std::move(instance), ndim, out_channels,
                                                                          in_channels);
    PanelProduct::Geometry g;
    g.out_per_group = int(out_channels);
    g.in_per_group = int(in_channels);
    kernel->attach_panel(PanelProduct::make(g));
    return kernel;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
