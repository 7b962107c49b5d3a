// A MobileNet-style block at batch 2 through the C interface on both Vulkan
// environments, as on Qualcomm and ARM devices: the Adreno GEMM and the
// Adreno 1x1 kernel, or the packed depthwise and packed 1x1 kernels, against
// the CPU environment, every layer on the GPU and the later inferences
// bit-identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_compare.h"
#include "dnn/vulkan/vulkan_network_runs.h"
#include "dnn/vulkan/vulkan_test_device.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_CONVOLUTION_MODELS;
const std::vector<unsigned> kShape = {2, 64, 64, 64};

TEST(VulkanVendorNetworks, MobileBlockRunsOnTheGpuUnderEachVendorOverride) {
    const std::vector<float> x = readFloats(kModels + "/mobile.bin");
    ASSERT_EQ(x.size(), 2u * 64 * 64 * 64);
    const Opener open = onnxModel(kModels + "/mobile.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    ASSERT_EQ(cpu.outputs[0].size(), 20u);
    // The first 1x1 convolution (2^27 of work) takes the Adreno GEMM on a
    // new Adreno and the second the Adreno 1x1 kernel; the older Adreno and
    // the ARM device pack the depthwise output, which the second 1x1 reads
    // packed. The Gemm of two rows is neither a GEMV nor split along K.
    const char* const overrides[] = {"vendorID=0x5143,deviceID=0x6000000", "vendorID=0x5143,deviceID=0x5FFFFFF",
                                     "vendorID=0x13B5,deviceID=0x8FFFFFFF"};
    for (const char* o : overrides) {
        SCOPED_TRACE(o);
        for (const VulkanEnvironment& env : vulkanEnvironments()) {
            SCOPED_TRACE(env.name);
            Runs gpu;
            {
                ScopedDeviceOverride device(o);
                gpu = runInferences(open, env.id, kShape, x);
            }
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            for (const LayerState& layer : gpu.layers[0]) {
                SCOPED_TRACE(layer.name);
                EXPECT_TRUE(layer.onModule);
            }
            for (int inference = 1; inference < kInferences; ++inference)
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0])) << "inference " << inference + 1;
        }
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
