// Networks chaining the module's layer kinds through the C interface: on
// each CUDA environment their output matches the CPU environment's and no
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

// Runs a model in environment 0 for reference values, then in each environment whose module is
// tovra_cuda, and compares the outputs element by element. readFloats loads the raw input,
// runNetwork takes one network from creation to destruction through the C interface, and
// expectCudaMatchesCpu joins the two. The CPU run comes before the CUDA guards, so it is checked
// even where a guard ends the test.
const std::string kFixtures = TOVRA_NETWORK_FIXTURES;

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trailing bytes short of a whole float are dropped: 10 bytes give 2 values. The caller's size
    // check catches a file of the wrong length.
    std::vector<float> values(bytes.size() / 4);
    std::copy_n(bytes.data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
}

struct NetworkRun {
    std::vector<float> output;
    std::string summary;
};

NetworkRun runNetwork(int envId, const std::string& model, const std::vector<float>& input, size_t outputCount) {
    NetworkRun run;
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, envId, 1), 0) << "environment " << envId;
    // The empty output returned here fails the caller's size assertion, so no element is compared.
    if (net == nullptr) return run;
    EXPECT_EQ(tovraOpenWeightFileA(net, (kFixtures + "/" + model).c_str()), 0) << tovraGetErrorDetail(net);
    EXPECT_EQ(tovraSetProfileMode(net, 1), 0) << tovraGetErrorDetail(net);
    // The fill value marks elements that the prediction never wrote; the CPU run is searched for
    // it afterwards.
    run.output.assign(outputCount, -777.0f);
    EXPECT_EQ(tovraPredict(net, run.output.data(), unsigned(run.output.size() * 4), input.data(),
                           unsigned(input.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) == 0 && length > 0) {
        // The extra zero byte keeps the text terminated even if the reported length leaves the
        // terminator out.
        std::vector<char> text(length + 1, '\0');
        if (tovraSummary(net, text.data(), length + 1) == 0) run.summary = text.data();
    }
    tovraDestroy(net);
    return run;
}

struct NetworkCase {
    const char* model;
    const char* input;
    size_t inputCount, outputCount;
    // Half environments: the normalisations and softmax take the wider bound.
    float halfTolerance;
};

void expectCudaMatchesCpu(const NetworkCase& c) {
    const std::vector<float> input = readFloats(kFixtures + "/" + c.input);
    ASSERT_EQ(input.size(), c.inputCount);
    const NetworkRun cpu = runNetwork(0, c.model, input, c.outputCount);
    ASSERT_EQ(cpu.output.size(), c.outputCount);
    EXPECT_EQ(std::count(cpu.output.begin(), cpu.output.end(), -777.0f), 0);

    TOVRA_REQUIRE_CUDA_LIBRARIES();
    TOVRA_REQUIRE_CUDA_DEVICE();
    auto& env = tovra::Util::Environment::getInstance();
    int tried = 0;
    for (int i = 0; i < env.getLength(); ++i) {
        if (env.getDetail(i)->module != "tovra_cuda") continue;
        const bool half = (env.getList()[i]->props & tovra::dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0;
        const float tolerance = half ? c.halfTolerance : 1e-5f;
        SCOPED_TRACE(env.getList()[i]->name);
        const NetworkRun cuda = runNetwork(i, c.model, input, c.outputCount);
        ASSERT_EQ(cuda.output.size(), cpu.output.size());
        // The bound is absolute up to magnitude 1 and relative above it: at 1e-5, a reference of
        // 0.1 allows 1e-5 and one of 50 allows 5e-4.
        for (size_t k = 0; k < cpu.output.size(); ++k)
            ASSERT_NEAR(cuda.output[k], cpu.output[k], tolerance * std::max(1.0f, std::fabs(cpu.output[k]))) << k;
        EXPECT_EQ(cuda.summary.find("cpu fallback:"), std::string::npos) << cuda.summary;
        ++tried;
    }
    // Without this a machine whose list has no such environment would pass with nothing compared.
    if (tried == 0) GTEST_SKIP() << "no CUDA environment";
}

TEST(CudaNetwork, LayerChainMatchesTheCpuOnEachCudaEnvironment) {
    // The counts are in floats, 192 in and 512 out, and must match the fixture.
    expectCudaMatchesCpu({"layers.onnx", "layers_input.bin", 3 * 8 * 8, 2 * 8 * 4 * 8, 2e-3f});
}

// MatMul with a broadcast addend, the normalisations, split, pad, pooling,
// resize, slice, where, scatter, softmax, depth-to-space, transpose, reduce
// and arg-max.
TEST(CudaNetwork, LastLayerChainMatchesTheCpuOnEachCudaEnvironment) {
    expectCudaMatchesCpu({"layers_last.onnx", "layers_last_input.bin", 4 * 8 * 8, 16 * 16, 1e-2f});
}

}  // namespace
