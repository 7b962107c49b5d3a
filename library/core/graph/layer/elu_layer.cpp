/*
 * Runs the ELU activation, which keeps positive inputs and maps a negative x to alpha * (exp(x) -
 * 1). One alpha, read by an ONNX or a Caffe builder and passed on through makeLayer, feeds both
 * the accelerator arguments and the CPU kernel, so the two paths compute the same curve.
 */
#include "core/graph/layer/elu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string EluLayer::LAYER_TYPE = "ELU";

EluLayer::~EluLayer() = default;

std::weak_ptr<dnn::ActivationArgs> EluLayer::initDnnActivationHandle() { return getDnn()->createEluArgs(alpha); }

std::shared_ptr<simd::Activation> EluLayer::createSimdActivation() {
    return simd::create_elu(instance, alpha);
}

EluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}

std::shared_ptr<EluLayer> EluLayer::OnnxBuilder::makeLayer() const { return std::make_shared<EluLayer>(alpha); }

EluLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "elu_param");
    // Caffe nests alpha in the elu_param block, whereas ONNX keeps it as an attribute of the node
    // itself.
    readCaffeBlock(node, "elu_param", {{"alpha", &alpha}});
}

std::shared_ptr<EluLayer> EluLayer::CaffeBuilder::makeLayer() const { return std::make_shared<EluLayer>(alpha); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
