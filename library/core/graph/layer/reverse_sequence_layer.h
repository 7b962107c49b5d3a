// Reverses the first sequence_lens[b] time steps of every batch entry b and
// copies the rest (ONNX ReverseSequence); batch and time are the first two
// axes in either order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class ReverseSequenceLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    ReverseSequenceLayer() = default;
    ~ReverseSequenceLayer() override;

    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int batch_axis = 1;
        int time_axis = 0;
    };

    int batch_axis = 1;
    int time_axis = 0;
};

}  // namespace core
}  // namespace tovra
