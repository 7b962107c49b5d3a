// ONNX GatherND: tuples of k coordinates in the last index dimension select
// elements or slices of the data after batch_dims shared leading dimensions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class GatherNDLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit GatherNDLayer(unsigned batchDims) : batchDims(batchDims) {}
    ~GatherNDLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override { indicesChecked = false; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& indices);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int batchDims = 0;
    };

    unsigned batchDims;
    bool indicesChecked = false;

private:
    dnn::DnnAxis moduleAxis() const;
};

}  // namespace core
}  // namespace tovra
