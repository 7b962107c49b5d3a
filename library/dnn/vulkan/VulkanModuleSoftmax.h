// The softmax layer: a statistics pass (each row's maximum and the
// reciprocal of its sum of exponentials, into a buffer at the start of the
// context's scratch memory) and a normalising pass, recorded at the first
// run and again after the scratch memory was replaced. Tensors larger than
// one storage binding run in chunks of whole outer slices, each bound at an
// aligned offset; the plan is computed in 64 bits, the shaders index within
// a chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/vulkan/VulkanModule.h"

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string softmax_prepare_kernel;
extern const std::string softmax_body_kernel;

// Elements per row, distance between a row's neighbours, and outer slices.
struct SoftmaxSplit {
    uint32_t target, inner, outer;
};
// False for an axis other than x, y, z and w.
bool softmax_split(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t axis, bool flatten, SoftmaxSplit& split);

struct SoftmaxChunk {
    uint32_t slices;      // n
    uint64_t first;       // E, element
    uint32_t adjustment;  // ADJ, elements between the binding's start and E
    uint64_t offset;      // OFF, bytes
    uint64_t range;       // RANGE, bytes
};
struct SoftmaxChunkPlan {
    uint32_t rows;  // outer slices per chunk
    uint64_t statisticsBytes;
    std::vector<SoftmaxChunk> chunks;
};
// The chunks for a storage range and offset alignment (bytes). Throws
// TovraDnnError when one outer slice does not fit a binding with its
// alignment slack, TovraUnsupportDnnLayer when chunks are needed and the
// alignment is below the element size.
SoftmaxChunkPlan softmax_chunk_plan(const SoftmaxSplit& split, uint32_t elementSize, uint64_t range,
                                    uint64_t alignment, uint64_t dstElements);

struct SoftmaxDevice {
    uint32_t vendorID;
    uint32_t maxGroupSize, maxGroupCount;
    uint32_t maxStorageBufferRange;
    uint64_t minStorageBufferOffsetAlignment;
    uint32_t subgroupSize, subgroupOperations;
    static SoftmaxDevice of(const VulkanContext& context);
    uint32_t groupLimit() const;   // the ARM cap applied
    uint64_t storageRange() const; // the Qualcomm cap applied
    bool useSubgroup() const;
};

// Launch sizes of one chunk of n outer slices.
struct SoftmaxLaunch {
    uint32_t prepareGroupSize;  // WGp
    uint32_t prepareGroups;     // INVOCATION_COUNT
    uint32_t bodyGroupSize;     // WGb
    uint32_t bodyGroups;        // GROUPS
};
SoftmaxLaunch softmax_launch(const SoftmaxDevice& device, const SoftmaxSplit& split, uint32_t slices);

std::string fill_softmax_prepare_kernel(const SoftmaxDevice& device, const SoftmaxSplit& split,
                                        const SoftmaxLaunch& launch, uint32_t slices, uint32_t adjustment,
                                        bool half);
std::string fill_softmax_body_kernel(const SoftmaxSplit& split, const SoftmaxLaunch& launch, uint32_t slices,
                                     uint32_t adjustment);

template <class T>
class SoftmaxHandle : public Handle<T> {
public:
    SoftmaxHandle(VulkanContext& context, const SoftmaxSplit& split) : context(context), split(split) {}
    ~SoftmaxHandle() override;
    VkCommandBuffer recordedCommands() const override;
    bool current() const;
    // Records when not current; a failure leaves the handle unrecorded, with
    // what it made handed to the deferred lists and the tensors' copy states
    // as they were, and passes the exception on.
    void setup(VulkanModule<T>& module);
    void release_buffer();

    VulkanContext& context;
    SoftmaxSplit split;
    // Statistics then normalising pass of each chunk; the first holds the
    // command buffer.
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    VkBuffer statisticsBuffer = VK_NULL_HANDLE;
    // All bits set: not recorded.
    uint64_t boundScratchSize = ~uint64_t(0);
    uint64_t boundScratchGeneration = 0;
    // Times recorded, and the plan of the last recording (test queries).
    unsigned recordings = 0;
    SoftmaxChunkPlan plan;

private:
    void record(VulkanModule<T>& module);
};

extern template class SoftmaxHandle<float>;
extern template class SoftmaxHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
