/*
 * Hands alpha and beta to either a DNN activation handle or a SIMD activation, and builds the
 * layer from an ONNX node; the arithmetic itself is done by those back ends.
 */
#include "core/graph/layer/hard_sigmoid_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string HardSigmoidLayer::LAYER_TYPE = "HardSigmoid";

HardSigmoidLayer::~HardSigmoidLayer() = default;

// The weak_ptr does not keep the handle alive, so a caller must lock it before use.
std::weak_ptr<dnn::ActivationArgs> HardSigmoidLayer::initDnnActivationHandle() { return getDnn()->createHardSigmoidArgs(alpha, beta); }

std::shared_ptr<simd::Activation> HardSigmoidLayer::createSimdActivation() {
    return simd::create_hard_sigmoid(instance, alpha, beta);
}

HardSigmoidLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 1, 19);
    init(1, node);
    readFloatAttributes(node, {{"alpha", &alpha}, {"beta", &beta}}, {"consumed_inputs"});
}

std::shared_ptr<HardSigmoidLayer> HardSigmoidLayer::OnnxBuilder::makeLayer() const { return std::make_shared<HardSigmoidLayer>(alpha, beta); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
