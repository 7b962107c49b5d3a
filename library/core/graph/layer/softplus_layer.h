// The activation layer of log(1 + exp(x)).
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

// Supplies softplus to the activation base class through two factories, one for accelerator
// arguments and one for a SIMD kernel. The layer holds no parameters, so it is default-constructed
// and its builder adds just a constructor for the ONNX node.
class SoftplusLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    SoftplusLayer() = default;
    ~SoftplusLayer() override;

    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;

    class OnnxBuilder : public PlainBuilderOf<SoftplusLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
    };
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
