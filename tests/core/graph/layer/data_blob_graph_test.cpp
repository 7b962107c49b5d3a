// Graph inputs and constants through the graph builder into a running graph.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "data_blob_test_util.h"
#include "util/blob_data_source.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using core::Graph;
using core::GraphBuilder;
using TensorUtil::Shape;

// Copies the buffer, so a result stays as it was when infer() runs again. The graph reports the
// length in bytes, hence the division.
std::vector<float> output(const Graph& graph, unsigned index) {
    unsigned bytes = 0;
    const float* data = graph.getOutputBuffer(index, &bytes);
    return std::vector<float>(data, data + bytes / sizeof(float));
}

// The reference for every non-constant output here. The slopes used are powers of two or zero, so
// the products are exact and can be compared with EXPECT_EQ: -4 with slope 0.25 gives exactly -1.
std::vector<float> prelu(const std::vector<float>& x, float slope) {
    std::vector<float> y;
    for (float v : x) y.push_back(v >= 0 ? v : v * slope);
    return y;
}

TEST(DataBlobGraph, OnnxInputsAndConstantsRun) {
    const auto instance = TovraInstance::create();
    const std::string path = std::string(TOVRA_DATA_BLOB_FIXTURES) + "/data_blob_graph.onnx";
    std::ifstream file(path, std::ios::binary);
    // The whole model is held in memory because the blob source and the ONNX reader work on the
    // same stream.
    std::istringstream stream(std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
    auto source = Util::BlobDataSource::create(stream, tovra::filesystem::path(path));
    auto tree = Util::ProtoTextReader::readOnnx(stream, source);
    GraphBuilder builder(*tree);
    // The builder was constructed from this tree and now takes it over, so tree must not be used
    // after this call.
    builder.loadWeights(std::move(tree), source);
    auto graph = builder.build(instance, nullptr);

    // One input is x, the other is the slope that has a default value, which is why the first run
    // sets only x.
    ASSERT_EQ(graph->getInputCount(), 2u);
    EXPECT_STREQ(graph->getInputName(0), "x");
    // The symbolic size must be given before the graph can run.
    EXPECT_TRUE(graph->getInputShape(0).isUnsettled());
    const std::vector<float> x = {-4.0f, -1.0f, 0.0f, 3.0f};
    // The shape comes before the data: it settles the symbolic size to 4, matching the tensor set
    // next.
    graph->setInputShape(0, Shape({1, 4}));
    graph->setInput(0, Tensor(Shape({1, 4}), x.data(), 4, instance));
    graph->infer();
    // For this x the expected rows are {-1, -0.25, 0, 3}, {-2, -0.5, 0, 3} and {-8, -2, 0, 3}, so
    // a slope wired to the wrong node shows up.
    EXPECT_EQ(output(*graph, 0), prelu(x, 0.25f));  // the Constant node's value_float
    EXPECT_EQ(output(*graph, 1), prelu(x, 0.5f));   // the input's default value
    EXPECT_EQ(output(*graph, 2), prelu(x, 2.0f));   // a plain initializer

    // An input with a default value takes the application's value instead.
    const float slope = 0.125f;
    // x isn't set again: the second run relies on the graph keeping the earlier input. Output 0 is
    // compared once more to show that only the overridden slope changed.
    graph->setInput(1, Tensor(Shape({1}), &slope, 1, instance));
    graph->infer();
    EXPECT_EQ(output(*graph, 1), prelu(x, slope));
    EXPECT_EQ(output(*graph, 0), prelu(x, 0.25f));
}

TEST(DataBlobGraph, CaffeInputAndDummyDataRun) {
    const auto instance = TovraInstance::create();
    const auto net = prototxt(
        "name: \"d\"\n"
        "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 2 dim: 3 } } }\n"
        "layer { name: \"z\" type: \"DummyData\" top: \"zeros\" dummy_data_param { shape { dim: 2 dim: 2 } } }\n"
        "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"r\" }\n"
        "layer { name: \"tanh\" type: \"TanH\" bottom: \"zeros\" top: \"t\" }\n");
    // These layers carry no weights, so the graph is built without loadWeights.
    GraphBuilder builder(*net);
    auto graph = builder.build(instance, nullptr);
    // DummyData is a constant to the graph and doesn't count as an input.
    ASSERT_EQ(graph->getInputCount(), 1u);
    EXPECT_EQ(graph->getInputShape(0), Shape({2, 3}));
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    graph->setInput(0, Tensor(Shape({2, 3}), x.data(), 6, instance));
    graph->infer();
    ASSERT_EQ(graph->getOutputCount(), 2u);
    // ReLU equals prelu with slope 0. The negative inputs then give -0.0 in the reference, which
    // compares equal to 0.
    EXPECT_EQ(output(*graph, 0), prelu(x, 0.0f));
    // tanh(0) is 0, so the 2 by 2 block of zeros comes out as four zeros.
    EXPECT_EQ(output(*graph, 1), std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace test
}  // namespace tovra
