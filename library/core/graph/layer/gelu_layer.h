// The activation layer of x Phi(x), made by the fusion passes.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class GeluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    GeluLayer() = default;
    // Made by a fusion pass, which connects the blobs.
    GeluLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst);
    ~GeluLayer() override;

    void _validate() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
