#include "core/graph/layer/sequence_insert_layer.h"

#include "core/graph/layer/sequence_position.h"
#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SequenceInsertLayer::LAYER_TYPE = "SequenceInsert";

namespace {

// A first input that is no sequence but an empty tensor stands for an empty
// sequence.
bool isNone(const Blob& input) { return !input.isSequence() && input.getShape().isEmpty(); }

}  // namespace

SequenceInsertLayer::~SequenceInsertLayer() = default;

bool SequenceInsertLayer::_prepare() {
    if (inputs.empty() || !inputs[0])
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ",
                                                getAvailableInputs().size(), " blobs specified."));
    if (inputs.size() >= 3) {
        const std::shared_ptr<const Blob>& position = getAt(inputs, 2);
        if (!position->hasData() || !(position->isUpdated() || position->isConstant()))
            return false;
    }
    return getAt(inputs, 1)->hasData();
}

std::vector<LayerBase::BlobSpec> SequenceInsertLayer::getOutputShapeSpec() {
    const std::shared_ptr<const Blob>& sequence = getFront(inputs);
    std::vector<Shape> shapes;
    if (!isNone(*sequence))
        shapes = sequence->getSequenceElementShapes();
    const unsigned n = static_cast<unsigned>(shapes.size());
    const std::shared_ptr<const Blob> position = tryGetAt(inputs, 2);
    const unsigned p = position ? SequenceLayers::resolvePosition(*this, *position, n, true) : n;
    shapes.insert(shapes.begin() + p, getAt(inputs, 1)->getShape());
    return {BlobSpec(shapes, sequence->getDatatype())};
}

void SequenceInsertLayer::_validate() {
    if (inputs.size() < 2 || inputs.size() > 3)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 2, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (!inputs[0]->isSequence() && !isNone(*inputs[0]))
        throw TovraInvalidLayer(name, getLayerType(), "input blob0 is should be Sequence or None");
    if (inputs[1]->isSequence())
        throw TovraInvalidLayer(name, getLayerType(), "input blob1 is should not be Sequence");
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
}

void SequenceInsertLayer::_compute() {
    const std::shared_ptr<const Blob>& sequence = getFront(inputs);
    std::vector<std::shared_ptr<const Blob>> elements;
    if (!isNone(*sequence))
        elements = sequence->getSequence();
    const unsigned n = static_cast<unsigned>(elements.size());
    const std::shared_ptr<const Blob> position = tryGetAt(inputs, 2);
    const unsigned p = position ? SequenceLayers::resolvePosition(*this, *position, n, true) : n;
    const std::shared_ptr<Blob>& output = getFront(outputs);
    for (unsigned i = 0; i < p; ++i)
        output->pushBlobIntoSequence(elements[i]);
    output->pushBlobIntoSequence(getAt(inputs, 1));
    for (unsigned i = p; i < n; ++i)
        output->pushBlobIntoSequence(elements[i]);
}

SequenceInsertLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SequenceInsertLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                                    const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceInsertLayer>(std::make_shared<SequenceInsertLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
