// Fixed-point resize kernels of the letterbox conversion: a one-to-one copy,
// a bilinear resize and an area average, each in a gray and a three-colour
// form. Weights are in 1/1024.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovra {

struct RESIZE_CONVERT_PARAM {
    int dst_x;
    int dst_y;
    int scaled_width;
    int scaled_height;
    int src_width;
    int src_height;
    int src_pixel_bytes;
    int dst_channel_index[3];  // destination channel of R, G, B
    int src_byte_offset[3];    // byte of R, G, B within a source pixel
    float scale[3];
    float offset[3];
};

// Window of the area average over one axis.
struct PIXEL_AVG_PARAM {
    uint32_t start;
    uint32_t first_weight;
    uint32_t full_count;
    uint32_t last_weight;
};

// Window of output index x of n over a source axis of s with ratio r.
PIXEL_AVG_PARAM average_window(uint32_t x, uint32_t n, uint32_t s, uint32_t r);

// Sums of these sizes may leave 32 bits in the portable passes.
constexpr uint32_t kWideColumnWindow = 2056;
constexpr uint32_t kTallRowWindow = 8224;

void dot_by_dot_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                            const RESIZE_CONVERT_PARAM* p);
void dot_by_dot_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step, const uint8_t* src,
                                long src_stride, const RESIZE_CONVERT_PARAM* p);
void resize_bilinear_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                 const RESIZE_CONVERT_PARAM* p);
void resize_bilinear_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                     const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p);
void resize_bilinear_gray_avx2(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                               const RESIZE_CONVERT_PARAM* p);
void resize_bilinear_tricolor_avx2(float* dst, int pixel_step, int row_step, int channel_step, const uint8_t* src,
                                   long src_stride, const RESIZE_CONVERT_PARAM* p);
void downscale_average_gray_nosimd(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                   const RESIZE_CONVERT_PARAM* p);
void downscale_average_tricolor_nosimd(float* dst, int pixel_step, int row_step, int channel_step,
                                       const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p);
void downscale_average_gray_sse2(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                 const RESIZE_CONVERT_PARAM* p);
void downscale_average_tricolor_sse2(float* dst, int pixel_step, int row_step, int channel_step,
                                     const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p);

// Shared by both forms of the area average.
namespace resize_detail {
// out[i] = (wy top[i] + (1024 - wy) bottom[i] + 2^19) / 2^20: the vertical step
// of the bilinear resize, on values of at most 1024 * 255.
void blend_rows_nosimd(int32_t* out, const int32_t* top, const int32_t* bottom, int32_t wy, size_t n);
void blend_rows_avx2(int32_t* out, const int32_t* top, const int32_t* bottom, int32_t wy, size_t n);
// Four times the vertical average of one byte column, rounded.
uint32_t vertical_value(const uint8_t* column, long src_stride, const PIXEL_AVG_PARAM& w, uint32_t qy);
// The two-dimensional average of one byte, from the row buffer (stride = bytes per pixel).
uint32_t horizontal_value(const int16_t* row, int pixel_bytes, const PIXEL_AVG_PARAM& w, uint32_t qx);
// Converted pixel stores.
inline float gray_of(const uint32_t* v, const RESIZE_CONVERT_PARAM* p) {
    const float g = (static_cast<float>(v[p->src_byte_offset[0]]) * 0.3f +
                     static_cast<float>(v[p->src_byte_offset[1]]) * 0.59f) +
                    static_cast<float>(v[p->src_byte_offset[2]]) * 0.11f;
    return g * p->scale[1] + p->offset[1];
}
inline void store_tricolor(float* px, int channel_step, const uint32_t* v, const RESIZE_CONVERT_PARAM* p) {
    for (int c = 0; c < 3; ++c)
        px[p->dst_channel_index[c] * channel_step] =
            static_cast<float>(v[p->src_byte_offset[c]]) * p->scale[c] + p->offset[c];
}
}  // namespace resize_detail

}  // namespace tovra
