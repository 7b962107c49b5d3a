// A tensor on the device. It keeps up to two device copies of its data, each
// made when first needed: the plain copy in the core's element order, and the
// packed copy with the channels in groups of four (one four-component vector
// per group and position, padding channels zero). Per copy it tracks whether
// the copy is current and the last recorded write and reads, so that a
// command asking for either layout gets a current buffer behind the right
// barrier, and a conversion runs only when the asked copy is stale.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;
class VulkanBuffer;
struct BufferHazard;
template <class T>
class VulkanHandle;

template <class T>
class VulkanMemory : public DnnMemoryInterface {
public:
    struct Data {
        Data();
        VkBuffer buffer;
        VkDeviceMemory memory;
        // The last recorded write (0: none) and its stage.
        VkAccessFlags access;
        VkPipelineStageFlags stage;
        bool valid;
        // Stages of the reads recorded since that write: a later write waits
        // for them, so that it cannot overtake a pending read.
        VkPipelineStageFlags readStages;
    };

    VulkanMemory(const _DnnShape& shape, VulkanContext& context);
    // Placed at the start of an allocated buffer, which must outlive it.
    VulkanMemory(const _DnnShape& shape, const VulkanBuffer& buffer, VulkanContext& context);
    ~VulkanMemory() override;

    VulkanMemory(const VulkanMemory&) = delete;
    VulkanMemory& operator=(const VulkanMemory&) = delete;

    // Hands every device object the memory owns to the context for release
    // and waits until the queue thread has freed them.
    void destroy();

    // A memory's element count is a signed 32-bit value: below 2^31.
    static bool holds(const _DnnShape& shape);

    int getMemoryLength() const { return length; }
    unsigned getPackedMemoryLength() const;
    const _DnnShape& getMemoryShape() const { return shape; }
    void setMemoryShape(const _DnnShape& newShape);

    bool isHostVisible() const { return hostVisible; }
    bool isPacked() const { return packedData.valid; }
    VkAccessFlags getAccessState() const;
    VkPipelineStageFlags getStageState() const;
    static void updateDataState(Data& d, VkAccessFlags access, VkPipelineStageFlags stage);

    // Readers: the copy, current and ordered for a read with access at stage
    // by what cmd records after this call.
    VkBuffer getInputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access, VkPipelineStageFlagBits stage,
                            bool fullBarrier);
    VkBuffer getPackedInputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access, VkPipelineStageFlagBits stage,
                                  bool fullBarrier);
    // Writers: the copy becomes the only current one. The forms with a command
    // buffer also record into it the dependency of the write on the copy's
    // earlier reads and write; the forms without one only keep the state.
    VkBuffer getOutputBuffer(VkAccessFlagBits access, VkPipelineStageFlagBits stage);
    VkBuffer getPackedOutputBuffer(VkAccessFlagBits access, VkPipelineStageFlagBits stage);
    VkBuffer getOutputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access, VkPipelineStageFlagBits stage);
    VkBuffer getPackedOutputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access, VkPipelineStageFlagBits stage);

    // Host data is always float; a half-storage memory converts on the host.
    void load(const float* src);
    void dump(float* dst);
    // This memory's plain copy := the first length elements of src.
    void copy(VulkanMemory<T>& src);
    // Graphics interop: the plain copy from the application's image (queued,
    // not waited for), or up to four planes into the image (waits until
    // submitted). Both refuse an unfit image or tensor before any work.
    void load(TOVRAGraphicsInteropDesc* desc);
    void dump(TOVRAGraphicsInteropDesc* desc);
    void releaseDataResource(Data& d);

    int length;
    _DnnShape shape;
    Data data;
    Data packedData;
    Data stagingData;
    VkCommandBuffer loadCommand = VK_NULL_HANDLE;
    VkCommandBuffer dumpCommand = VK_NULL_HANDLE;
    VkCommandBuffer copyCommand = VK_NULL_HANDLE;
    VkCommandBuffer reshapeCommand = VK_NULL_HANDLE;
    std::shared_ptr<VulkanHandle<T>> toPack4Handle;
    std::shared_ptr<VulkanHandle<T>> fromPack4Handle;
    std::shared_ptr<VulkanHandle<T>> loadImageHandle;
    std::shared_ptr<VulkanHandle<T>> dumpImageHandle;
    uint32_t loadImageKey[5] = {0, 0, 0, 0, 0};
    bool hostVisible = false;
    bool rerecord = false;
    bool keepStaging = false;
    VulkanContext* context;
    bool fromBuffer = false;
    // Whether dumpCommand converts from the packed copy.
    bool dumpConverts = false;
    // Placed in a buffer: the plain copy's write and reads are the buffer's.
    std::shared_ptr<BufferHazard> sharedHazard;

    // The copy states as saved before a failed recording.
    void restoreStates(const Data& plain, const Data& packed);

private:
    // While one is open on the memory (the outermost of nested ones), the
    // plain copy's hazard fields hold the shared buffer's, written back when
    // it closes.
    class HazardScope {
    public:
        explicit HazardScope(VulkanMemory& memory);
        ~HazardScope();

    private:
        VulkanMemory& memory;
    };
    int hazardDepth = 0;

    enum class Copy { Plain, Packed };
    VkBuffer input(Copy which, VkCommandBuffer cmd, VkAccessFlags access, VkPipelineStageFlags stage,
                   bool fullBarrier);
    VkBuffer output(Copy which, VkCommandBuffer cmd, VkAccessFlags access, VkPipelineStageFlags stage,
                    bool fullBarrier);
    void allocate(Copy which);
    std::shared_ptr<VulkanHandle<T>> makeConversionKernel(Copy target);
    void recordConversion(Copy target, VkCommandBuffer cmd, bool fullBarrier);
    void createStaging();
    void recordDump();
    // The packed copy, its kernels and the reshape command fit the dimensions
    // of their time only.
    void dropShapeBound();
    void handOverCommand(VkCommandBuffer& cmd);
    // A command buffer of the context's pool holding what record puts in it;
    // one whose recording fails is handed over and never submitted.
    template <class F>
    VkCommandBuffer recordCommands(F&& record);
    // Copies the tensor's bytes from one buffer to another.
    void recordCopy(VkCommandBuffer cmd, VkBuffer from, VkBuffer to) const;
    // The host side of an upload (src) or a download (dst) through mapped
    // memory, with the flush or invalidation and the half conversion.
    void hostCopy(VkDeviceMemory memory, const float* src, float* dst);
    // Gives the copy's buffer and memory to the deferred lists without
    // waiting; true when anything was handed over.
    bool handOverData(Data& d);
    uint64_t byteSize() const { return static_cast<uint64_t>(static_cast<uint32_t>(length)) * sizeof(T); }
};

// Keeps the copy states of every memory whose buffer accessors run on this
// thread while it is open, and gives them back unless kept: a recording that
// fails after an accessor marked a copy current (its command buffer, which
// was to write that copy, is never submitted) leaves the states as they were.
// Inside an open one, a second one adds nothing.
template <class T>
class CopyStateGuard {
public:
    CopyStateGuard();
    ~CopyStateGuard();
    CopyStateGuard(const CopyStateGuard&) = delete;
    CopyStateGuard& operator=(const CopyStateGuard&) = delete;
    // The recording succeeded: the states stay as the accessors left them.
    void keep() { kept = true; }
    // The tensor buffers the recorded commands use (none in a nested one).
    const std::vector<VkBuffer>& used() const { return buffers; }
    // Called by the accessors before they change memory's states, and with
    // each buffer the recorded commands use.
    static void note(VulkanMemory<T>& memory);
    static void uses(VkBuffer buffer);

private:
    struct Saved {
        VulkanMemory<T>* memory;
        typename VulkanMemory<T>::Data plain, packed;
    };
    static thread_local CopyStateGuard* open;
    std::vector<Saved> saved;
    std::vector<VkBuffer> buffers;
    bool owner = false;
    bool kept = false;
};

// Launch of a one-dimensional pass over items: the work-group size from the
// device limits (at most 64 on ARM), at most the item count; the group count
// capped by the limit, past which the kernel loops.
struct WorkDispatch {
    uint64_t size;
    uint64_t count;
};
WorkDispatch dispatchFor(const VulkanContext& context, uint64_t items);
// The same from the limits and vendor id themselves.
WorkDispatch launchFor(uint64_t items, uint64_t maxSize, uint64_t maxCount, uint32_t vendorID);

// One barrier over a whole buffer, recorded alone.
void bufferBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                   VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage);

extern template class VulkanMemory<float>;
extern template class VulkanMemory<unsigned short>;
extern template class CopyStateGuard<float>;
extern template class CopyStateGuard<unsigned short>;

// The layout conversion templates; $...$ placeholders are filled per memory.
extern const char* const to_pack4_kernel;
extern const char* const from_pack4_kernel;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
