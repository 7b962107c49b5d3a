// The split handle: each output is the slab of the NCHW source between its
// offset and offset + size within every step along the axis.
#pragma once

#include <utility>
#include <vector>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class OnnxSplitHandle : public Handle {
public:
    std::vector<MemoryRef> outputs;
    MemoryRef src;
    // Per output: offset and size within one step of the source, in elements.
    std::vector<std::pair<unsigned, unsigned>> parts;
    unsigned step = 0;
};

// The parts and step of outputs of (W, H, C, N) extents cut from a source
// along axis, all in NCHW.
std::vector<std::pair<unsigned, unsigned>> splitParts(DnnAxis axis, const uint4& source,
                                                      const std::vector<uint4>& outputs, unsigned& step);

// Outputs that agree with the source off the axis and together fit in it.
bool canExecuteSplitShapes(unsigned count, const _DnnShape* outputs, const _DnnShape& source, DnnAxis axis);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
