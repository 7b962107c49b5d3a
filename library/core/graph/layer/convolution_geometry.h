// Model values that set a convolution's geometry: the kernels hold kernel
// sizes, strides, dilations and pads as signed 32-bit integers. The readers
// turn negative and too large unsigned values into 4294967295, so anything
// above INT32_MAX is one or the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace core {

inline void refuseOutOfRangeGeometry(const std::vector<unsigned>& values, const std::string& what) {
    for (unsigned v : values)
        if (v > unsigned(INT32_MAX))
            throw Util::Exceptions::TovraLayerInitializeFailed(
                ("Negative or too large " + what + " is not supported.").c_str());
}

// The output shape of extents computed in 64 bits, refused at 2^31 elements
// with the convolution layers' own message.
inline TensorUtil::Shape convolutionOutputShape(const std::vector<int64_t>& sizes, const std::string& name,
                                                const std::string& type) {
    if (TensorUtil::checked_element_count(sizes) >= TensorUtil::ELEMENT_LIMIT)
        throw Util::Exceptions::TovraInvalidLayer(name, type,
                                                  "Tensor sizes of 2^31 elements and more are not supported.");
    return TensorUtil::Shape(std::vector<unsigned>(sizes.begin(), sizes.end()));
}

}  // namespace core
}  // namespace tovra
