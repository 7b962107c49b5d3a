// The element count of a tensor (ONNX Size) as an int64 scalar; shape-only
// like the Shape layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class SizeLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    SizeLayer() = default;
    ~SizeLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool constantCompute() override;
    bool isUsingShapeOnly() override { return true; }
    bool isReady() override { return isInputShapeReady(); }
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };
};

}  // namespace core
}  // namespace tovra
