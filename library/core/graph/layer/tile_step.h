// The per-tile form of an element-wise layer that runs chained inside its
// producer's output loop: the same operations, element by element, as the
// layer's whole-tensor kernel, over one contiguous range of its output.
#pragma once

#include <cstddef>

namespace tovra {
namespace core {

class TileStep {
public:
    virtual ~TileStep() = default;
    // Writes out[0, count), the output elements [begin, begin + count).
    // chained[i] points at element begin of input i when that input comes
    // from the chain; the other inputs are read from their blobs, broadcast
    // as the layer reads them.
    virtual void run(size_t begin, size_t count, const float* const* chained, float* out) const = 0;
    // Whether out may be a chained input's own elements: each element is
    // read before it is written, and only once.
    virtual bool runsInPlace() const { return false; }
};

}  // namespace core
}  // namespace tovra
