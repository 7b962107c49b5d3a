// A network that runs, is changed and runs again gives after each inference
// the bits of a fresh network that runs once as it then stands: an input
// shape changed and changed back, an input left as it was (its layers then
// fold) and fed again, profiling switched on and off, the buffer plan
// recorded and applied at each shape, in memory modes that keep, release and
// reuse the intermediates, on one and eight threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/chained_run.h"

namespace {

const std::string kFixtures = TOVRA_API_FIXTURES;

using Shape = std::vector<unsigned>;

// One step before an inference: the input's shape (0: the model's first, 1:
// its second) and values fed anew (seed 0: left as they were), whether the
// network profiles its layers, and whether its layers run one by one.
struct Step {
    int shape;
    unsigned seed;
    bool profiled = false;
    bool unchained = false;
};

struct SequenceCase {
    const char* model;
    Shape first, second;
    unsigned memoryMode = 0;
    int threads = 1;
};

std::string caseName(const ::testing::TestParamInfo<SequenceCase>& info) {
    return std::string(info.param.model) + "_mode" + std::to_string(info.param.memoryMode) + "_threads" +
           std::to_string(info.param.threads);
}

std::vector<float> valuesOf(const Shape& shape, unsigned seed) {
    size_t count = 1;
    for (unsigned extent : shape)
        count *= extent;
    std::vector<float> values(count);
    unsigned state = seed * 2654435761u;
    for (float& v : values) {
        state = state * 1103515245u + 12345u;
        v = float(state >> 8) / 8388608.0f - 1.0f;
    }
    return values;
}

TOVRANetwork* open(const SequenceCase& c) {
    TOVRANetwork* net = nullptr;
    EXPECT_EQ(tovraCreate(&net, 0, c.threads), 0);
    if (!net)
        return nullptr;
    EXPECT_EQ(tovraSetMemoryMode(net, c.memoryMode), 0);
    EXPECT_EQ(tovraOpenWeightFileA(net, (kFixtures + "/chained_" + c.model + ".onnx").c_str()), 0)
        << tovraGetErrorDetail(net);
    return net;
}

unsigned inputBlob(TOVRANetwork* net) {
    unsigned in = 0;
    EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &in, 0), 0);
    return in;
}

void feed(TOVRANetwork* net, const Shape& shape, unsigned seed) {
    const unsigned in = inputBlob(net);
    EXPECT_EQ(tovraSetInputBlobShapeND(net, shape.data(), unsigned(shape.size()), in), 0) << tovraGetErrorDetail(net);
    const std::vector<float> values = valuesOf(shape, seed);
    EXPECT_EQ(tovraSetInputBlobData(net, values.data(), unsigned(values.size() * sizeof(float)), in), 0)
        << tovraGetErrorDetail(net);
}

// The graph outputs' values.
std::vector<std::vector<float>> outputsOf(TOVRANetwork* net) {
    unsigned count = 0;
    EXPECT_EQ(tovraGetOutputBlobCount(net, &count), 0);
    std::vector<std::vector<float>> outputs(count);
    for (unsigned o = 0; o < count; ++o) {
        unsigned blob = 0;
        EXPECT_EQ(tovraGetBlobIndexByOutputIndex(net, &blob, o), 0);
        EXPECT_EQ(chaintest::readBlobValues(net, blob, outputs[o]), 0) << "output " << o;
    }
    return outputs;
}

class InferenceSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(InferenceSequence, EachInferenceMatchesAFreshNetwork) {
    const SequenceCase& c = GetParam();
    const std::vector<Step> steps{
        {0, 1}, {1, 2}, {0, 3},              // a new shape, and the way back
        {0, 0}, {0, 4},                      // folded, then fed again
        {1, 5, true}, {1, 0, true}, {0, 6},  // profiled, folded under the profile
        {1, 7}, {1, 0}, {0, 8}, {0, 0},      // folded at each shape, fed at the other
        {1, 9, false, true}, {1, 10},        // one by one where the buffers are planned, then chained
        {1, 11}, {1, 12},                    // the plan applied
        {0, 13}, {0, 14}, {0, 15},           // planned again at the other shape, and applied
    };

    TOVRANetwork* net = open(c);
    ASSERT_NE(net, nullptr);
    Shape shape;
    unsigned seed = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE("step " + std::to_string(s));
        EXPECT_EQ(tovraSetProfileMode(net, step.profiled ? 1 : 0), 0);
        tovra::core::graph::LayerChain::test_setEnabled(!step.unchained);
        if (step.seed) {
            shape = step.shape ? c.second : c.first;
            seed = step.seed;
            feed(net, shape, seed);
        }
        const int status = tovraUpdate(net);
        tovra::core::graph::LayerChain::test_setEnabled(true);
        ASSERT_EQ(status, 0) << tovraGetErrorDetail(net);
        const std::vector<std::vector<float>> got = outputsOf(net);

        TOVRANetwork* fresh = open(c);
        ASSERT_NE(fresh, nullptr);
        feed(fresh, shape, seed);
        ASSERT_EQ(tovraUpdate(fresh), 0) << tovraGetErrorDetail(fresh);
        const std::vector<std::vector<float>> want = outputsOf(fresh);
        tovraDestroy(fresh);
        ASSERT_EQ(got.size(), want.size());
        for (size_t o = 0; o < want.size(); ++o) {
            ASSERT_EQ(got[o].size(), want[o].size()) << "output " << o;
            EXPECT_EQ(std::memcmp(got[o].data(), want[o].data(), want[o].size() * sizeof(float)), 0)
                << "output " << o;
        }
    }
    tovraDestroy(net);
}

std::vector<SequenceCase> cases() {
    const Shape image{1, 16, 40, 40};
    const std::vector<SequenceCase> models{
        {"residual", image, {1, 16, 24, 32}},
        {"stages", image, {1, 16, 23, 89}},
        {"late_reader", image, {2, 16, 17, 9}},
        {"clip_mul", image, {2, 16, 20, 12}},
        {"gates", image, {1, 16, 7, 7}},
        {"squeeze", image, {2, 16, 13, 11}},
        {"over", image, {1, 16, 33, 21}},
        {"matmul", {1, 64, 48}, {3, 64, 48}},
        {"bn_relu", {1, 37, 29, 31}, {2, 37, 14, 14}},
        {"pointwise_add", {1, 180, 40, 40}, {2, 180, 9, 7}},
        {"winograd_add", {1, 20, 29, 33}, {2, 20, 7, 7}},
        {"joins", image, {1, 16, 23, 19}},
    };
    return chaintest::inModesAndThreads(models, {0u, 1u, 13u}, {1, 8});
}

INSTANTIATE_TEST_SUITE_P(Graphs, InferenceSequence, ::testing::ValuesIn(cases()), caseName);

}  // namespace
