// A network of instance, mean-variance and Lp normalisations and a ceil_mode
// average pool through the C interface on both Vulkan environments of the software device, against the
// CPU environment: every layer on the GPU, the later inferences
// bit-identical through the same handles, in plain, profile and sequential
// modes.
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

const std::string kModels = TOVRA_VULKAN_NORMALIZATION_MODELS;
const std::vector<unsigned> kShape = {1, 4, 8, 8};
constexpr unsigned kSequentialMode = 8;

std::vector<float> input() {
    const std::vector<float> values = readFloats(kModels + "/input.bin");
    EXPECT_EQ(values.size(), 4u * 8 * 8);
    return values;
}

TEST(VulkanNormalizationNetworks, NormalisationsRunOnTheGpuAndMatchTheCpu) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/norms.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const VulkanEnvironment& env : environments) {
        SCOPED_TRACE(env.name);
        for (const auto& mode : kRunModes) {
            SCOPED_TRACE(mode.name);
            const Runs gpu = runInferences(open, env.id, kShape, x, mode.memoryMode, mode.profile);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            EXPECT_EQ(gpu.layers[0].size(), 6u);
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
        }
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
