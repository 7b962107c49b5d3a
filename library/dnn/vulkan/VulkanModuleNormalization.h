// Lp and mean-variance normalisation over any set of axes: a statistics pass
// that reduces each group to a coefficient and a shift, kept as 32-bit
// floats in the context's scratch memory, then a pass writing
// (src - shift) * coefficient. Built at the first run, and again whenever
// the scratch memory was replaced since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanModuleInstancenorm.h"

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string normalization_prepare_kernel;
extern const std::string normalization_body_kernel;

// The axes in the order x, y, z, w cut into runs of one kind (target or
// batch): at most two of each, with their sizes and strides (size 1 and
// stride 0 for a run that does not exist).
struct NormalizationRuns {
    uint32_t batchSize[2] = {1, 1};
    uint32_t batchStride[2] = {0, 0};
    uint32_t targetSize[2] = {1, 1};
    uint32_t targetStride[2] = {0, 0};
    uint32_t groups() const { return batchSize[0] * batchSize[1]; }
    uint32_t groupSize() const { return targetSize[0] * targetSize[1]; }
};
// Bits above the four axes are ignored here; the check refuses them.
NormalizationRuns normalization_runs(const _DnnShape& shape, unsigned axisMask);

// The launches of both passes.
struct NormalizationLaunch {
    RowReduction prepare;
    uint32_t body_group_size;
    uint32_t body_groups;
    uint64_t global_size() const { return uint64_t(body_group_size) * body_groups; }
};
NormalizationLaunch normalization_launch(const NormalizationRuns& runs, const NormDevice& device);

std::string fill_normalization_prepare_kernel(const NormalizationRuns& runs, const NormalizationLaunch& launch,
                                              uint32_t subgroupSize, DnnNormalizeMode mode);
std::string fill_normalization_body_kernel(const NormalizationRuns& runs, const NormalizationLaunch& launch);

template <class T>
class NormalizationHandle : public Handle<T> {
public:
    NormalizationHandle(VulkanContext& context, const _DnnShape& shape, unsigned axes, DnnNormalizeMode mode);
    ~NormalizationHandle() override;
    VkCommandBuffer recordedCommands() const override;
    // Hands the statistics buffer to the context's deferred list.
    void release_buffer();
    // Whether the recording belongs to the context's present scratch memory.
    bool current() const;

    std::shared_ptr<VulkanHandle<T>> prepareHandle;
    std::shared_ptr<VulkanHandle<T>> bodyHandle;
    VkBuffer statisticsBuffer = VK_NULL_HANDLE;
    VulkanContext* context;
    DnnNormalizeMode mode;
    NormalizationRuns runs;
    // All bits set: not recorded.
    uint64_t boundScratchSize = ~uint64_t(0);
    uint64_t boundScratchGeneration = 0;
    // Times recorded (test query).
    unsigned recordings = 0;
};

// Records both passes when the handle is not current; a failure leaves it
// unrecorded, with what the build made on the deferred lists and the
// tensors' copy states as they were.
template <class T>
void setup_normalization_kernel(VulkanModule<T>& module, NormalizationHandle<T>& handle);

extern template class NormalizationHandle<float>;
extern template class NormalizationHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
