// The control-flow and sequence layers in small generated models: every case
// of make_control_flow_models.py run through the C interface against the
// values its Python loops give, or the refusal it must meet; then, on the
// graph itself, what the C interface cannot show (folding, aliases, the
// inputs a layer collects, the element blobs of sequences).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tovra.h"
#include "core/graph/layer/if_layer.h"
#include "core/graph/layer/model_cases.h"
#include "core/graph/test_graph.h"
#include "util/exceptions.h"

namespace tovra {
namespace test {
namespace {

using model_cases::Case;
using model_cases::Data;

const std::string kModels = TOVRA_CONTROL_FLOW_MODELS;

struct Network {
    explicit Network(unsigned threads) { EXPECT_EQ(tovraCreate(&net, 0, static_cast<int>(threads)), 0); }
    ~Network() { tovraDestroy(net); }
    TOVRANetwork* net = nullptr;
};

// The status and detail of a failed call, the layer prefix of the detail
// dropped as the other model-case tests drop it.
std::pair<int, std::string> refusal(TOVRANetwork* net, int status) {
    std::string detail = tovraGetErrorDetail(net);
    const size_t mark = detail.find(") Error:");
    if (detail.rfind("Layer:", 0) == 0 && mark != std::string::npos)
        detail.erase(0, mark + 8);
    return {status, detail};
}

void setInput(TOVRANetwork* net, const Data& d) {
    unsigned index = 0;
    ASSERT_EQ(tovraGetBlobIndexByInputIndex(net, &index, d.index), 0);
    const std::vector<unsigned>& dims = d.shape.toVecShape();
    unsigned none = 0;
    ASSERT_EQ(tovraSetInputBlobShapeND(net, dims.empty() ? &none : dims.data(), static_cast<unsigned>(dims.size()),
                                       index),
              0)
        << tovraGetErrorDetail(net);
    float zero = 0;
    ASSERT_EQ(tovraSetInputBlobData(net, d.values.empty() ? &zero : d.values.data(),
                                    static_cast<unsigned>(d.values.size() * 4), index),
              0)
        << tovraGetErrorDetail(net);
}

void expectOutput(TOVRANetwork* net, const Data& want, double tolerance, const std::string& where) {
    unsigned index = 0;
    ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &index, want.index), 0) << where;
    unsigned dim = 0;
    ASSERT_EQ(tovraGetBlobDim(net, &dim, index), 0) << where << ": " << tovraGetErrorDetail(net);
    std::vector<unsigned> sizes(dim + 1, 0);
    ASSERT_EQ(tovraGetBlobShapeND(net, sizes.data(), dim, index), 0) << where;
    sizes.resize(dim);
    EXPECT_EQ(sizes, want.shape.toVecShape()) << where;
    if (want.values.empty())
        return;
    std::vector<float> got(want.values.size());
    ASSERT_EQ(tovraGetBlobData(net, got.data(), static_cast<unsigned>(got.size() * 4), index), 0) << where;
    EXPECT_TRUE(model_cases::close(want, got.data(), got.size(), tolerance))
        << where << ": got " << ::testing::PrintToString(got);
}

// Runs a case through the C interface; the first refusal, {0, ""} without one.
std::pair<int, std::string> runCase(const Case& c) {
    Network handle(c.threads);
    TOVRANetwork* net = handle.net;
    const std::string path = kModels + "/" + c.name + ".onnx";
    if (int status = tovraOpenWeightFileA(net, path.c_str()))
        return refusal(net, status);
    for (size_t r = 0; r < c.runs.size(); ++r) {
        for (const Data& d : c.runs[r].inputs)
            setInput(net, d);
        if (int status = tovraUpdate(net))
            return refusal(net, status);
        for (const Data& d : c.runs[r].outputs)
            expectOutput(net, d, c.tolerance, c.name + " run " + std::to_string(r) + " output " +
                                                  std::to_string(d.index));
    }
    return {0, ""};
}

}  // namespace
}  // namespace test
namespace test {
namespace model_cases {
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace model_cases
namespace {

class ControlFlowModel : public ::testing::TestWithParam<Case> {};

TEST_P(ControlFlowModel, MeetsItsReference) {
    const Case& c = GetParam();
    const std::pair<int, std::string> got = runCase(c);
    if (c.check == "error") {
        EXPECT_EQ(got.first, c.status) << got.second;
        EXPECT_EQ(got.second, c.detail);
    } else {
        EXPECT_EQ(got.first, 0) << got.second;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFlowModel, ::testing::ValuesIn(model_cases::readCases(kModels)),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ------------------------------------------------------------ on the graph

struct GraphModel : model_cases::ModelRun {
    explicit GraphModel(const std::string& name, std::shared_ptr<TovraInstance> inst = TovraInstance::create())
        : ModelRun(kModels + "/graph." + name + ".onnx", inst), instance(std::move(inst)) {}

    std::shared_ptr<core::LayerBase> layerOf(const std::string& output) const {
        return graph->getLayerManager().findByOutputBlob(output);
    }
    std::shared_ptr<core::Blob> blob(const std::string& name) const {
        return graph->getBlobByIndex(graph->findBlobIndexByName(name));
    }
    void feed(unsigned input, const std::vector<float>& values) {
        const TensorUtil::Shape shape(std::vector<unsigned>{static_cast<unsigned>(values.size())});
        graph->setInputShape(input, shape);
        graph->setInput(input, Tensor(shape, values.data(), static_cast<unsigned>(values.size()), instance));
    }
    std::vector<float> output(unsigned index) const {
        unsigned bytes = 0;
        const float* y = graph->getOutputBuffer(index, &bytes);
        return std::vector<float>(y, y + bytes / sizeof(float));
    }

    std::shared_ptr<TovraInstance> instance;
};

// A branch of two outputs: a constant, and one that no layer writes, whose
// shape stays unsettled (the branch's own run checks its first output only).
std::unique_ptr<core::Graph> branchOf(const std::shared_ptr<TovraInstance>& instance, const std::string& prefix) {
    GraphMaker g;
    g.instance = instance;
    g.weight(prefix + "_k", TensorUtil::Shape({1}), {2.0f});
    g.output(prefix + "_k");
    g.output(prefix + "_unwritten");
    auto parameter = core::GraphParameter::create();
    parameter->isSubgraph = true;
    return g.build(parameter);
}

// The chosen branch's output is still unsettled after the branch has run.
TEST(IfLayerGraph, BranchOutputLeftUnsettledByTheRunIsRefused) {
    auto instance = TovraInstance::create();
    auto layer = std::make_shared<core::IfLayer>(branchOf(instance, "t"), branchOf(instance, "e"));
    GraphMaker g;
    g.instance = instance;
    g.input("c", TensorUtil::Shape({1}));
    g.blob("c")->setDatatype(Util::Protobufmodel::BOOL);
    g.output("y0");
    g.output("y1");
    g.add("if", {"c"}, {"y0", "y1"}, layer);
    auto graph = g.build();
    graph->updateShape(true);
    graph->setInput(0, makeTensor(TensorUtil::Shape({1}), {1.0f}, instance));
    try {
        graph->infer();
        ADD_FAILURE() << "the unsettled branch output was taken";
    } catch (const Util::Exceptions::TovraUnsettledShape& e) {
        EXPECT_EQ(e.errorCode(), -18);
        EXPECT_STREQ(e.errorDetail(), "Layer:if(If) Error:Output shape of subgraph is unsettled. (blob name=t_unwritten)");
    }
}

TEST(IfLayerGraph, ConstantConditionWithConstantBranchIsFoldedOnce) {
    GraphModel model("if_folded");
    const auto layer = model.layerOf("y");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(model.graph->getConstantComputer().isConstantLayer(layer));
    EXPECT_TRUE(model.blob("y")->isConstant());
    for (float v : {1.0f, 2.0f}) {
        model.feed(0, {v, v, v});
        model.graph->infer();
        EXPECT_EQ(model.output(0), (std::vector<float>{6 + v, 7 + v, 8 + v}));
        EXPECT_TRUE(model.graph->getConstantComputer().isConstantLayer(layer));
    }
}

TEST(IfLayerGraph, ChosenBranchReadingAGraphInputIsNotFolded) {
    GraphModel model("if_not_folded");
    const auto layer = model.layerOf("y");
    ASSERT_TRUE(layer);
    EXPECT_FALSE(model.graph->getConstantComputer().isConstantLayer(layer));
    model.feed(0, {1, 2, 3});
    model.graph->infer();
    EXPECT_EQ(model.output(0), (std::vector<float>{0, 1, 2}));
    model.feed(0, {4, 4, 4});
    model.graph->infer();
    EXPECT_EQ(model.output(0), (std::vector<float>{3, 3, 3}));
}

TEST(IfLayerGraph, OuterValueReadByBothBranchesStandsTwiceAndOutputAliasesTheBranch) {
    GraphModel model("if_reads_twice");
    const auto layer = model.layerOf("y");
    ASSERT_TRUE(layer);
    ASSERT_EQ(layer->getInputs().size(), 3u);
    EXPECT_EQ(layer->getInputs()[1]->getName(), "x");
    EXPECT_EQ(layer->getInputs()[2]->getName(), "x");
    EXPECT_TRUE(layer->hasSubgraph());
    // The branch outputs and the branch inputs reach the enclosing graph.
    std::vector<std::string> subOutputs;
    for (const auto& blob : layer->getSubOutputs())
        subOutputs.push_back(blob->getName());
    EXPECT_EQ(subOutputs, (std::vector<std::string>{"t", "e"}));
    std::vector<std::string> subInputs;
    for (const auto& blob : layer->getSubInputs())
        subInputs.push_back(blob->getName());
    EXPECT_EQ(subInputs, (std::vector<std::string>{"x", "then_k", "x", "else_k"}));

    model.feed(0, {1});
    model.feed(1, {1, 2, 3});
    model.graph->infer();
    EXPECT_EQ(model.blob("y")->getReferenceName(), "t");
    EXPECT_EQ(model.output(0), (std::vector<float>{2, 3, 4}));
    model.feed(0, {0});
    model.graph->infer();
    EXPECT_EQ(model.blob("y")->getReferenceName(), "e");
    EXPECT_EQ(model.output(0), (std::vector<float>{0, 1, 2}));
}

// The count, the condition and the initial value are constant, and the outer
// value that the body reads feeds only the scan value: folding the
// iterations once gives the scan output its first size before any run.
class LoopPartialFolding : public ::testing::TestWithParam<unsigned> {};

TEST_P(LoopPartialFolding, FixesTheScanShape) {
    const unsigned count = GetParam();
    GraphModel model("loop_partial_fold_" + std::to_string(count));
    const auto layer = model.layerOf("a");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(model.blob("scan")->shapeIsUnsettled());
    // The enclosing graph folds a layer whose inputs all hold data: x is fed
    // and committed as an inference does before folding.
    const std::vector<float> x{0.5f, 1, 2, 3, 4, 5};
    const TensorUtil::Shape shape(2u, 3u);
    model.graph->setInput(0, Tensor(shape, x.data(), 6, model.instance));
    model.blob("x")->commit();
    EXPECT_FALSE(layer->constantCompute());
    EXPECT_FALSE(model.graph->getConstantComputer().isConstantLayer(layer));
    ASSERT_TRUE(layer->prepare());
    EXPECT_EQ(model.blob("scan")->getShape(), TensorUtil::Shape({count, 2, 3}));
    EXPECT_EQ(model.blob("scan")->getDatatype(), Util::Protobufmodel::FLOAT);
    EXPECT_TRUE(model.blob("a")->shapeIsUnsettled());

    // The run agrees: a counts the iterations, row b of the scan is b + 1 + x.
    model.graph->setInput(0, Tensor(shape, x.data(), 6, model.instance));
    model.graph->infer();
    EXPECT_EQ(model.output(0), std::vector<float>(6, static_cast<float>(count)));
    if (count == 0) {
        EXPECT_TRUE(model.blob("scan")->getShape().isEmpty());
        return;
    }
    std::vector<float> want;
    for (unsigned b = 0; b < count; ++b)
        for (float v : x)
            want.push_back(static_cast<float>(b + 1) + v);
    EXPECT_EQ(model.output(1), want);
}

std::vector<std::string> elementNames(const core::Blob& sequence) {
    std::vector<std::string> names;
    for (const auto& element : sequence.getSequence())
        names.push_back(element->getName());
    return names;
}

// The first iteration sees aliases of the incoming elements, later ones
// copies named after the body's carried output; what the body inserted
// last stays its own blob.
TEST(LoopLayerGraph, CarriedSequenceElementsAreAliasesThenCopies) {
    GraphModel model("loop_sequence_names");
    model.graph->setInputShape(1, TensorUtil::Shape(2u));
    const std::vector<float> x{10, 20};
    model.graph->setInput(1, Tensor(TensorUtil::Shape(2u), x.data(), 2, model.instance));
    const struct {
        float count;
        std::vector<std::string> names;
    } runs[] = {{0, {"start_loop_in"}},
                {1, {"start_loop_in", "t"}},
                {2, {"seq_out-seq-0", "seq_out-seq-1", "t"}},
                {3, {"seq_out-seq-0", "seq_out-seq-1", "seq_out-seq-2", "t"}}};
    for (const auto& run : runs) {
        model.graph->setInputShape(0, TensorUtil::Shape::scalar());
        model.graph->setInput(0, Tensor(TensorUtil::Shape::scalar(), &run.count, 1, model.instance));
        model.graph->setInput(1, Tensor(TensorUtil::Shape(2u), x.data(), 2, model.instance));
        model.graph->infer();
        EXPECT_EQ(elementNames(*model.blob("s")), run.names) << run.count;
        EXPECT_EQ(model.output(0), std::vector<float>{run.count + 1}) << run.count;
    }
}

// Without an iteration a scan output is the rank-0 empty shape; it keeps
// the body's data type either way.
TEST(LoopLayerGraph, ScanOutputTakesTheBodyDataType) {
    GraphModel model("loop_count_scan");
    for (float count : {0.0f, -2.0f, 3.0f}) {
        model.graph->setInput(0, Tensor(TensorUtil::Shape::scalar(), &count, 1, model.instance));
        model.graph->infer();
        const auto scan = model.blob("scan");
        EXPECT_EQ(scan->getDatatype(), Util::Protobufmodel::INT64) << count;
        if (count <= 0) {
            EXPECT_EQ(scan->getShape(), TensorUtil::Shape::empty()) << count;
        } else {
            EXPECT_EQ(scan->getShape(), TensorUtil::Shape(3u)) << count;
            EXPECT_EQ(model.output(0), (std::vector<float>{0, 1, 2}));
        }
    }
}

TEST(SplitToSequenceGraph, ElementsAreNamedAfterTheOutput) {
    GraphModel model("split_to_sequence_names");
    const std::vector<float> x{1, 2, 3, 4, 5, 6};
    model.graph->setInput(0, Tensor(TensorUtil::Shape(2u, 3u), x.data(), 6, model.instance));
    model.graph->infer();
    EXPECT_EQ(elementNames(*model.blob("Y")), (std::vector<std::string>{"Y0", "Y1", "Y2"}));
    EXPECT_EQ(model.output(0), std::vector<float>{3});
}

INSTANTIATE_TEST_SUITE_P(Counts, LoopPartialFolding, ::testing::Values(5u, 0u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "M" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace test
}  // namespace tovra
