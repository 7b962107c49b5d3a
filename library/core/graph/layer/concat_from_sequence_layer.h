// Turns a sequence into one tensor (ONNX ConcatFromSequence): the elements
// joined along an existing axis, or stacked along a new one. Empty elements
// take no part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ConcatFromSequenceLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ConcatFromSequenceLayer(int axis, int new_axis) : axis(axis), new_axis(new_axis) {}
    ~ConcatFromSequenceLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }

    std::vector<std::weak_ptr<const Blob>> getDataInputs() const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 0;
        int new_axis = 0;
    };

    int axis;
    int new_axis;
};

}  // namespace core
}  // namespace tovra
