// Activation layers on an accelerator module: which Clip and PRelu layouts
// and data types go to the module, and when argument records and handles are
// rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Activation::createOnnxBuilder;
using TensorUtil::Shape;

// The fake module, also running PRelu (slope repeated from the right) and
// Clip (first element of each bound) on its host memories.
class BoundActivationModule : public FakeDnnModule {
public:
    explicit BoundActivationModule(bool fp16 = false) : FakeDnnModule(fp16) {}

    bool canExecuteActivation(Spec out, Spec in, ArgsRef args) override {
        return kindOf(args) != 0 || FakeDnnModule::canExecuteActivation(out, in, args);
    }
    HandleRef createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef args) override {
        if (kindOf(args) == 0)
            return FakeDnnModule::createActivationHandle(dst, src, args);
        ++counters.createHandle;
        if (kindOf(args) == ParameterizedReluArgs::TYPE)
            ++preluHandles;
        auto h = std::make_shared<FakeHandle>();
        h->dst = std::static_pointer_cast<FakeMemory>(dst.lock());
        h->src = std::static_pointer_cast<FakeMemory>(src.lock());
        h->args = args.lock();
        own.push_back(h);
        return h;
    }
    void destroyHandle(HandleRef handle) override {
        auto h = std::static_pointer_cast<FakeHandle>(handle.lock());
        own.erase(std::remove(own.begin(), own.end(), h), own.end());
        FakeDnnModule::destroyHandle(handle);
    }
    void activation(HandleRef handle, MemoryRef dst, MemoryRef src) override {
        auto h = std::static_pointer_cast<FakeHandle>(handle.lock());
        if (!h || kindOf(h->args) == 0)
            return FakeDnnModule::activation(handle, dst, src);
        ++counters.activation;
        std::vector<float> v = read(src.expired() ? dst : src);
        if (auto prelu = ParameterizedReluArgs::fromArgsPtr(h->args)) {
            const std::vector<float> s = read(prelu->slope);
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = v[i] < 0 ? v[i] * s[i % s.size()] : v[i];
        } else if (auto clip = ClipArgs::fromArgsPtr(h->args)) {
            const float lo = read(clip->min)[0], hi = read(clip->max)[0];
            for (float& x : v)
                x = std::min(std::max(x, lo), hi);
        }
        loadMemory(dst, v.data(), static_cast<unsigned>(v.size()));
    }
    ~BoundActivationModule() override { own.clear(); }

    int preluHandles = 0;

private:
    static int kindOf(ArgsRef args) {
        auto a = args.lock();
        if (a && (a->getType() == ParameterizedReluArgs::TYPE || a->getType() == ClipArgs::TYPE))
            return a->getType();
        return 0;
    }
    std::vector<std::shared_ptr<FakeHandle>> own;
};

TEST(ActivationAccelerator, PReluLayoutsTheModuleIsGiven) {
    struct Layout {
        std::vector<unsigned> x, slope;
        bool onModule;
    };
    const std::vector<Layout> layouts = {
        {{2, 3, 4, 5}, {3, 1, 1}, true},
        {{2, 1, 3, 4, 5}, {3, 1, 1}, true},         // leading products 2 and 1
        {{2, 1, 3, 4, 5}, {2, 1, 3, 4, 5}, true},   // equal leading products
        {{2, 3, 4, 5, 6}, {3, 1, 1, 1}, false},     // 6 against 3
    };
    for (const Layout& l : layouts) {
        auto module = std::make_shared<BoundActivationModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        const Shape xs(l.x), ss(l.slope);
        std::vector<float> s(ss.len(), 0.5f);
        OneNode one("PRelu", {"x", "s"}, {"y"});
        BuiltGraph g(instance, *createOnnxBuilder("PRelu", one.node, 13), xs, {{"s", makeTensor(ss, s, instance)}});
        std::vector<float> x(xs.len());
        for (unsigned i = 0; i < x.size(); ++i)
            x[i] = float(int(i % 5u) - 2);
        const std::vector<float> y = g.run(xs, x);
        EXPECT_EQ(g.layer->isDnnMode(), l.onModule) << xs.toString();
        EXPECT_EQ(module->counters.activation, l.onModule ? 1 : 0) << xs.toString();
        if (!l.onModule) {
            EXPECT_EQ(g.layer->log, "cpu fallback:current dnn module is not support this layer.");
        }
        for (unsigned i = 0; i < x.size(); ++i)
            ASSERT_EQ(y[i], x[i] < 0 ? x[i] * 0.5f : x[i]) << xs.toString();
    }
}

TEST(ActivationAccelerator, ComputedSlopeGetsANewRecordAndHandleOnEveryRun) {
    for (bool computed : {false, true}) {
        auto module = std::make_shared<BoundActivationModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        // PRelu sits between two Relu layers, so its input and output memories
        // stay the same between runs (graph inputs and outputs may move).
        OneNode first("Relu", {"x"}, {"a"});
        OneNode slope("Relu", {"t"}, {"s"});
        OneNode prelu("PRelu", {"a", computed ? "s" : "c"}, {"p"});
        OneNode last("Relu", {"p"}, {"y"});
        std::vector<const TestNode*> nodes = {&first.node};
        std::vector<std::pair<std::string, Shape>> in = {{"x", Shape({2, 3})}};
        if (computed) {
            nodes.push_back(&slope.node);
            in.push_back({"t", Shape({3})});
        }
        nodes.push_back(&prelu.node);
        nodes.push_back(&last.node);
        NodeGraph g(instance, in, {{"c", makeTensor(Shape({3}), {0.5f, 1.0f, 2.0f}, instance)}}, nodes, 13);
        for (int run = 0; run < 3; ++run) {
            std::vector<Tensor> tensors = {makeTensor(Shape({2, 3}), {-2, -2, -2, 4, 4, 4}, instance)};
            if (computed)
                tensors.push_back(makeTensor(Shape({3}), {0.5f, 1.0f, 2.0f}, instance));
            EXPECT_EQ(g.run(tensors), (std::vector<float>{0, 0, 0, 4, 4, 4})) << computed;
        }
        EXPECT_TRUE(g.layers[nodes.size() - 2]->isDnnMode());
        EXPECT_EQ(module->preluHandles, computed ? 3 : 1);
        // Each rebuild hands the old handle and record back first.
        EXPECT_EQ(module->counters.createHandle - module->counters.destroyHandle, int(nodes.size()));
        EXPECT_EQ(module->records().size(), nodes.size());
    }
}

// A chain of four activations on the module in each memory mode: the
// handles made at every inference. Releasing intermediates frees their
// memories, so their readers and writers need new handles each time; the
// reuse plan releases them in its two recording inferences and moves them to
// its buffers in the third, and keeps them from then on, with the release
// rule on as well. Old handles are
// always handed back, and every inference computes the right values.
TEST(ActivationAccelerator, HandlesAreRebuiltOnlyWhenTheirMemoriesChange) {
    struct Mode {
        const char* name;
        bool release, reuse, inPlace;
        std::vector<int> newHandles;
    };
    const Mode modes[] = {
        {"plain", false, false, false, {4, 0, 0, 0, 0}},
        {"release", true, false, false, {4, 4, 4, 4, 4}},
        {"reuse_in_place", false, true, true, {4, 4, 4, 0, 0}},
        // Released and reused, on a module that computes nothing in place:
        // once the plan is applied its blobs keep their slots' buffers, so
        // their handles stay.
        {"release_and_reuse", true, true, false, {4, 4, 4, 0, 0}},
    };
    const Shape xs({2, 3});
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        auto module = std::make_shared<FakeDnnModule>();
        std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
        OneNode relu("Relu", {"x"}, {"a"});
        OneNode sigmoid("Sigmoid", {"a"}, {"b"});
        OneNode leaky("LeakyRelu", {"b"}, {"c"});
        leaky.node.addAttribute("alpha", 0.25f);
        OneNode last("Sigmoid", {"c"}, {"y"});
        auto parameter = core::GraphParameter::create();
        parameter->releaseIntermediateBlobs = mode.release;
        parameter->reuseIntermediateBuffers = mode.reuse;
        parameter->inPlace = mode.inPlace;
        NodeGraph g(instance, {{"x", xs}}, {}, {&relu.node, &sigmoid.node, &leaky.node, &last.node}, 13, parameter);
        std::vector<int> made;
        for (int run = 0; run < int(mode.newHandles.size()); ++run) {
            std::vector<float> x(xs.len());
            for (unsigned i = 0; i < x.size(); ++i)
                x[i] = 0.75f * float(int(i) - 2) + float(run);
            const int before = module->counters.createHandle;
            g.graph->setInput(0, makeTensor(xs, x, instance));
            g.graph->infer();
            // Read back without moving the output off the module.
            const float* y = g.graph->getOutputBuffer(0, nullptr);
            made.push_back(module->counters.createHandle - before);
            EXPECT_EQ(module->counters.createHandle - module->counters.destroyHandle, 4) << "run " << run;
            for (unsigned i = 0; i < x.size(); ++i) {
                const double a = std::max(0.0, double(x[i]));
                const double b = 1.0 / (1.0 + std::exp(-a));
                const double c = b < 0 ? 0.25 * b : b;
                ASSERT_NEAR(y[i], 1.0 / (1.0 + std::exp(-c)), 1e-6) << "run " << run << " at " << i;
            }
        }
        EXPECT_EQ(made, mode.newHandles);
        for (const auto& layer : g.layers)
            EXPECT_TRUE(layer->isDnnMode()) << layer->getName();
    }
}

TEST(ActivationAccelerator, ClipWithIntegerDataStaysOnTheCpuOfAHalfPrecisionModule) {
    for (bool fp16 : {false, true})
        for (auto type : {Util::Protobufmodel::FLOAT, Util::Protobufmodel::INT32, Util::Protobufmodel::INT64}) {
            auto module = std::make_shared<BoundActivationModule>(fp16);
            std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
            OneNode one("Clip", {"x", "lo", "hi"}, {"y"});
            auto builder = createOnnxBuilder("Clip", one.node, 13);
            GraphMaker maker;
            maker.instance = instance;
            maker.input("x", Shape({4}));
            maker.blob("x")->setDatatype(type);
            maker.weight("lo", Shape({1}), {-1});
            maker.weight("hi", Shape({1}), {2});
            maker.blob("y");
            maker.output("y");
            auto layer = builder->create(maker.blobs, instance);
            maker.layers.push_back({"y", {"x", "lo", "hi"}, {"y"}, layer});
            auto graph = maker.build();
            graph->setInput(0, makeTensor(Shape({4}), {-5, 0, 1, 7}, instance));
            graph->infer();
            const bool cpu = fp16 && type != Util::Protobufmodel::FLOAT;
            EXPECT_EQ(layer->isDnnMode(), !cpu) << fp16 << " " << type;
            EXPECT_EQ(values(maker.outputs[0]->toTensor()), (std::vector<float>{-1, 0, 1, 2})) << fp16 << " " << type;
        }
}

}  // namespace
}  // namespace test
}  // namespace tovra
