// A projection shortcut (a 1x1 convolution that one element-wise layer alone
// reads) runs before the earlier convolution that reads its input, with the
// conversion of its weights; other shortcuts and readers, and inputs past
// L2, keep their place. The moved graph, with its buffers planned and reused
// over inferences, gives the bits of the graph as sorted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fuse/shortcut_order.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/test_graph.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;

enum class Join { Eltwise, Other, Second };

struct ShortcutCase {
    const char* name;
    unsigned kernel;   // of the shortcut
    Join join;         // what reads the shortcut's output
    bool produced;     // the block's input comes from a layer, not the graph
    bool converted;    // the shortcut's weights come from a layer
    bool pastL2;       // the block's input is larger than L2
    std::vector<std::string> order;  // empty: as sorted
};

std::shared_ptr<core::ConvolutionLayer> conv(unsigned out, unsigned k, unsigned stride) {
    const unsigned kernel[2] = {k, k}, strides[2] = {stride, stride}, pads[2] = {k / 2, k / 2}, dil[2] = {1, 1};
    return std::make_shared<core::ConvolutionLayer>(out, 2, kernel, strides, pads, pads, dil, 1,
                                                    core::ConvolutionLayer::NOTSET);
}

std::vector<float> values(size_t n, float scale, unsigned salt = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * float(int((i + salt) * 7 % 13) - 6);
    return v;
}

// Input side of the block: 9, or past one thread's L2 with 4 channels.
unsigned sideOf(const ShortcutCase& c) {
    const long l2 = Util::CPUInfo::getInstance().l2CacheSize;
    const unsigned past = unsigned(std::sqrt(double(l2 > 0 ? l2 : 262144) / 16.0)) + 2;
    return c.pastL2 ? past : 9;
}

// x (4 channels) -> [pre] -> conv1 3x3 s2 -> conv2 3x3 -> join <- shortcut s2;
// the three 6-channel outputs are of one size, so a slot wrongly shared
// between the shortcut's output and the others' shows in the result.
std::unique_ptr<core::Graph> block(const ShortcutCase& c, const std::shared_ptr<TovraInstance>& instance, bool plan) {
    const unsigned side = sideOf(c);
    GraphMaker g;
    g.instance = instance;
    g.input("x", Shape({1, 4, side, side}));
    g.weight("w1", Shape({6, 4, 3, 3}), values(6 * 4 * 9, 0.125f));
    g.weight("w2", Shape({6, 6, 3, 3}), values(6 * 6 * 9, 0.0625f, 3));
    const size_t taps = size_t(6) * 4 * c.kernel * c.kernel;
    g.weight(c.converted ? "wr" : "ws", Shape({6, 4, c.kernel, c.kernel}), values(taps, 0.25f, 5));
    if (c.converted) {
        g.weight("zero", Shape({6, 4, c.kernel, c.kernel}), std::vector<float>(taps, 0.0f));
        g.add("convert", {"wr", "zero"}, {"ws"}, std::make_shared<AddLayer>(0.5f));
    }
    std::string in = "x";
    if (c.produced) {
        g.add("pre", {"x", "x"}, {"h"}, std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM));
        in = "h";
    }
    g.add("conv1", {in, "w1"}, {"a"}, conv(6, 3, 2));
    g.add("conv2", {"a", "w2"}, {"b"}, conv(6, 3, 1));
    g.add("shortcut", {in, "ws"}, {"s"}, conv(6, c.kernel, 2));
    if (c.join == Join::Other)
        g.add("join", {"b", "s"}, {"y"}, std::make_shared<AddLayer>(0.0f));
    else
        g.add("join", {"b", "s"}, {"y"}, std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM));
    g.output("y");
    if (c.join == Join::Second) {
        g.add("second", {"s"}, {"t"}, std::make_shared<AddLayer>(1.0f));
        g.output("t");
    }
    auto parameter = core::GraphParameter::create();
    parameter->releaseIntermediateBlobs = plan;
    parameter->reuseIntermediateBuffers = plan;
    parameter->inPlace = plan;
    auto graph = g.build(parameter);
    graph->updateShape(true);
    return graph;
}

TEST(ShortcutOrder, ProjectionRunsBeforeItsSiblingWithTheSameBits) {
    const ShortcutCase cases[] = {
        {"projection", 1, Join::Eltwise, false, false, false, {"shortcut", "conv1", "conv2", "join"}},
        {"projection_of_a_layer_output", 1, Join::Eltwise, true, false, false,
         {"pre", "shortcut", "conv1", "conv2", "join"}},
        {"projection_with_converted_weights", 1, Join::Eltwise, false, true, false,
         {"convert", "shortcut", "conv1", "conv2", "join"}},
        {"input_past_l2", 1, Join::Eltwise, false, false, true, {}},
        {"three_by_three_shortcut", 3, Join::Eltwise, false, false, false, {}},
        {"join_not_element_wise", 1, Join::Other, false, false, false, {}},
        {"second_reader", 1, Join::Second, false, false, false, {}},
    };
    for (const ShortcutCase& c : cases) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(1);
        auto sorted = block(c, instance, false);
        auto moved = block(c, instance, true);
        core::fuse::order_shortcuts(*moved, instance);
        const std::vector<std::string> before = order(sorted->getLayerManager());
        EXPECT_EQ(order(moved->getLayerManager()), c.order.empty() ? before : c.order) << c.name;
        if (!c.order.empty())
            EXPECT_EQ(before[before.size() - 2], "shortcut") << c.name;
        // The first inference records the plan, the later ones run on it.
        for (unsigned run = 0; run < 3; ++run) {
            const unsigned side = sideOf(c), out = (side + 1) / 2;
            const std::vector<float> x = values(size_t(4) * side * side, 0.25f + 0.125f * float(run), run);
            std::vector<float> results[2];
            core::Graph* graphs[2] = {sorted.get(), moved.get()};
            for (int k = 0; k < 2; ++k) {
                graphs[k]->setInput(0, makeTensor(Shape({1, 4, side, side}), x, instance));
                graphs[k]->infer();
                unsigned bytes = 0;
                const float* y = graphs[k]->getOutputBuffer(0, &bytes);
                ASSERT_NE(y, nullptr) << c.name;
                results[k].assign(y, y + bytes / sizeof(float));
            }
            ASSERT_EQ(results[0].size(), size_t(6) * out * out) << c.name;
            ASSERT_EQ(results[1].size(), results[0].size()) << c.name;
            EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0)
                << c.name << " run " << run;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
