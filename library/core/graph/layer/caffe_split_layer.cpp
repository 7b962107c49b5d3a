#include "core/graph/layer/caffe_split_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;

const std::string CaffeSplitLayer::LAYER_TYPE = "Split";

CaffeSplitLayer::~CaffeSplitLayer() = default;

std::vector<LayerBase::BlobSpec> CaffeSplitLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    return std::vector<BlobSpec>(outputs.size(), BlobSpec(input->getShape(), input->getDatatype()));
}

void CaffeSplitLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (inputs.size() != 1)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected 1 input blob, but ", inputs.size(), " blobs specified."));
}

void CaffeSplitLayer::_compute() {
    for (const auto& output : outputs)
        if (output)
            output->referenceFrom(getFront(inputs));
}

std::shared_ptr<LayerBase> CaffeSplitLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                                const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<CaffeSplitLayer>(std::make_shared<CaffeSplitLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
