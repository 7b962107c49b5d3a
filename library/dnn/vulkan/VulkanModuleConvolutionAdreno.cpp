// The Adreno GEMM of large 1x1 convolutions: per group, the weight packed
// K-major into the context's scratch memory, then the tiled product with the
// source as it lies, the bias and the fused activation; both passes in one
// command buffer, which packs again at every run.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanModuleConvolution";

template <class T>
VkDeviceSize bytesOf(const VulkanMemory<T>& m) {
    // The length passes through uint32_t before it is widened, so a count with its top bit set
    // stays a large positive number instead of being sign-extended.
    return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
}

// Keeps the two passes and the buffer between them. The handle holds the VkBuffer, but the memory
// under it is the context's scratch, so the packed weights cannot be counted on once the command
// buffer has run.
template <class T>
class AdrenoGemmHandle : public ScratchConvolutionHandle<T> {
public:
    AdrenoGemmHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t group)
        : ScratchConvolutionHandle<T>(ConvolutionKind::AdrenoGemm, context, act, group) {}
    // The base destructor can no longer reach this override, so the call has to be made here.
    ~AdrenoGemmHandle() override { clearResources(); }

    void clearResources() override {
        // The buffer goes to the context's release list under its mutex instead of being destroyed
        // on the spot, since submitted work may still use it. Resetting the member keeps a second
        // call, such as the destructor's, from listing it twice.
        if (packedWeight != VK_NULL_HANDLE) {
            std::lock_guard<std::mutex> lock(this->context.releaseMutex);
            this->context.releaseBuffers.push_back(packedWeight);
            packedWeight = VK_NULL_HANDLE;
        }
        passes.clear();
    }

    // record sets the command buffer on the product's entry alone, so the buffer that holds both
    // dispatches is listed once.
    std::vector<VkCommandBuffer> submitted() const override {
        std::vector<VkCommandBuffer> all;
        for (const auto& pass : passes)
            if (pass->commandBuffer != VK_NULL_HANDLE)
                all.push_back(pass->commandBuffer);
        return all;
    }

    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    VkBuffer packedWeight = VK_NULL_HANDLE;

protected:
    void record(VulkanModule<T>& module) override;
};

template <class T>
void AdrenoGemmHandle<T>::record(VulkanModule<T>& module) {
    VulkanContext& ctx = this->context;
    const VkDevice device = ctx.device;
    const auto& vkd = convolutionDispatch();
    ConvolutionTensors<T> t = this->lockTensors(module);
    const Convolution2DGeometry& g = t.geometry;
    const ConvolutionDevice dev = ConvolutionDevice::of(ctx);
    // M, K and N are the sizes of one group's product: outputs, inputs and positions. An 8x6
    // output with 64 channels from 32 input channels in 2 groups gives M = 32, K = 16, N = 48.
    const uint32_t G = this->group, B = g.dst.w, M = g.dst.z / G, K = g.src.z / G, N = g.dst.x * g.dst.y;
    const VkDeviceSize weightBytes = bytesOf(*t.weight);

    VkCommandBuffer cmd = beginCommandBuffer(device, ctx.commandPool, module.isSequentialMode());
    bool held = false;
    try {
        // Earlier submitted work may still read or write the scratch memory
        // the packing pass rewrites.
        recordScratchBarrier(cmd);
        // Rounded up to whole 16-byte units, so 1000 bytes become 1008; the descriptors below
        // still cover only weightBytes.
        setup_vk_buffer(packedWeight, device, (weightBytes + 15) / 16 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        VkMemoryRequirements r{};
        vkd.vkGetBufferMemoryRequirements(device, packedWeight, &r);
        // The claim comes before the bind because ctx.internalMemory is read only afterwards and
        // has to meet this buffer's size and memory types.
        this->claimScratch(r.size, r.memoryTypeBits);
        error_check(vkd.vkBindBufferMemory(device, packedWeight, ctx.internalMemory, 0), SOURCE, __LINE__);

        AdrenoTransposeMacros pm;
        pm.workGroupSize = adrenoTransposeTile(dev.maxComputeWorkGroupSize, dev.maxComputeWorkGroupInvocations,
                                               dev.maxComputeSharedMemorySize, sizeof(T));
        pm.groups[0] = std::min(ceilDiv(M, pm.workGroupSize), dev.maxComputeWorkGroupCount[0]);
        pm.groups[1] = std::min(ceilDiv(K, pm.workGroupSize), dev.maxComputeWorkGroupCount[1]);
        pm.groups[2] = std::min(G, dev.maxComputeWorkGroupCount[2]);
        pm.nx = M;
        pm.ny = K;
        pm.nz = G;
        // Source rows are K long and destination rows M long: the weight at m * K + k lands at k *
        // M + m, which puts the weights of all M outputs for one input side by side.
        pm.srcX = K;
        pm.srcY = M;
        pm.dstX = M;
        pm.dstY = K;
        VkShaderModule packShader = buildShader<T, T>("Convolution", ctx, fillAdrenoTransposeKernel(pm));
        std::shared_ptr<VulkanHandle<T>> pack = makePassHandle<T>(ctx, packShader, 2);
        passes.push_back(pack);
        SetWrites packWrites(pack->descriptorSet, 2);
        packWrites.bind(0, packedWeight, weightBytes);
        packWrites.bind(1,
                        t.weight->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                 false),
                        weightBytes);
        packWrites.update(device);
        bindAndDispatch(cmd, pack->pipeline, pack->pipelineLayout, pack->descriptorSet, pm.groups[0], pm.groups[1],
                        pm.groups[2]);
        // The product reads what the packing dispatch wrote, and without a barrier the two could
        // overlap on the device.
        writeToReadBarrier(cmd, {packedWeight});

        const uint32_t wg = adrenoGemmWorkGroup(dev.vendorID, dev.maxComputeWorkGroupSize[0],
                                                dev.maxComputeWorkGroupInvocations, dev.subgroupSize);
        AdrenoGemmMacros gm;
        // At most 8 wide and no wider than the number of 4-position blocks, with the rest of the
        // group given to y. For wg = 64, N = 48 makes 12 blocks and an 8x8 group, while N = 10
        // makes 3 blocks and a 3x21 group.
        gm.workGroupX = std::max(1u, std::min({wg, 8u, ceilDiv(N, 4)}));
        gm.workGroupY = std::max(1u, wg / gm.workGroupX);
        gm.groups[0] = std::min(ceilDiv(ceilDiv(N, 4), gm.workGroupX), dev.maxComputeWorkGroupCount[0]);
        gm.groups[1] = std::min(ceilDiv(ceilDiv(M, 8), gm.workGroupY), dev.maxComputeWorkGroupCount[1]);
        // Groups and images share the z axis; their product is taken in 64 bits so that it cannot
        // wrap before the cap is applied.
        gm.groups[2] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(G) * B, dev.maxComputeWorkGroupCount[2]));
        gm.gemmM = M;
        gm.gemmN = N;
        gm.gemmK = K;
        gm.nz = G;
        gm.nw = B;
        gm.dstX = N;
        gm.dstY = M;
        gm.dstZ = G;
        gm.dstW = B;
        gm.aX = M;
        gm.aZ = G;
        gm.aW = 1;
        gm.bX = N;
        gm.bZ = G;
        gm.bW = g.src.w;
        gm.hasC = t.bias != nullptr;
        gm.cX = 1;
        gm.cY = M;
        gm.cZ = G;
        gm.cW = 1;
        gm.hasActivation = true;
        // N folds both output axes into one, so the row length is passed on its own: position 13
        // in rows of 8 is x = 5, y = 1.
        gm.convW = g.dst.x;
        gm.halfAccumulation = !std::is_same<T, float>::value && dev.vendorID != VENDOR_ID_QUALCOMM;
        std::string text = fillAdrenoGemmKernel(gm);
        // Destination, weight and source take bindings 0 to 2 and the bias, if present, 3; the
        // activation is told how many are taken.
        ActivationShaderWrapper<T> wrapper(ctx, this->activation, t.bias ? 4 : 3);
        replaceMacro(text, "$ACTIVATION_WITH_POS$", wrapper.generate_activation_with_pos_str());
        const std::pair<std::string, std::string> code = wrapper.generate_data_and_proc_code();
        replaceMacro(text, "$ACTIVATION_LAYOUTS$", code.first);
        replaceMacro(text, "$ACTIVATION$", code.second);
        VkShaderModule gemmShader = buildShader<T, T>("Convolution", ctx, text);
        VkSpecializationInfo specialization{};
        wrapper.setup_specialization_info(specialization);
        const uint32_t bindings = wrapper.get_binding_total();
        std::shared_ptr<VulkanHandle<T>> gemm = makePassHandle<T>(
            ctx, gemmShader, bindings, wrapper.get_specialization_info_count() != 0 ? &specialization : nullptr);
        SetWrites writes(gemm->descriptorSet, bindings);
        writes.bind(0, t.dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
                    bytesOf(*t.dst));
        writes.bind(1, packedWeight, weightBytes);
        writes.bind(2,
                    t.src->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false),
                    bytesOf(*t.src));
        if (t.bias)
            writes.bind(3,
                        t.bias->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                               false),
                        bytesOf(*t.bias));
        wrapper.setup_buffers(cmd, writes.infos, writes.writes, writes.set);
        writes.update(device);
        // Placed before the entry takes the command buffer, so a throw here goes through the
        // branch that releases cmd.
        if (convolutionTestFailure())
            throw Util::Exceptions::TovraDnnError("Vulkan convolution: test failure point");
        bindAndDispatch(cmd, gemm->pipeline, gemm->pipelineLayout, gemm->descriptorSet, gm.groups[0], gm.groups[1],
                        gm.groups[2]);
        // From here the entry holds the command buffer and the catch block must leave it alone,
        // also when ending it fails.
        gemm->commandBuffer = cmd;
        held = true;
        passes.push_back(gemm);
        error_check(vkd.vkEndCommandBuffer(cmd), SOURCE, __LINE__);
    } catch (...) {
        // Only cmd needs handling: packedWeight and the entries in passes are members, so
        // clearResources still finds them.
        if (!held) {
            std::lock_guard<std::mutex> lock(ctx.releaseMutex);
            ctx.releaseCommandBuffers.push_back(cmd);
        }
        throw;
    }
    this->storeDstMemoryStatus(t.dst);
}

}  // namespace

template <class T>
std::shared_ptr<ConvolutionHandle<T>> makeAdrenoGemmConvolutionHandle(VulkanContext& context,
                                                                      const std::weak_ptr<ActivationArgs>& activation,
                                                                      uint32_t group) {
    return std::make_shared<AdrenoGemmHandle<T>>(context, activation, group);
}

// The template body is visible in this source file alone, so callers can link only against the
// element types instantiated here.
template std::shared_ptr<ConvolutionHandle<float>> makeAdrenoGemmConvolutionHandle<float>(
    VulkanContext&, const std::weak_ptr<ActivationArgs>&, uint32_t);
template std::shared_ptr<ConvolutionHandle<unsigned short>> makeAdrenoGemmConvolutionHandle<unsigned short>(
    VulkanContext&, const std::weak_ptr<ActivationArgs>&, uint32_t);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
