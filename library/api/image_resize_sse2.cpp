// SSE2 forms of the area average. Sums run in 32-bit lanes; windows whose
// sums could leave them go through the portable per-value formulas, so the
// results equal the portable kernels bit for bit.
#include <emmintrin.h>

#include <cstddef>
#include <vector>

#include "api/image_resize.h"

namespace tovra {

namespace {

// Low 32 bits of a × b per lane, for products that fit in 32 bits.
inline __m128i mul32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// ((acc >> 10) × q + (((acc & 1023) × q) >> 10) + round) >> shift per lane.
inline __m128i scale_down(__m128i acc, __m128i q, __m128i round, int shift) {
    const __m128i whole = mul32(_mm_srli_epi32(acc, 10), q);
    const __m128i part = _mm_srli_epi32(mul32(_mm_and_si128(acc, _mm_set1_epi32(1023)), q), 10);
    return _mm_srl_epi32(_mm_add_epi32(_mm_add_epi32(whole, part), round), _mm_cvtsi32_si128(shift));
}

}  // namespace

struct AVERAGE_CORE_SSE2 {
    static void pixel_average_vrt(int16_t* row_buffer, const uint8_t* src, long src_stride,
                                  unsigned src_pixel_bytes, const PIXEL_AVG_PARAM& row_window, unsigned reciprocal,
                                  int src_width);
    static void pixel_average_hrz(uint32_t* v, const int16_t* row, int pixel_bytes, const PIXEL_AVG_PARAM& w,
                                  unsigned reciprocal);
};

void AVERAGE_CORE_SSE2::pixel_average_vrt(int16_t* row_buffer, const uint8_t* src, long src_stride,
                                          unsigned src_pixel_bytes, const PIXEL_AVG_PARAM& w, unsigned reciprocal,
                                          int src_width) {
    const long count = static_cast<long>(src_width) * src_pixel_bytes;
    long i = 0;
    if (w.full_count < kTallRowWindow) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i weights = _mm_set1_epi32(static_cast<int>((w.last_weight << 16) | w.first_weight));
        const __m128i q = _mm_set1_epi32(static_cast<int>(reciprocal));
        const __m128i round = _mm_set1_epi32(2048);
        const long full_begin = w.first_weight != 0 ? 1 : 0;
        const long last_row = full_begin + w.full_count;
        for (; i + 8 <= count; i += 8) {
            const uint8_t* column = src + i;
            __m128i sum_lo = zero, sum_hi = zero;
            uint32_t r = 0;
            while (r < w.full_count) {
                // 16-bit lanes hold 257 bytes of 255; flush to 32 bits before that.
                const uint32_t chunk = w.full_count - r < 256 ? w.full_count - r : 256;
                __m128i sum16 = zero;
                for (uint32_t k = 0; k < chunk; ++k) {
                    const __m128i b = _mm_loadl_epi64(
                        reinterpret_cast<const __m128i*>(column + (full_begin + r + k) * src_stride));
                    sum16 = _mm_add_epi16(sum16, _mm_unpacklo_epi8(b, zero));
                }
                sum_lo = _mm_add_epi32(sum_lo, _mm_unpacklo_epi16(sum16, zero));
                sum_hi = _mm_add_epi32(sum_hi, _mm_unpackhi_epi16(sum16, zero));
                r += chunk;
            }
            __m128i first = zero, last = zero;
            if (w.first_weight != 0)
                first = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column)), zero);
            if (w.last_weight != 0)
                last = _mm_unpacklo_epi8(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + last_row * src_stride)), zero);
            const __m128i ends_lo = _mm_madd_epi16(_mm_unpacklo_epi16(first, last), weights);
            const __m128i ends_hi = _mm_madd_epi16(_mm_unpackhi_epi16(first, last), weights);
            const __m128i acc_lo = _mm_add_epi32(ends_lo, _mm_slli_epi32(sum_lo, 10));
            const __m128i acc_hi = _mm_add_epi32(ends_hi, _mm_slli_epi32(sum_hi, 10));
            const __m128i packed =
                _mm_packs_epi32(scale_down(acc_lo, q, round, 12), scale_down(acc_hi, q, round, 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row_buffer + i), packed);
        }
    }
    for (; i < count; ++i)
        row_buffer[i] = static_cast<int16_t>(resize_detail::vertical_value(src + i, src_stride, w, reciprocal));
}

void AVERAGE_CORE_SSE2::pixel_average_hrz(uint32_t* v, const int16_t* row, int pixel_bytes,
                                          const PIXEL_AVG_PARAM& w, unsigned reciprocal) {
    if (w.full_count + 2 > kWideColumnWindow) {
        for (int k = 0; k < pixel_bytes; ++k) v[k] = resize_detail::horizontal_value(row + k, pixel_bytes, w, reciprocal);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const int16_t* p = row;
    __m128i first = zero, last = zero, sum = zero;
    if (w.first_weight != 0) {
        first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        p += pixel_bytes;
    }
    for (uint32_t i = 0; i < w.full_count; ++i, p += pixel_bytes)
        sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero));
    if (w.last_weight != 0) last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i weights = _mm_set1_epi32(static_cast<int>((w.last_weight << 16) | w.first_weight));
    const __m128i acc = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(first, last), weights), _mm_slli_epi32(sum, 10));
    const __m128i out = scale_down(acc, _mm_set1_epi32(static_cast<int>(reciprocal)), _mm_set1_epi32(32768), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), out);
}

namespace {

template <typename Store>
void average_sse2(const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p, Store&& store) {
    const uint32_t rx = static_cast<uint32_t>((p->src_width * 1024) / p->scaled_width);
    const uint32_t ry = static_cast<uint32_t>((p->src_height * 1024) / p->scaled_height);
    const uint32_t qx = 16777216u / rx;
    const uint32_t qy = 16777216u / ry;
    const int bytes = p->src_pixel_bytes;
    std::vector<PIXEL_AVG_PARAM> columns(p->scaled_width);
    for (int x = 0; x < p->scaled_width; ++x) columns[x] = average_window(x, p->scaled_width, p->src_width, rx);
    // The spare pixel lets the horizontal pass load four values at the last one.
    std::vector<int16_t> row(static_cast<size_t>(p->src_width + 1) * bytes, 0);
    alignas(16) uint32_t v[4] = {0, 0, 0, 0};
    for (int y = 0; y < p->scaled_height; ++y) {
        const PIXEL_AVG_PARAM wy = average_window(y, p->scaled_height, p->src_height, ry);
        AVERAGE_CORE_SSE2::pixel_average_vrt(row.data(), src + static_cast<long>(wy.start) * src_stride, src_stride,
                                             bytes, wy, qy, p->src_width);
        for (int x = 0; x < p->scaled_width; ++x) {
            AVERAGE_CORE_SSE2::pixel_average_hrz(v, row.data() + static_cast<size_t>(columns[x].start) * bytes, bytes,
                                                 columns[x], qx);
            store(v, x, y);
        }
    }
}

}  // namespace

void downscale_average_gray_sse2(float* dst, long dst_stride, const uint8_t* src, long src_stride,
                                 const RESIZE_CONVERT_PARAM* p) {
    average_sse2(src, src_stride, p, [=](const uint32_t* v, int x, int y) {
        dst[(p->dst_y + y) * dst_stride + p->dst_x + x] = resize_detail::gray_of(v, p);
    });
}

void downscale_average_tricolor_sse2(float* dst, int pixel_step, int row_step, int channel_step,
                                     const uint8_t* src, long src_stride, const RESIZE_CONVERT_PARAM* p) {
    average_sse2(src, src_stride, p, [=](const uint32_t* v, int x, int y) {
        float* px = dst + static_cast<long>(p->dst_y + y) * row_step + static_cast<long>(p->dst_x + x) * pixel_step;
        resize_detail::store_tricolor(px, channel_step, v, p);
    });
}

}  // namespace tovra
