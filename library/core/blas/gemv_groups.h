// The row-group layout of a constant matrix (rows x cols) for one-row
// products: groups of R rows; in a group the cols, rounded up to W and
// zero-padded, come in chunks of W, each chunk of every row of the group in
// turn. Plain code: each member file instantiates it with its own R and W.
#pragma once

#include <cstddef>

namespace tovra {
namespace blas {

template <int R, int W>
struct GemvGroups {
    static size_t roundUp(size_t n, size_t multiple) { return (n + multiple - 1) / multiple * multiple; }
    static size_t floats(unsigned rows, unsigned cols) { return roundUp(rows, R) * roundUp(cols, W); }
    // Where element (r, k) lies for rows padded to `padded` columns.
    static size_t index(size_t r, size_t k, size_t padded) {
        return (r / R) * R * padded + (k / W) * R * W + (r % R) * W + k % W;
    }
    static void pack(unsigned rows, unsigned cols, const float* matrix, float* dst) {
        const size_t n = cols, padded = roundUp(cols, W), groupRows = roundUp(rows, R);
        for (size_t r = 0; r < groupRows; ++r)
            for (size_t k = 0; k < padded; ++k) dst[index(r, k, padded)] = r < rows && k < n ? matrix[r * n + k] : 0.0f;
    }
    static void unpack(unsigned rows, unsigned cols, const float* groups, float* matrix) {
        const size_t n = cols, padded = roundUp(cols, W);
        for (size_t r = 0; r < rows; ++r)
            for (size_t k = 0; k < n; ++k) matrix[r * n + k] = groups[index(r, k, padded)];
    }
};

}  // namespace blas
}  // namespace tovra
