// Activation networks through the C interface on both Vulkan environments of
// the software device, against the CPU environment: every ONNX activation
// operator in one chain, run four times, in profile mode and in sequential mode
// (where the layers compute in place), a Caffe chain, and an int32 Clip that
// the half-precision environment leaves on the CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/tovra.h"
#include "api/tovra_network.h"
#include "core/graph/graph.h"
#include "core/graph/layer/dnn_layer_base.h"
#include "dnn/vulkan/vulkan_compare.h"
#include "dnn/vulkan/vulkan_network_runs.h"

namespace tovra {
namespace test {
namespace vulkan {
namespace {

const std::string kModels = TOVRA_VULKAN_ACTIVATION_MODELS;
const std::vector<unsigned> kShape = {1, 6, 9, 11};
constexpr unsigned kSequentialMode = 8;

std::vector<float> chainInput() {
    std::ifstream in(kModels + "/chain_input.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(values.size(), 1u * 6 * 9 * 11);
    return values;
}

Opener onnx(const std::string& name) { return onnxModel(kModels + "/" + name); }

Opener caffe(const std::string& name) { return caffeModel(kModels + "/" + name); }

Runs runInferences(const Opener& open, int envId, const std::vector<float>& input, unsigned memoryMode = 0,
                   bool profile = false) {
    return tovra::test::vulkan::runInferences(open, envId, kShape, input, memoryMode, profile);
}

struct Case {
    const char* name;
    // Cases of one network must give the same bits in every mode.
    const char* network;
    Opener open;
    size_t layerCount;
    unsigned memoryMode;
    bool profile;
};

// Each network and mode on every Vulkan environment: within the comparison's
// tolerance of the CPU, every layer on the module with no fallback log, the
// later inferences bit-identical to the first through the same handles (in
// sequential mode, from the first inference on its applied plan), and every
// mode of a network giving the same bits.
TEST(VulkanActivationNetworks, RunOnTheGpuAndMatchTheCpu) {
    const std::vector<float> x = chainInput();
    const Case cases[] = {
        {"onnx_chain", "onnx", onnx("chain.onnx"), 15, 0, false},
        {"onnx_chain_profile", "onnx", onnx("chain.onnx"), 15, 0, true},
        {"onnx_chain_sequential_in_place", "onnx", onnx("chain.onnx"), 15, kSequentialMode, false},
        {"caffe_relu_sigmoid", "caffe", caffe("relu_sigmoid"), 2, 0, false},
        {"caffe_relu_sigmoid_sequential_in_place", "caffe", caffe("relu_sigmoid"), 2, kSequentialMode, false},
    };
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    // The output of each network's first case, by network and environment.
    std::map<std::pair<std::string, int>, std::vector<float>> firstOutput;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Runs cpu = runInferences(c.open, 0, x);
        ASSERT_EQ(cpu.outputs.size(), size_t(kInferences));
        for (const VulkanEnvironment& env : environments) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(c.open, env.id, x, c.memoryMode, c.profile);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            for (int inference = 1; inference < kInferences; ++inference) {
                SCOPED_TRACE("inference " + std::to_string(inference + 1));
                EXPECT_TRUE(bitEqual(gpu.outputs[inference], gpu.outputs[0]));
                ASSERT_EQ(gpu.layers[inference].size(), c.layerCount);
                for (size_t l = 0; l < c.layerCount; ++l) {
                    const LayerState& layer = gpu.layers[inference][l];
                    SCOPED_TRACE(layer.name);
                    EXPECT_TRUE(layer.onModule);
                    EXPECT_TRUE(layer.hasHandle);
                    EXPECT_FALSE(layer.staleHandleAlive);
                    // Sequential mode releases the intermediate tensors while
                    // it records its plan and gives them the plan's buffers
                    // when it applies it, so the layers get new handles for
                    // the new memories until then; the old ones must be gone.
                    if (c.memoryMode != kSequentialMode || inference >= kFirstPlannedInference) {
                        EXPECT_TRUE(layer.keptHandle) << "a new handle";
                    }
                    // The first layer reads the network's input, which stays,
                    // and PRelu never computes in place.
                    EXPECT_EQ(layer.inPlace, c.memoryMode == kSequentialMode && l > 0 && layer.type != "PRelu");
                }
            }
            const auto key = std::make_pair(std::string(c.network), env.id);
            const auto found = firstOutput.find(key);
            if (found == firstOutput.end())
                firstOutput.emplace(key, gpu.outputs[0]);
            else
                EXPECT_TRUE(bitEqual(gpu.outputs[0], found->second)) << "differs from the network's first mode";
        }
    }
}

// Integer data stays on the CPU of the half-precision environment, as the
// core decides, and the layer log of the Clip (named after its output yi)
// says so; the float environment runs it.
TEST(VulkanActivationNetworks, Int32ClipStaysOnTheCpuOfTheHalfEnvironment) {
    const std::vector<float> x = chainInput();
    const Runs cpu = runInferences(onnx("clip_int32.onnx"), 0, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u);
    for (const auto& env : environments) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(onnx("clip_int32.onnx"), env.id, x);
        ASSERT_FALSE(gpu.outputs.empty());
        EXPECT_TRUE(bitEqual(gpu.outputs[0], cpu.outputs[0]));
        const bool clipFellBack = gpu.summary.find("\tyi\tcpu fallback:") != std::string::npos;
        EXPECT_EQ(clipFellBack, env.fp16) << gpu.summary;
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
