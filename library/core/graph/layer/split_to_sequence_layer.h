// ONNX SplitToSequence: the input cut along one axis into consecutive pieces,
// each copied into a new element blob of the output sequence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class SplitToSequenceLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    SplitToSequenceLayer(int axis, bool keepdims) : axis(axis), keepdims(keepdims) {}
    ~SplitToSequenceLayer() override;

    bool _prepare() override;
    void _compute() override;
    void _validate() override;
    std::vector<BlobSpec> getOutputShapeSpec() override;
    bool isAcceptEmptyBlob() override { return true; }
    std::string getLayerType() const override { return LAYER_TYPE; }
    void resetTemporaryData() override;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(const Util::PTree::IPTree& node, int opset);
        std::shared_ptr<LayerBase> create(const BlobMap& blobs,
                                          const std::weak_ptr<TovraInstance>& instance) const override;
        int axis = 0;
        bool keepdims = true;
    };

    int axis;
    bool keepdims;

private:
    bool readyOnce = false;
    std::vector<std::shared_ptr<Blob>> elementBlobs;
};

}  // namespace core
}  // namespace tovra
