// Caffe InnerProduct: the data flattened to [N, K] times the transposed
// [numOutput, K] weight, plus an optional bias per output value.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

// Keeps the parameters of a fully connected layer together with its DNN handle state. The inputs
// are the data, the weight and the optional bias, in that order. Callers go through the compute
// overrides, and the DNN one calls dnnUpdateWeight and then dnnAlloc.
class AffineLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    AffineLayer(unsigned numOutput, bool biasTerm);
    ~AffineLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    // The handle refers to memories of earlier blobs, so it goes with the temporary data and the
    // next DNN run creates it again.
    void resetTemporaryData() override { releaseDnnHandle(); }
    bool isDnnLayerAvailable() override;
    bool isChainProducer() const override { return !isDnnMode(); }
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _releaseDnn() override { DNNLayerBase::_releaseDnn(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(const Shape& shape, DnnMemory& output, const DnnMemory& input);
    void dnnUpdateWeight();

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        unsigned numOutput = 0;
        bool biasTerm = true;
    };

    unsigned numOutput;
    bool biasTerm;
    // Input shape of the current handle. dnnAlloc compares against it and sets it after a new
    // handle is in place.
    Shape dnnShape;

private:
    static dnn::DnnAxis rowAxis(unsigned rank);
};

}  // namespace core
}  // namespace tovra
