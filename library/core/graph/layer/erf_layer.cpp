/*
 * Supplies the accelerator arguments and the CPU kernel for the error function, which takes no
 * parameter, so neither creation call passes one and the builder has nothing to store.
 */
#include "core/graph/layer/erf_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string ErfLayer::LAYER_TYPE = "Erf";

ErfLayer::~ErfLayer() = default;

std::weak_ptr<dnn::ActivationArgs> ErfLayer::initDnnActivationHandle() { return getDnn()->createErfArgs(); }

std::shared_ptr<simd::Activation> ErfLayer::createSimdActivation() {
    return simd::create_erf(instance);
}

ErfLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 9, 19);
    init(1, node);
    // The empty list names no attribute to read.
    readFloatAttributes(node, {});
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
