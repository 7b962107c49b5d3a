// Hands one input unchanged to every output (Caffe Split); each output is a
// read-only reference to the input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class CaffeSplitLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    CaffeSplitLayer() = default;
    ~CaffeSplitLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(const Util::PTree::IPTree& layer) { init(0, layer); }
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };
};

}  // namespace core
}  // namespace tovra
