#pragma once
// AVX2 only: include from AVX2 translation units.

#include <cstdint>

namespace tovra {
namespace core {
namespace simd {
namespace avx2 {

// How far ahead (floats) a streaming pass asks for the lines of the output
// it stores plainly: on one thread they come from memory.
constexpr int kStoreAhead = 512;

// Splits [0, count) at the 64-byte lines of dst: masked(i, n) for the 1 to 8
// floats before dst's first whole line and after its last, lines(i) for each
// 16 floats that fill a whole line. A range without a whole line is all
// masked steps.
template <class Masked, class Lines>
inline void split_at_lines(const float* dst, int count, Masked masked, Lines lines) {
    const int lead = int(((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / sizeof(float));
    int i = lead < count ? lead : count;
    for (int h = 0; h < i; h += 8) masked(h, i - h < 8 ? i - h : 8);
    for (; i + 16 <= count; i += 16) lines(i);
    for (; i < count; i += 8) masked(i, count - i < 8 ? count - i : 8);
}

}  // namespace avx2
}  // namespace simd
}  // namespace core
}  // namespace tovra
