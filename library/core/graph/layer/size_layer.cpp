#include "core/graph/layer/size_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using TensorUtil::Shape;

const std::string SizeLayer::LAYER_TYPE = "Size";

SizeLayer::~SizeLayer() = default;

std::vector<LayerBase::BlobSpec> SizeLayer::getOutputShapeSpec() {
    return {BlobSpec(Shape::scalar(), Util::Protobufmodel::INT64)};
}

void SizeLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 1 || outputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input and 1 output blobs, but ", inputs.size(),
                                                " input and ", outputs.size(), " output blobs specified."));
}

void SizeLayer::_compute() {
    ShapeLayers::requireFirstInput(*this);
    getFront(outputs)->toTensor()[0] = static_cast<float>(getFront(inputs)->getShape().len());
}

bool SizeLayer::constantCompute() {
    _compute();
    commit();
    for (const auto& output : outputs)
        if (output)
            output->setConstantMode();
    return true;
}

SizeLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
}

std::shared_ptr<LayerBase> SizeLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                          const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SizeLayer>(std::make_shared<SizeLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
