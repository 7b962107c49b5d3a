// Source image codes and the conversions of an 8-bit application image into
// a float network input.
#pragma once

#include "api/tovra.h"

namespace tovra {

struct ImageFormat {
    // Throws TovraInvalidArgment "Invalid src image format." for an unknown code.
    static void assert_check(unsigned format);
    static bool is_valid(unsigned format);
    static unsigned channels(unsigned format);
    static bool is_bottom_to_top(unsigned format);
    static bool is_bgr(unsigned format);
};

_TOVRAShape EmptyTOVRAShape();

// Nearest-neighbour stretch to dst_width × dst_height; 0, or -1 for a refused argument.
int convert(float* dst, int dst_width, int dst_height, int dst_channels, const void* src, int src_stride,
            unsigned src_width, unsigned src_height, unsigned src_format, unsigned dst_format, unsigned dst_channel,
            unsigned dst_range);
// Sizes from a shape: (y, z, x) for channel-last, (x, y, z) otherwise.
int convert(float* dst, _TOVRAShape shape, const void* src, int src_stride, unsigned src_width,
            unsigned src_height, unsigned src_format, unsigned dst_format, unsigned dst_channel, unsigned dst_range);
// Aspect-preserving resize into a destination padded with mid-gray.
int letterbox_convert(float* dst, int dst_width, int dst_height, int dst_channels, const void* src, int src_stride,
                      unsigned src_width, unsigned src_height, unsigned src_format, unsigned dst_format,
                      unsigned dst_channel, unsigned dst_range, bool centering);


}  // namespace tovra
