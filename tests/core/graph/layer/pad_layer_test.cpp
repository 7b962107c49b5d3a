// The pad layer's three routines on a large tensor against a plain loop of
// the padding rule, at several thread counts, and what the pad-into-pooling
// pass reads of a pad layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/graph/layer/pad_layer.h"
#include "shape_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::PadLayer;

// The input position of output position q (relative to the data's start) on
// an axis of n elements, or -1 for the constant.
long long source(long long q, long long n, const std::string& mode) {
    // Constant is the one mode that can return -1; the others map each position to a real element,
    // which needs n of at least 1. A mode that is neither constant nor edge is handled as reflect.
    if (mode == "constant")
        return q < 0 || q >= n ? -1 : q;
    if (mode == "edge")
        return std::min(std::max(q, 0LL), n - 1);
    // One element has nothing to mirror, and the period 2 * (n - 1) would be 0, a division by zero
    // in the remainder below.
    if (n == 1)
        return 0;
    // Mirroring without repeating the border has the period 2 * (n - 1). For n = 4 that is 6: q =
    // -2 becomes 2, q = 4 becomes 6 - 4 = 2 and q = 5 becomes 1. Taking the remainder first also
    // covers pads longer than the axis.
    long long k = q < 0 ? -q : q;
    const long long period = 2 * (n - 1);
    k %= period;
    return k < n ? k : period - k;
}

std::vector<float> referencePad(const Shape& in, const std::vector<float>& x, const std::vector<int>& pads,
                                const std::string& mode, float value) {
    const unsigned R = in.getDim();
    std::vector<long long> n(R), m(R);
    size_t total = 1;
    for (unsigned d = 0; d < R; ++d) {
        n[d] = in.toVecShape()[d];
        // Pads hold the begins of the R axes and then their ends, and a negative pad crops: the
        // second case below turns the 64 channels into 64 - 3 + 2 = 63.
        m[d] = n[d] + pads[d] + pads[R + d];
        total *= size_t(m[d]);
    }
    std::vector<float> y(total);
    std::vector<long long> index(R, 0);
    for (size_t o = 0; o < total; ++o) {
        long long offset = 0;
        bool constant = false;
        for (unsigned d = 0; d < R; ++d) {
            // With a begin pad of -3, output index 0 reads input position 3, so the first three
            // elements are dropped.
            const long long s = source(index[d] - pads[d], n[d], mode);
            // One axis outside the data is enough to make the element the constant. The offset is
            // still built, with 0 in place of -1, but not read then.
            constant = constant || s < 0;
            offset = offset * n[d] + std::max(s, 0LL);
        }
        y[o] = constant ? value : x[size_t(offset)];
        // Counts the index up like an odometer, last axis fastest: an axis that reaches its end
        // returns to 0 and carries into the one before it.
        for (int d = static_cast<int>(R) - 1; d >= 0; --d) {
            if (++index[d] < m[d])
                break;
            index[d] = 0;
        }
    }
    return y;
}

TEST(PadLayer, LargeTensorMatchesThePaddingRuleAtEveryThreadCount) {
    const Shape in({1, 64, 224, 224});
    std::vector<float> x(in.len());
    // Values run from -125 to 125 in steps of 1/8, which floats hold exactly.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i * 2654435761u % 2001u) - 1000) / 8.0f;
    struct PadCase {
        std::string mode;
        std::vector<int> pads;
    };
    const std::vector<PadCase> cases = {
        {"constant", {0, 1, 2, 3, 0, 0, 1, 2}},
        {"constant", {0, -3, 1, -2, 0, 2, -1, 3}},
        {"reflect", {0, 0, 3, 1, 0, 2, 1, 3}},
        {"edge", {0, 2, 1, 3, 0, 1, 3, 2}},
    };
    for (const PadCase& c : cases) {
        // Computed once per case, outside the thread loop, since the reference does not depend on
        // threads.
        const std::vector<float> want = referencePad(in, x, c.pads, c.mode, 1.5f);
        for (unsigned threads : {1u, 3u, 8u}) {
            auto instance = TovraInstance::create();
            instance->getThreadPool().lock()->setThreadNum(threads);
            OneNode node("Pad", {"x", "p", "v"}, {"y"});
            setString(node.node, "mode", c.mode);
            std::vector<float> pads(c.pads.begin(), c.pads.end());
            Chain chain(instance, {{"x", in}},
                        {{"p", makeTensor(Shape({8}), pads, instance)}, {"v", makeTensor(Shape({1}), {1.5f}, instance)}},
                        {&node.node}, 13, Util::Protobufmodel::FLOAT, {"v"});
            chain.run({{in, x}});
            const std::vector<float> y = values(chain.maker.outputs[0]->toTensor());
            // The sizes must match first, because memcmp reads y.size() floats from both buffers.
            ASSERT_EQ(y.size(), want.size());
            // Padding copies values without arithmetic, so the bytes must agree and no tolerance
            // is needed.
            EXPECT_EQ(std::memcmp(y.data(), want.data(), y.size() * sizeof(float)), 0)
                << c.mode << " threads " << threads;
        }
    }
}

TEST(PadLayer, FusionReadsPadsConstantModeAndSource) {
    auto instance = TovraInstance::create();
    OneNode attr("Pad", {"x"}, {"y"});
    setInts(attr.node, "pads", {0, 0, 1, 2, 0, 0, 3, 4});
    setString(attr.node, "mode", "constant");
    attr.node.addAttribute("value", 0.5f);
    // At opset 10 the pads and the value are attributes. The layer holds them as constant tensors
    // of its own, named after the output y, and they can be read without running the graph.
    Chain fromAttributes(instance, {{"x", Shape({1, 2, 3, 3})}}, {}, {&attr.node}, 10);
    auto& pad = dynamic_cast<PadLayer&>(*fromAttributes.layers[0]);
    EXPECT_FALSE(pad.pads_as_input);
    EXPECT_EQ(pad.mode, PadLayer::CONSTANT);
    EXPECT_EQ(values(pad.get_pads()->toTensor()), (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
    EXPECT_TRUE(pad.get_pads()->isConstant());
    EXPECT_EQ(pad.get_pads()->getName(), "y_pad_internal_pads");
    EXPECT_EQ(values(pad.get_c_val()->toTensor()), (std::vector<float>{0.5f}));
    EXPECT_EQ(pad.get_c_val()->getName(), "y_pad_internal_c_val");

    OneNode input("Pad", {"x", "p"}, {"y"});
    setString(input.node, "mode", "edge");
    // From opset 11 the pads are an input, so get_pads gives the tensor p itself. {0, 1, 0, 1}
    // adds one element on each side of axis 1, which turns {3, 4} into {3, 3, 4, 4}.
    Chain fromInputs(instance, {{"x", Shape({1, 2})}}, {{"p", makeTensor(Shape({4}), {0, 1, 0, 1}, instance)}},
                     {&input.node}, 11);
    auto& padIn = dynamic_cast<PadLayer&>(*fromInputs.layers[0]);
    EXPECT_TRUE(padIn.pads_as_input);
    EXPECT_EQ(padIn.mode, PadLayer::EDGE);
    EXPECT_EQ(padIn.get_pads()->getName(), "p");
    // Without a value input the layer's own constant, 0, is used.
    EXPECT_EQ(values(padIn.get_c_val()->toTensor()), (std::vector<float>{0.0f}));
    fromInputs.run({{Shape({1, 2}), {3, 4}}});
    EXPECT_EQ(values(fromInputs.maker.outputs[0]->toTensor()), (std::vector<float>{3, 3, 4, 4}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
