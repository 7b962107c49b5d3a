// ONNX RoiAlign: a fixed grid of average- or max-pooled bilinear samples of
// every region of interest of a 4-D feature map.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

// Settings live in public fields whose defaults describe a 1 by 1 output grid, a sampling ratio of
// 0 and a spatial scale of 1. The nested builder declares the same defaults for those fields, so a
// change to one set needs the same change in the other.
class RoiAlignLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    RoiAlignLayer() = default;
    ~RoiAlignLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        std::string mode = "avg";
        std::string coordinateTransformationMode;
        int outputHeight = 1;
        int outputWidth = 1;
        int samplingRatio = 0;
        float spatialScale = 1.0f;
        int opset;
    };

    // An int code here but text in the builder, so a value has to be converted on its way to the
    // layer.
    int mode = 1;
    int coordinateTransformationMode = 0;
    int outputHeight = 1;
    int outputWidth = 1;
    int samplingRatio = 0;
    float spatialScale = 1.0f;

private:
    // Being const, it cannot change the layer's own fields; results leave through y.
    void computeRoi(const Tensor& x, const Tensor& rois, const Tensor& indices, Tensor& y, unsigned r) const;
};

}  // namespace core
}  // namespace tovra
