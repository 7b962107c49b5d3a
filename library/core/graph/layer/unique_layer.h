// ONNX Unique: the distinct slices of the input along an axis (or its
// distinct elements), with first indices, inverse indices and counts. The
// output shapes are set while computing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class UniqueLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    UniqueLayer(int axis, int sorted, int flatten) : axis(axis), sorted(sorted), flatten(flatten) {}
    ~UniqueLayer() override;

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
        int sorted = 1;
        int flatten = 1;
    };

    int axis;
    int sorted;
    int flatten;
    int wantIndices = 0, wantInverse = 0, wantCounts = 0;

private:
    bool isWired(unsigned position) const;
    void checkAxis();
};

}  // namespace core
}  // namespace tovra
