// Networks of 1-D and 3-D convolutions and of transposed convolutions
// through the C interface on both Vulkan environments of the software
// device, against the CPU environment: every layer on the GPU with its
// activation fused, the later inferences bit-identical through the same
// handles; a transposed convolution whose column buffer exceeds the
// device's storage range runs on the CPU with the same results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_compare.h"
#include "dnn/vulkan/vulkan_network_runs.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_CONVOLUTION_MODELS;

std::vector<float> inputOf(const std::vector<unsigned>& shape) {
    size_t n = 1;
    for (unsigned d : shape)
        n *= d;
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>((i * 37) % 101) - 50) / 50.0f;
    return v;
}

struct Network {
    const char* name;
    std::vector<unsigned> shape;
    // Layers left after the fusions: the activations live in the
    // convolutions before them, except the decoder's Relu.
    size_t layers;
};

class VulkanConvolutionNDNetworks : public ::testing::TestWithParam<Network> {};

TEST_P(VulkanConvolutionNDNetworks, RunOnTheGpuAndMatchTheCpu) {
    const Network& net = GetParam();
    const std::vector<float> x = inputOf(net.shape);
    const Opener open = onnxModel(kModels + "/" + net.name + ".onnx");
    const Runs cpu = runInferences(open, 0, net.shape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const VulkanEnvironment& env : environments) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, net.shape, x);
        ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
        EXPECT_EQ(gpu.layers[0].size(), net.layers);
        for (int inference = 1; inference < kInferences; ++inference) {
            SCOPED_TRACE("inference " + std::to_string(inference + 1));
            EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
            for (const LayerState& layer : gpu.layers[inference]) {
                SCOPED_TRACE(layer.name);
                EXPECT_TRUE(layer.onModule);
                EXPECT_TRUE(layer.hasHandle);
                EXPECT_TRUE(layer.keptHandle) << "a new handle";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, VulkanConvolutionNDNetworks,
                         ::testing::Values(Network{"conv1d", {2, 4, 60}, 2}, Network{"conv3d", {1, 2, 6, 7, 8}, 1},
                                           Network{"decoder", {1, 8, 8, 8}, 3}),
                         [](const ::testing::TestParamInfo<Network>& info) { return std::string(info.param.name); });

// The decoder's first layer needs a column buffer of 64 x 64 entries (16 KiB
// in float, 8 KiB in half); its tensors stay under 5 KiB.
TEST(VulkanDeconvolutionNetworks, ColumnBufferBeyondTheRangeRunsOnTheCpu) {
    const std::vector<unsigned> shape = {1, 8, 8, 8};
    const std::vector<float> x = inputOf(shape);
    const Opener open = onnxModel(kModels + "/decoder.onnx");
    const Runs cpu = runInferences(open, 0, shape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    setenv("TOVRA_VULKAN_TEST_DEVICE", "maxStorageBufferRange=8000", 1);
    for (const VulkanEnvironment& env : vulkanEnvironments()) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, shape, x);
        ASSERT_FALSE(gpu.outputs.empty());
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        EXPECT_NE(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
        EXPECT_NE(gpu.summary.find("column buffer larger than"), std::string::npos) << gpu.summary;
        ASSERT_EQ(gpu.layers.back().size(), 3u);
        EXPECT_FALSE(gpu.layers.back()[0].onModule);
        EXPECT_TRUE(gpu.layers.back()[2].onModule) << "the depthwise layer has no column buffer";
    }
    unsetenv("TOVRA_VULKAN_TEST_DEVICE");
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
