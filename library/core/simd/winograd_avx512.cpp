// AVX-512 Winograd member: one 16-float vector holds a whole transformed
// tile (lane 4r + c), and the products are fused multiply-adds. Layouts (n
// input channels in the block):
//   weights of pair k:  i * 32 + q * 16 + lane  (q: even or odd channel)
//   input, four tiles:  i * 64 + t * 16 + lane
//   input, two tiles:   i * 32 + t * 16 + lane
// Only AVX-512 F and VL instructions (and AVX2) are used.
#include <immintrin.h>

#include "core/simd/winograd_avx_rows.h"
#include "core/simd/winograd_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Lanes 0..lanes-1 whose column x + lane lies in [0, in_w).
inline unsigned column_mask(int x, int in_w, int lanes) {
    // lo is the first lane inside the row and hi one past the last. With x = -1, in_w = 5 and 8
    // lanes, lo = 1 and hi = 6, giving 0x3F & ~0x01 = 0x3E: lanes 1-5, columns 0-4.
    const int lo = std::max(0, -x), hi = std::min(lanes, in_w - x);
    // Catches a span wholly outside the row, and also keeps the shifts below defined: hi can be
    // negative and lo can exceed 31 when x is far out.
    if (hi <= lo) return 0;
    return ((1u << hi) - 1u) & ~((1u << lo) - 1u);
}

// Repeats one four-lane pattern over the whole register. XOR with 0x80000000 flips a float's sign
// and XOR with 0 leaves it, so one addition can add in some lanes and subtract in others.
inline __m512 sign_mask512(unsigned a, unsigned b, unsigned c, unsigned d) {
    return _mm512_castsi512_ps(_mm512_setr_epi32(int(a), int(b), int(c), int(d), int(a), int(b), int(c), int(d),
                                                 int(a), int(b), int(c), int(d), int(a), int(b), int(c), int(d)));
}

// (z0 - z2, z1 + z2, z2 - z1, z3 - z1) in each group of four lanes.
inline __m512 horizontal(__m512 z) {
    const __m512 sign = sign_mask512(0x80000000u, 0, 0x80000000u, 0x80000000u);
    // 0x5A picks lanes (2, 2, 1, 1) of each group; with the signs that adds (-z2, z2, -z1, -z1) to
    // z, so one shuffle and one addition do the whole row pass.
    return _mm512_add_ps(z, _mm512_xor_ps(_mm512_permute_ps(z, 0x5A), sign));
}

inline __m256 horizontal(__m256 z) {
    const __m256 sign = _mm256_castsi256_ps(
        _mm256_setr_epi32(int(0x80000000u), 0, int(0x80000000u), int(0x80000000u), int(0x80000000u), 0,
                          int(0x80000000u), int(0x80000000u)));
    return _mm256_add_ps(z, _mm256_xor_ps(_mm256_permute_ps(z, 0x5A), sign));
}

// Applies across rows the same combinations that horizontal applies across columns; the two
// together give B^T d B. The operations are template arguments so that both vector widths share
// the code. z must not alias d, because d[1] and d[2] are read again after z[1] and z[2] are
// written.
template <class V, V (*Add)(V, V), V (*Sub)(V, V)>
inline void vertical(const V (&d)[4], V (&z)[4]) {
    z[0] = Sub(d[0], d[2]);
    z[1] = Add(d[1], d[2]);
    z[2] = Sub(d[2], d[1]);
    z[3] = Sub(d[3], d[1]);
}

// The 4x4 transpose of 128-bit groups: out[r] holds group r of a, b, c, d.
inline void transpose_groups(__m512 a, __m512 b, __m512 c, __m512 d, __m512 (&out)[4]) {
    // 0x44 joins the low two groups of each operand and 0xEE the high two, so p = (a0, a1, b0,
    // b1). Then 0x88 takes the even groups, making out[0] = (a0, b0, c0, d0), and 0xDD the odd
    // ones.
    const __m512 p = _mm512_shuffle_f32x4(a, b, 0x44), q = _mm512_shuffle_f32x4(a, b, 0xEE);
    const __m512 r = _mm512_shuffle_f32x4(c, d, 0x44), s = _mm512_shuffle_f32x4(c, d, 0xEE);
    out[0] = _mm512_shuffle_f32x4(p, r, 0x88);
    out[1] = _mm512_shuffle_f32x4(p, r, 0xDD);
    out[2] = _mm512_shuffle_f32x4(q, s, 0x88);
    out[3] = _mm512_shuffle_f32x4(q, s, 0xDD);
}

// A^T M A of four tiles X0..X3: row vectors s0 = (r0 + r1) + r2 and s1 =
// (r1 - r2) + r3, then e0 = (c0 + c2) + c1 and e1 = (c1 + c3) - c2 in every
// group. Returns s0 and s1, each tile's two outputs in its group's lanes 0-1.
inline void output_transform(__m512 x0, __m512 x1, __m512 x2, __m512 x3, __m512& row0, __m512& row1) {
    __m512 R[4];
    // After this R[r] holds row r of all four tiles, so the row pass is plain whole-register
    // arithmetic.
    transpose_groups(x0, x1, x2, x3, R);
    const __m512 s0 = _mm512_add_ps(_mm512_add_ps(R[0], R[1]), R[2]);
    const __m512 s1 = _mm512_add_ps(_mm512_sub_ps(R[1], R[2]), R[3]);
    const __m512 sign = sign_mask512(0, 0x80000000u, 0, 0x80000000u);
    auto cols = [&](__m512 s) {
        // 0xEE brings c2 and c3 down to lanes 0-1 and 0x99 brings c1 and c2. A row (1, 2, 3, 4)
        // gives 1 + 3 + 2 = 6 and 2 + 4 - 3 = 3. Lanes 2-3 are left with meaningless sums that the
        // callers must drop.
        const __m512 t = _mm512_add_ps(s, _mm512_permute_ps(s, 0xEE));
        return _mm512_add_ps(t, _mm512_xor_ps(_mm512_permute_ps(s, 0x99), sign));
    };
    row0 = cols(s0);
    row1 = cols(s1);
}

// Four tiles of one channel: output row y (columns 0-7) then row y + 1.
inline __m512 four_tile_block(__m512 x0, __m512 x1, __m512 x2, __m512 x3) {
    __m512 r0, r1;
    output_transform(x0, x1, x2, x3, r0, r1);
    // Moves 64-bit pairs: the even indices are lanes 0-1 of each group, the useful outputs.
    // Indices from 8 up select from r1.
    const __m512i idx = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    return _mm512_castpd_ps(_mm512_permutex2var_pd(_mm512_castps_pd(r0), idx, _mm512_castps_pd(r1)));
}

// Two tiles of two channels (a0, a1 of the even one, b0, b1 of the odd one):
// the even channel's 2x4 block, then the odd one's.
inline __m512 two_tile_pair_block(__m512 a0, __m512 a1, __m512 b0, __m512 b1) {
    __m512 r0, r1;
    output_transform(a0, a1, b0, b1, r0, r1);
    // Takes pairs of groups 0-1 from both rows first, then those of groups 2-3, so each channel's
    // eight results fill one 256-bit half and can be stored alone.
    const __m512i idx = _mm512_setr_epi64(0, 2, 8, 10, 4, 6, 12, 14);
    return _mm512_castpd_ps(_mm512_permutex2var_pd(_mm512_castps_pd(r0), idx, _mm512_castps_pd(r1)));
}

// Each h holds one row of two tiles; high chooses which tile is gathered into 16 consecutive
// floats.
inline void store_tile_rows(float* tile, __m256 h0, __m256 h1, __m256 h2, __m256 h3, bool high) {
    auto part = [high](__m256 h) { return high ? _mm256_extractf128_ps(h, 1) : _mm256_castps256_ps128(h); };
    _mm_store_ps(tile, part(h0));
    _mm_store_ps(tile + 4, part(h1));
    _mm_store_ps(tile + 8, part(h2));
    _mm_store_ps(tile + 12, part(h3));
}

// The two tiles in d's low and high groups, transformed and stored whole.
inline void transform_two(const __m256 (&d)[4], float* dst) {
    __m256 z[4];
    vertical<__m256, _mm256_add_ps, _mm256_sub_ps>(d, z);
    const __m256 h0 = horizontal(z[0]), h1 = horizontal(z[1]), h2 = horizontal(z[2]), h3 = horizontal(z[3]);
    store_tile_rows(dst, h0, h1, h2, h3, false);
    store_tile_rows(dst + 16, h0, h1, h2, h3, true);
}

}  // namespace

// The AVX-512 steps that WinogradLogic is instantiated with: weights and input are brought into
// the transform domain, multiplied there, and the transformed results added to acc. The 512-bit
// loads and stores are the aligned kind, so weight, input and accumulator buffers must be 64-byte
// aligned.
struct WinogradCoreAVX512 {
    // Offset of row r of the transformed kernel for output l and input i. With n = 8, l = 3, i =
    // 2, r = 1 it is 256 + 16 + 64 + 4 = 340. It must agree with where convert_weight writes and
    // the product loops read.
    static int64_t weight_row(int n, int l, int i, int r) { return int64_t(l / 2) * n * 32 + (l % 2) * 16 + i * 32 + 4 * r; }

    static void convert_weight(float* dst, const float* src, int out, int in, int oc_block, int ic_block,
                               int oc_block_count, int ic_block_count) {
        for_each_weight_block_kernel(dst, src, out, in, oc_block, ic_block, oc_block_count, ic_block_count,
                                     [](float* block, int n, int l, int i, const float* g) {
                                         // A transformed kernel is one whole vector here, so it is
                                         // written straight into its slot without a temporary.
                                         winograd_weight_transform(
                                             g, block + int64_t(l / 2) * n * 32 + (l % 2) * 16 + i * 32);
                                     });
    }

    // Transforms four 4x4 tiles that start at columns x, x + 2, x + 4 and x + 6, overlapping by
    // two. src stands for position (y, x), which may lie outside the plane; whatever lies outside
    // counts as zero.
    static void convert_src_h2w8(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        // The last tile starts at x + 6 and is 4 wide, hence 10 columns. Near the right edge, x =
        // 14 with in_w = 20 gives mask_a = 0x3F and mask_b = 0x0F.
        const bool inside = x >= 0 && x + 10 <= in_w && y >= 0 && y + 4 <= in_h;
        const __mmask8 mask_a = __mmask8(column_mask(x, in_w, 8)), mask_b = __mmask8(column_mask(x + 2, in_w, 8));
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 64) {
            __m512 d[4];
            for (int a = 0; a < 4; ++a) {
                const float* row = src + int64_t(a) * row_stride;
                __m256 lo, hi;
                if (inside) {
                    // Columns x to x + 7 are tiles 0 and 2 side by side; the load two columns
                    // further on holds tiles 1 and 3.
                    lo = _mm256_loadu_ps(row);
                    hi = _mm256_loadu_ps(row + 2);
                } else if (y + a < 0 || y + a >= in_h) {
                    // A row above or below the plane must not be loaded at all, since the column
                    // masks know nothing of rows.
                    lo = hi = _mm256_setzero_ps();
                } else {
                    // Masked-out lanes become zero and their memory is not accessed, so the
                    // pointer may reach past the row's ends.
                    lo = _mm256_maskz_loadu_ps(mask_a, row);
                    hi = _mm256_maskz_loadu_ps(mask_b, row + 2);
                }
                // Groups: tiles 0, 2, 1, 3.
                d[a] = _mm512_castpd_ps(
                    _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
            }
            __m512 z[4];
            vertical<__m512, _mm512_add_ps, _mm512_sub_ps>(d, z);
            __m512 T[4];
            // Each argument holds one row of all four tiles; the transpose turns that into one
            // complete tile per register.
            transpose_groups(horizontal(z[0]), horizontal(z[1]), horizontal(z[2]), horizontal(z[3]), T);
            _mm512_store_ps(dst, T[0]);
            // Groups 1 and 2 carry tiles 2 and 1, so T[2] and T[1] swap places to store the tiles
            // in column order.
            _mm512_store_ps(dst + 16, T[2]);
            _mm512_store_ps(dst + 32, T[1]);
            _mm512_store_ps(dst + 48, T[3]);
        }
    }

    static void convert_src_h2w4(float* dst, const float* src, int count, int in_h, int in_w, int y, int x,
                                 int channel_stride, int row_stride) {
        // Asks that all 8 lanes covered by the mask be real columns; otherwise the masked load is
        // supplied for the rows.
        const bool inside = x >= 0 && x + 8 <= in_w && y >= 0 && y + 4 <= in_h;
        const __mmask8 mask = __mmask8(column_mask(x, in_w, 8));
        for (int i = 0; i < count; ++i, src += channel_stride, dst += 32) {
            __m256 d[4];
            load_two_tile_rows(d, src, inside, y, in_h, row_stride,
                               [mask](const float* row) { return _mm256_maskz_loadu_ps(mask, row); });
            transform_two(d, dst);
        }
    }

    // Joins two tiles from unrelated positions, each with its own row, column and 4-lane mask. The
    // result has the layout of convert_src_h2w4, so the same two-tile products serve both.
    static void convert_src_pack2(float* dst, const float* src_a, const float* src_b, int count, int in_h, int in_w,
                                  int y_a, int x_a, int y_b, int x_b, int channel_stride, int row_stride) {
        const __mmask8 mask_a = __mmask8(column_mask(x_a, in_w, 4)), mask_b = __mmask8(column_mask(x_b, in_w, 4));
        for (int i = 0; i < count; ++i, src_a += channel_stride, src_b += channel_stride, dst += 32) {
            __m256 d[4];
            load_wrapped_pair_rows(
                d, src_a, src_b, y_a, y_b, in_h, row_stride,
                [mask_a](const float* row) { return _mm_maskz_loadu_ps(mask_a, row); },
                [mask_b](const float* row) { return _mm_maskz_loadu_ps(mask_b, row); });
            transform_two(d, dst);
        }
    }

    // Four tiles of Q channels of a pair (Q = 1: the even slot alone).
    template <int Q>
    static void calc_blk4(float* acc, const float* v, const float* u, int n_ic) {
        // Sums stay in the transform domain over all input channels. The output transform is
        // linear, so running it once per output channel on the sum replaces one run per input
        // channel.
        __m512 s[Q][4];
        for (int q = 0; q < Q; ++q)
            for (int t = 0; t < 4; ++t) s[q][t] = _mm512_setzero_ps();
        for (int i = 0; i < n_ic; ++i) {
            const float* vi = v + int64_t(i) * 64;
            const __m512 v0 = _mm512_load_ps(vi), v1 = _mm512_load_ps(vi + 16);
            const __m512 v2 = _mm512_load_ps(vi + 32), v3 = _mm512_load_ps(vi + 48);
            for (int q = 0; q < Q; ++q) {
                const __m512 w = _mm512_load_ps(u + int64_t(i) * 32 + q * 16);
                s[q][0] = _mm512_fmadd_ps(v0, w, s[q][0]);
                s[q][1] = _mm512_fmadd_ps(v1, w, s[q][1]);
                s[q][2] = _mm512_fmadd_ps(v2, w, s[q][2]);
                s[q][3] = _mm512_fmadd_ps(v3, w, s[q][3]);
            }
        }
        for (int q = 0; q < Q; ++q) {
            float* a = acc + q * 16;
            // Adds to what acc already holds, so the caller must have initialised it; successive
            // calls accumulate.
            _mm512_store_ps(a, _mm512_add_ps(_mm512_load_ps(a), four_tile_block(s[q][0], s[q][1], s[q][2], s[q][3])));
        }
    }

    static void calc_blk4_normal(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        // Each pair of output channels owns n_ic * 32 weights. For n_oc = 5 the pairs start at k =
        // 0 and 2, and channel 4 runs alone on the even slots of the third pair.
        for (; k + 2 <= n_oc; k += 2) calc_blk4<2>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_blk4<1>(acc + 16 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }

    template <int Q>
    static void calc_blk2(float* acc, const float* v, const float* u, int n_ic) {
        // Sized for two channels whatever Q is: with Q = 1 the second row stays zero and merely
        // fills the unused half of two_tile_pair_block.
        __m512 s[2][2] = {{_mm512_setzero_ps(), _mm512_setzero_ps()}, {_mm512_setzero_ps(), _mm512_setzero_ps()}};
        for (int i = 0; i < n_ic; ++i) {
            const __m512 v0 = _mm512_load_ps(v + int64_t(i) * 32), v1 = _mm512_load_ps(v + int64_t(i) * 32 + 16);
            for (int q = 0; q < Q; ++q) {
                const __m512 w = _mm512_load_ps(u + int64_t(i) * 32 + q * 16);
                s[q][0] = _mm512_fmadd_ps(v0, w, s[q][0]);
                s[q][1] = _mm512_fmadd_ps(v1, w, s[q][1]);
            }
        }
        const __m512 y = two_tile_pair_block(s[0][0], s[0][1], s[1][0], s[1][1]);
        if (Q == 2) {
            _mm512_store_ps(acc, _mm512_add_ps(_mm512_load_ps(acc), y));
        } else {
            // A lone last channel owns only 8 accumulators, so a 16-float store would run past its
            // block.
            _mm256_store_ps(acc, _mm256_add_ps(_mm256_load_ps(acc), _mm512_castps512_ps256(y)));
        }
    }

    static void products_blk4(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        calc_blk4_normal(acc, v, u, n_oc, n_ic);
    }
    // Each channel takes 8 accumulators here against 16 for four tiles, while the weight offsets
    // are the same. Because k is even in every call, a pair's acc offset is a multiple of 16
    // floats, as the aligned store needs.
    static void products_blk2(float* acc, const float* v, const float* u, int n_oc, int n_ic) {
        int k = 0;
        for (; k + 2 <= n_oc; k += 2) calc_blk2<2>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
        if (k < n_oc) calc_blk2<1>(acc + 8 * k, v, u + int64_t(k / 2) * n_ic * 32, n_ic);
    }

    // Every output depends on a single input channel, so the one weight tile multiplies each of
    // the four input tiles directly and there is nothing to sum before the output transform.
    static void depthwise_blk4(float* acc, const float* v, const float* u) {
        const __m512 w = _mm512_load_ps(u);
        const __m512 y = four_tile_block(_mm512_mul_ps(_mm512_load_ps(v), w), _mm512_mul_ps(_mm512_load_ps(v + 16), w),
                                         _mm512_mul_ps(_mm512_load_ps(v + 32), w),
                                         _mm512_mul_ps(_mm512_load_ps(v + 48), w));
        _mm512_store_ps(acc, _mm512_add_ps(_mm512_load_ps(acc), y));
    }
    static void depthwise_blk2(float* acc, const float* v, const float* u) {
        const __m512 w = _mm512_load_ps(u);
        // Zeros stand in for the absent odd channel; only the low half, holding this channel's 2x4
        // block, is added to acc.
        const __m512 y = two_tile_pair_block(_mm512_mul_ps(_mm512_load_ps(v), w),
                                             _mm512_mul_ps(_mm512_load_ps(v + 16), w), _mm512_setzero_ps(),
                                             _mm512_setzero_ps());
        _mm256_store_ps(acc, _mm256_add_ps(_mm256_load_ps(acc), _mm512_castps512_ps256(y)));
    }
};

template class WinogradLogic<WinogradCoreAVX512>;

TOVRA_WINOGRAD_CREATOR(avx512) {
    auto kernel = WinogradLogic<WinogradCoreAVX512>::create(std::move(instance), pad_top, pad_left, group,
                                                            out_channels, in_channels);
    const PanelKernel::Geometry g = winograd_panel_geometry(pad_top, pad_left, group, out_channels, in_channels);
    // The cast is unchecked and relies on create having built this exact instantiation. The panel
    // gets its geometry from the same arguments as the kernel, and is attached before the kernel
    // is handed out.
    static_cast<WinogradLogic<WinogradCoreAVX512>&>(*kernel).attach_panel(PanelProduct::make_winograd(g));
    return kernel;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
