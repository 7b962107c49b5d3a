// The output-tile callback of a producing kernel: chained execution hands
// one to a convolution or matrix product, which reports each finished tile
// of its output while the tile is still in cache.
#pragma once

#include <cstddef>

namespace tovra {
namespace core {
namespace simd {

class OutputTiles {
public:
    virtual ~OutputTiles() = default;
    // Output elements first + r * stride + [0, cols), r < rows, hold their
    // final values (bias and fused activation included). Called from any
    // thread, for disjoint tiles that together cover the output once.
    virtual void tile(size_t first, size_t rows, size_t cols, size_t stride) const = 0;
};

}  // namespace simd
}  // namespace core
}  // namespace tovra
