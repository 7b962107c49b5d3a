/*
 * Ties the softplus function to the shared activation layer, with one factory for the accelerator
 * arguments and one for the SIMD kernel, plus an ONNX builder.
 */
#include "core/graph/layer/softplus_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string SoftplusLayer::LAYER_TYPE = "Softplus";

SoftplusLayer::~SoftplusLayer() = default;

std::weak_ptr<dnn::ActivationArgs> SoftplusLayer::initDnnActivationHandle() { return getDnn()->createSoftplusArgs(); }

std::shared_ptr<simd::Activation> SoftplusLayer::createSimdActivation() {
    return simd::create_softplus(instance);
}

SoftplusLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 1, 19);
    init(1, node);
    // Softplus has no parameters, so the list of attributes to fill is empty.
    readFloatAttributes(node, {});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
