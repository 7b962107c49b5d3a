// Portable forms of the resize kernels.
#include "api/image_resize.h"

#include <cstddef>
#include <vector>

namespace tovra {

namespace {

// Resizes 8-bit images into a placed rectangle of a float destination by copying, bilinear
// interpolation or area averaging. Each public kernel pairs one of three sampling loops with a
// store that applies the colour order, scale and offset. Copy and average hand over one pixel at a
// time in source byte order, while bilinear hands over a whole row as three colour planes. Weights
// are integers in units of 1/1024, and values become float only in the stores. Row strides are
// signed, so a source can be read from the bottom up.
struct LINEAR_PARAM {
    int32_t index;
    // Share of the pixel at index, from 1 to 1024; the remainder belongs to the pixel after it.
    int32_t weight;
};

// Maps the centre of output pixel x of n onto a line of s source pixels, as the fraction h / d.
// Enlarging 2 pixels to 4 gives h = -2, 2, 6, 10 with d = 8: the ends take pixel 0 or 1 alone, and
// the middle two give pixel 0 a weight of 768 and 256.
LINEAR_PARAM linear_param(int32_t x, int32_t n, int32_t s) {
    const int32_t h = (2 * x + 1) * s - n;
    const int32_t d = 2 * n;
    // Centres before the first source centre take the first pixel alone. The test comes before the
    // division, which would round negative values towards zero.
    if (h < 0) return {0, 1024};
    const int32_t t = h / d;
    if (t < s - 1) return {t, ((d - h % d) * 1024) / d};
    return {s - 1, 1024};
}

// Three byte planes of one source row interpolated across, in 1/1024.
void interpolate_row(int32_t* __restrict h, const uint8_t* __restrict row, const int* byte_offset,
                     const int32_t* __restrict first, const int32_t* __restrict second,
                     const int32_t* __restrict weight, size_t w) {
    const int o0 = byte_offset[0], o1 = byte_offset[1], o2 = byte_offset[2];
    for (size_t x = 0; x < w; ++x) {
        const uint8_t* a = row + first[x];
        const uint8_t* b = row + second[x];
        const int32_t wa = weight[x], wb = 1024 - wa;
        // The result stays 1024 times too large, at most 261120; the row blend removes this factor
        // together with its own.
        h[x] = wa * a[o0] + wb * b[o0];
        h[w + x] = wa * a[o1] + wb * b[o1];
        h[2 * w + x] = wa * a[o2] + wb * b[o2];
    }
}

// The bilinear resize row by row. A tap's second pixel is the first one
// where its weight is 0 (the whole 1024 on the first), so no pixel past the
// edge is read and the sums need no case of their own: with a weight of 1024
// the general rounding gives the one-axis and the plain values exactly.
// Each placed row takes two source rows interpolated across, in 1/1024,
// for the three colour bytes; consecutive rows mostly share them, so the two
// last are kept. store_row(v, y) gets the row's three byte planes.
using BlendRows = void (*)(int32_t*, const int32_t*, const int32_t*, int32_t, size_t);

template <typename RowStore>
void bilinear(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, BlendRows blend,
              RowStore&& store_row) {
    const int W = p->scaled_width, bytes = p->src_pixel_bytes;
    const size_t w = static_cast<size_t>(W);
    std::vector<int32_t> first(w), second(w), weight(w);
    for (int x = 0; x < W; ++x) {
        const LINEAR_PARAM c = linear_param(x, W, p->src_width);
        // Stored as byte offsets, so the inner loop need not multiply by the pixel size.
        first[x] = c.index * bytes;
        second[x] = (c.weight < 1024 ? c.index + 1 : c.index) * bytes;
        weight[x] = c.weight;
    }
    // Two cached source rows of three planes each, and the row each holds.
    std::vector<int32_t> across(6 * w);
    // The value -1 matches no source row, so both slots are filled on first use.
    int held[2] = {-1, -1};
    auto interpolate = [&](int r, int32_t* h) {
        interpolate_row(h, src + static_cast<long>(r) * src_stride, p->src_byte_offset, first.data(), second.data(),
                        weight.data(), w);
    };
    // Returns row r, interpolating it only if neither slot has it. The argument keep names the
    // slot that must survive, or is -1 if neither must.
    auto rowOf = [&](int r, int keep) -> const int32_t* {
        for (int slot = 0; slot < 2; ++slot)
            if (held[slot] == r) return across.data() + slot * 3 * w;
        // Going from rows 0 and 1 to rows 1 and 2, row 1 is found in slot 1, so row 2 replaces row
        // 0 in slot 0.
        const int slot = keep == 0 ? 1 : 0;
        held[slot] = r;
        interpolate(r, across.data() + slot * 3 * w);
        return across.data() + slot * 3 * w;
    };
    std::vector<int32_t> v(3 * w);
    for (int y = 0; y < p->scaled_height; ++y) {
        const LINEAR_PARAM ry = linear_param(y, p->scaled_height, p->src_height);
        const int32_t* top = rowOf(ry.index, -1);
        // Protects the slot that top points into; otherwise loading the lower row could overwrite
        // the upper one before the blend.
        const int keep = held[0] == ry.index ? 0 : 1;
        const int32_t* bottom = rowOf(ry.weight < 1024 ? ry.index + 1 : ry.index, keep);
        blend(v.data(), top, bottom, ry.weight, 3 * w);
        store_row(v.data(), y);
    }
}

template <typename Store>
void copy(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const uint8_t* row = src + static_cast<long>(y) * src_stride;
        for (int x = 0; x < p->scaled_width; ++x) {
            // Widens the raw bytes without reordering them. For three-byte pixels v[3] stays 0.
            for (int k = 0; k < p->src_pixel_bytes; ++k) v[k] = row[x * p->src_pixel_bytes + k];
            store(v, x, y);
        }
    }
}

template <typename Store>
void average(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    // Source pixels per output pixel in 1/1024: 1920 to 640 gives 3072, exactly 3. Averaging is
    // used for shrinking, so the ratio is at least 1024.
    const uint32_t rx = static_cast<uint32_t>((p->src_width * 1024) / p->scaled_width);
    const uint32_t ry = static_cast<uint32_t>((p->src_height * 1024) / p->scaled_height);
    // A reciprocal in fixed point, so each average needs a multiplication and a shift instead of a
    // division. A ratio of 2048 gives 8192.
    const uint32_t qx = 16777216u / rx;
    const uint32_t qy = 16777216u / ry;
    const int bytes = p->src_pixel_bytes;
    std::vector<PIXEL_AVG_PARAM> columns(p->scaled_width);
    // Column windows are the same for every output row, so they are worked out once.
    for (int x = 0; x < p->scaled_width; ++x) columns[x] = average_window(x, p->scaled_width, p->src_width, rx);
    std::vector<int16_t> row(static_cast<size_t>(p->src_width + 1) * bytes, 0);
    uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const PIXEL_AVG_PARAM wy = average_window(y, p->scaled_height, p->src_height, ry);
        const uint8_t* top = src + static_cast<long>(wy.start) * src_stride;
        // Averages down the columns first, over the full source width and all bytes of a pixel.
        // The horizontal step then works on this one row.
        for (long i = 0; i < static_cast<long>(p->src_width) * bytes; ++i)
            row[i] = static_cast<int16_t>(resize_detail::vertical_value(top + i, src_stride, wy, qy));
        for (int x = 0; x < p->scaled_width; ++x) {
            const int16_t* at = row.data() + static_cast<size_t>(columns[x].start) * bytes;
            for (int k = 0; k < bytes; ++k) v[k] = resize_detail::horizontal_value(at + k, bytes, columns[x], qx);
            store(v, x, y);
        }
    }
}

auto gray_store(float* dst, long dst_stride, const RESIZE_CONVERT_PARAM* p) {
    // Captures p as a pointer, so the parameters must stay alive until the kernel returns.
    return [=](const uint32_t* v, int x, int y) {
        dst[(p->dst_y + y) * dst_stride + p->dst_x + x] = resize_detail::gray_of(v, p);
    };
}

auto tricolor_store(float* dst, int pixel_step, int row_step, int channel_step, const RESIZE_CONVERT_PARAM* p) {
    return [=](const uint32_t* v, int x, int y) {
        // Moves to the placed pixel first; channel_step then leads from there to its colours.
        float* px = dst + static_cast<long>(p->dst_y + y) * row_step + static_cast<long>(p->dst_x + x) * pixel_step;
        resize_detail::store_tricolor(px, channel_step, v, p);
    };
}

// Row forms of the stores, over the three byte planes of a placed row.
auto gray_row_store(float* dst, long dst_stride, const RESIZE_CONVERT_PARAM* p) {
    return [=](const int32_t* v, int y) {
        const size_t w = static_cast<size_t>(p->scaled_width);
        float* d = dst + (p->dst_y + y) * dst_stride + p->dst_x;
        for (size_t x = 0; x < w; ++x) {
            // The planes arrive in the order of src_byte_offset, red, green, blue, so the weights
            // fit whatever the source's byte order was.
            const float g = (static_cast<float>(v[x]) * 0.3f + static_cast<float>(v[w + x]) * 0.59f) +
                            static_cast<float>(v[2 * w + x]) * 0.11f;
            d[x] = g * p->scale[1] + p->offset[1];
        }
    };
}

auto tricolor_row_store(float* dst, int pixel_step, int row_step, int channel_step, const RESIZE_CONVERT_PARAM* p) {
    return [=](const int32_t* v, int y) {
        const size_t w = static_cast<size_t>(p->scaled_width);
        float* row = dst + static_cast<long>(p->dst_y + y) * row_step + static_cast<long>(p->dst_x) * pixel_step;
        for (int c = 0; c < 3; ++c) {
            // The planes of v are in colour order, and dst_channel_index moves each one to its
            // destination channel while its own scale and offset go with it.
            float* d = row + p->dst_channel_index[c] * channel_step;
            const int32_t* vc = v + c * w;
            const float scale = p->scale[c], offset = p->offset[c];
            // Both loops compute the same values; planar rows are contiguous and need no
            // multiplied index.
            if (pixel_step == 1)
                for (size_t x = 0; x < w; ++x) d[x] = static_cast<float>(vc[x]) * scale + offset;
            else
                for (size_t x = 0; x < w; ++x) d[x * pixel_step] = static_cast<float>(vc[x]) * scale + offset;
        }
    };
}

}  // namespace

// Describes the source pixels under output pixel x as a partial first pixel, a run of full ones
// and a partial last one, with weights adding up to r. For s 5, n 3 and r 1706, x 1 starts at
// pixel 1 with weights 341, 1024 and 341.
PIXEL_AVG_PARAM average_window(uint32_t x, uint32_t n, uint32_t s, uint32_t r) {
    PIXEL_AVG_PARAM w{};
    if (x + 1 < n) {
        w.start = x * s / n;
        const uint32_t rem = x * s % n;
        if (rem != 0) {
            w.first_weight = ((n - rem) * 1024) / n;
            // Does not go below zero, since r is at least 1024 and the first weight is less.
            w.full_count = (r - w.first_weight) / 1024;
            w.last_weight = (r - w.first_weight) % 1024;
        } else {
            w.full_count = r / 1024;
            w.last_weight = r % 1024;
        }
    } else {
        // The last window is laid out backwards from the end of the source, so rounding cannot
        // push it past the edge. For s 5, n 2 and r 2560 it starts at pixel 2 with weights 512,
        // 1024 and 1024. A single output pixel also comes here and covers everything.
        w.first_weight = r % 1024;
        w.full_count = r / 1024;
        w.start = w.first_weight != 0 ? s - w.full_count - 1 : s - w.full_count;
    }
    return w;
}

namespace resize_detail {

void blend_rows_nosimd(int32_t* __restrict out, const int32_t* __restrict top, const int32_t* __restrict bottom,
                       int32_t wy, size_t n) {
    // Both axes carry a factor of 1024, so the shift by 20 removes them together, and 524288 is
    // half a unit for rounding. Halfway between 100 and 103 gives 102. The largest sum, about 255
    // * 2^20, fits in 32 bits.
    for (size_t i = 0; i < n; ++i) out[i] = (wy * top[i] + (1024 - wy) * bottom[i] + 524288) >> 20;
}

// Sums in 64 bits so that very tall windows stay exact; where 32 bits hold,
// the result is the same.
uint32_t vertical_value(const uint8_t* column, long src_stride, const PIXEL_AVG_PARAM& w, uint32_t qy) {
    uint64_t acc = 0;
    const uint8_t* p = column;
    if (w.first_weight != 0) {
        acc += static_cast<uint64_t>(w.first_weight) * p[0];
        p += src_stride;
    }
    uint64_t full = 0;
    for (uint32_t i = 0; i < w.full_count; ++i, p += src_stride) full += p[0];
    acc += full * 1024;
    // With a weight of 0 the pixel is not read; at the last window it would lie beyond the source.
    if (w.last_weight != 0) acc += static_cast<uint64_t>(w.last_weight) * p[0];
    // Returns four times the average, keeping two fractional bits for the horizontal step. Bytes
    // 10 and 13 at a ratio of 2048 give 23 * 8192, which rounds down to 46, or 4 * 11.5. The
    // result is at most about 1020 and fits in the int16_t row.
    return static_cast<uint32_t>(((acc >> 10) * qy + (((acc & 1023) * qy) >> 10) + 2048) >> 12);
}

uint32_t horizontal_value(const int16_t* row, int pixel_bytes, const PIXEL_AVG_PARAM& w, uint32_t qx) {
    uint64_t acc = 0;
    const int16_t* p = row;
    if (w.first_weight != 0) {
        acc += static_cast<uint64_t>(w.first_weight) * static_cast<uint16_t>(p[0]);
        p += pixel_bytes;
    }
    uint64_t full = 0;
    for (uint32_t i = 0; i < w.full_count; ++i, p += pixel_bytes) full += static_cast<uint16_t>(p[0]);
    acc += full * 1024;
    if (w.last_weight != 0) acc += static_cast<uint64_t>(w.last_weight) * static_cast<uint16_t>(p[0]);
    // The shift is 16 instead of 12, which also removes the factor of four from the vertical step.
    // Row values 46 and 48 at a ratio of 2048 give 94 * 8192, which rounds to 12 for a true mean
    // of 11.75.
    return static_cast<uint32_t>(((acc >> 10) * qx + (((acc & 1023) * qx) >> 10) + 32768) >> 16);
}

}  // namespace resize_detail

void dot_by_dot_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                            const RESIZE_CONVERT_PARAM* p) {
    // Reads as many rows and columns as it places, so the source must be at least as large as the
    // scaled size.
    copy(src, src_stride, p, gray_store(dst, dst_stride, p));
}

void dot_by_dot_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step, const uint8_t* src,
                                long src_stride, const RESIZE_CONVERT_PARAM* p) {
    copy(src, src_stride, p, tricolor_store(dst, pixel_step, row_step, channel_step, p));
}

void resize_bilinear_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                 const RESIZE_CONVERT_PARAM* p) {
    // The row stride of the destination is counted in floats, that of the source in bytes.
    bilinear(src, src_stride, p, resize_detail::blend_rows_nosimd, gray_row_store(dst, dst_stride, p));
}

void resize_bilinear_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                     const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p) {
    bilinear(src, src_stride, p, resize_detail::blend_rows_nosimd,
             tricolor_row_store(dst, pixel_step, row_step, channel_step, p));
}

// The same with the row blend on AVX2; everything else is the portable code.
void resize_bilinear_gray_avx2(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                               const RESIZE_CONVERT_PARAM* p) {
    bilinear(src, src_stride, p, resize_detail::blend_rows_avx2, gray_row_store(dst, dst_stride, p));
}

// May be called only on a CPU with AVX2; letterbox_convert checks this before choosing it.
void resize_bilinear_tricolor_avx2(float* dst, int pixel_step, int row_step, int channel_step, const uint8_t* src,
                                   long src_stride, const RESIZE_CONVERT_PARAM* p) {
    bilinear(src, src_stride, p, resize_detail::blend_rows_avx2,
             tricolor_row_store(dst, pixel_step, row_step, channel_step, p));
}

void downscale_average_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                   const RESIZE_CONVERT_PARAM* p) {
    // Averages all bytes of a pixel first and forms gray afterwards, from the rounded averages.
    average(src, src_stride, p, gray_store(dst, dst_stride, p));
}

void downscale_average_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                       const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p) {
    average(src, src_stride, p, tricolor_store(dst, pixel_step, row_step, channel_step, p));
}

}  // namespace tovra
