// A small convolutional network through the C interface on both Vulkan
// environments of the software device, against the CPU environment: every
// convolution (Winograd, single-shader im2col, 1x1, direct depthwise, 5x5
// Winograd with a fused PRelu), a residual Add and a Concat on the GPU, the
// later inferences bit-identical through the same handles, in plain,
// profile and sequential modes; the same under the ARM and older Qualcomm
// devices' packed depthwise and Adreno 1x1 kernels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_compare.h"
#include "dnn/vulkan/vulkan_network_runs.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_CONVOLUTION_MODELS;
const std::vector<unsigned> kShape = {1, 3, 32, 32};
constexpr unsigned kSequentialMode = 8;

std::vector<float> input() {
    const std::vector<float> values = readFloats(kModels + "/input.bin");
    EXPECT_EQ(values.size(), 3u * 32 * 32);
    return values;
}

TEST(VulkanConvolutionNetworks, SmallCnnRunsOnTheGpuAndMatchesTheCpu) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/cnn.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const VulkanEnvironment& env : environments) {
        SCOPED_TRACE(env.name);
        std::vector<float> first;
        for (const auto& mode : kRunModes) {
            SCOPED_TRACE(mode.name);
            const Runs gpu = runInferences(open, env.id, kShape, x, mode.memoryMode, mode.profile);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            size_t convolutions = 0;
            for (const LayerState& layer : gpu.layers[0])
                convolutions += layer.type.rfind("Convolution", 0) == 0 ? 1 : 0;
            EXPECT_EQ(convolutions, 5u);
            for (int inference = 1; inference < kInferences; ++inference) {
                SCOPED_TRACE("inference " + std::to_string(inference + 1));
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
                for (const LayerState& layer : gpu.layers[inference]) {
                    SCOPED_TRACE(layer.name);
                    EXPECT_TRUE(layer.onModule);
                    EXPECT_TRUE(layer.hasHandle);
                    EXPECT_FALSE(layer.staleHandleAlive);
                    if (mode.memoryMode != kSequentialMode || inference >= kFirstPlannedInference) {
                        EXPECT_TRUE(layer.keptHandle) << "a new handle";
                    }
                }
            }
            if (first.empty())
                first = gpu.outputs[0];
            else
                EXPECT_TRUE(bitEqual(gpu.outputs[0], first)) << "differs from the plain mode";
        }
    }
}

// The packed depthwise kernel of ARM and older Qualcomm devices and the
// Adreno 1x1 kernel of Qualcomm: every layer on the GPU, the later
// inferences bit-identical.
TEST(VulkanConvolutionNetworks, VendorBranchesRunOnTheGpuAndMatchTheCpu) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/cnn.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    for (const char* overrides : {"vendorID=0x13B5,deviceID=0x8FFFFFFF", "vendorID=0x5143,deviceID=0x5FFFFFF"}) {
        SCOPED_TRACE(overrides);
        setenv("TOVRA_VULKAN_TEST_DEVICE", overrides, 1);
        for (const VulkanEnvironment& env : vulkanEnvironments()) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(open, env.id, kShape, x);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            for (int inference = 1; inference < kInferences; ++inference)
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0])) << "inference " << inference + 1;
        }
        unsetenv("TOVRA_VULKAN_TEST_DEVICE");
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
