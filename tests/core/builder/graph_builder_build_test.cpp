#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "builder_test_util.h"
#include "core/builder/graph_api.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer/layer_builder.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_model.h"
#include "util/test_temp_dir.h"

namespace tovra {
namespace test {
namespace {

using core::Graph;
using core::GraphBuilder;

std::vector<float> output(const Graph& graph, unsigned index) {
    unsigned bytes = 0;
    const float* data = graph.getOutputBuffer(index, &bytes);
    return std::vector<float>(data, data + bytes / 4);
}

void run(Graph& graph, const std::vector<float>& x, const std::weak_ptr<TovraInstance>& instance) {
    const auto shape = graph.getInputShape(0);
    graph.setInput(0, Tensor(shape, x.data(), static_cast<unsigned>(x.size()), instance));
    graph.infer();
}

void expectNear(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-5 + 1e-5 * std::fabs(want[i])) << what << " at " << i;
}

std::vector<std::string> blobNames(const Graph& graph) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < graph.getBlobCount(); ++i) names.push_back(graph.findBlobNameByIndex(i));
    return names;
}

TEST(GraphBuilderBuild, OnnxActivationChainMatchesNumpy) {
    const auto instance = TovraInstance::create();
    OnnxFile file("chain.onnx");
    auto builder = file.builder();
    builder->loadWeights(std::move(file.tree), file.source);
    auto graph = builder->build(instance, nullptr);
    const auto data = numberLines("chain.txt");
    run(*graph, std::vector<float>(data[0].begin(), data[0].end()), instance);
    expectNear(output(*graph, 0), data[1], "chain");
    // Inputs, outputs, then the intermediates in the order the nodes made them.
    EXPECT_EQ(blobNames(*graph), (std::vector<std::string>{"x", "y", "t1", "t2", "t3"}));
    // The queries answer the same before and after the build.
    EXPECT_EQ(builder->findBlobIndexByName("y"), 1u);
}

// In-place Caffe layers get blobs of their own, named after the blob and
// the layer, numbered as the rewiring makes them: a chain on a written blob
// from its last layer back, then the blob a chain on a graph input ends in.
TEST(GraphBuilderBuild, CaffeInPlaceChainsBecomeSeparateBlobs) {
    const auto instance = TovraInstance::create();
    auto relu = [](double v) { return v > 0 ? v : 0.0; };
    auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> blobs;
        std::function<double(double)> reference;
    } cases[] = {
        {"layer form",
         "name: \"c\"\n"
         "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: 2 dim: 3 } } }\n"
         "layer { name: \"relu1\" type: \"ReLU\" bottom: \"data\" top: \"data\" }\n"
         "layer { name: \"sig\" type: \"Sigmoid\" bottom: \"data\" top: \"s\" }\n"
         "layer { name: \"tanh1\" type: \"TanH\" bottom: \"s\" top: \"s\" }\n"
         "layer { name: \"relu2\" type: \"ReLU\" bottom: \"s\" top: \"s\" }\n",
         {"data", "s", "s_relu2", "s_tanh1", "data_relu1"},
         [&](double v) { return relu(std::tanh(sigmoid(relu(v)))); }},
        {"old layers form",
         "name: \"o\"\n"
         "input: \"data\" input_dim: 1 input_dim: 1 input_dim: 2 input_dim: 3\n"
         "layers { name: \"relu1\" type: RELU bottom: \"data\" top: \"data\" }\n"
         "layers { name: \"sig\" type: SIGMOID bottom: \"data\" top: \"s\" }\n"
         "layers { name: \"relu2\" type: RELU bottom: \"s\" top: \"s\" }\n",
         {"data", "s", "s_relu2", "data_relu1"},
         [&](double v) { return relu(sigmoid(relu(v))); }},
        // Unread tops are the outputs, in byte-wise order.
        {"two outputs",
         "name: \"t\"\n"
         "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 2 dim: 3 } } }\n"
         "layer { name: \"p\" type: \"Sigmoid\" bottom: \"data\" top: \"prob\" }\n"
         "layer { name: \"b\" type: \"TanH\" bottom: \"data\" top: \"bbox\" }\n",
         {"data", "bbox", "prob"},
         [](double v) { return std::tanh(v); }},
    };
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    for (const auto& c : cases) {
        const auto tree = prototxt(c.text);
        GraphBuilder builder(*tree);
        EXPECT_FALSE(builder.isOnnx()) << c.what;
        std::vector<std::pair<std::list<std::string>, std::list<std::string>>> before;
        for (const auto& b : builder.getLayerBuilders()) before.push_back({b->inputs, b->outputs});
        auto graph = builder.build(instance, nullptr);
        EXPECT_EQ(blobNames(*graph), c.blobs) << c.what;
        // The build leaves the builders as the model made them: a second one
        // wires the same graph.
        std::vector<std::pair<std::list<std::string>, std::list<std::string>>> after;
        for (const auto& b : builder.getLayerBuilders()) after.push_back({b->inputs, b->outputs});
        EXPECT_EQ(after, before) << c.what;
        EXPECT_EQ(blobNames(*builder.build(instance, nullptr)), c.blobs) << c.what;
        run(*graph, x, instance);
        std::vector<double> want;
        for (float v : x) want.push_back(c.reference(v));
        expectNear(output(*graph, 0), want, c.what);
    }
}

TEST(GraphBuilderBuild, WeightsReachTheirBlobs) {
    const auto instance = TovraInstance::create();
    const auto expected = numberLines("weights.txt");
    tovra_test::TempDir tmp;
    struct Case {
        const char* file;
        std::string packFile;
        unsigned output;
        std::vector<double> values;
    } cases[] = {
        {"weight.onnx", "", 1, expected[0]},
        {"external.onnx", "", 1, expected[0]},
        {"sparse_constant.onnx", "", 1, expected[1]},
        // Packed into the cache file: the same values.
        {"weight.onnx", tmp / "weight.tpkb", 1, expected[0]},
        {"external.onnx", tmp / "external.tpkb", 1, expected[0]},
    };
    for (const auto& c : cases) {
        OnnxFile file(c.file);
        auto builder = file.builder();
        builder->loadWeights(std::move(file.tree), file.source);
        auto parameter = core::GraphParameter::create();
        if (!c.packFile.empty()) parameter->packFilePath = c.packFile;
        auto graph = builder->build(instance, parameter);
        run(*graph, std::vector<float>(6, 1.0f), instance);
        expectNear(output(*graph, c.output), c.values, c.file + c.packFile);
        struct stat info {};
        if (!c.packFile.empty()) EXPECT_EQ(::stat(c.packFile.c_str(), &info), 0) << c.packFile;
    }
}

TEST(GraphBuilderBuild, RefusesWeightsThatDoNotFitTheirBlob) {
    const auto instance = TovraInstance::create();
    struct Case {
        const char* file;
        const char* detail;
    } cases[] = {
        {"short_initializer.onnx", "Blob(w): Weight data is shorter than its shape."},
        {"sparse_mismatch.onnx", "Blob(s): Sparse indices do not match the values."},
    };
    for (const auto& c : cases) {
        OnnxFile file(c.file);
        auto builder = file.builder();
        builder->loadWeights(std::move(file.tree), file.source);
        expectFailure([&] { builder->build(instance, nullptr); }, -10, c.detail, c.file);
    }
}

// The graph keeps a copy of the parameters; without an accelerator module
// in-place compute follows buffer reuse.
TEST(GraphBuilderBuild, GraphKeepsItsOwnParameters) {
    const auto instance = TovraInstance::create();
    OnnxFile file("chain.onnx");
    auto builder = file.builder();
    for (bool reuse : {false, true}) {
        auto parameter = core::GraphParameter::create();
        parameter->reuseIntermediateBuffers = reuse;
        parameter->forceCpuLayerPrefix = "t";
        auto graph = builder->build(instance, parameter);
        ASSERT_NE(graph->getParameter(), parameter);
        EXPECT_EQ(graph->getParameter()->inPlace, reuse);
        EXPECT_EQ(graph->getParameter()->forceCpuLayerPrefix, "t");
        EXPECT_FALSE(parameter->inPlace);
    }
}

// A layer reads its weight from the external data file, packed or not.
TEST(GraphBuilderBuild, LayerWeightsFromAnExternalFileMatchNumpy) {
    const auto instance = TovraInstance::create();
    const auto data = numberLines("prelu.txt");
    tovra_test::TempDir tmp;
    for (const std::string& packFile : {std::string(), tmp / "prelu.tpkb", tmp / "prelu.tpkb"}) {
        OnnxFile file("prelu_external.onnx");
        auto builder = file.builder();
        builder->loadWeights(std::move(file.tree), file.source);
        auto parameter = core::GraphParameter::create();
        if (!packFile.empty()) parameter->packFilePath = packFile;
        auto graph = builder->build(instance, parameter);
        // The weight names its reader, so no editing pass takes it for unused.
        EXPECT_FALSE(core::GraphAPI(*graph).has_no_connection(graph->getBlobManager().get("slope")));
        run(*graph, std::vector<float>(data[0].begin(), data[0].end()), instance);
        expectNear(output(*graph, 0), data[1], "prelu " + packFile);
    }
}

// A built graph's weights hold their data: the model's source goes with the
// builder and the tree, and later inferences still read the model's values,
// also those of weights in an external file.
TEST(GraphBuilderBuild, BuiltGraphOutlivesTheModelSource) {
    const auto instance = TovraInstance::create();
    const auto weights = numberLines("weights.txt");
    const auto prelu = numberLines("prelu.txt");
    const std::vector<float> ones(6, 1.0f);
    const std::vector<float> preluInput(prelu[0].begin(), prelu[0].end());
    struct Case {
        const char* file;
        const std::vector<float>& input;
        unsigned output;
        const std::vector<double>& values;
        bool inlineWeights;
    } cases[] = {
        {"weight.onnx", ones, 1, weights[0], true},
        {"sparse_constant.onnx", ones, 1, weights[1], true},
        {"external.onnx", ones, 1, weights[0], false},
        {"prelu_external.onnx", preluInput, 0, prelu[1], false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Graph> graph;
        std::weak_ptr<Util::BlobDataSource> source;
        {
            OnnxFile file(c.file);
            source = file.source;
            auto builder = file.builder();
            builder->loadWeights(std::move(file.tree), file.source);
            graph = builder->build(instance, nullptr);
        }
        if (c.inlineWeights) {
            EXPECT_TRUE(source.expired()) << c.file;
        }
        for (int pass = 0; pass < 2; ++pass) {
            run(*graph, c.input, instance);
            expectNear(output(*graph, c.output), c.values, c.file + std::string(" pass ") + std::to_string(pass));
        }
    }
}

// A sub-graph body reads a blob of its enclosing graph by name and needs no
// input of its own.
TEST(GraphBuilderBuild, SubgraphReadsAnOuterBlob) {
    const auto instance = TovraInstance::create();
    OnnxFile file("body.onnx");
    GraphBuilder builder(*file.tree, 13);
    auto outer = std::make_shared<core::Blob>("ox", instance, false);
    const std::vector<float> x = {-1.0f, 2.0f, -3.0f, 4.0f, 0.0f, -0.5f};
    outer->setShape(TensorUtil::Shape({2, 3}));
    outer->setTensor(Tensor(TensorUtil::Shape({2, 3}), x.data(), 6, instance));
    outer->commit();
    auto parameter = core::GraphParameter::create();
    parameter->isSubgraph = true;
    auto graph = builder.build(instance, {{"ox", outer}, {"unread", outer}}, parameter);
    const auto externals = graph->getBlobManager().getExternals();
    ASSERT_EQ(externals.size(), 1u);
    EXPECT_EQ(externals.begin()->second, outer);
    graph->infer();
    expectNear(output(*graph, 0), {0, 2, 0, 4, 0, 0}, "body");

    // Outside a sub-graph a graph without inputs is refused.
    parameter->isSubgraph = false;
    expectFailure([&] { builder.build(instance, {{"ox", outer}}, parameter); }, -10, "Input blob not found.",
                  "top level");
}

// A body reads a blob that belongs to its enclosing graph, where other layers
// read it too. Whatever the memory mode, the body's buffer planner never
// releases, shares or takes that blob over in place.
TEST(GraphBuilderBuild, SubgraphBodyNeverPlansAnOuterBlob) {
    const auto instance = TovraInstance::create();
    const auto data = numberLines("body_chain.txt");
    const std::vector<float> x(data[0].begin(), data[0].end());
    for (unsigned mode = 0; mode < 4; ++mode) {
        const std::string what = "memory mode bits 2-3: " + std::to_string(mode);
        OnnxFile file("body_chain.onnx");
        GraphBuilder builder(*file.tree, 13);
        auto outer = std::make_shared<core::Blob>("ox", instance, false);
        outer->setShape(TensorUtil::Shape({2, 3}));
        outer->setTensor(Tensor(TensorUtil::Shape({2, 3}), x.data(), 6, instance));
        outer->commit();
        // As in an enclosing graph: written by one of its layers, read by the
        // layer that owns the body and by another one.
        auto& marks = core::AttorneyToBlobForGraphBuilder::getLayerInfo(*outer);
        marks.producer = "outer_relu";
        marks.consumers = {"if1", "outer_tanh"};
        auto parameter = core::GraphParameter::create();
        parameter->isSubgraph = true;
        parameter->releaseIntermediateBlobs = (mode & 1) != 0;
        parameter->reuseIntermediateBuffers = (mode & 2) != 0;
        auto graph = builder.build(instance, {{"ox", outer}}, parameter);
        EXPECT_EQ(graph->getBlobOptimizer() != nullptr, mode != 0) << what;
        // Recording, then planned runs.
        for (int run = 0; run < 3; ++run) {
            graph->infer();
            expectNear(output(*graph, 0), data[1], what + ", run " + std::to_string(run));
            ASSERT_TRUE(outer->hasData()) << what;
            const Tensor& kept = static_cast<const core::Blob&>(*outer).toTensor();
            EXPECT_EQ(std::vector<float>(kept.data.get(), kept.data.get() + 6), x) << what << ", run " << run;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
