#include "core/graph/layer/sequence_empty_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;

const std::string SequenceEmptyLayer::LAYER_TYPE = "SequenceEmpty";

SequenceEmptyLayer::~SequenceEmptyLayer() = default;

std::vector<LayerBase::BlobSpec> SequenceEmptyLayer::getOutputShapeSpec() {
    return {BlobSpec(std::vector<Shape>{}, datatype)};
}

void SequenceEmptyLayer::_validate() {
    if (!inputs.empty() || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 0, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
}

void SequenceEmptyLayer::_compute() { getFront(outputs)->setEmptySequence(); }

SequenceEmptyLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (attributeName != "dtype")
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        datatype = static_cast<OnnxTensorDataType>(readIntAttribute(attribute, attributeName));
    });
}

std::shared_ptr<LayerBase> SequenceEmptyLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                   const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceEmptyLayer>(std::make_shared<SequenceEmptyLayer>(datatype), blobs, instance);
}

}  // namespace core
}  // namespace tovra
