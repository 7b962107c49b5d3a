// Portable forms of the resize kernels.
#include "api/image_resize.h"

#include <cstddef>
#include <vector>

namespace tovra {

namespace {

struct LINEAR_PARAM {
    int32_t index;
    int32_t weight;
};

LINEAR_PARAM linear_param(int32_t x, int32_t n, int32_t s) {
    const int32_t h = (2 * x + 1) * s - n;
    const int32_t d = 2 * n;
    if (h < 0) return {0, 1024};
    const int32_t t = h / d;
    if (t < s - 1) return {t, ((d - h % d) * 1024) / d};
    return {s - 1, 1024};
}

// Bytes of one output pixel of the bilinear resize.
void bilinear_pixel(uint32_t* v, const uint8_t* row, long src_stride, int bytes, const LINEAR_PARAM& cx,
                    int32_t wy) {
    const uint8_t* p = row + static_cast<long>(cx.index) * bytes;
    const int32_t wx = cx.weight;
    for (int k = 0; k < bytes; ++k) {
        if (wy < 1024 && wx < 1024) {
            const int32_t top = wx * p[k] + (1024 - wx) * p[k + bytes];
            const int32_t bottom = wx * p[k + src_stride] + (1024 - wx) * p[k + src_stride + bytes];
            v[k] = static_cast<uint32_t>((wy * top + (1024 - wy) * bottom + 524288) / 1048576);
        } else if (wy < 1024) {
            v[k] = static_cast<uint32_t>((wy * p[k] + (1024 - wy) * p[k + src_stride] + 512) / 1024);
        } else if (wx < 1024) {
            v[k] = static_cast<uint32_t>((wx * p[k] + (1024 - wx) * p[k + bytes] + 512) / 1024);
        } else {
            v[k] = p[k];
        }
    }
}

// Runs px(v, i, j) for every placed pixel of the bilinear resize.
template <typename Store>
void bilinear(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    std::vector<LINEAR_PARAM> columns(p->scaled_width);
    for (int x = 0; x < p->scaled_width; ++x) columns[x] = linear_param(x, p->scaled_width, p->src_width);
    uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const LINEAR_PARAM ry = linear_param(y, p->scaled_height, p->src_height);
        const uint8_t* row = src + static_cast<long>(ry.index) * src_stride;
        for (int x = 0; x < p->scaled_width; ++x) {
            bilinear_pixel(v, row, src_stride, p->src_pixel_bytes, columns[x], ry.weight);
            store(v, x, y);
        }
    }
}

template <typename Store>
void copy(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const uint8_t* row = src + static_cast<long>(y) * src_stride;
        for (int x = 0; x < p->scaled_width; ++x) {
            for (int k = 0; k < p->src_pixel_bytes; ++k) v[k] = row[x * p->src_pixel_bytes + k];
            store(v, x, y);
        }
    }
}

template <typename Store>
void average(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    const uint32_t rx = static_cast<uint32_t>((p->src_width * 1024) / p->scaled_width);
    const uint32_t ry = static_cast<uint32_t>((p->src_height * 1024) / p->scaled_height);
    const uint32_t qx = 16777216u / rx;
    const uint32_t qy = 16777216u / ry;
    const int bytes = p->src_pixel_bytes;
    std::vector<PIXEL_AVG_PARAM> columns(p->scaled_width);
    for (int x = 0; x < p->scaled_width; ++x) columns[x] = average_window(x, p->scaled_width, p->src_width, rx);
    std::vector<int16_t> row(static_cast<size_t>(p->src_width + 1) * bytes, 0);
    uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const PIXEL_AVG_PARAM wy = average_window(y, p->scaled_height, p->src_height, ry);
        const uint8_t* top = src + static_cast<long>(wy.start) * src_stride;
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
    return [=](const uint32_t* v, int x, int y) {
        dst[(p->dst_y + y) * dst_stride + p->dst_x + x] = resize_detail::gray_of(v, p);
    };
}

auto tricolor_store(float* dst, int pixel_step, int row_step, int channel_step, const RESIZE_CONVERT_PARAM* p) {
    return [=](const uint32_t* v, int x, int y) {
        float* px = dst + static_cast<long>(p->dst_y + y) * row_step + static_cast<long>(p->dst_x + x) * pixel_step;
        resize_detail::store_tricolor(px, channel_step, v, p);
    };
}

}  // namespace

PIXEL_AVG_PARAM average_window(uint32_t x, uint32_t n, uint32_t s, uint32_t r) {
    PIXEL_AVG_PARAM w{};
    if (x + 1 < n) {
        w.start = x * s / n;
        const uint32_t rem = x * s % n;
        if (rem != 0) {
            w.first_weight = ((n - rem) * 1024) / n;
            w.full_count = (r - w.first_weight) / 1024;
            w.last_weight = (r - w.first_weight) % 1024;
        } else {
            w.full_count = r / 1024;
            w.last_weight = r % 1024;
        }
    } else {
        w.first_weight = r % 1024;
        w.full_count = r / 1024;
        w.start = w.first_weight != 0 ? s - w.full_count - 1 : s - w.full_count;
    }
    return w;
}

namespace resize_detail {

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
    if (w.last_weight != 0) acc += static_cast<uint64_t>(w.last_weight) * p[0];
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
    return static_cast<uint32_t>(((acc >> 10) * qx + (((acc & 1023) * qx) >> 10) + 32768) >> 16);
}

}  // namespace resize_detail

void dot_by_dot_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                            const RESIZE_CONVERT_PARAM* p) {
    copy(src, src_stride, p, gray_store(dst, dst_stride, p));
}

void dot_by_dot_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step, const uint8_t* src,
                                long src_stride, const RESIZE_CONVERT_PARAM* p) {
    copy(src, src_stride, p, tricolor_store(dst, pixel_step, row_step, channel_step, p));
}

void resize_bilinear_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                 const RESIZE_CONVERT_PARAM* p) {
    bilinear(src, src_stride, p, gray_store(dst, dst_stride, p));
}

void resize_bilinear_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                     const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p) {
    bilinear(src, src_stride, p, tricolor_store(dst, pixel_step, row_step, channel_step, p));
}

void downscale_average_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                   const RESIZE_CONVERT_PARAM* p) {
    average(src, src_stride, p, gray_store(dst, dst_stride, p));
}

void downscale_average_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                       const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p) {
    average(src, src_stride, p, tricolor_store(dst, pixel_step, row_step, channel_step, p));
}

}  // namespace tovra
