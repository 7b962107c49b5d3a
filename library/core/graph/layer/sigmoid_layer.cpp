#include "core/graph/layer/sigmoid_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string SigmoidLayer::LAYER_TYPE = "Sigmoid";

SigmoidLayer::~SigmoidLayer() = default;

std::weak_ptr<dnn::ActivationArgs> SigmoidLayer::initDnnActivationHandle() { return getDnn()->createSigmoidArgs(); }

std::shared_ptr<simd::Activation> SigmoidLayer::createSimdActivation() {
    return simd::create_sigmoid(instance);
}

SigmoidLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
}

SigmoidLayer::CaffeBuilder::CaffeBuilder(const Util::PTree::IPTree& node) {
    init(0, node, "sigmoid_param");
    readCaffeBlock(node, "sigmoid_param", {}, {"engine"});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
