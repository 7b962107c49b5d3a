#include "core/graph/layer/sequence_length_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SequenceLengthLayer::LAYER_TYPE = "SequenceLength";

SequenceLengthLayer::~SequenceLengthLayer() = default;

std::vector<LayerBase::BlobSpec> SequenceLengthLayer::getOutputShapeSpec() {
    return {BlobSpec(Shape::scalar(), Util::Protobufmodel::INT64)};
}

void SequenceLengthLayer::_validate() {
    for (const auto& input : inputs)
        if (input && !input->isSequence())
            throw TovraInvalidLayer(name, getLayerType(), "input blob type shoud be sequence");
    // An unnamed input counts as none: the run reads the first one.
    const size_t present = getAvailableInputs().size();
    if (inputs.size() != 1 || present != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", present, " input and ",
                                                outputs.size(), " output blobs specified."));
}

void SequenceLengthLayer::_compute() {
    getFront(outputs)->toTensor()[0] = static_cast<float>(getFront(inputs)->getSequence().size());
}

SequenceLengthLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SequenceLengthLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                    const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceLengthLayer>(std::make_shared<SequenceLengthLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
