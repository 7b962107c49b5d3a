// The resize layer on the fake accelerator module: which resizes are
// offered and with which modes, the handle kept for constant scales and
// released for computed ones, and the fall back to the CPU.
#include <gtest/gtest.h>

#include "../fake_dnn_module.h"
#include "../graph_test_util.h"
#include "core/graph/layer/resize_layer.h"
#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

using TensorUtil::Shape;

// x through a ReLU on the module, then the resize node (scales constant or
// a graph input) and another ReLU so that y keeps its memory; z is read.
struct ModuleResize {
    OpNode op;
    GraphMaker maker;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;
    // Kept because run() receives x as a flat list and needs the shape to wrap it in a tensor.
    Shape shape;
    bool scalesFed;

    // The order of steps matters: the attributes are set on the node before op.builder() is
    // called, and r, scales and y are registered in maker before create() is handed maker.blobs.
    // Fed scales are registered after x, which makes them input 1 in run().
    ModuleResize(const DnnSetup& setup, const Shape& shape, const std::vector<float>& scales, bool scalesFed,
                 const std::function<void(AttrNode&)>& attributes, int opset = 13)
        : op("Resize", {"r", "", "scales"}, {"y"}), shape(shape), scalesFed(scalesFed) {
        attributes(op.node);
        maker.instance = setup.instance;
        maker.input("x", shape);
        if (scalesFed)
            maker.input("scales", Shape({static_cast<unsigned>(scales.size())}));
        else
            maker.weight("scales", Shape({static_cast<unsigned>(scales.size())}), scales);
        maker.blob("r");
        maker.add("relu", {"x"}, {"r"}, std::make_shared<DnnReluLayer>());
        auto builder = op.builder(opset);
        maker.blob("y");
        layer = builder->create(maker.blobs, setup.instance);
        // The node has an empty name for its optional second input; the graph entry leaves it out
        // and names only r and scales.
        maker.layers.push_back({builder->name, {"r", "scales"}, {"y"}, layer});
        maker.blob("z");
        maker.add("relu_y", {"y"}, {"z"}, std::make_shared<DnnReluLayer>());
        maker.output("z");
        graph = maker.build();
    }

    // The scales argument counts only when scalesFed is set, and must then be given at each call,
    // since the default would feed a tensor of length 0. With constant scales it is ignored.
    std::vector<float> run(const std::vector<float>& x, const std::vector<float>& scales = {}) {
        graph->setInput(0, makeTensor(shape, x, maker.instance));
        if (scalesFed)
            graph->setInput(1, makeTensor(Shape({static_cast<unsigned>(scales.size())}), scales, maker.instance));
        graph->infer();
        return values(maker.outputs[0]->toTensor());
    }
};

// The values are 0, 0.5 and so on up to 8, repeating after 17 elements. None is negative, so the
// ReLUs around the resize change nothing and z can be compared with x directly.
std::vector<float> ramp(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<float>(i % 17u) * 0.5f;
    return v;
}

TEST(ResizeAccelerator, WhichResizesAreOfferedAndWithWhichModes) {
    struct Row {
        std::string name;
        Shape shape;
        std::vector<float> scales;
        std::function<void(AttrNode&)> attributes;
        bool offered;
        // Refused rows leave these three out; they become 0 and are not read, because the loop
        // moves on before the modes are compared.
        unsigned mode, nearestMode, transformMode;
    };
    // The linear row sets nothing but the mode, so its expected 1 and 0 for the nearest and
    // transform modes are what the layer passes on when those attributes are absent.
    const std::vector<Row> rows = {
        {"nearest_floor_asymmetric", Shape({1, 2, 3, 4}), {1, 1, 2, 2},
         [](AttrNode& n) { n.s("nearest_mode", "floor").s("coordinate_transformation_mode", "asymmetric"); }, true, 0,
         3, 3},
        {"linear_half_pixel", Shape({1, 2, 3, 4}), {1, 1, 2, 1.5}, [](AttrNode& n) { n.s("mode", "linear"); }, true, 1,
         1, 0},
        {"cubic", Shape({1, 2, 3, 4}), {1, 1, 2, 2}, [](AttrNode& n) { n.s("mode", "cubic"); }, false},
        {"crop", Shape({1, 2, 3, 4}), {1, 1, 2, 2},
         [](AttrNode& n) { n.s("coordinate_transformation_mode", "tf_crop_and_resize"); }, false},
        {"rank5", Shape({1, 1, 2, 3, 4}), {1, 1, 1, 2, 2}, [](AttrNode&) {}, false},
    };
    for (const Row& row : rows) {
        DnnSetup setup;
        // The module would accept a resize, so a fallback in a refused row is the layer's own
        // decision.
        setup.module->resizeSupported = true;
        ModuleResize g(setup, row.shape, row.scales, false, row.attributes);
        g.run(ramp(row.shape.len()));
        EXPECT_EQ(g.layer->isDnnMode(), row.offered) << row.name;
        // For a refused row the module must not even have been asked, which tells the layer's
        // refusal apart from one made by the module.
        EXPECT_EQ(!setup.module->resizeQuestions.empty(), row.offered) << row.name;
        if (!row.offered) {
            EXPECT_EQ(g.layer->log, "cpu fallback:current dnn module is not support this layer.") << row.name;
            EXPECT_EQ(setup.module->resizeRuns, 0) << row.name;
            continue;
        }
        // The latest question is the one compared, as the layer may ask more than once.
        const auto& q = setup.module->resizeQuestions.back();
        EXPECT_EQ(std::vector<unsigned>({q.mode, q.nearestMode, q.transformMode}),
                  std::vector<unsigned>({row.mode, row.nearestMode, row.transformMode}))
            << row.name;
        EXPECT_FALSE(q.scalesAbsent) << row.name;
        ASSERT_EQ(setup.module->resizeHandles.size(), 1u) << row.name;
        EXPECT_EQ(setup.module->resizeRuns, 1) << row.name;
    }
}

TEST(ResizeAccelerator, ModuleRefusalAndCpuGiveTheSameNearestResult) {
    const Shape shape({1, 2, 3, 4});
    auto attributes = [](AttrNode& n) {
        n.s("nearest_mode", "floor").s("coordinate_transformation_mode", "asymmetric");
    };
    const std::vector<float> x = ramp(shape.len());
    DnnSetup onModule, refusing;
    // Only this module accepts; the other setup keeps its default and has to push the same node to
    // the CPU.
    onModule.module->resizeSupported = true;
    ModuleResize a(onModule, shape, {1, 1, 2, 2}, false, attributes);
    ModuleResize b(refusing, shape, {1, 1, 2, 2}, false, attributes);
    const std::vector<float> ya = a.run(x), yb = b.run(x);
    ASSERT_EQ(ya.size(), 2u * 6u * 8u);
    // Exact equality is fair here because nearest mode copies input values without arithmetic.
    EXPECT_EQ(ya, yb);
    EXPECT_TRUE(a.layer->isDnnMode());
    EXPECT_FALSE(b.layer->isDnnMode());
    EXPECT_EQ(b.layer->log, "cpu fallback:current dnn module is not support this layer.");
    // The CPU result itself: output (h, w) reads input (h / 2, w / 2).
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned h = 0; h < 6; ++h)
            for (unsigned w = 0; w < 8; ++w)
                EXPECT_EQ(yb[(c * 6 + h) * 8 + w], x[(c * 3 + h / 2) * 4 + w / 2]);
}

TEST(ResizeAccelerator, ConstantScalesKeepTheHandleAndComputedScalesReleaseItAtEachRun) {
    const Shape shape({1, 1, 2, 2});
    auto attributes = [](AttrNode& n) {
        n.s("nearest_mode", "floor").s("coordinate_transformation_mode", "asymmetric");
    };
    const std::vector<float> x = {1, 2, 3, 4};
    {
        DnnSetup setup;
        setup.module->resizeSupported = true;
        ModuleResize g(setup, shape, {1, 1, 2, 2}, false, attributes);
        g.run(x);
        // The second run with constant scales must add a run but no handle: one handle, two runs.
        g.run(x);
        EXPECT_EQ(setup.module->resizeHandles.size(), 1u);
        EXPECT_EQ(setup.module->resizeRuns, 2);
    }
    DnnSetup setup;
    setup.module->resizeSupported = true;
    ModuleResize g(setup, shape, {1, 1, 2, 2}, true, attributes);
    const std::vector<float> y = g.run(x, {1, 1, 2, 2});
    EXPECT_EQ(y, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    // Taken after the first run and compared while g is still alive, so the rise comes from the
    // second run and not from tearing the graph down.
    const int destroyed = setup.module->counters.destroyHandle;
    g.run(x, {1, 1, 2, 2});
    // Both runs feed the same scale values, so the second handle is due to the scales being an
    // input, not to a change in them.
    EXPECT_EQ(setup.module->resizeHandles.size(), 2u);
    EXPECT_GT(setup.module->counters.destroyHandle, destroyed);
    EXPECT_TRUE(g.layer->isDnnMode());
}

}  // namespace
}  // namespace test
}  // namespace tovra
