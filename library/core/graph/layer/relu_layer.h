// The rectifier: x for x >= 0, slope x below (slope 0: the plain ReLU).
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class ReluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    explicit ReluLayer(float slope) : slope(slope) {}
    ~ReluLayer() override;

    // "Relu" for slope 0, else "LeakyRelu".
    std::string _getLayerType() const override;
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;
    unsigned leastShare() const override { return simd::kShareCopyElements; }

    float slope = 0.0f;

    class OnnxBuilder : public BuilderOf<ReluLayer> {
    public:
        // leaky: the node is a LeakyRelu, whose alpha attribute is read.
        OnnxBuilder(const Util::PTree::IPTree& node, bool leaky, int opset);
        std::shared_ptr<ReluLayer> makeLayer() const override;

        float slope = 0.0f;
    };

    class CaffeBuilder : public BuilderOf<ReluLayer> {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node);
        std::shared_ptr<ReluLayer> makeLayer() const override;

        float slope = 0.0f;
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
