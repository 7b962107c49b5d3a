// The work-unit walk and the column builders of the im2col kernels, written
// once over the member's Core class. Only the member files include this, each
// instantiating it for its own Core, so every copy is compiled with the flags
// of its instruction set and none is shared between members.
//
// A Core supplies:
//   arrange_weights(packed, group, M, K)  its own order of the packed weights
//   arrange_columns(col, K)    its own order of a filled column block
//   copy8(dst, src)            8 consecutive floats
//   zero_rows(dst, rows)       rows of 8 zeros
//   calc_pack8(tile, col, weights, K, M)
//   add_bias(tile, bias, rows) tile row c += bias[c]
//   store_rows(dst, stride, tile, rows, valid)  the first valid lanes of each row
#pragma once

#include "core/simd/im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// ---- 2-D ----

template <class Core>
void Im2Col2DLogic<Core>::arrange_weights(float* packed) const {
    // The reordering has to stay inside each group, because proc_work_unit finds a group's weights
    // at gi * M4 * K floats.
    Core::arrange_weights(packed, group, out_channels_per_group, reduction());
}

// Fills K rows of 8 floats, ordered by channel, then ky, then kx; lane i of a row is that tap's
// input for output position x + i. src already points at (y0, x0), which may lie in the padding,
// so both tests come before the first read. The horizontal one goes first because its fallback
// also checks rows, while the vertical fallback does not check columns.
template <class Core>
void Im2Col2DLogic<Core>::im2col_s1_w8(float* col, const float* src, int H, int W, int y0, int x0, int row_stride,
                                       int channel_stride) const {
    // Counts a whole dilation step for the last tap, so it is exact for dilation 1 and a little
    // strict above it. With kernel_w 3 and dilation_w 2 the last read is at x0 + 11, yet x0 + 13
    // <= W is required; a block in between takes the checked path and gets the same values.
    if (x0 < 0 || x0 + dilation_w * kernel_w + 7 > W) {
        im2col_s1_w8_both_edge(col, src, H, W, y0, x0, row_stride, channel_stride);
        return;
    }
    if (y0 < 0 || y0 + dilation_h * kernel_h > H) {
        im2col_s1_w8_vrt_edge(col, src, H, y0, row_stride, channel_stride);
        return;
    }
    // With stride 1 the 8 lanes of a tap are neighbours in the input, so one copy8 serves them
    // all.
    for (int ci = 0; ci < in_channels_per_group; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * channel_stride;
        for (int ky = 0; ky < kernel_h; ++ky) {
            const float* row = channel + ptrdiff_t(ky) * dilation_h * row_stride;
            for (int kx = 0; kx < kernel_w; ++kx, col += 8) Core::copy8(col, row + kx * dilation_w);
        }
    }
}

// Precondition: all 8 lanes of every tap fit horizontally, which im2col_s1_w8 has tested. A row is
// therefore either copied whole or zeroed whole.
template <class Core>
void Im2Col2DLogic<Core>::im2col_s1_w8_vrt_edge(float* col, const float* src, int H, int y0, int row_stride,
                                                int channel_stride) const {
    for (int ci = 0; ci < in_channels_per_group; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * channel_stride;
        for (int ky = 0; ky < kernel_h; ++ky) {
            const int yi = y0 + ky * dilation_h;
            if (yi < 0 || yi >= H) {
                Core::zero_rows(col, kernel_w);
                // col has to move past the zeroed rows too, or every later tap would land in the
                // wrong place.
                col += 8 * kernel_w;
                continue;
            }
            const float* row = channel + ptrdiff_t(ky) * dilation_h * row_stride;
            for (int kx = 0; kx < kernel_w; ++kx, col += 8) Core::copy8(col, row + kx * dilation_w);
        }
    }
}

template <class Core>
void Im2Col2DLogic<Core>::im2col_s1_w8_both_edge(float* col, const float* src, int H, int W, int y0, int x0,
                                                 int row_stride, int channel_stride) const {
    for (int ci = 0; ci < in_channels_per_group; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * channel_stride;
        for (int ky = 0; ky < kernel_h; ++ky) {
            const int yi = y0 + ky * dilation_h;
            if (yi < 0 || yi >= H) {
                Core::zero_rows(col, kernel_w);
                col += 8 * kernel_w;
                continue;
            }
            const float* row = channel + ptrdiff_t(ky) * dilation_h * row_stride;
            for (int kx = 0; kx < kernel_w; ++kx, col += 8) {
                // row already includes x0, so reads are relative to the block while xi is the
                // absolute column for the test. With x0 = -2 and kx = 0, lanes 0 and 1 become zero
                // and lane 2 reads row[2], which is column 0.
                const int xs = x0 + kx * dilation_w;
                for (int i = 0; i < 8; ++i) {
                    const int xi = xs + i;
                    col[i] = xi >= 0 && xi < W ? row[kx * dilation_w + i] : 0.0f;
                }
            }
        }
    }
}

// Takes any stride: lanes lie stride_w apart in the input and are gathered one by one. The row
// order equals that of im2col_s1_w8, so the kernel needs no knowledge of which builder ran.
template <class Core>
void Im2Col2DLogic<Core>::im2col_universal_w8(float* col, const float* src, int H, int W, int y0, int x0,
                                              int row_stride, int channel_stride) const {
    // Tested once per block to pick the unchecked loops. With kernel 3, dilation 1, stride 2 and
    // x0 = 0, W has to be at least 3 + 14 = 17; the last lane of the last tap reads column 2 + 14
    // = 16.
    const bool inside_h = x0 >= 0 && x0 + dilation_w * kernel_w + 7 * stride_w <= W;
    const bool inside_v = y0 >= 0 && y0 + dilation_h * kernel_h <= H;
    for (int ci = 0; ci < in_channels_per_group; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * channel_stride;
        for (int ky = 0; ky < kernel_h; ++ky) {
            const int yi = y0 + ky * dilation_h;
            if (!inside_v && (yi < 0 || yi >= H)) {
                Core::zero_rows(col, kernel_w);
                col += 8 * kernel_w;
                continue;
            }
            const float* row = channel + ptrdiff_t(ky) * dilation_h * row_stride;
            for (int kx = 0; kx < kernel_w; ++kx, col += 8) {
                const float* tap = row + kx * dilation_w;
                if (inside_h) {
                    for (int i = 0; i < 8; ++i) col[i] = tap[i * stride_w];
                } else {
                    const int xs = x0 + kx * dilation_w;
                    for (int i = 0; i < 8; ++i) {
                        const int xi = xs + i * stride_w;
                        col[i] = xi >= 0 && xi < W ? tap[i * stride_w] : 0.0f;
                    }
                }
            }
        }
    }
}

// A unit is 8 neighbouring output positions of one row, for all M channels of one group. Ranges
// with disjoint units write disjoint outputs and work in separate scratch, so they can run side by
// side.
template <class Core>
void Im2Col2DLogic<Core>::proc_work_unit(int range) {
    const Job::PARAM& param = job.params[size_t(range)];
    const Geometry& g = geometry;
    const int K = reduction();
    const int M = out_channels_per_group;
    const int M4 = out_per_group4();
    const int C = in_channels_per_group;
    // This range's scratch: 8 * K floats of columns, then the tile of M rows of 8. range_floats
    // has to cover both, or ranges would overwrite each other.
    float* col = ranges_scratch + range * range_floats;
    float* tile = col + size_t(8) * K;
    const float* in_data = in_tensor->data.get();
    float* out_data = out_tensor->data.get();

    // Splits the unit index, block fastest, then y, group and image. With 3 blocks per row, out_h
    // 4 and 2 groups, unit 29 gives block 2, y 1, gi 0 and n 1.
    int rest = param.begin;
    int block = rest % blocks_per_row;
    rest /= blocks_per_row;
    int y = rest % g.out_h;
    rest /= g.out_h;
    int gi = rest % group;
    int n = rest / group;
    for (int u = param.begin; u < param.end; ++u) {
        const int x = 8 * block;
        // Input position of the first tap, negative in the leading padding: y = 0 with pad_top 1
        // gives -1. src then serves as an origin for offsets, and the column builders test
        // coordinates before they read.
        const int y0 = y * stride_h - pad_top;
        const int x0 = x * stride_w - pad_left;
        const float* src =
            in_data + ptrdiff_t(n) * g.in_image + ptrdiff_t(gi) * C * g.in_channel + ptrdiff_t(y0) * g.in_row + x0;
        if (stride_one)
            im2col_s1_w8(col, src, g.in_h, g.in_w, y0, x0, g.in_row, g.in_channel);
        else
            im2col_universal_w8(col, src, g.in_h, g.in_w, y0, x0, g.in_row, g.in_channel);
        Core::arrange_columns(col, K);
        // M4, the channel count per group in the packed buffers, steps through weights and bias,
        // while M steps through the output and the tile.
        Core::calc_pack8(tile, col, weights.get() + size_t(gi) * M4 * K, K, M);
        if (bias) Core::add_bias(tile, bias.get() + size_t(gi) * M4, M);
        // The activation that depends on position takes precedence and is told where the tile
        // sits. Either one runs over all 8 lanes, even in a partial block; store_rows drops the
        // surplus lanes afterwards.
        if (activation_pos)
            activation_pos->run_h1w8(tile, M, n, gi * M, y, x);
        else if (activation_normal)
            activation_normal->run(tile, 8 * M);
        // With out_w 21 and full_block_width 16, the blocks at x = 0 and 8 store 8 lanes and the
        // one at x = 16 stores 5. Storing 8 there would run past the end of the output row.
        const int valid = x < full_block_width ? 8 : g.out_w - full_block_width;
        float* dst =
            out_data + ptrdiff_t(n) * g.out_image + ptrdiff_t(gi) * M * g.out_channel + ptrdiff_t(y) * g.out_row + x;
        Core::store_rows(dst, g.out_channel, tile, M, valid);

        // Carries in the same order as the split above, so the divisions are done once per range
        // and not per unit.
        if (++block == blocks_per_row) {
            block = 0;
            if (++y == g.out_h) {
                y = 0;
                if (++gi == group) {
                    gi = 0;
                    ++n;
                }
            }
        }
    }
}

// ---- N-D ----

template <class Core>
void Im2ColNDLogic<Core>::arrange_weights(float* packed) const {
    Core::arrange_weights(packed, group, out_channels_per_group, reduction());
}

// in_start holds the first tap's input coordinate on each axis, and src has to include all of
// them, the last axis too. in_shape begins with batch and channel, so spatial axis a is found at a
// + 2.
template <class Core>
void Im2ColNDLogic<Core>::im2col_pack8(float* col, const float* src, int d, const int* in_start, int* tap_counter,
                                       const int* in_shape, const int* in_strides) const {
    bool body = true;
    for (int a = 0; a < d - 1 && body; ++a) {
        const DIM_PARAM& p = dim_params[size_t(a)];
        body = in_start[a] >= 0 && in_start[a] + p.dilation * p.kernel <= in_shape[a + 2];
    }
    const DIM_PARAM& last = dim_params[size_t(d - 1)];
    // The last axis also carries the 8 lanes, hence the extra 7 strides on top of the kernel's
    // reach.
    body = body && in_start[d - 1] >= 0 &&
           in_start[d - 1] + last.dilation * last.kernel + 7 * last.stride <= in_shape[d + 1];
    if (body)
        im2col_pack8_all_body(col, src, d, tap_counter, in_strides);
    else
        im2col_pack8_edge(col, src, d, in_start, tap_counter, in_shape, in_strides);
}

// Writes the channels of all groups into one block. The K rows of a group are therefore adjacent,
// which lets proc_work_unit address group g at g * K * 8.
template <class Core>
void Im2ColNDLogic<Core>::im2col_pack8_all_body(float* col, const float* src, int d, int* tap_counter,
                                                const int* in_strides) const {
    const DIM_PARAM& last = dim_params[size_t(d - 1)];
    // Combinations of outer taps: a 3x3x5 kernel has 45 / 5 = 9, each with a run of 5 last-axis
    // taps. With one spatial axis it is 1 and the counter loops do nothing.
    const int combinations = kernel_volume / last.kernel;
    const int channels = group * in_channels_per_group;
    for (int ci = 0; ci < channels; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * in_strides[1];
        for (int a = 0; a < d; ++a) tap_counter[a] = 0;
        for (int c = 0; c < combinations; ++c) {
            const float* row = channel;
            for (int a = 0; a < d - 1; ++a)
                row += ptrdiff_t(tap_counter[a]) * dim_params[size_t(a)].dilation * in_strides[a + 2];
            if (last.stride == 1) {
                for (int j = 0; j < last.kernel; ++j, col += 8) Core::copy8(col, row + j * last.dilation);
            } else {
                for (int j = 0; j < last.kernel; ++j, col += 8) {
                    const float* tap = row + j * last.dilation;
                    for (int p = 0; p < 8; ++p) col[p] = tap[p * last.stride];
                }
            }
            for (int a = d - 2; a >= 0; --a) {
                if (++tap_counter[a] < dim_params[size_t(a)].kernel) break;
                tap_counter[a] = 0;
            }
        }
    }
}

// Keeps the row order of im2col_pack8_all_body but tests coordinates: an outer tap in the padding
// zeroes its whole run of last-axis taps, otherwise each lane is tested by itself.
template <class Core>
void Im2ColNDLogic<Core>::im2col_pack8_edge(float* col, const float* src, int d, const int* in_start, int* tap_counter,
                                            const int* in_shape, const int* in_strides) const {
    const DIM_PARAM& last = dim_params[size_t(d - 1)];
    const int combinations = kernel_volume / last.kernel;
    const int channels = group * in_channels_per_group;
    const int extent = in_shape[d + 1];
    for (int ci = 0; ci < channels; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * in_strides[1];
        for (int a = 0; a < d; ++a) tap_counter[a] = 0;
        for (int c = 0; c < combinations; ++c) {
            const float* row = channel;
            bool inside = true;
            for (int a = 0; a < d - 1; ++a) {
                const DIM_PARAM& p = dim_params[size_t(a)];
                const int at = in_start[a] + tap_counter[a] * p.dilation;
                // The break leaves row partly advanced, so row must not be used for a combination
                // that is outside.
                if (at < 0 || at >= in_shape[a + 2]) {
                    inside = false;
                    break;
                }
                row += ptrdiff_t(tap_counter[a]) * p.dilation * in_strides[a + 2];
            }
            if (!inside) {
                Core::zero_rows(col, last.kernel);
                col += 8 * last.kernel;
            } else {
                for (int j = 0; j < last.kernel; ++j, col += 8) {
                    const int xs = in_start[d - 1] + j * last.dilation;
                    const float* tap = row + j * last.dilation;
                    for (int p = 0; p < 8; ++p) {
                        const int x = xs + p * last.stride;
                        col[p] = x >= 0 && x < extent ? tap[p * last.stride] : 0.0f;
                    }
                }
            }
            for (int a = d - 2; a >= 0; --a) {
                if (++tap_counter[a] < dim_params[size_t(a)].kernel) break;
                tap_counter[a] = 0;
            }
        }
    }
}

// Steps the outer axes' tap counters through the box, last outer axis
// fastest; false after the last combination.
inline bool next_box_combination(int d, int* tap_counter, const int* first, const int* count) {
    // A wrapping axis returns to first[a], not to 0. With d = 3, first {1, 0} and count {2, 2} the
    // steps are (1,0), (1,1), (2,0), (2,1), then false with the counters back at (1,0). With d = 1
    // it returns false at once.
    for (int a = d - 2; a >= 0; --a) {
        if (++tap_counter[a] < first[a] + count[a]) return true;
        tap_counter[a] = first[a];
    }
    return false;
}

// Builds columns for a box of taps, count[a] of them from first[a] on each axis, and leaves out
// the rest. Unlike im2col_pack8, src must not include the last axis' start, since row[x] uses the
// absolute coordinate. The row order has to match the order in which gather_tap_weights copies.
template <class Core>
void Im2ColNDLogic<Core>::im2col_pack8_taps(float* col, const float* src, int d, const int* in_start,
                                            int* tap_counter, const int* in_shape, const int* in_strides,
                                            const int* first, const int* count) const {
    const DIM_PARAM& last = dim_params[size_t(d - 1)];
    const int channels = group * in_channels_per_group;
    const int64_t extent = in_shape[d + 1];
    // An empty outer axis has to leave here, because the do loop runs its body once before it
    // looks at any count. An empty last axis needs no test: the j loop then writes nothing.
    for (int a = 0; a < d - 1; ++a)
        if (count[a] == 0) return;
    for (int ci = 0; ci < channels; ++ci) {
        const float* channel = src + ptrdiff_t(ci) * in_strides[1];
        for (int a = 0; a < d - 1; ++a) tap_counter[a] = first[a];
        do {
            // Every outer tap of the box lies inside the input.
            const float* row = channel;
            for (int a = 0; a < d - 1; ++a)
                row += ptrdiff_t(tap_counter[a]) * dim_params[size_t(a)].dilation * in_strides[a + 2];
            for (int j = first[d - 1]; j < first[d - 1] + count[d - 1]; ++j, col += 8) {
                // Computed in 64 bits so that a large dilation or stride cannot wrap and pass the
                // range test below.
                const int64_t xs = int64_t(in_start[d - 1]) + int64_t(j) * last.dilation;
                for (int p = 0; p < 8; ++p) {
                    const int64_t x = xs + int64_t(p) * last.stride;
                    col[p] = x >= 0 && x < extent ? row[x] : 0.0f;
                }
            }
        } while (next_box_combination(d, tap_counter, first, count));
    }
}

// Copies the weights of the box's taps out of plain_weights, which holds blocks of 4 output
// channels ordered by input channel, then tap, then the 4 channels, and gives the result this
// Core's order.
template <class Core>
void Im2ColNDLogic<Core>::gather_tap_weights(float* packed, int d, int* tap_counter, const int* first,
                                             const int* count) const {
    const int K = reduction();
    int box = 1;
    for (int a = 0; a < d; ++a) box *= count[a];
    const int Kt = box * in_channels_per_group;
    const size_t blocks = size_t(group) * (out_per_group4() / 4);
    const float* plain = plain_weights.get();
    float* dst = packed;
    // plain steps over a full block of 4 * K floats while dst advances by what was copied. The box
    // test keeps the do loop from running with a zero count.
    for (size_t b = 0; b < blocks && box > 0; ++b, plain += size_t(4) * K)
        for (int ci = 0; ci < in_channels_per_group; ++ci) {
            for (int a = 0; a < d - 1; ++a) tap_counter[a] = first[a];
            do {
                // The row-major tap index of the combination's first last-axis tap.
                size_t tap = 0;
                // With kernel {3, 5}, an outer counter of 1 and first[1] = 2, tap becomes 1 and
                // then 1 * 5 + 2 = 7.
                for (int a = 0; a < d - 1; ++a) tap = tap * size_t(dim_params[size_t(a)].kernel) + tap_counter[a];
                tap = tap * size_t(dim_params[size_t(d - 1)].kernel) + first[d - 1];
                const float* from = plain + 4 * (size_t(ci) * kernel_volume + tap);
                std::copy(from, from + 4 * count[d - 1], dst);
                dst += 4 * count[d - 1];
            } while (next_box_combination(d, tap_counter, first, count));
        }
    // Kt takes the place of K, so the caller has to pass the same count to calc_pack8 and step
    // groups by P * Kt.
    Core::arrange_weights(packed, group, out_channels_per_group, Kt);
}

// Units count blocks of 8 along the last output axis, then the outer axes, then images. Unlike in
// the 2-D walk, one unit covers all groups.
template <class Core>
void Im2ColNDLogic<Core>::proc_work_unit(int range) {
    const Job::PARAM& param = job.params[size_t(range)];
    const int d = ndim();
    const int L = d - 1;
    const int K = reduction();
    const int Mg = out_channels_per_group;
    const int P = out_per_group4();
    // One table in four parts of d + 2 ints: input sizes, input strides, output sizes, output
    // strides.
    const int* in_shape = shape_info.get();
    const int* in_strides = in_shape + (d + 2);
    const int* out_shape = in_strides + (d + 2);
    const int* out_strides = out_shape + (d + 2);
    const int W = out_shape[L + 2];
    const int R = (W + 7) / 8;

    // Scratch order: columns, output tile, then five int arrays of d entries placed in the float
    // buffer's tail. range_floats has to leave room for those 5 * d ints.
    float* col_block = ranges_scratch + range * range_floats;
    float* out_block = col_block + col_block_size;
    int* in_start = reinterpret_cast<int*>(out_block + out_block_size);
    int* out_coord = in_start + d;
    int* tap_counter = out_coord + d;
    int* tap_first = tap_counter + d;
    int* tap_count = tap_first + d;

    int image = param.begin / units_per_image;
    int r = param.begin % units_per_image;
    // With W = 20, R is 3: unit 7 of an image starts at column 8 * (7 % 3) = 8 of outer row 7 / 3
    // = 2.
    out_coord[L] = 8 * (r % R);
    int q = r / R;
    for (int a = d - 2; a >= 0; --a) {
        out_coord[a] = q % out_shape[a + 2];
        q /= out_shape[a + 2];
    }
    for (int a = 0; a < d; ++a) in_start[a] = dim_params[size_t(a)].stride * out_coord[a] - dim_params[size_t(a)].pad;

    const float* in_image = in_tensor->data.get() + ptrdiff_t(image) * in_strides[0];
    float* out_image = out_tensor->data.get() + ptrdiff_t(image) * out_strides[0];
    const float* in_row = nullptr;
    float* out_row = nullptr;
    // Points at the current row with the last axis left at 0. The result depends on the outer
    // coordinates and the image pointers, so it has to run again after either changes.
    auto row_origins = [&] {
        in_row = in_image;
        out_row = out_image;
        for (int a = 0; a < L; ++a) {
            in_row += ptrdiff_t(in_start[a]) * in_strides[a + 2];
            out_row += ptrdiff_t(out_coord[a]) * out_strides[a + 2];
        }
    };
    row_origins();

    const int channels_out = group * Mg;
    int left = param.end - param.begin;
    while (left > 0) {
        // Units left in this row, the partial one included: W = 20 from column 8 gives (12 + 7) /
        // 8 = 2.
        int run = (W - out_coord[L] + 7) / 8;
        if (run > left) run = left;
        for (int unit = 0; unit < run; ++unit) {
            int Ku = K;
            const float* unit_weights = weights.get();
            if (trim_taps) {
                // The last axis' start moves with each unit, so the box of taps and its weights
                // are made anew every time. A count of 0 on any axis makes Ku 0 and leaves columns
                // and weights empty.
                Ku = in_channels_per_group;
                for (int a = 0; a < d; ++a) {
                    reaching_taps(a, in_start[a], in_shape[a + 2], tap_first[a], tap_count[a]);
                    Ku *= tap_count[a];
                }
                im2col_pack8_taps(col_block, in_row, d, in_start, tap_counter, in_shape, in_strides, tap_first,
                                  tap_count);
                // trim_col_floats has to be at least 8 * group * Ku, or the gathered weights would
                // overwrite the columns just built.
                float* gathered = col_block + trim_col_floats;
                gather_tap_weights(gathered, d, tap_counter, tap_first, tap_count);
                unit_weights = gathered;
            } else {
                im2col_pack8(col_block, in_row + in_start[L], d, in_start, tap_counter, in_shape, in_strides);
            }
            for (int g = 0; g < group; ++g) {
                Core::arrange_columns(col_block + size_t(g) * Ku * 8, Ku);
                Core::calc_pack8(out_block + size_t(g) * Mg * 8, col_block + size_t(g) * Ku * 8,
                                 unit_weights + size_t(g) * P * Ku, Ku, Mg);
            }
            if (bias) {
                for (int g = 0; g < group; ++g)
                    Core::add_bias(out_block + size_t(g) * Mg * 8, bias.get() + size_t(g) * P, Mg);
            }
            // The groups' tiles of Mg rows lie back to back, so one activation call and one
            // store_rows call cover every output channel.
            if (activation_normal) activation_normal->run(out_block, channels_out * 8);
            const int valid = W - out_coord[L] < 8 ? W - out_coord[L] : 8;
            Core::store_rows(out_row + out_coord[L], out_strides[1], out_block, channels_out, valid);
            out_coord[L] += 8;
            in_start[L] += 8 * dim_params[size_t(L)].stride;
        }
        left -= run;
        // Leaves before the carry, so the coordinates and image pointers do not move past the
        // range's last unit.
        if (left <= 0) break;
        out_coord[L] = 0;
        in_start[L] = -dim_params[size_t(L)].pad;
        // The carry keeps in_start equal to stride * out_coord - pad on each axis. If every outer
        // axis wraps, a ends at -1 and the walk enters the next image; with a single spatial axis
        // that happens after each row.
        int a = L - 1;
        for (; a >= 0; --a) {
            ++out_coord[a];
            in_start[a] += dim_params[size_t(a)].stride;
            if (out_coord[a] < out_shape[a + 2]) break;
            out_coord[a] = 0;
            in_start[a] = -dim_params[size_t(a)].pad;
        }
        if (a < 0) {
            in_image += in_strides[0];
            out_image += out_strides[0];
        }
        row_origins();
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
