/*
 * Ties the softsign function to the shared activation layer, with one factory for the accelerator
 * arguments and one for the SIMD kernel, plus an ONNX builder.
 */
#include "core/graph/layer/softsign_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string SoftsignLayer::LAYER_TYPE = "Softsign";

SoftsignLayer::~SoftsignLayer() = default;

std::weak_ptr<dnn::ActivationArgs> SoftsignLayer::initDnnActivationHandle() { return getDnn()->createSoftsignArgs(); }

std::shared_ptr<simd::Activation> SoftsignLayer::createSimdActivation() {
    return simd::create_softsign(instance);
}

SoftsignLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 1, 19);
    init(1, node);
    // Softsign has no parameters, so the list of attributes to fill is empty.
    readFloatAttributes(node, {});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
