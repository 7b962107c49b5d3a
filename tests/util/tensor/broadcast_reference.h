// Independent reference for broadcasting: the offset of the input element
// that an output element reads, sizes aligned at the last axis.
#pragma once

#include <cstddef>
#include <vector>

namespace tovra {
namespace testing {

inline size_t broadcastOffset(const std::vector<unsigned>& out, const std::vector<unsigned>& in, size_t flat) {
    size_t offset = 0, inStride = 1;
    for (size_t k = 0; k < out.size(); ++k) {
        const size_t axis = out.size() - 1 - k;
        const size_t index = flat % out[axis];
        flat /= out[axis];
        if (k < in.size()) {
            const unsigned size = in[in.size() - 1 - k];
            if (size != 1) offset += index * inStride;
            inStride *= size;
        }
    }
    return offset;
}

}  // namespace testing
}  // namespace tovra
