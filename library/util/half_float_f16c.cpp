/*
 * Converts buffers between 32-bit floats and 16-bit halves with F16C instructions, so it must run
 * only on a CPU that has them. Both directions work in blocks of eight values, four blocks per
 * pass, then single blocks, then a padded tail. With n = 45 there are 5 blocks: one pass of four,
 * one single, and a tail of 5 values.
 */
#include <immintrin.h>

#include <cstring>

#include "util/half_float.h"

namespace tovra {
namespace Util {
namespace half_float {
namespace f16c {

namespace {

// Reads 32 bytes and writes 16, neither needing alignment. The immediate 0 selects rounding to
// nearest, ties to even.
inline void floatBlock(unsigned char* out, const unsigned char* in) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(reinterpret_cast<const float*>(in)), 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
}

inline void halfBlock(unsigned char* out, const unsigned char* in) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm256_storeu_ps(reinterpret_cast<float*>(out), f);
}

}  // namespace

void float2half_buf(void* dst, const void* src, size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    const size_t blocks = n / 8;
    size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
        floatBlock(out + 16 * b, in + 32 * b);
        floatBlock(out + 16 * (b + 1), in + 32 * (b + 1));
        floatBlock(out + 16 * (b + 2), in + 32 * (b + 2));
        floatBlock(out + 16 * (b + 3), in + 32 * (b + 3));
    }
    for (; b < blocks; ++b) floatBlock(out + 16 * b, in + 32 * b);
    // The tail goes through a stack block so that nothing past n is touched.
    const size_t tail = n % 8;
    if (tail) {
        // The zero fill gives the unused lanes defined input; their results are not copied out.
        // For n = 45 the tail takes 20 bytes at offset 160 and yields 10 at offset 80.
        alignas(32) float f[8] = {};
        alignas(16) unsigned short h[8];
        std::memcpy(f, in + 32 * blocks, 4 * tail);
        floatBlock(reinterpret_cast<unsigned char*>(h), reinterpret_cast<const unsigned char*>(f));
        std::memcpy(out + 16 * blocks, h, 2 * tail);
    }
}

// Output grows twice as fast as input, so the buffers must not overlap: converting in place, block
// 0 would overwrite the halves of block 1.
void half2float_buf(void* dst, const void* src, size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    const size_t blocks = n / 8;
    size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
        halfBlock(out + 32 * b, in + 16 * b);
        halfBlock(out + 32 * (b + 1), in + 16 * (b + 1));
        halfBlock(out + 32 * (b + 2), in + 16 * (b + 2));
        halfBlock(out + 32 * (b + 3), in + 16 * (b + 3));
    }
    for (; b < blocks; ++b) halfBlock(out + 32 * b, in + 16 * b);
    const size_t tail = n % 8;
    if (tail) {
        alignas(16) unsigned short h[8] = {};
        alignas(32) float f[8];
        std::memcpy(h, in + 16 * blocks, 2 * tail);
        halfBlock(reinterpret_cast<unsigned char*>(f), reinterpret_cast<const unsigned char*>(h));
        std::memcpy(out + 32 * blocks, f, 4 * tail);
    }
}

}  // namespace f16c
}  // namespace half_float
}  // namespace Util
}  // namespace tovra
