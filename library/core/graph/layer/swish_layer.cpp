/*
 * Ties the swish function to the shared activation layer through an accelerator and a SIMD
 * factory. It has no model builder: the named constructor does the set-up itself, and validation
 * goes through the shared check for one input and one output.
 */
#include "core/graph/layer/swish_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string SwishLayer::LAYER_TYPE = "Swish";

SwishLayer::SwishLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst) {
    construct(layerName, 1, std::move(inst));
    init_io(1, 1);
}

SwishLayer::~SwishLayer() = default;

void SwishLayer::_validate() { validateSingleInputOutput(*this); }

std::weak_ptr<dnn::ActivationArgs> SwishLayer::initDnnActivationHandle() { return getDnn()->createSwishArgs(); }

std::shared_ptr<simd::Activation> SwishLayer::createSimdActivation() {
    return simd::create_swish(instance);
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
