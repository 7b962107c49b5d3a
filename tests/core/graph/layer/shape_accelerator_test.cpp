// The shape and data-movement layers on an accelerator module: which cases
// are offered to the module and with which arguments, which fall back to the
// CPU and why, how memories are relabelled for ranks above four, and when
// handles are remade.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "shape_test_util.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;

// The fake module taking every shape operation it is asked about (or none),
// recording the arguments and counting handles and runs per kind. The runs
// move no data: these tests look at the protocol only.
class ShapeModule : public FakeDnnModule {
public:
    explicit ShapeModule(bool fp16 = false) : FakeDnnModule(fp16) {}
    ~ShapeModule() override { own.clear(); }

    // The reply to every canExecute question below. Tests set it to false to see a layer fall back
    // after the module has refused.
    bool answer = true;
    // Counts per kind of the questions asked, the handles made and the runs. Reading a kind that
    // never occurred inserts and returns 0, so tests can check for absence directly.
    std::map<std::string, int> asked, made, ran;
    // Shared by two operations: transpose stores its whole permutation here and split its single
    // axis. A later question overwrites the earlier one.
    std::vector<DnnAxis> axes;
    _DnnShape dst{}, src{};
    std::vector<int> starts, steps;

    bool canExecuteTranspose(Spec d, Spec s, const DnnAxis* a) override {
        ++asked["transpose"];
        dst = d.shape;
        src = s.shape;
        // The arguments are copied while the question is asked, as the pointer is the caller's. As
        // many entries are read as the output shape has dimensions.
        axes.assign(a, a + d.shape.dim);
        return answer;
    }
    HandleRef createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*) override { return make("transpose"); }
    void transpose(HandleRef) override { ++ran["transpose"]; }
    bool canExecuteSlice(Spec d, Spec, const int* st, const int* sp) override {
        ++asked["slice"];
        // At most four entries are read from the caller's arrays, even if the shape reports a
        // higher rank.
        const unsigned n = std::min(d.shape.dim, 4u);
        starts.assign(st, st + n);
        steps.assign(sp, sp + n);
        return answer;
    }
    HandleRef createSliceHandle(MemoryRef, MemoryRef, const int*, const int*) override { return make("slice"); }
    void slice(HandleRef) override { ++ran["slice"]; }
    bool canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis a) override {
        ++asked["split"];
        axes.assign(1, a);
        return answer;
    }
    HandleRef createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis) override { return make("split"); }
    void onnxSplit(HandleRef) override { ++ran["split"]; }
    bool canExecuteExpand(Spec, Spec) override {
        ++asked["expand"];
        return answer;
    }
    HandleRef createExpandHandle(MemoryRef, MemoryRef) override { return make("expand"); }
    void expand(HandleRef) override { ++ran["expand"]; }
    bool canExecuteSpaceToDepth(Spec, Spec, int) override {
        ++asked["s2d"];
        return answer;
    }
    HandleRef createSpaceToDepthHandle(MemoryRef, MemoryRef, int) override { return make("s2d"); }
    void spaceToDepth(HandleRef) override { ++ran["s2d"]; }
    bool canExecutePad(Spec, Spec, Spec, Spec, int) override {
        ++asked["pad"];
        return answer;
    }
    HandleRef createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int) override { return make("pad"); }
    void pad(HandleRef) override { ++ran["pad"]; }
    // The handle is a weak reference, so it is locked to find the matching entry by identity. The
    // erase drops this class's ownership, and the base is still called so that its own handling
    // takes place.
    void destroyHandle(HandleRef handle) override {
        auto h = std::static_pointer_cast<FakeHandle>(handle.lock());
        own.erase(std::remove(own.begin(), own.end(), h), own.end());
        FakeDnnModule::destroyHandle(handle);
    }

private:
    // Handles are made here and not by the base, so the base's creation counter is raised by hand
    // to stay in step with the count per kind.
    HandleRef make(const std::string& kind) {
        ++made[kind];
        ++counters.createHandle;
        own.push_back(std::make_shared<FakeHandle>());
        return own.back();
    }
    // Keeps issued handles alive. Callers get weak references, which would expire at once if the
    // handle weren't stored here.
    std::vector<std::shared_ptr<FakeHandle>> own;
};

// Counts from 1, so the values are distinct and positive and pass through a leading Relu
// unchanged.
std::vector<float> ramp(unsigned n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

TEST(ShapeAccelerator, IntegerDataOfAHalfPrecisionModuleStayOnTheCpu) {
    struct Op {
        std::string type;
        std::vector<std::pair<std::string, Tensor>> weights;
        std::vector<std::string> inputs;
        unsigned outputs;
    };
    // The tensors are made without an instance, because the operator list is built before the
    // module and instance of a single case exist.
    auto weights = [](const Shape& s, std::vector<float> v) { return makeTensor(s, v, {}); };
    for (bool fp16 : {false, true})
        for (auto type : {Util::Protobufmodel::FLOAT, Util::Protobufmodel::INT32, Util::Protobufmodel::INT64}) {
            // On [2, 3, 4] data, Reshape flattens to 24, Slice keeps row 1 of axis 0 (the end 3 is
            // cut to the size 2), Split halves axis 0, and Pad adds one at the start of axis 0 and
            // one at the end of axis 2.
            const std::vector<Op> ops = {
                {"Reshape", {{"s", weights(Shape({1}), {24})}}, {"a", "s"}, 1},
                {"Transpose", {}, {"a"}, 1},
                {"Slice", {{"b", weights(Shape({1}), {1})}, {"e", weights(Shape({1}), {3})}}, {"a", "b", "e"}, 1},
                {"Split", {}, {"a"}, 2},
                {"Pad", {{"p", weights(Shape({6}), {1, 0, 0, 0, 0, 1})}}, {"a", "p"}, 1},
            };
            for (const Op& op : ops) {
                auto module = std::make_shared<ShapeModule>(fp16);
                std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
                // Relu puts the data on the device first.
                OneNode relu("Relu", {"x"}, {"a"});
                std::vector<std::string> outs;
                for (unsigned i = 0; i < op.outputs; ++i)
                    outs.push_back("y" + std::to_string(i));
                OneNode node(op.type, op.inputs, outs);
                Chain chain(instance, {{"x", Shape({2, 3, 4})}}, op.weights, {&relu.node, &node.node}, 13, type);
                chain.run({{Shape({2, 3, 4}), ramp(24)}});
                // Just the pairing of a half-precision module with integer data is kept off the
                // device. Half floats hold consecutive whole numbers exactly only up to 2048. The
                // other four pairings of precision and type must run on the module.
                const bool cpu = fp16 && type != Util::Protobufmodel::FLOAT;
                EXPECT_EQ(chain.last().isDnnMode(), !cpu) << op.type << " fp16 " << fp16 << " type " << type;
                if (cpu) {
                    EXPECT_EQ(chain.last().getLog(), "cpu fallback:current dnn module is not support this layer.")
                        << op.type;
                }
            }
        }
}

TEST(ShapeAccelerator, TransposeAndPadOfFifteenHostElementsStayOnTheCpu) {
    // The two sizes sit on both sides of the limit. There is no leading Relu here, so the input is
    // still in host memory when the layer decides.
    for (unsigned n : {15u, 16u})
        for (const std::string op : {"Transpose", "Pad"}) {
            auto module = std::make_shared<ShapeModule>();
            std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
            OneNode node(op, op == "Pad" ? std::vector<std::string>{"x", "p"} : std::vector<std::string>{"x"}, {"y"});
            std::vector<std::pair<std::string, Tensor>> w;
            if (op == "Pad")
                w.push_back({"p", makeTensor(Shape({4}), {1, 0, 0, 1}, instance)});
            Chain chain(instance, {{"x", Shape({1, n})}}, w, {&node.node}, 13);
            chain.run({{Shape({1, n}), ramp(n)}});
            // With 15 elements the module isn't even asked, so the layer decides on size before it
            // puts the question. A refusal by the module would leave a count above 0.
            EXPECT_EQ(module->asked[op == "Pad" ? "pad" : "transpose"] > 0, n == 16) << op << " " << n;
            EXPECT_EQ(chain.last().isDnnMode(), n == 16) << op << " " << n;
        }
}

TEST(ShapeAccelerator, RankSixTransposeRunsOnTheReducedShapesAndGivesTheShapesBack) {
    auto module = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode relu("Relu", {"x"}, {"a"});
    OneNode node("Transpose", {"a"}, {"y"});
    // [2, 3, 1, 4, 5, 6] by [3, 0, 1, 2, 5, 4]: groups (2·3), 4, 5, 6.
    setInts(node.node, "perm", {3, 0, 1, 2, 5, 4});
    OneNode after("Relu", {"y"}, {"z"});
    const Shape in({2, 3, 1, 4, 5, 6});
    Chain chain(instance, {{"x", in}}, {}, {&relu.node, &node.node, &after.node}, 13);
    chain.run({{in, ramp(in.len())}});
    // The transpose sits between two Relu layers, so both its memories belong to neighbours that
    // rely on the original shapes.
    const core::LayerBase& transpose = *chain.layers[1];
    ASSERT_TRUE(transpose.isDnnMode()) << transpose.getLog();
    EXPECT_EQ(module->ran["transpose"], 1);
    // Reduced: input [6, 4, 5, 6] to output [4, 6, 6, 5] by [1, 0, 3, 2].
    EXPECT_EQ(module->axes, (std::vector<DnnAxis>{DNN_AXIS_Z, DNN_AXIS_W, DNN_AXIS_X, DNN_AXIS_Y}));
    EXPECT_EQ((std::vector<unsigned>{module->src.w, module->src.z, module->src.y, module->src.x}),
              (std::vector<unsigned>{6, 4, 5, 6}));
    EXPECT_EQ((std::vector<unsigned>{module->dst.w, module->dst.z, module->dst.y, module->dst.x}),
              (std::vector<unsigned>{4, 6, 6, 5}));
    // Relabelled for the call, then given back: in, out temporary; in, out own.
    const auto& u = module->shapeUpdates;
    // The assertion stops the test before the indexing below if an update is missing.
    ASSERT_EQ(u.size(), 4u);
    EXPECT_TRUE(u[0].temporary && u[1].temporary && !u[2].temporary && !u[3].temporary);
    // The same two memories are relabelled and restored in the same order. Without the second pair
    // of updates, the next layer would meet the reduced shapes instead of its own.
    EXPECT_EQ(u[0].memory, u[2].memory);
    EXPECT_EQ(u[1].memory, u[3].memory);
    const _DnnShape inOwn = in.toDnnShape();
    // The permutation applied to the full input shape: axis 3 (4) comes first, then 2, 3, 1, and
    // the last two swap to 6, 5.
    const _DnnShape outOwn = Shape({4, 2, 3, 1, 6, 5}).toDnnShape();
    EXPECT_EQ((std::vector<unsigned>{u[2].shape.w, u[2].shape.x, u[2].shape.dim}),
              (std::vector<unsigned>{inOwn.w, inOwn.x, inOwn.dim}));
    EXPECT_EQ((std::vector<unsigned>{u[3].shape.w, u[3].shape.z, u[3].shape.x, u[3].shape.dim}),
              (std::vector<unsigned>{outOwn.w, outOwn.z, outOwn.x, outOwn.dim}));

    // A reduction of five axes stays on the CPU.
    auto cpuModule = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> cpuInstance = std::make_shared<FakeDnnInstance>(cpuModule);
    OneNode relu2("Relu", {"x"}, {"a"});
    OneNode five("Transpose", {"a"}, {"y"});
    // A full reversal leaves no two axes adjacent in their old order, so nothing can be merged and
    // five axes remain, one more than the module takes. The layer must see this by itself, which
    // the count of 0 questions confirms.
    setInts(five.node, "perm", {4, 3, 2, 1, 0});
    const Shape in5({2, 3, 4, 5, 6});
    Chain chain5(cpuInstance, {{"x", in5}}, {}, {&relu2.node, &five.node}, 13);
    chain5.run({{in5, ramp(in5.len())}});
    EXPECT_FALSE(chain5.last().isDnnMode());
    EXPECT_EQ(cpuModule->asked["transpose"], 0);
}

TEST(ShapeAccelerator, SliceOfALeadingAxisAboveRankFourFallsBack) {
    for (bool cutLeading : {true, false}) {
        auto module = std::make_shared<ShapeModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        OneNode relu("Relu", {"x"}, {"a"});
        OneNode node("Slice", {"a", "b", "e", "ax"}, {"y"});
        const Shape in({2, 3, 4, 5, 6});
        Chain chain(instance, {{"x", in}},
                    {{"b", makeTensor(Shape({1}), {1}, instance)},
                     {"e", makeTensor(Shape({1}), {3}, instance)},
                     {"ax", makeTensor(Shape({1}), {cutLeading ? 1.0f : 3.0f}, instance)}},
                    {&relu.node, &node.node}, 13);
        chain.run({{in, ramp(in.len())}});
        EXPECT_EQ(chain.last().isDnnMode(), !cutLeading);
        if (cutLeading) {
            // The log names the shape as the cause, which sets this case apart from a refusal by
            // the module, whose text speaks of the layer not being supported.
            EXPECT_EQ(chain.last().getLog(),
                      "cpu fallback:Force execution on cpu due to unsupported tensor shape. DNN Layer:Slice");
            EXPECT_EQ(module->ran["slice"], 0);
        } else {
            EXPECT_EQ(module->ran["slice"], 1);
            // The innermost four axes: axes 1 to 4.
            EXPECT_EQ(module->starts, (std::vector<int>{0, 0, 1, 0}));
            EXPECT_EQ(module->steps, (std::vector<int>{1, 1, 1, 1}));
        }
    }
}

TEST(ShapeAccelerator, ReshapeAndExpandOfHostDataFallBack) {
    for (const std::string op : {"Reshape", "Expand"}) {
        auto module = std::make_shared<ShapeModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        OneNode node(op, {"x", "s"}, {"y"});
        // Reshape flattens [2, 3] to [6]; Expand adds a leading axis and repeats the data to [2,
        // 2, 3]. The shape operand is rank 1, with as many elements as the target has axes.
        const std::vector<float> target = op == "Reshape" ? std::vector<float>{6} : std::vector<float>{2, 2, 3};
        Chain chain(instance, {{"x", Shape({2, 3})}},
                    {{"s", makeTensor(Shape({static_cast<unsigned>(target.size())}), target, instance)}},
                    {&node.node}, 13);
        chain.run({{Shape({2, 3}), ramp(6)}});
        EXPECT_FALSE(chain.last().isDnnMode()) << op;
        EXPECT_EQ(chain.last().getLog(),
                  "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN Layer:" + op);
    }
    // Data already on the device: one device copy for Reshape.
    auto module = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode relu("Relu", {"x"}, {"a"});
    OneNode node("Reshape", {"a", "s"}, {"y"});
    Chain chain(instance, {{"x", Shape({2, 3})}}, {{"s", makeTensor(Shape({1}), {6}, instance)}},
                {&relu.node, &node.node}, 13);
    // The counter is read after the graph is built, so copies made during construction don't enter
    // the difference.
    const int copies = module->counters.copy;
    chain.run({{Shape({2, 3}), ramp(6)}});
    EXPECT_TRUE(chain.last().isDnnMode()) << chain.last().getLog();
    EXPECT_EQ(module->counters.copy - copies, 1);
}

TEST(ShapeAccelerator, SliceHandlesFollowEveryResolutionTransposeHandlesTheOutputShape) {
    // Starts computed per run: every run resolves again and makes a new handle.
    auto module = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode relu("Relu", {"x"}, {"a"});
    // The starts pass through a layer, so they are a run-time result and not a constant that could
    // be resolved once. The end 4 is a constant weight.
    OneNode starts("Relu", {"t"}, {"b"});
    OneNode node("Slice", {"a", "b", "e"}, {"y"});
    OneNode after("Relu", {"y"}, {"z"});
    Chain chain(instance, {{"x", Shape({4, 6})}, {"t", Shape({1})}}, {{"e", makeTensor(Shape({1}), {4}, instance)}},
                {&relu.node, &starts.node, &node.node, &after.node}, 13, Util::Protobufmodel::INT64);
    for (int run = 0; run < 3; ++run)
        chain.run({{Shape({4, 6}), ramp(24)}, {Shape({1}), {1}}});
    EXPECT_TRUE(chain.layers[2]->isDnnMode()) << chain.layers[2]->getLog();
    // Starts and shapes are the same in all three runs, yet three handles are expected: the new
    // resolution triggers the new handle, not a change in the values.
    EXPECT_EQ(module->made["slice"], 3);
    EXPECT_EQ(module->ran["slice"], 3);

    // Transpose keeps its handle while the output shape and memories stay.
    auto tModule = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> tInstance = std::make_shared<FakeDnnInstance>(tModule);
    OneNode r1("Relu", {"x"}, {"a"});
    OneNode t("Transpose", {"a"}, {"y"});
    OneNode r2("Relu", {"y"}, {"z"});
    Chain tChain(tInstance, {{"x", Shape({4, 6})}}, {}, {&r1.node, &t.node, &r2.node}, 13);
    for (int run = 0; run < 3; ++run)
        tChain.run({{Shape({4, 6}), ramp(24)}});
    EXPECT_TRUE(tChain.layers[1]->isDnnMode()) << tChain.layers[1]->getLog();
    // One handle serves three runs. A count of 3 would mean that the handle is remade although
    // nothing it depends on has changed.
    EXPECT_EQ(tModule->made["transpose"], 1);
    EXPECT_EQ(tModule->ran["transpose"], 3);
}

TEST(ShapeAccelerator, SplitExpandSpaceToDepthAndPadAreOfferedToTheModule) {
    struct Op {
        std::string type, kind;
        std::vector<std::string> inputs;
        unsigned outputs;
        std::vector<std::pair<std::string, std::vector<float>>> weights;
    };
    // The input is [1, 2, 4, 4]. Expand doubles the first axis, SpaceToDepth with block size 2
    // gives [1, 8, 2, 2], and Pad adds one element on each side of the last two axes for [1, 2, 6,
    // 6].
    const std::vector<Op> ops = {
        {"Split", "split", {"a"}, 2, {}},
        {"Expand", "expand", {"a", "s"}, 1, {{"s", {2, 2, 4, 4}}}},
        {"SpaceToDepth", "s2d", {"a"}, 1, {}},
        {"Pad", "pad", {"a", "p"}, 1, {{"p", {0, 0, 1, 1, 0, 0, 1, 1}}}},
    };
    for (bool answer : {true, false})
        for (const Op& op : ops) {
            auto module = std::make_shared<ShapeModule>();
            module->answer = answer;
            std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
            OneNode relu("Relu", {"x"}, {"a"});
            std::vector<std::string> outs;
            for (unsigned i = 0; i < op.outputs; ++i)
                outs.push_back("y" + std::to_string(i));
            OneNode node(op.type, op.inputs, outs);
            if (op.type == "SpaceToDepth")
                setInt(node.node, "blocksize", 2);
            if (op.type == "Split")
                setInt(node.node, "axis", -1);
            std::vector<std::pair<std::string, Tensor>> w;
            for (const auto& v : op.weights)
                w.push_back({v.first, makeTensor(Shape({static_cast<unsigned>(v.second.size())}), v.second, instance)});
            const Shape in({1, 2, 4, 4});
            Chain chain(instance, {{"x", in}}, w, {&relu.node, &node.node}, 13);
            // Two runs are needed to tell reuse from creation: an accepting module should see two
            // runs on one handle, a refusing one neither handle nor run.
            for (int run = 0; run < 2; ++run)
                chain.run({{in, ramp(in.len())}});
            // A lower bound, as the number of times a layer asks over two runs isn't part of what
            // this test fixes.
            EXPECT_GE(module->asked[op.kind], 1) << op.type;
            EXPECT_EQ(chain.last().isDnnMode(), answer) << op.type << " " << chain.last().getLog();
            EXPECT_EQ(module->ran[op.kind], answer ? 2 : 0) << op.type;
            EXPECT_EQ(module->made[op.kind], answer ? 1 : 0) << op.type;
            if (op.type == "Split") {
                // Axis -1 of a rank 4 tensor is the innermost one, which the module calls X.
                EXPECT_EQ(module->axes, std::vector<DnnAxis>{DNN_AXIS_X});
            }
        }
}


TEST(ShapeAccelerator, SplitWithAnEmptyPieceStaysOnTheCpuAndWritesTheOthers) {
    auto module = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode relu("Relu", {"x"}, {"a"});
    OneNode node("Split", {"a"}, {"y0", "y1"});
    setInt(node.node, "axis", 1);
    // The sizes are given as an attribute, the form that ONNX uses before opset 13, so this chain
    // is built at opset 11. Piece 0 takes no columns and piece 1 takes all three.
    setInts(node.node, "split", {0, 3});
    Chain chain(instance, {{"x", Shape({2, 3})}}, {}, {&relu.node, &node.node}, 11);
    chain.run({{Shape({2, 3}), {1, 2, 3, 4, 5, 6}}});
    // The module would accept if it were asked, since answer is true by default, so the fallback
    // here is the layer's own decision.
    EXPECT_FALSE(chain.last().isDnnMode());
    EXPECT_EQ(module->ran["split"], 0);
    EXPECT_EQ(chain.maker.outputs[0]->getShape(), Shape({2, 0}));
    // The second piece must hold the whole input, which shows that an empty piece doesn't end the
    // split early or shift the offset of the next one.
    EXPECT_EQ(values(chain.maker.outputs[1]->toTensor()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(ShapeAccelerator, PadThatCutsAnAxisToNothingStaysOnTheCpu) {
    auto module = std::make_shared<ShapeModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode relu("Relu", {"x"}, {"a"});
    OneNode node("Pad", {"a", "p"}, {"y"});
    const Shape in({2, 3, 4});
    // The six pads are three starts, then three ends. The start of axis 1 is -3, which removes 3
    // of its 3 elements: 3 - 3 = 0, so the output is [2, 0, 4] and has nothing to compute.
    Chain chain(instance, {{"x", in}}, {{"p", makeTensor(Shape({6}), {0, -3, 0, 0, 0, 0}, instance)}},
                {&relu.node, &node.node}, 13);
    chain.run({{in, ramp(in.len())}});
    EXPECT_FALSE(chain.last().isDnnMode());
    EXPECT_EQ(module->ran["pad"], 0);
    // The empty output must still carry its full shape, so that later layers see rank 3 with a
    // zero in the middle.
    EXPECT_EQ(chain.maker.outputs[0]->getShape(), Shape({2, 0, 4}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
