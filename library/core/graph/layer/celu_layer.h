// The activation layer of x for x >= 0, alpha (exp(x / alpha) - 1) below.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class CeluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    explicit CeluLayer(float alpha) : alpha(alpha) {}
    ~CeluLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    float alpha = 1.0f;

    class OnnxBuilder : public BuilderOf<CeluLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<CeluLayer> makeLayer() const override;

        float alpha = 1.0f;
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
