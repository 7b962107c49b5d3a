/*
 * Runs small graphs under different memory options and checks that results stay equal to
 * independently computed values while blobs release or share storage. The mode tests drive one
 * five-layer graph through option bits and compare it with a double-precision formula, or compare
 * blob memory between modes. The plan tests repeat inference on chains of resizing layers, because
 * the optimizer records during the first two runs and applies its plan from the third, and then
 * inspect slots, buffers or addresses. The last test calls the slot search directly. Graphs take
 * the instance as a weak pointer, so a test must hold a shared one throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <variant>

#include "core/graph/blob_optimizer.h"
#include "core/graph/summary_printer.h"
#include "test_graph.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;
// Every blob in ModeGraph has N floats, 2048 bytes, so size never stops one from taking over
// another's storage.
constexpr unsigned N = 512;

// Turns a bit mask into options: bit 1 or bit 2 releases folded inputs, bit 2 also removes input
// initializers, bit 4 releases intermediates, and bit 8 turns on both buffer reuse and in-place
// computing. Mode 12, for example, sets release, reuse and in-place but leaves the two input
// options off.
std::shared_ptr<core::GraphParameter> memoryMode(unsigned mode) {
    auto p = core::GraphParameter::create();
    p->releaseFoldedInputs = (mode & 3) != 0;
    p->removeInputInitializers = (mode & 2) != 0;
    p->releaseIntermediateBlobs = (mode & 4) != 0;
    p->reuseIntermediateBuffers = (mode & 8) != 0;
    p->inPlace = p->reuseIntermediateBuffers;
    return p;
}

// x -> L1(+1) h1 -> L2(+w) h2 -> L3(+2, may overwrite h2) h3 -> R(relu) r
//   -> L4(r + h1 + 0.5) y.  h1 has a late reader, so L2 must not overwrite it.
struct ModeGraph {
    // L1, L2 and L3 are built with inPlace true, so they offer to write over input 0, while L4
    // makes no such offer. L2's offer covers h1, which L4 still reads, so a graph that took it
    // would show up as a wrong y.
    ModeGraph(std::weak_ptr<TovraInstance> instance, unsigned mode) : g{instance} {
        g.input("x", Shape({1, N}));
        std::vector<float> w(N);
        for (unsigned i = 0; i < N; ++i)
            w[i] = 0.25f * float(i % 7) - 0.5f;
        g.weight("w", Shape({1, N}), w);
        g.output("y");
        g.add("L1", {"x"}, {"h1"}, std::make_shared<AddLayer>(1, true));
        g.add("L2", {"h1", "w"}, {"h2"}, std::make_shared<AddLayer>(0, true));
        l3 = g.add("L3", {"h2"}, {"h3"}, std::make_shared<AddLayer>(2, true));
        g.add("R", {"h3"}, {"r"}, std::make_shared<DnnReluLayer>());
        g.add("L4", {"r", "h1"}, {"y"}, std::make_shared<AddLayer>(0.5f));
        graph = g.build(memoryMode(mode));
        graph->updateShape(true);
    }
    // Fills x with a pattern from -5 to 5 shifted by offset, so results left over from an earlier
    // run would not match. The remainder is cast to int before 5 is subtracted, since unsigned
    // arithmetic would wrap below zero. The output is copied, so the result does not depend on
    // what the graph does with its buffer later.
    std::vector<float> run(float offset) {
        std::vector<float> x(N);
        for (unsigned i = 0; i < N; ++i)
            x[i] = float(int(i % 11) - 5) + offset;
        graph->setInput(0, makeTensor(Shape({1, N}), x, g.instance));
        graph->infer();
        const float* y = graph->getOutputBuffer(0, nullptr);
        return std::vector<float>(y, y + N);
    }
    // Lists the blobs the manager has registered and lets the summary printer total their CPU
    // memory. The figure reflects the moment of the call, so run the graph first.
    uint64_t cpuMemory() {
        core::blob::SummaryPrinter::BlobList blobs;
        for (const auto& name : graph->getBlobManager().keys())
            blobs.emplace_back(name, graph->getBlobManager().get(name));
        return core::blob::SummaryPrinter(blobs).getCpuMemory();
    }
    GraphMaker g;
    std::shared_ptr<AddLayer> l3;
    std::unique_ptr<core::Graph> graph;
};

// Computes the same chain in one pass per element, without layers or shared buffers. With offset
// 0, i = 0 gives x = -5, h1 = -4, w = -0.5, so r clamps to 0 and y = -3.5; i = 10 gives h1 = 6, w
// = 0.25, r = 8.25 and y = 14.75. Both sides of the relu are therefore covered.
std::vector<float> reference(float offset) {
    std::vector<float> y(N);
    for (unsigned i = 0; i < N; ++i) {
        double x = double(int(i % 11) - 5) + offset;
        double h1 = x + 1, w = 0.25 * double(i % 7) - 0.5;
        double r = std::max(0.0, h1 + w + 2);
        y[i] = float(r + h1 + 0.5);
    }
    return y;
}

// The parameter pairs a memoryMode mask with a flag that selects the accelerator instance instead
// of the plain CPU one.
class MemoryModes : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {};

TEST_P(MemoryModes, GiveTheSameOutputs) {
    const unsigned mode = std::get<0>(GetParam());
    const bool accelerator = std::get<1>(GetParam());
    DnnSetup dnn;
    // Both instances are held here by shared pointers declared before the graph, so they outlive
    // it on every path.
    std::shared_ptr<TovraInstance> cpu = TovraInstance::create();
    std::shared_ptr<TovraInstance> instance = accelerator ? dnn.instance : cpu;
    ModeGraph graph(instance, mode);
    // Three runs: recording, applying the plan, running on it; each with new input.
    for (float offset : {0.0f, 3.0f, -2.5f, 1.0f}) {
        std::vector<float> expected = reference(offset);
        std::vector<float> actual = graph.run(offset);
        for (unsigned i = 0; i < N; ++i)
            ASSERT_NEAR(actual[i], expected[i], 1e-5f) << "mode " << mode << " offset " << offset << " at " << i;
    }
    // Matching numbers alone would not show that in-place computing happened. L3 is the sole
    // reader of h2 and so is free to overwrite it, and its counter rises only through
    // _reuseInputCompute.
    if (mode & 8)
        EXPECT_GT(graph.l3->inPlaceRuns, 0) << mode;
}

// Covers each option bit alone, release with reuse (12) and all bits together (15), each with and
// without the accelerator, which makes 14 cases.
INSTANTIATE_TEST_SUITE_P(Graph, MemoryModes,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 4u, 8u, 12u, 15u), ::testing::Bool()));

// Three runs precede each reading because the reuse plan is first applied in the third inference;
// a reading after one or two would measure the recording phase. Each graph lives in its own block,
// so it is destroyed before the next is built and its blobs cannot enter the next figure.
TEST(MemoryModes, ReleaseAndReuseShrinkTheBlobMemory) {
    auto instance = TovraInstance::create();
    uint64_t plain, released, reused;
    {
        ModeGraph g(instance, 0);
        for (int i = 0; i < 3; ++i)
            g.run(float(i));
        plain = g.cpuMemory();
    }
    {
        ModeGraph g(instance, 4);
        for (int i = 0; i < 3; ++i)
            g.run(float(i));
        released = g.cpuMemory();
    }
    {
        ModeGraph g(instance, 8);
        for (int i = 0; i < 3; ++i)
            g.run(float(i));
        reused = g.cpuMemory();
    }
    EXPECT_LT(released, plain);
    EXPECT_LT(reused, plain);
}

// out[k] = in[k mod n] + 1 for k below a fixed size; never in place.
class ResizeLayer : public core::LayerBase {
public:
    explicit ResizeLayer(unsigned size) : size(size) {}
    // The index wraps around the input, so the output may be longer or shorter than it. The input
    // must hold at least one element, as the remainder is taken by its count.
    void _compute() override {
        const Tensor& in = inputs[0]->toTensor();
        Tensor& out = outputs[0]->toTensor();
        for (unsigned k = 0; k < size; ++k)
            out[k] = in[k % in.count] + 1.0f;
    }
    void _validate() override {}
    // The output length depends on size alone, which lets a test choose blob sizes freely: 25
    // floats make 100 bytes whatever the input is.
    std::vector<BlobSpec> getOutputShapeSpec() override {
        return {BlobSpec(Shape({1, size}), inputs[0]->getDatatype())};
    }
    std::string getLayerType() const override { return "Resize"; }
    unsigned size;
};

// Returns a pointer for comparing identity, without taking ownership. The name must belong to a
// registered blob, because the result of get() is dereferenced at once. The const_cast is there to
// call getBlobManager() from a const graph; nothing is changed through it.
const core::blob::Buffer* cpuBufferOf(const core::Graph& graph, const std::string& name) {
    auto& blobs = const_cast<core::Graph&>(graph).getBlobManager();
    return core::AttorneyToBlobForBlobOptimizer::getCpuView(*blobs.get(name)).getBuffer();
}

// x -> a (100 bytes) -> b (60 bytes) -> c (80 bytes): while recording, a is
// released before c comes into use, so c takes a's slot, which stays 100
// bytes; b is released last and gets a slot of its own. No blob can take
// over another in place here: only the recorded plan shares storage.
TEST(ReusePlan, ChainSharesTheSlotOfAReleasedLargerBlob) {
    auto instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x", Shape({1, 30}));
    g.output("c");
    g.add("La", {"x"}, {"a"}, std::make_shared<ResizeLayer>(25));
    g.add("Lb", {"a"}, {"b"}, std::make_shared<ResizeLayer>(15));
    g.add("Lc", {"b"}, {"c"}, std::make_shared<ResizeLayer>(20));
    auto parameter = core::GraphParameter::create();
    parameter->reuseIntermediateBuffers = true;
    // In-place computing is switched on as well, yet the layers offer nothing to overwrite, so
    // sharing seen below comes from the plan.
    parameter->inPlace = true;
    auto graph = g.build(parameter);
    graph->updateShape(true);
    for (int run = 0; run < 4; ++run) {
        // The values are multiples of 0.5 and stay small, so float sums are exact and the output
        // can be compared with ASSERT_EQ.
        std::vector<float> x(30);
        for (unsigned i = 0; i < 30; ++i)
            x[i] = float(i) * 0.5f + float(run);
        graph->setInput(0, makeTensor(Shape({1, 30}), x, instance));
        graph->infer();
        // c[k] = b[k % 15] + 1 = a[k % 15] + 2 = x[k % 15] + 3.
        const float* c = graph->getOutputBuffer(0, nullptr);
        for (unsigned k = 0; k < 20; ++k)
            ASSERT_EQ(c[k], x[k % 15] + 3.0f) << "run " << run << " at " << k;
        // The second inference records again (the graph starts the plan
        // anew there); the third applies it.
        const auto& optimizer = *graph->getBlobOptimizer();
        if (run < 2) {
            EXPECT_TRUE(optimizer.isRecording()) << run;
            continue;
        }
        ASSERT_TRUE(optimizer.isApplied());
        // Slots are compared in the order the optimizer lists them, b before the shared one, while
        // the names inside a slot are a set and have no order. Reading the length with std::get
        // also requires a key of the length kind; another kind would throw.
        std::vector<std::pair<std::set<std::string>, unsigned long>> slots;
        for (const auto& slot : optimizer.getCpuSlots())
            slots.emplace_back(slot->names, std::get<core::graph::BlobOptimizer::ReuseSlotLength>(slot->key).length);
        EXPECT_EQ(slots, (std::vector<std::pair<std::set<std::string>, unsigned long>>{{{"b"}, 60}, {{"a", "c"}, 100}}));
        const core::blob::Buffer* shared = cpuBufferOf(*graph, "a");
        ASSERT_TRUE(shared);
        EXPECT_EQ(cpuBufferOf(*graph, "c"), shared);
        // The shared buffer keeps a's 100 bytes although c needs only 80.
        EXPECT_EQ(shared->getLength(), 100u);
        ASSERT_TRUE(cpuBufferOf(*graph, "b"));
        EXPECT_NE(cpuBufferOf(*graph, "b"), shared);
        EXPECT_EQ(cpuBufferOf(*graph, "b")->getLength(), 60u);
        EXPECT_NE(cpuBufferOf(*graph, "x"), shared);
    }
}

// Notes where each run put its output.
class PlacedResizeLayer : public ResizeLayer {
public:
    // Keeps a reference to the caller's vector, which must outlive the layer. The caller must also
    // append a set before each inference, because _compute writes into the last one.
    PlacedResizeLayer(unsigned size, std::vector<std::set<const void*>>& placed) : ResizeLayer(size), placed(placed) {}
    void _compute() override {
        ResizeLayer::_compute();
        placed.back().insert(outputs[0]->toTensor().data.get());
    }
    std::vector<std::set<const void*>>& placed;
};

// Intermediates large enough for the block recycler: after the first
// recording inference, the second one and the plan's buffers are made of
// the pages it released, and the applied plan allocates nothing.
TEST(ReusePlan, RecordingInferencesRecycleTheBlocksOfReleasedBlobs) {
    constexpr unsigned X = 40000, A = 40000, B = 20000, C = 30000, Y = 8000;
    auto instance = TovraInstance::create();
    // Declared ahead of the maker and the graph, so it is destroyed after the layers that refer to
    // it.
    std::vector<std::set<const void*>> placed;
    GraphMaker g{instance};
    g.input("x", Shape({1, X}));
    g.output("y");
    g.add("La", {"x"}, {"a"}, std::make_shared<PlacedResizeLayer>(A, placed));
    g.add("Lb", {"a"}, {"b"}, std::make_shared<PlacedResizeLayer>(B, placed));
    g.add("Lc", {"b"}, {"c"}, std::make_shared<PlacedResizeLayer>(C, placed));
    g.add("Ly", {"c"}, {"y"}, std::make_shared<PlacedResizeLayer>(Y, placed));
    auto graph = g.build(memoryMode(12));
    graph->updateShape(true);
    std::shared_ptr<core::blob::CpuBlockRecycler> recycler;  // kept to read what it mapped
    std::vector<uint64_t> mapped;
    for (int run = 0; run < 5; ++run) {
        placed.emplace_back();
        std::vector<float> x(X);
        for (unsigned i = 0; i < X; ++i)
            x[i] = float(i % 977) * 0.25f - float(run);
        graph->setInput(0, makeTensor(Shape({1, X}), x, instance));
        graph->infer();
        // y[k] = c[k % C] + 1 = ... = x[k % C % B % A] + 4.
        const float* y = graph->getOutputBuffer(0, nullptr);
        for (unsigned k = 0; k < Y; ++k)
            ASSERT_EQ(y[k], x[k % C % B % A] + 4.0f) << "run " << run << " at " << k;
        const auto& optimizer = *graph->getBlobOptimizer();
        EXPECT_EQ(optimizer.isApplied(), run >= 2) << run;
        EXPECT_EQ(optimizer.getBlockRecycler() != nullptr, run < 2) << run;
        // Taken in the first run and held from then on: the optimizer no longer hands out a
        // recycler once the plan is applied, but its mapped total must still be readable.
        if (!recycler)
            recycler = optimizer.getBlockRecycler();
        ASSERT_TRUE(recycler);
        mapped.push_back(recycler->mappedBytes());
    }
    EXPECT_GT(mapped[0], 0u);
    // The total after each of the five runs equals that after the first, so later runs mapped no
    // further memory through the recycler.
    EXPECT_EQ(mapped, std::vector<uint64_t>(5, mapped[0]));
    // This is a subset check, because the plan may need fewer addresses than the first recording
    // used. The two comparisons after it are exact: once applied, the plan writes to the same
    // places in each run.
    for (const void* p : placed[2])
        EXPECT_TRUE(placed[0].count(p)) << "the plan writes where the first recording did";
    EXPECT_EQ(placed[3], placed[2]);
    EXPECT_EQ(placed[4], placed[2]);
}

// Best fit by length over every free slot; a tie keeps the slot released first.
TEST(ReusePlan, FreeSlotChoiceIsTheClosestLength) {
    using Optimizer = core::graph::BlobOptimizer;
    auto slotOf = [](unsigned long length) {
        auto slot = std::make_shared<Optimizer::ReuseSlot>();
        slot->key = Optimizer::ReuseSlotLength{length};
        return slot;
    };
    struct Case {
        std::vector<unsigned long> free;
        unsigned long request;
        int chosen;  // position in the free list, -1 for none
    };
    // For a request of 82, both 64 and 100 are 18 away, so the first in the list wins in either
    // order. For 200, the slot of 30 is 170 away and that of 500 is 300 away, so a slot shorter
    // than the request can be chosen. An empty list yields its end iterator, shown as -1.
    const Case cases[] = {
        {{64, 100}, 60, 0}, {{64, 100}, 90, 1}, {{64, 100}, 82, 0}, {{100, 64}, 82, 0},
        {{100, 64}, 60, 1}, {{30, 500}, 200, 0}, {{30, 500}, 400, 1}, {{}, 10, -1},
    };
    for (const Case& c : cases) {
        Optimizer::SlotList list;
        for (unsigned long length : c.free)
            list.push_back(slotOf(length));
        const auto found = Optimizer::ReuseMapBuilder::findReuseSlotByComparingLength(list, c.request);
        const int position = found == list.end() ? -1 : int(std::distance(list.begin(), found));
        EXPECT_EQ(position, c.chosen) << "request " << c.request;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
