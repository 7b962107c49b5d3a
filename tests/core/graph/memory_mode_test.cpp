#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/summary_printer.h"
#include "test_graph.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;
constexpr unsigned N = 512;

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
    std::vector<float> run(float offset) {
        std::vector<float> x(N);
        for (unsigned i = 0; i < N; ++i)
            x[i] = float(int(i % 11) - 5) + offset;
        graph->setInput(0, makeTensor(Shape({1, N}), x, g.instance));
        graph->infer();
        const float* y = graph->getOutputBuffer(0, nullptr);
        return std::vector<float>(y, y + N);
    }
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

class MemoryModes : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {};

TEST_P(MemoryModes, GiveTheSameOutputs) {
    const unsigned mode = std::get<0>(GetParam());
    const bool accelerator = std::get<1>(GetParam());
    DnnSetup dnn;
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
    if (mode & 8)
        EXPECT_GT(graph.l3->inPlaceRuns, 0) << mode;
}

INSTANTIATE_TEST_SUITE_P(Graph, MemoryModes,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 4u, 8u, 12u, 15u), ::testing::Bool()));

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

}  // namespace
}  // namespace test
}  // namespace tovra
