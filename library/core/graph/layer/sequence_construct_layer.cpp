#include "core/graph/layer/sequence_construct_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string SequenceConstructLayer::LAYER_TYPE = "SequenceConstruct";

SequenceConstructLayer::~SequenceConstructLayer() = default;

std::vector<LayerBase::BlobSpec> SequenceConstructLayer::getOutputShapeSpec() {
    // Every input is read here, before the validation counts them.
    bool missing = inputs.empty();
    for (const auto& input : inputs)
        missing = missing || !input;
    if (missing)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    std::vector<Shape> shapes;
    for (const auto& input : inputs)
        shapes.push_back(input->getShape());
    return {BlobSpec(shapes, getFront(inputs)->getDatatype())};
}

void SequenceConstructLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (outputs.size() != 1 || inputs.empty())
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
}

void SequenceConstructLayer::_compute() {
    const std::shared_ptr<Blob>& output = getFront(outputs);
    for (const auto& input : inputs)
        output->pushBlobIntoSequence(input);
}

SequenceConstructLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 11, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SequenceConstructLayer::OnnxBuilder::create(
    const BlobMap& blobs, const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SequenceConstructLayer>(std::make_shared<SequenceConstructLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
