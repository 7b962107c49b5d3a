// ONNX Hardmax: 1 at the first maximum of every row (flattened below opset
// 13) or of every line along the axis (from opset 13), 0 elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class HardmaxLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ~HardmaxLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        int axis = 1;
        int opset = 0;
    };

    int axis_ = -1;
    int opset_ = 13;
};

}  // namespace core
}  // namespace tovra
