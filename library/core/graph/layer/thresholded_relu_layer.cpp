/*
 * Ties the thresholded ReLU to the shared activation layer. The threshold travels from the ONNX
 * node into the builder, through makeLayer into the layer, and from there to both the accelerator
 * arguments and the SIMD kernel.
 */
#include "core/graph/layer/thresholded_relu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string ThresholdedReluLayer::LAYER_TYPE = "ThresholdedRelu";

ThresholdedReluLayer::~ThresholdedReluLayer() = default;

std::weak_ptr<dnn::ActivationArgs> ThresholdedReluLayer::initDnnActivationHandle() { return getDnn()->createThresholdedReluArgs(alpha); }

std::shared_ptr<simd::Activation> ThresholdedReluLayer::createSimdActivation() {
    return simd::create_thresholded_relu(instance, alpha);
}

ThresholdedReluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 10, 19);
    init(1, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}

// Overridden because the layer has no default constructor and needs the threshold.
std::shared_ptr<ThresholdedReluLayer> ThresholdedReluLayer::OnnxBuilder::makeLayer() const { return std::make_shared<ThresholdedReluLayer>(alpha); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
