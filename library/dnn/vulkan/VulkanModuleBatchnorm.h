// Batch normalisation with per-channel vectors ready to apply:
// dst = (src - mean[c]) * scale[c] (+ bias[c]), one dispatch over the tensor.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string batchnormalization_kernel;

// Channel of flat index i: (i / d_size) % c_size, or i / d_size when c_size
// is 0 (the outermost axis). channels is the length the vectors need.
struct BatchnormChannels {
    uint32_t d_size;
    uint32_t c_size;
    uint32_t channels;
};
// False for an axis other than x, y, z or w.
bool batchnorm_channels(DnnAxis axis, const _DnnShape& dst, BatchnormChannels& out);

// The template with the layer macros filled; the launch macros ("$N$",
// "$GLOBAL_SIZE$", "$WORK_GROUP_SIZE$") are left to the recording.
std::string fill_batchnorm_kernel(const BatchnormChannels& channels, bool inPlace, bool hasBias);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
