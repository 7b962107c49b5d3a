/*
 * Adds to the operator table the rows that pair an operator type with a function making its
 * builder. Nothing is built at registration: a row's function runs when it is called with a node,
 * and the builder it returns later creates the layer. ONNX and Caffe types go into the table
 * through separate calls.
 */
#include "core/graph/layer/linalg_registry.h"

#include <memory>
#include <string>

#include "core/builder/operator_table.h"
#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/det_layer.h"
#include "core/graph/layer/detection_output_layer.h"
#include "core/graph/layer/dft_layer.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/non_max_suppression_layer.h"
#include "core/graph/layer/prior_box_layer.h"
#include "core/graph/layer/roi_align_layer.h"
#include "core/graph/layer/top_k_layer.h"

namespace tovra {
namespace core {
namespace LinearAlgebra {

// The functions capture nothing and the table is only added to, so the rows do not depend on each
// other or on their order here. A new layer needs its header above and one row per model format it
// supports.
void addOperatorRows(OperatorTable& table) {
    using Node = Util::PTree::IPTree;
    // The ONNX type is spelled out because BatchNormLayer::LAYER_TYPE is the name its Caffe row
    // uses below. The opset goes to the builder, which can refuse versions or read attributes by
    // it.
    table.addOnnx({"BatchNormalization"}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<BatchNormLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({NonMaxSuppressionLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<NonMaxSuppressionLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({TopKLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<TopKLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({DetLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<DetLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({EinsumLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<EinsumLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({DftLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<DftLayer::OnnxBuilder>(node, opset), nullptr};
    });
    table.addOnnx({RoiAlignLayer::LAYER_TYPE}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<RoiAlignLayer::OnnxBuilder>(node, opset), nullptr};
    });
    // Caffe rows have no opset to pass on; their builders get the layer node alone.
    table.addCaffe({AffineLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<AffineLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({BatchNormLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<BatchNormLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({PriorBoxLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<PriorBoxLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({DetectionOutputLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<DetectionOutputLayer::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace LinearAlgebra
}  // namespace core
}  // namespace tovra
