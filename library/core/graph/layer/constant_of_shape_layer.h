// A tensor of the shape given by a 1-D int64 input, filled with one value
// (ONNX ConstantOfShape). The shape is read at preparation and kept while
// the input is constant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ConstantOfShapeLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ConstantOfShapeLayer(Shape outputShape, unsigned dataType, float value)
        : outputShape(std::move(outputShape)), value(value), dataType(dataType) {}
    ~ConstantOfShapeLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override { outputShape = Shape::zero(4); }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        unsigned dataType = 1;
        float value = 0.0f;
    };

    // Shape::zero(4) until worked out.
    Shape outputShape;
    float value;
    unsigned dataType;
};

}  // namespace core
}  // namespace tovra
