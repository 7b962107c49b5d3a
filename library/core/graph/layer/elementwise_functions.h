// Per-element pieces shared by the unary value layer and the element-wise
// layer: the one checked float-to-integer conversion, and truth values
// written as exactly 1.0 or +0.0 without a branch.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tovra {
namespace core {
namespace elementwise {

// Truncates x toward zero into I. False, with out untouched, when x is NaN,
// infinite or its truncation does not fit I; the conversion itself is then
// never executed, so nothing traps and nothing is undefined.
template <class I>
inline bool truncateToInteger(float x, I& out) {
    static_assert(std::is_integral<I>::value, "integer target");
    bool fits;
    if constexpr (std::is_signed<I>::value) {
        // -2^(n-1) is a float exactly; its negation is the first value past the top.
        const float low = static_cast<float>(std::numeric_limits<I>::min());
        fits = x >= low && x < -low;
    } else {
        const float top = 2.0f * static_cast<float>(std::numeric_limits<I>::max() / 2 + 1);
        fits = x > -1.0f && x < top;
    }
    if (!fits)
        return false;
    out = static_cast<I>(x);
    return true;
}

// The integer of x, or fallback when x has none in I.
template <class I>
inline I truncateOr(float x, I fallback) {
    I v = fallback;
    truncateToInteger(x, v);
    return v;
}

// 1.0 for true and +0.0 for false: the comparison's mask selects the bits
// of 1.0.
inline float truth(bool condition) {
    const uint32_t bits = (0u - static_cast<uint32_t>(condition)) & 0x3f800000u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float fromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace elementwise
}  // namespace core
}  // namespace tovra
