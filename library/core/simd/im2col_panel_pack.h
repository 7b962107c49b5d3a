// What the panel products of every width share outside their vector code:
// the packed weight arrangements and their way back, the zero-padded input
// window of the lanes form and the fetch of output lines ahead of the stores.
// Included only by the panel products' files, each compiling it with the
// flags of its own instruction set.
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

// weight [out][K] as chunks of `lanes` output channels, [chunk][K][lanes],
// 0 past the last channel.
inline void pack_channel_lanes(float* dst, const float* weight, int out, int K, int lanes) {
    const int chunks = (out + lanes - 1) / lanes;
    for (int c = 0; c < chunks; ++c)
        for (int k = 0; k < K; ++k, dst += lanes)
            for (int j = 0; j < lanes; ++j) {
                const int o = c * lanes + j;
                dst[j] = o < out ? weight[int64_t(o) * K + k] : 0.0f;
            }
}

inline void unpack_channel_lanes(float* weight, const float* src, int out, int K, int lanes) {
    for (int o = 0; o < out; ++o)
        for (int k = 0; k < K; ++k) weight[int64_t(o) * K + k] = src[(int64_t(o / lanes) * K + k) * lanes + o % lanes];
}

// weight [group * out_per_group][K] as register tiles of `rows` channels,
// [group][tile][K][rows], 0 past a group's last channel.
inline void pack_channel_tiles(float* dst, const float* weight, int group, int out_per_group, int K, int rows) {
    const int tiles = (out_per_group + rows - 1) / rows;
    for (int g = 0; g < group; ++g)
        for (int t = 0; t < tiles; ++t)
            for (int k = 0; k < K; ++k, dst += rows)
                for (int r = 0; r < rows; ++r) {
                    const int o = t * rows + r;
                    dst[r] = o < out_per_group ? weight[(int64_t(g) * out_per_group + o) * K + k] : 0.0f;
                }
}

inline void unpack_channel_tiles(float* weight, const float* src, int group, int out_per_group, int K, int rows) {
    const int tiles = (out_per_group + rows - 1) / rows;
    for (int g = 0; g < group; ++g)
        for (int t = 0; t < tiles; ++t)
            for (int k = 0; k < K; ++k, src += rows)
                for (int r = 0; r < rows; ++r) {
                    const int o = t * rows + r;
                    if (o < out_per_group) weight[(int64_t(g) * out_per_group + o) * K + k] = src[r];
                }
}

// Bias values of each group in `per_group` places, 0 past its last channel.
inline void pack_group_bias(float* dst, const float* values, int group, int out_per_group, int per_group) {
    for (int g = 0; g < group; ++g)
        for (int i = 0; i < per_group; ++i)
            *dst++ = i < out_per_group ? values[int64_t(g) * out_per_group + i] : 0.0f;
}

// The lanes form's window of a band: `rows` input rows from y0 (input row
// y0 - pad_top + r) of every channel, `width` floats each, column x being
// input column x - pad_left, 0 outside the input.
inline void copy_window(float* dst, const float* image, const PanelKernel::Geometry& g,
                        const PanelKernel::Planes& p, int64_t y0, int rows, int width) {
    for (int c = 0; c < g.in_per_group; ++c) {
        const float* plane = image + c * p.in_channel;
        for (int r = 0; r < rows; ++r, dst += width) {
            const int64_t iy = y0 - g.pad_top + r;
            if (iy < 0 || iy >= p.in_h) {
                std::fill(dst, dst + width, 0.0f);
                continue;
            }
            const int x0 = std::min(width, g.pad_left);
            const int x1 = int(std::max<int64_t>(x0, std::min<int64_t>(width, int64_t(p.in_w) + g.pad_left)));
            std::fill(dst, dst + x0, 0.0f);
            if (x1 > x0) {
                const float* row = plane + iy * p.in_w + (x0 - g.pad_left);
                std::copy(row, row + (x1 - x0), dst + x0);
            }
            std::fill(dst + x1, dst + width, 0.0f);
        }
    }
}

// The cache lines of `count` floats from `first` in each of `planes`
// planes `pitch` floats apart, fetched into L2 in `steps` even shares (a
// line past a plane's last at most: prefetches never fault).
class Lines {
public:
    Lines(const float* first, int count, int planes, int64_t pitch, int steps)
        : base(reinterpret_cast<uintptr_t>(first)),
          per_plane((int64_t(count) * int64_t(sizeof(float)) + 63) / 64 + 1),
          total(count > 0 && steps > 0 ? int64_t(planes) * per_plane : 0),
          share(steps > 0 ? (total + steps - 1) / steps : 0),
          stride(pitch * int64_t(sizeof(float))) {}
    void next() {
        for (const int64_t end = std::min(total, done + share); done < end; ++done) {
            const uintptr_t plane = (base + uintptr_t(done / per_plane * stride)) & ~uintptr_t(63);
            _mm_prefetch(reinterpret_cast<const char*>(plane + uintptr_t(done % per_plane * 64)), _MM_HINT_T1);
        }
    }

private:
    uintptr_t base;
    int64_t per_plane, total, share, stride, done = 0;
};

}  // namespace
}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
