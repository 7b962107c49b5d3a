// The concatenation family beyond one-node models: ConcatFromSequence on
// sequences built in the test, a constant ConstantOfShape input read once,
// Dropout without a seed, the Caffe Concat, Split and Dropout layers, and the
// Concat and DepthToSpace accelerator protocol on the fake module.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "core/graph/layer/concat_from_sequence_layer.h"
#include "core/graph/layer/concat_layer.h"
#include "core/graph/layer/constant_of_shape_layer.h"
#include "core/graph/layer/dropout_layer.h"
#include "core/builder/graph_builder.h"
#include "data_blob_test_util.h"
#include "shape_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Blob;

// Builds a committed FLOAT blob for feeding a layer outside a graph. For an empty shape v is
// ignored and the blob is marked empty instead of getting a tensor. A caller that needs another
// datatype relabels the blob afterwards; the stored values stay floats.
std::shared_ptr<Blob> dataBlob(const std::string& name, const Shape& shape, const std::vector<float>& v,
                               const std::shared_ptr<TovraInstance>& instance) {
    auto b = std::make_shared<Blob>(name, instance);
    b->setDatatype(Util::Protobufmodel::FLOAT);
    b->setShape(shape);
    if (!shape.isEmpty())
        b->setTensor(makeTensor(shape, v, instance));
    else
        b->setEmpty(shape);
    b->commit();
    return b;
}

// Element e holds 1000 e + i at flat position i.
std::vector<float> elementValues(unsigned e, const Shape& s) {
    // An empty shape such as (0,5) gives no values. Otherwise element 2 holds 2003 at position 3,
    // so a value taken from the wrong element or place shows in the result as long as elements
    // stay below 1000 values.
    std::vector<float> v(s.isEmpty() ? 0 : s.len());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = float(1000 * e + i);
    return v;
}

// Concatenation of the non-empty elements along axis k (all of rank r) by an
// index loop; stacking inserts an axis of size 1 first.
std::vector<float> concatReference(const std::vector<Shape>& shapes, int k, bool stack) {
    // Both lists skip empty elements together, so an index into them is not the position in
    // shapes. The values still carry the original position: with element 1 empty, the second entry
    // starts at 2000.
    std::vector<std::vector<unsigned>> dims;
    std::vector<std::vector<float>> data;
    for (unsigned e = 0; e < shapes.size(); ++e) {
        if (shapes[e].isEmpty())
            continue;
        // Stacking (2,3) at k = 1 makes it (2,1,3); the data order does not change, so the same
        // join loop serves both modes. k may equal the rank, which appends the new axis.
        std::vector<unsigned> d = shapes[e].toVecShape();
        if (stack)
            d.insert(d.begin() + k, 1u);
        dims.push_back(d);
        data.push_back(elementValues(e, shapes[e]));
    }
    // Needs at least one non-empty element. Its sizes stand for the others too, which may differ
    // from it on axis k only.
    const std::vector<unsigned>& ref = dims.front();
    unsigned outer = 1, inner = 1;
    for (int i = 0; i < k; ++i)
        outer *= ref[i];
    for (size_t i = k + 1; i < ref.size(); ++i)
        inner *= ref[i];
    std::vector<float> out;
    // For (2,3) and (2,5) on axis 1, outer is 2 and inner is 1. Row o = 1 of the second element
    // starts at (1 * 5 + 0) * 1 = 5, so the output reads 0 1 2 1000..1004, then 3 4 5 1005..1009.
    for (unsigned o = 0; o < outer; ++o)
        for (size_t e = 0; e < dims.size(); ++e)
            for (unsigned a = 0; a < dims[e][k]; ++a)
                for (unsigned i = 0; i < inner; ++i)
                    out.push_back(data[e][(o * dims[e][k] + a) * inner + i]);
    return out;
}

// Drives one ConcatFromSequence layer by hand, without a graph. The members initialise in
// declaration order, so instance has to stay ahead of the two blobs that are created with it.
struct SequenceRun {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::shared_ptr<Blob> sequence = std::make_shared<Blob>("seq", instance);
    std::shared_ptr<Blob> output = std::make_shared<Blob>("y", instance);
    std::shared_ptr<core::ConcatFromSequenceLayer> layer;

    SequenceRun(const std::vector<Shape>& shapes, int axis, int newAxis) {
        sequence->setDatatype(Util::Protobufmodel::FLOAT);
        // The element shapes are handed over first, empty ones included, then one blob per shape
        // in the same order. An empty list leaves a sequence without elements, which the refusal
        // cases rely on.
        sequence->setSequence(shapes);
        for (unsigned e = 0; e < shapes.size(); ++e)
            sequence->pushBlobIntoSequence(
                dataBlob("e" + std::to_string(e), shapes[e], elementValues(e, shapes[e]), instance));
        layer = std::make_shared<core::ConcatFromSequenceLayer>(axis, newAxis);
        layer->construct("c", 1, instance);
        layer->inputs = {sequence};
        layer->outputs = {output};
    }
    // Follows the order a layer needs: prepare settles the output shape, then _compute fills it. A
    // false prepare and an empty output both return no values; a refusal leaves as an exception
    // for failure() to catch.
    std::vector<float> run() {
        if (!layer->prepare())
            return {};
        layer->_compute();
        if (output->getShape().isEmpty())
            return {};
        return values(output->toTensor());
    }
};

TEST(ConcatFromSequence, JoinAndStackAgainstAnIndexLoop) {
    struct SeqCase {
        std::vector<Shape> shapes;
        int axis, newAxis;
        Shape out;
    };
    const Shape s23({2, 3});
    // The last two cases hold an empty element, which adds nothing: (0,5) beside (2,3) leaves
    // (2,3) although the sizes off the axis differ, and stacking three elements of which one is
    // empty gives 2 on the new axis, not 3.
    const std::vector<SeqCase> cases = {
        {{s23, Shape({2, 5})}, 1, 0, Shape({2, 8})},
        {{s23, Shape({2, 5})}, -1, 0, Shape({2, 8})},
        {{s23, Shape({4, 3})}, 0, 0, Shape({6, 3})},
        {{Shape({2, 3, 2}), Shape({2, 3, 1})}, 2, 0, Shape({2, 3, 3})},
        {{s23, s23, s23}, 0, 1, Shape({3, 2, 3})},
        {{s23, s23, s23}, 1, 1, Shape({2, 3, 3})},
        {{s23, s23, s23}, 2, 1, Shape({2, 3, 3})},
        {{s23, s23, s23}, -1, 1, Shape({2, 3, 3})},
        {{s23, Shape({0, 5})}, 1, 0, s23},
        {{s23, Shape({0, 3}), s23}, 0, 1, Shape({2, 2, 3})},
    };
    for (const SeqCase& c : cases) {
        SequenceRun run(c.shapes, c.axis, c.newAxis);
        const std::vector<float> y = run.run();
        // The negative axis is resolved with the output's rank, because stacking adds an axis: -1
        // means 1 when rank-2 elements are joined but 2 when they are stacked.
        const int rank = static_cast<int>(c.out.getDim());
        const int k = c.axis < 0 ? c.axis + rank : c.axis;
        EXPECT_EQ(run.output->getShape(), c.out) << c.axis << " " << c.newAxis;
        EXPECT_EQ(y, concatReference(c.shapes, k, c.newAxis != 0)) << c.axis << " " << c.newAxis;
    }
}

TEST(ConcatFromSequence, Refusals) {
    const std::string shapeText = "Layer:c(ConcatFromSequence) Error: invalid input shape [";
    struct Refusal {
        std::vector<Shape> shapes;
        int axis, newAxis;
        Failure failure;
    };
    // The order of elements matters: (2,3) followed by (0,5) joins in the test above, while (0,5)
    // followed by (2,3) is refused here. The axis range also depends on the mode: for rank 2 it is
    // -2..1 when joining and -3..2 when stacking.
    const std::vector<Refusal> refusals = {
        {{Shape({2, 3}), Shape({3, 3})}, 1, 0,
         {-10, shapeText + "(2,3) (stride:(3,1)) v.s. (3,3) (stride:(3,1)) - blob=seq]"}},
        {{Shape({0, 5}), Shape({2, 3})}, 1, 0,
         {-10, shapeText + "(0,5) (stride:(5,1)) v.s. (2,3) (stride:(3,1)) - blob=seq]"}},
        {{Shape({2, 3}), Shape({2, 3, 1})}, 1, 0, {-10, "Layer:c(ConcatFromSequence) Error: invalid input dim "}},
        {{Shape({2, 3}), Shape({3, 2})}, 0, 1,
         {-10, shapeText + "(2,3) (stride:(3,1)) v.s. (3,2) (stride:(2,1)) - blob=seq]"}},
        {{Shape({2, 3})}, 2, 0, {-10, "Layer:c(ConcatFromSequence) Error:axis 2 is not in range(-2..1)."}},
        {{Shape({2, 3})}, -4, 1, {-10, "Layer:c(ConcatFromSequence) Error:axis -4 is not in range(-3..2)."}},
        {{}, 0, 0, {-10, "Layer:c(ConcatFromSequence) Error:The sequence holds no element."}},
    };
    for (const Refusal& r : refusals) {
        // Built outside the lambda, so only a refusal raised by prepare or _compute counts; an
        // exception from the setup would fail the test.
        SequenceRun run(r.shapes, r.axis, r.newAxis);
        EXPECT_EQ(failure([&] { run.run(); }), r.failure) << r.axis;
    }
    // A stacked axis 2 on rank-2 elements is in range.
    SequenceRun stacked({Shape({2, 3})}, 2, 1);
    EXPECT_EQ(failure([&] { stacked.run(); }), Failure(0, ""));

    SequenceRun plain({Shape({2})}, 0, 0);
    // Swaps the sequence for an ordinary tensor blob after construction, so the type of the input
    // is what the layer objects to.
    plain.layer->inputs = {dataBlob("t", Shape({2}), {1, 2}, plain.instance)};
    EXPECT_EQ(failure([&] { plain.run(); }),
              Failure(-10, "Layer:c(ConcatFromSequence) Error:input blob type shoud be sequence"));
}

TEST(ConcatFromSequence, BuilderIgnoresUnknownAttributes) {
    OneNode node("ConcatFromSequence", {"s"}, {"y"});
    setInt(node.node, "axis", 1);
    // Any non-zero value switches stacking on; the builder is expected to hold it as 1, not as the
    // 5 given here.
    setInt(node.node, "new_axis", 5);
    setInt(node.node, "something", 3);
    // Goes through the operator table as a model load would, so the registration under this name
    // is covered along with the builder. Opset 13 lies inside the supported range, while 10 and 20
    // below are its nearest neighbours outside.
    const core::OnnxBuilderFactory* factory = core::OperatorTable::get().findOnnx("ConcatFromSequence");
    auto builder = std::dynamic_pointer_cast<core::ConcatFromSequenceLayer::OnnxBuilder>((*factory)(node.node, "", 13).layer);
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ(builder->axis, 1);
    EXPECT_EQ(builder->new_axis, 1);
    EXPECT_EQ(failure([&] { (*factory)(node.node, "", 10); }), Failure(-10, "Supported opset is 11-19"));
    EXPECT_EQ(failure([&] { (*factory)(node.node, "", 20); }), Failure(-10, "Supported opset is 11-19"));
}

TEST(ConstantOfShape, AConstantShapeIsReadOnceUntilReset) {
    auto instance = TovraInstance::create();
    // The blob is relabelled INT64 but its storage still holds the floats 2 and 3, which is why
    // the write further down goes through a float pointer.
    auto shape = dataBlob("s", Shape({2}), {2, 3}, instance);
    shape->setDatatype(Util::Protobufmodel::INT64);
    shape->setConstantMode();
    core::ConstantOfShapeLayer layer(Shape::zero(4), 1, 1.5f);
    layer.construct("c", 1, instance);
    layer.inputs = {shape};
    layer.outputs = {std::make_shared<Blob>("y", instance)};
    ASSERT_TRUE(layer.prepare());
    EXPECT_EQ(layer.outputShape, Shape({2, 3}));
    // Changes the stored 2 to 4 without telling the layer. Had the next prepare read the blob
    // again, the shape would be (4,3), so the unchanged (2,3) proves that the first reading was
    // kept.
    const_cast<float*>(static_cast<const Blob&>(*shape).toTensor().data.get())[0] = 4;
    ASSERT_TRUE(layer.prepare());
    EXPECT_EQ(layer.outputShape, Shape({2, 3}));
    // Drops the kept shape and returns to the Shape::zero(4) passed to the constructor, after
    // which the next prepare reads the changed 4.
    layer.resetTemporaryData();
    EXPECT_EQ(layer.outputShape, Shape::zero(4));
    ASSERT_TRUE(layer.prepare());
    EXPECT_EQ(layer.outputShape, Shape({4, 3}));
}

TEST(Dropout, WithoutASeedTwoTrainingRunsDiffer) {
    auto instance = TovraInstance::create();
    OneNode node("Dropout", {"x", "r", "t"}, {"y"});
    std::vector<std::pair<std::string, Tensor>> w = {{"r", makeTensor(Shape({1}), {0.5f}, instance)},
                                                     {"t", makeTensor(Shape({1}), {1.0f}, instance)}};
    // With 4096 elements and a ratio of 0.5, two independent masks agree with a chance of 2^-4096,
    // so the inequality below does not fail by luck. A short input would make it flaky.
    const Shape in({4096});
    Chain chain(instance, {{"x", in}}, w, {&node.node}, 13, Util::Protobufmodel::FLOAT, {"r"});
    std::vector<float> x(in.len(), 1.0f);
    chain.run({{in, x}});
    // The values are copied out before the second run writes the output again.
    const std::vector<float> first = values(chain.maker.outputs[0]->toTensor());
    chain.run({{in, x}});
    const std::vector<float> second = values(chain.maker.outputs[0]->toTensor());
    EXPECT_NE(first, second);
    // Training scales what it keeps by 1 / (1 - 0.5) = 2, so an input of ones can give only 0 or
    // 2.
    for (float v : first)
        ASSERT_TRUE(v == 0.0f || v == 2.0f) << v;
}

// A whole Caffe network of Input layers and the layers under test.
struct CaffeNet {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::unique_ptr<core::Graph> graph;
    // Building, feeding and running all happen in the constructor. Creating an object inside
    // failure() therefore reports a refusal from any of these steps.
    CaffeNet(const std::string& text, const std::vector<Shape>& inputs) {
        const auto net = prototxt("name: \"t\"\n" + text);
        core::GraphBuilder builder(*net);
        graph = builder.build(instance, nullptr);
        for (unsigned i = 0; i < inputs.size(); ++i) {
            std::vector<float> v(inputs[i].len());
            // Input i counts up from 100 i: a holds 0 1 2 3 and b holds 100 101, so each output
            // value tells which input it came from.
            std::iota(v.begin(), v.end(), float(100 * i));
            graph->setInputShape(i, inputs[i]);
            graph->setInput(i, makeTensor(inputs[i], v, instance));
        }
        graph->infer();
    }
    // The byte count is dropped, so a caller has to know how many floats it may read. The raw
    // pointer is returned, not a copy, because the Dropout check compares addresses.
    const float* output(unsigned i) const {
        unsigned bytes = 0;
        return graph->getOutputBuffer(i, &bytes);
    }
    const float* input(unsigned i) const {
        unsigned bytes = 0;
        return graph->getInputBuffer(i, &bytes);
    }
};

const std::string kInputs =
    "layer { name: \"a\" type: \"Input\" top: \"a\" input_param { shape { dim: 2 dim: 2 } } }\n"
    "layer { name: \"b\" type: \"Input\" top: \"b\" input_param { shape { dim: 2 dim: 1 } } }\n";

TEST(ConcatCaffe, ConcatSplitAndDropout) {
    // No concat_param is given, and the join is still expected on axis 1: each row of a is
    // followed by its value of b, giving (2,3).
    CaffeNet concat(kInputs + "layer { name: \"c\" type: \"Concat\" bottom: \"a\" bottom: \"b\" top: \"y\" }\n",
                    {Shape({2, 2}), Shape({2, 1})});
    EXPECT_EQ(concat.graph->getOutputShape(0), Shape({2, 3}));
    EXPECT_EQ(std::vector<float>(concat.output(0), concat.output(0) + 6), (std::vector<float>{0, 1, 100, 2, 3, 101}));

    // One bottom, three tops, each consumed: all share the input's data.
    CaffeNet split(kInputs +
                       "layer { name: \"s\" type: \"Split\" bottom: \"a\" top: \"s0\" top: \"s1\" top: \"s2\" }\n"
                       "layer { name: \"c\" type: \"Concat\" bottom: \"s0\" bottom: \"s1\" bottom: \"s2\" "
                       "bottom: \"b\" top: \"y\" concat_param { axis: 1 } }\n",
                   {Shape({2, 2}), Shape({2, 1})});
    // Each row is 2 + 2 + 2 + 1 = 7 wide, so two rows make 14 values, with the row of a repeated
    // three times before the value of b.
    EXPECT_EQ(std::vector<float>(split.output(0), split.output(0) + 14),
              (std::vector<float>{0, 1, 0, 1, 0, 1, 100, 2, 3, 2, 3, 2, 3, 101}));

    CaffeNet dropout(kInputs + "layer { name: \"d\" type: \"Dropout\" bottom: \"a\" top: \"y\" "
                               "dropout_param { dropout_ratio: 0.9 } }\n"
                               "layer { name: \"r\" type: \"ReLU\" bottom: \"b\" top: \"z\" }\n",
                     {Shape({2, 2}), Shape({2, 1})});
    // Equal addresses show that the layer hands its input through without a copy, so the ratio of
    // 0.9 neither drops nor scales anything. The ReLU only gives b a consumer; y remains output 0.
    EXPECT_EQ(static_cast<const void*>(dropout.output(0)), static_cast<const void*>(dropout.input(0)));

    EXPECT_EQ(failure([&] {
                  CaffeNet n(kInputs + "layer { name: \"s\" type: \"Split\" bottom: \"a\" bottom: \"b\" top: \"y\" }\n",
                             {Shape({2, 2}), Shape({2, 1})});
              }),
              Failure(-10, "Layer:s(Split) Error:Expected 1 input blob, but 2 blobs specified."));
    EXPECT_EQ(failure([&] {
                  CaffeNet n(kInputs + "layer { name: \"s\" type: \"Split\" bottom: \"a\" top: \"y\" "
                                       "include { phase: TEST } }\n",
                             {Shape({2, 2}), Shape({2, 1})});
              }),
              Failure(-4, "An unsupported keyword is present in the subtree: include"));
    EXPECT_EQ(failure([&] {
                  CaffeNet n(kInputs + "layer { name: \"c\" type: \"Concat\" bottom: \"a\" bottom: \"b\" top: \"y\" "
                                       "concat_param { concat_dim: 1 } }\n",
                             {Shape({2, 2}), Shape({2, 1})});
              }),
              Failure(-4, "An unsupported keyword is present in the subtree: concat_dim"));
}

// The fake module taking concat and sub-pixel convolution, recording the
// handles it makes and the shapes of their memories.
class ConcatModule : public FakeDnnModule {
public:
    explicit ConcatModule(bool fp16 = false) : FakeDnnModule(fp16) {}
    ~ConcatModule() override { own.clear(); }

    // When set, shapes of three dimensions are reported as not allocatable. That is the form to
    // which Concat folds a rank-5 input, so the device path is closed to it.
    bool refuseViews = false;
    int concatHandles = 0, concats = 0, shuffles = 0;
    DnnAxis axis = DNN_AXIS_NONE;
    std::vector<_DnnShape> handleInputs;
    // Stays at -1 until the module is asked about a sub-pixel convolution.
    int subPixelMode = -1;

    bool isAllocatable(_DnnShape shape, bool weight) override {
        return !(refuseViews && shape.dim == 3) && FakeDnnModule::isAllocatable(shape, weight);
    }
    // Accepts every concat, so a CPU fallback seen in these tests was decided by some other check.
    bool canExecuteConcat(Spec, unsigned, const Spec*, DnnAxis) override { return true; }
    HandleRef createConcatHandle(MemoryRef, unsigned n, const MemoryRef* srcs, DnnAxis a) override {
        ++concatHandles;
        axis = a;
        // Only the latest handle's inputs are kept. Their shapes are read at creation, while the
        // memories still carry the folded view, so giving the memories their own shapes back later
        // does not alter the record.
        handleInputs.clear();
        for (unsigned i = 0; i < n; ++i)
            handleInputs.push_back(getMemoryShape(srcs[i]));
        return make();
    }
    // Only counts the call and computes nothing, so tests on this module check shapes, counts and
    // logs, not output values.
    void concat(HandleRef) override { ++concats; }
    bool canExecuteSubPixelConvolution(Spec, Spec, int, DnnSubPixelConvolutionMode mode) override {
        // The mode is noted when the layer asks for support, before any handle exists.
        subPixelMode = mode;
        return true;
    }
    HandleRef createSubPixelConvolutionHandle(MemoryRef, MemoryRef, int, DnnSubPixelConvolutionMode) override {
        return make();
    }
    void sub_pixel_convolution(HandleRef) override { ++shuffles; }
    void destroyHandle(HandleRef handle) override {
        // The local shared pointer keeps the handle alive past its removal from own, so the base
        // class still receives a reference that has not expired.
        auto h = std::static_pointer_cast<FakeHandle>(handle.lock());
        own.erase(std::remove(own.begin(), own.end(), h), own.end());
        FakeDnnModule::destroyHandle(handle);
    }

private:
    // HandleRef does not own its target. The entry in own is what keeps the handle alive; without
    // it the returned reference would expire at once.
    HandleRef make() {
        ++counters.createHandle;
        own.push_back(std::make_shared<FakeHandle>());
        return own.back();
    }
    std::vector<std::shared_ptr<FakeHandle>> own;
};

// Lists the sizes from outermost to innermost. A shape of lower rank is padded with ones in front,
// so (2,3,4) appears as {1, 2, 3, 4}.
std::vector<unsigned> dims(const _DnnShape& s) { return {s.w, s.z, s.y, s.x}; }

// Relu before each input puts the data on the device; Concat on axis.
struct ConcatChain {
    std::shared_ptr<ConcatModule> module;
    std::shared_ptr<TovraInstance> instance;
    std::unique_ptr<Chain> chain;
    ConcatChain(const std::vector<Shape>& shapes, int axis, bool onDevice = true, bool fp16 = false,
                Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT)
        : module(std::make_shared<ConcatModule>(fp16)), instance(std::make_shared<FakeDnnInstance>(module)) {
        std::vector<std::pair<std::string, Shape>> in;
        std::vector<std::unique_ptr<OneNode>> nodes;
        std::vector<std::string> names;
        for (size_t i = 0; i < shapes.size(); ++i) {
            in.push_back({"x" + std::to_string(i), shapes[i]});
            // An empty input has no data to move and goes straight to Concat. With onDevice false
            // no input gets a Relu, so all of them stay in host memory.
            if (onDevice && !shapes[i].isEmpty()) {
                nodes.push_back(std::make_unique<OneNode>("Relu", std::vector<std::string>{in.back().first},
                                                          std::vector<std::string>{"r" + std::to_string(i)}));
                names.push_back("r" + std::to_string(i));
            } else {
                names.push_back(in.back().first);
            }
        }
        // Concat has to be added last, because concat() returns the chain's last layer.
        nodes.push_back(std::make_unique<OneNode>("Concat", names, std::vector<std::string>{"y"}));
        setInt(nodes.back()->node, "axis", axis);
        std::vector<const TestNode*> list;
        for (const auto& n : nodes)
            list.push_back(&n->node);
        chain = std::make_unique<Chain>(instance, in, std::vector<std::pair<std::string, Tensor>>{}, list, 13, type);
    }
    // May be called repeatedly, and with shapes other than those the chain was built with. The
    // inputs are all ones, since the fake module gives no values to compare.
    void run(const std::vector<Shape>& shapes) {
        std::vector<std::pair<Shape, std::vector<float>>> in;
        for (const Shape& s : shapes) {
            std::vector<float> v(s.isEmpty() ? 0 : s.len(), 1.0f);
            in.push_back({s, v});
        }
        for (size_t i = 0; i < shapes.size(); ++i)
            chain->graph->setInputShape(static_cast<unsigned>(i), shapes[i]);
        chain->run(in);
    }
    const core::LayerBase& concat() const { return chain->last(); }
};

TEST(ConcatAccelerator, EmptyShareIsAPaddingBlobAtTheEnd) {
    const std::vector<Shape> shapes = {Shape({0, 5, 4}), Shape({2, 3, 4})};
    ConcatChain c(shapes, 1);
    c.run(shapes);
    ASSERT_TRUE(c.concat().isDnnMode()) << c.concat().getLog();
    ASSERT_EQ(c.module->handleInputs.size(), 2u);
    // The handle sees the non-empty input first, although it is the second one of the node. The 5
    // that the empty input contributes on the axis follows as padding, with the other sizes taken
    // from the non-empty input: (2,5,4).
    EXPECT_EQ(dims(c.module->handleInputs[0]), (std::vector<unsigned>{1, 2, 3, 4}));
    EXPECT_EQ(dims(c.module->handleInputs[1]), (std::vector<unsigned>{1, 2, 5, 4}));
    auto& layer = dynamic_cast<const core::ConcatLayer&>(c.concat());
    ASSERT_NE(layer.padding_blob, nullptr);
    EXPECT_EQ(layer.padding_blob->getName(), "concat_padding(y)");
    EXPECT_EQ(layer.padding_blob->getShape(), Shape({2, 5, 4}));
}

TEST(ConcatAccelerator, IntegersOfAHalfDeviceAndHostInputsStayOnTheCpu) {
    const std::vector<Shape> shapes = {Shape({2, 3}), Shape({2, 5})};
    // Shapes and Relu layers match those of the device runs; only the half-precision module and
    // the integer type differ, so these two together cause the fallback.
    for (auto type : {Util::Protobufmodel::INT32, Util::Protobufmodel::INT64}) {
        ConcatChain c(shapes, 1, true, true, type);
        c.run(shapes);
        EXPECT_FALSE(c.concat().isDnnMode());
        EXPECT_EQ(c.concat().getLog(), "cpu fallback:current dnn module is not support this layer.");
    }
    // Here the module and the type would suit the device, and only the missing Relu layers keep
    // the data on the host.
    ConcatChain host(shapes, 1, false);
    host.run(shapes);
    EXPECT_FALSE(host.concat().isDnnMode());
    EXPECT_EQ(host.concat().getLog(),
              "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN Layer:Concat");
}

TEST(ConcatAccelerator, RankFiveRunsOnThreeDimensionalViewsAndGivesTheShapesBack) {
    const std::vector<Shape> shapes = {Shape({2, 3, 4, 5, 6}), Shape({2, 3, 2, 5, 6})};
    ConcatChain c(shapes, 2);
    c.run(shapes);
    ASSERT_TRUE(c.concat().isDnnMode()) << c.concat().getLog();
    // Axes before the join fold into one and so do those after it: (2,3,4,5,6) on axis 2 becomes
    // (2*3, 4, 5*6) = (6,4,30), which puts the join on Y.
    EXPECT_EQ(c.module->axis, DNN_AXIS_Y);
    EXPECT_EQ(dims(c.module->handleInputs[0]), (std::vector<unsigned>{1, 6, 4, 30}));
    EXPECT_EQ(dims(c.module->handleInputs[1]), (std::vector<unsigned>{1, 6, 2, 30}));
    // Every relabelled memory ends with its own shape (leading axes folded).
    std::map<const DnnMemoryInterface*, _DnnShape> last;
    // The updates are walked in the order they were made, so the map ends with the final shape of
    // each memory.
    for (const auto& u : c.module->shapeUpdates)
        last[u.memory] = u.shape;
    std::vector<std::vector<unsigned>> own;
    for (const auto& m : last)
        own.push_back(dims(m.second));
    // The map is ordered by address, which changes between runs, hence the sort. The three entries
    // are the two inputs and the output, whose joined axis is 4 + 2 = 6.
    std::sort(own.begin(), own.end());
    EXPECT_EQ(own, (std::vector<std::vector<unsigned>>{{6, 2, 5, 6}, {6, 4, 5, 6}, {6, 6, 5, 6}}));

    ConcatChain refused(shapes, 2);
    refused.module->refuseViews = true;
    refused.run(shapes);
    EXPECT_FALSE(refused.concat().isDnnMode());
    EXPECT_EQ(refused.concat().getLog(),
              "cpu fallback:Force execution on cpu due to unallocatable memory shape. DNN Layer:Concat");
    // No update at all means that the refusal came before any memory was relabelled, so nothing
    // was left to restore.
    EXPECT_TRUE(refused.module->shapeUpdates.empty());
}

TEST(ConcatAccelerator, HandleFollowsTheOutputShapeAndTheInputMemories) {
    const std::vector<Shape> shapes = {Shape({2, 3}), Shape({2, 5})};
    ConcatChain c(shapes, 1);
    for (int run = 0; run < 3; ++run)
        c.run(shapes);
    ASSERT_TRUE(c.concat().isDnnMode()) << c.concat().getLog();
    EXPECT_EQ(c.module->concats, 3);
    EXPECT_EQ(c.module->concatHandles, 1);
    // The output grows from (2,8) to (2,9), so the cached handle no longer fits and a second one
    // is made; the three equal runs before shared one.
    const std::vector<Shape> wider = {Shape({2, 4}), Shape({2, 5})};
    c.run(wider);
    EXPECT_EQ(c.module->concatHandles, 2);
    EXPECT_EQ(c.module->concats, 4);
}

TEST(DepthToSpaceAccelerator, OfferedWithItsModeAndKeptOffAHalfDeviceForIntegers) {
    for (const char* mode : {"DCR", "CRD"})
        for (bool fp16 : {false, true}) {
            auto module = std::make_shared<ConcatModule>(fp16);
            std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
            OneNode relu("Relu", {"x"}, {"a"});
            OneNode node("DepthToSpace", {"a"}, {"y"});
            setInt(node.node, "blocksize", 2);
            setString(node.node, "mode", mode);
            // Eight channels divide by 2 * 2, as a block size of 2 requires. The Relu in front
            // puts the data on the device, as in ConcatChain.
            const Shape in({1, 8, 2, 3});
            Chain chain(instance, {{"x", in}}, {}, {&relu.node, &node.node}, 13,
                        fp16 ? Util::Protobufmodel::INT64 : Util::Protobufmodel::FLOAT);
            std::vector<float> x(in.len(), 1.0f);
            chain.run({{in, x}});
            EXPECT_EQ(chain.last().isDnnMode(), !fp16) << mode;
            EXPECT_EQ(module->shuffles, fp16 ? 0 : 1) << mode;
            if (!fp16) {
                // Checked only for the float case; whether the module is asked at all for integers
                // on a half-precision device is left open.
                EXPECT_EQ(module->subPixelMode, std::string(mode) == "DCR" ? 1 : 0) << mode;
            }
        }
}

}  // namespace
}  // namespace test
}  // namespace tovra
