// Portable Winograd member: scalar arithmetic, each product rounded and then
// added. Layouts, per plane r (row r of a transformed tile):
//   weights of pair k:  r * n * 8 + i * 8 + q * 4 + c  (q: even or odd channel)
//   input, four tiles:  r * n * 16 + i * 16 + 4 * j + c
//   input, two tiles:   r * n * 8 + i * 8 + 4 * j + c
#include "core/simd/winograd_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct WinogradCoreNOSIMD {
    static int64_t weight_row(int n, int l, int i, int r) { return int64_t(l / 2) * n * 32 + (l % 2) * 4 + int64_t(r) * n * 8 + i * 8; }

    static void convert_weight(float* dst, const float* src, int out, int in, int oc_block, int ic_block,
                               int oc_block_count, int ic_block_count) {
        for_each_weight_block_kernel(dst, src, out, in, oc_block, ic_block, oc_block_count, ic_block_count,
                                     [](float* block, int n, int l, int i, const float* g) {
                                         float U[16];
                                         winograd_weight_transform(g, U);
                                         float* pair = block + int64_t(l / 2) * n * 32 + (l % 2) * 4;
                                         for (int r = 0; r < 4; ++r)
                                             for (int c = 0; c < 4; ++c) pair[r * n * 8 + i * 8 + c] = U[4 * r + c];
                                     });
    }

    // V of tiles [0, tiles) of one channel from its 4 x (2 * tiles + 2) patch
    // at (y, x); tile j goes to dst + r * plane + 4 * j + c.
    static void transform_row_of_tiles(float* dst, const float* src, int tiles, int in_h, int in_w, int y, int x,
                                       int row_stride, int64_t plane) {
        float d[4][10];
        const int cols = 2 * tiles + 2;
        for (int a = 0; a < 4; ++a) {
            const bool row_in = y + a >= 0 && y + a < in_h;
            for (int b = 0; b < cols; ++b)
                d[a][b] = row_in && x + b >= 0 && x + b < in_w ? src[int64_t(a) * row_stride + b] : 0.0f;
        }
        float P[4][10];
        for (int b = 0; b < cols; ++b) {
            P[0][b] = d[0][b] - d[2][b];
            P[1][b] = d[1][b] + d[2][b];
            P[2][b] = d[2][b] - d[1][b];
            P[3][b] = d[3][b] - d[1][b];
        }
        for (int r = 0; r < 4; ++r)
            for (int j = 0; j < tiles; ++j) {
                const float* z = P[r] + 2 * j;
                float* o = dst + r * plane + 4 * j;
                o[0] = z[0] - z[2];
                o[1] = z[1] + z[2];
                o[2] = z[2] - z[1];
                o[3] = z[3] - z[1];
            }
    }

    static void convert_src_h2w8(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        for (int i = 0; i < count; ++i)
            transform_row_of_tiles(dst + i * 16, src + int64_t(i) * channel_stride, 4, in_h, in_w, y, x, row_stride,
                                   int64_t(count) * 16);
    }

    static void convert_src_h2w4(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        for (int i = 0; i < count; ++i)
            transform_row_of_tiles(dst + i * 8, src + int64_t(i) * channel_stride, 2, in_h, in_w, y, x, row_stride,
                                   int64_t(count) * 8);
    }

    static void convert_src_pack2(float* dst, const float* src_a, const float* src_b, int count, int in_h, int in_w,
                                  int y_a, int x_a, int y_b, int x_b, int channel_stride, int row_stride) {
        for (int i = 0; i < count; ++i) {
            const int64_t off = int64_t(i) * channel_stride;
            transform_row_of_tiles(dst + i * 8, src_a + off, 1, in_h, in_w, y_a, x_a, row_stride, int64_t(count) * 8);
            transform_row_of_tiles(dst + i * 8 + 4, src_b + off, 1, in_h, in_w, y_b, x_b, row_stride,
                                   int64_t(count) * 8);
        }
    }

    // Y = A^T M A of one tile's sums, added to its 2x2 accumulators (row 1
    // W floats after row 0).
    static void output_transform_add(const float (&M)[4][4], float* acc, int W) {
        float Z[2][4];
        for (int c = 0; c < 4; ++c) {
            Z[0][c] = M[0][c] + M[1][c] + M[2][c];
            Z[1][c] = M[1][c] - M[2][c] + M[3][c];
        }
        for (int k = 0; k < 2; ++k) {
            acc[k * W] += Z[k][0] + Z[k][1] + Z[k][2];
            acc[k * W + 1] += Z[k][1] - Z[k][2] + Z[k][3];
        }
    }

    // Channels 0..Q-1 of a pair (weights q * 4 apart, rows r * u_plane + i *
    // u_step) over TILES tiles (input rows r * v_plane + i * v_step).
    template <int Q, int TILES>
    static void calc_core(float* acc, const float* v, const float* u, int count, int u_step) {
        constexpr int W = 2 * TILES;
        constexpr int v_step = 4 * TILES;
        const int64_t v_plane = int64_t(count) * v_step, u_plane = int64_t(count) * u_step;
        for (int q = 0; q < Q; ++q)
            for (int j = 0; j < TILES; ++j) {
                float M[4][4];
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) {
                        float s = 0.0f;
                        const float* vp = v + r * v_plane + 4 * j + c;
                        const float* up = u + r * u_plane + q * 4 + c;
                        for (int i = 0; i < count; ++i) {
                            const float product = vp[i * v_step] * up[i * u_step];
                            s += product;
                        }
                        M[r][c] = s;
                    }
                output_transform_add(M, acc + q * 2 * W + 2 * j, W);
            }
    }

    static void calc_core_z2blk4(float* acc, const float* v, const float* u, int count) {
        calc_core<2, 4>(acc, v, u, count, 8);
    }
    static void calc_core_z2blk2(float* acc, const float* v, const float* u, int count) {
        calc_core<2, 2>(acc, v, u, count, 8);
    }
    // true: the even half of a pair block; false: a plain channel (rows
    // r * n * 4 + i * 4), the depthwise layout for n = 1.
    template <bool InPair>
    static void calc_core_z1blk4(float* acc, const float* v, const float* u, int count) {
        calc_core<1, 4>(acc, v, u, count, InPair ? 8 : 4);
    }
    template <bool InPair>
    static void calc_core_z1blk2(float* acc, const float* v, const float* u, int count) {
        calc_core<1, 2>(acc, v, u, count, InPair ? 8 : 4);
    }

    static void products_blk4(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_core_z2blk4(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_core_z1blk4<true>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }
    static void products_blk2(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_core_z2blk2(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_core_z1blk2<true>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }
    static void depthwise_blk4(float* acc, const float* v, const float* u) { calc_core_z1blk4<false>(acc, v, u, 1); }
    static void depthwise_blk2(float* acc, const float* v, const float* u) { calc_core_z1blk2<false>(acc, v, u, 1); }
};

template class WinogradLogic<WinogradCoreNOSIMD>;

TOVRA_WINOGRAD_CREATOR(nosimd) {
    return WinogradLogic<WinogradCoreNOSIMD>::create(std::move(instance), pad_top, pad_left, group, out_channels,
                                                     in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
