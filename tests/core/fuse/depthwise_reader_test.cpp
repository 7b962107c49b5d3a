// A convolution whose output a strided depthwise convolution alone reads is
// told so after fusion, one that a strided grouped convolution alone reads
// is told that, one that a grouped convolution of stride 1 and more than
// one tap alone reads is told that, and one that a window of one group (a
// convolution of more than one tap, a pooling layer) alone reads is told
// that; other readers,
// more readers and graph outputs leave it untold. The linked graph computes
// what the unlinked one does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fuse/fuse.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/graph/test_graph.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;

struct ReaderCase {
    const char* name;
    unsigned stride;
    unsigned group;       // of the reader, over 6 channels
    bool secondReader;    // another layer reads the 1x1's output too
    bool graphOutput;     // the 1x1's output is a graph output
    bool linked;
    bool grouped;         // linked as read by a grouped convolution
    bool window = false;  // linked as read by a window of one group
    unsigned kernel = 3;  // of the reader; 0: a 3x3 max pool instead
    bool groupedWindow = false;  // linked as read by a grouped one of stride 1
};

std::shared_ptr<core::ConvolutionLayer> conv(unsigned out, unsigned k, unsigned stride, unsigned group) {
    const unsigned kernel[2] = {k, k}, strides[2] = {stride, stride}, pads[2] = {k / 2, k / 2}, dil[2] = {1, 1};
    return std::make_shared<core::ConvolutionLayer>(out, 2, kernel, strides, pads, pads, dil, group,
                                                    core::ConvolutionLayer::NOTSET);
}

std::vector<float> values(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * float(int(i * 7 % 13) - 6);
    return v;
}

std::shared_ptr<core::PoolingLayer> maxPool(unsigned stride) {
    const unsigned kernel[2] = {3, 3}, strides[2] = {stride, stride}, pads[2] = {1, 1};
    return std::make_shared<core::PoolingLayer>(2, kernel, strides, pads, pads, core::PoolingLayer::MAX, false,
                                                core::PoolingLayer::NOTSET, false, false, false);
}

TEST(DepthwiseReaders, OnlyAStridedDepthwiseGroupedOrWindowReaderAloneIsLinked) {
    const ReaderCase cases[] = {
        {"strided_depthwise", 2, 6, false, false, true, false},
        {"depthwise_stride1", 1, 6, false, false, false, false},
        {"grouped_two_channels_a_group", 2, 3, false, false, false, true},
        {"grouped_stride1", 1, 3, false, false, false, false, false, 3, true},
        {"grouped_stride1_graph_output", 1, 3, false, true, false, false},
        {"grouped_stride1_1x1", 1, 3, false, false, false, false, false, 1},
        {"grouped_stride1_second_reader", 1, 3, true, false, false, false, false},
        {"one_group_strided", 2, 1, false, false, false, false, true},
        {"one_group_stride1", 1, 1, false, false, false, false, true},
        {"one_group_1x1", 1, 1, false, false, false, false, false, 1},
        {"max_pool", 2, 1, false, false, false, false, true, 0},
        {"max_pool_second_reader", 2, 1, true, false, false, false, false, 0},
        {"max_pool_graph_output", 2, 1, false, true, false, false, false, 0},
        {"one_group_second_reader", 1, 1, true, false, false, false, false},
        {"second_reader", 2, 6, true, false, false, false},
        {"grouped_second_reader", 2, 2, true, false, false, false},
        {"grouped_graph_output", 2, 3, false, true, false, false},
        {"graph_output", 2, 6, false, true, false, false},
    };
    const std::vector<float> x = values(4 * 9 * 9, 0.25f);
    for (const ReaderCase& c : cases) {
        std::vector<float> results[2];
        for (int fused = 0; fused < 2; ++fused) {
            auto instance = TovraInstance::create();
            GraphMaker g;
            g.instance = instance;
            g.input("x", Shape({1, 4, 9, 9}));
            g.weight("w1", Shape({6, 4, 1, 1}), values(24, 0.125f));
            const unsigned k = c.kernel;
            auto producer = g.add("pw", {"x", "w1"}, {"p"}, conv(6, 1, 1, 1));
            if (k > 0) {
                g.weight("w2", Shape({6, 6 / c.group, k, k}), values(6 * (6 / c.group) * k * k, 0.0625f));
                g.add("dw", {"p", "w2"}, {"y"}, conv(6, k, c.stride, c.group));
            } else {
                g.add("pool", {"p"}, {"y"}, maxPool(c.stride));
            }
            g.output("y");
            if (c.secondReader) {
                g.add("other", {"p"}, {"q"}, std::make_shared<AddLayer>(1.0f));
                g.output("q");
            }
            if (c.graphOutput) g.output("p");
            auto graph = g.build();
            graph->updateShape(true);
            if (fused) core::fuse::apply_all(*graph, instance, [](std::shared_ptr<core::LayerBase>) { return false; });
            EXPECT_EQ(producer->hasDepthwiseReader(), fused && c.linked) << c.name;
            EXPECT_EQ(producer->hasGroupedReader(), fused && c.grouped) << c.name;
            EXPECT_EQ(producer->hasWindowReader(), fused && c.window) << c.name;
            EXPECT_EQ(producer->hasGroupedWindowReader(), fused && c.groupedWindow) << c.name;
            graph->setInput(0, makeTensor(Shape({1, 4, 9, 9}), x, instance));
            graph->infer();
            unsigned bytes = 0;
            const float* y = graph->getOutputBuffer(0, &bytes);
            ASSERT_NE(y, nullptr) << c.name;
            results[fused].assign(y, y + bytes / sizeof(float));
        }
        ASSERT_EQ(results[0].size(), results[1].size()) << c.name;
        EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0) << c.name;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
