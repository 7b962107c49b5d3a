// Broadcasts the data input to the shape given by a second input (ONNX
// Expand): a size of 1 stretches to any size, a requested 1 or negative
// size keeps the input's. Equal element counts alias the input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ExpandLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    ExpandLayer() = default;
    ~ExpandLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    void resetTemporaryData() override { outputShape = Shape::empty(); }
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    bool _prepareCpu() override;
    bool _prepareDnn() override { return _prepareCpu(); }
    void _computeCpu() override;
    void _computeDnn() override;

    void dnnAlloc(DnnMemory& output, const DnnMemory& input);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };

    Shape outputShape = Shape::empty();
};

}  // namespace core
}  // namespace tovra
