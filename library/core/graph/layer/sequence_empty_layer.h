// ONNX SequenceEmpty: an empty sequence of a given element type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"

namespace tovra {
namespace core {

class SequenceEmptyLayer : public LayerBase {
public:
    static const std::string LAYER_TYPE;

    explicit SequenceEmptyLayer(OnnxTensorDataType datatype) : datatype(datatype) {}
    ~SequenceEmptyLayer() override;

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
        OnnxTensorDataType datatype = Util::Protobufmodel::FLOAT;
    };

    OnnxTensorDataType datatype;
};

}  // namespace core
}  // namespace tovra
