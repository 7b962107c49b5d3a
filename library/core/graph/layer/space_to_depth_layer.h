// Moves b x b blocks of the spatial axes of [N, C, H, W] into the channels
// (ONNX SpaceToDepth): [N, C b^2, H / b, W / b], one 5-D transpose on the CPU.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class SpaceToDepthLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit SpaceToDepthLayer(int blocksize) : blocksize(blocksize) {}
    ~SpaceToDepthLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int blocksize = 0;
    };

    int blocksize;
};

}  // namespace core
}  // namespace tovra
