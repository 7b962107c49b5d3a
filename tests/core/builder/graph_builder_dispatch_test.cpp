/*
 * Runs GraphBuilder over ONNX and Caffe models and checks which layer builders come out, how blobs
 * are numbered and which error a refused model gives. Models come from fixture files through
 * OnnxFile or from text through prototxt, and expectFailure compares status code and message of
 * what a call throws. Unsupported operators, domains, opsets and keywords are refused while the
 * builder is constructed, missing inputs or outputs only in build(). Weights are loaded in a
 * separate step, which takes over the tree it is given and passes sub-graph records on to the
 * builders of the branches.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "builder_test_util.h"
#include "core/graph/graph.h"
#include "core/graph/layer/layer_builder.h"
#include "util/instance/tovra_instance.h"
#include "util/model/weight_blob.h"

namespace tovra {
namespace test {
namespace {

using core::GraphBuilder;

// Blob indices run through the inputs first and the outputs after them: a=0, b=1, y=2, z=3. Output
// 0 is therefore blob 2, the input count 2 plus 0.
TEST(GraphBuilderDispatch, QueriesNumberInputsThenOutputs) {
    OnnxFile file("queries.onnx");
    const auto builder = file.builder();
    EXPECT_TRUE(builder->isOnnx());
    // The last entry of the default domain wins, under either of its names.
    EXPECT_EQ(builder->getOpset(), 11);
    EXPECT_EQ(builder->getInputCount(), 2u);
    EXPECT_EQ(builder->getOutputCount(), 2u);
    EXPECT_EQ(builder->getBlobCount(), 4u);
    const char* names[] = {"a", "b", "y", "z"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(builder->findBlobIndexByName(names[i]), i);
        EXPECT_EQ(builder->findBlobNameByIndex(i), names[i]);
    }
    EXPECT_EQ(builder->getBlobIndexByInputIndex(1), 1u);
    EXPECT_EQ(builder->getBlobIndexByOutputIndex(0), 2u);

    // Each index here is the first one past its range: 4 for four blobs, 2 for two inputs or
    // outputs. Lookups in the blob table report -12, the input and output positions -1.
    expectFailure([&] { builder->findBlobIndexByName("q"); }, -12, "not found blob name:q", "unknown name");
    expectFailure([&] { builder->findBlobNameByIndex(4); }, -12, "Blob index not found: 4", "index 4");
    expectFailure([&] { builder->getBlobIndexByInputIndex(2); }, -1, "Input index is out of range.", "input 2");
    expectFailure([&] { builder->getBlobIndexByOutputIndex(2); }, -1, "Output index is out of range", "output 2");
}

TEST(GraphBuilderDispatch, RefusesModelsItCannotDispatch) {
    struct Case {
        const char* file;
        int status;
        const char* detail;
    } cases[] = {
        {"unknown_op.onnx", -9, "Layer:n1(FooBar) Error:Unsupported layer: FooBar"},
        {"unknown_domain.onnx", -9, "Layer:n2(Relu) Error:Unsupported domain: com.example"},
        // The reader shows sparse initializers as a graph key the builder does not take.
        {"sparse_graph.onnx", -4, "An unsupported keyword is present in the subtree: sparse_initializer"},
    };
    // The refusal has to come out of file.builder() itself; no weights are loaded and build() is
    // not called. The detail names the node and its operator, so one bad node can be found in a
    // large model.
    for (const auto& c : cases) {
        OnnxFile file(c.file);
        expectFailure([&] { file.builder(); }, c.status, c.detail, c.file);
    }
}

// Every activation operator at the edges of its opset range, and a model
// whose only opset entry is of another domain (opset 0).
TEST(GraphBuilderDispatch, ActivationsCheckTheirOpsetRange) {
    std::ifstream list(fixture("opset_cases.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(list, line);) lines.push_back(line);
    // Opset 0 lies below the range 6-19, so this row takes the failing branch of the loop.
    lines.push_back("no_default_opset.onnx Relu 0 6 19");
    // A list that cannot be opened yields no lines, which would leave just the row added above and
    // a test that passes having checked almost nothing.
    ASSERT_GT(lines.size(), 40u);
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string file, op;
        int opset = 0, lo = 0, hi = 0;
        in >> file >> op >> opset >> lo >> hi;
        OnnxFile model(file);
        // Both ends belong to the range: with 6-19, opsets 6 and 19 must build while 5 and 20 must
        // fail.
        if (lo <= opset && opset <= hi) {
            std::unique_ptr<GraphBuilder> builder;
            EXPECT_NO_THROW(builder = model.builder()) << file;
            // EXPECT_NO_THROW records a failure and carries on, and the assignment has not
            // happened then; the null builder must not be dereferenced below.
            if (!builder) continue;
            EXPECT_EQ(builder->getOpset(), opset) << file;
            EXPECT_EQ(builder->getLayerBuilders().size(), 1u) << file;
        } else {
            // The expected message holds the node name: n_ plus the operator for rows of the list,
            // n3 for the row added by hand.
            const std::string name = file == "no_default_opset.onnx" ? "n3" : "n_" + op;
            expectFailure([&] { model.builder(); }, -10,
                          "Layer:" + name + "(" + op + ") Error:Supported opset is " + std::to_string(lo) + "-" +
                              std::to_string(hi),
                          file);
        }
    }
}

TEST(GraphBuilderDispatch, CaffeTypesAreMappedAndTaggedByForm) {
    struct Case {
        const char* text;
        int status;
        const char* detail;
    } cases[] = {
        // New-style entries carry no layer information of the dispatch.
        {"layer { name: \"f\" type: \"Foo\" bottom: \"x\" top: \"y\" }", -9, "Unsupported layer: Foo"},
        // Old-style entries are mapped first and tagged with the mapped type.
        {"layers { name: \"e\" type: \"ELTWISE\" bottom: \"x\" top: \"y\" eltwise_param { operation: FOO } }",
         -10, "Layer:e(Eltwise) Error:Unexpected operation."},
        {"layers { name: \"g\" type: \"GIZMO\" bottom: \"x\" top: \"y\" }", -9,
         "Layer:g(GIZMO) Error:Unsupported layer: GIZMO"},
        {"name: \"n\" graph: 1", -4, "An unsupported keyword is present in the subtree: graph"},
    };
    // ELTWISE is already Eltwise when its builder rejects the operation, so the message shows the
    // mapped type. GIZMO has no mapping and keeps its spelling both in the tag and in the detail.
    for (const auto& c : cases) {
        const auto tree = prototxt(c.text);
        expectFailure([&] { GraphBuilder builder(*tree); }, c.status, c.detail, c.text);
    }
}

// New-style layers come before old-style ones whatever the file order; a
// repeated name keeps both builders and indexes the later one.
TEST(GraphBuilderDispatch, CaffeBuildersFollowTheFormOrder) {
    // The old-style layer stands first in the text and must still come out last, giving new, new,
    // old.
    const auto tree = prototxt(
        "name: \"m\"\n"
        "layers { name: \"old\" type: RELU bottom: \"x\" top: \"a\" }\n"
        "layer { name: \"new\" type: \"Sigmoid\" bottom: \"x\" top: \"b\" }\n"
        "layer { name: \"new\" type: \"TanH\" bottom: \"b\" top: \"c\" }\n");
    GraphBuilder builder(*tree);
    std::vector<std::string> names;
    for (const auto& b : builder.getLayerBuilders()) names.push_back(b->name);
    EXPECT_EQ(names, (std::vector<std::string>{"new", "new", "old"}));
    // The second builder in the list is the TanH one, the later of the two named new; the Sigmoid
    // builder can be reached through the list but not through the index.
    EXPECT_EQ(builder.getLayerBuilderIndex().at("new"), *std::next(builder.getLayerBuilders().begin()));
    // Blob b is read by the TanH layer and so is no output. a stands before c although the builder
    // that writes a comes last, so outputs do not follow the builder order.
    EXPECT_EQ(builder.getOutputNames(), (std::list<std::string>{"a", "c"}));
    // x is read but made by no layer; that alone does not turn it into an input.
    EXPECT_EQ(builder.getInputCount(), 0u);
}

TEST(GraphBuilderDispatch, OnnxWeightsMustComeAsAnOnnxModel) {
    OnnxFile file("queries.onnx");
    auto builder = file.builder();
    // Both calls go to the same builder, so a refused load must leave it able to judge the next
    // one. A null tree gives the same error as a tree of the wrong format.
    expectFailure([&] { builder->loadWeights(prototxt("name: \"n\""), file.source); }, -128, "Unexpected Net format.",
                  "prototxt as weights");
    expectFailure([&] { builder->loadWeights(std::unique_ptr<Util::PTree::IPTree>(), file.source); }, -128,
                  "Unexpected Net format.", "no tree");
}

TEST(GraphBuilderBuild, RefusesGraphsWithoutInputsOrOutputs) {
    const auto instance = TovraInstance::create();
    struct Case {
        const char* file;
        const char* detail;
    } cases[] = {
        {"no_output.onnx", "No output found."},
        {"no_input.onnx", "Input blob not found."},
        // Nothing writes it: refused by name instead of failing a lookup later.
        {"ghost_output.onnx", "Output blob is not produced: ghost"},
    };
    for (const auto& c : cases) {
        OnnxFile file(c.file);
        // Kept outside expectFailure: these models must construct without an error, and just the
        // build() call below may refuse them.
        auto builder = file.builder();
        expectFailure([&] { builder->build(instance, nullptr); }, -10, c.detail, c.file);
    }
}

// A sub-graph is dispatched with the enclosing model's opset, whatever its
// own tree imports.
TEST(GraphBuilderDispatch, SubgraphsUseTheGivenOpset) {
    OnnxFile file("chain.onnx");
    EXPECT_EQ(GraphBuilder(*file.tree, 13).getOpset(), 13);
    EXPECT_EQ(GraphBuilder(*file.tree, 13).getLayerBuilders().size(), 4u);
    // Opset 5 is one below the range of LeakyRelu. The node has no name, so nothing stands between
    // the colon and the bracket.
    expectFailure([&] { GraphBuilder(*file.tree, 5); }, -10, "Layer:(LeakyRelu) Error:Supported opset is 6-19",
                  "opset 5");
}

// Stands in for the builder of an If node: it owns one graph builder per
// branch.
struct BranchOwner : core::LayerBuilder, GraphBuilder::SubgraphOwner {
    // Both branches are built from the same tree and can be told apart only by the weights they
    // receive later. Weights find this owner by its layer name r.
    BranchOwner(const Util::PTree::IPTree& tree) : thenBranch(tree), elseBranch(tree) { init(1, "r"); }
    std::shared_ptr<core::LayerBase> create(const core::BlobMap&, const std::weak_ptr<TovraInstance>&) const override {
        return nullptr;
    }
    // The result points at a member, so ownership stays here and the pointer is valid no longer
    // than this object. Attributes other than the two branches give null.
    GraphBuilder* getSubgraphBuilder(const std::string& attribute) override {
        return attribute == "then_branch" ? &thenBranch : attribute == "else_branch" ? &elseBranch : nullptr;
    }
    GraphBuilder thenBranch;
    GraphBuilder elseBranch;
};

std::vector<std::string> weightNames(const GraphBuilder& builder) {
    std::vector<std::string> names;
    for (const auto& record : builder.getWeights()) names.push_back(record->name);
    return names;
}

TEST(GraphBuilderDispatch, SubgraphWeightsGoToTheirBranchBuilders) {
    OnnxFile file("if_weights.onnx");
    OnnxFile plain("queries.onnx");
    GraphBuilder outer(*plain.tree);
    auto owner = std::make_shared<BranchOwner>(*plain.tree);
    // The outer graph comes from queries.onnx and has no node with branches, so the owner is
    // handed in directly.
    outer.initBuilders({owner}, {});
    // The tree is moved into the call, which is why the second half of the test reads the file
    // again. Of its three weights ow stays outside, tw goes to the then branch and ew to the else
    // branch.
    outer.loadWeights(std::move(file.tree), file.source);
    EXPECT_EQ(weightNames(outer), (std::vector<std::string>{"ow"}));
    EXPECT_EQ(weightNames(owner->thenBranch), (std::vector<std::string>{"tw"}));
    EXPECT_EQ(weightNames(owner->elseBranch), (std::vector<std::string>{"ew"}));
    EXPECT_EQ(owner->thenBranch.getWeightSource(), file.source);

    // Without an owner of that name the sub-graph weights are left alone.
    OnnxFile again("if_weights.onnx");
    GraphBuilder lonely(*plain.tree);
    lonely.loadWeights(std::move(again.tree), again.source);
    // tw and ew must not fall back into the outer list when no branch builder takes them.
    EXPECT_EQ(weightNames(lonely), (std::vector<std::string>{"ow"}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
