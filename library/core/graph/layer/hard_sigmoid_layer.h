// The activation layer of max(0, min(1, alpha x + beta)).
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

// Holds the slope and offset that both back ends are created from. With 0.2 and 0.5, x = 1 gives
// 0.7, while the result stays 0 up to x = -2.5 and 1 from x = 2.5 on.
class HardSigmoidLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    explicit HardSigmoidLayer(float alpha, float beta) : alpha(alpha), beta(beta) {}
    ~HardSigmoidLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    float alpha = 0.2f;
    float beta = 0.5f;

    class OnnxBuilder : public BuilderOf<HardSigmoidLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<HardSigmoidLayer> makeLayer() const override;

        // These stand when the node does not give the attribute. makeLayer passes them to the
        // constructor, which overrides the layer's own initialisers.
        float alpha = 0.2f;
        float beta = 0.5f;
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
