// The layer protocol driven on the base classes themselves: probe layers
// fill only the abstract hooks and record what the base asks of them, so
// readiness, preparation, dispatch, constant folding, the accelerator
// fall-backs and the handle cache are those of LayerBase and DNNLayerBase.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "../graph_test_util.h"
#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_base.h"

namespace tovra {
namespace test {
namespace {

using core::Blob;
using core::LayerBase;
using TensorUtil::Shape;
namespace pm = Util::Protobufmodel;

// Builds an input that is ready to use: commit comes last and marks the blob as written for this
// inference. Empty data means all ones; otherwise data must hold shape.len() values.
std::shared_ptr<Blob> inputBlob(const std::string& name, const Shape& shape, std::weak_ptr<TovraInstance> inst,
                                std::vector<float> data = {}) {
    auto b = std::make_shared<Blob>(name, inst);
    b->setDatatype(pm::FLOAT);
    b->setShape(shape);
    if (data.empty()) data.assign(shape.len(), 1.0f);
    b->setTensor(makeTensor(shape, data, inst));
    b->commit();
    return b;
}

// Fills the hooks the base leaves open and records the calls.
template <class Base>
class Probe : public Base {
public:
    // Returned as they are from getOutputShapeSpec, so a test must set one per output unless it
    // wants preparation to fail.
    std::vector<LayerBase::BlobSpec> specs;
    bool acceptEmpty = false;
    // The answer of CpuProbe::_prepare; false plays a layer that cannot prepare yet.
    bool prepared = true;
    bool offerInPlace = false;
    // Hook names in call order. The tests compare the whole list, so a new record in a hook
    // changes their expectations.
    std::vector<std::string> calls;
    // The output shape each _validate saw.
    std::vector<std::string> validatedShapes;

    bool isAcceptEmptyBlob() override { return acceptEmpty; }
    // Records what the output looks like at this very moment, which proves that the specs were
    // applied before validation. The sequence and unsettled checks come first so that getShape is
    // asked only of a settled, plain blob.
    void _validate() override {
        calls.push_back("validate");
        const Blob& out = *this->outputs[0];
        validatedShapes.push_back(out.isSequence()           ? "sequence"
                                  : out.shapeIsUnsettled() ? "unsettled"
                                                           : out.getShape().toString());
    }
    std::vector<LayerBase::BlobSpec> getOutputShapeSpec() override { return specs; }
    // An empty map offers no reuse; otherwise input 0 is paired with output 0. The offer alone
    // does not make the storage shared.
    LayerBase::ReuseComputeMap getReuseComputeMap() override {
        if (!offerInPlace) return {};
        return {{this->inputs[0], this->outputs[0]}};
    }
    // Records the call and then passes it on, so the real mode switch of the base still takes
    // place.
    void forceCpuMode() override {
        calls.push_back("forceCpu");
        Base::forceCpuMode();
    }
    void resetDnnMode() override {
        calls.push_back("resetDnn");
        Base::resetDnnMode();
    }
    void resetTemporaryData() override { calls.push_back("resetTemporary"); }

protected:
    // Output 0 := input 0 + 1, on the CPU.
    void addOne(const char* what) {
        // Recorded before the tensors are touched, so the call shows up even if reading them
        // throws. The wired inputs hold 2, so an output of 3 shows that the addition ran exactly
        // once.
        calls.push_back(what);
        const Tensor& in = this->inputs[0]->toTensor();
        Tensor& out = this->outputs[0]->toTensor();
        for (unsigned i = 0; i < in.count; ++i) out.data.get()[i] = in.data.get()[i] + 1.0f;
    }
};

// Leaves _reuseInputCompute to LayerBase, which the in-place test relies on to see the refusal.
class CpuProbe : public Probe<LayerBase> {
public:
    bool _prepare() override {
        calls.push_back("prepare");
        return prepared;
    }
    void _compute() override { addOne("compute"); }
    std::string getLayerType() const override { return "Probe"; }
};

// Fills in place too, instead of the base's refusal.
class InPlaceCpuProbe : public CpuProbe {
public:
    // Reads and writes output 0 alone: with shared storage it already holds the input values, so 2
    // becomes 3 without a copy.
    void _reuseInputCompute() override {
        calls.push_back("reuse");
        Tensor& t = outputs[0]->toTensor();
        for (unsigned i = 0; i < t.count; ++i) t.data.get()[i] += 1.0f;
    }
};

// Owns the instance, which inputBlob receives only as a weak_ptr. Members are destroyed in reverse
// order, so x and y go before it.
struct Wired {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::shared_ptr<Blob> x, y;
    template <class L>
    void connect(L& layer, const Shape& shape) {
        // The layer is constructed before it is wired. y starts with neither shape nor type;
        // preparation has to supply both from the spec, which repeats the input shape.
        layer.construct("probe", 1, instance);
        x = inputBlob("x", shape, instance, std::vector<float>(shape.len(), 2.0f));
        y = std::make_shared<Blob>("y", instance);
        layer.inputs = {x};
        layer.outputs = {y};
        layer.specs = {LayerBase::BlobSpec(shape, pm::FLOAT)};
    }
};

TEST(LayerProtocol, InputsNotWrittenThisInferenceMakeTheLayerWaitWithoutRunning) {
    Wired w;
    CpuProbe layer;
    w.connect(layer, Shape({3}));
    // Takes back the commit made by inputBlob, while shape and data stay in place; the missing
    // update is the one thing that holds the layer back.
    w.x->resetUpdate();
    EXPECT_FALSE(layer.isReady());
    EXPECT_FALSE(layer.compute());
    EXPECT_TRUE(layer.calls.empty());
    EXPECT_FALSE(w.y->isUpdated());
    // Committing the same data again is enough. compute then prepares by itself, since prepare was
    // not called here, and validates before the kernel runs.
    w.x->commit();
    EXPECT_TRUE(layer.compute());
    EXPECT_TRUE(w.y->isUpdated());
    EXPECT_EQ(values(w.y->toTensor()), (std::vector<float>{3, 3, 3}));
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepare", "validate", "compute"}));
}

TEST(LayerProtocol, ReleasedOrUnsettledInputsAreNotReadyAndNeverThrow) {
    {
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        // Drops the data of an input that had been committed, so readiness must look at more than
        // the update mark.
        w.x->resetData();
        ASSERT_TRUE(w.x->isRemoved());
        EXPECT_FALSE(layer.isReady());
        EXPECT_FALSE(layer.compute());
        EXPECT_TRUE(layer.calls.empty());
    }
    {
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        // Here the data question must not be reached in a way that throws: an unsettled shape is a
        // normal waiting state and answers false.
        w.x->resetShape();
        EXPECT_NO_THROW(EXPECT_FALSE(layer.isReady()));
        EXPECT_FALSE(layer.isInputShapeReady());
        // Preparation declines and leaves the output unsettled.
        w.y->setShape(Shape({3}));
        // The output was given a stale shape above, so finding it unsettled shows that a declined
        // preparation clears it.
        EXPECT_FALSE(layer.prepare());
        EXPECT_TRUE(w.y->shapeIsUnsettled());
        EXPECT_TRUE(layer.calls.empty());
    }
}

TEST(LayerProtocol, EmptyInputsThrowFromReadinessUnlessTheLayerAcceptsThem) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepts empty blobs" : "refuses empty blobs");
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({2, 3}));
        layer.acceptEmpty = accept;
        // The empty blob is typed, shaped and committed, and input 0 is ordinary, so emptiness is
        // the only reason to refuse. {0, 3} has no elements.
        auto empty = std::make_shared<Blob>("e", w.instance);
        empty->setDatatype(pm::FLOAT);
        empty->setEmpty(Shape({0, 3}));
        empty->commit();
        layer.inputs.push_back(empty);
        if (accept) {
            EXPECT_TRUE(layer.isReady());
            EXPECT_TRUE(layer.isInputShapeReady());
        } else {
            // A try block instead of EXPECT_THROW, because the code and the detail text are
            // checked too. ADD_FAILURE is reached when nothing was thrown.
            try {
                layer.isReady();
                ADD_FAILURE() << "no error";
            } catch (const Util::Exceptions::TovraInvalidState& e) {
                EXPECT_EQ(e.errorCode(), -7);
                EXPECT_STREQ(e.errorDetail(), "This layer is not support inference with empty blobs.");
            }
            // The shape check only answers no.
            EXPECT_FALSE(layer.isInputShapeReady());
            EXPECT_FALSE(layer.prepare());
            EXPECT_TRUE(w.y->shapeIsUnsettled());
        }
    }
}

TEST(LayerProtocol, PreparationAppliesEachSpecKindBeforeValidating) {
    struct Case {
        const char* what;
        LayerBase::BlobSpec spec;
        std::string shapeSeen;
        bool sequence;
        pm::OnnxTensorDataType type;
    };
    // Each kind of spec leaves a different trace: a plain shape, a sequence with its element
    // shapes, or an unsettled output of type UNDEFINED.
    const Case cases[] = {
        {"shape", LayerBase::BlobSpec(Shape({2, 5}), pm::INT64), Shape({2, 5}).toString(), false, pm::INT64},
        {"sequence", LayerBase::BlobSpec(std::vector<Shape>{Shape({1}), Shape({4})}, pm::FLOAT), "sequence", true,
         pm::FLOAT},
        {"undefined", LayerBase::BlobSpec::Undefined(), "unsettled", false, pm::UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        // A wrong shape and type are set beforehand, so the expected values cannot be leftovers
        // and the undefined spec must clear them.
        w.y->setShape(Shape({9}));
        w.y->setDatatype(pm::DOUBLE);
        layer.specs = {c.spec};
        ASSERT_TRUE(layer.prepare());
        EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepare", "validate"}));
        EXPECT_EQ(w.y->isSequence(), c.sequence);
        // This is the state recorded inside _validate, whereas the other checks look at the blob
        // after prepare has returned.
        EXPECT_EQ(layer.validatedShapes.back(), c.shapeSeen);
        if (c.sequence) {
            EXPECT_EQ(w.y->getSequenceElementShapes(), (std::vector<Shape>{Shape({1}), Shape({4})}));
        }
        EXPECT_EQ(w.y->getDatatype(), c.type);
    }
    // A declining _prepare resets the outputs and skips the specs.
    Wired w;
    CpuProbe layer;
    w.connect(layer, Shape({3}));
    layer.prepared = false;
    w.y->setShape(Shape({3}));
    EXPECT_FALSE(layer.prepare());
    EXPECT_TRUE(w.y->shapeIsUnsettled());
    // Neither the specs nor _validate are reached once _prepare returns false.
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepare"}));
}

TEST(LayerProtocol, SpecCountOtherThanTheOutputCountFailsWithTheLayerName) {
    // One count below and one above the single output, so both directions of mismatch are covered.
    for (size_t count : {0u, 2u}) {
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        layer.specs.assign(count, LayerBase::BlobSpec(Shape({3}), pm::FLOAT));
        try {
            layer.prepare();
            ADD_FAILURE() << count << " specs accepted";
        } catch (const Util::Exceptions::TovraLayerInitializeFailed& e) {
            EXPECT_EQ(e.errorCode(), -10);
            EXPECT_STREQ(e.errorDetail(), "Unexpected output num inside the layer probe");
        }
        // The count is checked after _prepare and before validation, so the failing call leaves
        // just this one record.
        EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepare"}));
    }
}

TEST(LayerProtocol, InPlaceRunsOnlyWhenEveryPairSharesItsStorage) {
    {
        Wired w;
        InPlaceCpuProbe layer;
        w.connect(layer, Shape({3}));
        layer.offerInPlace = true;
        // Offered but not shared: the ordinary computation.
        ASSERT_TRUE(layer.compute());
        EXPECT_EQ(layer.calls.back(), "compute");
        // The input still holds 2, which shows that the result went to storage of its own.
        EXPECT_EQ(values(w.x->toTensor()), (std::vector<float>{2, 2, 2}));
    }
    {
        Wired w;
        InPlaceCpuProbe layer;
        w.connect(layer, Shape({3}));
        layer.offerInPlace = true;
        // Makes y use the storage of x. It has to happen before compute, which chooses between the
        // two kernels.
        core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*w.y, *w.x);
        ASSERT_TRUE(Blob::isReuse(w.x, w.y));
        ASSERT_TRUE(layer.compute());
        EXPECT_EQ(layer.calls.back(), "reuse");
        EXPECT_EQ(values(w.y->toTensor()), (std::vector<float>{3, 3, 3}));
    }
    {
        // The base itself refuses to run in place.
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        layer.offerInPlace = true;
        core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*w.y, *w.x);
        // The message begins with the layer type, Probe, not with the name probe given to
        // construct.
        try {
            layer.compute();
            ADD_FAILURE() << "no error";
        } catch (const Util::Exceptions::TovraUnsupportOperation& e) {
            EXPECT_EQ(e.errorCode(), -128);
            EXPECT_STREQ(e.errorDetail(), "Probe: reuse input inplace inference is not support ");
        }
        // A throwing kernel must not leave its output marked as written.
        EXPECT_FALSE(w.y->isUpdated());
    }
}

TEST(LayerProtocol, ConstantFoldingRunsOnceOnTheCpuAndMarksTheOutputs) {
    {
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        // Constness is tested before the mode is switched, so not even forceCpu is recorded.
        EXPECT_FALSE(layer.constantCompute());  // x is not constant
        EXPECT_TRUE(layer.calls.empty());
        EXPECT_FALSE(w.y->isConstant());
    }
    {
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        w.x->setConstantMode();
        layer.inputs.push_back(nullptr);  // absent inputs do not count
        ASSERT_TRUE(layer.constantCompute());
        // The mode switch brackets the run: CPU first, then the ordinary cycle of prepare,
        // validate and compute, then back to accelerator mode and the release of temporary data.
        EXPECT_EQ(layer.calls, (std::vector<std::string>{"forceCpu", "prepare", "validate", "compute", "resetDnn",
                                                         "resetTemporary"}));
        EXPECT_TRUE(w.y->isConstant());
        // The cast picks const access, since y has become a constant and is only read here.
        EXPECT_EQ(values(static_cast<const Blob&>(*w.y).toTensor()), (std::vector<float>{3, 3, 3}));
    }
    {
        // A run that cannot happen leaves the outputs as they were.
        Wired w;
        CpuProbe layer;
        w.connect(layer, Shape({3}));
        w.x->setConstantMode();
        // x is constant but no longer marked as written, so the run is refused after the switch to
        // the CPU. resetDnn must still be called, or the layer would remain on the CPU;
        // resetTemporary is not.
        w.x->resetUpdate();
        EXPECT_FALSE(layer.constantCompute());
        EXPECT_EQ(layer.calls, (std::vector<std::string>{"forceCpu", "resetDnn"}));
        EXPECT_FALSE(w.y->isConstant());
    }
}

TEST(LayerProtocol, ToStringListsInputsOutputsAndTheDevice) {
    Wired w;
    CpuProbe layer;
    w.connect(layer, Shape({3}));
    auto second = inputBlob("w", Shape({3}), w.instance);
    layer.inputs = {w.x, nullptr, second};
    auto z = std::make_shared<Blob>("z", w.instance);
    layer.outputs = {w.y, z};
    // Inputs are each followed by a comma and a space, which is why two spaces stand before the
    // arrow. The type name depends on the compiler, so the expected text asks typeid as well.
    EXPECT_EQ(layer.toString(), std::string(typeid(layer).name()) + ": x, (null), w,  => y, z, CPU");
}

// ------------------------------------------------------------ accelerator

// Holds the first `allowed` blobs it is asked about, then refuses; refuses
// blobs of the listed lengths always.
class ChoosyModule : public FakeDnnModule {
public:
    std::vector<unsigned> refusedLengths;
    int allowed = 1000;
    // Counts questions whatever the answer, so a test can tell a remembered choice from a repeated
    // question.
    int asked = 0;
    bool isAllocatable(_DnnShape shape, bool) override {
        ++asked;
        // The counter drops with each question, including those refused for their length. With
        // allowed = 1 the first question passes this test and the second is refused.
        if (allowed-- <= 0) return false;
        return std::find(refusedLengths.begin(), refusedLengths.end(), shape.len) == refusedLengths.end();
    }
};

// Has a CPU and an accelerator version of each hook, recorded under different names, so calls
// shows which side ran and where a fall-back happened.
class DnnProbe : public Probe<core::DNNLayerBase> {
public:
    // Can be changed between preparation and computation to play a module that loses support for
    // the layer.
    bool available = true;
    std::function<void()> onDnn;  // may throw
    bool isDnnLayerAvailable() override { return available; }
    std::string _getLayerType() const override { return "Probe"; }
    bool _prepareCpu() override {
        calls.push_back("prepareCpu");
        return true;
    }
    bool _prepareDnn() override {
        calls.push_back("prepareDnn");
        return true;
    }
    // Records the release and lets the base do the real one.
    void _releaseDnn() override {
        calls.push_back("releaseDnn");
        DNNLayerBase::_releaseDnn();
    }
    void _computeCpu() override { addOne("cpu"); }
    // Writes no output, so values can be checked only where the CPU kernel ran. onDnn is where a
    // test makes the accelerator fail.
    void _computeDnn() override {
        calls.push_back("dnn");
        if (onDnn) onDnn();
    }
    void _reuseInputComputeCpu() override {
        calls.push_back("reuseCpu");
        Tensor& t = outputs[0]->toTensor();
        for (unsigned i = 0; i < t.count; ++i) t.data.get()[i] += 1.0f;
    }
    void _reuseInputComputeDnn() override {
        calls.push_back("reuseDnn");
        if (onDnn) onDnn();
    }
};

// module must be declared before instance, because members are initialised in that order and the
// instance is made from it. The test shares the module with the instance and can change its
// answers while the layer is in use.
struct DnnWired {
    std::shared_ptr<ChoosyModule> module = std::make_shared<ChoosyModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    std::shared_ptr<Blob> x, y;
    void connect(DnnProbe& layer, const Shape& shape) {
        layer.construct("probe", 1, instance);
        x = inputBlob("x", shape, instance, std::vector<float>(shape.len(), 2.0f));
        y = std::make_shared<Blob>("y", instance);
        layer.inputs = {x};
        layer.outputs = {y};
        layer.specs = {LayerBase::BlobSpec(shape, pm::FLOAT)};
    }
};

TEST(DnnLayerProtocol, WithoutAModuleTheLayerRunsOnTheCpuWithoutALog) {
    Wired w;
    DnnProbe layer;
    layer.construct("probe", 1, w.instance);
    layer.inputs = {inputBlob("x", Shape({2}), w.instance)};
    layer.outputs = {std::make_shared<Blob>("y", w.instance)};
    layer.specs = {LayerBase::BlobSpec(Shape({2}), pm::FLOAT)};
    // A layer starts in accelerator mode even without a module; the first compute moves it to the
    // CPU. The type name loses its _DNN suffix with the mode.
    EXPECT_TRUE(layer.isDnnMode());
    EXPECT_EQ(layer.getLayerType(), "Probe_DNN");
    ASSERT_TRUE(layer.compute());
    EXPECT_FALSE(layer.isDnnMode());
    EXPECT_EQ(layer.getLayerType(), "Probe");
    EXPECT_EQ(layer.log, "");
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepareCpu", "validate", "cpu"}));
}

TEST(DnnLayerProtocol, InputsAreOfferedToTheModuleAndARefusalLogsTheFallback) {
    DnnWired w;
    DnnProbe layer;
    w.connect(layer, Shape({3}));
    // A second input of 5 values that the module refuses, and an empty one
    // that a layer accepting empty blobs never offers.
    auto refused = inputBlob("r", Shape({5}), w.instance);
    auto empty = std::make_shared<Blob>("e", w.instance);
    empty->setDatatype(pm::FLOAT);
    empty->setEmpty(Shape({0}));
    empty->commit();
    // Two ordinary inputs with an empty one and a null between them. The module is asked about x
    // and r alone, so asked is 2.
    layer.inputs = {w.x, empty, nullptr, refused};
    layer.acceptEmpty = true;
    w.module->refusedLengths = {5};
    ASSERT_TRUE(layer.prepare());
    EXPECT_EQ(w.module->asked, 2);  // x and r
    EXPECT_EQ(layer.log, "cpu fallback:cannot alloc input blob.");
    EXPECT_FALSE(layer.isDnnMode());
    // The refusal comes before _prepareDnn, so there is no accelerator preparation to release.
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepareCpu", "validate"}));
    // The choice stays on the CPU without asking the module again.
    w.module->refusedLengths.clear();
    ASSERT_TRUE(layer.compute());
    EXPECT_EQ(w.module->asked, 2);
    EXPECT_EQ(layer.calls.back(), "cpu");

    // An unsettled input while on the accelerator: no preparation at all.
    DnnWired u;
    DnnProbe waiting;
    u.connect(waiting, Shape({3}));
    u.x->resetShape();
    // _prepare is called directly, without the shape check that prepare does first. It must
    // decline and leave the mode alone, since a missing shape is no reason to give up the
    // accelerator.
    EXPECT_FALSE(waiting._prepare());
    EXPECT_TRUE(waiting.calls.empty());
    EXPECT_TRUE(waiting.isDnnMode());
}

TEST(DnnLayerProtocol, UnsupportedLayerFallsBackAtPreparation) {
    DnnWired w;
    DnnProbe layer;
    w.connect(layer, Shape({3}));
    layer.available = false;
    ASSERT_TRUE(layer.compute());
    EXPECT_EQ(layer.log, "cpu fallback:current dnn module is not support this layer.");
    // Unlike a refused input, missing support is noticed after _prepareDnn was called. The CPU
    // preparation follows within the same prepare, so validation runs once.
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"prepareDnn", "prepareCpu", "validate", "cpu"}));
    EXPECT_EQ(values(w.y->toTensor()), (std::vector<float>{3, 3, 3}));
}

TEST(DnnLayerProtocol, AcceleratorErrorsFallBackToTheCpuOthersPropagate) {
    struct Case {
        const char* what;
        std::function<void(DnnWired&, DnnProbe&)> arrange;
        std::string log;
        std::vector<std::string> calls;
    };
    // In both cases the failure comes during compute, after validation: the accelerator side is
    // released, the CPU side prepared and the kernel run, without validating again. In the second,
    // the single allowed question goes to the input, so the output is refused before the
    // accelerator kernel starts.
    const std::vector<Case> cases = {
        {"module error in the kernel",
         [](DnnWired&, DnnProbe& l) { l.onDnn = [] { throw Util::Exceptions::TovraDnnError("fake: kernel failed"); }; },
         "cpu fallback:fake: kernel failed",
         {"prepareDnn", "validate", "dnn", "releaseDnn", "prepareCpu", "cpu"}},
        // The input at preparation, then not the output.
        {"output the module cannot hold", [](DnnWired& w, DnnProbe&) { w.module->allowed = 1; },
         "cpu fallback:Cannot alloc output buffer. DNN Layer:Probe_DNN",
         {"prepareDnn", "validate", "releaseDnn", "prepareCpu", "cpu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnnWired w;
        DnnProbe layer;
        w.connect(layer, Shape({3}));
        // The trouble is arranged after connect, which sets up the module and the blobs, and
        // before compute, which meets it.
        c.arrange(w, layer);
        ASSERT_TRUE(layer.compute());
        EXPECT_EQ(layer.log, c.log);
        EXPECT_FALSE(layer.isDnnMode());
        EXPECT_EQ(layer.getLayerType(), "Probe");
        EXPECT_EQ(layer.calls, c.calls);
        // The accelerator probe writes nothing, so 3 proves that the CPU kernel produced the
        // result in the same call.
        EXPECT_EQ(values(w.y->toTensor()), (std::vector<float>{3, 3, 3}));
    }
    // Failures outside the accelerator family leave the layer as it is.
    DnnWired w;
    DnnProbe layer;
    w.connect(layer, Shape({3}));
    // An invalid argument would fail on the CPU as well, so it must reach the caller without a
    // change of mode, a log entry or a written output.
    layer.onDnn = [] { throw Util::Exceptions::TovraInvalidArgment("bad"); };
    EXPECT_THROW(layer.compute(), Util::Exceptions::TovraInvalidArgment);
    EXPECT_TRUE(layer.isDnnMode());
    EXPECT_EQ(layer.log, "");
    EXPECT_FALSE(w.y->isUpdated());
}

TEST(DnnLayerProtocol, InPlaceFallsBackToTheCpuOnAnAcceleratorError) {
    struct Case {
        const char* what;
        bool available;
        bool fails;
        std::string log;
        std::vector<std::string> calls;
    };
    // Same storage and same support in both cases; only the failing kernel differs. The fall-back
    // must stay in place, so it ends in reuseCpu and not in cpu.
    const Case cases[] = {
        {"accelerator", true, false, "", {"prepareDnn", "validate", "reuseDnn"}},
        {"module error", true, true, "cpu fallback:fake: in place failed",
         {"prepareDnn", "validate", "reuseDnn", "releaseDnn", "prepareCpu", "reuseCpu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnnWired w;
        DnnProbe layer;
        w.connect(layer, Shape({3}));
        layer.offerInPlace = true;
        layer.available = c.available;
        if (c.fails) layer.onDnn = [] { throw Util::Exceptions::TovraDnnError("fake: in place failed"); };
        core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*w.y, *w.x);
        ASSERT_TRUE(layer.compute());
        EXPECT_EQ(layer.log, c.log);
        EXPECT_EQ(layer.isDnnMode(), !c.fails);
        EXPECT_EQ(layer.calls, c.calls);
        // Checked on the CPU path alone, since the accelerator probe writes no values. The 3 also
        // shows that the shared input was changed exactly once.
        if (c.fails) {
            EXPECT_EQ(values(w.y->toTensor()), (std::vector<float>{3, 3, 3}));
        }
    }
    // A module that lost support for the layer after preparation runs the
    // in-place CPU kernel and says why.
    DnnWired w;
    DnnProbe layer;
    w.connect(layer, Shape({3}));
    layer.offerInPlace = true;
    core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*w.y, *w.x);
    ASSERT_TRUE(layer.prepare());
    // Support is withdrawn after a successful preparation, and the kernel is called directly so
    // that no second preparation can notice it first.
    layer.available = false;
    layer._reuseInputCompute();
    EXPECT_EQ(layer.log, "cpu fallback:current dnn module is not support this layer.");
    EXPECT_FALSE(layer.isDnnMode());
    EXPECT_EQ(layer.calls.back(), "reuseCpu");
}

TEST(DnnLayerProtocol, HandleCacheFollowsTheLifeOfItsMemories) {
    DnnWired w;
    DnnProbe layer;
    w.connect(layer, Shape({3}));
    // The module owns the memories and hands out weak references, so destroyMemory makes them
    // expire for the layer too.
    auto memory = [&] { return w.module->createMemory(Shape({3}).toDnnShape()); };
    auto handle = std::make_shared<FakeHandle>();
    auto a = memory(), b = memory(), gone = memory(), other = memory();
    w.module->destroyMemory(gone);
    ASSERT_TRUE(gone.expired());

    // Memories already freed are not recorded.
    layer.setDnnHandle(handle, core::DNNLayerBase::MemoryList{a, gone, b});
    ASSERT_EQ(layer.dnnHandleMemories.size(), 2u);
    // A handle is available when each live memory in the question was recorded with it. Expired
    // ones in the question are skipped, so {b, gone} counts as {b}.
    EXPECT_TRUE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{a, b}));
    EXPECT_TRUE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{b, gone}));  // expired ones are ignored
    // A live memory the handle was not made for: no, but the handle stays.
    EXPECT_FALSE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{a, other}));
    EXPECT_EQ(w.module->counters.destroyHandle, 0);
    EXPECT_FALSE(layer.getDnnHandle().expired());
    // A recorded memory freed by the module: no, and the handle is released.
    w.module->destroyMemory(b);
    // The question names only a, which is still alive, but the freed b makes the handle unusable.
    // It is given back to the module, and the record is cleared with it.
    EXPECT_FALSE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{a}));
    EXPECT_EQ(w.module->counters.destroyHandle, 1);
    EXPECT_TRUE(layer.getDnnHandle().expired());
    EXPECT_TRUE(layer.dnnHandleMemories.empty());

    // A handle that expired on its own is not given back to the module and
    // its memories stay recorded until the next handle.
    auto second = std::make_shared<FakeHandle>();
    layer.setDnnHandle(second, core::DNNLayerBase::MemoryList{a});
    // Drops the last owner, so the layer is left with an expired handle and releaseDnnHandle has
    // nothing to return: the count stays at 1.
    second.reset();
    layer.releaseDnnHandle();
    EXPECT_EQ(w.module->counters.destroyHandle, 1);
    EXPECT_EQ(layer.dnnHandleMemories.size(), 1u);
    EXPECT_FALSE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{a}));

    // The next handle records its own memories only.
    layer.setDnnHandle(handle, core::DNNLayerBase::MemoryList{other});
    EXPECT_EQ(layer.dnnHandleMemories.size(), 1u);
    EXPECT_TRUE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{other}));
    EXPECT_FALSE(layer.isDnnHandleAvailable(core::DNNLayerBase::MemoryList{a, other}));

    // Moving to the CPU gives a live handle back once.
    layer.setAlwaysCpuMode(true);
    EXPECT_EQ(w.module->counters.destroyHandle, 2);
    EXPECT_TRUE(layer.getDnnHandle().expired());
    layer.resetDnnMode();
    EXPECT_FALSE(layer.isDnnMode());  // pinned
}

}  // namespace
}  // namespace test
}  // namespace tovra
