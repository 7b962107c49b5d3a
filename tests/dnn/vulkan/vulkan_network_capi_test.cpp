// Networks through the C interface on the two software-device environments
// of the test variant: every layer runs on the device, and the results are
// the CPU environment's within the comparison's tolerance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "dnn/vulkan/vulkan_compare.h"

namespace {

using tovra::test::vulkan::ModelInput;
using tovra::test::vulkan::ModelRun;
using tovra::test::vulkan::relativeMaxError;
using tovra::test::vulkan::runModel;
using tovra::test::vulkan::VulkanEnvironment;
using tovra::test::vulkan::vulkanEnvironments;

const std::string kApiFixtures = TOVRA_API_FIXTURES;
// Relu -> Sigmoid -> Clip -> PRelu on (1, 3, 8, 8).
const std::string kChain = kApiFixtures + "/chain.onnx";

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

std::vector<ModelInput> chainInput() { return {{{1, 3, 8, 8}, readFloats(kApiFixtures + "/input.bin")}}; }

bool matches(const ModelRun& run, const ModelRun& reference, const VulkanEnvironment& env) {
    if (run.outputs.size() != 1 || reference.outputs.size() != 1 ||
        run.outputs[0].size() != reference.outputs[0].size())
        return false;
    return relativeMaxError(run.outputs[0], reference.outputs[0]) <= (env.fp16 ? 2e-2 : 1e-4);
}

class VulkanNetworks : public ::testing::Test {
protected:
    void SetUp() override {
        environments = vulkanEnvironments();
        ASSERT_EQ(environments.size(), 2u) << "the test variant lists an FP32 and an FP16 environment";
        reference = runModel(kChain, 0, chainInput());
        ASSERT_EQ(reference.outputs.size(), 1u);
    }
    std::vector<VulkanEnvironment> environments;
    ModelRun reference;
};

TEST_F(VulkanNetworks, ActivationChainRunsOnTheDevice) {
    for (const VulkanEnvironment& env : environments) {
        const ModelRun run = runModel(kChain, env.id, chainInput());
        EXPECT_TRUE(matches(run, reference, env)) << env.name;
        EXPECT_EQ(run.summary.find("cpu fallback:"), std::string::npos) << env.name << ":\n" << run.summary;
    }
}

TEST_F(VulkanNetworks, HundredHandlesComeAndGoThenTheLibraryFinalizes) {
    for (const VulkanEnvironment& env : environments)
        for (int cycle = 0; cycle < 100; ++cycle) {
            const ModelRun run = runModel(kChain, env.id, chainInput());
            ASSERT_TRUE(matches(run, reference, env)) << env.name << ", cycle " << cycle;
        }
    EXPECT_EQ(tovraFinalize(), 0);
}

// The process ends with handles it never destroyed: the exit-time teardown
// must neither crash nor hang, and it leaves the devices that module objects
// still use to the driver. The child keeps the validation layer and its log,
// and fails at exit on any message (a device destroyed under live objects).
TEST_F(VulkanNetworks, ProcessExitsWithUndestroyedHandles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<ModelInput> input = chainInput();
    EXPECT_EXIT(
        {
            int status = 0;
            for (const VulkanEnvironment& env : environments) {
                TOVRANetwork* net = nullptr;
                std::vector<float> out(input[0].values.size());
                status |= tovraCreate(&net, env.id, 1);
                status |= tovraOpenWeightFileA(net, kChain.c_str());
                status |= tovraPredict(net, out.data(), static_cast<unsigned>(out.size() * 4),
                                       input[0].values.data(), static_cast<unsigned>(out.size() * 4));
            }
            std::exit(status == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
