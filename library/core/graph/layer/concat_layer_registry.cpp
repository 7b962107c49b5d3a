/*
 * Each row added here maps an operator name to a function that makes the matching layer builder
 * when a model is read. Two templates write the rows, one for ONNX nodes and one for Caffe layers,
 * and a single function calls them once per operator.
 */
#include "core/graph/layer/concat_layer_registry.h"

#include <memory>

#include "core/builder/operator_table.h"
#include "core/graph/layer/caffe_split_layer.h"
#include "core/graph/layer/compress_layer.h"
#include "core/graph/layer/concat_from_sequence_layer.h"
#include "core/graph/layer/concat_layer.h"
#include "core/graph/layer/constant_of_shape_layer.h"
#include "core/graph/layer/cum_sum_layer.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/dropout_layer.h"

namespace tovra {
namespace core {

namespace {

using Node = Util::PTree::IPTree;

// B is fixed at compile time and the lambda captures nothing, so a row does not depend on op
// staying alive. B needs a constructor taking (node, opset).
template <class B>
void onnxRow(OperatorTable& table, const std::string& op) {
    table.addOnnx({op}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<B>(node, opset), nullptr};
    });
}

// Caffe layers carry no opset, so B is built from the layer alone.
template <class B>
void caffeRow(OperatorTable& table, const std::string& type) {
    table.addCaffe({type}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<B>(layer), nullptr};
    });
}

}  // namespace

// ConstantOfShapeLayer::LAYER_TYPE is a static string built at start-up; a call from another
// static initialiser could read it before it exists.
void addConcatFamilyOperatorRows(OperatorTable& table) {
    onnxRow<ConcatLayer::OnnxBuilder>(table, ConcatLayer::LAYER_TYPE);
    onnxRow<ConcatFromSequenceLayer::OnnxBuilder>(table, ConcatFromSequenceLayer::LAYER_TYPE);
    onnxRow<ConstantOfShapeLayer::OnnxBuilder>(table, ConstantOfShapeLayer::LAYER_TYPE);
    onnxRow<DepthToSpaceLayer::OnnxBuilder>(table, DepthToSpaceLayer::LAYER_TYPE);
    onnxRow<CompressLayer::OnnxBuilder>(table, CompressLayer::LAYER_TYPE);
    onnxRow<CumSumLayer::OnnxBuilder>(table, CumSumLayer::LAYER_TYPE);
    onnxRow<DropoutLayer::OnnxBuilder>(table, DropoutLayer::LAYER_TYPE);
    caffeRow<ConcatLayer::CaffeBuilder>(table, ConcatLayer::LAYER_TYPE);
    caffeRow<DropoutLayer::CaffeBuilder>(table, DropoutLayer::LAYER_TYPE);
    caffeRow<CaffeSplitLayer::CaffeBuilder>(table, CaffeSplitLayer::LAYER_TYPE);
}

}  // namespace core
}  // namespace tovra
