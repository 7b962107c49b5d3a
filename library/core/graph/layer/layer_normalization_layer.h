// ONNX LayerNormalization: every group of X's trailing dimensions from the
// axis on is shifted by its mean, divided by its standard deviation, scaled
// and shifted; the per-group mean and inverse deviation are optional outputs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace core {

class LayerNormalizationLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    LayerNormalizationLayer() = default;
    ~LayerNormalizationLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(const TensorUtil::Shape& shape, DnnMemory& out, const DnnMemory& in);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        float epsilon_ = 1e-5f;
        int axis_ = -1;
        int stash_type_ = 1;
    };

    float epsilon_ = 1e-5f;
    int axis_ = -1;
    int stash_type_ = 1;

protected:
    bool keepsPreparation() const override { return true; }
    void preparedParameters(std::vector<int64_t>& values) const override { values.push_back(axis_); }

private:
    // X must be in its place before anything reads it.
    void checkHasInput() const;
    // The axis counted from the front; outside the rank it is returned as given.
    int resolvedAxis(unsigned rank) const { return axis_ < 0 ? axis_ + static_cast<int>(rank) : axis_; }
    Shape statisticsShape(const Shape& x) const;
    dnn::DnnAxis axisCode(unsigned rank) const;
};

}  // namespace core
}  // namespace tovra
