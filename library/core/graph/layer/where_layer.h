// ONNX Where: input 1 where the broadcast condition holds, else input 2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/dnn_layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

// Selects between two value inputs by a condition, with one implementation for the CPU and one for
// DNN memory. It holds no settings of its own, so the builder only checks the node and creates a
// default layer.
class WhereLayer : public DNNLayerBase {
public:
    static const std::string LAYER_TYPE;

    WhereLayer() = default;
    ~WhereLayer() override;

    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isDnnLayerAvailable() override;
    std::string _getLayerType() const override { return LAYER_TYPE; }
    void _computeCpu() override;
    void _computeDnn() override;

    // Called by _computeDnn before each execution, and cheap to repeat because a handle that still
    // fits is reused.
    void dnnAlloc();

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };
};

}  // namespace core
}  // namespace tovra
