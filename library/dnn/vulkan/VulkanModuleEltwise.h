// The element-wise layer's chunk plan and generated shader code: n inputs
// folded into one destination, in the direct form (inputs of the
// destination's shape or single elements), the broadcast form (strides per
// input) or the packed form (the direct form over packed copies); a
// destination larger than one storage binding is covered by chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

enum class EltwiseForm { Direct, Broadcast, Packed };

// The device quantities of the plan: the storage range R (vendor-capped), the
// offset alignment A, both in bytes, and the element size.
struct EltwiseLimits {
    uint64_t range;
    uint64_t alignment;
    uint32_t elementSize;
};

struct EltwiseChunk {
    uint32_t start;  // first destination element
    uint32_t count;  // elements of the chunk
    // Element offsets of the bindings (multiples of the alignment unit).
    uint32_t dstBase;
    std::vector<uint32_t> inputBase;
    // Direct form: the reader constants (the chunk's offset in each input
    // beyond its binding's start).
    std::vector<uint32_t> readerConstant;
};

struct EltwisePlan {
    EltwiseForm form = EltwiseForm::Direct;
    uint32_t total = 0;      // destination elements (packed length in the packed form)
    uint32_t chunkSize = 0;  // S
    uint32_t unit = 0;       // the alignment unit in elements
    // One chunk of a multiple of four elements in the direct or packed form:
    // each invocation folds four elements as vectors (single-element inputs
    // repeated), total / 4 invocations.
    bool vectors = false;
    std::vector<uint32_t> inputTotal;
    std::vector<EltwiseChunk> chunks;
    // Empty when the plan can run; else why not (broadcastTooWide: the
    // destination's x exceeds one binding in the broadcast form).
    std::string refusal;
    bool broadcastTooWide = false;
};

// The limits of a device, the range capped at 256 MiB on Qualcomm devices.
EltwiseLimits eltwiseLimits(const VkPhysicalDeviceProperties& device, uint32_t elementSize);

EltwisePlan planEltwise(const _DnnShape& dst, const std::vector<_DnnShape>& inputs, bool allPacked,
                        const EltwiseLimits& limits);

// "$BUFFER$", "$UTIL$" and "$VALUE$" of chunk c, and the destination index
// the chunk writes.
struct EltwiseTexts {
    std::string buffer;
    std::string util;
    std::string value;
    std::string dstIndex;
};
EltwiseTexts eltwiseTexts(const EltwisePlan& plan, size_t c, const _DnnShape& dst,
                          const std::vector<_DnnShape>& inputs, DnnEltwiseOperation operation);

extern const std::string eltwise_kernel;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
