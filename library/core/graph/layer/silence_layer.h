// Consumes its inputs and produces nothing (Caffe Silence).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class SilenceLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    SilenceLayer() = default;
    ~SilenceLayer() override;

    void _compute() override {}
    void _validate() override;
    // Refuses a top here already: the framework compares the description
    // count with the outputs before validation.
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
