/*
 * Runs activation layers on known inputs and compares the results with the same formulas worked
 * out in double precision. The formula tests take their operators from one table and their data
 * from one input generator, then go from a node to a builder to a built graph that is run. Other
 * tests cover what the builders accept or refuse, the operator table that leads to them, and
 * validation messages. The last group drives layers on fake accelerator modules or on hand-made
 * blobs, where the order of setting an input, committing it and computing decides what is being
 * tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/builder/operator_table.h"
#include "core/graph/layer/hard_swish_layer.h"
#include "core/graph/layer/gelu_layer.h"
#include "core/graph/layer/mish_layer.h"
#include "core/graph/layer/swish_layer.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/elu_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer/selu_layer.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Activation::createCaffeBuilder;
using core::Activation::createOnnxBuilder;
using TensorUtil::Shape;

// Values around every threshold of the catalogue, then a sweep.
std::vector<float> inputVector(unsigned n) {
    // The order matters, because the fused layer test reads outputs 0, 4 and 5 as the results for
    // 0, 20 and -20. Add new values at the end. Both zeros are listed because they compare equal
    // yet differ in their sign bit.
    static const float special[] = {0.0f, -0.0f, 3.0f, -3.0f, 20.0f, -20.0f, 1.0f, -1.0f, 2.5f, -2.5f,
                                    0.5f, 19.99f, 20.01f, -19.99f, 6.0f};
    std::vector<float> v(n);
    // After the 15 fixed values the sweep stays within -8 to 8. At i = 15, 15 * 37 = 555 gives -8
    // + 16 * 0.555 = 0.88. As 37 and 1001 share no factor, 1001 consecutive indices give 1001
    // different steps, with neighbours far apart. The value depends on i alone, so a short vector
    // is a prefix of a longer one.
    for (unsigned i = 0; i < n; ++i)
        v[i] = i < sizeof(special) / sizeof(special[0]) ? special[i] : -8.0f + 16.0f * float((i * 37u) % 1001u) / 1000.0f;
    return v;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// With log1p a small exponential is not lost: at x = -20 the result stays near 2e-9, where adding
// it to 1 first would drop most of its digits.
double softplus(double x) { return std::log1p(std::exp(x)); }

struct Case {
    const char* op;
    std::vector<std::pair<const char*, float>> attributes;
    // Takes the float input widened to double, so the reference adds almost no rounding of its own
    // to the comparison.
    std::function<double(double)> reference;
    // True asks for equality with the formula rounded once to float; false allows the tolerance
    // used in the tests.
    bool exact;
    // What getLayerType() returns on the built layer. It can differ from the operator name: Elu
    // reports ELU and Tanh reports TanH.
    const char* reportedType;
};

// Constants such as double(0.4f) go through float on purpose, since the attribute reaches the node
// as a float. A plain 0.4 would describe a slightly different function, about 6e-9 away. Values
// like 0.25 and 0.5 are the same in both types. LeakyRelu appears twice, once with its default
// slope and once with a slope that multiplies without rounding and can be compared exactly.
std::vector<Case> catalogue() {
    return {
        {"Relu", {}, [](double x) { return x > 0 ? x : 0.0; }, true, "Relu"},
        {"LeakyRelu", {}, [](double x) { return x < 0 ? x * double(0.01f) : x; }, false, "LeakyRelu"},
        {"LeakyRelu", {{"alpha", 0.25f}}, [](double x) { return x < 0 ? x * 0.25 : x; }, true, "LeakyRelu"},
        {"Elu", {{"alpha", 0.5f}}, [](double x) { return x < 0 ? 0.5 * std::expm1(x) : x; }, false, "ELU"},
        {"Celu", {{"alpha", 2.0f}}, [](double x) { return std::max(0.0, x) + std::min(0.0, 2.0 * std::expm1(x / 2)); },
         false, "Celu"},
        {"Erf", {}, [](double x) { return std::erf(x); }, false, "Erf"},
        {"HardSigmoid", {{"alpha", 0.25f}, {"beta", 0.4f}},
         [](double x) { return std::max(0.0, std::min(1.0, 0.25 * x + double(0.4f))); }, false, "HardSigmoid"},
        {"HardSwish", {}, [](double x) { return x * std::max(0.0, std::min(1.0, x / 6 + 0.5)); }, false, "HardSwish"},
        {"Selu", {},
         [](double x) { return x > 0 ? double(1.0507f) * x : double(1.0507f) * double(1.67326f) * std::expm1(x); },
         false, "Selu"},
        {"Sigmoid", {}, sigmoid, false, "Sigmoid"},
        {"Softplus", {}, softplus, false, "Softplus"},
        {"Softsign", {}, [](double x) { return x / (1 + std::fabs(x)); }, false, "Softsign"},
        {"Tanh", {}, [](double x) { return std::tanh(x); }, false, "TanH"},
        {"ThresholdedRelu", {{"alpha", 1.0f}}, [](double x) { return x > 1 ? x : 0.0; }, true, "ThresholdedRelu"},
    };
}

TEST(ActivationCatalogue, EveryOperatorThroughTheGraphMatchesItsFormula) {
    auto instance = pooledInstance();
    for (const Case& c : catalogue()) {
        OneNode one(c.op, {"x"}, {"y"});
        for (const auto& a : c.attributes)
            one.node.addAttribute(a.first, a.second);
        // One builder serves all the lengths below, so creating a layer must not use the builder
        // up.
        auto builder = createOnnxBuilder(c.op, one.node, 14);
        ASSERT_TRUE(builder) << c.op;
        // Lengths 1 to 9 give every remainder for groups of 4 and of 8, including inputs shorter
        // than a group. The larger ones sit on and beside powers of two, where a loop over blocks
        // hands over to its tail.
        for (unsigned n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 8193u}) {
            BuiltGraph g(instance, *builder, Shape({n}));
            ASSERT_EQ(g.layer->getLayerType(), c.reportedType) << c.op;
            const std::vector<float> x = inputVector(n);
            const std::vector<float> y = g.run(Shape({n}), x);
            ASSERT_EQ(y.size(), n);
            for (unsigned i = 0; i < n; ++i) {
                const double want = c.reference(x[i]);
                // Equality here treats 0.0 and -0.0 as the same, so signs of zero are left to the
                // special value test. The tolerance joins an absolute and a relative part: 2e-5
                // when the wanted value is 0, and 2e-5 + 2e-5 * 20 = 4.2e-4 when it is 20.
                if (c.exact)
                    ASSERT_EQ(y[i], float(want)) << c.op << " x=" << x[i] << " n=" << n;
                else
                    ASSERT_NEAR(y[i], want, 2e-5 + 2e-5 * std::fabs(want)) << c.op << " x=" << x[i] << " n=" << n;
            }
        }
    }
}

// ReLU shares its work from 65536 elements, the exp-like activations from
// 16384: either side of both, and sizes leaving a remainder on 3 and 8
// threads, give one thread's bits and the formula's values.
TEST(ActivationCatalogue, SharedRangesGiveTheSameBitsOnEveryThreadCount) {
    // 196613 is 3 * 65536 + 5, which leaves 2 over when split by 3 and 5 over when split by 8.
    const std::vector<unsigned> sizes = {1u, 16383u, 16384u, 16385u, 65535u, 65536u, 65537u, 196613u};
    for (const Case& c : catalogue()) {
        // The operator is a C string, so it is wrapped in std::string to compare the text and not
        // the pointers.
        if (std::string(c.op) != "Relu" && std::string(c.op) != "Erf" && std::string(c.op) != "Sigmoid") continue;
        OneNode one(c.op, {"x"}, {"y"});
        auto builder = createOnnxBuilder(c.op, one.node, 14);
        ASSERT_TRUE(builder) << c.op;
        for (unsigned n : sizes) {
            const std::vector<float> x = inputVector(n);
            std::vector<float> first;
            // One thread has to come first, because its output becomes the reference for the other
            // two counts.
            for (int threads : {1, 3, 8}) {
                // A new instance for each count keeps the thread setting of one run from reaching
                // the next. The count is set before the graph is built on it.
                auto instance = TovraInstance::create();
                instance->getThreadPool().lock()->setThreadNum(threads);
                BuiltGraph g(instance, *builder, Shape({n}));
                const std::vector<float> y = g.run(Shape({n}), x);
                ASSERT_EQ(y.size(), n);
                // Every size is at least 1, so an empty vector can only mean the first pass. That
                // pass is checked against the formula; the later ones are checked only against its
                // bits, which carries the formula check over to them.
                if (first.empty()) {
                    first = y;
                    for (unsigned i = 0; i < n; ++i) {
                        const double want = c.reference(x[i]);
                        ASSERT_NEAR(y[i], want, 2e-5 + 2e-5 * std::fabs(want)) << c.op << " x=" << x[i] << " n=" << n;
                    }
                    continue;
                }
                // Comparing bytes is stricter than ==. It tells 0.0 from -0.0, and it would accept
                // two NaNs with the same bits.
                for (unsigned i = 0; i < n; ++i)
                    ASSERT_EQ(std::memcmp(&y[i], &first[i], sizeof(float)), 0)
                        << c.op << " n=" << n << " threads " << threads << " at " << i;
            }
        }
    }
}

// Outputs on and off the kernels' vector alignment, in place and apart,
// over several blocks and a tail, give the formula's values.
TEST(ActivationCatalogue, UnalignedAndInPlaceTensorsGiveTheFormula) {
    const unsigned n = 3000;
    for (const Case& c : catalogue()) {
        if (std::string(c.op) != "Relu" && std::string(c.op) != "Erf") continue;
        OneNode one(c.op, {"x"}, {"y"});
        auto builder = createOnnxBuilder(c.op, one.node, 14);
        auto instance = pooledInstance();
        BuiltGraph g(instance, *builder, Shape({n}));
        // The cast gives access to _activation, which takes tensors directly. Going through the
        // graph would leave no control over where the buffers start.
        auto* layer = dynamic_cast<core::ActivationLayer*>(g.layer.get());
        ASSERT_NE(layer, nullptr);
        const std::vector<float> x = inputVector(n);
        // Shifts count floats, so a shift of 1 moves the start by 4 bytes. In place the output
        // buffer is not used, and the three output shifts then repeat the same case.
        for (unsigned inShift : {0u, 1u})
            for (unsigned outShift : {0u, 1u, 3u})
                for (bool inPlace : {false, true}) {
                    // Both buffers are made anew for each combination, since an in-place run
                    // overwrites its input. The 8 spare floats leave room for the largest shift,
                    // 3.
                    std::shared_ptr<float> inBuf(new float[n + 8], std::default_delete<float[]>());
                    std::shared_ptr<float> outBuf(new float[n + 8], std::default_delete<float[]>());
                    std::copy(x.begin(), x.end(), inBuf.get() + inShift);
                    // The aliasing constructor of shared_ptr points at the shifted element but
                    // shares ownership of the whole buffer. The deleter therefore still gets the
                    // address that new[] returned.
                    Tensor in(Shape({n}), std::shared_ptr<float>(inBuf, inBuf.get() + inShift), n, instance);
                    Tensor out(Shape({n}), std::shared_ptr<float>(outBuf, outBuf.get() + outShift), n, instance);
                    // With one argument the tensor is both source and destination. With two, the
                    // destination comes first.
                    if (inPlace)
                        layer->_activation(in);
                    else
                        layer->_activation(out, in);
                    const float* y = inPlace ? in.data.get() : out.data.get();
                    // The wanted value is computed from x, the untouched copy, because after an
                    // in-place run the input tensor already holds the results.
                    for (unsigned i = 0; i < n; ++i) {
                        const double want = c.reference(x[i]);
                        ASSERT_NEAR(y[i], want, 2e-5 + 2e-5 * std::fabs(want))
                            << c.op << " shifts " << inShift << "/" << outShift << (inPlace ? " in place" : "")
                            << " at " << i;
                    }
                }
    }
}

TEST(ActivationCatalogue, SpecialValuesThatEveryInstructionSetShares) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Special {
        const char* op;
        std::vector<float> x, y;  // NaN in y: a NaN result
    };
    // The expected values follow from how each formula meets its edge. HardSwish at -inf is -inf *
    // 0, a NaN, and at -3 it is -3 * 0, which is -0.0. Softsign at inf divides inf by inf, while
    // at 3e38 the added 1 is lost and the quotient is 1. ThresholdedRelu compares strictly, so 1.0
    // gives 0 and the next float above it passes. A NaN gives 0 for Relu and 1 for HardSigmoid, so
    // these cases also fix which bound a NaN ends on.
    const std::vector<Special> cases = {
        {"Relu", {nan, -inf, inf, -0.0f}, {0.0f, 0.0f, inf, 0.0f}},
        {"HardSigmoid", {nan, -inf, inf, -2.5f, 2.5f}, {1.0f, 0.0f, 1.0f, 0.0f, 1.0f}},
        {"HardSwish", {-inf, inf, -3.0f, 3.0f}, {nan, inf, -0.0f, 3.0f}},
        {"Softsign", {inf, -inf, 1.0f, 3.0e38f}, {nan, nan, 0.5f, 1.0f}},
        {"ThresholdedRelu", {nan, 1.0f, 1.0000001f}, {0.0f, 0.0f, 1.0000001f}},
        {"Sigmoid", {0.0f, 17.0f, 30.0f}, {0.5f, 1.0f, 1.0f}},
        {"Tanh", {0.0f, 9.0f, -9.0f}, {0.0f, 1.0f, -1.0f}},
        {"Erf", {4.0f, -4.0f, nan}, {1.0f, -1.0f, nan}},
    };
    auto instance = pooledInstance();
    for (const Special& c : cases) {
        OneNode one(c.op, {"x"}, {"y"});
        auto builder = createOnnxBuilder(c.op, one.node, 14);
        const unsigned n = static_cast<unsigned>(c.x.size());
        BuiltGraph g(instance, *builder, Shape({n}));
        const std::vector<float> y = g.run(Shape({n}), c.x);
        for (unsigned i = 0; i < n; ++i) {
            // NaN is unequal to everything, itself included, so it needs its own check and must
            // skip the comparisons below.
            if (std::isnan(c.y[i])) {
                EXPECT_TRUE(std::isnan(y[i])) << c.op << " x=" << c.x[i];
                continue;
            }
            EXPECT_EQ(y[i], c.y[i]) << c.op << " x=" << c.x[i];
            // Equality accepts either zero, so the sign is compared separately. This is what
            // requires +0.0 from Relu at -0.0 but -0.0 from HardSwish at -3.
            EXPECT_EQ(std::signbit(y[i]), std::signbit(c.y[i])) << c.op << " x=" << c.x[i];
        }
    }
}

// The layers that only fusion makes, connected the way a fuser connects them.
TEST(ActivationCatalogue, FusedLayersMatchTheirFormulas) {
    auto instance = pooledInstance();
    struct Fused {
        // A factory and not a finished layer, so that each length starts with a layer that has
        // never been wired or run.
        std::function<std::shared_ptr<core::ActivationLayer>()> make;
        std::function<double(double)> reference;
        const char* type;
        // Mish: the vector logarithm of 1 is about 1.1e-6, not 0, which the
        // product with x carries into the result for negative x.
        double perUnitOfX;
    };
    const std::vector<Fused> cases = {
        {[&] { return std::make_shared<core::Activation::GeluLayer>("f", instance); },
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, "Gelu", 0.0},
        {[&] { return std::make_shared<core::Activation::SwishLayer>("f", instance); },
         [](double x) { return x * sigmoid(x); }, "Swish", 0.0},
        {[&] { return std::make_shared<core::Activation::MishLayer>("f", instance); },
         [](double x) { return x * std::tanh(softplus(x)); }, "Mish", 1.2e-6},
    };
    for (const Fused& c : cases) {
        for (unsigned n : {7u, 1025u}) {
            GraphMaker maker;
            maker.instance = instance;
            maker.input("x", Shape({n}));
            std::shared_ptr<core::ActivationLayer> layer = c.make();
            // The constructor must already have made the input slot, because the next lines assign
            // to index 0 instead of appending.
            ASSERT_EQ(layer->getInputs().size(), 1u);
            layer->inputs[0] = maker.blob("x");
            layer->outputs[0] = maker.blob("y");
            // The names repeat the blobs wired above, so that the graph's view of the node and the
            // layer's own pointers agree. All of this has to be in place before build().
            maker.layers.push_back({"f", {"x"}, {"y"}, layer});
            maker.output("y");
            auto graph = maker.build();
            const std::vector<float> x = inputVector(n);
            graph->setInput(0, makeTensor(Shape({n}), x, instance));
            graph->infer();
            EXPECT_EQ(layer->getLayerType(), c.type);
            const std::vector<float> y = values(maker.outputs[0]->toTensor());
            for (unsigned i = 0; i < n; ++i) {
                const double want = c.reference(x[i]);
                // The extra term grows with the size of x and is zero except for Mish. At x = -8
                // it adds 1.2e-6 * 8, about 9.6e-6, to the allowance.
                ASSERT_NEAR(y[i], want, 2e-5 + 2e-5 * std::fabs(want) + c.perUnitOfX * std::fabs(x[i]))
                    << c.type << " x=" << x[i];
            }
            // Outputs 4, 5 and 0 belong to the inputs 20, -20 and 0 at the head of the generated
            // vector. Both lengths, 7 and 1025, are long enough to hold them.
            if (c.type == std::string("Mish")) {
                // From 20 up the input passes unchanged; from -20 down the result is 0.
                EXPECT_EQ(y[4], 20.0f);
                EXPECT_EQ(y[5], 0.0f);
                EXPECT_EQ(y[0], 0.0f);
            }
        }
    }
}

TEST(ActivationBuilders, OpsetsAttributesAndReportedTypes) {
    struct Refusal {
        const char* op;
        int opset;
        // Null when the opset alone is the reason for the refusal. Rows that name an attribute use
        // an opset the operator accepts, so the range check cannot be what stops them.
        const char* attribute;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"Celu", 11, nullptr, "Supported opset is 12-19"},
        {"ThresholdedRelu", 9, nullptr, "Supported opset is 10-19"},
        {"HardSwish", 13, nullptr, "Supported opset is 14-19"},
        {"Erf", 8, nullptr, "Supported opset is 9-19"},
        {"Relu", 20, nullptr, "Supported opset is 6-19"},
        {"Softplus", 20, nullptr, "Supported opset is 1-19"},
        {"Erf", 13, "foo", "Unknown attribute 'foo' is found."},
        {"HardSwish", 14, "alpha", "Unknown attribute 'alpha' is found."},
        {"Softsign", 13, "alpha", "Unknown attribute 'alpha' is found."},
        {"HardSigmoid", 13, "gamma", "Unknown attribute 'gamma' is found."},
        {"LeakyRelu", 13, "beta", "Unknown attribute 'beta' is found."},
    };
    for (const Refusal& r : refusals) {
        OneNode one(r.op, {"x"}, {"y"});
        if (r.attribute)
            one.node.addAttribute(r.attribute, 1.0f);
        // The exception is caught by hand because both its text and its code are compared. If
        // nothing is thrown, the line after the call records the failure.
        try {
            createOnnxBuilder(r.op, one.node, r.opset);
            ADD_FAILURE() << r.op << " was accepted";
        } catch (const Util::Exceptions::TovraException& e) {
            EXPECT_EQ(e.errorDetail(), r.message) << r.op;
            EXPECT_EQ(e.errorCode(), -10) << r.op;
        }
    }
    // Accepted at the lower bounds, and attributes that are ignored.
    const std::vector<std::pair<const char*, int>> accepted = {
        {"Celu", 12}, {"ThresholdedRelu", 10}, {"HardSwish", 14}, {"Erf", 9},
        {"HardSigmoid", 1}, {"Softplus", 1}, {"Softsign", 1}};
    // Celu, ThresholdedRelu, HardSwish and Erf appear here one opset above their refused row,
    // which pins the lower bound from both sides: Celu fails at 11 and passes at 12.
    for (const auto& a : accepted) {
        OneNode one(a.first, {"x"}, {"y"});
        EXPECT_NO_THROW(createOnnxBuilder(a.first, one.node, a.second)) << a.first;
    }
    // These three take an attribute they do not know without complaint, unlike the operators in
    // the refusal rows.
    for (const char* op : {"Relu", "Sigmoid", "Tanh"}) {
        OneNode one(op, {"x"}, {"y"});
        one.node.addAttribute("whatever", 3.0f);
        EXPECT_NO_THROW(createOnnxBuilder(op, one.node, 13)) << op;
    }
    // HardSigmoid refuses an unknown attribute such as gamma, but consumed_inputs is let through.
    OneNode consumed("HardSigmoid", {"x"}, {"y"});
    consumed.node.addAttribute("consumed_inputs", 1.0f);
    EXPECT_NO_THROW(createOnnxBuilder("HardSigmoid", consumed.node, 6));
    // Operators without an ONNX builder here give a null builder and do not throw, so a caller has
    // to test the result.
    for (const char* op : {"Gelu", "Mish", "Swish"}) {
        OneNode one(op, {"x"}, {"y"});
        EXPECT_EQ(createOnnxBuilder(op, one.node, 13), nullptr) << op;
    }

    auto instance = TovraInstance::create();
    // A slope of zero turns LeakyRelu into the plain Relu layer. Negative zero compares equal to
    // zero and must take the same path.
    for (float alpha : {0.0f, -0.0f}) {
        OneNode leaky("LeakyRelu", {"x"}, {"y"});
        leaky.node.addAttribute("alpha", alpha);
        auto builder = createOnnxBuilder("LeakyRelu", leaky.node, 13);
        BuiltGraph g(instance, *builder, Shape({3}));
        EXPECT_EQ(g.layer->getLayerType(), "Relu");
        EXPECT_EQ(g.run(Shape({3}), {-1.0f, 0.0f, 2.0f}), (std::vector<float>{0.0f, 0.0f, 2.0f}));
    }
    OneNode selu("Selu", {"x"}, {"y"});
    // The graph is a temporary that ends with this statement; the copied shared pointer keeps the
    // layer alive for the checks below. The static cast tests nothing at run time and relies on
    // the Selu builder making a SeluLayer.
    auto seluLayer = std::static_pointer_cast<core::Activation::SeluLayer>(
        BuiltGraph(instance, *createOnnxBuilder("Selu", selu.node, 13), Shape({1})).layer);
    EXPECT_EQ(seluLayer->alpha, 1.67326f);
    EXPECT_EQ(seluLayer->gamma, 1.0507f);

    // An unknown key on the node itself is an error even for Relu, which ignores unknown
    // attributes.
    OneNode unknownKey("Relu", {"x"}, {"y"});
    unknownKey.node.extraKey("foo");
    EXPECT_EQ(errorText([&] { createOnnxBuilder("Relu", unknownKey.node, 13); }),
              "An unsupported keyword is present in the subtree: foo");
}

TEST(ActivationBuilders, CaffeLayers) {
    auto instance = TovraInstance::create();
    struct CaffeCase {
        const char* text;
        // Holds either the layer type or the error detail. One string is enough because each case
        // ends in exactly one of the two.
        std::string typeOrError;
    };
    // The parameter blocks are not treated alike: an unknown key inside relu_param or
    // sigmoid_param is an error, while tanh_param may hold anything. A nonzero negative_slope
    // turns ReLU into LeakyRelu. The last case has two bottoms, one of them also the top, so it is
    // neither purely in place nor purely separate.
    const std::vector<CaffeCase> cases = {
        {"name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\"", "Relu"},
        {"name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" relu_param { negative_slope: 0.1 engine: CAFFE }",
         "LeakyRelu"},
        {"name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" relu_param { slope: 0.1 }",
         "An unsupported keyword is present in the subtree: slope"},
        {"name: \"e\" type: \"ELU\" bottom: \"x\" top: \"y\"", "ELU"},
        {"name: \"t\" type: \"TanH\" bottom: \"x\" top: \"y\" tanh_param { anything: 1 }", "TanH"},
        {"name: \"s\" type: \"Sigmoid\" bottom: \"x\" top: \"y\" sigmoid_param { negative_slope: 1 }",
         "An unsupported keyword is present in the subtree: negative_slope"},
        {"type: \"ReLU\" bottom: \"x\" top: \"y\"", "Not found name key."},
        {"name: \"r\" type: \"ReLU\" bottom: \"x\" bottom: \"s\" top: \"x\"",
         "Unsupport both inplace layer and normal layer."},
    };
    for (const CaffeCase& c : cases) {
        auto tree = caffeLayer(c.text);
        std::string got;
        // Creating the builder and building the graph share one try block, so an error from either
        // step ends up in the compared string.
        try {
            auto builder = createCaffeBuilder(tree->getString("type", ""), *tree);
            got = BuiltGraph(instance, *builder, Shape({2})).layer->getLayerType();
        } catch (const Util::Exceptions::TovraException& e) {
            got = e.errorDetail();
        }
        EXPECT_EQ(got, c.typeOrError) << c.text;
    }
    auto elu = caffeLayer("name: \"e\" type: \"ELU\" bottom: \"x\" top: \"y\"");
    auto eluBuilder = createCaffeBuilder("ELU", *elu);
    // With no parameter block in the text, alpha must come out as 1.
    EXPECT_EQ(static_cast<core::Activation::EluLayer::CaffeBuilder&>(*eluBuilder).alpha, 1.0f);

    auto leaky = caffeLayer("name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" relu_param { negative_slope: 0.1 }");
    BuiltGraph g(instance, *createCaffeBuilder("ReLU", *leaky), Shape({3}));
    // Multiplying by 2 does not round, so the expected product can be compared for equality.
    EXPECT_EQ(g.run(Shape({3}), {-2.0f, 0.0f, 4.0f}), (std::vector<float>{-2.0f * 0.1f, 0.0f, 4.0f}));

    // In place: the builder keeps the shared name until the graph builder chains it.
    auto inPlace = caffeLayer("name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"x\"");
    auto builder = createCaffeBuilder("ReLU", *inPlace);
    // While the layer is in place its name sits only in inplaceNames and the ordinary lists stay
    // empty. inplaceToLayer then moves it over: the first argument becomes the input and the
    // second the output.
    EXPECT_TRUE(builder->isInplace);
    EXPECT_EQ(builder->inplaceNames, (std::list<std::string>{"x"}));
    EXPECT_TRUE(builder->inputs.empty() && builder->outputs.empty());
    builder->inplaceToLayer("x", "x_relu1");
    EXPECT_FALSE(builder->isInplace);
    EXPECT_EQ(builder->inputs, (std::list<std::string>{"x"}));
    EXPECT_EQ(builder->outputs, (std::list<std::string>{"x_relu1"}));
}

TEST(ActivationRows, OperatorTableMakesEachActivationBuilder) {
    const core::OperatorTable& table = core::OperatorTable::get();
    struct Row {
        const char* op;
        int opset;
        // The builder's activation type, which is not the layer type checked earlier: Relu and
        // LeakyRelu both give ReLU here.
        const char* activationType;  // null: no row
    };
    // Lookup depends on the exact spelling and case. Relu has a row, while relu and the Caffe
    // spelling ReLU have none. Each opset given is one its operator accepts, so the factory call
    // below does not throw.
    const std::vector<Row> onnxRows = {
        {"Relu", 6, "ReLU"}, {"LeakyRelu", 19, "ReLU"}, {"Elu", 6, "ELU"}, {"Tanh", 6, "TanH"},
        {"Celu", 12, "Celu"}, {"Erf", 9, "Erf"}, {"HardSigmoid", 1, "HardSigmoid"}, {"HardSwish", 14, "HardSwish"},
        {"Selu", 6, "Selu"}, {"Sigmoid", 6, "Sigmoid"}, {"Softplus", 1, "Softplus"}, {"Softsign", 1, "Softsign"},
        {"ThresholdedRelu", 10, "ThresholdedRelu"}, {"Clip", 6, "Clip"}, {"PRelu", 6, "PRelu"},
        {"ELU", 13, nullptr}, {"TanH", 13, nullptr}, {"ReLU", 13, nullptr}, {"relu", 13, nullptr},
        {"Gelu", 13, nullptr}, {"Mish", 13, nullptr}, {"Swish", 13, nullptr},
    };
    for (const Row& r : onnxRows) {
        const core::OnnxBuilderFactory* factory = table.findOnnx(r.op);
        if (!r.activationType) {
            EXPECT_EQ(factory, nullptr) << r.op;
            continue;
        }
        ASSERT_NE(factory, nullptr) << r.op;
        OneNode one(r.op, {"x"}, {"y"});
        // The factory result has a layer part and a data part. For an activation only the layer
        // part is filled.
        core::DispatchedBuilder made = (*factory)(one.node, r.op, r.opset);
        EXPECT_EQ(made.data, nullptr) << r.op;
        auto activation = std::dynamic_pointer_cast<core::ActivationLayer::ActivationBuilderBase>(made.layer);
        ASSERT_NE(activation, nullptr) << r.op;
        EXPECT_EQ(activation->getActivationType(), r.activationType) << r.op;
        // The builder's own opset range applies through the table.
        EXPECT_EQ(errorText([&] { (*factory)(one.node, r.op, 20); }).rfind("Supported opset is ", 0), 0u) << r.op;
    }
    for (const char* type : {"ReLU", "ELU", "Sigmoid", "TanH"}) {
        const core::CaffeBuilderFactory* factory = table.findCaffe(type);
        ASSERT_NE(factory, nullptr) << type;
        auto tree = caffeLayer(std::string("name: \"a\" type: \"") + type + "\" bottom: \"x\" top: \"y\"");
        core::DispatchedBuilder made = (*factory)(*tree, type);
        ASSERT_NE(made.layer, nullptr) << type;
        EXPECT_EQ(made.layer->outputs, (std::list<std::string>{"y"})) << type;
    }
    // ONNX spellings must not be found on the Caffe side, just as ELU and TanH are not found on
    // the ONNX side.
    for (const char* type : {"Relu", "Elu", "Tanh", "PRelu", "Clip"})
        EXPECT_EQ(table.findCaffe(type), nullptr) << type;
}

TEST(ActivationLayer, ValidationMessages) {
    auto instance = TovraInstance::create();
    GraphMaker maker;
    maker.instance = instance;
    maker.input("a", Shape({2}));
    maker.weight("b", Shape({2}), {1, 2});
    // Wires a layer to two inputs and one output and returns the message prepare() fails with.
    // When nothing is thrown it returns a text that cannot match an expected message, so the
    // comparison still fails.
    auto two = [&](std::shared_ptr<core::ActivationLayer> layer) {
        // The name given here is the one that shows in the message: the Gelu layer is made as g
        // but reports itself as act.
        layer->construct("act", 1, instance);
        layer->inputs = {maker.blob("a"), maker.blob("b")};
        layer->outputs = {maker.blob("c")};
        try {
            layer->prepare();
        } catch (const Util::Exceptions::TovraInvalidLayer& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The two layers word the same mistake differently. HardSwish states the input and output
    // counts together, Gelu only the inputs.
    EXPECT_EQ(two(std::make_shared<core::Activation::HardSwishLayer>()),
              "Layer:act(HardSwish) Error:Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified.");
    EXPECT_EQ(two(std::make_shared<core::Activation::GeluLayer>("g", instance)),
              "Layer:act(Gelu) Error:Expected 1 input blobs, but 2 blobs specified.");

    // An output reshaped after prepare no longer matches the input.
    auto relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    relu->construct("act", 1, instance);
    relu->inputs = {maker.blob("a")};
    relu->outputs = {maker.blob("d")};
    ASSERT_TRUE(relu->prepare());
    // Passing once before the reshape shows that the later error comes from the new shape alone.
    EXPECT_NO_THROW(relu->_validate());
    maker.blob("d")->setShape(Shape({3}));
    try {
        relu->_validate();
        ADD_FAILURE() << "no error";
    } catch (const Util::Exceptions::TovraInvalidLayer& e) {
        EXPECT_EQ(std::string(e.what()), "Layer:act(Relu) Error:Invalid output shape.");
    }
}

// A module that holds only the given number of further memories.
class LimitedModule : public FakeDnnModule {
public:
    // Each call lowers the count, refused ones included. Once it has reached zero it goes negative
    // and keeps refusing until a test assigns a new number.
    bool isAllocatable(_DnnShape, bool) override { return allowed-- > 0; }
    int allowed = 1000;
};

TEST(ActivationLayer, FallsBackToTheCpuWhenTheModuleCannotHoldTheOutput) {
    auto module = std::make_shared<LimitedModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode one("Relu", {"x"}, {"y"});
    auto builder = createOnnxBuilder("Relu", one.node, 13);
    BuiltGraph g(instance, *builder, Shape({5}));
    ASSERT_TRUE(g.layer->isDnnMode());
    EXPECT_EQ(g.layer->getLayerType(), "Relu_DNN");

    // The input is set through the blob and not with run(), so that the limit can be lowered
    // between the commit and the compute.
    auto x = g.maker.blob("x");
    x->setTensor(makeTensor(Shape({5}), {-2, -1, 0, 1, 2}, instance));
    x->commit();
    module->allowed = 1;  // the input at preparation, then not the output
    // Running out of module memory is not a failure for the caller. compute() still succeeds, and
    // the fallback shows only in the log, the mode and the type, which loses its _DNN ending.
    ASSERT_TRUE(g.layer->compute());
    EXPECT_EQ(g.layer->log, "cpu fallback:Cannot alloc output buffer. DNN Layer:Relu_DNN");
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_EQ(g.layer->getLayerType(), "Relu");
    // The zero count proves that the values checked next came from the CPU.
    EXPECT_EQ(module->counters.activation, 0);
    EXPECT_EQ(values(g.maker.blob("y")->toTensor()), (std::vector<float>{0, 0, 0, 1, 2}));

    // Back on the accelerator the module computes the same result.
    module->allowed = 1000;
    // The fallback lasts until this call, which also clears the log. Without it the layer would
    // have no reason to try the larger allowance.
    g.layer->resetDnnMode();
    EXPECT_EQ(g.layer->log, "");
    x->setTensor(makeTensor(Shape({5}), {-2, -1, 0, 1, 2}, instance));
    x->commit();
    ASSERT_TRUE(g.layer->compute());
    EXPECT_TRUE(g.layer->isDnnMode());
    EXPECT_EQ(module->counters.activation, 1);
    EXPECT_EQ(values(g.maker.blob("y")->toTensor()), (std::vector<float>{0, 0, 0, 1, 2}));
}

TEST(ActivationLayer, ModuleWithoutTheActivationRunsOnTheCpu) {
    auto module = std::make_shared<FakeDnnModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode one("Softsign", {"x"}, {"y"});
    BuiltGraph g(instance, *createOnnxBuilder("Softsign", one.node, 13), Shape({3}));
    // Checked before the first run: the layer has already moved to the CPU by the time the graph
    // is built.
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_EQ(g.layer->log, "cpu fallback:current dnn module is not support this layer.");
    EXPECT_EQ(g.run(Shape({3}), {-1.0f, 0.0f, 3.0f}), (std::vector<float>{-0.5f, 0.0f, 0.75f}));
}

TEST(ActivationLayer, AcceleratorHandleAndRecordAreReplacedNotLeaked) {
    auto module = std::make_shared<FakeDnnModule>();
    std::shared_ptr<TovraInstance> instance = std::make_shared<FakeDnnInstance>(module);
    OneNode one("LeakyRelu", {"x"}, {"y"});
    one.node.addAttribute("alpha", 0.5f);
    BuiltGraph g(instance, *createOnnxBuilder("LeakyRelu", one.node, 13), Shape({4}));
    auto x = g.maker.blob("x");
    auto y = g.maker.blob("y");
    // Across runs a handle is made only when the input or output memory is
    // not the one the live handle was made for; the old handle and record go.
    std::pair<dnn::DnnMemoryInterface*, dnn::DnnMemoryInterface*> previous{nullptr, nullptr};
    int kept = 0, rebuilt = 0;
    for (int run = 0; run < 4; ++run) {
        // Each run commits a fresh tensor, so the input memory may or may not be the same as
        // before. The loop compares the pointers instead of assuming either.
        x->setTensor(makeTensor(Shape({4}), {-4, -2, 0, 2}, instance));
        x->commit();
        const int before = module->counters.createHandle;
        ASSERT_TRUE(g.layer->compute());
        // The const references select the const accessors, so looking at the blobs does not count
        // as writing them. The plain toTensor() at the end of the loop is the one meant as a
        // write.
        const core::Blob& cx = *x;
        const core::Blob& cy = *y;
        const std::pair<dnn::DnnMemoryInterface*, dnn::DnnMemoryInterface*> now{
            cx.toDnnMemory().memory.lock().get(), cy.toDnnMemory().memory.lock().get()};
        const int made = module->counters.createHandle - before;
        // Run 0 has no earlier handle to keep, so it must always make one.
        if (run > 0 && now == previous) {
            EXPECT_EQ(made, 0) << "run " << run << ": same memories, new handle";
            ++kept;
        } else {
            EXPECT_EQ(made, 1) << "run " << run;
            ++rebuilt;
        }
        previous = now;
        // One fewer destroyed than created means exactly one handle is alive after each run,
        // whether it was kept or replaced.
        EXPECT_EQ(module->counters.destroyHandle, module->counters.createHandle - 1) << "run " << run;
        EXPECT_EQ(module->records().size(), 1u) << "run " << run;
        EXPECT_EQ(values(cy.toTensor()), (std::vector<float>{-2, -1, 0, 2}));
        // Writing y on the CPU every other run gives it a new module memory.
        if (run % 2 == 1) y->toTensor();
    }
    EXPECT_EQ(module->counters.activation, 4);
    // Makes sure the loop met both situations: at least one run kept its handle, and at least one
    // besides the first rebuilt it.
    EXPECT_GT(kept, 0);
    EXPECT_GT(rebuilt, 1);
    // Moving to the CPU gives the handle and the record back to the module.
    g.layer->setAlwaysCpuMode(true);
    EXPECT_EQ(module->counters.createHandle, module->counters.destroyHandle);
    EXPECT_TRUE(module->records().empty());
    // The always-CPU setting outranks the reset, so the layer stays on the CPU.
    g.layer->resetDnnMode();
    EXPECT_FALSE(g.layer->isDnnMode());
}


// The layer keeps its kernel, in-place pair and output record between runs:
// a run after its output blob was replaced, or its input reshaped, must
// follow the new blob and shape, not the kept ones.
TEST(ActivationLayer, RunsFollowReplacedBlobsAndNewShapes) {
    auto instance = pooledInstance();
    OneNode one("Relu", {"x"}, {"y"});
    auto builder = createOnnxBuilder("Relu", one.node, 14);
    core::graph::BlobManager::BlobMap blobs;
    for (const char* n : {"x", "y"}) {
        blobs[n] = std::make_shared<core::Blob>(n, instance);
        blobs[n]->setDatatype(Util::Protobufmodel::FLOAT);
    }
    std::shared_ptr<core::LayerBase> layer = builder->create(blobs, instance);
    const std::shared_ptr<core::Blob>& x = blobs["x"];
    // Sets the shape before the tensor and commits last, so the layer sees a complete input. The
    // element count follows the vector, which lets the same helper change the shape later.
    auto feed = [&](const std::vector<float>& v) {
        x->setShape(Shape({unsigned(v.size())}));
        x->setTensor(makeTensor(Shape({unsigned(v.size())}), v, instance));
        x->commit();
    };

    // In place: y shares x's storage, so x itself is rectified.
    feed({-1.0f, 2.0f, -3.0f, 4.0f});
    x->toTensor();
    blobs["y"]->setShape(Shape({4}));
    blobs["y"]->toTensor();
    // Ties y to x the way an optimised graph would. The check that follows guards the premise of
    // the next run, which would otherwise be an ordinary separate one.
    core::AttorneyToBlobForBlobOptimizer::setSharedBlob(*blobs["y"], *x);
    ASSERT_TRUE(core::Blob::isReuse(x, blobs["y"]));
    ASSERT_TRUE(layer->compute());
    EXPECT_EQ(values(x->toTensor()), (std::vector<float>{0.0f, 2.0f, 0.0f, 4.0f}));

    // Output replaced by a blob of its own while x and y still share: out of
    // place into z.
    auto z = std::make_shared<core::Blob>("z", instance);
    z->setDatatype(Util::Protobufmodel::FLOAT);
    // Swaps the output on the layer directly and does not prepare it again, so compute() itself
    // has to notice the change.
    layer->outputs[0] = z;
    ASSERT_TRUE(layer->compute());
    // x was rectified by the run before, so this result alone would look the same in place. The
    // fresh negative values fed next, with x found unchanged afterwards, are what prove the
    // separate output.
    EXPECT_EQ(values(z->toTensor()), (std::vector<float>{0.0f, 2.0f, 0.0f, 4.0f}));
    feed({5.0f, -6.0f, 7.0f, -8.0f});
    ASSERT_TRUE(layer->compute());
    EXPECT_EQ(values(z->toTensor()), (std::vector<float>{5.0f, 0.0f, 7.0f, 0.0f}));
    EXPECT_EQ(values(x->toTensor()), (std::vector<float>{5.0f, -6.0f, 7.0f, -8.0f}));

    // A new input shape reaches the output.
    feed({-1.0f, 9.0f});
    ASSERT_TRUE(layer->compute());
    EXPECT_EQ(z->getShape(), Shape({2}));
    EXPECT_EQ(values(z->toTensor()), (std::vector<float>{0.0f, 9.0f}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
