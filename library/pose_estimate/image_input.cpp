// Conversion of the caller's 8-bit image into the network's float input.
#include <cstdint>

#include "pose_estimate/tovra_pose_estimator.h"

namespace tovra {

// Resamples the source by nearest neighbour into three float planes laid one after another at dst:
// it walks the destination cells and looks up one source pixel for each. A refused argument
// answers -1 before dst is touched. The stride counts bytes and is not checked here, so it must
// cover a row of src_width pixels.
int convert_pose_image(float* dst, unsigned dst_width, unsigned dst_height, unsigned dst_format, unsigned dst_channel,
                       unsigned dst_range, const void* src, int src_stride, unsigned src_width, unsigned src_height,
                       unsigned src_format) {
    // Only the forms the two families ask for: RGB or BGR planes, 0-255 or 0-1.
    if (dst == nullptr || src == nullptr || dst_format > 1 || dst_channel != 0 || (dst_range != 0 && dst_range != 2) ||
        !is_pose_image_format(src_format)) {
        return -1;
    }
    if (src_width == 0 || src_height == 0) {
        return -1;
    }
    // Format 17 keeps base 1, so it has four bytes a pixel with blue first, like format 1; the bit
    // above adds the bottom-up row order.
    const unsigned base = src_format & 0x0Fu;
    const unsigned pixel_bytes = base <= 1 ? 4 : 3;
    const bool blue_first = base == 1 || base == 3;
    const bool bottom_up = src_format >= 16;
    const float scale = dst_range == 2 ? 1.0f / 255.0f : 1.0f;
    // Plane order of the destination: RGB (1) or BGR (0).
    const unsigned red_plane = dst_format == 1 ? 0 : 2;
    const unsigned blue_plane = 2 - red_plane;
    const size_t plane = static_cast<size_t>(dst_width) * dst_height;
    const auto* bytes = static_cast<const uint8_t*>(src);
    for (unsigned r = 0; r < dst_height; ++r) {
        // The product is taken in 64 bits so that it cannot wrap. With 4 source rows and 2
        // destination rows, r = 1 gives row 2, or row 1 when the rows run bottom-up.
        unsigned sr = static_cast<unsigned>(static_cast<uint64_t>(r) * src_height / dst_height);
        if (bottom_up) {
            sr = src_height - 1 - sr;
        }
        const uint8_t* row = bytes + static_cast<ptrdiff_t>(sr) * src_stride;
        float* out = dst + static_cast<size_t>(r) * dst_width;
        for (unsigned c = 0; c < dst_width; ++c) {
            const unsigned sc = static_cast<unsigned>(static_cast<uint64_t>(c) * src_width / dst_width);
            const uint8_t* px = row + static_cast<size_t>(sc) * pixel_bytes;
            const uint8_t red = blue_first ? px[2] : px[0];
            const uint8_t blue = blue_first ? px[0] : px[2];
            out[c + red_plane * plane] = red * scale;
            out[c + plane] = px[1] * scale;
            out[c + blue_plane * plane] = blue * scale;
        }
    }
    return 0;
}

}  // namespace tovra
