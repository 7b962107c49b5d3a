// Constant weights that a kernel holds packed no longer keep their converted
// copy beside it: through the C interface, every later reader still sees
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

struct Case {
    const char* name;
    std::vector<unsigned> shape;  // of the model's input, items first
    unsigned outPerItem;
    std::vector<std::pair<const char*, const char*>> weights;  // blob, file
    unsigned itemsAfter;  // items after the shape change
};

// MatMul by a constant (300,40) -> Relu -> Gemm by a constant transposed
// (24,40), on four rows and on one, whose product keeps B as stored only; a 3x3 stride-2 convolution, whose kernel keeps its weight in
// register-tile panels; a 1x1 convolution of two input-channel blocks,
// whose kernel keeps it in blocks of four output channels, and on planes of
// a few positions, whose kernel keeps it in register-tile panels; a 3x3 stride-1
// convolution, whose kernel keeps the transforms and the kernel values they
// do not hold as they are.
const Case kCases[] = {
    {"products", {4, 300}, 24, {{"w1", "products_w1.bin"}, {"w2", "products_w2.bin"}}, 2},
    {"strided", {1, 3, 9, 9}, 16 * 5 * 5, {{"w", "strided_w.bin"}}, 2},
    {"pointwise", {2, 300, 9, 9}, 13 * 9 * 9, {{"w", "pointwise_w.bin"}}, 3},
    {"winograd", {1, 5, 9, 9}, 14 * 9 * 9, {{"w", "winograd_w.bin"}}, 2},
    {"pointwise_small", {2, 300, 5, 7}, 13 * 5 * 7, {{"w", "pointwise_small_w.bin"}}, 3},
    {"products_row", {1, 300}, 24, {{"w1", "products_row_w1.bin"}, {"w2", "products_row_w2.bin"}}, 3},
};

unsigned perItem(const Case& c) {
    unsigned n = 1;
    for (size_t i = 1; i < c.shape.size(); ++i) n *= c.shape[i];
    return n;
}

// Runs `items` items, item i being the fixture's item i modulo its count;
// the result beside numpy's.
std::vector<float> run(TOVRANetwork* net, const Case& c, unsigned items) {
    const std::string name = c.name;
    const std::vector<float> input = readFloats(name + "_input.bin");
    const std::vector<float> expected = readFloats(name + "_output.bin");
    const unsigned in = perItem(c), fileItems = c.shape[0];
    std::vector<float> x, want;
    for (unsigned i = 0; i < items; ++i) {
        const unsigned k = i % fileItems;
        x.insert(x.end(), input.begin() + k * in, input.begin() + (k + 1) * in);
        want.insert(want.end(), expected.begin() + k * c.outPerItem, expected.begin() + (k + 1) * c.outPerItem);
    }
    std::vector<float> out(want.size(), -777.0f);
    EXPECT_EQ(tovraPredict(net, out.data(), unsigned(out.size() * 4), x.data(), unsigned(x.size() * 4)), 0)
        << tovraGetErrorDetail(net);
    for (unsigned i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << i;
    return out;
}

void expectWeightsAsStored(TOVRANetwork* net, const Case& c) {
    for (const auto& [blob, file] : c.weights) {
        SCOPED_TRACE(blob);
        const std::vector<float> stored = readFloats(file);
        unsigned index = 0;
        ASSERT_EQ(tovraFindBlobIndexByName(net, &index, blob), 0);
        std::vector<float> data(stored.size());
        ASSERT_EQ(tovraGetBlobData(net, data.data(), unsigned(data.size() * 4), index), 0)
            << tovraGetErrorDetail(net);
        EXPECT_EQ(0, std::memcmp(data.data(), stored.data(), stored.size() * 4));
    }
}

TEST(PackedWeights, ReadersSeeTheStoredWeightsInEveryMode) {
    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    for (const Case& c : kCases)
        for (const unsigned mode : {0u, 1u, 12u, 13u}) {
            SCOPED_TRACE(::testing::Message() << c.name << " mode " << mode);
            Handle h;
            ASSERT_EQ(tovraSetMemoryMode(h.net, mode), 0);
            ASSERT_EQ(tovraOpenWeightFileA(h.net, fixture(std::string(c.name) + ".onnx").c_str()), 0)
                << tovraGetErrorDetail(h.net);
            const unsigned items = c.shape[0];
            const std::vector<float> first = run(h.net, c, items);
            EXPECT_EQ(run(h.net, c, items), first);

            // Blob queries and the summary read the weights back from the packed copies.
            expectWeightsAsStored(h.net, c);
            unsigned length = 0;
            ASSERT_EQ(tovraGetSummaryLength(h.net, &length), 0);
            std::vector<char> text(length);
            ASSERT_EQ(tovraSummary(h.net, text.data(), length), 0);
            EXPECT_NE(std::string(text.data()).find(c.weights[0].first), std::string::npos);
            EXPECT_EQ(run(h.net, c, items), first);
            expectWeightsAsStored(h.net, c);

            // A new input shape drops the packed copies; they are made again
            // from the weights given back.
            std::vector<unsigned> shape = c.shape;
            shape[0] = c.itemsAfter;
            ASSERT_EQ(tovraSetInputShapeND(h.net, shape.data(), unsigned(shape.size())), 0)
                << tovraGetErrorDetail(h.net);
            const std::vector<float> after = run(h.net, c, c.itemsAfter);
            expectWeightsAsStored(h.net, c);
            EXPECT_EQ(run(h.net, c, c.itemsAfter), after);
        }
}

}  // namespace
