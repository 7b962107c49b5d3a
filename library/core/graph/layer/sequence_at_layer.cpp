#include "core/graph/layer/sequence_at_layer.h"

#include "core/graph/layer/sequence_position.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SequenceAtLayer::LAYER_TYPE = "SequenceAt";

SequenceAtLayer::~SequenceAtLayer() = default;

std::vector<std::weak_ptr<const Blob>> SequenceAtLayer::getInputsSequenceData() const {
    std::vector<std::weak_ptr<const Blob>> elements;
    for (const auto& element : getFront(inputs)->getSequence())
        elements.push_back(element);
    return elements;
}

bool SequenceAtLayer::_prepare() {
    // Both inputs are read before the validation counts them.
    if (inputs.size() < 2 || !inputs[0] || !inputs[1])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ",
                                                getAvailableInputs().size(), " input and ", outputs.size(),
                                                " output blobs specified."));
    return inputs[0]->hasData() && inputs[1]->hasData();
}

std::vector<LayerBase::BlobSpec> SequenceAtLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& sequence = getFront(inputs);
    const std::vector<Shape>& shapes = sequence->getSequenceElementShapes();
    const unsigned p =
        SequenceLayers::resolvePosition(*this, *inputs[1], static_cast<unsigned>(shapes.size()), false);
    return {BlobSpec(shapes[p], sequence->getDatatype())};
}

void SequenceAtLayer::_validate() {
    if (inputs.size() != 2 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, " input and ", 1, "output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
    if (!inputs[0]->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob0 is should be Sequence");
    if (inputs[1]->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob1 is should not be Sequence");
}

void SequenceAtLayer::_compute() {
    const std::vector<std::weak_ptr<const Blob>> elements = getInputsSequenceData();
    const unsigned p =
        SequenceLayers::resolvePosition(*this, *inputs[1], static_cast<unsigned>(elements.size()), false);
    getFront(outputs)->referenceFrom(elements[p].lock());
}

SequenceAtLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SequenceAtLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceAtLayer>(std::make_shared<SequenceAtLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
