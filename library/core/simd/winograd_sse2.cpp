// SSE2 Winograd member: one 4-float vector holds a row of a transformed tile;
// products are a multiply and then an add. Layouts as in the portable member,
// per row r of a tile:
//   weights of pair k:  r * n * 8 + i * 8 + q * 4 + c  (q: even or odd)
//   input, four tiles:  r * n * 16 + i * 16 + 4 * t + c
//   input, two tiles:   r * n * 8 + i * 8 + 4 * t + c
// Border windows read through staging rows that hold zeros outside the image.
#include <emmintrin.h>

#include "core/simd/winograd_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

inline __m128 sign4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return _mm_castsi128_ps(_mm_setr_epi32(int(a), int(b), int(c), int(d)));
}

// (z0 - z2, z1 + z2, z2 - z1, z3 - z1).
inline __m128 horizontal(__m128 z) {
    return _mm_add_ps(z, _mm_xor_ps(_mm_shuffle_ps(z, z, 0x5A), sign4(0x80000000u, 0, 0x80000000u, 0x80000000u)));
}

// V of the tile whose four window rows start at rows[a] + offset; row r of V
// goes to dst + r * plane.
inline void transform_tile(float* dst, const float* const (&rows)[4], int offset, int64_t plane) {
    const __m128 d0 = _mm_loadu_ps(rows[0] + offset), d1 = _mm_loadu_ps(rows[1] + offset);
    const __m128 d2 = _mm_loadu_ps(rows[2] + offset), d3 = _mm_loadu_ps(rows[3] + offset);
    _mm_store_ps(dst, horizontal(_mm_sub_ps(d0, d2)));
    _mm_store_ps(dst + plane, horizontal(_mm_add_ps(d1, d2)));
    _mm_store_ps(dst + 2 * plane, horizontal(_mm_sub_ps(d2, d1)));
    _mm_store_ps(dst + 3 * plane, horizontal(_mm_sub_ps(d3, d1)));
}

// Row pointers of a window of `cols` columns at (y, x): the input rows
// themselves where the columns lie inside, else staging rows with zeros
// outside the image (and a zero row for rows outside).
struct Window {
    alignas(16) float staging[4][12];
    alignas(16) float zeros[12] = {};
    const float* rows[4];

    void set(const float* src, int cols, int in_h, int in_w, int y, int x, int row_stride, bool columns_inside) {
        for (int a = 0; a < 4; ++a) {
            const float* row = src + int64_t(a) * row_stride;
            if (y + a < 0 || y + a >= in_h) {
                rows[a] = zeros;
            } else if (columns_inside) {
                rows[a] = row;
            } else {
                const int lead = std::min(std::max(-x, 0), cols);
                const int end = std::max(0, std::min(cols, in_w - x));
                for (int b = 0; b < cols; ++b) staging[a][b] = b >= lead && b < end ? row[b] : 0.0f;
                rows[a] = staging[a];
            }
        }
    }
};

// (X0 + X1 + X2, X1 - X2 + X3, Z0 + Z1 + Z2, Z1 - Z2 + Z3): two tiles' output
// row from their combined rows X and Z, as (X0 + X2) + X1 and (X1 + X3) - X2.
inline __m128 columns(__m128 X, __m128 Z) {
    const __m128 lo = _mm_movelh_ps(X, Z), hi = _mm_movehl_ps(Z, X);
    const __m128 t = _mm_add_ps(lo, hi);
    const __m128 mid = _mm_shuffle_ps(X, Z, _MM_SHUFFLE(2, 1, 2, 1));
    return _mm_add_ps(t, _mm_xor_ps(mid, sign4(0, 0x80000000u, 0, 0x80000000u)));
}

// Row sums of one tile over the four planes: top and bottom rows of A^T M.
inline void rows_of(const __m128 (&M)[4], __m128& top, __m128& bottom) {
    top = _mm_add_ps(_mm_add_ps(M[0], M[1]), M[2]);
    bottom = _mm_add_ps(_mm_sub_ps(M[1], M[2]), M[3]);
}

inline void add_to(float* acc, __m128 v) { _mm_store_ps(acc, _mm_add_ps(_mm_load_ps(acc), v)); }

}  // namespace

struct WinogradCoreSSE2 {
    static int64_t weight_row(int n, int l, int i, int r) { return int64_t(l / 2) * n * 32 + (l % 2) * 4 + i * 8 + int64_t(r) * n * 8; }

    static void convert_weight(float* dst, const float* src, int out, int in, int oc_block, int ic_block,
                               int oc_block_count, int ic_block_count) {
        for_each_weight_block_kernel(dst, src, out, in, oc_block, ic_block, oc_block_count, ic_block_count,
                                     [](float* block, int n, int l, int i, const float* g) {
                                         float U[16];
                                         winograd_weight_transform(g, U);
                                         float* at = block + int64_t(l / 2) * n * 32 + (l % 2) * 4 + i * 8;
                                         for (int r = 0; r < 4; ++r)
                                             _mm_store_ps(at + int64_t(r) * n * 8, _mm_loadu_ps(U + 4 * r));
                                     });
    }

    static void convert_src_h2w8(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        const bool cols_inside = x >= 0 && x + 10 < in_w;
        const int64_t plane = int64_t(count) * 16;
        Window w;
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 16) {
            w.set(src, 10, in_h, in_w, y, x, row_stride, cols_inside);
            for (int t = 0; t < 4; ++t) transform_tile(dst + 4 * t, w.rows, 2 * t, plane);
        }
    }

    static void convert_src_h2w4(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        const bool cols_inside = x >= 0 && x + 6 < in_w;
        const int64_t plane = int64_t(count) * 8;
        Window w;
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 8) {
            w.set(src, 6, in_h, in_w, y, x, row_stride, cols_inside);
            transform_tile(dst, w.rows, 0, plane);
            transform_tile(dst + 4, w.rows, 2, plane);
        }
    }

    static void convert_src_pack2(float* dst, const float* src_a, const float* src_b, int count, int in_h, int in_w,
                                  int y_a, int x_a, int y_b, int x_b, int channel_stride, int row_stride) {
        const int64_t plane = int64_t(count) * 8;
        Window a, b;
        for (int i = 0; i < count; ++i, src_a += channel_stride, src_b += channel_stride, dst += 8) {
            a.set(src_a, 4, in_h, in_w, y_a, x_a, row_stride, false);
            b.set(src_b, 4, in_h, in_w, y_b, x_b, row_stride, false);
            transform_tile(dst, a.rows, 0, plane);
            transform_tile(dst + 4, b.rows, 0, plane);
        }
    }

    // Copies the valid rows x cols of a 2x8 output block into accumulators.
    static void load_h2w8(float* dst, const float* src, int count, int rows, int cols, int channel_stride,
                          int row_stride) {
        for (int k = 0; k < count; ++k, src += channel_stride, dst += 16) {
            if (cols == 8) {
                for (int r = 0; r < rows; ++r) {
                    _mm_store_ps(dst + 8 * r, _mm_loadu_ps(src + int64_t(r) * row_stride));
                    _mm_store_ps(dst + 8 * r + 4, _mm_loadu_ps(src + int64_t(r) * row_stride + 4));
                }
            } else {
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) dst[8 * r + c] = src[int64_t(r) * row_stride + c];
            }
        }
    }

    // Q channels (2: a pair, 1: the even half) over TILES tiles: per plane one
    // loop over the input channels, then the output transform.
    template <int Q, int TILES>
    static void calc(float* acc, const float* v, const float* u, int count) {
        constexpr int v_step = 4 * TILES, W = 2 * TILES;
        const int64_t v_plane = int64_t(count) * v_step, u_plane = int64_t(count) * 8;
        __m128 M[Q][TILES][4];
        for (int r = 0; r < 4; ++r) {
            __m128 s[Q][TILES];
            for (int q = 0; q < Q; ++q)
                for (int t = 0; t < TILES; ++t) s[q][t] = _mm_setzero_ps();
            const float* vr = v + r * v_plane;
            const float* ur = u + r * u_plane;
            for (int i = 0; i < count; ++i) {
                __m128 x[TILES];
                for (int t = 0; t < TILES; ++t) x[t] = _mm_load_ps(vr + int64_t(i) * v_step + 4 * t);
                for (int q = 0; q < Q; ++q) {
                    const __m128 w = _mm_load_ps(ur + int64_t(i) * 8 + 4 * q);
                    for (int t = 0; t < TILES; ++t) s[q][t] = _mm_add_ps(s[q][t], _mm_mul_ps(x[t], w));
                }
            }
            for (int q = 0; q < Q; ++q)
                for (int t = 0; t < TILES; ++t) M[q][t][r] = s[q][t];
        }
        for (int q = 0; q < Q; ++q) {
            float* a = acc + q * 2 * W;
            for (int t = 0; t < TILES; t += 2) {
                __m128 top_x, bottom_x, top_z, bottom_z;
                rows_of(M[q][t], top_x, bottom_x);
                rows_of(M[q][t + 1], top_z, bottom_z);
                add_to(a + 2 * t, columns(top_x, top_z));
                add_to(a + W + 2 * t, columns(bottom_x, bottom_z));
            }
        }
    }

    static void calc_core_z2blk4(float* acc, const float* v, const float* u, int count) {
        calc<2, 4>(acc, v, u, count);
    }

    static void products_blk4(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_core_z2blk4(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc<1, 4>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }
    static void products_blk2(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc<2, 2>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc<1, 2>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }

    // One channel, U row by row: V times U per plane, then the same output
    // transform.
    template <int TILES>
    static void depthwise(float* acc, const float* v, const float* u) {
        constexpr int v_plane = 4 * TILES, W = 2 * TILES;
        __m128 M[TILES][4];
        for (int r = 0; r < 4; ++r) {
            const __m128 w = _mm_load_ps(u + 4 * r);
            for (int t = 0; t < TILES; ++t) M[t][r] = _mm_mul_ps(_mm_load_ps(v + r * v_plane + 4 * t), w);
        }
        for (int t = 0; t < TILES; t += 2) {
            __m128 top_x, bottom_x, top_z, bottom_z;
            rows_of(M[t], top_x, bottom_x);
            rows_of(M[t + 1], top_z, bottom_z);
            add_to(acc + 2 * t, columns(top_x, top_z));
            add_to(acc + W + 2 * t, columns(bottom_x, bottom_z));
        }
    }
    static void depthwise_blk4(float* acc, const float* v, const float* u) { depthwise<4>(acc, v, u); }
    static void depthwise_blk2(float* acc, const float* v, const float* u) { depthwise<2>(acc, v, u); }
};

template class WinogradLogic<WinogradCoreSSE2>;

TOVRA_WINOGRAD_CREATOR(sse2) {
    return WinogradLogic<WinogradCoreSSE2>::create(std::move(instance), pad_top, pad_left, group, out_channels,
                                                   in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
