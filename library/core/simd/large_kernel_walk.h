// The work-unit walk of the large-kernel kernels, written once over the
// member's Core class. Only the member files include this, each instantiating
// it for its own Core, so every copy is compiled with the flags of its
// instruction set.
//
// A Core supplies:
//   pick_src_block(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch, row_stride, channel_stride)
//   calc_h4w8(tile, block, weights, kernel_h, kernel_w, pitch, block_channel_size, in_channels, out_channels)
//   add_bias_h4w8(tile, bias, out_channels)
//   store_h4w8(dst, tile, out_channels, rows, cols, row_stride, channel_stride)
// and may set kFlatForm, its file then defining the flat form's walk.
#pragma once

#include <type_traits>

#include "core/simd/large_kernel_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

template <class Core, class = void>
struct LargeKernelFlatForm : std::false_type {};
template <class Core>
struct LargeKernelFlatForm<Core, std::void_t<decltype(Core::kFlatForm)>> : std::bool_constant<Core::kFlatForm> {};

template <class Core>
bool LargeKernelLogic<Core>::flat_member() const {
    return LargeKernelFlatForm<Core>::value;
}

template <class Core>
void LargeKernelLogic<Core>::proc_work_unit(int job_index) {
    if constexpr (LargeKernelFlatForm<Core>::value) {
        if (flat_form) return flat_walk(job_index);
    }
    tile_walk(job_index);
}

template <class Core>
void LargeKernelLogic<Core>::tile_walk(int job_index) {
    const Job::PARAM& range = job.params[size_t(job_index)];
    if (range.begin >= range.end) return;
    const Geometry& g = geometry;
    const int tiles_per_row = (g.out_w + 7) / 8;
    const int tiles_per_image = (g.out_h + 3) / 4 * tiles_per_row;
    const int full_h = g.out_h / 4 * 4, full_w = g.out_w / 8 * 8;
    float* block = ranges_scratch + int64_t(job_index) * range_floats;
    float* tile = block + tile_offset;
    const float* in_data = in_tensor->data.get();
    float* out_data = out_tensor->data.get();

    int n = range.begin / tiles_per_image;
    const int r = range.begin % tiles_per_image;
    int y0 = 4 * (r / tiles_per_row);
    int x0 = 8 * (r % tiles_per_row);
    for (int unit = range.begin; unit < range.end; ++unit) {
        const int rows = y0 < full_h ? 4 : g.out_h - full_h;
        const int cols = x0 < full_w ? 8 : g.out_w - full_w;
        const int y = y0 - pad_top, x = x0 - pad_left;
        const float* src = in_data + size_t(n) * g.in_image + ptrdiff_t(y) * g.in_row + x;
        Core::pick_src_block(block, src, g.in_h, g.in_w, y, x, in_channels, kernel_h, kernel_w, src_block_pitch,
                             g.in_row, g.in_channel);
        Core::calc_h4w8(tile, block, weights.get(), kernel_h, kernel_w, src_block_pitch, src_block_channel_size,
                        in_channels, out_channels);
        if (bias) Core::add_bias_h4w8(tile, bias.get(), out_channels);
        if (activation_pos)
            activation_pos->run_h4w8(tile, out_channels, n, 0, y0, x0);
        else if (activation_normal)
            activation_normal->run(tile, 32 * out_channels);
        Core::store_h4w8(out_data + size_t(n) * g.out_image + size_t(y0) * g.out_row + x0, tile, out_channels, rows,
                         cols, g.out_row, g.out_channel);
        x0 += 8;
        if (x0 >= g.out_w) {
            x0 = 0;
            y0 += 4;
            if (y0 >= g.out_h) {
                y0 = 0;
                ++n;
            }
        }
    }
}

// The parts of the gather every member shares: which rows and columns of a
// block lie inside the image.
struct LargeKernelBlockEdges {
    bool vertical, horizontal;
    LargeKernelBlockEdges(int in_h, int in_w, int y, int x, int kernel_h, int kernel_w)
        : vertical(y < 0 || y + kernel_h + 3 > in_h), horizontal(x < 0 || x + kernel_w + 7 > in_w) {}
};

// Element by element: every column tested on its own; rows outside the image
// zeroed over the window's kernel_w + 7 columns.
inline void large_kernel_pick_elementwise(float* block, const float* src, int in_h, int in_w, int y, int x,
                                          int channels, int kernel_h, int kernel_w, int pitch, int row_stride,
                                          int channel_stride) {
    const int rows = kernel_h + 3, cols = kernel_w + 7;
    for (int c = 0; c < channels; ++c) {
        const float* channel = src + ptrdiff_t(c) * channel_stride;
        for (int r = 0; r < rows; ++r, block += pitch) {
            const int yi = y + r;
            if (yi < 0 || yi >= in_h) {
                for (int j = 0; j < cols; ++j) block[j] = 0.0f;
                continue;
            }
            const float* row = channel + ptrdiff_t(r) * row_stride;
            for (int j = 0; j < cols; ++j) {
                const int xi = x + j;
                block[j] = xi >= 0 && xi < in_w ? row[j] : 0.0f;
            }
        }
    }
}

// The gather of the vector members: interior rows are straight copies by the
// member's RowOps::copy_row(dst, src, count); rows outside the image are zero
// over the whole pitch; blocks across a left or right edge test each column.
template <class RowOps>
void large_kernel_pick(float* block, const float* src, int in_h, int in_w, int y, int x, int channels, int kernel_h,
                       int kernel_w, int pitch, int row_stride, int channel_stride) {
    const LargeKernelBlockEdges edges(in_h, in_w, y, x, kernel_h, kernel_w);
    const int rows = kernel_h + 3, cols = kernel_w + 7;
    for (int c = 0; c < channels; ++c) {
        const float* channel = src + ptrdiff_t(c) * channel_stride;
        for (int r = 0; r < rows; ++r, block += pitch) {
            const int yi = y + r;
            if (edges.vertical && (yi < 0 || yi >= in_h)) {
                for (int j = 0; j < pitch; ++j) block[j] = 0.0f;
                continue;
            }
            const float* row = channel + ptrdiff_t(r) * row_stride;
            if (!edges.horizontal) {
                RowOps::copy_row(block, row, cols);
                continue;
            }
            for (int j = 0; j < cols; ++j) {
                const int xi = x + j;
                block[j] = xi >= 0 && xi < in_w ? row[j] : 0.0f;
            }
        }
    }
}

inline void large_kernel_add_bias(float* tile, const float* bias, int out_channels) {
    for (int o = 0; o < out_channels; ++o, tile += 32)
        for (int j = 0; j < 32; ++j) tile[j] += bias[o];
}

// Scalar stores of the valid rows x cols of every channel's tile.
inline void large_kernel_store(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                               int channel_stride) {
    for (int o = 0; o < out_channels; ++o, tile += 32)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) dst[ptrdiff_t(o) * channel_stride + ptrdiff_t(r) * row_stride + c] = tile[8 * r + c];
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
