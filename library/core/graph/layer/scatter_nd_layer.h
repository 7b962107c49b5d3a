// ONNX ScatterND: a copy of the data (or the data itself, in place) with
// whole slices named by index tuples replaced, added to or multiplied by
// slices of the updates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ScatterNDLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit ScatterNDLayer(int reduction) : reduction(reduction) {}
    ~ScatterNDLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    ReuseComputeMap getReuseComputeMap() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;
    void _reuseInputComputeCpu() override;
    void _reuseInputComputeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& data, const DnnMemory& updates, const DnnMemory& indices);
    void doUpdateCpu(Tensor& output);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
        int reduction = 0;
    };

    int reduction;

private:
    bool updatesEmpty() const;
    dnn::DnnScatterReductionMode moduleMode() const;
    // k, the tuple count N and the slice size S.
    void geometry(unsigned& k, unsigned& n, unsigned& s) const;
};

}  // namespace core
}  // namespace tovra
