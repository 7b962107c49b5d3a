// The activation layer of gamma x for x > 0, gamma alpha (exp(x) - 1) below.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class SeluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    explicit SeluLayer(float alpha, float gamma) : alpha(alpha), gamma(gamma) {}
    ~SeluLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    float alpha = 1.67326f;
    float gamma = 1.0507f;

    class OnnxBuilder : public BuilderOf<SeluLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<SeluLayer> makeLayer() const override;

        float alpha = 1.67326f;
        float gamma = 1.0507f;
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
