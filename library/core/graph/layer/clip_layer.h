// Limits every element to [min, max]. The bounds come from the node's
// attributes or, when present, from the second and third inputs, which win.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace tovra {
namespace core {
namespace Activation {

class ClipLayer : public ActivationLayer {
public:
    static const std::string LAYER_TYPE;

    ClipLayer() = default;
    ~ClipLayer() override;

    void _validate() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    std::weak_ptr<dnn::ActivationArgs> initDnnActivationHandle() override;
    std::list<std::weak_ptr<dnn::DnnMemoryInterface>> getDnnActivationHandleRefMemory() override;
    std::shared_ptr<simd::Activation> createSimdActivation() override;
    // The kernel reads the bound blobs chosen when it is made.
    bool isSimdActivationFixed() const override { return false; }

    // Writes the attribute bounds into the layer's own constant blobs.
    void setMinMax(float min, float max);
    // Chooses the blobs the bounds are read from, unless both are alive.
    void updateMinMax();
    // Read by the fusion passes: the layer's own bound blobs, which are not
    // blobs of the graph, and the blobs the bounds are read from (input 1
    // or 2 when present, else the own ones).
    const std::shared_ptr<Blob>& own_min_blob() const { return ownMin; }
    const std::shared_ptr<Blob>& own_max_blob() const { return ownMax; }
    const std::weak_ptr<const Blob>& min_blob() const { return effectiveMin; }
    const std::weak_ptr<const Blob>& max_blob() const { return effectiveMax; }

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::string getActivationType() override { return LAYER_TYPE; }

        float min = -3.40282347e38f;
        float max = 3.40282347e38f;
    };

private:
    std::shared_ptr<Blob> ownMin;
    std::shared_ptr<Blob> ownMax;
    std::weak_ptr<const Blob> effectiveMax;
    std::weak_ptr<const Blob> effectiveMin;
};

}  // namespace Activation
}  // namespace core
}  // namespace tovra
