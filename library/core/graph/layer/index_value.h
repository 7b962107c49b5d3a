// Integer reading shared by the indexing, selection and generator layers.
#pragma once

#include <cstdint>
#include <limits>

namespace tovra {
namespace core {

// A float truncated toward zero to int32. NaN and values outside the int32
// range give INT32_MIN, as the processor's conversion does, so that range
// checks on indices, counts and positions refuse them.
inline int32_t truncIndex(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace core
}  // namespace tovra
