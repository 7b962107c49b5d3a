/*
 * Maps operator names to builder factories in two tables, one for ONNX and one for Caffe, and
 * copies their rows into the graph builder's operator table. addOperatorRows wraps each factory in
 * a callable that returns a DispatchedBuilder, so a builder is constructed when its row is
 * invoked, not at registration.
 */
#include "core/graph/layer/convolution_registry.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/builder/operator_table.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/deconvolution_layer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/lstm_layer.h"
#include "core/graph/layer/matmul_layer.h"

namespace tovra {
namespace core {
namespace ConvolutionLayers {

namespace {

using Node = Util::PTree::IPTree;
using OnnxMaker = std::function<std::shared_ptr<LayerBuilder>(const Node&, int)>;

// Fits builders whose constructor takes just the node and the opset. Conv's takes a bool between
// the two, so its row needs a lambda of its own.
template <class B>
std::shared_ptr<LayerBuilder> onnx(const Node& node, int opset) {
    return std::make_shared<B>(node, opset);
}

const std::vector<std::pair<std::string, OnnxMaker>>& onnxTable() {
    // Built on the first call rather than at load time, because it copies LAYER_TYPE strings that
    // are static objects of other source files and must be initialised first.
    static const std::vector<std::pair<std::string, OnnxMaker>> table{
        {"Conv", [](const Node& n, int o) { return std::make_shared<ConvolutionLayer::OnnxBuilder>(n, false, o); }},
        {"ConvTranspose", onnx<DeconvolutionLayer::OnnxBuilder>},
        {GemmLayer::LAYER_TYPE, onnx<GemmLayer::OnnxBuilder>},
        {MatmulLayer::LAYER_TYPE, onnx<MatmulLayer::OnnxBuilder>},
        {LSTMLayer::LAYER_TYPE, onnx<LSTMLayer::OnnxBuilder>},
    };
    return table;
}

using CaffeMaker = std::function<std::shared_ptr<LayerBuilder>(const Node&)>;

const std::vector<std::pair<std::string, CaffeMaker>>& caffeTable() {
    // Both convolution names make the same builder class; only the bool tells it which one the
    // model used.
    static const std::vector<std::pair<std::string, CaffeMaker>> table{
        {ConvolutionLayer::LAYER_TYPE,
         [](const Node& n) { return std::make_shared<ConvolutionLayer::CaffeBuilder>(n, false); }},
        {ConvolutionLayer::DEPTHWISE_LAYER_TYPE,
         [](const Node& n) { return std::make_shared<ConvolutionLayer::CaffeBuilder>(n, true); }},
        {DeconvolutionLayer::LAYER_TYPE, [](const Node& n) { return std::make_shared<DeconvolutionLayer::CaffeBuilder>(n); }},
    };
    return table;
}

}  // namespace

void addOperatorRows(OperatorTable& table) {
    for (const auto& entry : caffeTable()) {
        // Captured by value, so the registered row holds its own copy of the factory.
        const CaffeMaker make = entry.second;
        table.addCaffe({entry.first}, [make](const Node& layer, const std::string&) {
            return DispatchedBuilder{make(layer), nullptr};
        });
    }
    for (const auto& entry : onnxTable()) {
        const OnnxMaker make = entry.second;
        table.addOnnx({entry.first}, [make](const Node& node, const std::string&, int opset) {
            return DispatchedBuilder{make(node, opset), nullptr};
        });
    }
}

}  // namespace ConvolutionLayers
}  // namespace core
}  // namespace tovra
