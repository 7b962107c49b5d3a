// The ONNX Resize (opsets 10-17) and Upsample (7-9) operators: nearest,
// (multi)linear and bicubic resampling under every coordinate
// transformation, with scales from an attribute, an input or the sizes
// input. Linear resizes of the last two axes go to the vectorised 2-D
// kernel; everything else runs on the layer's own per-axis tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {
namespace simd {
class Resize;
}

class ResizeLayer : public DNNLayerBase {
public:
    enum OpType : int32_t { Resize = 0, Upsample = 1 };
    enum Mode : int32_t { nearest = 0, linear = 1, cubic = 2 };
    enum NearestMode : int32_t {
        trunc_or_ceil = 0,
        round_prefer_floor = 1,
        round_prefer_ceil = 2,
        floor = 3,
        ceil = 4,
    };
    enum CoordinateTransformationMode : int32_t {
        half_pixel = 0,
        pytorch_half_pixel = 1,
        align_corners = 2,
        asymmetric = 3,
        tf_half_pixel_for_nn = 4,
        tf_crop_and_resize = 5,
    };

    static const std::string LAYER_TYPE;

    ResizeLayer(int opset, OpType opType, Mode mode, NearestMode nearestMode,
                CoordinateTransformationMode coordinateTransformationMode, float cubicCoeffA, bool excludeOutside,
                float extrapolationValue, const std::vector<float>& scales);
    ~ResizeLayer() override;

    static bool isSupportedType(const std::string& opType);

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return opset_ > 10; }
    void resetTemporaryData() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override;
    void _releaseDnn() override { DNNLayerBase::_releaseDnn(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& input);
    // The blob that holds the per-axis scales (may be empty before the first
    // preparation).
    std::shared_ptr<const Blob> getScale();
    void initScale();

    int opset_;
    std::vector<float> scales_;
    OpType op_type_;
    Mode mode_;
    NearestMode nearest_mode_;
    CoordinateTransformationMode coordinate_transformation_mode_;
    float cubic_coeff_a_;
    bool exclude_outside_;
    float extrapolation_value_;
    std::shared_ptr<Blob> internal_scale_;
    std::vector<float> roi_start_;
    std::vector<float> roi_end_;
    std::shared_ptr<simd::Resize> resize_kernel_;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, const std::string& opType, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        OpType opType = Resize;
        Mode mode = nearest;
        NearestMode nearestMode = round_prefer_floor;
        CoordinateTransformationMode coordinateTransformationMode = half_pixel;
        float cubicCoeffA = -0.75f;
        bool excludeOutside = false;
        float extrapolationValue = 0.0f;
        std::vector<float> scales;
        int opset = 0;
    };

private:
    // Whether the scales come from the sizes input.
    bool scalesFromSizes() const;
    // The scale values, refused (-4) when fewer than the input's axes or,
    // unless they come from sizes, not positive and finite.
    std::vector<float> checkedScales();
    void computeOwnPath(const Tensor& in, Tensor& out, const std::vector<float>& scales);
    void computeCubic(const Tensor& in, Tensor& out, const std::vector<float>& scales);

    // The scales the kept 2-D kernel was made for.
    std::vector<float> kernel_scales_;
};

}  // namespace core
}  // namespace tovra
