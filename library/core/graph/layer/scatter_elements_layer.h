// ONNX ScatterElements (and its old name Scatter): a copy of the data with
// the elements named along one axis replaced, added to or multiplied by the
// updates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ScatterElementsLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    ScatterElementsLayer(int axis, int reduction) : axis(axis), reduction(reduction) {}
    ~ScatterElementsLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& updates, const DnnMemory& indices);
    static bool isSupportedType(const std::string& opType);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
        int axis = 0;
        int reduction = 0;
    };

    int axis;
    int reduction;

private:
    dnn::DnnAxis moduleAxis() const;
};

}  // namespace core
}  // namespace tovra
