// ONNX EyeLike: a matrix of the input's shape and type with ones on the
// diagonal shifted by k.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class EyeLikeLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit EyeLikeLayer(int k) : k(k) {}
    ~EyeLikeLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int k = 0;
    };

    int k;
};

}  // namespace core
}  // namespace tovra
