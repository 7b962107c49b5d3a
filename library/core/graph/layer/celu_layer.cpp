#include "core/graph/layer/celu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string CeluLayer::LAYER_TYPE = "Celu";

CeluLayer::~CeluLayer() = default;

std::weak_ptr<dnn::ActivationArgs> CeluLayer::initDnnActivationHandle() { return getDnn()->createCeluArgs(alpha); }

std::shared_ptr<simd::Activation> CeluLayer::createSimdActivation() {
    return simd::create_celu(instance, alpha);
}

CeluLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 12, 19);
    init(1, node);
    readFloatAttributes(node, {{"alpha", &alpha}});
}

std::shared_ptr<CeluLayer> CeluLayer::OnnxBuilder::makeLayer() const { return std::make_shared<CeluLayer>(alpha); }

}  // namespace Activation
}  // namespace core
}  // namespace tovra
