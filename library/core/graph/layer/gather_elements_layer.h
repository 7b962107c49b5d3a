// ONNX GatherElements: the output takes the indices' shape; each element is
// the data element at the same coordinates, the index value along one axis.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class GatherElementsLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit GatherElementsLayer(int axis) : axis(axis) {}
    ~GatherElementsLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& indices);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 0;
    };

    int axis;
};

}  // namespace core
}  // namespace tovra
