/*
 * Builds rectifier layers from ONNX and Caffe nodes and supplies their accelerator and SIMD
 * activations. The slope is the only setting: a builder reads it, makeLayer() hands it to the
 * layer, and an exact comparison with 0 then picks the plain or the leaky form.
 */
#include "core/graph/layer/relu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string ReluLayer::LAYER_TYPE = "ReLU";

ReluLayer::~ReluLayer() = default;

std::string ReluLayer::_getLayerType() const { return slope == 0.0f ? "Relu" : "LeakyRelu"; }

std::weak_ptr<dnn::ActivationArgs> ReluLayer::initDnnActivationHandle() {
    if (slope == 0.0f)
        return getDnn()->createReluArgs();
    return getDnn()->createLeakyReluArgs(slope);
}

std::shared_ptr<simd::Activation> ReluLayer::createSimdActivation() {
    if (slope == 0.0f)
        return simd::create_relu(instance);
    return simd::create_leaky_relu(instance, slope);
}

ReluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, bool leaky, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
    // A plain Relu leaves with slope still 0, which later selects the plain form.
    if (!leaky)
        return;
    // The ONNX default for alpha, set first so that a value read from the node replaces it.
    slope = 0.01f;
    readFloatAttributes(node, {{"alpha", &slope}});
}

std::shared_ptr<ReluLayer> ReluLayer::OnnxBuilder::makeLayer() const { return std::make_shared<ReluLayer>(slope); }

ReluLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "relu_param");
    readCaffeBlock(node, "relu_param", {{"negative_slope", &slope}}, {"engine"});
}

std::shared_ptr<ReluLayer> ReluLayer::CaffeBuilder::makeLayer() const { return std::make_shared<ReluLayer>(slope); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
