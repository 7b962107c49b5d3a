// The range walks of the pooling families over a set's window routines W.
// Included by the instruction-set files only; everything here has internal
// linkage, so each file keeps its own copy built with its own flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/simd/pooling_internal.h"
#include "core/simd/stream_prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

// Kept local rather than std::min/max, whose out-of-line copies would be
// shared with files built without this set's flags.
inline int imax(int a, int b) { return a > b ? a : b; }
inline int imin(int a, int b) { return a < b ? a : b; }

// Walks that read their planes front to back fetch into the first-level
// cache the lines this many bytes past the span they read: the stem's
// output reaches the pool by streaming stores, in memory. On the bench, 3x3
// s2 max 64@112 with its input in memory, 1 thread: 475-502 -> 388-409 us.
constexpr int64_t kPoolingPrefetchBytes = 8192;

// Whole planes of at most this many floats (8x8) fetch ahead in global
// pooling.
constexpr int64_t kPoolingAheadPlaneFloats = 64;

template <class W>
constexpr auto has_large_planes(int) -> decltype(&W::template large_planes<true, 8>, true) {
    return true;
}
template <class W>
constexpr bool has_large_planes(long) {
    return false;
}

template <class W>
constexpr auto has_large_run4(int) -> decltype(&W::template large_run4<true>, true) {
    return true;
}
template <class W>
constexpr bool has_large_run4(long) {
    return false;
}

// Flattened output units [begin, end), one output each, width fastest.
//   W::large(plane, mask_run, inv, kernel_h, kernel_w, in_h, in_w, row0, col0, pitch) -> float
// At column stride 1, runs of W::run_width neighbouring outputs whose windows
// lie inside the input columns go to W::large_run(dst, plane, inv, kernel_h,
// kernel_w, in_h, row0, col0, pitch), which gives the same values with one
// vector lane per output; so do runs of eight windows four wide at column
// stride 4 through W::large_run4(dst, plane, inv, kernel_h, in_h, row0, col0,
// pitch) where the set has it.
template <class W, bool MAX>
void walk_large(const PoolingWork& w, int begin, int end) {
    const int64_t plane_size = int64_t(w.out_h) * w.out_w;
    if (begin >= end || plane_size == 0 || w.channels == 0) return;
    const int64_t plane = begin / plane_size;
    const int64_t rem = begin % plane_size;
    int64_t n = plane / w.channels;
    int32_t c = int32_t(plane % w.channels);
    int32_t oh = int32_t(rem / w.out_w), ow = int32_t(rem % w.out_w);
    constexpr int B = W::run_width;
    // Windows that cover whole planes (global pooling): runs of channels
    // whose sums go side by side where the set has them.
    const bool whole = plane_size == 1 && w.kernel_h == w.in_h && w.kernel_w == w.in_w && w.pad_top == 0 &&
                       w.pad_left == 0;
    for (int u = begin; u < end;) {
        const float* ip = w.in + n * w.in_batch + c * w.in_plane;
        if constexpr (has_large_planes<W>(0)) {
            const int count = int(imin(end - u, w.channels - c));
            if (whole && count >= 4) {
                float* op = w.out + n * w.out_batch + c * w.out_plane;
                const float inv = MAX ? 0.0f : *w.inv_denom;
                const int step = count >= 8 ? 8 : 4;
                // Small planes at a network's head come from a layer that
                // has left them partly out of L2 (1 thread, in the network:
                // MobileNetV2's 1280@7x7 12 -> 6 us). Larger planes are in
                // L2, where the fetches cost more loads than they save
                // (MobileNetV3-Large's 120@28x28 3 -> 5 us).
                if (w.in_plane <= kPoolingAheadPlaneFloats)
                    prefetch_span_ahead(ip, 0, step * w.in_plane, kPoolingPrefetchBytes);
                if (step == 8)
                    W::template large_planes<MAX, 8>(op, w.out_plane, ip, w.in_plane, inv, w.kernel_h, w.kernel_w,
                                                     w.in_row);
                else
                    W::template large_planes<MAX, 4>(op, w.out_plane, ip, w.in_plane, inv, w.kernel_h, w.kernel_w,
                                                     w.in_row);
                u += step;
                c += step;
                if (c == w.channels) {
                    c = 0;
                    ++n;
                }
                continue;
            }
        }
        float* op = w.out + n * w.out_batch + c * w.out_plane + int64_t(oh) * w.out_row + ow;
        const int32_t row0 = oh * w.stride_h - w.pad_top;
        const int32_t col0 = ow * w.stride_w - w.pad_left;
        const float* inv = MAX ? nullptr : w.inv_denom + int64_t(oh) * w.inv_denom_stride + ow;
        int step = 1;
        if (has_large_run4<W>(0) && w.kernel_w == 4 && w.stride_w == 4 && ow + 8 <= w.out_w && end - u >= 8 &&
            col0 >= 0 && col0 + 32 <= w.in_w) {
            if constexpr (has_large_run4<W>(0))
                W::template large_run4<MAX>(op, ip, inv, w.kernel_h, w.in_h, row0, col0, w.in_row);
            step = 8;
        } else if (B > 1 && w.stride_w == 1 && ow + B <= w.out_w && end - u >= B && col0 >= 0 &&
            col0 + B - 1 + w.kernel_w <= w.in_w) {
            W::template large_run<MAX>(op, ip, inv, w.kernel_h, w.kernel_w, w.in_h, row0, col0, w.in_row);
            step = B;
        } else {
            const unsigned char* run = w.mask ? w.mask + int64_t(ow) * w.stride_w * W::mask_bytes : nullptr;
            *op = W::template large<MAX>(ip, run, MAX ? 0.0f : *inv, w.kernel_h, w.kernel_w, w.in_h, w.in_w, row0, col0,
                                         w.in_row);
        }
        u += step;
        ow += step;
        if (ow == w.out_w) {
            ow = 0;
            if (++oh == w.out_h) {
                oh = 0;
                if (++c == w.channels) {
                    c = 0;
                    ++n;
                }
            }
        }
    }
}

template <class W>
constexpr auto has_pack8_rows(int) -> decltype(&W::template pack8_rows<true, PACK8_STRIDE_ONE, 2>, true) {
    return true;
}
template <class W>
constexpr bool has_pack8_rows(long) {
    return false;
}

template <class W>
constexpr auto has_strided_span(int) -> decltype(&W::template strided_span<true, PACK8_K3S2>, true) {
    return true;
}
template <class W>
constexpr bool has_strided_span(long) {
    return false;
}

template <class W>
constexpr auto has_narrow_k2s2(int) -> decltype(&W::template narrow_k2s2<true>, true) {
    return true;
}
template <class W>
constexpr bool has_narrow_k2s2(long) {
    return false;
}

template <class W>
constexpr auto has_average_plane(int) -> decltype(&W::average_plane, true) {
    return true;
}
template <class W>
constexpr bool has_average_plane(long) {
    return false;
}

// Rows of 3x3 s2 maxima go two at a time (where the set can and the work
// runs on one thread) over input rows of at most this many columns: wider
// rows from memory lost (1 thread, Inception v3's maxpool1 on 147 columns
// 109 -> 114.5 us).
constexpr int kPoolingPairColumns = 128;

// Padded planes up to this many floats take W::average_plane.
constexpr int64_t kPoolingPlaneFloats = 4096;

// Blocks [begin, end) of eight outputs of a row, block fastest, then row,
// channel and batch.
//   W::pack8<MAX, TYPE>(dst, count, plane, pitch, mask, inv, kernel_h, kernel_w, in_h, in_w, row0, col0, factor)
// Where the set has W::strided_span<MAX, TYPE>, whole output rows of a
// stride-2 window at least a block wide go to it (rows of blocks one after
// the other); where it has W::pack8_rows<MAX, TYPE, G> (the same block of G
// neighbouring output rows, the rows' chains side by side), the other whole
// rows of the range go to it in groups of up to kPack8Rows.
template <class W, bool MAX, int TYPE>
void walk_pack8(const PoolingWork& w, int begin, int end) {
    const int64_t plane_units = int64_t(w.row_blocks) * w.out_h;
    if (begin >= end || plane_units == 0 || w.channels == 0) return;
    const int64_t plane = begin / plane_units;
    const int64_t rem = begin % plane_units;
    int64_t n = plane / w.channels;
    int32_t c = int32_t(plane % w.channels);
    int32_t i = int32_t(rem / w.row_blocks), b = int32_t(rem % w.row_blocks);
    // Each output row reads stride_h new input rows; its blocks fetch their
    // share of the rows kPoolingPrefetchBytes on.
    const int64_t band = int64_t(w.stride_h) * w.in_row;
    const int64_t chunk = band / w.row_blocks;
    auto prefetch = [&](const float* ip, int32_t row, int32_t block) __attribute__((always_inline)) {
        const int64_t first_new = int64_t(row) * w.stride_h - w.pad_top + w.kernel_h - w.stride_h;
        prefetch_span_ahead(ip, first_new * w.in_row + block * chunk,
                            block + 1 < w.row_blocks ? chunk : band - block * chunk, kPoolingPrefetchBytes);
    };
    auto next_row = [&] {
        if (++i == w.out_h) {
            i = 0;
            if (++c == w.channels) {
                c = 0;
                ++n;
            }
        }
    };
    // Stride-one averages of small planes: each whole plane of the range is
    // copied once into a plane with zero borders, whose flat rows
    // W::average_plane sums; the block walk below takes the rest.
    const int32_t pad_w = w.out_w + w.kernel_w - 1, pad_h = w.out_h + w.kernel_h - 1;
    constexpr bool planes = has_average_plane<W>(0) && !MAX && TYPE == PACK8_STRIDE_ONE;
    const bool flat = planes && int64_t(pad_w) * pad_h <= kPoolingPlaneFloats;
    // 2x2 windows at stride 2 over dense planes of rows narrower than a
    // block, without pads: the rows of the range's planes in one run (a row
    // of blocks is one unit here).
    const bool narrow = TYPE == PACK8_K2S2 && w.out_w < 8 && w.in_w == 2 * w.out_w && w.in_h == 2 * w.out_h &&
                        w.pad_top == 0 && w.pad_left == 0 && w.in_row == w.in_w &&
                        w.in_plane == int64_t(w.in_w) * w.in_h && w.out_row == w.out_w &&
                        w.out_plane == int64_t(w.out_w) * w.out_h;
    alignas(32) float padded[planes ? kPoolingPlaneFloats + 32 : 1];
    alignas(32) float sums[planes ? kPoolingPlaneFloats + 32 : 1];
    bool bordered = false;
    for (int u = begin; u < end;) {
        const float* ip = w.in + n * w.in_batch + c * w.in_plane;
        if constexpr (has_average_plane<W>(0)) {
            if (flat && i == 0 && b == 0 && end - u >= plane_units) {
                if (!bordered) {
                    std::memset(padded, 0, size_t(int64_t(pad_w) * pad_h + 32) * sizeof(float));
                    bordered = true;
                }
                const int32_t rows = imin(w.in_h, pad_h - w.pad_top), cols = imin(w.in_w, pad_w - w.pad_left);
                W::average_plane(w.out + n * w.out_batch + c * w.out_plane, w.out_row, ip, w.in_row, rows, cols,
                                 w.pad_top, w.pad_left, padded, pad_w, sums, w.inv_denom, w.inv_denom_stride,
                                 w.kernel_h, w.kernel_w, w.out_h, w.out_w);
                u += int(plane_units);
                if (++c == w.channels) {
                    c = 0;
                    ++n;
                }
                continue;
            }
        }
        const int32_t row0 = i * w.stride_h - w.pad_top;
        const float* inv_row = MAX ? nullptr : w.inv_denom + int64_t(i) * w.inv_denom_stride;
        float* op_row = w.out + n * w.out_batch + c * w.out_plane + int64_t(i) * w.out_row;
        if constexpr (TYPE == PACK8_K2S2 && has_narrow_k2s2<W>(0)) {
            if (narrow) {
                const int rows = int(imin(end - u, (w.channels - c) * w.out_h - i));
                W::template narrow_k2s2<MAX>(op_row, ip + int64_t(i) * 2 * w.in_row, rows, w.out_w, w.full_factor);
                u += rows;
                c += (i + rows) / w.out_h;
                i = (i + rows) % w.out_h;
                if (c == w.channels) {
                    c = 0;
                    ++n;
                }
                continue;
            }
        }
        if constexpr (TYPE != PACK8_STRIDE_ONE && has_strided_span<W>(0)) {
            const int rows = b == 0 && w.out_w >= 8 ? int(imin(w.out_h - i, (end - u) / w.row_blocks)) : 0;
            if (rows > 0) {
                const int64_t first_new = int64_t(i) * w.stride_h - w.pad_top + w.kernel_h - w.stride_h;
                W::template strided_span<MAX, TYPE>(op_row, w.out_row, rows, w.out_w, ip, w.in_row, w.mask, inv_row,
                                                    w.inv_denom_stride, w.kernel_h, w.in_h, w.in_w, row0, w.stride_h,
                                                    w.pad_left, w.full_factor, first_new * w.in_row, band,
                                                    kPoolingPrefetchBytes / int64_t(sizeof(float)), w.pair_rows);
                u += rows * w.row_blocks;
                for (int j = 0; j < rows; ++j) next_row();
                continue;
            }
        }
        if constexpr (has_pack8_rows<W>(0)) {
            constexpr int kPack8Rows = 4;
            const int rows = b == 0 ? int(imin(imin(kPack8Rows, w.out_h - i), (end - u) / w.row_blocks)) : 0;
            if (rows >= 2) {
                for (int32_t blk = 0; blk < w.row_blocks; ++blk) {
                    for (int j = 0; j < rows; ++j) prefetch(ip, i + j, blk);
                    const int32_t x0 = 8 * blk;
                    const int count = x0 < w.out_w_full ? 8 : w.out_w - w.out_w_full;
                    const int32_t col0 = x0 * w.stride_w - w.pad_left;
                    const unsigned char* mask = w.mask + int64_t(x0) * w.stride_w * W::mask_bytes;
                    const float* inv = MAX ? nullptr : inv_row + x0;
                    auto run = [&](auto g) {
                        W::template pack8_rows<MAX, TYPE, decltype(g)::value>(
                            op_row + x0, w.out_row, count, ip, w.in_row, mask, inv, w.inv_denom_stride, w.kernel_h,
                            w.kernel_w, w.in_h, w.in_w, row0, w.stride_h, col0, w.full_factor);
                    };
                    if (rows == 4)
                        run(std::integral_constant<int, 4>());
                    else if (rows == 3)
                        run(std::integral_constant<int, 3>());
                    else
                        run(std::integral_constant<int, 2>());
                }
                u += rows * w.row_blocks;
                for (int j = 0; j < rows; ++j) next_row();
                continue;
            }
        }
        prefetch(ip, i, b);
        const int32_t x0 = 8 * b;
        const int count = x0 < w.out_w_full ? 8 : w.out_w - w.out_w_full;
        const int32_t col0 = x0 * w.stride_w - w.pad_left;
        const unsigned char* mask = w.mask + int64_t(x0) * w.stride_w * W::mask_bytes;
        const float* inv = MAX ? nullptr : inv_row + x0;
        W::template pack8<MAX, TYPE>(op_row + x0, count, ip, w.in_row, mask, inv, w.kernel_h, w.kernel_w, w.in_h,
                                     w.in_w, row0, col0, w.full_factor);
        ++u;
        if (++b == w.row_blocks) {
            b = 0;
            next_row();
        }
    }
}

template <class W, bool MAX>
void walk_pack8_type(const PoolingWork& w, int type, int begin, int end) {
    switch (type) {
        case PACK8_STRIDE_ONE: walk_pack8<W, MAX, PACK8_STRIDE_ONE>(w, begin, end); break;
        case PACK8_K2S2: walk_pack8<W, MAX, PACK8_K2S2>(w, begin, end); break;
        case PACK8_K3S2: walk_pack8<W, MAX, PACK8_K3S2>(w, begin, end); break;
        default: break;
    }
}

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra

// The four range functions of a large or pack-8 core over window routines W.
#define TOVRA_POOLING_LARGE_RANGES(core, W)                                                                     \
    void core::proc_max(const PoolingWork& work, int begin, int end) { walk_large<W, true>(work, begin, end); } \
    void core::proc_avg(const PoolingWork& work, int begin, int end) { walk_large<W, false>(work, begin, end); }
#define TOVRA_POOLING_PACK8_RANGES(core, W)                                      \
    void core::proc_max(const PoolingWork& work, int type, int begin, int end) { \
        walk_pack8_type<W, true>(work, type, begin, end);                        \
    }                                                                            \
    void core::proc_avg(const PoolingWork& work, int type, int begin, int end) { \
        walk_pack8_type<W, false>(work, type, begin, end);                       \
    }
