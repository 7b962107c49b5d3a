// ONNX NonZero: the coordinates of the non-zero input elements, one column
// per element in row-major order. The count is taken while preparing, so the
// output shape settles once the input holds data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class NonZeroLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    NonZeroLayer() = default;
    ~NonZeroLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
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
