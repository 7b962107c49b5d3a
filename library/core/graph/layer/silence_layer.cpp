#include "core/graph/layer/silence_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

const std::string SilenceLayer::LAYER_TYPE = "Silence";

SilenceLayer::~SilenceLayer() = default;

void SilenceLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    if (!outputs.empty())
        throw Util::Exceptions::TovraInvalidLayer(name, getLayerType(), "Expect no output blob.");
}

std::vector<LayerBase::BlobSpec> SilenceLayer::getOutputShapeSpec() {
    if (!outputs.empty())
        throw Util::Exceptions::TovraInvalidLayer(name, getLayerType(), "Expect no output blob.");
    return {};
}

std::shared_ptr<LayerBase> SilenceLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<SilenceLayer>(std::make_shared<SilenceLayer>(), blobs, instance);
}

}  // namespace core
}  // namespace tovra
