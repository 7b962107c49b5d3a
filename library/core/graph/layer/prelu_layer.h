// y = x < 0 ? x * s : x, with the slope s (the second input) broadcast to x
// from the right. A constant one-element slope runs as a leaky ReLU; other
// slopes run row piece by row piece through the position-aware kernel, or
// through a plain broadcasting loop for layouts that kernel cannot address.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class PReluLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    PReluLayer() = default;
    ~PReluLayer() override;

    void _validate() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void dnnAlloc(DnnMemory& out, const DnnMemory& in) override;
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::list<std::weak_ptr<dnn::DnnMemoryInterface>> getDnnActivationHandleRefMemory() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;
    void _activation(Tensor& out, const Tensor& in) override;
    void _activation(Tensor& inout) override;
    bool isAcceptReuseCompute() const override { return false; }
    // The kernel holds the slope blob, or its value when it is a scalar.
    bool isSimdActivationFixed() const override { return false; }

    class OnnxBuilder : public PlainBuilderOf<PReluLayer> {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
    };

private:
    bool isConstantScalarSlope() const;
    void runByPosition(Tensor& out, const Tensor& in);
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
