#include "core/graph/layer/gelu_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string GeluLayer::LAYER_TYPE = "Gelu";

GeluLayer::GeluLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst) {
    construct(layerName, 1, std::move(inst));
    init_io(1, 1);
}

GeluLayer::~GeluLayer() = default;

void GeluLayer::_validate() { validateSingleInputOutput(*this); }

std::weak_ptr<dnn::ActivationArgs> GeluLayer::initDnnActivationHandle() { return getDnn()->createGeluArgs(); }

std::shared_ptr<simd::Activation> GeluLayer::createSimdActivation() {
    return simd::create_gelu(instance);
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
