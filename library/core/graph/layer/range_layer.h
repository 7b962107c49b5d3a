// ONNX Range: start, start + delta, ... stopping before limit. The length is
// taken while preparing, so the output shape settles once the inputs hold
// data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class RangeLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    RangeLayer() = default;
    ~RangeLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override { count = 0; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
    };

    unsigned count = 0;
};

}  // namespace core
}  // namespace tovra
