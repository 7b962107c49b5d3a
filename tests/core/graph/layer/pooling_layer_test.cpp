// The pooling layer beyond the model files: the Caffe builder, the routes
// and cached kernel of the CPU path, and the accelerator protocol on the
// fake module (what is offered, with which window, the handles kept, and the
// fall back to the CPU).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../fake_dnn_module.h"
#include "../graph_test_util.h"
#include "core/graph/layer/pooling_layer.h"
#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

using core::PoolingLayer;
using TensorUtil::Shape;

// Gives null when the layer is of another type; the callers use the result at once, so they must
// pass a pooling layer.
std::shared_ptr<PoolingLayer> poolingOf(const std::shared_ptr<core::LayerBase>& layer) {
    return std::dynamic_pointer_cast<PoolingLayer>(layer);
}

// x through a ReLU on the module (so the pooling's input lives there), then
// the pooling node and another ReLU (so that y keeps its memory from run to
// run, which a graph output's may not); z is read back on the host.
struct ModulePooling {
    // Kept for the node's output names and builder; the constructor sets the attributes on this
    // node before it asks for the builder.
    OpNode op;
    GraphMaker maker;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;
    Shape shape;

    ModulePooling(const DnnSetup& setup, const std::string& type, const Shape& shape,
                  const std::function<void(AttrNode&)>& attributes, unsigned outputs = 1)
        : op(type, {"r"}, outputs == 1 ? std::vector<std::string>{"y"} : std::vector<std::string>{"y", "i"}),
          shape(shape) {
        // Must come before op.builder, which reads the attributes from the node.
        attributes(op.node);
        maker.instance = setup.instance;
        maker.input("x", shape);
        maker.blob("r");
        maker.add("relu", {"x"}, {"r"}, std::make_shared<DnnReluLayer>());
        auto builder = op.builder(11);
        // The pooling's output blobs have to exist before create is given the blob map.
        for (const auto& n : builder->outputs)
            maker.blob(n);
        layer = builder->create(maker.blobs, setup.instance);
        // Layers are added in the order in which data passes through them: relu, the pooling,
        // relu_y.
        maker.layers.push_back({builder->name, {"r"}, op.node.outputs, layer});
        maker.blob("z");
        maker.add("relu_y", {"y"}, {"z"}, std::make_shared<DnnReluLayer>());
        // z is registered first, so outputs[0] in run is the pooled result whether or not the
        // indices are an output as well.
        maker.output("z");
        if (outputs == 2)
            maker.output("i");
        graph = maker.build();
    }

    // The tensor is made with the member shape, so a test that changes the input shape must set
    // this member as well as the graph's input shape. Inputs should be non-negative: both ReLUs
    // would cut negative values, and the result would no longer be that of the pooling alone.
    std::vector<float> run(const std::vector<float>& x) {
        graph->setInput(0, makeTensor(shape, x, maker.instance));
        graph->infer();
        return values(maker.outputs[0]->toTensor());
    }
};

// Multiples of 0.25 from 0 to 5.5, starting 0, 3.5, 1.25 and repeating after 23 elements. None is
// negative, so the ReLUs around the pooling leave the values as they are.
std::vector<float> positive(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<float>((i * 37u) % 23u) * 0.25f;
    return v;
}

TEST(PoolingAccelerator, WhichLayersAreOfferedAndWithWhichWindow) {
    // What one layer should lead to. For rows with asked false the window fields are left out of
    // the table, become zero and are not read, because the loop moves on before it reaches them.
    struct Row {
        std::string name, op;
        Shape shape;
        std::function<void(AttrNode&)> attributes;
        unsigned outputs;
        bool asked;
        unsigned operation, kh, kw, padH0, padH1, padW0, padW1, sh, sw;
        bool cip;
    };
    // ONNX lists the begin pads of both axes and then the end pads, while the question groups them
    // by axis: pads {1, 0, 1, 1} in the first row become 1, 1 for the height and 0, 1 for the
    // width. A single spatial axis is offered as the width, with a height window of 1, stride 1
    // and no pads. A global pool is offered with the whole 5 x 4 plane as its kernel.
    const std::vector<Row> rows = {
        {"max_2d", "MaxPool", Shape({1, 2, 6, 7}),
         [](AttrNode& n) { n.is("kernel_shape", {3, 2}).is("strides", {2, 1}).is("pads", {1, 0, 1, 1}); }, 1, true,
         0, 3, 2, 1, 1, 0, 1, 2, 1, false},
        {"average_include_pad", "AveragePool", Shape({1, 2, 6, 7}),
         [](AttrNode& n) { n.is("kernel_shape", {2, 2}).is("pads", {1, 1, 1, 1}).i("count_include_pad", 1); }, 1,
         true, 1, 2, 2, 1, 1, 1, 1, 1, 1, true},
        {"one_axis_as_1xK", "AveragePool", Shape({1, 2, 9}),
         [](AttrNode& n) { n.is("kernel_shape", {3}).is("strides", {2}).is("pads", {1, 2}); }, 1, true, 1, 1, 3, 0, 0,
         1, 2, 1, 2, false},
        {"global_whole_extent", "GlobalAveragePool", Shape({1, 2, 5, 4}), [](AttrNode&) {}, 1, true, 1, 5, 4, 0, 0, 0,
         0, 1, 1, false},
        {"lp", "LpPool", Shape({1, 2, 6, 6}), [](AttrNode& n) { n.is("kernel_shape", {2, 2}); }, 1, false},
        {"l1", "LpPool", Shape({1, 2, 6, 6}), [](AttrNode& n) { n.is("kernel_shape", {2, 2}).i("p", 1); }, 1, false},
        {"three_axes", "MaxPool", Shape({1, 2, 4, 4, 4}), [](AttrNode& n) { n.is("kernel_shape", {2, 2, 2}); }, 1,
         false},
        {"with_indices", "MaxPool", Shape({1, 2, 4, 4}), [](AttrNode& n) { n.is("kernel_shape", {2, 2}); }, 2, false},
    };
    for (const Row& row : rows) {
        // A new module for each row, so that its questions, handles and runs count from zero.
        DnnSetup setup;
        setup.module->poolingSupported = true;
        ModulePooling g(setup, row.op, row.shape, row.attributes, row.outputs);
        g.run(positive(row.shape.len()));
        // Asked at the build's preparation and at the run's.
        ASSERT_EQ(setup.module->poolingQuestions.empty(), !row.asked) << row.name;
        EXPECT_EQ(g.layer->isDnnMode(), row.asked) << row.name;
        // These layers fall back without a question to the module, yet the log carries the same
        // text as a refusal by the module.
        if (!row.asked) {
            EXPECT_EQ(g.layer->log, "cpu fallback:current dnn module is not support this layer.") << row.name;
            continue;
        }
        // The latest question, which is the one put at the run.
        const auto& q = setup.module->poolingQuestions.back();
        EXPECT_EQ(q.operation, row.operation) << row.name;
        // Eight window numbers in one comparison, so a failure prints them side by side. The order
        // must be the same in both lists: kernel, height pads, width pads, strides.
        EXPECT_EQ(std::vector<unsigned>({q.kernelH, q.kernelW, q.padH[0], q.padH[1], q.padW[0], q.padW[1], q.strideH,
                                         q.strideW}),
                  std::vector<unsigned>({row.kh, row.kw, row.padH0, row.padH1, row.padW0, row.padW1, row.sh, row.sw}))
            << row.name;
        EXPECT_EQ(q.countIncludePad, row.cip) << row.name;
        // Being asked more than once must not create more than one handle.
        ASSERT_EQ(setup.module->poolingHandles.size(), 1u) << row.name;
        EXPECT_EQ(setup.module->poolingHandles[0].kernelW, row.kw) << row.name;
        EXPECT_EQ(setup.module->poolingRuns, 1) << row.name;
    }
}

TEST(PoolingAccelerator, ModuleCpuAndRefusalGiveTheSameResult) {
    const Shape shape({2, 3, 7, 6});
    auto attributes = [](AttrNode& n) {
        n.is("kernel_shape", {3, 3}).is("strides", {2, 2}).is("pads", {1, 1, 1, 1}).i("count_include_pad", 1);
    };
    const std::vector<float> x = positive(shape.len());
    // One module takes the layer, one keeps its default answer, which is no, and one accepts the
    // layer but fails its first run. The last two lead to the CPU by different ways.
    DnnSetup onModule, refusing, failing;
    onModule.module->poolingSupported = true;
    failing.module->poolingSupported = true;
    failing.module->poolingFailingRuns = 1;
    ModulePooling a(onModule, "AveragePool", shape, attributes);
    ModulePooling b(refusing, "AveragePool", shape, attributes);
    ModulePooling c(failing, "AveragePool", shape, attributes);
    const std::vector<float> ya = a.run(x), yb = b.run(x), yc = c.run(x);
    // Height (7 + 2 - 3) / 2 + 1 = 4 and width (6 + 2 - 3) / 2 + 1 = 3, the division rounding
    // down.
    ASSERT_EQ(ya.size(), 2u * 3u * 4u * 3u);
    for (size_t i = 0; i < ya.size(); ++i) {
        // The module may round differently from the CPU, so this check has a tolerance. The
        // refused and the failed layer both end in the CPU path, so the next one asks for equal
        // values.
        EXPECT_NEAR(ya[i], yb[i], 1e-6f * (1.0f + std::fabs(yb[i]))) << i;
        EXPECT_EQ(yb[i], yc[i]) << i;
    }
    EXPECT_TRUE(a.layer->isDnnMode());
    EXPECT_FALSE(b.layer->isDnnMode());
    EXPECT_EQ(b.layer->log, "cpu fallback:current dnn module is not support this layer.");
    EXPECT_FALSE(c.layer->isDnnMode());
    EXPECT_EQ(c.layer->log, "cpu fallback:fake: pooling failed");
}

TEST(PoolingAccelerator, OneHandleForRepeatedRunsAndANewOneForNewMemories) {
    DnnSetup setup;
    setup.module->poolingSupported = true;
    const Shape shape({1, 2, 4, 4});
    ModulePooling g(setup, "MaxPool", shape, [](AttrNode& n) { n.is("kernel_shape", {2, 2}).is("strides", {2, 2}); });
    const std::vector<float> x = positive(shape.len());
    const std::vector<float> first = g.run(x);
    // Nothing changed since the first run, so the handle made there must serve again.
    EXPECT_EQ(g.run(x), first);
    EXPECT_EQ(setup.module->poolingHandles.size(), 1u);
    EXPECT_EQ(setup.module->poolingRuns, 2);
    const Shape bigger({2, 2, 4, 4});
    // Both lines are needed: run builds its tensor from g.shape, and the graph has to be told of
    // the new input shape.
    g.shape = bigger;
    g.graph->setInputShape(0, bigger);
    // The batch is the same picture set twice. Pooling treats batch entries separately, so the
    // wanted result is the first one twice.
    std::vector<float> twice = x;
    twice.insert(twice.end(), x.begin(), x.end());
    std::vector<float> want = first;
    want.insert(want.end(), first.begin(), first.end());
    EXPECT_EQ(g.run(twice), want);
    // The fake module's list also keeps handles that are already destroyed, so it shows 2. Created
    // minus destroyed must be 1: the old handle has to be released when the new one takes over.
    EXPECT_EQ(setup.module->poolingHandles.size(), 2u);
    EXPECT_EQ(setup.module->counters.createHandle - setup.module->counters.destroyHandle, 1);
}

TEST(PoolingCpu, KernelIsTriedAgainAfterResetAndTheRoutesGiveTheLoopsResult) {
    // With no vectorised kernel for a window, every route ends in the loops,
    // and the layer keeps no kernel.
    auto instance = pooledInstance();
    OpNode op("MaxPool", {"x"}, {"y"});
    // The window covers three rows of a single column: (9 - 3) / 2 + 1 = 4 outputs for each
    // channel.
    op.node.is("kernel_shape", {3, 1}).is("strides", {2, 1});
    const Tensor x = randomTensor({1, 3, 9, 1}, 4, instance);
    OpGraph g(instance, *op.builder(11), {{"x", x}});
    const Tensor y = g.run()[0];
    ASSERT_EQ(y.shape, Shape({1, 3, 4, 1}));
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned o = 0; o < 4; ++o) {
            // Channel c starts at c * 9 and window o two rows further per step. For c = 1 and o =
            // 3 that is element 15, and the window 15 to 17 ends with the channel. A maximum picks
            // an input value, so equality is exact.
            const float* p = x.data.get() + c * 9 + o * 2;
            EXPECT_EQ(y[c * 4 + o], std::max(p[0], std::max(p[1], p[2])));
        }
    auto layer = poolingOf(g.layer);
    // Drops what the layer prepared for earlier runs. The run below gets the stored feed again and
    // must reach the same values from a fresh start.
    layer->resetTemporaryData();
    EXPECT_FALSE(layer->pooling_kernel);
    EXPECT_EQ(values(g.run()[0]), values(y));
}

// Pools over three spatial axes on inputs of one frame: the leading axis
// of extent 1 is left as it is, so the plane kernels take them (which the
// layer keeps); a window across frames keeps the loops. Each against a
// double-precision loop over the three axes (outside positions not counted).
TEST(PoolingCpu, OneFramePoolsOverThreeAxesTakeThePlaneKernels) {
    // Shapes are N, C, frames, height, width; pads hold three begins and then three ends.
    // kernel_taken tells whether the layer should hold a plane kernel after its run.
    struct Case {
        const char* name;
        const char* type;
        std::vector<unsigned> shape, kernel, strides, pads;
        bool kernel_taken;
    };
    const std::vector<Case> cases = {
        {"global_avg", "GlobalAveragePool", {1, 5, 1, 7, 7}, {1, 7, 7}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, true},
        {"global_max_batch2", "GlobalMaxPool", {2, 3, 1, 6, 5}, {1, 6, 5}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, true},
        {"avg_3x3_s2_pads", "AveragePool", {1, 4, 1, 9, 10}, {1, 3, 3}, {1, 2, 2}, {0, 1, 0, 0, 0, 1}, true},
        {"max_2x2_s2", "MaxPool", {1, 3, 1, 8, 8}, {1, 2, 2}, {1, 2, 2}, {0, 0, 0, 0, 0, 0}, true},
        {"avg_across_frames", "AveragePool", {1, 2, 2, 4, 4}, {2, 2, 2}, {1, 2, 2}, {0, 0, 0, 0, 0, 0}, false},
    };
    auto instance = pooledInstance();
    for (const Case& t : cases) {
        OpNode op(t.type, {"x"}, {"y"});
        // Global pools take no window attributes; for them the table's kernel and strides serve
        // the reference loop alone.
        if (std::string(t.type).rfind("Global", 0) != 0) {
            op.node.is("kernel_shape", {int(t.kernel[0]), int(t.kernel[1]), int(t.kernel[2])});
            op.node.is("strides", {int(t.strides[0]), int(t.strides[1]), int(t.strides[2])});
            const std::vector<int64_t> pads(t.pads.begin(), t.pads.end());
            op.node.is("pads", pads);
        }
        const Tensor x = randomTensor(t.shape, 7, instance);
        OpGraph g(instance, *op.builder(11), {{"x", x}});
        const Tensor y = g.run()[0];
        const bool max = std::string(t.type).find("Max") != std::string::npos;
        unsigned out[3];
        // Rounds down, as without ceil mode. For avg_3x3_s2_pads the height is (9 + 1 + 0 - 3) / 2
        // + 1 = 4 and the width (10 + 0 + 1 - 3) / 2 + 1 = 5.
        for (int a = 0; a < 3; ++a)
            out[a] = (t.shape[2 + a] + t.pads[a] + t.pads[3 + a] - t.kernel[a]) / t.strides[a] + 1;
        ASSERT_EQ(y.shape, Shape({t.shape[0], t.shape[1], out[0], out[1], out[2]})) << t.name;
        const unsigned T = t.shape[2], H = t.shape[3], W = t.shape[4];
        size_t i = 0;
        // Batch and channel are walked as one index, since no window crosses them; i follows the
        // outputs in memory order.
        for (unsigned nc = 0; nc < t.shape[0] * t.shape[1]; ++nc)
            for (unsigned ot = 0; ot < out[0]; ++ot)
                for (unsigned oy = 0; oy < out[1]; ++oy)
                    for (unsigned ox = 0; ox < out[2]; ++ox, ++i) {
                        // A maximum starts below any input, so that negative values can win; the
                        // random inputs include them.
                        double acc = max ? -INFINITY : 0.0;
                        int inside = 0;
                        for (unsigned kt = 0; kt < t.kernel[0]; ++kt)
                            for (unsigned ky = 0; ky < t.kernel[1]; ++ky)
                                for (unsigned kx = 0; kx < t.kernel[2]; ++kx) {
                                    // Converted to int before the pad is taken off: with a begin
                                    // pad of 1 the first position is -1, which would wrap in
                                    // unsigned arithmetic and miss the test below.
                                    const int z = int(ot * t.strides[0] + kt) - int(t.pads[0]);
                                    const int yy = int(oy * t.strides[1] + ky) - int(t.pads[1]);
                                    const int xx = int(ox * t.strides[2] + kx) - int(t.pads[2]);
                                    if (z < 0 || z >= int(T) || yy < 0 || yy >= int(H) || xx < 0 || xx >= int(W))
                                        continue;
                                    const double v = x[((nc * T + unsigned(z)) * H + unsigned(yy)) * W + unsigned(xx)];
                                    acc = max ? std::max(acc, v) : acc + v;
                                    ++inside;
                                }
                        // The average divides by the positions inside the input. In
                        // avg_3x3_s2_pads the first window covers rows -1 to 1 and columns 0 to 2,
                        // so 6 values are summed and divided by 6, not 9. Each window in the table
                        // touches the input, so inside is not 0.
                        const double want = max ? acc : acc / inside;
                        ASSERT_NEAR(y[unsigned(i)], want, 1e-6) << t.name << " output " << i;
                    }
        // Read after the run. In avg_across_frames the window spans both frames, so no plane
        // kernel may be held.
        EXPECT_EQ(t.kernel_taken, bool(poolingOf(g.layer)->pooling_kernel)) << t.name;
    }
}

std::shared_ptr<core::LayerBuilder> caffePooling(const std::string& param) {
    // The builder is made from a reference to its tree and is used after this function returns, so
    // the trees are kept until the program ends. The list is not locked: call this from one
    // thread.
    static std::vector<std::shared_ptr<Util::PTree::BoostPTreeAdapter>> trees;
    trees.push_back(caffeLayer("name: \"p\"\ntype: \"Pooling\"\nbottom: \"x\"\ntop: \"y\"\n" + param));
    return std::make_shared<PoolingLayer::CaffeBuilder>(*trees.back());
}

TEST(PoolingCaffe, ShapesUseCeilModeAndTheEndPadTest) {
    struct Row {
        std::string param;
        Shape in, out;
    };
    // The first row needs rounding up: (6 - 3) / 2 = 1.5 becomes 2, so 3 outputs instead of 2. The
    // third shows the end test on the width: (8 + 2 - 3) / 3 rounds up to 3, giving 4 windows, but
    // the last would start at 3 * 3 = 9, not before 8 + 1 = 9, so it is dropped and 3 remain.
    const std::vector<Row> rows = {
        {"pooling_param { pool: MAX kernel_size: 3 stride: 2 }", Shape({1, 1, 6, 6}), Shape({1, 1, 3, 3})},
        {"pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }", Shape({1, 1, 7, 7}), Shape({1, 1, 4, 4})},
        {"pooling_param { kernel_h: 2 kernel_w: 3 stride_h: 1 stride_w: 3 pad_w: 1 }", Shape({1, 2, 4, 8}),
         Shape({1, 2, 3, 3})},
        {"pooling_param { pool: AVE global_pooling: true engine: CAFFE }", Shape({2, 3, 5, 4}), Shape({2, 3, 1, 1})},
    };
    auto instance = TovraInstance::create();
    for (const Row& row : rows) {
        auto builder = caffePooling(row.param);
        OpGraph g(instance, *builder, {{"x", randomTensor(row.in.toVecShape(), 1, instance)}});
        EXPECT_EQ(g.run()[0].shape, row.out) << row.param;
        auto layer = poolingOf(g.layer);
        // These hold for maximum and global pooling too, not just for the averages. Caffe has one
        // pad per axis, so begin and end pads are equal.
        EXPECT_TRUE(layer->ceil_mode) << row.param;
        EXPECT_TRUE(layer->count_include_pad) << row.param;
        EXPECT_EQ(layer->pads_begin, layer->pads_end) << row.param;
    }
    // Average with pads counts them (Caffe's rule): the corner of a 3 x 3
    // window at pad 1 over ones is 4 / 9.
    auto builder = caffePooling("pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }");
    OpGraph g(instance, *builder, {{"x", makeTensor(Shape({1, 1, 5, 5}), std::vector<float>(25, 1.0f), instance)}});
    EXPECT_FLOAT_EQ(g.run()[0][0], 4.0f / 9.0f);
}

TEST(PoolingCaffe, Refusals) {
    struct Row {
        std::string param;
        int status;
        std::string text;
    };
    // A pooling_param without a kernel and a missing pooling_param are told apart by their
    // messages. A key that is not supported gives status -4, a bad value -10.
    const std::vector<Row> rows = {
        {"pooling_param { pool: STOCHASTIC kernel_size: 2 }", -10, "Unsupport pool method(STOCHASTIC)."},
        {"pooling_param { kernel_size: 2 dilation: 2 }", -4, "An unsupported keyword is present in the subtree: dilation"},
        {"pooling_param { pool: MAX }", -10, "Unsupported kernel_shape value. Kernel should be 1 or more."},
        {"", -10, "Pooling window is not specified."},
        {"pooling_param { kernel_size: 2 stride_w: 0 }", -10,
         "Unsupported stride parameter. Stride should be 1 or more."},
    };
    for (const Row& row : rows) {
        // If nothing is thrown, the status stays 0 and the text empty, which no row expects, so a
        // refusal that no longer happens fails the test.
        int status = 0;
        std::string text;
        try {
            // The refusal comes from making the builder, so no graph or instance is needed.
            caffePooling(row.param);
        } catch (const Util::Exceptions::TovraException& e) {
            status = e.errorCode();
            text = e.errorDetail();
        }
        EXPECT_EQ(status, row.status) << row.param;
        // The expected text may be part of a longer detail; the full detail is printed when it is
        // not found.
        EXPECT_NE(text.find(row.text), std::string::npos) << row.param << ": [" << text << "]";
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
