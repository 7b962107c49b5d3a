// The element-wise and unary value layers on the fake accelerator module:
// which layers are offered and with what, the handles they make and keep,
// and the falls back to the CPU.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "elementwise_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;

using namespace Util::Protobufmodel;
using TensorUtil::Shape;

struct ModuleInput {
    std::string name;
    Shape shape;
    std::vector<float> values;
    DataType type = FLOAT;
    // Takes precedence over onModule: a constant is added as a weight, passes through no Relu and
    // is not fed by run().
    bool constant = false;
    bool onModule = true;  // reaches the node through a Relu run on the module
};

// Graph inputs, each optionally through a Relu on the module, then one node.
struct ModuleGraph {
    // Has to be declared before node, whose initializer refers to it; members are initialized in
    // the order of declaration.
    Util::Protobufmodel::OnnxGraph onnxGraph;
    OpNode node{onnxGraph};
    GraphMaker maker;
    std::vector<ModuleInput> in;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;

    // trailing: the node's output goes on through a Relu on the module, so
    // that its memory stays from run to run (a graph output's may move).
    ModuleGraph(const DnnSetup& setup, const std::string& op, std::vector<ModuleInput> inputs, int opset = 13,
                const std::vector<Attribute>& attributes = {}, bool trailing = false)
        : in(std::move(inputs)) {
        maker.instance = setup.instance;
        node.opType = op;
        node.name = op + "_node";
        node.outputs = {"y"};
        for (const Attribute& a : attributes)
            node.add(a);
        // An input on the module is split in two: the graph input "g_x" feeds a Relu whose output
        // is "x", the name the node reads. Because of that Relu, negative values reach the node as
        // 0.
        for (const ModuleInput& i : in) {
            node.inputs.push_back(i.name);
            if (i.constant) {
                maker.weight(i.name, i.shape, i.values);
            } else if (i.onModule) {
                maker.input("g_" + i.name, i.shape);
                maker.blob("g_" + i.name)->setDatatype(i.type);
                maker.add("relu_" + i.name, {"g_" + i.name}, {i.name}, std::make_shared<DnnReluLayer>());
            } else {
                maker.input(i.name, i.shape);
            }
            // The types are put on the blobs before the builder is given them to create the layer.
            maker.blob(i.name)->setDatatype(i.type);
        }
        maker.blob("y");
        auto builder = tableBuilder(node, op, opset);
        layer = builder->create(maker.blobs, setup.instance);
        std::vector<std::string> names(node.inputs.begin(), node.inputs.end());
        // Pushed after the Relus that produce its inputs and ahead of the trailing one that reads
        // "y", so the list follows the flow of data.
        maker.layers.push_back({builder->name, names, {"y"}, layer});
        if (trailing)
            maker.add("relu_y", {"y"}, {"z"}, std::make_shared<DnnReluLayer>());
        maker.output(trailing ? "z" : "y");
        graph = maker.build();
    }

    // A scale above 1 repeats the values and multiplies the first dimension: {1, 3} with scale 2
    // becomes {2, 3} holding the three values twice. Constants keep their shape.
    std::vector<float> run(unsigned scale = 1) {
        // Counts only the inputs that are not constant, in the order in which the constructor
        // declared them, so k matches the graph's input positions.
        unsigned k = 0;
        for (const ModuleInput& i : in)
            if (!i.constant) {
                std::vector<float> v;
                for (unsigned r = 0; r < scale; ++r)
                    v.insert(v.end(), i.values.begin(), i.values.end());
                std::vector<unsigned> sizes = i.shape.toVecShape();
                sizes[0] *= scale;
                graph->setInputShape(k, Shape(sizes));
                graph->setInput(k++, makeTensor(Shape(sizes), v, maker.instance));
            }
        graph->infer();
        return values(maker.outputs[0]->toTensor());
    }
};

const std::vector<float> SIX = {1, 2, 3, 4, 5, 6};

TEST(ElementwiseAccelerator, PowOfAConstantTwoRunsAsAProductOfTheBaseWithItself) {
    DnnSetup setup;
    setup.module->eltwiseSupported = true;
    // The exponent is passed as a constant. The same exponent arriving as a computed input is not
    // offered, as the pow_computed row of the next test shows.
    ModuleGraph g(setup, "Pow", {{"x", Shape({2, 3}), SIX}, {"e", Shape({1}), {2.0f}, FLOAT, true}});
    EXPECT_EQ(g.run(), (std::vector<float>{1, 4, 9, 16, 25, 36}));
    EXPECT_TRUE(g.layer->isDnnMode());
    EXPECT_EQ(std::static_pointer_cast<core::EltwiseLayer>(g.layer)->mode, core::EltwiseLayer::PROD_POW2);
    ASSERT_EQ(setup.module->eltwiseHandles.size(), 1u);
    const auto& handle = setup.module->eltwiseHandles[0];
    EXPECT_EQ(handle.operation, 0u);
    ASSERT_EQ(handle.count, 2u);
    // Both sources are the same memory, so the module's product computes x * x and the exponent
    // never becomes a source.
    EXPECT_EQ(handle.sources[0], handle.sources[1]);
    // The question describes the two real inputs, base and exponent.
    EXPECT_EQ(setup.module->eltwiseQuestions.back().count, 2u);
}

TEST(ElementwiseAccelerator, WhichLayersAreOffered) {
    struct Row {
        std::string name, op;
        std::vector<ModuleInput> inputs;
        bool fp16;
        bool offered;
        unsigned operation;
    };
    const Shape s({2, 3});
    // The operation column is compared only where offered is true. Int32 addition is offered in
    // normal precision but not with fp16, and int32 division in neither row. Broadcasting the
    // outermost dimension of a 4-D shape is accepted, while the 5-D case with a broadcast second
    // dimension is kept on the CPU.
    const std::vector<Row> rows = {
        {"add_float", "Add", {{"a", s, SIX}, {"b", s, SIX}}, false, true, 1},
        {"add_float_fp16", "Add", {{"a", s, SIX}, {"b", s, SIX}}, true, true, 1},
        {"add_int32", "Add", {{"a", s, SIX, INT32}, {"b", s, SIX, INT32}}, false, true, 1},
        {"add_int32_fp16", "Add", {{"a", s, SIX, INT32}, {"b", s, SIX, INT32}}, true, false, 0},
        {"div_int32", "Div", {{"a", s, SIX, INT32}, {"b", s, SIX, INT32}}, false, false, 0},
        {"div_float", "Div", {{"a", s, SIX}, {"b", s, SIX}}, false, true, 3},
        {"sub", "Sub", {{"a", s, SIX}, {"b", s, SIX}}, false, true, 4},
        {"min_three", "Min", {{"a", s, SIX}, {"b", s, SIX}, {"c", s, SIX}}, false, true, 5},
        {"outer_4d", "Add",
         {{"a", Shape({2, 3, 4, 5}), std::vector<float>(120, 1.0f)}, {"b", Shape({1, 3, 4, 5}), std::vector<float>(60, 2.0f)}},
         false, true, 1},
        {"outer_5d", "Add",
         {{"a", Shape({2, 2, 3, 4, 5}), std::vector<float>(240, 1.0f)},
          {"b", Shape({2, 1, 3, 4, 5}), std::vector<float>(120, 2.0f)}},
         false, false, 0},
        {"pow_computed", "Pow", {{"a", s, SIX}, {"b", Shape({1}), {2.0f}}}, false, false, 0},
        {"mean", "Mean", {{"a", s, SIX}, {"b", s, SIX}}, false, false, 0},
        {"equal", "Equal", {{"a", s, SIX}, {"b", s, SIX}}, false, false, 0},
        {"less", "Less", {{"a", s, SIX}, {"b", s, SIX}}, false, false, 0},
        {"and", "And", {{"a", s, SIX, BOOL}, {"b", s, SIX, BOOL}}, false, false, 0},
        {"mod", "Mod", {{"a", s, SIX}, {"b", s, SIX}}, false, false, 0},
        {"shift", "BitShift", {{"a", s, SIX, UINT8}, {"b", s, SIX, UINT8}}, false, false, 0},
    };
    for (const Row& row : rows) {
        // A new setup for every row keeps the recorded questions and run counts from carrying
        // over.
        DnnSetup setup(row.fp16);
        // The module is told to accept element-wise work, so a refusal in this table comes from
        // the layer itself.
        setup.module->eltwiseSupported = true;
        std::vector<Attribute> attributes;
        if (row.op == "BitShift")
            attributes.push_back({"direction", 0, "LEFT"});
        ModuleGraph g(setup, row.op, row.inputs, 13, attributes);
        g.run();
        EXPECT_EQ(g.layer->isDnnMode(), row.offered) << row.name;
        // A layer that is not offered must not even question the module, so an empty list is part
        // of the expected result.
        EXPECT_EQ(!setup.module->eltwiseQuestions.empty(), row.offered) << row.name;
        if (row.offered) {
            EXPECT_EQ(setup.module->eltwiseQuestions.back().operation, row.operation) << row.name;
            EXPECT_EQ(setup.module->eltwiseQuestions.back().count, row.inputs.size()) << row.name;
            EXPECT_EQ(setup.module->eltwiseRuns, 1) << row.name;
        } else {
            EXPECT_EQ(g.layer->log, "cpu fallback:current dnn module is not support this layer.") << row.name;
        }
    }
}

TEST(ElementwiseAccelerator, OneHandleUntilAnInputMemoryChanges) {
    DnnSetup setup;
    setup.module->eltwiseSupported = true;
    // The trailing Relu keeps the output memory in place between runs, which leaves the inputs as
    // the only reason for a new handle.
    ModuleGraph g(setup, "Mul", {{"a", Shape({1, 3}), {1, 2, 3}}, {"b", Shape({1, 3}), {4, 5, 6}}}, 13, {}, true);
    EXPECT_EQ(g.run(), (std::vector<float>{4, 10, 18}));
    EXPECT_EQ(g.run(), (std::vector<float>{4, 10, 18}));
    // Two runs with unchanged memories share one handle, so the handle count stays at 1 while the
    // run count reaches 2.
    EXPECT_EQ(setup.module->eltwiseHandles.size(), 1u);
    EXPECT_EQ(setup.module->eltwiseRuns, 2);
    // A new input shape gives the inputs new module memories.
    EXPECT_EQ(g.run(2), (std::vector<float>{4, 10, 18, 4, 10, 18}));
    EXPECT_EQ(setup.module->eltwiseHandles.size(), 2u);
    // Two handles were made for the product, but the balance of created and destroyed is 1: the
    // old handle is released once a new one replaces it.
    EXPECT_EQ(setup.module->counters.createHandle - setup.module->counters.destroyHandle, 1);
}

TEST(ElementwiseAccelerator, InputsAllInCpuMemoryFallBackWithTheCpuResult) {
    DnnSetup setup;
    setup.module->eltwiseSupported = true;
    const Shape s({2, 3});
    // With onModule false the inputs skip the Relu and are plain graph inputs in CPU memory. The
    // module would accept the operation, so the location of the data alone decides the fallback.
    ModuleGraph g(setup, "Sub", {{"a", s, SIX, FLOAT, false, false}, {"b", s, {1, 1, 1, 1, 1, 1}, FLOAT, false, false}});
    EXPECT_EQ(g.run(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_EQ(g.layer->log,
              "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN Layer:Eltwise");
    EXPECT_EQ(setup.module->eltwiseRuns, 0);
}

TEST(ElementwiseAccelerator, UnaryOperationsAreOfferedForInputsOnTheModule) {
    const std::vector<std::pair<std::string, unsigned>> ops = {{"Exp", 6}, {"Log", 7}, {"Sqrt", 8}, {"Cos", 9}, {"Sin", 10}};
    for (const auto& op : ops) {
        // The same operation is tried with its input on the module and in CPU memory. In the
        // second case the layer must stay on the CPU without putting a question to the module.
        for (bool onModule : {true, false}) {
            DnnSetup setup;
            setup.module->eltwiseSupported = true;
            ModuleGraph g(setup, op.first, {{"x", Shape({4}), {0.5f, 1, 2, 3}, FLOAT, false, onModule}});
            const std::vector<float> y = g.run();
            EXPECT_EQ(g.layer->isDnnMode(), onModule) << op.first;
            if (onModule) {
                // Guards the back() calls below, which need at least one handle.
                ASSERT_FALSE(setup.module->eltwiseHandles.empty()) << op.first;
                EXPECT_EQ(setup.module->eltwiseHandles.back().operation, op.second) << op.first;
                EXPECT_EQ(setup.module->eltwiseHandles.back().count, 1u) << op.first;
            } else {
                EXPECT_TRUE(setup.module->eltwiseQuestions.empty()) << op.first;
            }
            // Element 2 of the input is 2, so the expected value is the function at 2, chosen by
            // operation code; what remains after the four tests is Sin. The check applies to both
            // the module and the CPU result.
            EXPECT_NEAR(y[2], op.second == 6 ? std::exp(2.0) : op.second == 7 ? std::log(2.0)
                              : op.second == 8 ? std::sqrt(2.0) : op.second == 9 ? std::cos(2.0) : std::sin(2.0),
                        1e-6)
                << op.first;
        }
    }
    // Round has no accelerator operation.
    DnnSetup setup;
    setup.module->eltwiseSupported = true;
    ModuleGraph g(setup, "Round", {{"x", Shape({2}), {0.5f, 1.5f}}});
    // Halves go to the even neighbour: 0.5 becomes 0 and 1.5 becomes 2.
    EXPECT_EQ(g.run(), (std::vector<float>{0, 2}));
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_TRUE(setup.module->eltwiseQuestions.empty());
}

TEST(ElementwiseAccelerator, CastsAskForTheirTargetAndAFreshCastLikeIsRefused) {
    DnnSetup setup;
    setup.module->castSupported = true;
    // Code 6 is int32, so 1.7 loses its fraction and becomes 1 instead of rounding to 2.
    ModuleGraph cast(setup, "Cast", {{"x", Shape({3}), {1.7f, 2.2f, 0.0f}}}, 13, {{"to", 6}});
    EXPECT_EQ(cast.run(), (std::vector<float>{1, 2, 0}));
    ASSERT_FALSE(setup.module->castQuestions.empty());
    EXPECT_EQ(setup.module->castQuestions.front(), 6u);
    EXPECT_EQ(setup.module->castHandles, std::vector<unsigned>{6u});
    EXPECT_TRUE(cast.layer->isDnnMode());

    DnnSetup other;
    other.module->castSupported = true;
    // The target comes from the type of the second input, INT32, and not from an attribute.
    ModuleGraph like(other, "CastLike", {{"x", Shape({3}), {1.7f, 2.2f, 0.0f}}, {"t", Shape({1}), {0}, INT32, true}}, 15);
    EXPECT_EQ(like.run(), (std::vector<float>{1, 2, 0}));
    // A CastLike that has not been prepared for the CPU has no target yet.
    core::ConvertValueLayer fresh(core::ConvertValueLayer::CastLike, UNDEFINED);
    fresh.construct("fresh", 1, other.instance);
    // Borrows the blobs of the graph that has just run, so its first input is already in module
    // memory.
    fresh.inputs = like.layer->inputs;
    fresh.outputs = like.layer->outputs;
    // Rules out CPU memory as the cause of the refusal that follows.
    ASSERT_TRUE(fresh.inputs[0]->primaryViewIsDnn());
    // Remembered so that an unchanged count proves the refusal came before the module was asked.
    const size_t asked = other.module->castQuestions.size();
    EXPECT_FALSE(fresh.isDnnLayerAvailable());
    EXPECT_EQ(other.module->castQuestions.size(), asked);
    // Preparing for the CPU settles the target from the second input; only then can the layer ask
    // the module, and it asks for 6.
    fresh._prepareCpu();
    EXPECT_TRUE(fresh.isDnnLayerAvailable());
    EXPECT_EQ(other.module->castQuestions.back(), 6u);
}

TEST(ElementwiseAccelerator, AliasesShareTheInputsModuleMemory) {
    // Runs once as an Identity without attributes and once as a Cast to code 1, float32. The input
    // already has that type, so neither has anything to convert and the output can share the
    // input's memory.
    for (const std::vector<Attribute>& attributes : {std::vector<Attribute>{}, std::vector<Attribute>{{"to", 1}}}) {
        DnnSetup setup;
        ModuleGraph g(setup, attributes.empty() ? "Identity" : "Cast", {{"x", Shape({3}), {1, -2, 3}}}, 13, attributes);
        g.graph->setInput(0, makeTensor(Shape({3}), {1, -2, 3}, setup.instance));
        g.graph->infer();
        const core::Blob& x = *g.maker.blob("x");
        const core::Blob& y = *g.maker.outputs[0];
        EXPECT_TRUE(x.primaryViewIsDnn());
        // Both handles are weak, so lock() is used to compare the objects they refer to. Equality
        // means the output is the same module memory, not a copy with equal contents.
        EXPECT_EQ(y.toDnnMemory().memory.lock(), x.toDnnMemory().memory.lock());
        // The -2 turned into 0 in the Relu ahead of the node, not in the alias.
        EXPECT_EQ(values(y.toTensor()), (std::vector<float>{1, 0, 3}));
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
