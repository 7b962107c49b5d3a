// The module's transposed convolution over two spatial axes: a direct
// gather kernel for one input channel per group, else a product of the
// weights and the input into a column buffer in scratch followed by the
// col2im gather with bias. Sizes and refusals as pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/vulkan/VulkanModuleConvolution.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// dst (x, y, z, w) = (output width, height, channels M, batch); src the
// same for the input; weight (kW, kH, M / G, C).
struct DeconvolutionGeometry {
    _DnnShape dst{}, src{}, weight{};
    uint32_t paddingTop = 0, paddingLeft = 0, strideH = 1, strideW = 1, group = 1;
    bool hasBias = false;
    uint32_t biasLength = 0;
};

// Direct for fewer than two input channels per group, else col2im.
ConvolutionKind chooseDeconvolution(const DeconvolutionGeometry& g);

struct Col2imPlan {
    uint32_t gemmM = 0, gemmN = 0, gemmK = 0, mb = 0, nb = 0;
    uint64_t columnElements = 0, columnBytes = 0;
    uint32_t localSize = 0;
    // The product: work-group size, groups along x, y, z, the x stride.
    uint32_t gemmWorkGroupSize = 0, gemmGroups[3] = {0, 0, 0}, gemmGlobalSizeX = 0;
    // The gather over the destination.
    uint32_t dstWorkGroupSize = 0, dstGroups = 0;
};
Col2imPlan planCol2im(const DeconvolutionGeometry& g, const ConvolutionDevice& device, unsigned elementSize);

// Refuses with TovraUnsupportDnnLayer, before anything is built, what no
// kernel here can compute safely: an empty destination, group or stride 0,
// shapes that do not fit the group, counts past 32 bits, and any binding
// (a tensor, or the column buffer of the col2im path) beyond the device's
// storage-buffer range.
void checkDeconvolution(const DeconvolutionGeometry& g, const ConvolutionDevice& device, unsigned elementSize);

// The direct kernel's text with its macros filled, and its dispatch.
struct DeconvolutionKernel {
    std::string text;
    uint32_t workGroupSize = 0, groupCount = 0;
};
DeconvolutionKernel deconvolutionDirectKernel(const DeconvolutionGeometry& g, const ConvolutionDevice& device);

template <class T>
class COL2IMHandle : public ScratchConvolutionHandle<T> {
public:
    COL2IMHandle(VulkanContext& context, const DeconvolutionGeometry& g);
    ~COL2IMHandle() override;
    void clearResources() override;
    std::vector<VkCommandBuffer> submitted() const override;

    std::shared_ptr<VulkanHandle<T>> gemmPass;
    // Holds the one command buffer of both passes.
    std::shared_ptr<VulkanHandle<T>> dstPass;
    VkBuffer columnBuffer = VK_NULL_HANDLE;
    uint32_t paddingLeft, paddingTop, strideH, strideW;
    // Plan of the last recording (test query).
    Col2imPlan plan;

protected:
    void record(VulkanModule<T>& module) override;
};

extern template class COL2IMHandle<float>;
extern template class COL2IMHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
