// The activation layer of x for x > alpha, 0 otherwise.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

// Supplies the thresholded ReLU to the activation base class through an accelerator and a SIMD
// factory, both given the layer's alpha. The builder keeps its own alpha, 1 until the node sets
// another, and hands it to the layer's constructor, which overrides the member default.
class ThresholdedReluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    explicit ThresholdedReluLayer(float alpha) : alpha(alpha) {}
    ~ThresholdedReluLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    float alpha = 1.0f;

    class OnnxBuilder : public BuilderOf<ThresholdedReluLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<ThresholdedReluLayer> makeLayer() const override;

        float alpha = 1.0f;
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
