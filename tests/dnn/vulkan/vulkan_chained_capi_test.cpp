// Chained execution on the Vulkan environment: the layers kept on the CPU
// chain as on the CPU environment, the chain stops at the layer on the
// device, and the results are the unchained run's bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/chained_run.h"
#include "dnn/vulkan/vulkan_compare.h"

namespace {

using chaintest::ChainedRun;
using chaintest::runChained;
using tovra::test::vulkan::VulkanEnvironment;
using tovra::test::vulkan::vulkanEnvironments;

const std::string kApiFixtures = TOVRA_API_FIXTURES;

TEST(VulkanChainedExecution, ChainStopsAtTheLayerOnTheDevice) {
    const std::string model = kApiFixtures + "/chained_residual.onnx";
    const std::vector<float> input = chaintest::readFloatFile(kApiFixtures + "/chained_residual_input.bin");
    const std::vector<unsigned> shape{1, 16, 40, 40};
    int runs = 0;
    for (const VulkanEnvironment& env : vulkanEnvironments()) {
        if (env.fp16)
            continue;
        for (unsigned mode : {1u, 12u, 13u})
            for (int threads : {1, 8}) {
                // Every layer but the last Relu (output y) stays on the CPU.
                const ChainedRun chained = runChained(model, shape, input, mode, threads, true, env.id, "cpu_");
                const ChainedRun plain = runChained(model, shape, input, mode, threads, false, env.id, "cpu_");
                const std::string where = env.name + " mode " + std::to_string(mode) + " threads " +
                                          std::to_string(threads);
                EXPECT_GT(chained.chainedLayers, 0u) << where;
                chaintest::expectSameBlobs(chained, plain, mode == 1);
                EXPECT_NE(chained.summary.find("\ty\tRelu_DNN"), std::string::npos) << where << chained.summary;
                EXPECT_NE(chained.summary.find("\tcpu_d\tEltwise\t"), std::string::npos) << where << chained.summary;
                ++runs;
            }
    }
    EXPECT_GT(runs, 0) << "no FP32 Vulkan environment";
}

}  // namespace
