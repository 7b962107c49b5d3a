#include "core/graph/layer/shape_layer_registry.h"

#include <memory>

#include "core/builder/operator_table.h"
#include "core/graph/layer/expand_layer.h"
#include "core/graph/layer/onnx_slice_layer.h"
#include "core/graph/layer/onnx_split_layer.h"
#include "core/graph/layer/pad_layer.h"
#include "core/graph/layer/reorg_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "core/graph/layer/reverse_sequence_layer.h"
#include "core/graph/layer/shape_layer.h"
#include "core/graph/layer/silence_layer.h"
#include "core/graph/layer/size_layer.h"
#include "core/graph/layer/space_to_depth_layer.h"
#include "core/graph/layer/tile_layer.h"
#include "core/graph/layer/transpose_layer.h"

namespace tovra {
namespace core {

namespace {

using Node = Util::PTree::IPTree;

template <class B>
void onnxRow(OperatorTable& table, const std::string& op) {
    table.addOnnx({op}, [](const Node& node, const std::string&, int opset) {
        return DispatchedBuilder{std::make_shared<B>(node, opset), nullptr};
    });
}

}  // namespace

void addShapeLayerOperatorRows(OperatorTable& table) {
    table.addOnnx({"Reshape", "Flatten", "Squeeze", "Unsqueeze"}, [](const Node& node, const std::string& op,
                                                                      int opset) {
        return DispatchedBuilder{std::make_shared<ReshapeLayer::OnnxBuilder>(node, op, opset), nullptr};
    });
    onnxRow<TransposeLayer::OnnxBuilder>(table, TransposeLayer::LAYER_TYPE);
    onnxRow<OnnxSliceLayer::OnnxBuilder>(table, OnnxSliceLayer::LAYER_TYPE);
    onnxRow<OnnxSplitLayer::OnnxBuilder>(table, OnnxSplitLayer::LAYER_TYPE);
    onnxRow<PadLayer::OnnxBuilder>(table, PadLayer::LAYER_TYPE);
    onnxRow<ExpandLayer::OnnxBuilder>(table, ExpandLayer::LAYER_TYPE);
    onnxRow<ShapeLayer::OnnxBuilder>(table, ShapeLayer::LAYER_TYPE);
    onnxRow<SizeLayer::OnnxBuilder>(table, SizeLayer::LAYER_TYPE);
    onnxRow<TileLayer::OnnxBuilder>(table, TileLayer::LAYER_TYPE);
    onnxRow<SpaceToDepthLayer::OnnxBuilder>(table, SpaceToDepthLayer::LAYER_TYPE);
    onnxRow<ReverseSequenceLayer::OnnxBuilder>(table, ReverseSequenceLayer::LAYER_TYPE);

    table.addCaffe({"Reshape", "Flatten"}, [](const Node& layer, const std::string& type) {
        return DispatchedBuilder{std::make_shared<ReshapeLayer::CaffeBuilder>(layer, type), nullptr};
    });
    table.addCaffe({TransposeLayer::CAFFE_LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<TransposeLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({"Crop"}, [](const Node& layer, const std::string& type) {
        return DispatchedBuilder{std::make_shared<OnnxSliceLayer::CaffeBuilder>(layer, type), nullptr};
    });
    table.addCaffe({"Slice"}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<OnnxSplitLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({ReorgLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<ReorgLayer::CaffeBuilder>(layer), nullptr};
    });
    table.addCaffe({SilenceLayer::LAYER_TYPE}, [](const Node& layer, const std::string&) {
        return DispatchedBuilder{std::make_shared<SilenceLayer::CaffeBuilder>(layer), nullptr};
    });
}

}  // namespace core
}  // namespace tovra
