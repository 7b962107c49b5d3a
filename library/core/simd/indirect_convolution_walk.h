// The work-unit walk and the block transposes of the indirect kernels,
// written once over the member's Core class. Only the member files include
// this, each instantiating it for its own Core, so every copy is compiled with
// the flags of its instruction set.
//
// A Core supplies:
//   transpose_4x4_core(dst, src, dst_stride, src_stride, rows, count)
//     dst[i * dst_stride + k] = src[k * src_stride + i], i < count, k < min(rows, 4)
//   calc_conv(tile, patch, weights, kernel_volume, in_channels, valid_channels, tap_offsets, row_offsets)
//     4 positions x 16, 8 or 4 lanes of one block of 16 output channels
//   kRowGroup (rows of 4 positions worked at once), and when it is above 1
//     calc_conv_rows(..., row_offsets, rows): rows 1 to kRowGroup, row q's offsets at
//     row_offsets + 4 q and its tile at tile + 64 q, and kFetchNext: when true,
//     calc_conv_rows_fetching(..., rows, ahead), the same fetching each weight
//     line's match `ahead` floats on into L2
#pragma once

#include <algorithm>
#include <cstring>

#include "core/simd/indirect_convolution_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

template <class Core>
void IndirectConvolutionNDLogic<Core>::TransposeLogic::transpose_4x4_block(float* dst, const float* src, int rank,
                                                                            const int* axis_order, const int* extents,
                                                                            const int* dst_strides,
                                                                            const int* src_strides) {
    if (sized != rank) {
        work.resize(size_t(4) * rank);
        sized = rank;
    }
    int x = 0;
    while (axis_order[x] != rank - 1) ++x;
    // Loop axes: every axis but x and the last, the highest-numbered fastest,
    // inside runs of 4 groups of 4 along the destination's last axis: each
    // run's 16 source rows (channels of channel-first input) are read on
    // along their lines, and each 16 floats of the destination written at once.
    int* loop_extent = work.data();
    int* loop_dst = loop_extent + rank;
    int* loop_src = loop_dst + rank;
    int* coord = loop_src + rank;
    int loops = 0;
    int64_t inner = 1;
    for (int a = rank - 2; a >= 0; --a) {
        if (a == x) continue;
        loop_extent[loops] = extents[a];
        loop_dst[loops] = dst_strides[a];
        loop_src[loops] = src_strides[axis_order[a]];
        inner *= extents[a];
        ++loops;
    }
    const int groups = (extents[rank - 1] + 3) / 4;
    if (groups <= 0 || inner <= 0) return;
    const int last_src_stride = src_strides[axis_order[rank - 1]];
    for (int run = 0; run < groups; run += 4) {
        const int run_end = std::min(groups, run + 4);
        std::fill(coord, coord + loops, 0);
        ptrdiff_t d = 0, s = 0;
        for (int64_t index = 0; index < inner; ++index) {
            for (int q = run; q < run_end; ++q)
                Core::transpose_4x4_core(dst + d + 4 * q, src + s + ptrdiff_t(4) * q * last_src_stride,
                                         dst_strides[x], last_src_stride, extents[rank - 1] - 4 * q, extents[x]);
            // The next position, the first loop axis fastest.
            for (int l = 0; l < loops; ++l) {
                if (++coord[l] < loop_extent[l]) {
                    d += loop_dst[l];
                    s += loop_src[l];
                    break;
                }
                d -= ptrdiff_t(loop_extent[l] - 1) * loop_dst[l];
                s -= ptrdiff_t(loop_extent[l] - 1) * loop_src[l];
                coord[l] = 0;
            }
        }
    }
}

template <class Core>
void IndirectConvolutionNDLogic<Core>::calc_conv(float* tile, const float* patch, const float* weights,
                                                 unsigned kernel_volume, unsigned in_channels_per_group,
                                                 unsigned valid_channels, const unsigned* tap_offsets,
                                                 const unsigned* row_offsets) const {
    Core::calc_conv(tile, patch, weights, kernel_volume, in_channels_per_group, valid_channels, tap_offsets,
                    row_offsets);
}

template <class Core>
void IndirectConvolutionNDLogic<Core>::proc_work_unit(int job_index) {
    const Job::PARAM& range = job.params[size_t(job_index)];
    if (range.begin >= range.end) return;
    const int r = rank, nd = ndim;
    const int* in_sizes = shape_info.get();
    const int* in_str = in_sizes + r;
    const int* out_sizes = in_str + r;
    const int* out_str = out_sizes + r;
    const int Cg = in_channels_per_group, Mg = out_channels_per_group, Mpad = out_per_group_padded();
    const int64_t K = reduction();
    float* tile = ranges_scratch + int64_t(job_index) * range_floats;
    float* patch = tile + out_tile_size;
    int* in_start = reinterpret_cast<int*>(patch + patch_size);
    int* out_coord = in_start + r;
    int* valid_extents = out_coord + r;
    int* patch_origin = valid_extents + r;
    int* copy_extents = patch_origin + r;
    int* clip_skip = copy_extents + r;
    TransposeLogic transpose(r);
    std::vector<int> extents_of_store(store_extents);
    const float* in_data = in_tensor->data.get();
    float* out_data = out_tensor->data.get();
    const int tiles[3] = {tile_d, tile_h, tile_w};
    const int parts = channel_parts, blocks = (Mg + 15) / 16;
    int gathered = -1;
    // The channels-last copy's strides on the spatial axes (one group: C = Cg).
    std::vector<int> copy_strides(nd > 0 ? nd : 1), row_coords(nd > 0 ? nd : 1);
    for (int k = nd - 1, stride = Cg; k >= 0; --k) {
        copy_strides[k] = stride;
        stride *= in_sizes[k + 2];
    }
    // The box's rows along the last spatial axis, each its positions' channels
    // in one run on both sides, the earlier axes by an odometer.
    const auto copy_rows = [&](float* dst, const float* image, const int* start, const int* box, const int* sstrides,
                               int* coord) {
        const float* from = image;
        for (int k = 0; k < nd; ++k) from += ptrdiff_t(std::max(start[k + 2], 0)) * sstrides[k];
        const size_t run = size_t(box[nd]) * size_t(Cg);
        int64_t rows = 1;
        for (int k = 0; k + 1 < nd; ++k) rows *= box[k + 1];
        if (run == 0 || rows <= 0) return;
        std::fill(coord, coord + nd, 0);
        ptrdiff_t d = 0, s = 0;
        for (int64_t row = 0; row < rows; ++row) {
            std::copy(from + s, from + s + run, dst + d);
            for (int k = nd - 2; k >= 0; --k) {
                if (++coord[k] < box[k + 1]) {
                    d += patch_strides[k + 1];
                    s += sstrides[k];
                    break;
                }
                d -= ptrdiff_t(box[k + 1] - 1) * patch_strides[k + 1];
                s -= ptrdiff_t(box[k + 1] - 1) * sstrides[k];
                coord[k] = 0;
            }
        }
    };

    for (int item = range.begin; item < range.end; ++item) {
        // An item is a part of one unit's blocks of 16 output channels.
        const int unit = item / parts, part = item % parts;
        // The unit's digits, fastest first: blocks of the last three axes,
        // the earlier axes' positions, the group, the image.
        int rest = unit;
        for (int k = nd - 1; k >= 0; --k) {
            const int t = k >= nd - 3 ? tiles[k - (nd - 3)] : 1;
            const int count = (out_sizes[k + 2] + t - 1) / t;
            out_coord[k + 2] = rest % count * t;
            rest /= count;
        }
        const int g = rest % group;
        const int n = rest / group;
        out_coord[0] = in_start[0] = n;
        out_coord[1] = g * Mg;
        in_start[1] = g * Cg;
        for (int k = 0; k < nd; ++k) in_start[k + 2] = dim_params[k].stride * out_coord[k + 2] - dim_params[k].pad;

        valid_extents[0] = 1;
        valid_extents[1] = Cg;
        clip_skip[0] = 0;
        clip_skip[1] = g * Cg;
        patch_origin[0] = patch_origin[r - 1] = 0;
        copy_extents[0] = 1;
        copy_extents[r - 1] = Cg;
        const float* src = in_data + size_t(n) * in_str[0] + size_t(g) * Cg * in_str[1];
        for (int k = 0; k < nd; ++k) {
            const int o = in_start[k + 2], E = patch_extents[k + 1], X = in_sizes[k + 2];
            const int valid = std::max(0, std::min(std::min(o, 0) + E, std::max(0, X - std::max(o, 0))));
            valid_extents[k + 2] = valid;
            clip_skip[k + 2] = -std::min(o, 0);
            patch_origin[k + 1] = clip_skip[k + 2];
            copy_extents[k + 1] = valid;
            src += ptrdiff_t(std::max(o, 0)) * in_str[k + 2];
        }
        if (unit != gathered) {
            std::fill(patch, patch + patch_size, 0.0f);
            float* origin = patch;
            for (int k = 0; k < r; ++k) origin += ptrdiff_t(patch_origin[k]) * patch_strides[k];
            if (channels_last)
                copy_rows(origin, channels_last + size_t(n) * in_str[0], in_start, copy_extents, copy_strides.data(),
                          row_coords.data());
            else
                transpose.transpose_4x4_block(origin, src, r, to_channels_last.data(), copy_extents,
                                              patch_strides.data(), in_str);
            gathered = unit;
        }

        const int d0 = out_coord[r - 3], h0 = out_coord[r - 2], w0 = out_coord[r - 1];
        const int rows_d = std::min(tile_d, out_sizes[r - 3] - d0), rows_h = std::min(tile_h, out_sizes[r - 2] - h0);
        const int nw = std::min(tile_w, out_sizes[r - 1] - w0);
        ptrdiff_t out_base = ptrdiff_t(n) * out_str[0];
        for (int k = 0; k + 3 < nd; ++k) out_base += ptrdiff_t(out_coord[k + 2]) * out_str[k + 2];
        const int first_block = blocks * part / parts, last_block = blocks * (part + 1) / parts;
        for (int b = first_block; b < last_block; ++b) {
            const int m = std::min(Mg - 16 * b, 16);
            const float* block_weights = weights.get() + (size_t(g) * Mpad + 16 * size_t(b)) * K;
            const float* block_bias = bias ? bias.get() + size_t(g) * Mpad + 16 * b : nullptr;
            // A copy the tile cannot alias, so that the adds run as vectors.
            float lane_bias[16];
            if (block_bias) std::copy(block_bias, block_bias + 16, lane_bias);
            extents_of_store[1] = m;
            extents_of_store[r - 1] = nw;
            for (int i = 0; i < rows_d; ++i) {
                for (int j = 0; j < rows_h;) {
                    // Members with spare registers work two rows at once; each
                    // sum keeps its order of terms.
                    const unsigned* row = tile_offsets.data() + (i * tile_h + j) * tile_w;
                    const int rows = std::min(Core::kRowGroup, rows_h - j);
                    if constexpr (Core::kRowGroup > 1) {
                        // Members that fetch take the next block's weights
                        // (the part's first after its last, for the next
                        // unit) into L2 over a block's first rows, where the
                        // group's weights pass kFetchWeights.
                        bool fetched = false;
                        if constexpr (Core::kFetchNext) {
                            if (i == 0 && j == 0 && int64_t(blocks) * 16 * K > kFetchWeights) {
                                const int next = b + 1 < last_block ? b + 1 : first_block;
                                Core::calc_conv_rows_fetching(tile, patch, block_weights, unsigned(kernel_volume),
                                                              unsigned(Cg), unsigned(m), tap_offsets.data(), row, rows,
                                                              ptrdiff_t(next - b) * 16 * K);
                                fetched = true;
                            }
                        }
                        if (!fetched)
                            Core::calc_conv_rows(tile, patch, block_weights, unsigned(kernel_volume), unsigned(Cg),
                                                 unsigned(m), tap_offsets.data(), row, rows);
                    } else {
                        calc_conv(tile, patch, block_weights, unsigned(kernel_volume), unsigned(Cg), unsigned(m),
                                  tap_offsets.data(), row);
                    }
                    for (int q = 0; q < rows; ++q, ++j) {
                        float* row_tile = tile + 64 * q;
                        if (block_bias)
                            for (int p = 0; p < nw; ++p)
                                for (int l = 0; l < 16; ++l) row_tile[16 * p + l] += lane_bias[l];
                        if (activation_normal) activation_normal->run(row_tile, 64);
                        // The row's first position within the image.
                        const ptrdiff_t position = out_base - ptrdiff_t(n) * out_str[0] +
                                                   ptrdiff_t(d0 + i) * out_str[r - 3] +
                                                   ptrdiff_t(h0 + j) * out_str[r - 2] + w0;
                        if (output_channels_last) {
                            float* dst = output_channels_last + ptrdiff_t(n) * out_str[0] + position * Mg + 16 * b;
                            for (int p = 0; p < nw; ++p) std::copy(row_tile + 16 * p, row_tile + 16 * p + m, dst + p * Mg);
                        } else {
                            float* dst = out_data + ptrdiff_t(n) * out_str[0] + position +
                                         ptrdiff_t(g * Mg + 16 * b) * out_str[1];
                            transpose.transpose_4x4_block(dst, row_tile, r, to_channels_first.data(),
                                                          extents_of_store.data(), out_str, tile_strides.data());
                        }
                    }
                }
            }
        }
    }
}

// The portable forms of the micro-kernel, LANES lanes of 4 positions, each
// product rounded before it is added.
template <int LANES>
void indirect_calc_x4(float* tile, const float* patch, const float* weights, unsigned kernel_volume,
                      unsigned in_channels, const unsigned* tap_offsets, const unsigned* row_offsets) {
    float acc[4][LANES] = {};
    for (unsigned t = 0; t < kernel_volume; ++t) {
        for (unsigned c = 0; c < in_channels; ++c) {
            const float* w = weights + (size_t(t) * in_channels + c) * 16;
            for (int p = 0; p < 4; ++p) {
                const float x = patch[row_offsets[p] + tap_offsets[t] + c];
                for (int l = 0; l < LANES; ++l) acc[p][l] += x * w[l];
            }
        }
    }
    for (int p = 0; p < 4; ++p)
        for (int l = 0; l < LANES; ++l) tile[16 * p + l] = acc[p][l];
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
