// Running sums along one axis (ONNX CumSum), inclusive or exclusive, forward
// or reverse, summed sequentially in single precision; slices are spread
// over the pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class CumSumLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    CumSumLayer(int exclusive, int reverse) : exclusive(exclusive), reverse(reverse) {}
    ~CumSumLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int exclusive = 0;
        int reverse = 0;
    };

    int exclusive;
    int reverse;
};

}  // namespace core
}  // namespace tovra
