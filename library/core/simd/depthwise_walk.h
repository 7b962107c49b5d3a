// The plane walk and the tiles of the depthwise kernels, written once over the
// member's Core class. Only the member files include this, each instantiating
// it for its own Core.
//
// A tile is two output rows of 8 (h2w8) or 4 (h2w4) columns. Its values are
// 8-lane vectors of the Core: an h2w8 tile is two of them (one per row), an
// h2w4 tile one (lanes 0-3 row 0, lanes 4-7 row 1). Every lane follows the
// member's order of additions on its own, so how many lanes a register holds
// does not change a bit.
//
// A Core supplies the vector type V and
//   kOrder                     which order of additions the member has
//   zero(), load(p)            8 consecutive floats (unaligned)
//   even(p)                    p[0], p[2], ..., p[14]
//   gather(p, step)            p[0], p[step], ..., p[7 * step]
//   madd(x, w, acc)            acc + x * w: fused, or rounded product then sum
//   mul(x, w), add(a, b)
//   store(p, v)                8 floats to 32-byte aligned p
//   load_h2w4(row0, row1, first, last, step)  lanes 0-3 from row0 and 4-7 from
//                              row1 (a null row gives zeros) at j * step, only
//                              for first <= j < last, 0 elsewhere
//   add_bias(tile, b, count), store_row(dst, tile_row, cols)
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "core/simd/depthwise_logic.h"
#include "core/simd/depthwise_rows.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

enum class DepthwiseOrder { Portable, SSE2, AVX2, AVX512 };

// The edge steps of the members without masked loads, picking lanes one
// float at a time; Core supplies load(p) of 8 floats.
template <class Core>
struct DepthwiseScalarEdges {
    static auto gather(const float* p, int step) {
        alignas(32) float lanes[8];
        for (int j = 0; j < 8; ++j) lanes[j] = p[j * step];
        return Core::load(lanes);
    }
    static auto load_h2w4(const float* row0, const float* row1, int first, int last, int step) {
        alignas(32) float lanes[8] = {};
        for (int j = first; j < last; ++j) {
            if (row0) lanes[j] = row0[j * step];
            if (row1) lanes[4 + j] = row1[j * step];
        }
        return Core::load(lanes);
    }
    static void add_bias(float* tile, float b, int count) {
        for (int i = 0; i < count; ++i) tile[i] += b;
    }
    static void store_row(float* dst, const float* row, int cols) {
        for (int j = 0; j < cols; ++j) dst[j] = row[j];
    }
};

namespace depthwise_detail {

// One output row (or a packed pair of half rows) of the 3x3 stride-2 path
// from x[ky][kx]: the inputs of kernel row ky and column kx.
template <class Core>
typename Core::V k3s2d1_value(const typename Core::V (&x)[3][3], const float* w, bool packed, bool both_body) {
    using V = typename Core::V;
    switch (Core::kOrder) {
        case DepthwiseOrder::Portable:
        case DepthwiseOrder::SSE2: {
            if (Core::kOrder == DepthwiseOrder::SSE2 && packed) {
                // One partial sum per kernel column over rows 0, 2, 1.
                V s[3];
                for (int kx = 0; kx < 3; ++kx) {
                    s[kx] = Core::madd(x[0][kx], w[kx], Core::zero());
                    s[kx] = Core::madd(x[2][kx], w[6 + kx], s[kx]);
                    s[kx] = Core::madd(x[1][kx], w[3 + kx], s[kx]);
                }
                return Core::add(Core::add(s[0], s[1]), s[2]);
            }
            const bool in_order = Core::kOrder == DepthwiseOrder::Portable && both_body;
            const int rows[3] = {0, in_order ? 1 : 2, in_order ? 2 : 1};
            V s = Core::zero();
            for (int i = 0; i < 3; ++i)
                for (int kx = 0; kx < 3; ++kx) s = Core::madd(x[rows[i]][kx], w[3 * rows[i] + kx], s);
            return s;
        }
        case DepthwiseOrder::AVX512:
            if (packed) {
                const V a = Core::madd(x[1][0], w[3], Core::mul(x[0][0], w[0]));
                const V b = Core::madd(x[1][1], w[4], Core::mul(x[2][0], w[6]));
                const V c = Core::madd(x[1][2], w[5], Core::mul(x[0][2], w[2]));
                return Core::add(Core::add(c, Core::add(Core::mul(x[0][1], w[1]), a)),
                                 Core::add(Core::mul(x[2][2], w[8]), Core::add(Core::mul(x[2][1], w[7]), b)));
            }
            // The same column sums as AVX2, added as (0 + 2) + 1.
            [[fallthrough]];
        case DepthwiseOrder::AVX2:
        default: {
            V s[3];
            for (int kx = 0; kx < 3; ++kx)
                s[kx] = Core::madd(x[1][kx], w[3 + kx], Core::madd(x[2][kx], w[6 + kx], Core::mul(x[0][kx], w[kx])));
            if (Core::kOrder == DepthwiseOrder::AVX512) return Core::add(Core::add(s[0], s[2]), s[1]);
            return Core::add(Core::add(s[0], s[1]), s[2]);
        }
    }
}

}  // namespace depthwise_detail

template <class Core, class WORK_DATA>
void DepthwiseLogic<Core, WORK_DATA>::proc_work_unit(int index) {
    using V = typename Core::V;
    const Job::PARAM& range = job.params[size_t(index)];
    if (range.begin >= range.end) return;
    const int Hin = int(input_shape.get(-2)), Win = int(input_shape.get(-1));
    const int Hout = int(output_shape.get(-2)), Wout = int(output_shape.get(-1));
    const int C = int(output_shape.get(-3));
    const ptrdiff_t in_plane = input_shape.getStride(-3), in_batch = input_shape.getStride(-4);
    const ptrdiff_t out_plane = output_shape.getStride(-3), out_batch = output_shape.getStride(-4);
    const int in_pitch = int(input_shape.getStride(-2)), out_pitch = int(output_shape.getStride(-2));
    const int kh = int(kernel_h), kw = int(kernel_w), sh = int(stride_h), sw = int(stride_w);
    const int dh = int(dilation_h), dw = int(dilation_w), pt = int(pad_top), pl = int(pad_left);
    const int P = weight_pitch();

    int n = range.begin / C, c = range.begin % C;

    if constexpr (depthwise_detail::has_rows<Core>::value) {
        // The per-position activation is given whole tiles: it keeps the walk.
        if (!activation_pos && (flat.vectors > 0 || size_t(index) < plane_scratch.size())) {
            DepthwisePlane plane{nullptr, nullptr, nullptr, nullptr, Hin, Win, in_pitch, Hout, Wout, out_pitch,
                                 kh, kw, sh, sw, dh, dw, pt, pl, k3s2d1};
            plane.fetch = fetch_ahead;
            plane.keep = fetch_keeps;
            plane.fetch_out = job.params.size() == 1;
            plane.last_read = job.params.size() == 1;
            // The activation runs over groups of finished planes of one image
            // while they are still in the first-level cache.
            // Planes read in place take it in their blocks instead.
            const ActivationNormal* activation = activation_normal.get();
            if (activation && depthwise_stores_clamp<typename Core::Rows>(plane, flat.vectors > 0) &&
                activation->clamp_bounds(plane.lower, plane.upper)) {
                plane.clamps = true;
                activation = nullptr;
            } else if (activation && activation->register_form() != RegisterForm::kNone &&
                       depthwise_stores_form<typename Core::Rows>(plane, flat.vectors > 0)) {
                plane.form = activation->register_form();
                activation = nullptr;
            } else if (depthwise_in_place<typename Core::Rows>(plane)) {
                plane.activation = activation;
                activation = nullptr;
            }
            const ptrdiff_t plane_floats = ptrdiff_t(Hout) * Wout;
            const bool dense_out = out_pitch == Wout && out_plane == plane_floats;
            // A chain takes each group of finished planes as one tile.
            const OutputTiles* tiles = output_tiles;
            const ptrdiff_t group_floats = activation ? kDepthwiseActivationFloats : kDepthwiseTileFloats;
            const int group = activation || tiles
                                  ? int(std::max<ptrdiff_t>(1, group_floats / std::max<ptrdiff_t>(1, plane_floats)))
                                  : C;
            // On the pool, planes under 64 positions that nothing reads
            // again here go past the caches on the member of 8 lanes: the
            // 1x1 after reads them on every core, and the next inference's
            // stores waited on the lines those cores held (8 threads, in the
            // network, per-layer medians of 40 rounds in turn in one
            // process, both orders, us: MNASNet-1.0's 5x5 of 1152 channels
            // on 7x7 44 -> 29 and 47.5 -> 29.5, the 1x1 after it even;
            // MobileNetV2's 3x3 of 960 on 7x7 36.5 -> 26).
            plane.stream = Core::Rows::N == 8 && job.params.size() > 1 && plane_floats < 64 && !activation && !tiles;
            struct StoreFence {
                bool on;
                ~StoreFence() {
                    if (on) depthwise_rows_detail::depthwise_store_fence();
                }
            } fence{plane.stream};
            for (int u = range.begin; u < range.end;) {
                plane.src = input->data.get() + n * in_batch + c * in_plane;
                plane.dst = output->data.get() + n * out_batch + c * out_plane;
                plane.weights = weight_buf.get() + ptrdiff_t(c) * P;
                plane.bias = bias_buf ? bias_buf.get() + c : nullptr;
                const int count = std::min({range.end - u, C - c, group});
                // The flat, two-row and deinterleaved forms take the group's planes
                // at once.
                if (flat.vectors > 0) {
                    depthwise_planes_flat<typename Core::Rows>(plane, count, in_plane, out_plane, P, flat);
                } else if (!depthwise_planes_in_pairs<typename Core::Rows>(plane, count, in_plane, out_plane, P) &&
                           !depthwise_planes_deinterleaved<typename Core::Rows>(plane, count, in_plane, out_plane,
                                                                               P)) {
                    DepthwisePlane one = plane;
                    for (int j = 0; j < count; ++j) {
                        one.src = plane.src + j * in_plane;
                        one.dst = plane.dst + j * out_plane;
                        one.weights = plane.weights + j * P;
                        one.bias = plane.bias ? plane.bias + j : nullptr;
                        depthwise_plane<typename Core::Rows>(one, plane_scratch[size_t(index)].get());
                    }
                }
                if (activation) {
                    if (dense_out)
                        depthwise_activate(*activation, plane.dst, Hout * count, Wout, Wout);
                    else
                        for (int j = 0; j < count; ++j)
                            depthwise_activate(*activation, plane.dst + j * out_plane, Hout, Wout, out_pitch);
                }
                if (tiles) {
                    const size_t first = size_t(plane.dst - output->data.get());
                    if (dense_out)
                        tiles->tile(first, 1, size_t(count * plane_floats), size_t(count * plane_floats));
                    else
                        for (int j = 0; j < count; ++j)
                            tiles->tile(first + size_t(j * out_plane), size_t(Hout), size_t(Wout), size_t(out_pitch));
                }
                u += count;
                c += count;
                if (c == C) {
                    c = 0;
                    ++n;
                }
            }
            return;
        }
    }

    alignas(64) float tile[16];

    // Input row y of the plane, null outside.
    auto row_at = [&](const float* plane, int y) -> const float* {
        return y >= 0 && y < Hin ? plane + ptrdiff_t(y) * in_pitch : nullptr;
    };
    // The lanes j (of 4) whose column x + j * step lies inside [0, Win).
    auto first_lane = [&](int x, int step) {
        int j = 0;
        while (j < 4 && x + j * step < 0) ++j;
        return j;
    };
    auto last_lane = [&](int x, int step) {
        int j = 4;
        while (j > 0 && x + (j - 1) * step >= Win) --j;
        return j;
    };

    for (int u = range.begin; u < range.end; ++u) {
        const float* src = input->data.get() + n * in_batch + c * in_plane;
        float* dst = output->data.get() + n * out_batch + c * out_plane;
        const float* w = weight_buf.get() + ptrdiff_t(c) * P;
        const float* b = bias_buf ? bias_buf.get() + c : nullptr;

        for (int oy = 0; oy < Hout; oy += 2) {
            const int y0 = oy * sh - pt;
            const int rows = Hout - oy < 2 ? Hout - oy : 2;
            const bool k3_vertical_edge = y0 < 0 || y0 + 5 > Hin;
            for (int ox = 0; ox < Wout;) {
                const int x0 = ox * sw - pl;
                const bool wide = x0 >= 0 && x0 + kw * dw + 7 * sw <= Win;
                const int width = wide ? 8 : 4;
                const int cols = Wout - ox < width ? Wout - ox : width;
                V value[2];
                if (k3s2d1) {
                    V x[5][3];
                    if (wide) {
                        for (int i = 0; i < 5; ++i) {
                            const int y = y0 + i;
                            const bool inside = !k3_vertical_edge || (y >= 0 && y < Hin);
                            for (int kx = 0; kx < 3; ++kx)
                                x[i][kx] = inside ? Core::even(src + ptrdiff_t(y) * in_pitch + x0 + kx) : Core::zero();
                        }
                        for (int r = 0; r < 2; ++r) {
                            const V rows3[3][3] = {{x[2 * r][0], x[2 * r][1], x[2 * r][2]},
                                                   {x[2 * r + 1][0], x[2 * r + 1][1], x[2 * r + 1][2]},
                                                   {x[2 * r + 2][0], x[2 * r + 2][1], x[2 * r + 2][2]}};
                            value[r] = depthwise_detail::k3s2d1_value<Core>(rows3, w, false, !k3_vertical_edge);
                        }
                    } else {
                        // Lanes 0-3: output row 0 from input rows y0 + ky;
                        // lanes 4-7: row 1 from y0 + 2 + ky.
                        V xs[3][3];
                        for (int ky = 0; ky < 3; ++ky) {
                            const float* row0 = row_at(src, y0 + ky);
                            const float* row1 = row_at(src, y0 + 2 + ky);
                            for (int kx = 0; kx < 3; ++kx) {
                                const int xs0 = x0 + kx;
                                xs[ky][kx] = Core::load_h2w4(row0 ? row0 + xs0 : nullptr, row1 ? row1 + xs0 : nullptr,
                                                             first_lane(xs0, 2), last_lane(xs0, 2), 2);
                            }
                        }
                        value[0] = depthwise_detail::k3s2d1_value<Core>(xs, w, true, false);
                    }
                } else {
                    const bool vertical_edge =
                        stride_one ? (y0 < 0 || y0 + kh * dh >= Hin) : (y0 < 0 || y0 + kh * dh + sh > Hin);
                    if (wide) {
                        value[0] = value[1] = Core::zero();
                        for (int ky = 0; ky < kh; ++ky) {
                            for (int kx = 0; kx < kw; ++kx) {
                                const float wt = w[ky * kw + kx];
                                for (int r = 0; r < 2; ++r) {
                                    const int y = y0 + r * sh + ky * dh;
                                    V x;
                                    if (vertical_edge && (y < 0 || y >= Hin)) {
                                        x = Core::zero();
                                    } else {
                                        const float* row = src + ptrdiff_t(y) * in_pitch + x0 + kx * dw;
                                        if (sw == 1) {
                                            x = Core::load(row);
                                        } else {
                                            x = Core::gather(row, sw);
                                        }
                                    }
                                    value[r] = Core::madd(x, wt, value[r]);
                                }
                            }
                        }
                    } else {
                        value[0] = Core::zero();
                        for (int ky = 0; ky < kh; ++ky) {
                            const float* row0 = row_at(src, y0 + ky * dh);
                            const float* row1 = row_at(src, y0 + sh + ky * dh);
                            for (int kx = 0; kx < kw; ++kx) {
                                const int xs0 = x0 + kx * dw;
                                const V x = Core::load_h2w4(row0 ? row0 + xs0 : nullptr, row1 ? row1 + xs0 : nullptr,
                                                            first_lane(xs0, sw), last_lane(xs0, sw), sw);
                                value[0] = Core::madd(x, w[ky * kw + kx], value[0]);
                            }
                        }
                    }
                }
                Core::store(tile, value[0]);
                if (wide) Core::store(tile + 8, value[1]);
                const int count = wide ? 16 : 8;
                if (b) Core::add_bias(tile, *b, count);
                if (activation_pos) {
                    if (wide)
                        activation_pos->run_h2w8(tile, 1, n, c, oy, ox);
                    else
                        activation_pos->run_h2w4(tile, 1, n, c, oy, ox);
                } else if (activation_normal) {
                    activation_normal->run(tile, count);
                }
                for (int r = 0; r < rows; ++r)
                    Core::store_row(dst + ptrdiff_t(oy + r) * out_pitch + ox, tile + r * width, cols);
                ox += width;
            }
        }
        if (++c == C) {
            c = 0;
            ++n;
        }
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
