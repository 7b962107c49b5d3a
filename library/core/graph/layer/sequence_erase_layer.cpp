#include "core/graph/layer/sequence_erase_layer.h"

#include "core/graph/layer/sequence_position.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SequenceEraseLayer::LAYER_TYPE = "SequenceErase";

SequenceEraseLayer::~SequenceEraseLayer() = default;

std::vector<LayerBase::BlobSpec> SequenceEraseLayer::getOutputShapeSpec() {
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ",
                                                getAvailableInputs().size(), " blobs specified."));
    const std::shared_ptr<const Blob>& sequence = getFront(inputs);
    std::vector<Shape> shapes = sequence->getSequenceElementShapes();
    const unsigned n = static_cast<unsigned>(shapes.size());
    // A position not known yet is taken as the last element.
    const std::shared_ptr<const Blob> position = tryGetAt(inputs, 1);
    const unsigned p = position && position->hasData()
                           ? SequenceLayers::resolvePosition(*this, *position, n, false)
                           : SequenceLayers::resolvePosition(*this, -1.0, n, false);
    shapes.erase(shapes.begin() + p);
    return {BlobSpec(shapes, sequence->getDatatype())};
}

void SequenceEraseLayer::_validate() {
    if (inputs.empty() || inputs.size() > 2)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (!inputs[0]->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob0 is should be Sequence");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
}

void SequenceEraseLayer::_compute() {
    const std::vector<std::shared_ptr<const Blob>> elements = getFront(inputs)->getSequence();
    const unsigned n = static_cast<unsigned>(elements.size());
    const std::shared_ptr<const Blob> position = tryGetAt(inputs, 1);
    const unsigned p = position ? SequenceLayers::resolvePosition(*this, *position, n, false)
                                : SequenceLayers::resolvePosition(*this, -1.0, n, false);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    for (unsigned i = 0; i < n; ++i)
        if (i != p)
            output->pushBlobIntoSequence(elements[i]);
}

SequenceEraseLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SequenceEraseLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                   const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceEraseLayer>(std::make_shared<SequenceEraseLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
