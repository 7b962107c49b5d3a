// Matrix-product networks through the C interface on both Vulkan
// environments of the software device, against the CPU environment: a Gemm
// with a broadcast addend and one output row followed by a MatMul by a
// constant (the transposed-copy matrix-vector product), a batched MatMul and
// a Caffe InnerProduct, each with every layer on the GPU and the later
// inferences bit-identical through the same handles.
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

const std::string kModels = TOVRA_VULKAN_GEMM_MODELS;

std::vector<float> input(const std::string& name, size_t count) {
    std::ifstream in(kModels + "/" + name + "_input.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(values.size(), count) << name;
    return values;
}

TEST(VulkanGemmNetworks, RunOnTheGpuAndMatchTheCpu) {
    const struct {
        const char* name;
        Opener open;
        std::vector<unsigned> shape;
        size_t layers;
    } cases[] = {
        {"gemm_matmul", onnxModel(kModels + "/gemm_matmul.onnx"), {1, 64}, 2},
        {"batched", onnxModel(kModels + "/batched.onnx"), {2, 3, 8, 16}, 1},
        {"innerproduct", caffeModel(kModels + "/innerproduct"), {2, 3, 4, 4}, 1},
    };
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t count = 1;
        for (unsigned d : c.shape)
            count *= d;
        const std::vector<float> x = input(c.name, count);
        const Runs cpu = runInferences(c.open, 0, c.shape, x);
        ASSERT_FALSE(cpu.outputs.empty());
        for (const VulkanEnvironment& env : environments) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(c.open, env.id, c.shape, x);
            ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-5);
            EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
            EXPECT_EQ(gpu.layers[0].size(), c.layers);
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
}

// An inner product of a rank-3 source on the split-K path (16 rows, 10
// outputs, a first axis of 512), under a 64 KiB storage range: the rows of
// K = 2048 fill 128 KiB, so A takes one binding per row.
TEST(VulkanGemmNetworks, RankThreeInnerProductOnTheSplitKPath) {
    const std::vector<unsigned> shape = {16, 4, 512};
    const Opener open = caffeModel(kModels + "/innerproduct_rank3");
    const std::vector<float> x = input("innerproduct_rank3", 16 * 4 * 512);
    const Runs cpu = runInferences(open, 0, shape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    setenv("TOVRA_VULKAN_TEST_DEVICE", "maxStorageBufferRange=65536", 1);
    for (const VulkanEnvironment& env : vulkanEnvironments()) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, shape, x);
        ASSERT_EQ(gpu.outputs.size(), size_t(kInferences));
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-5);
        EXPECT_EQ(gpu.summary.find("cpu fallback:"), std::string::npos) << gpu.summary;
        ASSERT_EQ(gpu.layers[0].size(), 1u);
        EXPECT_TRUE(gpu.layers[0][0].onModule);
        EXPECT_TRUE(bitEqual(gpu.outputs[1], gpu.outputs[0]));
    }
    unsetenv("TOVRA_VULKAN_TEST_DEVICE");
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
