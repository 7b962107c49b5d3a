// The module's matrix products: the family choice (GEMV, split-K, the Adreno
// path, the 2-D blocked and the plain kernel) as pure functions of the
// shapes and the device values, the plans of each family, and the handles.
// The split-K and Adreno handles keep their partial sums or packed operands
// in the context's scratch memory and record again whenever that memory has
// been replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanModule.h"

namespace tovra {
namespace dnn {
namespace vulkan {

enum class GemmKind {
    Gemv,
    BatchedGemv,
    SplitK,
    // Qualcomm: packing passes and the tiled product in chunks, recorded at
    // the first run and again after the scratch memory was replaced.
    Adreno,
    Blocked,
    Plain,
    // No family takes the product.
    TooLarge,
};
const char* gemmKindName(GemmKind kind);

// The device values the choice and the plans read.
struct GemmDevice {
    uint32_t vendorID = 0, deviceID = 0, apiVersion = 0;
    VkPhysicalDeviceType deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t maxStorageBufferRange = 0;
    uint64_t minStorageBufferOffsetAlignment = 1;
    uint32_t maxComputeWorkGroupCount[3] = {0, 0, 0};
    uint32_t maxComputeWorkGroupSize[3] = {0, 0, 0};
    uint32_t maxComputeWorkGroupInvocations = 0;
    uint32_t maxComputeSharedMemorySize = 0;
    // The smaller of the per-stage and per-set storage-buffer limits.
    uint32_t maxStorageBuffers = 0;
    uint32_t subgroupSize = 0;
    uint32_t subgroupOperations = 0;
    static GemmDevice of(const VulkanContext& context);
    // The storage-buffer range of every size test: at most 256 MiB on Qualcomm.
    uint64_t range() const;
    uint32_t dispatchesPerCommandBuffer() const;
};

// The quantities of the choice, read from the shapes (x innermost).
struct GemmProblem {
    uint32_t M = 0, N = 0, K = 0, batch = 0;
    // Largest element count of dst, A and B, and A's and B's own.
    uint64_t L = 0, aCount = 0, bCount = 0;
    bool transA = false, transB = false;
};
GemmProblem gemmProblem(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, bool transA, bool transB);

// The family of a product; TooLarge exactly when creation fails with
// "currently can't execute large gemm.".
GemmKind chooseGemm(const GemmProblem& p, const GemmDevice& device, unsigned elementSize);

// Block height of the plain kernel.
uint32_t plainBlockHeight(uint32_t M, const GemmDevice& device);

struct BlockedConfig {
    uint32_t tx = 8, tb = 4;
    uint32_t wb() const { return tx * tb; }
    // Elements of each shared tile.
    uint32_t sharedSize() const;
};
BlockedConfig blockedConfig(uint32_t M, uint32_t N, uint32_t batch, const GemmDevice& device);

struct GemvPlan {
    uint32_t workGroupSize = 0;
    bool useSubgroup = false;
    // Outputs per dispatch of the chunked form, and the chunk count.
    uint32_t rows = 0, chunks = 0;
};
// The work-group rule and the chunks of the one-batch form. Throws
// TovraUnsupportDnnLayer for K = 0 and for a range that holds no row.
GemvPlan planGemv(uint32_t N, uint32_t K, bool batched, const GemmDevice& device, unsigned elementSize);
// Whether the one-batch GEMV takes the product: a B that is not transposed
// is cut only along N of an N x K matrix, so it must fit one chunk.
bool gemvTakes(const GemmProblem& p, const GemmDevice& device, unsigned elementSize);

struct SplitKPass {
    uint32_t firstK, kc, parts, sbk;
};
struct SplitKPlan {
    uint32_t bm = 0, bn = 0, ssbk = 0;
    uint32_t partLimit = 0, chunk = 0;
    uint32_t blockRows = 0, blockColumns = 0;
    uint32_t totalParts = 0;
    bool aPerRow = false, bPerColumn = false;
    // dst element count x passes x part limit x 4.
    uint64_t scratchRange = 0;
    std::vector<SplitKPass> passes;
};
// Throws TovraDnnError "maxComputeSharedMemorySize is insufficient." when the
// two shared tiles do not fit, and TovraUnsupportDnnLayer when the per-row
// and per-column bindings exceed the device's storage-buffer limit.
SplitKPlan planSplitK(const GemmProblem& p, const GemmDevice& device, unsigned elementSize, bool hasC);

// The base of every matrix-product handle: its family, its recorded
// dispatches in order, the first of each command buffer holding it.
template <class T>
class GemmHandle : public Handle<T> {
public:
    GemmHandle(GemmKind kind, VulkanContext& context, uint32_t M, uint32_t N, uint32_t K);
    ~GemmHandle() override = default;
    VkCommandBuffer recordedCommands() const override;
    std::vector<VkCommandBuffer> submitted() const;
    // Records again where the recording is not current (split-K).
    virtual void setup(VulkanModule<T>& module) {}

    const GemmKind kind;
    VulkanContext& context;
    std::vector<std::shared_ptr<VulkanHandle<T>>> kernels;
    uint32_t M, N, K;
    uint32_t dispatchesPerCommandBuffer;
};

// Split-K: the partial sums in a buffer on the context's scratch memory,
// recorded for one size and generation of it.
template <class T>
class LargeKGemmHandle : public GemmHandle<T> {
public:
    LargeKGemmHandle(VulkanContext& context, uint32_t M, uint32_t N, uint32_t K, float alpha, float beta, bool transA,
                     bool transB);
    ~LargeKGemmHandle() override;
    bool current() const;
    // A failure leaves the handle unrecorded, everything it made on the
    // deferred lists, and passes the exception on.
    void setup(VulkanModule<T>& module) override;
    // The recording itself, which setup runs when it is not current.
    void record(VulkanModule<T>& module);
    void clearResources();

    VkBuffer scratchBuffer = VK_NULL_HANDLE;
    // All bits set: not recorded.
    uint64_t boundInternalMemorySize = ~uint64_t(0);
    uint64_t boundInternalMemoryGeneration = 0;
    float alpha, beta;
    bool transA, transB;
    // Times recorded (test query).
    unsigned recordings = 0;
    SplitKPlan plan;
};

// A product handle of the given family, whatever the choice would be
// (benches compare the families). Refuses a family that cannot compute the
// product with TovraUnsupportDnnLayer.
template <class T>
HandleRef createGemmHandleOfKind(VulkanModule<T>& module, GemmKind kind, MemoryRef dst, MemoryRef a, MemoryRef b,
                                 MemoryRef c, float alpha, float beta, bool transA, bool transB);

// Test queries: the family of a handle, and how often a split-K handle has
// recorded (0 for the others).
template <class T>
GemmKind gemmHandleKind(const HandleRef& handle);
template <class T>
unsigned gemmRecordings(const HandleRef& handle);

extern template class GemmHandle<float>;
extern template class GemmHandle<unsigned short>;
extern template class LargeKGemmHandle<float>;
extern template class LargeKGemmHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
