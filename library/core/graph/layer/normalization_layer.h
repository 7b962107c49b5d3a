// ONNX LpNormalization (every vector along one axis divided by its L1 or L2
// norm) and MeanVarianceNormalization (zero mean and unit variance over a
// set of axes), on the CPU split over groups or on the accelerator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class NormalizationLayer : public DNNLayerBase {
public:
    // The numbering of dnn::DnnNormalizeMode.
    enum Mode : int { L1 = 0, L2 = 1, MeanVariance = 2 };

    NormalizationLayer() = default;
    ~NormalizationLayer() override;

    static bool isSupportedType(const std::string& opType);

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override;
    bool _computeEmpty() override;
    void _computeCpu() override;
    void _computeDnn() override;

    unsigned getDnnAxesMasks() const;
    dnn::DnnNormalizeMode getDnnNormalizeMode() const;
    void dnnAlloc(const TensorUtil::Shape& shape, DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& op_type, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int mode_ = L2;
        std::vector<int> axes_;
    };

    int mode_ = L2;
    std::vector<int> axes_;
    TensorUtil::Shape dnn_shape_;

private:
    void checkHasInput() const;
    unsigned axesMask(unsigned rank) const;
};

}  // namespace core
}  // namespace tovra
