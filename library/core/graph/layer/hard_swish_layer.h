// The activation layer of x max(0, min(1, x / 6 + 1 / 2)).
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class HardSwishLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    HardSwishLayer() = default;
    // Made by a fusion pass, which connects the blobs.
    HardSwishLayer(const std::string& layerName, std::weak_ptr<TovraInstance> inst);
    ~HardSwishLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    class OnnxBuilder : public PlainBuilderOf<HardSwishLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
