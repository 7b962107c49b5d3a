// The reduce layer through the graph runtime: every mode over several axis
// sets and keepdims against a double-precision reference, the NaN, tie and
// overflow edges, empty reductions, ReduceSum's axes input, the refusals,
// thread-count independence and the accelerator protocol.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/graph/layer/reduce_layer.h"
#include "elementwise_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

const float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::numeric_limits<float>::quiet_NaN();

// Every mode over the reduced axes of a row-major tensor, in double precision.
std::vector<double> reference(const std::string& op, const std::vector<float>& x, const std::vector<unsigned>& sizes,
                              const std::vector<bool>& reduced) {
    const size_t rank = sizes.size();
    size_t outCount = 1;
    for (size_t k = 0; k < rank; ++k)
        if (!reduced[k])
            outCount *= sizes[k];
    std::vector<std::vector<double>> groups(outCount);
    std::vector<unsigned> c(rank, 0);
    for (size_t i = 0; i < x.size(); ++i) {
        size_t o = 0;
        for (size_t k = 0; k < rank; ++k)
            if (!reduced[k])
                o = o * sizes[k] + c[k];
        groups[o].push_back(x[i]);
        for (size_t k = rank; k-- > 0;)
            if (++c[k] < sizes[k])
                break;
            else
                c[k] = 0;
    }
    std::vector<double> y;
    for (const auto& g : groups) {
        double v = 0;
        if (op == "ReduceMin")
            v = *std::min_element(g.begin(), g.end());
        else if (op == "ReduceMax")
            v = *std::max_element(g.begin(), g.end());
        else if (op == "ArgMin")
            v = double(std::min_element(g.begin(), g.end()) - g.begin());
        else if (op == "ArgMax")
            v = double(std::max_element(g.begin(), g.end()) - g.begin());
        else if (op == "ReduceProd") {
            v = 1;
            for (double a : g) v *= a;
        } else if (op == "ReduceLogSumExp") {
            for (double a : g) v += std::exp(a);
            v = std::log(v);
        } else {
            for (double a : g)
                v += op == "ReduceSumSquare" || op == "ReduceL2" ? a * a : op == "ReduceL1" ? std::fabs(a) : a;
            if (op == "ReduceMean") v /= double(g.size());
            if (op == "ReduceL2") v = std::sqrt(v);
            if (op == "ReduceLogSum") v = std::log(v);
        }
        y.push_back(v);
    }
    return y;
}

std::vector<float> positive(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = 0.25f + float(i * 7919u % 17u) * 0.125f;
    return v;
}

// One reduce node; the axes go into the "axes" attribute, or into the axes
// input of ReduceSum from opset 13 on.
struct ReduceCase {
    std::string op;
    std::vector<int64_t> axes;
    int keepdims = 1;
    int opset = 11;
    std::vector<Attribute> extra = {};
};

OpGraph reduceGraph(const std::shared_ptr<TovraInstance>& instance, const ReduceCase& c, const Shape& shape,
                    const std::vector<float>& x, DataType type = FLOAT) {
    std::vector<Attribute> attributes = c.extra;
    attributes.push_back({"keepdims", c.keepdims});
    std::vector<Operand> in = {{"x", shape, x, type}};
    const bool arg = c.op == "ArgMin" || c.op == "ArgMax";
    if (c.op == "ReduceSum" && c.opset >= 13) {
        if (!c.axes.empty())
            in.push_back({"axes", Shape({unsigned(c.axes.size())}),
                          std::vector<float>(c.axes.begin(), c.axes.end()), INT64, true});
    } else if (arg) {
        if (!c.axes.empty())
            attributes.push_back({"axis", c.axes[0]});
    } else if (!c.axes.empty()) {
        Attribute a{"axes"};
        a.ints = c.axes;
        attributes.push_back(a);
    }
    return OpGraph(instance, c.op, in, c.opset, attributes);
}

TEST(ReduceLayer, EveryModeAxisSetAndKeepdimsMatchTheReference) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(3);
    const std::vector<unsigned> sizes = {2, 3, 4};
    const std::vector<float> x = positive(24);
    const std::vector<std::string> ops = {"ReduceMin", "ReduceMax", "ReduceMean", "ReduceProd", "ReduceSum",
                                          "ReduceSumSquare", "ReduceL1", "ReduceL2", "ReduceLogSum",
                                          "ReduceLogSumExp", "ArgMin", "ArgMax"};
    for (const std::string& op : ops) {
        const bool arg = op == "ArgMin" || op == "ArgMax";
        const std::vector<std::vector<int64_t>> axisSets =
            arg ? std::vector<std::vector<int64_t>>{{0}, {1}, {-1}}
                : std::vector<std::vector<int64_t>>{{}, {1}, {-1}, {0, 2}, {1, 1}};
        for (const auto& axes : axisSets)
            for (int keepdims : {0, 1}) {
                ReduceCase c{op, axes, keepdims, op == "ReduceSum" ? 13 : 11};
                OpGraph g = reduceGraph(instance, c, Shape(sizes), x);
                const std::vector<float> y = g.run();
                std::vector<bool> reduced(3, axes.empty());
                for (int64_t a : axes)
                    reduced[size_t(a < 0 ? a + 3 : a)] = true;
                std::vector<unsigned> outSizes;
                for (size_t k = 0; k < 3; ++k)
                    if (!reduced[k])
                        outSizes.push_back(sizes[k]);
                    else if (keepdims)
                        outSizes.push_back(1);
                std::string what = op + " keepdims " + std::to_string(keepdims) + " axes";
                for (int64_t a : axes)
                    what += " " + std::to_string(a);
                EXPECT_EQ(g.output().getShape(), Shape(outSizes)) << what;
                EXPECT_EQ(g.output().getDatatype(), arg ? INT64 : FLOAT) << what;
                const std::vector<double> want = reference(op, x, sizes, reduced);
                ASSERT_EQ(y.size(), want.size()) << what;
                for (size_t i = 0; i < y.size(); ++i)
                    ASSERT_NEAR(y[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << what << " at " << i;
            }
    }
}

TEST(ReduceLayer, NaNTiesAndOverflowEdges) {
    auto instance = TovraInstance::create();
    struct Edge {
        ReduceCase c;
        std::vector<float> x;
        float y;
    };
    const std::vector<Edge> edges = {
        {{"ReduceLogSum", {}}, {-1}, QNAN},
        {{"ReduceMax", {}}, {QNAN, 5}, QNAN},
        {{"ReduceMax", {}}, {5, QNAN}, 5},
        {{"ReduceMin", {}}, {5, QNAN, 2}, 2},
        {{"ArgMax", {0}}, {QNAN, 1}, 1},
        {{"ArgMax", {0}}, {-INF, -INF}, 0},
        {{"ArgMin", {0}}, {INF, INF}, 0},
        {{"ArgMax", {0}}, {1, 3, 3}, 1},
        {{"ArgMax", {0}, 1, 12, {{"select_last_index", 1}}}, {1, 3, 3}, 2},
        {{"ArgMin", {0}}, {2, 1, 1}, 1},
        {{"ArgMin", {0}, 1, 12, {{"select_last_index", 1}}}, {2, 1, 1}, 2},
        {{"ReduceLogSumExp", {}}, {0, 0}, float(std::log(2.0))},
        {{"ReduceLogSumExp", {}}, {100, 100}, float(100 + std::log(2.0))},
        {{"ReduceLogSumExp", {}}, {-INF, -INF}, -INF},
        {{"ReduceLogSumExp", {}}, {INF, 1}, INF},
        {{"ReduceLogSumExp", {}}, {-INF, QNAN}, QNAN},
        {{"ReduceL1", {}}, {-1, 2}, 3},
        {{"ReduceL2", {}}, {3, 4}, 5},
        {{"ReduceSumSquare", {}}, {3, 4}, 25},
    };
    for (const Edge& e : edges) {
        OpGraph g = reduceGraph(instance, e.c, Shape({unsigned(e.x.size())}), e.x);
        const float y = g.run()[0];
        if (std::isnan(e.y))
            EXPECT_TRUE(std::isnan(y)) << e.c.op << " gives " << y;
        else
            EXPECT_FLOAT_EQ(y, e.y) << e.c.op;
    }
    // A thousand logits around 90: the shifted sum stays finite.
    std::vector<float> logits(1000);
    double sum = 0;
    for (unsigned i = 0; i < 1000; ++i) {
        logits[i] = 89.0f + float(i % 7) * 0.5f;
        sum += std::exp(double(logits[i]) - 92.0);
    }
    OpGraph g = reduceGraph(instance, {"ReduceLogSumExp", {}}, Shape({1000}), logits);
    EXPECT_NEAR(g.run()[0], 92.0 + std::log(sum), 1e-4);
}

// ArgMin and ArgMax over long rows of ties, NaN and infinities, along the
// last axis and at a stride, against a scan of the rule: a strictly better
// value (or an equal one with select_last_index) moves the index.
TEST(ReduceLayer, ArgMinAndArgMaxOfLongRowsFollowTheScanRule) {
    auto instance = TovraInstance::create();
    const float pool[] = {1, 2, 2, -INF, INF, QNAN, -FLT_MAX, FLT_MAX, 0, 3, -1};
    const unsigned rows = 6, n = 53;
    std::vector<float> x(rows * n);
    uint32_t state = 7;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = pool[(state >> 16) % 11];
    }
    // Rows made of values that never beat the start value.
    std::fill(x.begin(), x.begin() + n, -INF);
    std::fill(x.begin() + n, x.begin() + 2 * n, QNAN);
    std::vector<float> columns(x.size());
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned k = 0; k < n; ++k)
            columns[k * rows + r] = x[r * n + k];
    for (const std::string op : {"ArgMax", "ArgMin"})
        for (int last : {0, 1}) {
            std::vector<float> want(rows);
            for (unsigned r = 0; r < rows; ++r) {
                float best = op == "ArgMax" ? -FLT_MAX : FLT_MAX;
                for (unsigned k = 0; k < n; ++k) {
                    const float v = x[r * n + k];
                    if (op == "ArgMax" ? v > best : v < best) {
                        best = v;
                        want[r] = float(k);
                    } else if (last && v == best) {
                        want[r] = float(k);
                    }
                }
            }
            const ReduceCase along{op, {1}, 0, 12, {{"select_last_index", last}}};
            EXPECT_EQ(reduceGraph(instance, along, Shape({rows, n}), x).run(), want) << op << " last " << last;
            const ReduceCase across{op, {0}, 0, 12, {{"select_last_index", last}}};
            EXPECT_EQ(reduceGraph(instance, across, Shape({n, rows}), columns).run(), want)
                << op << " strided, last " << last;
        }
}

TEST(ReduceLayer, EmptyReductionsAndRankZero) {
    auto instance = TovraInstance::create();
    const std::vector<std::pair<std::string, float>> identities = {
        {"ReduceSum", 0.0f},        {"ReduceSumSquare", 0.0f}, {"ReduceL1", 0.0f},        {"ReduceL2", 0.0f},
        {"ReduceProd", 1.0f},       {"ReduceMax", -INF},       {"ReduceLogSum", -INF},    {"ReduceLogSumExp", -INF},
        {"ReduceMin", INF},         {"ReduceMean", QNAN},
    };
    for (const auto& id : identities) {
        ReduceCase c{id.first, {1}, 1, id.first == "ReduceSum" ? 13 : 11};
        OpGraph g = reduceGraph(instance, c, Shape({2, 0, 3}), {});
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getShape(), Shape({2, 1, 3})) << id.first;
        ASSERT_EQ(y.size(), 6u) << id.first;
        for (float v : y)
            EXPECT_TRUE(std::isnan(id.second) ? std::isnan(v) : v == id.second) << id.first << " gives " << v;
    }
    const auto refused = failure([&] { reduceGraph(instance, {"ArgMax", {1}}, Shape({2, 0, 3}), {}); });
    EXPECT_EQ(refused.first, -10) << refused.second;
    // A kept axis of extent 0: nothing to write.
    OpGraph kept = reduceGraph(instance, {"ReduceSum", {1}, 1, 13}, Shape({0, 3}), {});
    kept.run();
    EXPECT_TRUE(kept.output().isEmpty());
    // Rank 0: one element, reduced over nothing.
    for (const auto& c : std::vector<std::pair<std::string, float>>{{"ReduceMean", 2.5f}, {"ReduceL2", 2.5f},
                                                                    {"ArgMax", 0.0f}, {"ReduceLogSumExp", 2.5f}}) {
        OpGraph g = reduceGraph(instance, {c.first, {}}, Shape::scalar(), {-2.5f});
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getShape().getDim(), 0u) << c.first;
        EXPECT_FLOAT_EQ(std::fabs(y[0]), c.second) << c.first;
    }
}

TEST(ReduceLayer, ReduceSumReadsItsAxesInput) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    const Shape s({2, 3});
    // The empty axes fed at run time or given as a constant of shape [0].
    for (int noop : {1, 0})
        for (bool constant : {false, true}) {
        OpGraph g(instance, "ReduceSum", {{"x", s, x}, {"axes", Shape({0}), {}, INT64, constant}}, 13,
                  {{"noop_with_empty_axes", noop}});
        std::vector<float> y;
        ASSERT_NO_THROW(y = g.run()) << noop << constant;
        ASSERT_TRUE(g.output().hasData()) << noop << constant;
        if (noop) {
            EXPECT_EQ(y, x);
            EXPECT_EQ(g.output().toTensor().data.get(), g.maker.blob("x")->toTensor().data.get());
        } else {
            EXPECT_EQ(y, (std::vector<float>{21}));
        }
    }
    // Axes computed at run time: the layer waits for them.
    OpGraph computed(instance, "ReduceSum", {{"x", s, x}, {"axes", Shape({1}), {1}, INT64}}, 13, {{"keepdims", 0}});
    std::vector<float> c1;
    ASSERT_NO_THROW(c1 = computed.run());
    EXPECT_EQ(c1, (std::vector<float>{6, 15}));
    computed.operands[1].values = {0};
    EXPECT_EQ(computed.run(), (std::vector<float>{5, 7, 9}));
}

TEST(ReduceLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Shape s({2, 3, 4});
    const std::vector<float> x = positive(24);
    Attribute axesAttribute{"axes"};
    axesAttribute.ints = {1};
    struct Row {
        std::string name, op;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    const Operand X{"x", s, x};
    const std::vector<Row> rows = {
        {"max_opset_18", "ReduceMax", 18, {X}, {}, -10, "Supported opset is 1-17"},
        {"argmax_opset_20", "ArgMax", 20, {X}, {}, -10, "Supported opset is 1-19"},
        {"axis_3", "ReduceMean", 11, {X}, {{"axes", 0, "", 0.0f, {3}}}, -10, "axis 3 is not in range(-3..2)."},
        {"axis_minus_4", "ReduceMean", 11, {X}, {{"axes", 0, "", 0.0f, {-4}}}, -10, "axis -4 is not in range(-3..2)."},
        {"sum13_axes_attribute", "ReduceSum", 13, {X}, {axesAttribute}, -10, "Unknown attribute 'axes' is found."},
        {"sum11_noop", "ReduceSum", 11, {X}, {{"noop_with_empty_axes", 1}}, -10,
         "Unknown attribute 'noop_with_empty_axes' is found."},
        {"mean_noop", "ReduceMean", 13, {X}, {{"noop_with_empty_axes", 1}}, -10,
         "Unknown attribute 'noop_with_empty_axes' is found."},
        {"argmax11_select_last", "ArgMax", 11, {X}, {{"select_last_index", 1}}, -10,
         "Unknown attribute 'select_last_index' is found."},
        {"sum13_three_inputs", "ReduceSum", 13, {X, {"a", Shape({1}), {1}, INT64, true}, {"b", Shape({1}), {1}}}, {},
         -10, "Expected 1-2 input blobs, but 3 blobs specified."},
        {"mean_two_inputs", "ReduceMean", 11, {X, {"b", Shape({1}), {1}}}, {}, -10,
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
        {"no_input", "ReduceMean", 11, {}, {}, -10,
         "Expected 1 input and 1 output blobs, but 0 input and 1 output blobs specified."},
    };
    for (const Row& row : rows) {
        const auto got = failure([&] { OpGraph g(instance, row.op, row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    for (const auto& ok : std::vector<std::pair<std::string, int>>{{"ReduceMax", 17}, {"ArgMax", 19}, {"ArgMax", 12}})
        EXPECT_EQ(failure([&] { OpGraph g(instance, ok.first, {X}, ok.second); }).first, 0) << ok.first;
    EXPECT_EQ(failure([&] {
                  OpGraph g(instance, "ArgMax", {X}, 12, {{"select_last_index", 1}});
              }).first,
              0);
    // A rank above the mask's 32 bits.
    const Shape deep(std::vector<unsigned>(33, 1u));
    const auto tooDeep = failure([&] { OpGraph g(instance, "ReduceSum", {{"x", deep, {1}}}, 11); });
    EXPECT_EQ(tooDeep.first, -10) << tooDeep.second;
}

TEST(ReduceLayer, PlaneSumsOfAwkwardShapesMatchTheReference) {
    // Planes of 1, 7, 49 and 3136 elements (under, across and many times the
    // partial sums' width, with a tail), reduced over the inner, outer,
    // middle and all axes, on 1 and 8 threads.
    const std::vector<std::vector<unsigned>> shapes = {{2, 5, 1, 1}, {2, 5, 1, 7}, {2, 130, 7, 7}, {1, 6, 56, 56}};
    const std::vector<std::vector<int64_t>> axisSets = {{2, 3}, {0}, {1}, {}};
    for (const auto& sizes : shapes) {
        const Shape shape(sizes);
        std::vector<float> x(shape.len());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(int(i * 2654435761u % 2001u) - 1000) * 1e-3f;
        for (const auto& axes : axisSets)
            for (const std::string op : {"ReduceMean", "ReduceSumSquare"})
                for (int keepdims : {0, 1})
                    for (int threads : {1, 8}) {
                        auto instance = TovraInstance::create();
                        instance->getThreadPool().lock()->setThreadNum(threads);
                        OpGraph g = reduceGraph(instance, {op, axes, keepdims}, shape, x);
                        const std::vector<float> y = g.run();
                        std::vector<bool> reduced(4, axes.empty());
                        for (int64_t a : axes)
                            reduced[size_t(a)] = true;
                        std::vector<float> magnitudes(x.size());
                        for (size_t i = 0; i < x.size(); ++i)
                            magnitudes[i] = std::fabs(x[i]);
                        const std::vector<double> want = reference(op, x, sizes, reduced);
                        const std::vector<double> scale =
                            reference(op == "ReduceMean" ? op : "ReduceSumSquare", magnitudes, sizes, reduced);
                        std::string what = op + " " + shape.toString() + " keepdims " + std::to_string(keepdims) +
                                           " threads " + std::to_string(threads) + " axes";
                        for (int64_t a : axes)
                            what += " " + std::to_string(a);
                        ASSERT_EQ(y.size(), want.size()) << what;
                        for (size_t i = 0; i < y.size(); ++i)
                            ASSERT_NEAR(y[i], want[i], 1e-5 * (1e-3 + scale[i])) << what << " at " << i;
                    }
    }
}

TEST(ReduceLayer, ThreadCountsGiveTheSameBits) {
    // One element, either side of the size from which outputs are shared
    // (16384 inputs, and 65536 before), a remainder on 3 and 8 threads, an
    // outer axis.
    const std::vector<std::pair<Shape, std::vector<int64_t>>> shapes = {
        {Shape({64, 4096}), {-1}},    {Shape({8, 256, 56, 56}), {2, 3}}, {Shape({1}), {-1}},
        {Shape({63, 256}), {-1}},     {Shape({65, 256}), {-1}},          {Shape({1, 512, 28, 28}), {2, 3}},
        {Shape({255, 256}), {-1}},    {Shape({257, 256}), {-1}},         {Shape({1, 197, 768}), {-1}},
        {Shape({1, 576, 7, 7}), {2, 3}}, {Shape({3, 64, 347}), {0}}};
    for (const auto& sh : shapes) {
        std::vector<float> x(sh.first.len());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(int(i * 2654435761u % 2001u) - 1000) * 1e-3f;
        for (const std::string op : {"ReduceMean", "ReduceLogSumExp", "ArgMax"}) {
            std::vector<float> first;
            for (int threads : {1, 3, 8}) {
                auto instance = TovraInstance::create();
                instance->getThreadPool().lock()->setThreadNum(threads);
                ReduceCase c{op, sh.second};
                if (op == "ArgMax")
                    c.axes = {-1};
                OpGraph g = reduceGraph(instance, c, sh.first, x);
                const std::vector<float> y = g.run();
                if (first.empty())
                    first = y;
                else
                    for (size_t i = 0; i < y.size(); ++i)
                        ASSERT_EQ(bits(y[i]), bits(first[i])) << op << " threads " << threads << " at " << i;
            }
        }
    }
}

TEST(ReduceLayer, AcceleratorProtocol) {
    // Rank 5 is never offered.
    {
        DnnSetup setup;
        setup.module->reduceSupported = true;
        OpGraph g = reduceGraph(setup.instance, {"ReduceSum", {1}, 1, 11}, Shape({1, 2, 2, 2, 2}), positive(16));
        g.run();
        EXPECT_TRUE(setup.module->reduceQuestions.empty());
        EXPECT_FALSE(g.layer->isDnnMode());
    }
    // ArgMax in half precision: an axis of 2049 falls back, 2048 stays.
    for (unsigned n : {2048u, 2049u}) {
        DnnSetup setup(true);
        setup.module->reduceSupported = true;
        std::vector<float> x(n, 0.0f);
        x[n - 7] = 1.0f;
        OpGraph g = reduceGraph(setup.instance, {"ArgMax", {-1}}, Shape({1, n}), x);
        const std::vector<float> y = g.run();
        EXPECT_EQ(y[0], float(n - 7)) << n;
        EXPECT_EQ(g.layer->isDnnMode(), n == 2048) << n;
        if (n == 2049)
            EXPECT_EQ(g.layer->log, "cpu fallback:output index may be broken for error of casting unsigned->fp16 "
                                    "DNN Layer:ArgMin/Max");
        ASSERT_FALSE(setup.module->reduceQuestions.empty());
        EXPECT_EQ(setup.module->reduceQuestions.back().mode, 9u);
    }
    // The axis mask goes to the module; the handle is kept while it stays.
    DnnSetup setup;
    setup.module->reduceSupported = true;
    OpGraph g = reduceGraph(setup.instance, {"ReduceMean", {0, 2}, 0}, Shape({2, 3, 4}), positive(24));
    g.run();
    g.run();
    ASSERT_FALSE(setup.module->reduceHandles.empty());
    EXPECT_EQ(setup.module->reduceHandles[0].axisMask, 5u);
    EXPECT_FALSE(setup.module->reduceHandles[0].keepDims);
    EXPECT_EQ(setup.module->reduceRuns, 2);
}

}  // namespace
}  // namespace test
}  // namespace tovra
