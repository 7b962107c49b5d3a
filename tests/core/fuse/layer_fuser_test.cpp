// The fusers' shared tests on a small hand-built graph: the value tests on
// constant inputs (strict tolerance, NaN, one value only, no wider rank),
// the input lookups, unique blob names, copies, and the driver on an empty
// layer list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fuse/fuse.h"
#include "core/fuse/layer_fuser.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/test_graph.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace test {
namespace {

using Shape = TensorUtil::Shape;

// A fuser whose apply does nothing, so the tests can construct one and call the helpers it
// inherits without changing the graph.
class NoRewrite : public core::fuse::LayerFuser {
public:
    using LayerFuser::LayerFuser;
    bool apply(LayerIterator&) override { return false; }
};

// One layer to build and the answer expected for it: input x of the given shape, followed by the
// constants in order.
struct ValueCase {
    const char* name;
    Shape xShape;
    std::vector<std::pair<Shape, std::vector<float>>> constants;  // inputs after x
    float value;
    float tolerance;
    bool expected;
};

// Ordered comparisons with NaN are false, so even a tolerance of 1e30 must not let it match.
const float NaN = std::numeric_limits<float>::quiet_NaN();

class ConstantValue : public testing::TestWithParam<ValueCase> {};

// Builds a single DIV layer from x and the constants and puts the same question to both helpers,
// which must agree. The last check asks for PROD instead and must fail even where the value
// matches, which shows that the operation is tested too.
TEST_P(ConstantValue, OnlyOneSingleValueWithinTheStrictTolerance) {
    const ValueCase& c = GetParam();
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    g.input("x", c.xShape);
    std::vector<std::string> inputs{"x"};
    for (size_t i = 0; i < c.constants.size(); ++i) {
        const std::string name = "c" + std::to_string(i);
        g.weight(name, c.constants[i].first, c.constants[i].second);
        inputs.push_back(name);
    }
    g.output("y");
    auto layer = g.add("op", inputs, {"y"}, std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::DIV));
    auto graph = g.build();
    NoRewrite fuser(*graph, instance);
    EXPECT_EQ(fuser.check_only_constant_input_blob_val_eq(layer, c.value, c.tolerance), c.expected);
    EXPECT_EQ(fuser.is_eltwise_with_constant_weight(layer, core::EltwiseLayer::DIV, c.value, c.tolerance),
              c.expected);
    EXPECT_FALSE(fuser.is_eltwise_with_constant_weight(layer, core::EltwiseLayer::PROD, c.value, c.tolerance));
}

// The difference must be below the tolerance: 1.25 against 1.0 differs by exactly 0.25, so a
// tolerance of 0.25 is refused. Two constants are refused though both equal 6, and so are four
// channel values of which only the first matches. A {1, 1, 1} constant is refused beside x of
// shape {4, 3}, since broadcasting would raise the result to rank 3, but accepted beside {4, 3,
// 2}, whose rank is already 3.
INSTANTIATE_TEST_SUITE_P(
    Fuser, ConstantValue,
    testing::Values(ValueCase{"scalar_within", Shape::scalar(), {{Shape::scalar(), {1.41421f}}}, 1.4142135f, 2e-4f, true},
                    ValueCase{"one_element", Shape({2, 3}), {{Shape({1}), {0.5f}}}, 0.5f, 1e-4f, true},
                    ValueCase{"at_the_tolerance", Shape({2}), {{Shape({1}), {1.25f}}}, 1.0f, 0.25f, false},
                    ValueCase{"nan", Shape({2}), {{Shape({1}), {NaN}}}, 0.0f, 1e30f, false},
                    ValueCase{"two_constants", Shape({2}), {{Shape({1}), {6.0f}}, {Shape({1}), {6.0f}}}, 6.0f, 1e-4f,
                              false},
                    ValueCase{"per_channel_first_matches", Shape({1, 4, 2, 2}),
                              {{Shape({1, 4, 1, 1}), {1.4142135f, 2.0f, 2.0f, 2.0f}}}, 1.4142135f, 2e-4f, false},
                    ValueCase{"one_element_of_higher_rank", Shape({4, 3}), {{Shape({1, 1, 1}), {3.0f}}}, 3.0f, 1e-4f,
                              false},
                    ValueCase{"one_element_of_equal_rank", Shape({4, 3, 2}), {{Shape({1, 1, 1}), {3.0f}}}, 3.0f,
                              1e-4f, true},
                    ValueCase{"no_constant", Shape({2}), {}, 0.0f, 1.0f, false}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(LayerFuser, UniqueNameCountsBlobNamesOnly) {
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    g.input("x", Shape({2}));
    g.output("x_1");
    g.add("y", {"x"}, {"x_1"}, std::make_shared<AddLayer>(0));
    auto graph = g.build();
    NoRewrite fuser(*graph, instance);
    // Both x and x_1 are blobs, so the suffix moves on to 2.
    EXPECT_EQ(fuser.gen_unique_name("x"), "x_2");
    // The suffix is added to the full name asked for, so x_1 becomes x_1_1 instead of counting on
    // to x_2.
    EXPECT_EQ(fuser.gen_unique_name("x_1"), "x_1_1");
    // Here y names only a layer, so it is still free as a blob name.
    EXPECT_EQ(fuser.gen_unique_name("y"), "y");
    EXPECT_EQ(fuser.gen_unique_name("z"), "z");
}

TEST(LayerFuser, CopiedBlobHoldsItsOwnData) {
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    g.input("x", Shape({3}));
    g.weight("w", Shape({3}), {1, 2, 3});
    g.output("y");
    g.add("a", {"x", "w"}, {"y"}, std::make_shared<AddLayer>(0));
    auto graph = g.build();
    NoRewrite fuser(*graph, instance);
    std::shared_ptr<const core::Blob> w = graph->getBlobManager().get("w");
    auto copy = fuser.copy_blob(w, "w2");
    EXPECT_EQ(copy->getName(), "w2");
    EXPECT_TRUE(copy->getShape() == w->getShape());
    // Writing to the copy must leave w at 1, while the elements not written keep the values copied
    // from w.
    copy->toTensor()[0] = 9;
    EXPECT_EQ(w->toTensor()[0], 1.0f);
    EXPECT_EQ(copy->toTensor()[2], 3.0f);
    // The copy is not registered with the graph's blob manager; a caller that wants it in the
    // graph has to add it.
    EXPECT_FALSE(graph->getBlobManager().has("w2"));
}

TEST(LayerFuser, BlobValueTestsAndInputLookups) {
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    g.input("x", Shape({2}));
    g.weight("nan", Shape({1}), {NaN});
    g.weight("two", Shape({2}), {6, 7});
    g.weight("six", Shape::scalar(), {6});
    g.output("y");
    g.output("z");
    auto onlyX = g.add("p", {"x"}, {"y"}, std::make_shared<AddLayer>(0));
    auto onlyConstants = g.add("q", {"six", "two"}, {"z"}, std::make_shared<AddLayer>(0));
    auto graph = g.build();
    NoRewrite fuser(*graph, instance);
    const auto& blobs = graph->getBlobManager();
    // Each refusal has its own cause: NaN, a second element, a blob that is not constant, and a
    // null pointer, which gives false instead of failing.
    EXPECT_FALSE(fuser.is_constant_and_val_eq(blobs.get("nan"), 0.0f, 1e30f));
    EXPECT_FALSE(fuser.is_constant_and_val_eq(blobs.get("two"), 6.0f, 0.5f));
    EXPECT_TRUE(fuser.is_constant_and_val_eq(blobs.get("six"), 6.0f, 1e-4f));
    EXPECT_FALSE(fuser.is_constant_and_val_eq(blobs.get("x"), 0.0f, 1e30f));
    EXPECT_FALSE(fuser.is_constant_and_val_eq(nullptr, 0.0f, 1e30f));
    EXPECT_EQ(fuser.constant_input_blobs_n(onlyConstants), 2u);
    // Positions may come in any order. With two inputs, 2 is past the end and -1 is negative, and
    // both give false instead of an exception; an empty list is true even for a layer without
    // constants.
    EXPECT_TRUE(fuser.are_constant_inputs(onlyConstants, {1, 0}));
    EXPECT_FALSE(fuser.are_constant_inputs(onlyConstants, {2}));
    EXPECT_FALSE(fuser.are_constant_inputs(onlyConstants, {-1}));
    EXPECT_TRUE(fuser.are_constant_inputs(onlyX, {}));
    // Both inputs are constant, and the first in input order is returned.
    EXPECT_EQ(fuser.get_constant_input_blob(onlyConstants)->getName(), "six");
    // ADD_FAILURE is reached only if the lookup returns, so a missing constant has to be reported
    // by an exception and not by a null blob.
    try {
        fuser.get_constant_input_blob(onlyX);
        ADD_FAILURE() << "no constant input";
    } catch (const Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_STREQ(e.errorDetail(), "can't found constant blob");
    }
    try {
        // The mirror case: both inputs of this layer are constant, so there is no intermediate one
        // to return.
        fuser.get_intermediate_input_blob(onlyConstants);
        ADD_FAILURE() << "no intermediate input";
    } catch (const Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_STREQ(e.errorDetail(), "can't found intermediate blob");
    }
}

TEST(FuseDriver, EmptyLayerListIsLeftAlone) {
    auto instance = TovraInstance::create();
    GraphMaker g;
    g.instance = instance;
    auto graph = g.build();
    bool asked = false;
    // The callback records that it was called by assigning `asked` as it returns, so the flag
    // stays false only if the driver never consults it when there are no layers.
    core::fuse::apply_all(*graph, instance, [&asked](std::shared_ptr<core::LayerBase>) { return asked = true; });
    EXPECT_FALSE(asked);
    EXPECT_EQ(graph->getLayerManager().size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace tovra
