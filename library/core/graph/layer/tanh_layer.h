// The activation layer of the hyperbolic tangent.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

// Supplies the hyperbolic tangent to the activation base class through two factories, one for
// accelerator arguments and one for a SIMD kernel. The layer holds no parameters, so both
// builders, for ONNX and for Caffe, differ just in how they read their node.
class TanHLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    TanHLayer() = default;
    ~TanHLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    class OnnxBuilder : public PlainBuilderOf<TanHLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
    };

    class CaffeBuilder : public PlainBuilderOf<TanHLayer> {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node);
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
