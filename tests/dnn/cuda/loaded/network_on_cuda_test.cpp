// A network chaining the module's layer kinds through the C interface: on
// each CUDA environment its output matches the CPU environment's and no
// layer falls back to the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "cuda_device.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/instance/environment.h"

namespace {

const std::string kFixtures = TOVRA_NETWORK_FIXTURES;

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::copy_n(bytes.data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
}

struct NetworkRun {
    std::vector<float> output;
    std::string summary;
};

NetworkRun runNetwork(int envId, const std::vector<float>& input) {
    NetworkRun run;
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, envId, 1), 0) << "environment " << envId;
    if (net == nullptr) return run;
    EXPECT_EQ(tovraOpenWeightFileA(net, (kFixtures + "/layers.onnx").c_str()), 0) << tovraGetErrorDetail(net);
    EXPECT_EQ(tovraSetProfileMode(net, 1), 0) << tovraGetErrorDetail(net);
    run.output.assign(2 * 8 * 4 * 8, -777.0f);
    EXPECT_EQ(tovraPredict(net, run.output.data(), unsigned(run.output.size() * 4), input.data(),
                           unsigned(input.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) == 0 && length > 0) {
        std::vector<char> text(length + 1, '\0');
        if (tovraSummary(net, text.data(), length + 1) == 0) run.summary = text.data();
    }
    tovraDestroy(net);
    return run;
}

TEST(CudaNetwork, LayerChainMatchesTheCpuOnEachCudaEnvironment) {
    const std::vector<float> input = readFloats(kFixtures + "/layers_input.bin");
    ASSERT_EQ(input.size(), 3u * 8 * 8);
    const NetworkRun cpu = runNetwork(0, input);
    ASSERT_EQ(cpu.output.size(), 2u * 8 * 4 * 8);
    EXPECT_EQ(std::count(cpu.output.begin(), cpu.output.end(), -777.0f), 0);

    TOVRA_REQUIRE_CUDA_LIBRARIES();
    TOVRA_REQUIRE_CUDA_DEVICE();
    auto& env = tovra::Util::Environment::getInstance();
    int tried = 0;
    for (int i = 0; i < env.getLength(); ++i) {
        if (env.getDetail(i)->module != "tovra_cuda") continue;
        const bool half = (env.getList()[i]->props & tovra::dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0;
        const float tolerance = half ? 2e-3f : 1e-5f;
        SCOPED_TRACE(env.getList()[i]->name);
        const NetworkRun cuda = runNetwork(i, input);
        ASSERT_EQ(cuda.output.size(), cpu.output.size());
        for (size_t k = 0; k < cpu.output.size(); ++k)
            ASSERT_NEAR(cuda.output[k], cpu.output[k], tolerance * std::max(1.0f, std::fabs(cpu.output[k]))) << k;
        EXPECT_EQ(cuda.summary.find("cpu fallback:"), std::string::npos) << cuda.summary;
        ++tried;
    }
    if (tried == 0) GTEST_SKIP() << "no CUDA environment";
}

}  // namespace
