#include "core/simd/transpose.h"

namespace tovra {
namespace core {
namespace simd {
namespace nosimd {

void transpose(float* dst, const float* src, const std::vector<unsigned>& resultSizes,
               const std::vector<unsigned>& sourceStrides, const std::vector<unsigned>& order) {
    const size_t rank = resultSizes.size();
    // Source step of every result axis.
    std::vector<size_t> step(rank);
    for (size_t i = 0; i < rank; ++i) step[i] = sourceStrides[order[i]];
    const unsigned inner = resultSizes[rank - 1];
    const size_t innerStep = step[rank - 1];

    std::vector<unsigned> index(rank, 0u);
    size_t offset = 0;
    for (;;) {
        const float* s = src + offset;
        for (unsigned t = 0; t < inner; ++t) dst[t] = s[t * innerStep];
        dst += inner;
        // Advance the outer axes like an odometer, last outer axis fastest.
        size_t axis = rank - 1;
        for (;;) {
            if (axis == 0) return;
            --axis;
            offset += step[axis];
            if (++index[axis] < resultSizes[axis]) break;
            offset -= step[axis] * resultSizes[axis];
            index[axis] = 0;
        }
    }
}

}  // namespace nosimd
}  // namespace simd
}  // namespace core
}  // namespace tovra
