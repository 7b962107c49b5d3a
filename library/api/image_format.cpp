// Image-to-tensor conversions and tovraFormatConvert.
#include "api/image_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "api/entry_protocol.h"
#include "api/image_resize.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace tovra {

using Util::Exceptions::TovraInvalidArgment;

namespace {

// Converts 8-bit images with three or four bytes per pixel into float tensors, in one of two ways.
// convert stretches the source to the destination by picking nearest pixels, and can also equalize
// a gray image's histogram. letterbox_convert keeps the aspect ratio, fills the border and hands
// the placed area to a resize kernel. Both first refuse bad codes, then turn the source format
// into byte offsets and a signed row stride, so that later steps need not know about colour order
// or row direction. The value range is applied per colour as the floats are written.
struct Range {
    // A byte b becomes b * scale + offset. With the fourth range, 0 maps to -1 and 255 to about 1.
    float scale[3];
    float offset[3];
};

// R, G, B columns of each value range.
constexpr Range kRanges[5] = {
    {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}},
    {{1.0f, 1.0f, 1.0f}, {-128.0f, -128.0f, -128.0f}},
    {{0.00392156886f, 0.00392156886f, 0.00392156886f}, {0.0f, 0.0f, 0.0f}},
    {{0.00784313772f, 0.00784313772f, 0.00784313772f}, {-1.0f, -1.0f, -1.0f}},
    {{0.0171247534f, 0.0175070018f, 0.0174291935f}, {-2.11790395f, -2.03571415f, -1.80444443f}},
};

constexpr unsigned kGray = TOVRA_NETWORK_IMAGE_FORMAT_GRAY;
constexpr unsigned kGrayEqualize = TOVRA_NETWORK_IMAGE_FORMAT_GRAY_EQUALIZE;

// Must pass before kRanges is indexed, since the range limit of 4 here is what keeps that index
// inside the table. Gray destinations need exactly one channel; the colour channel count is left
// to the callers.
bool refused(unsigned src_format, int dst_channels, unsigned dst_format, unsigned dst_channel, unsigned dst_range) {
    if (!ImageFormat::is_valid(src_format)) return true;
    if ((dst_format == kGray || dst_format == kGrayEqualize) && dst_channels != 1) return true;
    return dst_format > 3 || dst_channel > 1 || dst_range > 4;
}

// Byte offsets of R, G, B within a source pixel.
void byte_offsets(unsigned src_format, int* rgb) {
    // Any fourth byte of a pixel gets no offset, so it never reaches the output.
    const bool bgr = ImageFormat::is_bgr(src_format);
    rgb[0] = bgr ? 2 : 0;
    rgb[1] = 1;
    rgb[2] = bgr ? 0 : 2;
}

// First visual row and the stride to the next one.
const uint8_t* top_row(const void* src, long& stride, unsigned src_format, unsigned src_height) {
    const uint8_t* p = static_cast<const uint8_t*>(src);
    // Starts at the last row in memory and walks backwards. With 4 rows and a stride of 100 the
    // start is 300 bytes in and the stride becomes -100. The height must be at least 1, because
    // height - 1 is unsigned and would wrap; callers reject 0 first.
    if (ImageFormat::is_bottom_to_top(src_format)) {
        p += static_cast<long>(src_height - 1) * stride;
        stride = -stride;
    }
    return p;
}

// The weights add up to 1, so gray stays on the 0 to 255 scale of the source bytes. The offsets in
// rgb make the weights follow the colours whatever the byte order.
double gray_double(const uint8_t* px, const int* rgb) {
    return (0.3 * px[rgb[0]] + 0.59 * px[rgb[1]]) + 0.11 * px[rgb[2]];
}

}  // namespace

void ImageFormat::assert_check(unsigned format) {
    if (!is_valid(format)) throw TovraInvalidArgment("Invalid src image format.");
}

// Codes 16 and 17 have the pixel layout of 0 and 1 but store the bottom row first.
bool ImageFormat::is_valid(unsigned format) { return format <= 3 || format == 16 || format == 17; }

// Doubles as the byte count of a source pixel, as each channel is one byte. Unknown codes give 0.
unsigned ImageFormat::channels(unsigned format) {
    switch (format) {
    case 0: case 1: case 16: case 17: return 4;
    case 2: case 3: return 3;
    default: return 0;
    }
}

bool ImageFormat::is_bottom_to_top(unsigned format) { return format == 16 || format == 17; }

bool ImageFormat::is_bgr(unsigned format) { return format == 1 || format == 3 || format == 17; }

_TOVRAShape EmptyTOVRAShape() { return _TOVRAShape{0, 0, 0, 0, 0}; }

int convert(float* dst, int dst_width, int dst_height, int dst_channels, const void* src, int src_stride,
            unsigned src_width, unsigned src_height, unsigned src_format, unsigned dst_format, unsigned dst_channel,
            unsigned dst_range) {
    if (refused(src_format, dst_channels, dst_format, dst_channel, dst_range)) return -1;
    // The colour path below writes three floats per pixel, so fewer channels would not hold them.
    if ((dst_format == 0 || dst_format == 1) && dst_channels < 3) return -1;
    const unsigned W = static_cast<unsigned>(dst_width), H = static_cast<unsigned>(dst_height);
    // An empty destination counts as success and writes nothing. Leaving here also keeps H and W
    // from being zero divisors in the pixel lookup.
    if (W == 0 || H == 0) return 0;
    // An empty source has no pixel to sample.
    if (src_width == 0 || src_height == 0) return -1;
    const unsigned bytes = ImageFormat::channels(src_format);
    int rgb[3];
    byte_offsets(src_format, rgb);
    const Range& range = kRanges[dst_range];
    long stride = src_stride;
    const uint8_t* top = top_row(src, stride, src_format, src_height);
    auto pixel = [&](unsigned x, unsigned y) {
        // Integer division rounds down, so the index stays below the source size: shrinking 8 rows
        // to 4 reads rows 0, 2, 4 and 6. The stride may be negative here, hence the signed
        // arithmetic.
        return top + static_cast<long>(y * src_height / H) * stride + static_cast<long>(x * src_width / W) * bytes;
    };

    if (dst_format == kGray) {
        // Gray has a single channel and takes the middle column of the range, the one for green.
        const double scale = range.scale[1], offset = range.offset[1];
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x)
                dst[y * W + x] = static_cast<float>(gray_double(pixel(x, y), rgb) * scale + offset);
        return 0;
    }
    if (dst_format == kGrayEqualize) {
        std::vector<uint8_t> levels(static_cast<size_t>(W) * H, 0);
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                // Levels index tables of 256 entries, so gray is rounded and clamped to 0 to 255
                // before the narrowing cast.
                const double g = std::round(gray_double(pixel(x, y), rgb));
                levels[y * W + x] = static_cast<uint8_t>(g < 0 ? 0 : (g > 255 ? 255 : g));
            }
        // Holds plain counts per level first; the running sum then turns each entry into the
        // number of pixels at or below that level.
        uint32_t cdf[256] = {};
        for (uint8_t l : levels) ++cdf[l];
        for (int i = 1; i < 256; ++i) cdf[i] += cdf[i - 1];
        // The loop that follows ends because the destination has at least one pixel, so some entry
        // is not zero.
        int level_min = 0;
        while (cdf[level_min] == 0) ++level_min;
        const uint32_t cdf_min = cdf[level_min];
        const uint32_t n = cdf[255];
        // Folds the range's scale into the full span of 255, so the table holds finished output
        // values.
        const float k = 255.0f * range.scale[1];
        float table[256] = {};
        // Stretches the used levels over the whole span. For levels 10, 10, 20, 30 and range 0,
        // the sums are 2, 3 and 4, so 10 maps to 0, 20 to 1 * 255 / 2 = 127.5 and 30 to 255.
        // Entries below level_min are not looked up.
        for (int i = level_min; i < 256; ++i)
            // One level only: every pixel is the lowest level, which maps to the offset.
            table[i] = n == cdf_min ? range.offset[1]
                                    : (static_cast<float>(cdf[i] - cdf_min) * k) / static_cast<float>(n - cdf_min) +
                                          range.offset[1];
        for (size_t p = 0; p < levels.size(); ++p) dst[p] = table[levels[p]];
        return 0;
    }
    // Format 0 stores blue first, so red and blue trade places; the other colour format keeps red
    // first.
    const int order[3] = {dst_format == 0 ? 2 : 0, 1, dst_format == 0 ? 0 : 2};  // destination channel of R, G, B
    const size_t plane = static_cast<size_t>(W) * H;
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
            const uint8_t* px = pixel(x, y);
            const size_t at = static_cast<size_t>(y) * W + x;
            for (int c = 0; c < 3; ++c) {
                // Scale and offset are picked by colour, not by destination channel, so they stay
                // with their colour when the order is swapped.
                const float v = static_cast<float>(px[rgb[c]]) * range.scale[c] + range.offset[c];
                // Planar output keeps each colour in its own plane, interleaved output keeps a
                // pixel's three floats together. In a 2 by 2 image of format 0, red of pixel 1
                // lands at 2 * 4 + 1 = 9 or at 1 * 3 + 2 = 5.
                if (dst_channel == TOVRA_NETWORK_IMAGE_CHANNEL_FIRST)
                    dst[order[c] * plane + at] = v;
                else
                    dst[at * 3 + order[c]] = v;
            }
        }
    return 0;
}

int convert(float* dst, _TOVRAShape shape, const void* src, int src_stride, unsigned src_width,
            unsigned src_height, unsigned src_format, unsigned dst_format, unsigned dst_channel, unsigned dst_range) {
    // Channel-last data has the channels as its innermost dimension x, which moves width to y and
    // height to z: a shape with x 3, y 224, z 160 is an image 224 wide and 160 high.
    if (dst_channel == TOVRA_NETWORK_IMAGE_CHANNEL_LAST)
        return convert(dst, static_cast<int>(shape.y), static_cast<int>(shape.z), static_cast<int>(shape.x), src,
                       src_stride, src_width, src_height, src_format, dst_format, dst_channel, dst_range);
    return convert(dst, static_cast<int>(shape.x), static_cast<int>(shape.y), static_cast<int>(shape.z), src,
                   src_stride, src_width, src_height, src_format, dst_format, dst_channel, dst_range);
}

int letterbox_convert(float* dst, int dst_width, int dst_height, int dst_channels, const void* src, int src_stride,
                      unsigned src_width, unsigned src_height, unsigned src_format, unsigned dst_format,
                      unsigned dst_channel, unsigned dst_range, bool centering) {
    // CPU features are looked up on the first call and kept for later ones.
    static const bool sse2_enable = Util::CPUInfo::getInstance().sse2;
    static const bool avx2_enable = Util::CPUInfo::getInstance().avx2;
    if (refused(src_format, dst_channels, dst_format, dst_channel, dst_range)) return -1;
    // The kernels write one gray channel or three colour channels per pixel;
    // other counts would write past the destination.
    if (dst_format == kGrayEqualize) return -1;
    if (dst_format != kGray && dst_channels != 3) return -1;
    if (src_width == 0 || src_height == 0) return -1;
    const unsigned W = static_cast<unsigned>(dst_width), H = static_cast<unsigned>(dst_height);
    if (W == 0 || H == 0) return 0;

    unsigned scaled_width, scaled_height;
    // The axis with the smaller ratio limits the size. Fitting 640 by 480 into 416 by 416 compares
    // 0.867 with 0.65, so the width is filled and the height becomes 416 * 480 / 640 = 312.
    if (static_cast<float>(H) / static_cast<float>(src_height) > static_cast<float>(W) / static_cast<float>(src_width)) {
        scaled_width = W;
        scaled_height = W * src_height / src_width;
    } else {
        scaled_width = H * src_width / src_height;
        scaled_height = H;
    }
    // Very long, thin images can round down to nothing: 1000 by 1 into a width of 10 gives a
    // height of 0. The kernels divide by these sizes.
    if (scaled_width == 0 || scaled_height == 0) return -1;

    RESIZE_CONVERT_PARAM p{};
    // An odd remainder puts the extra pixel on the right or at the bottom: 5 spare columns split
    // into 2 and 3. The 416 by 312 placement in a 416 by 416 destination starts at row 52.
    p.dst_x = centering ? static_cast<int>((W - scaled_width) / 2) : 0;
    p.dst_y = centering ? static_cast<int>((H - scaled_height) / 2) : 0;
    p.scaled_width = static_cast<int>(scaled_width);
    p.scaled_height = static_cast<int>(scaled_height);
    p.src_width = static_cast<int>(src_width);
    p.src_height = static_cast<int>(src_height);
    p.src_pixel_bytes = static_cast<int>(ImageFormat::channels(src_format));
    const bool bgr_dst = dst_format == TOVRA_NETWORK_IMAGE_FORMAT_BGR;
    p.dst_channel_index[0] = bgr_dst ? 2 : 0;
    p.dst_channel_index[1] = 1;
    p.dst_channel_index[2] = bgr_dst ? 0 : 2;
    byte_offsets(src_format, p.src_byte_offset);
    const Range& range = kRanges[dst_range];
    for (int c = 0; c < 3; ++c) {
        p.scale[c] = range.scale[c];
        p.offset[c] = range.offset[c];
    }
    long stride = src_stride;
    const uint8_t* top = top_row(src, stride, src_format, src_height);

    const size_t plane = static_cast<size_t>(W) * H;
    if (scaled_width != W || scaled_height != H) {
        float pad[3];
        // The pad goes through the same range as the pixels, so with the second range it is 0, not
        // 128.
        for (int c = 0; c < 3; ++c) pad[c] = 128.0f * range.scale[c] + range.offset[c];
        // Pixels [from, to) of the plane get the pad value.
        auto pad_span = [&](size_t from, size_t to) {
            // Gray pixels are converted with the middle column, so their border uses the same one.
            if (dst_format == kGray) {
                std::fill(dst + from, dst + to, pad[1]);
            } else if (dst_channel == TOVRA_NETWORK_IMAGE_CHANNEL_FIRST) {
                for (int c = 0; c < 3; ++c) {
                    // The pad follows the colour into its destination plane, as the ranges may
                    // differ per colour.
                    float* d = dst + p.dst_channel_index[c] * plane;
                    std::fill(d + from, d + to, pad[c]);
                }
            } else {
                for (size_t i = from; i < to; ++i)
                    for (int c = 0; c < 3; ++c) dst[3 * i + p.dst_channel_index[c]] = pad[c];
            }
        };
        // Only the border: the kernel writes every placed pixel.
        const size_t x0 = static_cast<size_t>(p.dst_x), y0 = static_cast<size_t>(p.dst_y);
        // Rows above the picture come first, then the left and right strips beside it, then the
        // rows below. Strips of zero width are empty spans and write nothing.
        pad_span(0, y0 * W);
        for (size_t y = y0; y < y0 + scaled_height; ++y) {
            pad_span(y * W, y * W + x0);
            pad_span(y * W + x0 + scaled_width, (y + 1) * W);
        }
        pad_span((y0 + scaled_height) * W, plane);
    }

    // The one-to-one copy reads scaled_height rows, so it needs equal heights too.
    const bool copy = scaled_width == src_width && scaled_height == src_height;
    // Width alone decides this, since the height shrinks with it. Equal widths are not enough for
    // the copy: a 1 by 100 source in a 10 by 150 destination is placed as 1 by 150 and goes to the
    // bilinear kernel.
    const bool average = scaled_width < src_width;
    if (dst_format == kGray) {
        if (average)
            (sse2_enable ? downscale_average_gray_sse2 : downscale_average_gray_nosimd)(dst, W, top, stride, &p);
        else if (copy)
            dot_by_dot_gray_nosimd(dst, W, top, stride, &p);
        else
            (avx2_enable ? resize_bilinear_gray_avx2 : resize_bilinear_gray_nosimd)(dst, W, top, stride, &p);
        return 0;
    }
    // Steps are counted in floats, not bytes. Planar output has neighbouring pixels 1 apart and
    // colours a whole plane apart; interleaved output has pixels 3 apart and colours 1 apart. One
    // kernel can then serve both layouts.
    int pixel_step = 1, row_step = dst_width, channel_step = static_cast<int>(plane);
    if (dst_channel == TOVRA_NETWORK_IMAGE_CHANNEL_LAST) {
        pixel_step = dst_channels;
        row_step = dst_channels * dst_width;
        channel_step = 1;
    }
    if (average)
        (sse2_enable ? downscale_average_tricolor_sse2
                     : downscale_average_tricolor_nosimd)(dst, pixel_step, row_step, channel_step, top, stride, &p);
    else if (copy)
        dot_by_dot_tricolor_nosimd(dst, pixel_step, row_step, channel_step, top, stride, &p);
    else
        (avx2_enable ? resize_bilinear_tricolor_avx2
                     : resize_bilinear_tricolor_nosimd)(dst, pixel_step, row_step, channel_step, top, stride, &p);
    return 0;
}

}  // namespace tovra

extern "C" TOVRA_API int tovraFormatConvert(float* dst, unsigned int dst_width, unsigned int dst_height,
                                            unsigned int dst_format, unsigned int dst_channel, unsigned int dst_range,
                                            const void* src, int src_stride, unsigned int src_width,
                                            unsigned int src_height, unsigned int src_format) {
    if (dst == nullptr || src == nullptr) return -1;
    return tovra::capi::guarded(nullptr, [&]() -> int {
        // Has to precede the lookup in kChannels, which has four entries. It throws inside the
        // guarded call instead of returning a code itself.
        if (dst_format >= 4)
            throw tovra::Util::Exceptions::TovraInvalidArgment("Unknown dst channel format was passed.");
        static constexpr int kChannels[4] = {3, 3, 1, 1};
        return tovra::convert(dst, static_cast<int>(dst_width), static_cast<int>(dst_height), kChannels[dst_format],
                              src, src_stride, src_width, src_height, src_format, dst_format, dst_channel, dst_range);
    });
}
