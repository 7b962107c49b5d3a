// Passes its input through at inference, in place or as an alias (ONNX and
// Caffe Dropout); an ONNX node from opset 12 in training mode drops elements
// with the Park-Miller generator and scales the survivors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class DropoutLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    DropoutLayer(int opset, bool hasSeed, int seed, float ratio)
        : opset(opset), hasSeed(hasSeed), seed(seed), ratio(ratio) {}
    ~DropoutLayer() override;

    bool _prepare() override;
    void _compute() override { doDropout(false); }
    void _reuseInputCompute() override { doDropout(true); }
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    ReuseComputeMap getReuseComputeMap() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    void doDropout(bool reuse);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
        bool hasSeed = false;
        int seed = 0;
        float ratio = 0.5f;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& node) { init(0, node, "dropout_param"); }
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };

    int opset;
    bool hasSeed;
    int seed;
    float ratio;
    bool trainingMode = false;
};

}  // namespace core
}  // namespace tovra
