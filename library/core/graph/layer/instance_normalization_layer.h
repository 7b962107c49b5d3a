// ONNX InstanceNormalization: every (batch, channel) slice of X normalised by
// its own mean and variance, then scaled and shifted per channel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class InstanceNormalizationLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    ~InstanceNormalizationLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    void resetTemporaryData() override { releaseDnnHandle(); }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& input);
    // Drops the handle when scale or B may change from run to run.
    void initDnnWeight();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        float epsilon = 1e-5f;
    };

    float epsilon = 1e-5f;

private:
    void checkHasInput() const;
};

}  // namespace core
}  // namespace tovra
