// Swish and Mish fusion over products built by hand: a two-factor product
// of x and its activation chain fuses, while a product of more factors
// (as Caffe's Eltwise PROD allows) is left alone and keeps every factor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/fuse/fuse.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/sigmoid_layer.h"
#include "core/graph/layer/softplus_layer.h"
#include "core/graph/layer/tanh_layer.h"
#include "core/graph/test_graph.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;

// One product to build and its expected outcome; whether fusedType is empty also selects the layer
// count the test expects.
struct ProductCase {
    const char* name;
    bool mish;
    bool thirdFactor;
    const char* fusedType;  // the layer expected after fusion, or "" for none
};

// Reference for the activation factor alone, in double: tanh(ln(1 + e^a)) for Mish, the logistic
// sigmoid for Swish. The caller still multiplies by x. For a = -2 the sigmoid gives about 0.1192.
double activation(bool mish, double a) {
    return mish ? std::tanh(std::log1p(std::exp(a))) : 1.0 / (1.0 + std::exp(-a));
}

TEST(ProductFusion, FusesTwoFactorProductsOnly) {
    const ProductCase cases[] = {
        {"swish", false, false, "Swish"},
        {"swish_three_factors", false, true, ""},
        {"mish", true, false, "Mish"},
        {"mish_three_factors", true, true, ""},
    };
    const std::vector<float> x = {-2.0f, -0.5f, 0.25f, 1.5f};
    const std::vector<float> z = {3.0f, -1.0f, 0.5f, 2.0f};
    for (const ProductCase& c : cases) {
        auto instance = TovraInstance::create();
        GraphMaker g;
        g.instance = instance;
        g.input("x", Shape({4}));
        // The product reads its factors in this order, so a third one goes last and leaves "a" and
        // "f" side by side in every case.
        std::vector<std::string> factors = {"a", "f"};
        if (c.thirdFactor) {
            g.input("z", Shape({4}));
            factors.push_back("z");
        }
        g.output("y");
        // Adding 0 passes x on as "a", which both the activation chain and the product read. This
        // layer takes no part in the fusion, so it still counts in the layer totals below.
        g.add("anchor", {"x"}, {"a"}, std::make_shared<AddLayer>(0));
        if (c.mish) {
            g.add("sp", {"a"}, {"p"}, std::make_shared<core::Activation::SoftplusLayer>());
            g.add("th", {"p"}, {"f"}, std::make_shared<core::Activation::TanHLayer>());
        } else {
            g.add("sig", {"a"}, {"f"}, std::make_shared<core::Activation::SigmoidLayer>());
        }
        g.add("mul", factors, {"y"}, std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::PROD));
        auto graph = g.build();
        graph->updateShape(true);
        core::fuse::apply_all(*graph, instance, [](std::shared_ptr<core::LayerBase>) { return false; });

        std::vector<std::string> types;
        for (const auto& layer : graph->getLayerManager().layers)
            types.push_back(layer->getLayerType());
        const bool fused = *c.fusedType != '\0';
        // Fused, the anchor and one new layer remain. Unfused, Swish keeps anchor, sig and mul
        // (3), and Mish keeps anchor, sp, th and mul (4).
        EXPECT_EQ(types.size(), fused ? 2u : (c.mish ? 4u : 3u)) << c.name << ": " << testing::PrintToString(types);
        // The type carries the back end's suffix ("Swish_DNN").
        if (fused)
            EXPECT_EQ(types.back().rfind(c.fusedType, 0), 0u) << c.name << ": " << types.back();

        graph->setInput(0, makeTensor(Shape({4}), x, instance));
        if (c.thirdFactor)
            graph->setInput(1, makeTensor(Shape({4}), z, instance));
        graph->infer();
        unsigned bytes = 0;
        const float* y = graph->getOutputBuffer(0, &bytes);
        ASSERT_EQ(bytes, 16u) << c.name;
        for (size_t i = 0; i < x.size(); ++i) {
            // A lost third factor shows here: swish_three_factors at i = 0 wants -2 * 0.1192 * 3,
            // about -0.715, while a plain Swish would give about -0.238.
            const double want = x[i] * activation(c.mish, x[i]) * (c.thirdFactor ? z[i] : 1.0);
            EXPECT_NEAR(y[i], want, 1e-5) << c.name << " at " << i;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
