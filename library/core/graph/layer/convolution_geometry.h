// Model values that set a convolution's geometry: the kernels hold kernel
// sizes, strides, dilations and pads as signed 32-bit integers. The readers
// turn negative and too large unsigned values into 4294967295, so anything
// above INT32_MAX is one or the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace tovra {
namespace core {

inline void refuseOutOfRangeGeometry(const std::vector<unsigned>& values, const std::string& what) {
    for (unsigned v : values)
        if (v > unsigned(INT32_MAX))
            throw Util::Exceptions::TovraLayerInitializeFailed(
                ("Negative or too large " + what + " is not supported.").c_str());
}

}  // namespace core
}  // namespace tovra
