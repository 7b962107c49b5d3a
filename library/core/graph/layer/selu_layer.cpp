#include "core/graph/layer/selu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string SeluLayer::LAYER_TYPE = "Selu";

SeluLayer::~SeluLayer() = default;

std::weak_ptr<dnn::ActivationArgs> SeluLayer::initDnnActivationHandle() { return getDnn()->createSeluArgs(alpha, gamma); }

std::shared_ptr<simd::Activation> SeluLayer::createSimdActivation() {
    return simd::create_selu(instance, alpha, gamma);
}

SeluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
    readFloatAttributes(node, {{"alpha", &alpha}, {"gamma", &gamma}});
}

std::shared_ptr<SeluLayer> SeluLayer::OnnxBuilder::makeLayer() const { return std::make_shared<SeluLayer>(alpha, gamma); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
