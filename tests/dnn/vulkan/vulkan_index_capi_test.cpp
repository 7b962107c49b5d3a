// Data-movement and indexing networks through the C interface on both
// Vulkan environments of the software device, against the CPU environment:
// a chain of transpose, split, concat, gather, resize, depth-to-space and
// space-to-depth with every layer on the GPU; a ScatterND fed by a GPU
// layer, on the GPU in FP32 and left to the CPU in FP16; gathers over 2048
// and 2049 rows.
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

const std::string kModels = TOVRA_VULKAN_INDEX_MODELS;
const std::vector<unsigned> kShape = {1, 4, 6, 8};

std::vector<float> input() {
    const std::vector<float> values = readFloats(kModels + "/input.bin");
    EXPECT_EQ(values.size(), 4u * 6 * 8);
    return values;
}

TEST(VulkanIndexNetworks, ChainRunsOnTheGpuAndMatchesTheCpu) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/graph.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    const auto environments = vulkanEnvironments();
    ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
    for (const VulkanEnvironment& env : environments) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, kShape, x);
        ASSERT_EQ(gpu.outputs.size(), cpu.outputs.size());
        EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        expectAllOnTheGpu(gpu, 8);
    }
}

TEST(VulkanIndexNetworks, ScatterNDRunsOnTheGpuInFp32Only) {
    const std::vector<float> x = input();
    const Opener open = onnxModel(kModels + "/scatter.onnx");
    const Runs cpu = runInferences(open, 0, kShape, x);
    ASSERT_FALSE(cpu.outputs.empty());
    for (const VulkanEnvironment& env : vulkanEnvironments()) {
        SCOPED_TRACE(env.name);
        const Runs gpu = runInferences(open, env.id, kShape, x);
        ASSERT_EQ(gpu.outputs.size(), cpu.outputs.size());
        for (const auto& output : gpu.outputs)
            EXPECT_LE(relativeMaxError(output, cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
        if (env.fp16)
            EXPECT_NE(gpu.summary.find("\ty\tcpu fallback:"), std::string::npos) << gpu.summary;
        else
            expectAllOnTheGpu(gpu, 2);
    }
}

// Half indices are exact up to 2048: the FP16 environment gathers 2048 rows
// on the GPU and leaves 2049 to the CPU; both give the CPU's rows.
TEST(VulkanIndexNetworks, HalfGathersOfLongAxes) {
    for (unsigned rows : {2048u, 2049u}) {
        SCOPED_TRACE(rows);
        std::vector<float> x(rows * 2);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(i / 2 % 1024) * 0.5f + (i % 2) * 0.25f;
        const Opener open = onnxModel(kModels + "/gather_" + std::to_string(rows) + ".onnx");
        const std::vector<unsigned> shape = {1, rows, 2};
        const Runs cpu = runInferences(open, 0, shape, x);
        ASSERT_FALSE(cpu.outputs.empty());
        for (const VulkanEnvironment& env : vulkanEnvironments()) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(open, env.id, shape, x);
            ASSERT_FALSE(gpu.outputs.empty());
            EXPECT_TRUE(bitEqual(gpu.outputs[0], cpu.outputs[0]));
            const bool cpuGather = env.fp16 && rows > 2048;
            EXPECT_EQ(gpu.summary.find("\ty\tcpu fallback:") != std::string::npos, cpuGather) << gpu.summary;
        }
    }
}

// The windowed attention of swin_t: q, k and v gathered from the transposed
// projection, q scaled, k transposed. Over one window every tensor has at
// most four axes and every layer runs on the GPU. Over several windows the
// projection has five: its transpose cannot be reduced to four axes and the
// gathers read data of rank 5, so those stay on the CPU, and the Mul of the
// gathered q with them (all its inputs in CPU memory); the rest runs on the
// GPU.
TEST(VulkanIndexNetworks, WindowedAttentionRunsOnTheGpuUpToFourAxes) {
    const struct {
        const char* name;
        std::vector<unsigned> shape;
        std::vector<std::string> onCpu;
    } cases[] = {
        {"window", {16, 48}, {}},
        {"windows", {4, 16, 48}, {"t", "g0", "g1", "g2", "q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Opener open = onnxModel(kModels + "/" + c.name + ".onnx");
        const std::vector<float> x = readFloats(kModels + "/" + c.name + "_input.bin");
        const Runs cpu = runInferences(open, 0, c.shape, x);
        ASSERT_FALSE(cpu.outputs.empty());
        for (const VulkanEnvironment& env : vulkanEnvironments()) {
            SCOPED_TRACE(env.name);
            const Runs gpu = runInferences(open, env.id, c.shape, x);
            ASSERT_FALSE(gpu.outputs.empty());
            EXPECT_LE(relativeMaxError(gpu.outputs[0], cpu.outputs[0]), env.fp16 ? 2e-2 : 1e-4);
            size_t fallbacks = 0;
            for (size_t at = gpu.summary.find("cpu fallback:"); at != std::string::npos;
                 at = gpu.summary.find("cpu fallback:", at + 1))
                ++fallbacks;
            EXPECT_EQ(fallbacks, c.onCpu.size()) << gpu.summary;
            for (const std::string& layer : c.onCpu)
                EXPECT_NE(gpu.summary.find("\t" + layer + "\tcpu fallback:"), std::string::npos) << layer;
        }
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace test
}  // namespace tovra
