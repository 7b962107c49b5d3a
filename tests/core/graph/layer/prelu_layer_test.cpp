#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/graph/layer/prelu_layer.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Activation::createOnnxBuilder;
using TensorUtil::Shape;

// Inputs that cover both signs, both zeros and the special values.
std::vector<float> ramp(unsigned n) {
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {-0.0f, 0.0f, -inf, inf, std::numeric_limits<float>::quiet_NaN(), -1e-30f};
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = i < 6 ? special[i] : float(int((i * 7919u) % 201u) - 100) / 8.0f;
    return v;
}

std::vector<float> slopes(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = float(int(i % 11u) - 3) * 0.25f;
    return v;
}

// numpy-style broadcast of the slope from the right, element by element.
std::vector<float> reference(const std::vector<unsigned>& xs, const std::vector<float>& x,
                             const std::vector<unsigned>& ss, const std::vector<float>& s) {
    std::vector<float> y(x.size());
    const size_t rx = xs.size(), rs = ss.size();
    for (size_t flat = 0; flat < x.size(); ++flat) {
        size_t rest = flat, offset = 0, sStride = 1;
        for (size_t a = rx; a-- > 0;) {
            const size_t index = rest % xs[a];
            rest /= xs[a];
            if (a + rs >= rx) {
                const size_t sa = a + rs - rx;
                if (ss[sa] != 1)
                    offset += index * sStride;
                sStride *= ss[sa];
            }
        }
        const double v = x[flat];
        y[flat] = v < 0 ? float(v * double(s[offset])) : float(v);
    }
    return y;
}

void expectSame(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i;
        else
            ASSERT_EQ(got[i], want[i]) << what << " at " << i;
    }
}

TEST(PReluLayer, SlopeLayoutsMatchTheBroadcastDefinition) {
    struct Layout {
        std::vector<unsigned> x, slope;
    };
    const std::vector<Layout> layouts = {
        {{1, 3, 4, 5}, {3, 1, 1}},          // per channel
        {{2, 3, 4, 5}, {1}},                // one constant: the leaky kernel
        {{2, 3, 4, 5}, {}},                 // rank 0
        {{2, 3, 4, 5}, {5}},                // per column
        {{2, 3, 4, 13}, {3, 4, 13}},        // per position, rows of 8 + 5
        {{2, 3, 40, 50}, {3, 1, 1}},        // pool ranges that start inside a row
        {{2, 1, 3, 4, 5}, {3, 1, 1}},       // rank 5, batch blocks from their own input
        {{2, 3, 4, 5, 6}, {3, 1, 1, 1}},    // rank 5 with a rank-4 slope: plain loop
        {{1, 2, 3, 4, 5}, {2, 3, 1, 1}},    // leading products equal through axis -4
        {{2, 1, 3, 4, 5}, {2, 1, 3, 4, 5}}, // equal rank-5 shapes, slope axis -4 of size 1
        {{2, 3, 2, 3, 13}, {2, 3, 2, 3, 13}},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {{2, 3, 4, 50, 6}, {3, 1, 50, 1}},  // plain loop over several pool ranges
        {{4, 1, 2, 3}, {4, 1, 1, 3}},
    };
    auto instance = pooledInstance();
    for (const Layout& l : layouts) {
        const Shape xs(l.x), ss = l.slope.empty() ? Shape::scalar() : Shape(l.slope);
        const std::string what = xs.toString() + " slope " + ss.toString();
        OneNode one("PRelu", {"x", "s"}, {"y"});
        auto builder = createOnnxBuilder("PRelu", one.node, 16);
        ASSERT_TRUE(builder);
        const std::vector<float> s = slopes(ss.len());
        BuiltGraph g(instance, *builder, xs, {{"s", makeTensor(ss, s, instance)}});
        EXPECT_EQ(g.layer->getLayerType(), "PRelu");
        const std::vector<float> x = ramp(xs.len());
        expectSame(g.run(xs, x), reference(l.x, x, l.slope, s), what);
    }
}

TEST(PReluLayer, SlopeComputedUpstreamIsReadOnEveryRun) {
    auto instance = pooledInstance();
    const std::vector<std::pair<std::vector<unsigned>, std::vector<unsigned>>> layouts = {
        {{2, 3, 4, 5}, {3, 1, 1}},
        {{2, 3, 4, 5}, {1}},  // one element, but not constant: the position-aware kernel
        {{2, 1, 3, 4, 5}, {2, 1, 3, 4, 5}},
    };
    for (const auto& l : layouts) {
        const Shape xs(l.first), ts(l.second);
        // The slope is Relu(t) of a graph input, so it is computed on every run.
        OneNode relu("Relu", {"t"}, {"s"});
        OneNode prelu("PRelu", {"x", "s"}, {"y"});
        NodeGraph g(instance, {{"x", xs}, {"t", ts}}, {}, {&relu.node, &prelu.node}, 13);
        const std::vector<float> x = ramp(xs.len());
        for (float scale : {1.0f, 3.0f}) {
            std::vector<float> t(ts.len()), s(ts.len());
            for (unsigned i = 0; i < t.size(); ++i) {
                t[i] = scale * float(int(i % 7u) - 2) * 0.5f;
                s[i] = t[i] > 0 ? t[i] : 0.0f;
            }
            expectSame(g.run({makeTensor(xs, x, instance), makeTensor(ts, t, instance)}),
                       reference(l.first, x, l.second, s), xs.toString());
        }
    }
}

TEST(PReluLayer, RefusedLayouts) {
    auto instance = TovraInstance::create();
    struct Refusal {
        std::vector<unsigned> x, slope;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{2, 3, 4, 5}, {4}, "Unexpected scale shape. (incompatible broadcast : scale shape="},
        {{2, 3, 4, 5}, {3, 5, 1}, "Unexpected scale shape. (incompatible broadcast : scale shape="},
        {{2, 3, 4, 5}, {1, 2, 3, 4, 5}, "Unexpected scale shape. (scale dim=5 is larger than output dim=4)"},
    };
    for (const Refusal& r : refusals) {
        OneNode one("PRelu", {"x", "s"}, {"y"});
        auto builder = createOnnxBuilder("PRelu", one.node, 13);
        const Shape ss(r.slope);
        try {
            BuiltGraph g(instance, *builder, Shape(r.x), {{"s", makeTensor(ss, slopes(ss.len()), instance)}});
            ADD_FAILURE() << ss.toString() << " was accepted";
        } catch (const Util::Exceptions::TovraInvalidLayer& e) {
            EXPECT_EQ(e.errorCode(), -10);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Layer:y(PRelu) Error:" + r.message, 0), 0u) << text;
            if (r.message.back() == '=') {
                const std::string tail = ss.toString() + ", output shape=" + Shape(r.x).toString() + ")";
                EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
            }
        }
    }

    OneNode lonely("PRelu", {"x"}, {"y"});
    EXPECT_EQ(errorText([&] { BuiltGraph(instance, *createOnnxBuilder("PRelu", lonely.node, 13), Shape({2})); }),
              "Layer:y(PRelu) Error:Expected 2 input blobs, but 1 blobs specified.");
    OneNode attributed("PRelu", {"x", "s"}, {"y"});
    attributed.node.addAttribute("slope", 0.5f);
    EXPECT_EQ(errorText([&] { createOnnxBuilder("PRelu", attributed.node, 13); }),
              "Unknown attribute 'slope' is found.");
    for (int opset : {5, 20}) {
        OneNode one("PRelu", {"x", "s"}, {"y"});
        EXPECT_EQ(errorText([&] { createOnnxBuilder("PRelu", one.node, opset); }), "Supported opset is 6-19");
    }
}

TEST(PReluLayer, NeverRunsInPlace) {
    auto instance = TovraInstance::create();
    OneNode one("PRelu", {"x", "s"}, {"y"});
    BuiltGraph g(instance, *createOnnxBuilder("PRelu", one.node, 13), Shape({2, 3}),
                 {{"s", makeTensor(Shape({3}), {0.5f, 1, 2}, instance)}});
    EXPECT_TRUE(g.layer->getReuseComputeMap().empty());
    auto& prelu = static_cast<core::Activation::PReluLayer&>(*g.layer);
    Tensor t = makeTensor(Shape({2}), {-1, 1}, instance);
    EXPECT_EQ(errorText([&] { prelu._activation(t); }), "Inplace is not support ");
}

}  // namespace
}  // namespace test
}  // namespace tovra
