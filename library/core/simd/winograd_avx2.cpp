// AVX2 Winograd member: one 8-float vector holds half a transformed tile
// (rows 0-1 or rows 2-3, lane 4r + c), and the products are fused
// multiply-adds. Layouts (n input channels in the block, h the half):
//   weights of pair k:  h * n * 16 + i * 16 + q * 8 + lane  (q: even or odd)
//   input, four tiles:  h * n * 32 + i * 32 + t * 8 + lane
//   input, two tiles:   h * n * 16 + i * 16 + t * 8 + lane
// One group of 8 or more output channels runs on the panel product instead
// (winograd_panel.h).
#include <immintrin.h>

#include "core/simd/winograd_avx_rows.h"
#include "core/simd/winograd_logic.h"
#include "core/simd/winograd_panel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Lanes whose column x + first + lane lies in [0, in_w).
inline __m256i column_mask8(int x, int in_w) {
    const __m256i col = _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_and_si256(_mm256_cmpgt_epi32(col, _mm256_set1_epi32(-1)),
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(in_w), col));
}

inline __m128i column_mask4(int x, int in_w) {
    const __m128i col = _mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, 1, 2, 3));
    return _mm_and_si128(_mm_cmpgt_epi32(col, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(_mm_set1_epi32(in_w), col));
}

// (z0 - z2, z1 + z2, z2 - z1, z3 - z1) in each group of four lanes.
inline __m256 horizontal(__m256 z) {
    const __m256 sign = _mm256_castsi256_ps(
        _mm256_setr_epi32(int(0x80000000u), 0, int(0x80000000u), int(0x80000000u), int(0x80000000u), 0,
                          int(0x80000000u), int(0x80000000u)));
    return _mm256_add_ps(z, _mm256_xor_ps(_mm256_permute_ps(z, 0x5A), sign));
}

// B^T d B of the four rows d (each two groups of four columns): H[r] holds
// row r of the transformed tile in each group.
inline void transform(const __m256 (&d)[4], __m256 (&H)[4]) {
    H[0] = horizontal(_mm256_sub_ps(d[0], d[2]));
    H[1] = horizontal(_mm256_add_ps(d[1], d[2]));
    H[2] = horizontal(_mm256_sub_ps(d[2], d[1]));
    H[3] = horizontal(_mm256_sub_ps(d[3], d[1]));
}

// Stores the halves of the two tiles in H's low and high groups.
inline void store_halves(const __m256 (&H)[4], float* low_tile, float* high_tile, int64_t half) {
    _mm256_store_ps(low_tile, _mm256_permute2f128_ps(H[0], H[1], 0x20));
    _mm256_store_ps(high_tile, _mm256_permute2f128_ps(H[0], H[1], 0x31));
    _mm256_store_ps(low_tile + half, _mm256_permute2f128_ps(H[2], H[3], 0x20));
    _mm256_store_ps(high_tile + half, _mm256_permute2f128_ps(H[2], H[3], 0x31));
}

// A^T M A of one tile from its two half sums: lanes 0-1 output row 0, lanes
// 4-5 row 1.
inline __m256 output_transform(__m256 upper, __m256 lower) {
    const __m128 m0 = _mm256_castps256_ps128(upper), m1 = _mm256_extractf128_ps(upper, 1);
    const __m128 m2 = _mm256_castps256_ps128(lower), m3 = _mm256_extractf128_ps(lower, 1);
    const __m128 r0 = _mm_add_ps(_mm_add_ps(m0, m1), m2);
    const __m128 r1 = _mm_add_ps(_mm_sub_ps(m1, m2), m3);
    const __m256 R = _mm256_insertf128_ps(_mm256_castps128_ps256(r0), r1, 1);
    const __m256 sign = _mm256_castsi256_ps(_mm256_setr_epi32(0, int(0x80000000u), 0, 0, 0, int(0x80000000u), 0, 0));
    // (c0 + c1) + c2 and (c1 - c2) + c3.
    const __m256 t = _mm256_add_ps(R, _mm256_xor_ps(_mm256_permute_ps(R, 0xE9), sign));
    return _mm256_add_ps(t, _mm256_permute_ps(R, 0xEE));
}

// Two tiles' results as one 8-float block: row 0 columns 0-3, row 1 columns
// 0-3 (tile a columns 0-1, tile b columns 2-3).
inline __m256 join(__m256 a, __m256 b) { return _mm256_shuffle_ps(a, b, 0x44); }

}  // namespace

struct WinogradCoreAVX2 {
    static int64_t weight_row(int n, int l, int i, int r) { return int64_t(l / 2) * n * 32 + (l % 2) * 8 + i * 16 + int64_t(r / 2) * n * 16 + (r % 2) * 4; }

    static void convert_weight(float* dst, const float* src, int out, int in, int oc_block, int ic_block,
                               int oc_block_count, int ic_block_count) {
        for_each_weight_block_kernel(dst, src, out, in, oc_block, ic_block, oc_block_count, ic_block_count,
                                     [](float* block, int n, int l, int i, const float* g) {
                                         alignas(32) float U[16];
                                         winograd_weight_transform(g, U);
                                         float* at = block + int64_t(l / 2) * n * 32 + (l % 2) * 8 + i * 16;
                                         _mm256_store_ps(at, _mm256_load_ps(U));
                                         _mm256_store_ps(at + int64_t(n) * 16, _mm256_load_ps(U + 8));
                                     });
    }

    static void convert_src_h2w8(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        const bool inside = x >= 0 && x + 10 <= in_w && y >= 0 && y + 4 <= in_h;
        const bool a_inside = x >= 0 && x + 8 <= in_w, b_inside = x + 2 >= 0 && x + 10 <= in_w;
        const __m256i mask_a = column_mask8(x, in_w), mask_b = column_mask8(x + 2, in_w);
        const int64_t half = int64_t(count) * 32;
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 32) {
            __m256 A[4], B[4];
            for (int a = 0; a < 4; ++a) {
                const float* row = src + int64_t(a) * row_stride;
                if (inside) {
                    A[a] = _mm256_loadu_ps(row);
                    B[a] = _mm256_loadu_ps(row + 2);
                } else if (y + a < 0 || y + a >= in_h) {
                    A[a] = B[a] = _mm256_setzero_ps();
                } else {
                    A[a] = a_inside ? _mm256_loadu_ps(row) : _mm256_maskload_ps(row, mask_a);
                    B[a] = b_inside ? _mm256_loadu_ps(row + 2) : _mm256_maskload_ps(row + 2, mask_b);
                }
            }
            __m256 H[4];
            transform(A, H);
            store_halves(H, dst, dst + 16, half);
            transform(B, H);
            store_halves(H, dst + 8, dst + 24, half);
        }
    }

    static void convert_src_h2w4(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        const bool inside = x >= 0 && x + 8 <= in_w && y >= 0 && y + 4 <= in_h;
        const __m256i mask = column_mask8(x, in_w);
        const int64_t half = int64_t(count) * 16;
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 16) {
            __m256 d[4];
            load_two_tile_rows(d, src, inside, y, in_h, row_stride,
                               [mask](const float* row) { return _mm256_maskload_ps(row, mask); });
            __m256 H[4];
            transform(d, H);
            store_halves(H, dst, dst + 8, half);
        }
    }

    static void convert_src_pack2(float* dst, const float* src_a, const float* src_b, int count, int in_h, int in_w,
                                  int y_a, int x_a, int y_b, int x_b, int channel_stride, int row_stride) {
        const __m128i mask_a = column_mask4(x_a, in_w), mask_b = column_mask4(x_b, in_w);
        const int64_t half = int64_t(count) * 16;
        for (int i = 0; i < count; ++i, src_a += channel_stride, src_b += channel_stride, dst += 16) {
            __m256 d[4];
            load_wrapped_pair_rows(
                d, src_a, src_b, y_a, y_b, in_h, row_stride,
                [mask_a](const float* row) { return _mm_maskload_ps(row, mask_a); },
                [mask_b](const float* row) { return _mm_maskload_ps(row, mask_b); });
            __m256 H[4];
            transform(d, H);
            store_halves(H, dst, dst + 8, half);
        }
    }

    // Four tiles of Q channels (Q = 2: a pair, 1: the even half alone): sums
    // per half in increasing input-channel order, then the output transform,
    // added to the rows of 8 accumulators (16 per channel).
    template <int Q>
    static void calc_blk4(float* acc, const float* v, const float* u, int n_ic) {
        __m256 sum[2][Q][4];
        for (int h = 0; h < 2; ++h) {
            const float* vh = v + int64_t(h) * n_ic * 32;
            const float* uh = u + int64_t(h) * n_ic * 16;
            __m256 s[Q][4];
            for (int q = 0; q < Q; ++q)
                for (int t = 0; t < 4; ++t) s[q][t] = _mm256_setzero_ps();
            for (int i = 0; i < n_ic; ++i) {
                const __m256 v0 = _mm256_load_ps(vh + i * 32), v1 = _mm256_load_ps(vh + i * 32 + 8);
                const __m256 v2 = _mm256_load_ps(vh + i * 32 + 16), v3 = _mm256_load_ps(vh + i * 32 + 24);
                for (int q = 0; q < Q; ++q) {
                    const __m256 w = _mm256_load_ps(uh + i * 16 + q * 8);
                    s[q][0] = _mm256_fmadd_ps(v0, w, s[q][0]);
                    s[q][1] = _mm256_fmadd_ps(v1, w, s[q][1]);
                    s[q][2] = _mm256_fmadd_ps(v2, w, s[q][2]);
                    s[q][3] = _mm256_fmadd_ps(v3, w, s[q][3]);
                }
            }
            for (int q = 0; q < Q; ++q)
                for (int t = 0; t < 4; ++t) sum[h][q][t] = s[q][t];
        }
        for (int q = 0; q < Q; ++q) {
            const __m256 q01 = join(output_transform(sum[0][q][0], sum[1][q][0]),
                                    output_transform(sum[0][q][1], sum[1][q][1]));
            const __m256 q23 = join(output_transform(sum[0][q][2], sum[1][q][2]),
                                    output_transform(sum[0][q][3], sum[1][q][3]));
            float* a = acc + q * 16;
            _mm256_store_ps(a, _mm256_add_ps(_mm256_load_ps(a), _mm256_permute2f128_ps(q01, q23, 0x20)));
            _mm256_store_ps(a + 8, _mm256_add_ps(_mm256_load_ps(a + 8), _mm256_permute2f128_ps(q01, q23, 0x31)));
        }
    }

    // Two tiles (a two-tile or wrapped step) of Q channels of a pair; 8
    // accumulators per channel.
    template <int Q>
    static void calc_blk2(float* acc, const float* v, const float* u, int n_ic) {
        __m256 sum[2][Q][2];
        for (int h = 0; h < 2; ++h) {
            const float* vh = v + int64_t(h) * n_ic * 16;
            const float* uh = u + int64_t(h) * n_ic * 16;
            __m256 s[Q][2];
            for (int q = 0; q < Q; ++q) s[q][0] = s[q][1] = _mm256_setzero_ps();
            for (int i = 0; i < n_ic; ++i) {
                const __m256 v0 = _mm256_load_ps(vh + i * 16), v1 = _mm256_load_ps(vh + i * 16 + 8);
                for (int q = 0; q < Q; ++q) {
                    const __m256 w = _mm256_load_ps(uh + int64_t(i) * 16 + q * 8);
                    s[q][0] = _mm256_fmadd_ps(v0, w, s[q][0]);
                    s[q][1] = _mm256_fmadd_ps(v1, w, s[q][1]);
                }
            }
            for (int q = 0; q < Q; ++q) sum[h][q][0] = s[q][0], sum[h][q][1] = s[q][1];
        }
        for (int q = 0; q < Q; ++q) {
            float* a = acc + q * 8;
            const __m256 y = join(output_transform(sum[0][q][0], sum[1][q][0]),
                                  output_transform(sum[0][q][1], sum[1][q][1]));
            _mm256_store_ps(a, _mm256_add_ps(_mm256_load_ps(a), y));
        }
    }

    static void calc_blk2_normal(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_blk2<2>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_blk2<1>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }

    static void products_blk4(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_blk4<2>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_blk4<1>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }
    static void products_blk2(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        calc_blk2_normal(acc, v, u, n_oc, n_ic);
    }

    // One channel: u is its U row by row, so its halves lie 8 floats apart.
    static void depthwise_blk4(float* acc, const float* v, const float* u) {
        const __m256 w0 = _mm256_load_ps(u), w1 = _mm256_load_ps(u + 8);
        __m256 y[4];
        for (int t = 0; t < 4; ++t)
            y[t] = output_transform(_mm256_mul_ps(_mm256_load_ps(v + t * 8), w0),
                                    _mm256_mul_ps(_mm256_load_ps(v + 32 + t * 8), w1));
        const __m256 q01 = join(y[0], y[1]), q23 = join(y[2], y[3]);
        _mm256_store_ps(acc, _mm256_add_ps(_mm256_load_ps(acc), _mm256_permute2f128_ps(q01, q23, 0x20)));
        _mm256_store_ps(acc + 8, _mm256_add_ps(_mm256_load_ps(acc + 8), _mm256_permute2f128_ps(q01, q23, 0x31)));
    }
    static void depthwise_blk2(float* acc, const float* v, const float* u) {
        const __m256 w0 = _mm256_load_ps(u), w1 = _mm256_load_ps(u + 8);
        const __m256 y0 = output_transform(_mm256_mul_ps(_mm256_load_ps(v), w0), _mm256_mul_ps(_mm256_load_ps(v + 16), w1));
        const __m256 y1 =
            output_transform(_mm256_mul_ps(_mm256_load_ps(v + 8), w0), _mm256_mul_ps(_mm256_load_ps(v + 24), w1));
        _mm256_store_ps(acc, _mm256_add_ps(_mm256_load_ps(acc), join(y0, y1)));
    }
};

template class WinogradLogic<WinogradCoreAVX2>;

TOVRA_WINOGRAD_CREATOR(avx2) {
    auto kernel = WinogradLogic<WinogradCoreAVX2>::create(std::move(instance), pad_top, pad_left, group,
                                                          out_channels, in_channels);
    const PanelKernel::Geometry g = winograd_panel_geometry(pad_top, pad_left, group, out_channels, in_channels);
    static_cast<WinogradLogic<WinogradCoreAVX2>&>(*kernel).attach_panel(make_winograd_panel_avx2(g));
    return kernel;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
