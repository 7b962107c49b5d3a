/*
 * Fills the operator table with rows that tie ONNX operator names to a callback making the builder
 * for a node. addOperatorRows is the entry point and uses onnxRow wherever one name belongs to one
 * builder; operators that share a builder get their row written out. Registration itself
 * constructs no builder, as that happens inside the callbacks, with the node and opset they are
 * given.
 */
#include "core/graph/layer/index_layer_registry.h"

#include <memory>

#include "core/builder/operator_table.h"
#include "core/graph/layer/eye_like_layer.h"
#include "core/graph/layer/gather_elements_layer.h"
#include "core/graph/layer/gather_layer.h"
#include "core/graph/layer/gather_nd_layer.h"
#include "core/graph/layer/non_zero_layer.h"
#include "core/graph/layer/one_hot_layer.h"
#include "core/graph/layer/random_layer.h"
#include "core/graph/layer/range_layer.h"
#include "core/graph/layer/scatter_elements_layer.h"
#include "core/graph/layer/scatter_nd_layer.h"
#include "core/graph/layer/trilu_layer.h"
#include "core/graph/layer/unique_layer.h"
#include "core/graph/layer/where_layer.h"

namespace tovra {
namespace core {
namespace IndexLayers {

namespace {

using Node = Util::PTree::IPTree;

// B has to be constructible from a node and an opset. The callback ignores the operator name it
// receives, since the row has just one, and captures nothing, so it keeps no reference to table or
// op.
template <class B>
void onnxRow(OperatorTable& table, const std::string& op) {
    table.addOnnx({op}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<B>(node, opset), nullptr};
    });
}

}  // namespace

void addOperatorRows(OperatorTable& table) {
    onnxRow<GatherLayer::OnnxBuilder>(table, GatherLayer::LAYER_TYPE);
    onnxRow<GatherElementsLayer::OnnxBuilder>(table, GatherElementsLayer::LAYER_TYPE);
    onnxRow<GatherNDLayer::OnnxBuilder>(table, GatherNDLayer::LAYER_TYPE);
    onnxRow<WhereLayer::OnnxBuilder>(table, WhereLayer::LAYER_TYPE);
    // Two names lead to the same builder, which is not told which of them the node used; it can
    // tell cases apart only by the node's content and the opset.
    table.addOnnx({"Scatter", "ScatterElements"}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<ScatterElementsLayer::OnnxBuilder>(node, opset), nullptr};
    });
    onnxRow<ScatterNDLayer::OnnxBuilder>(table, ScatterNDLayer::LAYER_TYPE);
    onnxRow<NonZeroLayer::OnnxBuilder>(table, NonZeroLayer::LAYER_TYPE);
    onnxRow<RangeLayer::OnnxBuilder>(table, RangeLayer::LAYER_TYPE);
    onnxRow<EyeLikeLayer::OnnxBuilder>(table, EyeLikeLayer::LAYER_TYPE);
    onnxRow<TriluLayer::OnnxBuilder>(table, TriluLayer::LAYER_TYPE);
    onnxRow<OneHotLayer::OnnxBuilder>(table, OneHotLayer::LAYER_TYPE);
    onnxRow<UniqueLayer::OnnxBuilder>(table, UniqueLayer::LAYER_TYPE);
    // Five operators share this builder, so the name has to be passed on: it is what
    // distinguishes, say, RandomNormal from RandomUniform. This extra argument is also why onnxRow
    // does not fit.
    table.addOnnx({"RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike", "Bernoulli"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<RandomLayer::OnnxBuilder>(node, op, opset), nullptr};
                  });
}

}  // namespace IndexLayers
}  // namespace core
}  // namespace tovra
