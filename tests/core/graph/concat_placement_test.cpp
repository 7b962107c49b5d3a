#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/graph/layer/concat_layer.h"
#include "test_graph.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;
using Values = std::vector<double>;

// The layers' own sums in double precision.
Values add(const Values& first, const std::vector<const Values*>& others, double bias) {
    Values out(first);
    for (const Values* t : others)
        for (size_t k = 0; k < out.size(); ++k)
            out[k] += (*t)[k % t->size()];
    for (double& v : out)
        v += bias;
    return out;
}

Values cat(const std::vector<const Values*>& parts) {
    Values out;
    for (const Values* p : parts)
        out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Along axis 2 of [1, 2, s] parts: the rows of each channel one after another.
Values catRows(const Values& a, const Values& b, unsigned s) {
    Values out;
    for (unsigned c = 0; c < 2; ++c) {
        out.insert(out.end(), a.begin() + c * s, a.begin() + (c + 1) * s);
        out.insert(out.end(), b.begin() + c * s, b.begin() + (c + 1) * s);
    }
    return out;
}

// x0 [1,2,s], x1 [1,3,s]. A dense block (c1, c2 prefixes of c3), an input read
// by a later Add as well, a doubled input, a join nested in another, a graph
// input and an axis with rows before it; in one variant b is a graph output.
// K, which may write over its input c1, and Z over c3 read them last.
struct JoinGraph {
    JoinGraph(std::shared_ptr<TovraInstance> instance, unsigned mode, unsigned s, bool bIsOutput) : s(s), g{instance} {
        auto parameter = core::GraphParameter::create();
        parameter->releaseFoldedInputs = (mode & 3) != 0;
        parameter->removeInputInitializers = (mode & 2) != 0;
        parameter->releaseIntermediateBlobs = (mode & 4) != 0;
        parameter->reuseIntermediateBuffers = (mode & 8) != 0;
        parameter->inPlace = parameter->reuseIntermediateBuffers;
        g.input("x0", Shape({1, 2, s}));
        g.input("x1", Shape({1, 3, s}));
        g.add("A", {"x0"}, {"a"}, std::make_shared<AddLayer>(1));
        g.add("B", {"x1"}, {"b"}, std::make_shared<AddLayer>(2));
        join("C1", {"a", "b"}, "c1");
        g.add("E", {"b", "c1"}, {"e"}, std::make_shared<AddLayer>(3));
        g.add("K", {"c1", "e"}, {"k"}, std::make_shared<AddLayer>(1, true));
        join("C2", {"a", "b", "e"}, "c2");
        g.add("G", {"e", "c2"}, {"g"}, std::make_shared<AddLayer>(0.5f));
        join("C3", {"a", "b", "e", "g"}, "c3");
        g.add("H", {"a", "c3"}, {"h"}, std::make_shared<AddLayer>(-1));
        join("P", {"h", "h"}, "p");
        join("Q", {"p", "g"}, "q");
        join("R", {"q", "x1"}, "r");
        join("T", {"a", "h"}, "t", 2);
        g.add("Z", {"c3"}, {"z"}, std::make_shared<AddLayer>(1, true));
        for (const char* name : {"r", "t", "z", "k"})
            g.output(name);
        if (bIsOutput)
            g.output("b");
        graph = g.build(parameter);
        graph->updateShape(true);
    }
    void join(const std::string& name, std::vector<std::string> in, const std::string& out, int axis = 1) {
        auto layer = std::make_shared<core::ConcatLayer>();
        layer->axis = axis;
        g.add(name, std::move(in), {out}, layer);
    }
    std::map<std::string, Values> run(double offset) {
        std::map<std::string, Values> v;
        Values& x0 = v["x0"];
        Values& x1 = v["x1"];
        for (unsigned i = 0; i < 2 * s; ++i)
            x0.push_back(double(int(i % 7) - 3) + offset);
        for (unsigned i = 0; i < 3 * s; ++i)
            x1.push_back(0.5 * double(int(i % 5) - 2) - offset);
        graph->setInput(0, makeTensor(Shape({1, 2, s}), std::vector<float>(x0.begin(), x0.end()), g.instance));
        graph->setInput(1, makeTensor(Shape({1, 3, s}), std::vector<float>(x1.begin(), x1.end()), g.instance));
        graph->infer();
        v["a"] = add(x0, {}, 1);
        v["b"] = add(x1, {}, 2);
        v["c1"] = cat({&v["a"], &v["b"]});
        v["e"] = add(v["b"], {&v["c1"]}, 3);
        v["k"] = add(v["c1"], {&v["e"]}, 1);
        v["c2"] = cat({&v["a"], &v["b"], &v["e"]});
        v["g"] = add(v["e"], {&v["c2"]}, 0.5);
        v["c3"] = cat({&v["a"], &v["b"], &v["e"], &v["g"]});
        v["h"] = add(v["a"], {&v["c3"]}, -1);
        v["p"] = cat({&v["h"], &v["h"]});
        v["q"] = cat({&v["p"], &v["g"]});
        v["r"] = cat({&v["q"], &x1});
        v["t"] = catRows(v["a"], v["h"], s);
        v["z"] = add(v["c3"], {}, 1);
        return v;
    }
    const float* data(const std::string& name) const {
        const core::Blob& blob = *graph->getBlobManager().get(name);
        return blob.toTensor().data.get();
    }
    // True when the blob's values lie inside the other's storage.
    bool inside(const std::string& name, const std::string& other) const {
        const auto x = reinterpret_cast<uintptr_t>(data(name));
        const auto y = reinterpret_cast<uintptr_t>(data(other));
        return x >= y && x < y + graph->getBlobManager().get(other)->getShape().len() * sizeof(float);
    }
    unsigned s;
    GraphMaker g;
    std::unique_ptr<core::Graph> graph;
};

using Case = std::tuple<unsigned, unsigned, bool, int>;

class ConcatPlacement : public ::testing::TestWithParam<Case> {};

TEST_P(ConcatPlacement, EveryReadableBlobKeepsItsValue) {
    const unsigned mode = std::get<0>(GetParam());
    const unsigned s = std::get<1>(GetParam());
    const bool bIsOutput = std::get<2>(GetParam());
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(std::get<3>(GetParam()));
    JoinGraph net(instance, mode, s, bIsOutput);
    std::vector<std::string> readable = {"r", "t", "z", "k"};
    if (bIsOutput)
        readable.push_back("b");
    // Modes that keep intermediates: every blob.
    if (!(mode & 12))
        readable = {"a", "b", "c1", "e", "k", "c2", "g", "c3", "h", "p", "q", "r", "t", "z"};
    for (double offset : {0.0, 2.5, -1.25, 4.0}) {
        std::map<std::string, Values> expected = net.run(offset);
        for (const std::string& name : readable) {
            const core::Blob& blob = *net.graph->getBlobManager().get(name);
            const Tensor& t = blob.toTensor();
            ASSERT_EQ(t.count, expected[name].size()) << name;
            for (unsigned k = 0; k < t.count; ++k)
                ASSERT_NEAR(t.data.get()[k], expected[name][k], 1e-4 * (1 + std::abs(expected[name][k])))
                    << name << " at " << k << " offset " << offset;
        }
    }
    // Under the buffer plan the places hold once it is applied (from the
    // third inference on), and only one thread makes the earlier joins of a
    // dense block ranges of the last.
    const bool ranges = !(mode & 8) || std::get<3>(GetParam()) == 1;
    // Graph inputs and outputs keep storage of their own.
    EXPECT_FALSE(net.inside("x1", "r"));
    EXPECT_EQ(net.inside("b", "c3"), !bIsOutput && s % 16 == 0);
    if (bIsOutput || s % 16 != 0)
        return;
    // The dense block writes into its last join; the earlier joins are its ranges.
    EXPECT_EQ(net.data("a"), net.data("c3"));
    if (ranges) {
        EXPECT_EQ(net.data("c1"), net.data("c3"));
        EXPECT_EQ(net.data("c2"), net.data("c3"));
    }
    EXPECT_EQ(net.data("e"), net.data("c3") + 5 * s);
    // The nested join and its inputs sit in the outer one; g, read by both
    // joins, has one place only (the later join's) and c3 copies it.
    EXPECT_EQ(net.data("g"), net.data("r") + 4 * s);
    EXPECT_EQ(net.data("p"), net.data("r"));
    EXPECT_EQ(net.data("h"), net.data("r"));
    EXPECT_EQ(net.data("q"), net.data("r"));
    // Joins with rows before the axis copy.
    EXPECT_FALSE(net.inside("a", "t"));
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return "mode" + std::to_string(std::get<0>(info.param)) + "_s" + std::to_string(std::get<1>(info.param)) +
           (std::get<2>(info.param) ? "_bOutput" : "") + "_t" + std::to_string(std::get<3>(info.param));
}

// s = 16 keeps every range aligned, s = 3 and 5 only some; s = 2048 runs the
// copies on the pool.
INSTANTIATE_TEST_SUITE_P(Graph, ConcatPlacement,
                         ::testing::Combine(::testing::Values(1u, 12u, 13u), ::testing::Values(16u, 3u, 5u, 2048u),
                                            ::testing::Bool(), ::testing::Values(1, 4)),
                         caseName);

// New input shapes move the ranges: A's share grows while B's shrinks by as
// much, so the join keeps its size and C's old range now overlaps A's.
TEST(ConcatPlacement, ShapesThatMoveTheRangesKeepTheValues) {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    GraphMaker g{instance};
    g.input("x0", Shape({1, 2, 16}));
    g.input("x1", Shape({1, 3, 16}));
    g.input("x2", Shape({1, 4, 16}));
    g.add("A", {"x0"}, {"a"}, std::make_shared<AddLayer>(1));
    g.add("B", {"x1"}, {"b"}, std::make_shared<AddLayer>(2));
    g.add("C", {"x2"}, {"c"}, std::make_shared<AddLayer>(3));
    auto concat = std::make_shared<core::ConcatLayer>();
    concat->axis = 1;
    g.add("J", {"a", "c", "b"}, {"j"}, concat);
    g.output("j");
    auto graph = g.build();
    graph->updateShape(true);
    for (unsigned round = 0; round < 6; ++round) {
        const unsigned ca = round < 3 ? 2 : 3, cb = round < 3 ? 3 : 2;
        const std::vector<unsigned> channels = {ca, cb, 4};
        std::vector<Values> x(3);
        for (unsigned i = 0; i < 3; ++i) {
            for (unsigned k = 0; k < channels[i] * 16; ++k)
                x[i].push_back(double(k % 9) + 10.0 * i + round);
            graph->setInputShape(i, Shape({1, channels[i], 16}));
            graph->setInput(i, makeTensor(Shape({1, channels[i], 16}), std::vector<float>(x[i].begin(), x[i].end()),
                                          instance));
        }
        graph->updateShape(false);
        graph->infer();
        const Values a = add(x[0], {}, 1), b = add(x[1], {}, 2), c = add(x[2], {}, 3);
        const Values j = cat({&a, &c, &b});
        const float* y = graph->getOutputBuffer(0, nullptr);
        for (size_t k = 0; k < j.size(); ++k)
            ASSERT_FLOAT_EQ(y[k], float(j[k])) << "round " << round << " at " << k;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
