/*
 * Fills the operator table with one row per operator family, each pairing operator names with a
 * function that makes the matching builder. The functions capture nothing and only run when the
 * table calls them, so registering a row parses no node. ONNX rows receive the opset and pass it
 * on, while Caffe rows have none.
 */
#include "core/graph/layer/normalization_registry.h"

#include <string>

#include "core/builder/operator_table.h"
#include "core/graph/layer/group_norm_layer.h"
#include "core/graph/layer/hardmax_layer.h"
#include "core/graph/layer/instance_normalization_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer/lrn_layer.h"
#include "core/graph/layer/normalization_layer.h"
#include "core/graph/layer/reduce_layer.h"
#include "core/graph/layer/scale_layer.h"
#include "core/graph/layer/softmax_layer.h"

namespace tovra {
namespace core {
namespace Normalization {

// The second member of DispatchedBuilder is null in every row here; the first alone carries the
// result.
void addOperatorRows(OperatorTable& table) {
    using Node = Util::PTree::IPTree;
    // Both names lead to one builder class, so the name is passed on for the builder to tell them
    // apart. Rows for a single operator leave that parameter unnamed.
    table.addOnnx({"Softmax", "LogSoftmax"}, [](const Node& node, const std::string& op, int opset) {
        return DispatchedBuilder{std::make_shared<SoftMax::OnnxBuilder>(node, op, opset), nullptr};
    });
    table.addOnnx({LayerNormalizationLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<LayerNormalizationLayer::OnnxBuilder>(node, opset), nullptr};
    });
    // ArgMin and ArgMax share the reduction builder, so a change to its constructor affects them
    // too.
    table.addOnnx({"ReduceMin", "ReduceMax", "ReduceMean", "ReduceProd", "ReduceSum", "ReduceSumSquare", "ReduceL1",
                   "ReduceL2", "ArgMin", "ArgMax", "ReduceLogSum", "ReduceLogSumExp"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<ReduceLayer::OnnxBuilder>(node, op, opset), nullptr};
                  });
    table.addOnnx({HardmaxLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<HardmaxLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({InstanceNormalizationLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<InstanceNormalizationLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({"GroupNormalization"}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<GroupNormLayer::OnnxBuilder>(node, opset), nullptr};
    });
    // NormalizationLayer's builder compares the name with these same two strings and throws on any
    // other. A name added here also needs a branch there, and in isSupportedType.
    table.addOnnx({"LpNormalization", "MeanVarianceNormalization"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<NormalizationLayer::OnnxBuilder>(node, op, opset),
                                               nullptr};
                  });
    table.addOnnx({LrnLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<LrnLayer::OnnxBuilder>(node, opset), nullptr};
    });
    // The same name is registered for ONNX and for Caffe, through separate calls and with
    // different builders, since the parameters are read from differently shaped nodes.
    table.addCaffe({LrnLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<LrnLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({ScaleLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<ScaleLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({SoftMax::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<SoftMax::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace Normalization
}  // namespace core
}  // namespace tovra
