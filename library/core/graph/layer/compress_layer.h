// Keeps the slices a boolean condition selects (ONNX Compress), along one
// axis or over the flattened tensor; the condition is read at preparation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class CompressLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    CompressLayer(int axis, bool flatten) : axis(axis), flatten(flatten) {}
    ~CompressLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int opset;
        int axis = 0;
        bool flatten = true;
    };

    int axis;
    bool flatten;
    std::vector<int> selected;
};

}  // namespace core
}  // namespace tovra
