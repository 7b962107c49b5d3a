// Pooling, reduction and softmax networks through the C interface on both
// Vulkan environments of the software device, against the CPU environment: a
// small CNN and an attention-style block wholly on the GPU; and the layers the module refuses (log-softmax, an index reduction, a cast, a
// cosine and a cubic resize) run on the CPU between GPU layers, each named in
// the layer log, and the later inferences are bit-identical, through the
// same handles from the third on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_compare.h"
#include "dnn/vulkan/vulkan_network_runs.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_REDUCTION_MODELS;

std::vector<float> input(size_t count, const std::string& file = "input.bin") {
    std::ifstream in(kModels + "/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(values.size(), count);
    return values;
}

// The names of the layers whose log reads "cpu fallback:" + reason.
std::set<std::string> fellBack(const std::string& summary, const std::string& reason) {
    std::set<std::string> names;
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        const size_t log = line.find("\tcpu fallback:" + reason);
        if (log == std::string::npos)
            continue;
        const size_t name = line.rfind('\t', log - 1);
        names.insert(line.substr(name + 1, log - name - 1));
    }
    return names;
}

TEST(VulkanReductionNetworks, CnnAndAttentionBlockRunWhollyOnTheGpu) {
    const struct {
        const char* model;
        std::vector<unsigned> shape;
    } networks[] = {{"cnn", {1, 3, 16, 16}}, {"attention", {1, 8, 16}}};
    for (const auto& n : networks) {
        SCOPED_TRACE(n.model);
        size_t count = 1;
        for (unsigned d : n.shape)
            count *= d;
        const std::vector<float> x = input(count, std::string(n.model) + "_input.bin");
        const Opener open = onnxModel(kModels + "/" + n.model + ".onnx");
        const Runs cpu = runInferences(open, 0, n.shape, x);
        ASSERT_FALSE(cpu.outputs.empty());
        for (const VulkanEnvironment& env : vulkanEnvironments()) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(open, env.id, n.shape, x);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            for (int inference = 1; inference < kInferences; ++inference) {
                SCOPED_TRACE("inference " + std::to_string(inference + 1));
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
                for (const LayerState& layer : gpu.layers[inference]) {
                    SCOPED_TRACE(layer.name);
                    // A reshape only gives the memory its new shape.
                    if (layer.type == "Reshape")
                        continue;
                    EXPECT_TRUE(layer.onModule);
                    EXPECT_TRUE(layer.hasHandle);
                    EXPECT_TRUE(layer.keptHandle) << "a new handle";
                }
            }
        }
    }
}

TEST(VulkanReductionNetworks, RefusedLayersRunOnTheCpuBetweenGpuLayers) {
    const std::vector<unsigned> shape = {1, 4, 8, 8};
    const std::vector<float> x = input(4 * 8 * 8);
    const Opener open = onnxModel(kModels + "/refused.onnx");
    const Runs cpu = runInferences(open, 0, shape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u);
    const std::set<std::string> refused = {"ls", "co", "rs", "am", "cf"};
    for (const VulkanEnvironment& env : environments) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, shape, x);
        ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        EXPECT_EQ(fellBack(gpu.summary, ""), refused) << gpu.summary;
        EXPECT_EQ(fellBack(gpu.summary, "current dnn module is not support this layer."), refused) << gpu.summary;
        for (int inference = 1; inference < kInferences; ++inference) {
            SCOPED_TRACE("inference " + std::to_string(inference + 1));
            EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
            size_t onGpu = 0;
            for (const LayerState& layer : gpu.layers[inference]) {
                SCOPED_TRACE(layer.name);
                EXPECT_NE(layer.onModule, refused.count(layer.name) == 1);
                if (!layer.onModule)
                    continue;
                ++onGpu;
                EXPECT_TRUE(layer.hasHandle);
                // A GPU layer next to the CPU ones is given new memories once,
                // when the second inference settles the blobs' placement.
                if (inference >= 2) {
                    EXPECT_TRUE(layer.keptHandle) << "a new handle";
                }
            }
            // Conv (with its ReLU), Add, MaxPool, Mul and Softmax.
            EXPECT_GE(onGpu, 5u);
        }
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
