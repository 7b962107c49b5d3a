// AVX-512 large-kernel member: two 16-lane accumulators per output channel,
// one per pair of output rows (lanes 0-7 the upper row, 8-15 the lower),
// fused multiply-adds in the AVX2 member's order. For each kernel row the
// pair registers hold the two block rows that row meets, so no product of a
// block row outside a window enters a sum, whatever that row holds: the
// AVX2 member's values for every input. Eight output channels share each
// pair of loaded block rows. Where the input rows are as long as the output
// rows it runs the flat form instead (large_kernel_logic.h), the same terms
// in the same order: 4x8 tiles compute 1440 positions for the 1225 of a
// 35x35 plane, runs of 48 compute 1248 (1 thread, kernel bench,
// Inception-v3's 5x5 48 -> 64: 1238 -> 1027 us).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "core/simd/large_kernel_walk.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

struct RowCopyAVX512 {
    // Whole groups of 4; a last partial group read under a mask (nothing past
    // the window is read) with its excess lanes 0.
    static void copy_row(float* dst, const float* src, int count) {
        int j = 0;
        for (; j + 4 <= count; j += 4) _mm_store_ps(dst + j, _mm_loadu_ps(src + j));
        if (j < count) _mm_store_ps(dst + j, _mm_maskz_loadu_ps(__mmask8((1u << (count - j)) - 1), src + j));
    }
};

// Rows 0-1 of OC channels in one accumulator each, rows 2-3 in another: for
// kernel row ky the pair registers hold block rows ky and ky + 1 (ky + 2 and
// ky + 3) and meet the weight of ky, broadcast once per channel.
template <int OC>
void calc_pairs_by_row(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w, int pitch,
                       int block_channel_size, int in_channels) {
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    __m512 upper[OC], lower[OC];
    const float* w[OC];
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
        upper[o] = lower[o] = _mm512_setzero_ps();
        w[o] = weights + o * per_channel;
    }
    for (int i = 0; i < in_channels; ++i) {
        const float* channel = block + size_t(i) * block_channel_size;
        for (int kx = 0; kx < kernel_w; ++kx) {
            const float* col = channel + kx;
            for (int ky = 0; ky < kernel_h; ++ky, col += pitch) {
                const __m512 rows01 =
                    _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(col)), _mm256_loadu_ps(col + pitch), 1);
                const __m512 rows23 = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(col + 2 * pitch)),
                                                         _mm256_loadu_ps(col + 3 * pitch), 1);
#pragma GCC unroll 8
                for (int o = 0; o < OC; ++o) {
                    const __m512 wv = _mm512_set1_ps(w[o][ky]);
                    upper[o] = _mm512_fmadd_ps(rows01, wv, upper[o]);
                    lower[o] = _mm512_fmadd_ps(rows23, wv, lower[o]);
                }
            }
#pragma GCC unroll 8
            for (int o = 0; o < OC; ++o) w[o] += kernel_h;
        }
    }
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
        _mm512_store_ps(tile + 32 * o, upper[o]);
        _mm512_store_ps(tile + 32 * o + 16, lower[o]);
    }
}

// Input channels ahead of the flat form's sums that fetch the lines they
// read: in the network the layer before leaves them in other cores
// (Inception-v3's 5x5 48 -> 64 on 35x35, three layers, per-layer medians,
// us: 8 threads 667.5 -> 579.5 at 2; 1, 2, 4, 8 ahead 552, 546, 560, 565.5;
// 1 thread 2954.5 -> 2866.5).
constexpr int kFlatAhead = 2;

// The flat form's sums of OC channels over V vectors of positions from q0:
// for window element (ky, kx) vector v reads the input run at q0 + 16 v +
// (ky - pad_top) * width + kx - pad_left (`in` is the first window element's,
// v = 0), its lanes masked by masks[(kx * kernel_h + ky) * V + v]. The same
// terms in the same order as calc_pairs_by_row, the bias added after, into
// tile[(v * kFlatChannels + o) * 16].
template <int V, int OC>
void flat_sums(float* tile, const float* in, int64_t in_channel, const uint16_t* masks, const float* weights,
               const float* bias, int kernel_h, int kernel_w, int width, int in_channels) {
    constexpr int kChannels = LargeKernelCommon::kFlatChannels;
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    __m512 acc[OC][V];
    const float* w[OC];
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[o][v] = _mm512_setzero_ps();
        w[o] = weights + o * per_channel;
    }
    // The input lines the tile reads in one channel.
    const int span = 16 * V + (kernel_h - 1) * width + kernel_w - 1;
    for (int i = 0; i < in_channels; ++i, in += in_channel) {
        if (i + kFlatAhead < in_channels)
            for (int j = 0; j < span; j += 16)
                Util::prefetch_t0(in + kFlatAhead * in_channel + j);
        const uint16_t* m = masks;
        for (int kx = 0; kx < kernel_w; ++kx) {
            const float* run = in + kx;
            for (int ky = 0; ky < kernel_h; ++ky, run += width, m += V) {
                __m512 x[V];
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) x[v] = _mm512_maskz_loadu_ps(__mmask16(m[v]), run + 16 * v);
#pragma GCC unroll 8
                for (int o = 0; o < OC; ++o) {
                    const __m512 wv = _mm512_set1_ps(w[o][ky]);
#pragma GCC unroll 3
                    for (int v = 0; v < V; ++v) acc[o][v] = _mm512_fmadd_ps(x[v], wv, acc[o][v]);
                }
            }
#pragma GCC unroll 8
            for (int o = 0; o < OC; ++o) w[o] += kernel_h;
        }
    }
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
        const __m512 b = bias ? _mm512_set1_ps(bias[o]) : _mm512_setzero_ps();
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v)
            _mm512_store_ps(tile + (v * kChannels + o) * 16, bias ? _mm512_add_ps(acc[o][v], b) : acc[o][v]);
    }
}

// Channels of a block by 8, 4 and 1.
template <int V>
void flat_block(float* tile, const float* in, int64_t in_channel, const uint16_t* masks, const float* weights,
                const float* bias, int kernel_h, int kernel_w, int width, int in_channels, int channels) {
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    if (channels == 8)
        return flat_sums<V, 8>(tile, in, in_channel, masks, weights, bias, kernel_h, kernel_w, width, in_channels);
    int o = 0;
    for (; o + 4 <= channels; o += 4)
        flat_sums<V, 4>(tile + 16 * o, in, in_channel, masks, weights + o * per_channel, bias ? bias + o : nullptr,
                        kernel_h, kernel_w, width, in_channels);
    for (; o < channels; ++o)
        flat_sums<V, 1>(tile + 16 * o, in, in_channel, masks, weights + o * per_channel, bias ? bias + o : nullptr,
                        kernel_h, kernel_w, width, in_channels);
}

}  // namespace

struct LargeKernelAVX512 {
    static constexpr bool kFlatForm = true;
    static void pick_src_block(float* block, const float* src, int in_h, int in_w, int y, int x, int channels,
                               int kernel_h, int kernel_w, int pitch, int row_stride, int channel_stride) {
        large_kernel_pick<RowCopyAVX512>(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch,
                                         row_stride, channel_stride);
    }
    static void calc_h4w8(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w,
                          int pitch, int block_channel_size, int in_channels, int out_channels) {
        const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
        int o = 0;
        for (; o + 8 <= out_channels; o += 8)
            calc_pairs_by_row<8>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                                 block_channel_size, in_channels);
        for (; o + 4 <= out_channels; o += 4)
            calc_pairs_by_row<4>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                          block_channel_size, in_channels);
        for (; o < out_channels; ++o)
            calc_pairs_by_row<1>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                          block_channel_size, in_channels);
    }
    // 16 lanes at a time.
    static void add_bias_h4w8(float* tile, const float* bias, int out_channels) {
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            const __m512 b = _mm512_set1_ps(bias[o]);
            _mm512_store_ps(tile, _mm512_add_ps(_mm512_load_ps(tile), b));
            _mm512_store_ps(tile + 16, _mm512_add_ps(_mm512_load_ps(tile + 16), b));
        }
    }
    static void store_h4w8(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                           int channel_stride) {
        const __mmask8 mask = __mmask8((1u << cols) - 1);
        for (int o = 0; o < out_channels; ++o, tile += 32)
            for (int r = 0; r < rows; ++r)
                _mm256_mask_storeu_ps(dst + ptrdiff_t(o) * channel_stride + ptrdiff_t(r) * row_stride, mask,
                                      _mm256_load_ps(tile + 8 * r));
    }
};

// Each unit's masks: a lane reads where its position lies in the plane and
// its window element in the input.
template <>
void LargeKernelLogic<LargeKernelAVX512>::flat_walk(int job_index) {
    const Job::PARAM& range = job.params[size_t(job_index)];
    if (range.begin >= range.end) return;
    const Geometry& g = geometry;
    const int plane = g.out_h * g.out_w;
    const int width = g.out_w;
    float* tile = ranges_scratch + int64_t(job_index) * range_floats;
    uint16_t* masks = reinterpret_cast<uint16_t*>(tile + kFlatTile * kFlatChannels);
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    const float* in_data = in_tensor->data.get();
    float* out_data = out_tensor->data.get();
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i zero = _mm512_setzero_si512(), in_h = _mm512_set1_epi32(g.in_h), in_w = _mm512_set1_epi32(g.in_w);
    int masked = -1;
    for (int unit = range.begin; unit < range.end; ++unit) {
        const int n = unit / (flat_blocks * flat_tiles);
        const int block = unit % flat_blocks;
        const int t = unit / flat_blocks % flat_tiles;
        const int q0 = t * kFlatTile;
        const int vectors = std::min(kFlatVectors, (plane - q0 + 15) / 16);
        if (t != masked) {
            for (int v = 0; v < vectors; ++v) {
                const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(q0 + 16 * v), lane);
                const __mmask16 inside = _mm512_cmplt_epi32_mask(q, _mm512_set1_epi32(plane));
                alignas(64) int32_t ys[16], xs[16];
                int y = (q0 + 16 * v) / width, x = (q0 + 16 * v) % width;
                for (int j = 0; j < 16; ++j) {
                    ys[j] = y;
                    xs[j] = x;
                    if (++x == width) {
                        x = 0;
                        ++y;
                    }
                }
                const __m512i y0 = _mm512_sub_epi32(_mm512_load_si512(ys), _mm512_set1_epi32(pad_top));
                const __m512i x0 = _mm512_sub_epi32(_mm512_load_si512(xs), _mm512_set1_epi32(pad_left));
                for (int ky = 0; ky < kernel_h; ++ky) {
                    const __m512i r = _mm512_add_epi32(y0, _mm512_set1_epi32(ky));
                    const __mmask16 rows =
                        inside & _mm512_cmpge_epi32_mask(r, zero) & _mm512_cmplt_epi32_mask(r, in_h);
                    for (int kx = 0; kx < kernel_w; ++kx) {
                        const __m512i c = _mm512_add_epi32(x0, _mm512_set1_epi32(kx));
                        masks[(kx * kernel_h + ky) * vectors + v] =
                            uint16_t(rows & _mm512_cmpge_epi32_mask(c, zero) & _mm512_cmplt_epi32_mask(c, in_w));
                    }
                }
            }
            masked = t;
        }
        const int o0 = block * kFlatChannels;
        const int channels = std::min(kFlatChannels, out_channels - o0);
        const float* in = in_data + size_t(n) * g.in_image + (q0 - ptrdiff_t(pad_top) * g.in_w - pad_left);
        const float* w = weights.get() + o0 * per_channel;
        const float* b = bias ? bias.get() + o0 : nullptr;
        if (vectors == 3)
            flat_block<3>(tile, in, g.in_channel, masks, w, b, kernel_h, kernel_w, width, in_channels, channels);
        else if (vectors == 2)
            flat_block<2>(tile, in, g.in_channel, masks, w, b, kernel_h, kernel_w, width, in_channels, channels);
        else
            flat_block<1>(tile, in, g.in_channel, masks, w, b, kernel_h, kernel_w, width, in_channels, channels);
        for (int v = 0; v < vectors; ++v) {
            float* sums = tile + v * kFlatChannels * 16;
            const int q = q0 + 16 * v;
            if (activation_pos)
                activation_pos->run_elem16(sums, channels, n, o0, q / width, q % width, width);
            else if (activation_normal)
                activation_normal->run(sums, 16 * channels);
            const __mmask16 mask = plane - q >= 16 ? __mmask16(0xffff) : __mmask16((1u << (plane - q)) - 1);
            float* dst = out_data + size_t(n) * g.out_image + size_t(o0) * g.out_channel + q;
            for (int o = 0; o < channels; ++o)
                _mm512_mask_storeu_ps(dst + size_t(o) * g.out_channel, mask, _mm512_load_ps(sums + 16 * o));
        }
    }
}

template class LargeKernelLogic<LargeKernelAVX512>;

TOVRA_LARGE_KERNEL_CREATOR(avx512) {
    return LargeKernelLogic<LargeKernelAVX512>::create(std::move(instance), kernel_h, kernel_w, pad_top, pad_left,
                                                       out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
