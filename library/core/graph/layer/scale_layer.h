// Caffe Scale: the data multiplied along one axis by the scale input and,
// with the bias term, shifted by the bias input. Computes in place over its
// data input when the graph lets it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class ScaleLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    ScaleLayer(bool bias_term, int axis);
    ~ScaleLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    ReuseComputeMap getReuseComputeMap() override;
    void resetTemporaryData() override {}
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    // A layer whose weights never arrived (one input) is never run.
    bool _prepareCpu() override { return inputs.size() != 1; }
    bool _prepareDnn() override { return _prepareCpu(); }
    void _computeCpu() override;
    void _computeDnn() override;
    void _reuseInputComputeCpu() override;
    void _reuseInputComputeDnn() override;

    // Drops the handle when the scale or the bias may change from run to run.
    void updateDnnWeight();
    void dnnAlloc(DnnMemory& out, const DnnMemory& in, const DnnMemory& scale, const DnnMemory& bias);
    void scale(Tensor& out, const Tensor& in);

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        ~CaffeBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        bool bias_term = false;
        int axis = 1;
    };

    bool bias_term_ = false;
    int axis_ = 1;

private:
    dnn::DnnAxis axisCode(unsigned rank) const;
    void computeDnn(const DnnMemory& in);
};

}  // namespace core
}  // namespace tovra
