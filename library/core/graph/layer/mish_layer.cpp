#include "core/graph/layer/mish_layer.h"

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {
namespace Activation {

const std::string MishLayer::LAYER_TYPE = "Mish";

MishLayer::MishLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst) {
    construct(layerName, 1, std::move(inst));
    init_io(1, 1);
}

MishLayer::~MishLayer() = default;

void MishLayer::_validate() { validateSingleInputOutput(*this); }

std::weak_ptr<dnn::ActivationArgs> MishLayer::initDnnActivationHandle() { return getDnn()->createMishArgs(); }

std::shared_ptr<simd::Activation> MishLayer::createSimdActivation() {
    return simd::create_mish(instance);
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
