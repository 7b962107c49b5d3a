// ONNX GroupNormalization: the channels of X split into num_groups runs of
// consecutive channels, every (batch, group) normalised by its own mean and
// variance and scaled and shifted by the group's scale and bias.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class GroupNormLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    GroupNormLayer(float epsilon, int num_groups);
    ~GroupNormLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        ~OnnxBuilder() override;
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;

        float epsilon = 1e-5f;
        // -1: the attribute was not given.
        int num_groups = -1;
    };

    float epsilon;
    int64_t num_groups;
};

}  // namespace core
}  // namespace tovra
