// Element-wise operations: binary ones folded left to right with the running
// result in the destination, unary ones over one input, all in the layout
// that already holds most input elements.
#pragma once

#include <utility>
#include <vector>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class EltwiseHandle : public Handle {
public:
    MemoryRef destination;
    std::vector<MemoryRef> sources;
    DnnEltwiseOperation operation{};
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
};

// The format whose inputs hold strictly more elements than NCHW's; NCHW on
// equal totals. Each entry is an input's format and element count.
cudnnTensorFormat_t eltwiseFormat(const std::vector<std::pair<cudnnTensorFormat_t, unsigned>>& inputs);

// The operand pairs of a binary fold over that many inputs, left to right;
// kRunningResult stands for the destination.
constexpr int kRunningResult = -1;
std::vector<std::pair<int, int>> eltwiseFoldSteps(unsigned inputs);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
