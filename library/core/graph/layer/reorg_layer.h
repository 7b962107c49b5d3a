// Folds each s x s block of the spatial axes of [N, C, H, W] into the
// channels (Caffe Reorg): [N, s^2 C, H / s, W / s], element (c, h, w) going
// to channel c + C k with k = s (h mod s) + (w mod s).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ReorgLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit ReorgLayer(int stride) : stride(stride) {}
    ~ReorgLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int stride = 0;
    };

    int stride;
};

}  // namespace core
}  // namespace tovra
