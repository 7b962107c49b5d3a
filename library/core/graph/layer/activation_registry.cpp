/*
 * Finds the builder of an activation layer by its operator name, with one table for ONNX and one
 * for Caffe. The create functions search a table and construct the builder from the node, and the
 * name lists are read from the same tables, so a listed name is also one that can be built.
 * addOperatorRows() hands both lists to the operator table with callbacks that lead back to the
 * create functions.
 */
#include "core/graph/layer/activation_registry.h"

#include <functional>
#include <utility>

#include "core/builder/operator_table.h"

#include "core/graph/layer/celu_layer.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/elu_layer.h"
#include "core/graph/layer/erf_layer.h"
#include "core/graph/layer/hard_sigmoid_layer.h"
#include "core/graph/layer/hard_swish_layer.h"
#include "core/graph/layer/prelu_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer/selu_layer.h"
#include "core/graph/layer/sigmoid_layer.h"
#include "core/graph/layer/softplus_layer.h"
#include "core/graph/layer/softsign_layer.h"
#include "core/graph/layer/tanh_layer.h"
#include "core/graph/layer/thresholded_relu_layer.h"

namespace tovra {
namespace core {
namespace Activation {

namespace {

using BuilderPtr = std::unique_ptr<ActivationLayer::ActivationBuilderBase>;
using Node = Util::PTree::IPTree;

// Turns a constructor into a plain function, since a constructor's address cannot be taken and
// stored in the table.
template <class B>
BuilderPtr onnx(const Node& node, int opset) {
    return BuilderPtr(new B(node, opset));
}

// The same for Caffe builders, whose constructors take no opset.
template <class B>
BuilderPtr caffe(const Node& node) {
    return BuilderPtr(new B(node));
}

// Relu, LeakyRelu, Elu and Tanh are matched by fixed names; the others by
// their layer type.
const std::vector<std::pair<std::string, std::function<BuilderPtr(const Node&, int)>>>& onnxTable() {
    // Built at the first call and then shared; the language makes this initialization thread-safe.
    // Relu and LeakyRelu use one builder class and differ in its flag, so they need lambdas in
    // place of the template.
    static const std::vector<std::pair<std::string, std::function<BuilderPtr(const Node&, int)>>> table{
        {"Relu", [](const Node& n, int o) { return BuilderPtr(new ReluLayer::OnnxBuilder(n, false, o)); }},
        {"LeakyRelu", [](const Node& n, int o) { return BuilderPtr(new ReluLayer::OnnxBuilder(n, true, o)); }},
        {"Elu", onnx<EluLayer::OnnxBuilder>},
        {"Tanh", onnx<TanHLayer::OnnxBuilder>},
        {CeluLayer::LAYER_TYPE, onnx<CeluLayer::OnnxBuilder>},
        {ClipLayer::LAYER_TYPE, onnx<ClipLayer::OnnxBuilder>},
        {PReluLayer::LAYER_TYPE, onnx<PReluLayer::OnnxBuilder>},
        {ErfLayer::LAYER_TYPE, onnx<ErfLayer::OnnxBuilder>},
        {HardSigmoidLayer::LAYER_TYPE, onnx<HardSigmoidLayer::OnnxBuilder>},
        {HardSwishLayer::LAYER_TYPE, onnx<HardSwishLayer::OnnxBuilder>},
        {SeluLayer::LAYER_TYPE, onnx<SeluLayer::OnnxBuilder>},
        {SigmoidLayer::LAYER_TYPE, onnx<SigmoidLayer::OnnxBuilder>},
        {SoftplusLayer::LAYER_TYPE, onnx<SoftplusLayer::OnnxBuilder>},
        {SoftsignLayer::LAYER_TYPE, onnx<SoftsignLayer::OnnxBuilder>},
        {ThresholdedReluLayer::LAYER_TYPE, onnx<ThresholdedReluLayer::OnnxBuilder>},
    };
    return table;
}

const std::vector<std::pair<std::string, std::function<BuilderPtr(const Node&)>>>& caffeTable() {
    static const std::vector<std::pair<std::string, std::function<BuilderPtr(const Node&)>>> table{
        {ReluLayer::LAYER_TYPE, caffe<ReluLayer::CaffeBuilder>},
        {EluLayer::LAYER_TYPE, caffe<EluLayer::CaffeBuilder>},
        {SigmoidLayer::LAYER_TYPE, caffe<SigmoidLayer::CaffeBuilder>},
        {TanHLayer::LAYER_TYPE, caffe<TanHLayer::CaffeBuilder>},
    };
    return table;
}

}  // namespace

// Names are compared exactly, including case, and the first match wins. Null means an unknown
// name; an exception from a builder's constructor passes through to the caller.
BuilderPtr createOnnxBuilder(const std::string& opType, const Node& node, int opset) {
    for (const auto& entry : onnxTable())
        if (entry.first == opType)
            return entry.second(node, opset);
    return nullptr;
}

// Follows the same rules as the ONNX lookup: null for an unknown type, exceptions passed on.
BuilderPtr createCaffeBuilder(const std::string& type, const Node& node) {
    for (const auto& entry : caffeTable())
        if (entry.first == type)
            return entry.second(node);
    return nullptr;
}

// Names come in table order, so a new table row is listed without a change here.
std::vector<std::string> onnxOperators() {
    std::vector<std::string> names;
    for (const auto& entry : onnxTable())
        names.push_back(entry.first);
    return names;
}

std::vector<std::string> caffeTypes() {
    std::vector<std::string> names;
    for (const auto& entry : caffeTable())
        names.push_back(entry.first);
    return names;
}

// The callbacks capture nothing, so they stay valid after this call. An activation fills only the
// first member of the result and leaves the second null.
void addOperatorRows(OperatorTable& table) {
    table.addOnnx(onnxOperators(), [](const Node& node, const std::string& op, int opset) {
        return DispatchedBuilder{createOnnxBuilder(op, node, opset), nullptr};
    });
    table.addCaffe(caffeTypes(), [](const Node& layer, const std::string& type) {
        return DispatchedBuilder{createCaffeBuilder(type, layer), nullptr};
    });
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
