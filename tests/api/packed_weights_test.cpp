// Constant matrices that the products hold packed no longer keep their
// converted copy: through the C interface, every later reader still sees
// the weights as the model stores them, bit for bit, in each memory mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model_util.h"
#include "api/tovra.h"

namespace {

using namespace apitest;

constexpr unsigned kRows = 4, kInner = 300, kOut = 24;

// Runs the first rows of the fixture input; the result beside numpy's.
std::vector<float> run(TOVRANetwork* net, unsigned rows) {
    const std::vector<float> input = readFloats("products_input.bin");
    const std::vector<float> expected = readFloats("products_output.bin");
    std::vector<float> out(rows * kOut, -777.0f);
    EXPECT_EQ(tovraPredict(net, out.data(), unsigned(out.size() * 4), input.data(), rows * kInner * 4), 0)
        << tovraGetErrorDetail(net);
    for (unsigned i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-4f * (1.0f + std::fabs(expected[i]))) << i;
    return out;
}

void expectWeightAsStored(TOVRANetwork* net, const char* name, const char* file) {
    SCOPED_TRACE(name);
    const std::vector<float> stored = readFloats(file);
    unsigned index = 0;
    ASSERT_EQ(tovraFindBlobIndexByName(net, &index, name), 0);
    std::vector<float> data(stored.size());
    ASSERT_EQ(tovraGetBlobData(net, data.data(), unsigned(data.size() * 4), index), 0) << tovraGetErrorDetail(net);
    EXPECT_EQ(0, std::memcmp(data.data(), stored.data(), stored.size() * 4));
}

TEST(PackedWeights, ReadersSeeTheStoredWeightsInEveryMode) {
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    for (const unsigned mode : {0u, 1u, 12u, 13u}) {
        SCOPED_TRACE(mode);
        Handle h;
        ASSERT_EQ(tovraSetMemoryMode(h.net, mode), 0);
        ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture("products.onnx").c_str()), 0) << tovraGetErrorDetail(h.net);
        const std::vector<float> first = run(h.net, kRows);
        EXPECT_EQ(run(h.net, kRows), first);

        // Blob queries and the summary read the weights back from the packed copies.
        expectWeightAsStored(h.net, "w1", "products_w1.bin");
        expectWeightAsStored(h.net, "w2", "products_w2.bin");
        unsigned length = 0;
        ASSERT_EQ(tovraGetSummaryLength(h.net, &length), 0);
        std::vector<char> text(length);
        ASSERT_EQ(tovraSummary(h.net, text.data(), length), 0);
        EXPECT_NE(std::string(text.data()).find("w1"), std::string::npos);
        EXPECT_EQ(run(h.net, kRows), first);
        expectWeightAsStored(h.net, "w1", "products_w1.bin");

        // A new input shape drops the packed copies; they are made again
        // from the weights given back.
        const unsigned two[2] = {2, kInner};
        ASSERT_EQ(tovraSetInputShapeND(h.net, two, 2), 0) << tovraGetErrorDetail(h.net);
        const std::vector<float> half = run(h.net, 2);
        EXPECT_EQ(half, std::vector<float>(first.begin(), first.begin() + 2 * kOut));
        expectWeightAsStored(h.net, "w1", "products_w1.bin");
        expectWeightAsStored(h.net, "w2", "products_w2.bin");
        EXPECT_EQ(run(h.net, 2), half);
    }
}

}  // namespace
