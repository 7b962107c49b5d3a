// ONNX Gather: the slices of the data named by an index tensor along one axis.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class GatherLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit GatherLayer(int axis) : axis(axis) {}
    ~GatherLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 0;
    };

    int axis;

private:
    dnn::DnnAxis moduleAxis() const;
};

}  // namespace core
}  // namespace tovra
