// The activation layer of x sigmoid(x), made by the fusion passes.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class SwishLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    SwishLayer() = default;
    // Made by a fusion pass, which connects the blobs.
    SwishLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst);
    ~SwishLayer() override;

    void _validate() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
