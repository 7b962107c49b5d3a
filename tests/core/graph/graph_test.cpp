#include <gtest/gtest.h>

#include <cstring>

#include "test_graph.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;
using Names = std::vector<std::string>;

TEST(LayerManagerSort, OrdersFromTheConnectionsAlone) {
    auto instance = TovraInstance::create();
    struct Case {
        const char* what;
        Names listed;
        bool inPlace;
        Names expected;
    };
    // A reads x writes a; B reads a writes b; C reads a writes c (B may
    // overwrite a in place).
    const Case cases[] = {
        {"listed A B C", {"A", "B", "C"}, false, {"A", "B", "C"}},
        {"listed C B A", {"C", "B", "A"}, false, {"A", "C", "B"}},
        {"in place", {"A", "B", "C"}, true, {"A", "C", "B"}},
    };
    for (const Case& c : cases) {
        GraphMaker g{instance};
        std::map<std::string, LayerDef> defs = {
            {"A", {"A", {"x"}, {"a"}, std::make_shared<AddLayer>(0)}},
            {"B", {"B", {"a"}, {"b"}, std::make_shared<AddLayer>(0, true)}},
            {"C", {"C", {"a"}, {"c"}, std::make_shared<AddLayer>(0)}},
        };
        for (const auto& name : c.listed)
            g.add(name, defs[name].inputs, defs[name].outputs, defs[name].layer);
        auto manager = g.layerManager();
        manager.sort({}, false, c.inPlace);
        EXPECT_EQ(order(manager), c.expected) << c.what;
    }
}

// With grouping, the walk stays with producers of the same placement, so
// accelerator layers run next to each other.
TEST(LayerManagerSort, GroupingKeepsPlacementsTogether) {
    auto instance = TovraInstance::create();
    for (bool grouping : {false, true}) {
        GraphMaker g{instance};
        auto p = g.add("P", {"x"}, {"p"}, std::make_shared<AddLayer>(0));
        g.add("Q", {"x"}, {"q"}, std::make_shared<AddLayer>(0));
        auto r = g.add("R", {"p", "q"}, {"y"}, std::make_shared<AddLayer>(0));
        p->dnnMode = r->dnnMode = true;
        auto manager = g.layerManager();
        manager.sort({}, grouping, false);
        EXPECT_EQ(order(manager), grouping ? (Names{"Q", "P", "R"}) : (Names{"P", "Q", "R"}));
    }
}

TEST(LayerManagerSort, DiamondAndSharedOutputs) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.add("D", {"b", "c"}, {"y", "z"}, std::make_shared<AddLayer>(0));  // two unconsumed outputs
    g.add("B", {"a"}, {"b"}, std::make_shared<AddLayer>(0));
    g.add("C", {"a"}, {"c"}, std::make_shared<AddLayer>(0));
    g.add("A", {"x"}, {"a"}, std::make_shared<AddLayer>(0));
    auto manager = g.layerManager();
    manager.sort({}, false, false);
    Names result = order(manager);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result.front(), "A");
    EXPECT_EQ(result.back(), "D");
    EXPECT_TRUE(manager.getTargetList({}).size() == 4u);
    EXPECT_TRUE(manager.getTargetList({manager.begin(), manager.end()}).empty());
}

// A consumer without outputs must not leave its producer waiting forever:
// both are ordered and run.
TEST(LayerManagerSort, LayerWithoutOutputsIsOrdered) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.add("A", {"x"}, {"a"}, std::make_shared<AddLayer>(0));
    g.add("S", {"a"}, {}, std::make_shared<SilenceLayer>());
    g.add("B", {"a"}, {"b"}, std::make_shared<AddLayer>(0));
    auto manager = g.layerManager();
    manager.sort({}, false, false);
    Names result = order(manager);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result.front(), "A");
}

TEST(LayerManagerSort, CycleIsRefused) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.add("A", {"x", "c"}, {"a"}, std::make_shared<AddLayer>(0));
    g.add("B", {"a"}, {"b"}, std::make_shared<AddLayer>(0));
    g.add("C", {"b"}, {"c", "y"}, std::make_shared<AddLayer>(0));
    auto manager = g.layerManager();
    try {
        manager.sort({}, false, false);
        ADD_FAILURE() << "cycle accepted";
    } catch (const Util::Exceptions::TovraLayerInitializeFailed& e) {
        EXPECT_EQ(e.errorCode(), -10);
    }
}

TEST(LayerManagerSort, MutualReservationsDoNotWaitForever) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    // P reads a (overwrites it) and b; Q reads b (overwrites it) and a.
    g.add("A", {"x"}, {"a", "b"}, std::make_shared<AddLayer>(0));
    g.add("P", {"a", "b"}, {"p"}, std::make_shared<AddLayer>(0, true));
    g.add("Q", {"b", "a"}, {"q"}, std::make_shared<AddLayer>(0, true));
    auto manager = g.layerManager();
    manager.sort({}, false, true);
    EXPECT_EQ(order(manager).size(), 3u);
}

// x -> L1(+1) -> h -> L2(+w) -> y, w a weight [10, 20].
struct Chain {
    explicit Chain(std::weak_ptr<TovraInstance> instance) : g{instance} {
        g.input("x", Shape({2}));
        g.weight("w", Shape({2}), {10, 20});
        g.output("y");
        l1 = g.add("L1", {"x"}, {"h"}, std::make_shared<AddLayer>(1));
        l2 = g.add("L2", {"h", "w"}, {"y"}, std::make_shared<AddLayer>(0));
    }
    GraphMaker g;
    std::shared_ptr<AddLayer> l1, l2;
};

TEST(Graph, InfersAndFoldsInputsThatWereNotFedAgain) {
    auto instance = TovraInstance::create();
    Chain chain(instance);
    auto graph = chain.g.build();
    graph->updateShape(true);
    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    graph->infer();
    unsigned bytes = 0;
    const float* y = graph->getOutputBuffer(0, &bytes);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(std::vector<float>(y, y + 2), (std::vector<float>{12, 23}));
    EXPECT_EQ(chain.l1->runs, 1);

    // Not fed again: everything that depends only on x folds once.
    graph->infer();
    graph->infer();
    EXPECT_EQ(chain.l1->runs, 2);
    EXPECT_EQ(chain.l2->runs, 2);
    y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 2), (std::vector<float>{12, 23}));

    // Fed again: the layers run again with the new value.
    graph->setInput(0, makeTensor(Shape({2}), {5, 5}, instance));
    graph->infer();
    EXPECT_EQ(chain.l1->runs, 3);
    y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 2), (std::vector<float>{16, 26}));
    EXPECT_EQ(graph->getInferCount(), 4);
}

TEST(Graph, InputChecksAndErrors) {
    auto instance = TovraInstance::create();
    Chain chain(instance);
    auto graph = chain.g.build();
    graph->updateShape(true);
    EXPECT_EQ(errorText([&] { graph->infer(); }), "Input is not set.");
    EXPECT_EQ(errorText([&] { graph->setInput(0, makeTensor(Shape({3}), {1, 2, 3}, instance)); }),
              "Unexpected tensor shape.");
    EXPECT_EQ(errorText([&] { graph->setInputShape(0, Shape::empty()); }), "shape argument is invalid.");
    EXPECT_EQ(errorText([&] { graph->findBlobNameByIndex(99); }), "Blob index not found: 99");
    EXPECT_EQ(errorText([&] { graph->getInputShape(5); }), "Input index is out of range.");
    EXPECT_EQ(graph->findBlobNameByIndex(graph->findBlobIndexByName("w")), "w");
    std::vector<float> raw = {3, 4};
    graph->setInput(0, raw.data(), 8);
    graph->infer();
    float out[2] = {0, 0};
    graph->getBlobData(out, 8, graph->getBlobIndexByOutputIndex(0));
    EXPECT_EQ(out[1], 25.0f);
    EXPECT_EQ(errorText([&] { graph->getBlobData(out, 4, graph->getBlobIndexByOutputIndex(0)); }),
              "Unexpected data length.");
}

// Raw input bytes land whole and alone: the copy is shared over the pool from
// 64 KiB, in ranges of 64-byte lines, and the last range ends at the shorter
// of the bytes given and the input's size.
TEST(Graph, RawInputBytesArriveWholeOnEveryThreadCount) {
    struct Case {
        unsigned floats;
        unsigned bytes;
    };
    const Case cases[] = {
        {16384, 65536}, {16384, 65535}, {16384, 65538}, {16400, 65600}, {150528, 602112},
        {150528, 602112 - 61}, {150528, 602112 + 4}, {150529, 602116}, {5, 20},
    };
    for (int threads : {1, 8}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        for (const Case& c : cases) {
            GraphMaker g{instance};
            g.input("x", Shape({c.floats}));
            g.output("y");
            g.add("A", {"x"}, {"y"}, std::make_shared<AddLayer>(0));
            auto graph = g.build();
            graph->updateShape(true);
            std::vector<uint8_t> raw(c.bytes);
            for (size_t i = 0; i < raw.size(); ++i)
                raw[i] = uint8_t(i * 131 + 7);
            const unsigned size = c.floats * 4;
            unsigned bytes = 0;
            float* held = graph->getInputBuffer(0, &bytes);
            ASSERT_EQ(bytes, size);
            std::memset(held, 0x5A, size);
            graph->setInput(0, raw.data(), c.bytes);
            // Bytes past the given ones keep what the buffer held.
            std::vector<uint8_t> want(size, 0x5A);
            std::memcpy(want.data(), raw.data(), std::min(c.bytes, size));
            const uint8_t* first = reinterpret_cast<const uint8_t*>(held);
            const std::vector<uint8_t> got(first, first + size);
            EXPECT_EQ(got, want) << c.floats << " floats, " << c.bytes << " bytes on " << threads;
        }
    }
}

TEST(Graph, FailedLayerCarriesItsName) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2}));
    g.output("y");
    g.add("stuck", {"x"}, {"y"}, std::make_shared<RefusingLayer>());
    auto graph = g.build();
    graph->updateShape(true);
    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    try {
        graph->infer();
        ADD_FAILURE();
    } catch (const Util::Exceptions::TovraInvalidState& e) {
        EXPECT_EQ(std::string(e.what()), "Layer:stuck(Refuse) Error:Execute layer failed. layer:stuck");
        EXPECT_EQ(e.getLayerInfo(), "stuck(Refuse)");
    }
    EXPECT_EQ(graph->getInferCount(), 0);
}

// An Add that takes a given layer type (a residual block's projection when
// "Convolution") and refuses to run once told to.
class TypedAddLayer : public AddLayer {
public:
    TypedAddLayer(float bias, std::string type) : AddLayer(bias), type(std::move(type)) {}
    bool isReady() override { return !refuse && AddLayer::isReady(); }
    std::string getLayerType() const override { return type; }
    std::string type;
    bool refuse = false;
};

// x -> A -> e; e -> B1 -> B2 -> B3 -> g; e -> P -> p; J = g + p: P, listed
// after B3, runs before B1 while e is in the caches. A failure leaves what
// the listed order leaves: the layers listed before the failing one ran,
// those after it did not, whichever ran first.
struct ProjectionBlock {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::shared_ptr<TypedAddLayer> a, b1, b2, b3, p, j;
    std::unique_ptr<core::Graph> graph;
    explicit ProjectionBlock(int threads) {
        instance->getThreadPool().lock()->setThreadNum(threads);
        GraphMaker g{instance};
        g.input("x", Shape({3}));
        g.output("y");
        a = g.add("A", {"x"}, {"e"}, std::make_shared<TypedAddLayer>(1, "Add"));
        b1 = g.add("B1", {"e"}, {"f"}, std::make_shared<TypedAddLayer>(2, "Add"));
        b2 = g.add("B2", {"f"}, {"h"}, std::make_shared<TypedAddLayer>(4, "Add"));
        b3 = g.add("B3", {"h"}, {"g"}, std::make_shared<TypedAddLayer>(8, "Add"));
        p = g.add("P", {"e"}, {"p"}, std::make_shared<TypedAddLayer>(16, "Convolution"));
        j = g.add("J", {"g", "p"}, {"y"}, std::make_shared<TypedAddLayer>(32, "Add"));
        graph = g.build();
        graph->updateShape(true);
    }
    void run(float x0) {
        graph->setInput(0, makeTensor(Shape({3}), {x0, 0.5f, -2}, instance));
        graph->infer();
    }
    // e = x + 1, g = e + 14, p = e + 16, y = g + p + 32.
    static std::vector<float> expected(float x0) { return {2 * x0 + 64, 2 * 0.5f + 64, 2 * -2.0f + 64}; }
    std::vector<float> y() { return values(graph->getBlobManager().get("y")->toTensor()); }
    bool updated(const std::string& blob) { return graph->getBlobManager().get(blob)->isUpdated(); }
};

TEST(Graph, ProjectionRunEarlyKeepsTheListedResults) {
    for (int threads : {1, 8}) {
        ProjectionBlock block(threads);
        std::vector<std::string> listed;
        for (const auto& layer : block.graph->getLayerManager())
            listed.push_back(layer->getName());
        EXPECT_EQ(listed, Names({"A", "B1", "B2", "B3", "P", "J"}));
        for (float x0 : {1.0f, -3.0f}) {
            block.run(x0);
            EXPECT_EQ(block.y(), ProjectionBlock::expected(x0));
        }
        EXPECT_EQ(block.p->runs, 2);
        EXPECT_EQ(block.j->runs, 2);
    }
}

TEST(Graph, ProjectionFailureLeavesTheListedState) {
    struct Case {
        const char* failing;
        // Runs of A, B1, B2, B3 and J after the good and the failed
        // inference (P's own count is not the list's: it may have run and
        // been undone), the outputs the failed one updated and those it left
        // stale.
        std::vector<int> runs;
        Names updated, stale;
    };
    const std::vector<Case> cases{
        // The projection fails at its run, early: the branch still runs, J does not.
        {"P", {2, 2, 2, 2, 1}, {"e", "f", "h", "g"}, {"p", "y"}},
        // The branch fails after the projection ran: p is not updated, as P is listed later.
        {"B3", {2, 2, 2, 1, 1}, {"e", "f", "h"}, {"g", "p", "y"}},
        {"B1", {2, 1, 1, 1, 1}, {"e"}, {"f", "h", "g", "p", "y"}},
        {"J", {2, 2, 2, 2, 1}, {"e", "f", "h", "g", "p"}, {"y"}},
    };
    for (const Case& c : cases)
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.failing) + " on " + std::to_string(threads));
            ProjectionBlock block(threads);
            block.run(1);
            const std::map<std::string, std::shared_ptr<TypedAddLayer>> byName{
                {"A", block.a}, {"B1", block.b1}, {"B2", block.b2}, {"B3", block.b3}, {"P", block.p}, {"J", block.j}};
            byName.at(c.failing)->refuse = true;
            try {
                block.run(2);
                ADD_FAILURE() << "no failure";
            } catch (const Util::Exceptions::TovraInvalidState& e) {
                EXPECT_EQ(e.getLayerInfo(), std::string(c.failing) + "(" + byName.at(c.failing)->type + ")");
            }
            EXPECT_EQ(block.graph->getInferCount(), 1);
            EXPECT_EQ(std::vector<int>({block.a->runs, block.b1->runs, block.b2->runs, block.b3->runs, block.j->runs}),
                      c.runs);
            for (const auto& name : c.updated)
                EXPECT_TRUE(block.updated(name)) << name;
            for (const auto& name : c.stale)
                EXPECT_FALSE(block.updated(name)) << name;
            // The next run, with nothing refused, gives the listed result again.
            byName.at(c.failing)->refuse = false;
            block.run(-3);
            EXPECT_EQ(block.y(), ProjectionBlock::expected(-3));
        }
}

TEST(Graph, SilenceLayerRuns) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2}));
    g.output("y");
    g.add("A", {"x"}, {"y"}, std::make_shared<AddLayer>(1));
    auto silence = g.add("S", {"y"}, {}, std::make_shared<SilenceLayer>());
    auto graph = g.build();
    graph->updateShape(true);
    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    graph->infer();
    EXPECT_EQ(silence->runs, 1);
}

TEST(Graph, AcceleratorCallsAndRegrouping) {
    DnnSetup dnn;
    Chain chain(dnn.instance);
    auto graph = chain.g.build();
    graph->updateShape(true);
    for (int i = 0; i < 3; ++i) {
        graph->setInput(0, makeTensor(Shape({2}), {1, 2}, dnn.instance));
        graph->infer();
    }
    EXPECT_EQ(dnn.module->counters.beginInfer, 3);
    EXPECT_EQ(dnn.module->counters.endInfer, 3);
    EXPECT_EQ(order(graph->getLayerManager()), (Names{"L1", "L2"}));
}

TEST(Graph, WeightOnlyLayerIsPersistentAndItsWeightReleased) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2}));
    g.weight("w", Shape({2}), {1, 2});
    g.output("y");
    auto folded = g.add("W", {"w"}, {"w2"}, std::make_shared<AddLayer>(100));
    g.add("L", {"x", "w2"}, {"y"}, std::make_shared<AddLayer>(0));
    auto graph = g.build();
    graph->updateShape(true);
    auto& computer = graph->getConstantComputer();
    EXPECT_TRUE(computer.isPersistentLayer(folded));
    EXPECT_FALSE(g.blobs["w"]->hasData());
    EXPECT_TRUE(g.blobs["w"]->isConstant());
    EXPECT_FALSE(computer.doConstantCompute());  // nothing due
    graph->setInput(0, makeTensor(Shape({2}), {0, 0}, instance));
    graph->infer();
    graph->setInput(0, makeTensor(Shape({2}), {0, 0}, instance));
    graph->infer();
    EXPECT_EQ(folded->runs, 1);
    const float* y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 2), (std::vector<float>{101, 102}));
}

TEST(Graph, ShapeChangeFlowsThrough) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2}));
    g.output("y");
    g.add("A", {"x"}, {"y"}, std::make_shared<AddLayer>(1));
    auto graph = g.build();
    graph->updateShape(true);
    EXPECT_EQ(graph->getOutputShape(0), Shape({2}));
    graph->setInputShape(0, Shape({3, 2}));
    EXPECT_EQ(graph->getOutputShape(0), Shape({3, 2}));
    graph->setInput(0, makeTensor(Shape({3, 2}), {0, 1, 2, 3, 4, 5}, instance));
    graph->infer();
    EXPECT_EQ(graph->getOutputBuffer(0, nullptr)[5], 6.0f);
}

// A shape query folds without any input data and follows a new input shape.
TEST(Graph, ShapeSubGraphFollowsTheInputShape) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({2, 3}));
    g.output("s");
    auto shape = g.add("S", {"x"}, {"s"}, std::make_shared<ShapeOfLayer>());
    auto graph = g.build();
    graph->updateShape(true);
    EXPECT_TRUE(graph->getConstantComputer().isConstantLayer(shape));
    EXPECT_FALSE(graph->getConstantComputer().isPersistentLayer(shape));
    graph->setInput(0, makeTensor(Shape({2, 3}), std::vector<float>(6, 0.0f), instance));
    graph->infer();
    EXPECT_EQ(std::vector<float>(graph->getOutputBuffer(0, nullptr), graph->getOutputBuffer(0, nullptr) + 2),
              (std::vector<float>{2, 3}));
    graph->setInputShape(0, Shape({4, 5, 6}));
    EXPECT_EQ(graph->getOutputShape(0), Shape({3}));
    graph->setInput(0, makeTensor(Shape({4, 5, 6}), std::vector<float>(120, 0.0f), instance));
    graph->infer();
    const float* s = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(s, s + 3), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(shape->runs, 2);
}

// A blob of a graph on the same module is copied on the device.
TEST(Graph, SetInputFromABlobOnTheSameModule) {
    DnnSetup dnn;
    GraphMaker g{dnn.instance};
    g.input("x", Shape({3}));
    g.output("y");
    g.add("R", {"x"}, {"y"}, std::make_shared<DnnReluLayer>());
    auto graph = g.build();
    graph->updateShape(true);
    auto source = std::make_shared<core::Blob>("src", dnn.instance);
    source->setDatatype(Util::Protobufmodel::FLOAT);
    source->setShape(Shape({3}));
    source->setTensorToDnn(makeTensor(Shape({3}), {-1, 2, -3}, dnn.instance));
    graph->setInput(0, std::shared_ptr<const core::Blob>(source));
    EXPECT_EQ(dnn.module->counters.copy, 1);
    graph->infer();
    const float* y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{0, 2, 0}));
}

// A body graph reading a blob of its enclosing graph: a changed external
// shape brings a full shape update, and the dependency walks reach it.
TEST(Graph, SubGraphWithExternalBlob) {
    auto instance = TovraInstance::create();
    auto outer = std::make_shared<core::Blob>("e", instance);
    outer->setDatatype(Util::Protobufmodel::FLOAT);
    outer->setShape(Shape({2}));
    outer->setTensor(makeTensor(Shape({2}), {10, 20}, instance));
    outer->commit();
    GraphMaker g{instance};
    g.externals["e"] = outer;
    g.input("x", Shape({2}));
    g.output("y");
    g.add("L", {"x", "e"}, {"h"}, std::make_shared<AddLayer>(0));
    g.add("M", {"h"}, {"y"}, std::make_shared<AddLayer>(1));
    auto parameter = core::GraphParameter::create();
    parameter->isSubgraph = true;
    auto graph = g.build(parameter);
    graph->updateShape(true);
    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    graph->infer();
    EXPECT_EQ(graph->getOutputBuffer(0, nullptr)[1], 23.0f);

    std::set<std::string> depends;
    for (const auto& blob : graph->getDependBlobs(g.blobs["y"]))
        depends.insert(blob->getName());
    EXPECT_EQ(depends, (std::set<std::string>{"e", "h", "x"}));
    std::set<std::string> reads;
    for (const auto& blob : graph->collectInputsWithSubGraph())
        reads.insert(blob->getName());
    EXPECT_EQ(reads, (std::set<std::string>{"e", "x"}));

    outer->setShape(Shape({1, 2}));
    outer->setTensor(makeTensor(Shape({1, 2}), {5, 5}, instance));
    outer->commit();
    EXPECT_EQ(graph->getOutputShape(0), Shape({2}));  // follows input 0's shape
    graph->setInput(0, makeTensor(Shape({2}), {1, 2}, instance));
    graph->infer();
    EXPECT_EQ(graph->getOutputBuffer(0, nullptr)[1], 8.0f);
}

// The interop input may hold no data before the run; the module fills it.
TEST(Graph, GraphicsInteropInputAndOutput) {
    DnnSetup dnn;
    GraphMaker g{dnn.instance};
    g.input("image", Shape({4}));
    g.input("bias", Shape({4}));
    g.output("y");
    g.add("A", {"image", "bias"}, {"y"}, std::make_shared<AddLayer>(0));
    auto graph = g.build();
    graph->updateShape(true);
    int desc = 0;
    auto* interop = reinterpret_cast<TOVRAGraphicsInteropDesc*>(&desc);
    EXPECT_EQ(errorText([&] { graph->inferWithGraphicsInterop(interop, 0); }), "Input is not set.");  // bias
    graph->setInput(1, makeTensor(Shape({4}), {1, 2, 3, 4}, dnn.instance));
    graph->inferWithGraphicsInterop(interop, 0);
    // Loaded again on every run: the interop input never turns constant.
    graph->inferWithGraphicsInterop(interop, 0);
    graph->inferWithGraphicsInterop(interop, 0);
    EXPECT_EQ(dnn.module->counters.interopLoad, 4);
    // A position the graph does not have is refused before the run, which
    // would otherwise have turned the image input constant for good.
    EXPECT_EQ(errorText([&] { graph->inferWithGraphicsInterop(interop, 2); }), "Input index is out of range.");
    EXPECT_FALSE(g.blobs["image"]->isConstant());
    graph->inferWithGraphicsInterop(interop, 0);
    EXPECT_EQ(dnn.module->counters.interopLoad, 5);
    const float* y = graph->getOutputBuffer(0, nullptr);
    EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{8, 9, 10, 11}));
    g.blobs["y"]->dumpWithGraphicsInterop(interop);
    EXPECT_EQ(dnn.module->counters.interopDump, 1);
    EXPECT_TRUE(g.blobs["y"]->primaryViewIsDnn());
}

TEST(Profiler, StatisticsDropTheWarmUpSample) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t mean, variance;
    };
    const Case cases[] = {
        {{}, -1, -1},
        {{700}, 700, 0},
        {{500, 100}, 100, 0},
        {{900, 100, 300}, 200, 10000},
        {{0, 1, 2}, 2, 0},  // 1.5 rounds away from zero; variance 0.25 rounds to 0
    };
    for (const Case& c : cases) {
        auto mv = core::Graph::Profiler::meanVar(c.samples);
        EXPECT_EQ(mv.first, c.mean);
        EXPECT_EQ(mv.second, c.variance);
    }
    core::Graph::Profiler profiler;
    for (int run = 0; run < 2; ++run) {
        profiler.startInference();
        profiler.addLayerTime("a", "Conv", 10);
        profiler.addLayerTime("b", "Add", 10);
        profiler.addLayerTime("c", "Relu", 30);
        profiler.endInference();
    }
    EXPECT_EQ(profiler.getTotalTimeCount(), 2u);
    EXPECT_EQ(profiler.getTotalTimeMeanVar(), (std::pair<int64_t, int64_t>{50, 0}));
    auto grouped = profiler.getTotalTimePerOperatorMean();
    std::vector<std::string> types;
    for (const auto& g : grouped)
        types.push_back(g.first);
    EXPECT_EQ(types, (std::vector<std::string>{"Relu", "Add", "Conv"}));
    EXPECT_EQ(profiler.getLayerTimeMeanVar("none"), (std::pair<int64_t, int64_t>{-1, -1}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
