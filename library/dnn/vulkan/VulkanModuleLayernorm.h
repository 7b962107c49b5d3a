// Layer normalisation: rows from the axis inwards, each shifted by its mean,
// scaled by its reciprocal standard deviation and by the per-position scale,
// plus the optional bias; the rows' means and reciprocal deviations as
// optional outputs.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanModuleInstancenorm.h"

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string layernormalization_kernel;

// Elements a row and rows; false for an axis other than x, y, z or w.
struct LayerRows {
    uint32_t normalized_size;
    uint32_t mean_size;
};
bool layer_rows(DnnAxis axis, const _DnnShape& src, LayerRows& out);

// Bindings: dst 0, src 1, scale 2, then bias, mean, inv_std_dev at the next
// free numbers, each only when present; 4294967295 for an absent one.
struct LayerBindings {
    uint32_t count;
    uint32_t bias, mean, inv_std_dev;
};
LayerBindings layer_bindings(bool hasBias, bool hasMean, bool hasInvStdDev);

std::string fill_layernorm_kernel(const LayerRows& rows, const RowReduction& reduction, uint32_t subgroupSize,
                                  const LayerBindings& bindings, float epsilon);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
