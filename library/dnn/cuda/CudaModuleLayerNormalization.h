// The layer-normalisation handle: rows of every axis from the first
// normalised one inward, each normalised by its own mean and variance, then
// scaled and shifted element-wise; one kernel launch per run.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class LayerNormalizationHandle : public Handle {
public:
    MemoryRef dst;
    // Optional: the row means and reciprocal deviations, and the bias.
    MemoryRef mean;
    MemoryRef inverseDeviation;
    MemoryRef src;
    MemoryRef scale;
    MemoryRef bias;
    float epsilon = 1e-5f;
    int rowLength = 1;
    int rowCount = 1;
};

struct LayerRows {
    unsigned count;
    unsigned length;
};
// The rows of a (W, H, C, N) tensor from its first normalised axis; (0, 0)
// for a value that is not one axis.
LayerRows layerNormRows(DnnAxis axis, const uint4& shape);

// One of the four axes, and a scale and a bias (when there is one) of one
// row's length: the kernel reads a whole row of each.
bool canExecuteLayerNormalizationShapes(const _DnnShape& source, const _DnnMemorySpec& scale,
                                        const _DnnMemorySpec& bias, DnnAxis axis);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
