/*
 * Adds rows that map operator names to lambdas making the matching layer builder for pooling,
 * resizing, unpooling and grid sampling. Each lambda wraps a newly made builder in a
 * DispatchedBuilder whose second member stays null.
 */
#include "core/graph/layer/pooling_registry.h"

#include <string>

#include "core/builder/operator_table.h"
#include "core/graph/layer/grid_sample_layer.h"
#include "core/graph/layer/max_unpool_layer.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/graph/layer/resize_layer.h"

namespace tovra {
namespace core {
namespace PoolingLayers {

void addOperatorRows(OperatorTable& table) {
    using Node = Util::PTree::IPTree;
    // Six operators share this builder, so the operator name is handed on to it; the unpooling and
    // grid sampling rows have one name each and drop it.
    table.addOnnx({"MaxPool", "AveragePool", "LpPool", "GlobalMaxPool", "GlobalAveragePool", "GlobalLpPool"},
                  [](const Node& node, const std::string& op, int opset) {
                      return DispatchedBuilder{std::make_shared<PoolingLayer::OnnxBuilder>(node, op, opset), nullptr};
                  });
    table.addOnnx({"Resize", "Upsample"}, [](const Node& node, const std::string& op, int opset) {
        return DispatchedBuilder{std::make_shared<ResizeLayer::OnnxBuilder>(node, op, opset), nullptr};
    });
    table.addOnnx({MaxUnpoolLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<MaxUnpoolLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({GridSampleLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<GridSampleLayer::OnnxBuilder>(node, opset), nullptr};
    });
    // Caffe rows carry no opset. The key is a std::string with static storage, so call this
    // function only after static initialisation.
    table.addCaffe({PoolingLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<PoolingLayer::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace PoolingLayers
}  // namespace core
}  // namespace tovra
