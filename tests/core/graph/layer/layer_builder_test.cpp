// What LayerBuilder::init reads from an ONNX node whose optional inputs and
// outputs are left out by empty names.
#include <gtest/gtest.h>

#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

TEST(LayerBuilder, EmptyOptionalNamesAreNeitherInPlaceNorTheLayerName) {
    OpNode n("LSTM", {"x", "w", "r", "", "lens"}, {"", "y_h"});
    n.node.i("hidden_size", 2);
    const auto builder = n.builder(14);
    EXPECT_FALSE(builder->isInplace);
    EXPECT_TRUE(builder->inplaceNames.empty());
    EXPECT_EQ(builder->name, "y_h");
    EXPECT_EQ(builder->inputs, (std::list<std::string>{"x", "w", "r", "", "lens"}));
    EXPECT_EQ(builder->outputs, (std::list<std::string>{"", "y_h"}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
