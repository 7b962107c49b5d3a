// Element-wise and data-movement networks through the C interface on both
// Vulkan environments of the software device, against the CPU environment:
// a chain of every such layer, a residual Sum of three inputs and a Caffe
// Scale with and without bias, each with every layer on the GPU; a Sum of 32
// inputs, more than the device binds, on the CPU.
#include <gtest/gtest.h>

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

const std::string kModels = TOVRA_VULKAN_ELTWISE_MODELS;
const std::vector<unsigned> kShape = {1, 4, 5, 6};

std::vector<float> input() {
    const std::vector<float> values = readFloats(kModels + "/input.bin");
    EXPECT_EQ(values.size(), 4u * 5 * 6);
    return values;
}

TEST(VulkanEltwiseNetworks, RunOnTheGpuAndMatchTheCpu) {
    const std::vector<float> x = input();
    const struct {
        const char* name;
        Opener open;
        size_t layers;
    } cases[] = {
        {"chain", onnxModel(kModels + "/chain.onnx"), 10},
        {"residual_sum_of_three", onnxModel(kModels + "/residual.onnx"), 4},
        {"caffe_scale", caffeModel(kModels + "/scale"), 3},
    };
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Runs cpu = runInferences(c.open, 0, kShape, x);
        ASSERT_FALSE(cpu.outputs.empty());
        for (const VulkanEnvironment& env : environments) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(c.open, env.id, kShape, x);
            ASSERT_EQ(gpu.outputs.size(), cpu.outputs.size());
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            expectAllOnTheGpu(gpu, c.layers);
        }
    }
}

TEST(VulkanEltwiseNetworks, SumOfMoreInputsThanTheDeviceBindsRunsOnTheCpu) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/sum32.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    for (const VulkanEnvironment& env : vulkanEnvironments()) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, kShape, x);
        ASSERT_FALSE(gpu.outputs.empty());
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        EXPECT_NE(gpu.summary.find("\ty\tcpu fallback:"), std::string::npos) << gpu.summary;
        // The 32 Adds feeding it stay on the device.
        size_t onModule = 0;
        for (const LayerState& layer : gpu.layers.back())
            onModule += layer.onModule ? 1 : 0;
        EXPECT_EQ(onModule, 33u);
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
