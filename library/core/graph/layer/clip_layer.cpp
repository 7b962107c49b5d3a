#include "core/graph/layer/clip_layer.h"

#include "core/graph/layer/shape_layer_util.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"

namespace tovra {
namespace core {
namespace Activation {

using Util::Exceptions::TovraInvalidLayer;

const std::string ClipLayer::LAYER_TYPE = "Clip";

namespace {

// The accelerator memory of a bound that holds a value, else none.
std::weak_ptr<dnn::DnnMemoryInterface> boundMemory(const std::weak_ptr<const Blob>& bound) {
    std::shared_ptr<const Blob> blob = bound.lock();
    if (!blob || !blob->hasData())
        return {};
    return blob->toDnnMemory().memory;
}

void writeBound(const std::shared_ptr<Blob>& blob, float value) {
    // A second call rewrites the blob, which the first left constant.
    AttorneyToBlobForGraph::setIsConstant(*blob, false);
    blob->setShape(TensorUtil::Shape({1u}));
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    blob->toTensor()[0] = value;
    blob->commit();
    blob->setConstantMode();
}

}  // namespace

ClipLayer::~ClipLayer() {
    effectiveMin.reset();
    effectiveMax.reset();
    ownMin.reset();
    ownMax.reset();
}

void ClipLayer::setMinMax(float min, float max) {
    if (!ownMin)
        ownMin = std::make_shared<Blob>(name + "_min_const", instance);
    if (!ownMax)
        ownMax = std::make_shared<Blob>(name + "_max_const", instance);
    writeBound(ownMin, min);
    writeBound(ownMax, max);
    updateMinMax();
}

void ClipLayer::updateMinMax() {
    if (!effectiveMin.expired() && !effectiveMax.expired())
        return;
    effectiveMin = ownMin;
    effectiveMax = ownMax;
    if (inputs.size() > 1 && inputs[1])
        effectiveMin = inputs[1];
    if (inputs.size() > 2 && inputs[2])
        effectiveMax = inputs[2];
}

bool ClipLayer::isDnnLayerAvailable() {
    std::shared_ptr<TovraInstance> inst = instance.lock();
    if (inst && inst->isDnnDataRangeFP16()) {
        const auto type = getAt(inputs, 0)->getDatatype();
        if (type == Util::Protobufmodel::INT32 || type == Util::Protobufmodel::INT64)
            return false;
    }
    return ActivationLayer::isDnnLayerAvailable();
}

std::weak_ptr<dnn::ActivationArgs> ClipLayer::initDnnActivationHandle() {
    updateMinMax();
    return getDnn()->createClipArgs(boundMemory(effectiveMin), boundMemory(effectiveMax));
}

std::list<std::weak_ptr<dnn::DnnMemoryInterface>> ClipLayer::getDnnActivationHandleRefMemory() {
    updateMinMax();
    std::shared_ptr<const Blob> lower = effectiveMin.lock(), upper = effectiveMax.lock();
    if (!lower || !upper || !lower->hasData() || !upper->hasData())
        return {};
    return {lower->toDnnMemory().memory, upper->toDnnMemory().memory};
}

std::shared_ptr<simd::Activation> ClipLayer::createSimdActivation() {
    updateMinMax();
    return simd::create_clip(instance, effectiveMin, effectiveMax);
}

void ClipLayer::_validate() {
    const std::string type = getLayerType();
    ShapeLayers::refuseSequenceInputs(*this, type);
    if (outputs.size() != 1)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected 1 output blob, but ", outputs.size(), " blobs specified."));
    if (!inputs.empty() && !(getAt(outputs, 0)->getShape() == getOutputShapeSpec()[0].shape))
        throw TovraInvalidLayer(name, type, "Invalid output shape.");
    if (inputs.empty() || inputs.size() > 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    // Only the attribute bounds are compared; bound inputs are taken as given.
    const Blob* lower = ownMin.get();
    const Blob* upper = ownMax.get();
    if (lower && upper && lower->hasData() && upper->hasData() && upper->toTensor()[0] < lower->toTensor()[0])
        throw TovraInvalidLayer(name, type, "The min parameter must be less or equal than the max parameter.");
}

ClipLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) {
    checkOpset(opset, 6, 19);
    init(1, node);
    readFloatAttributes(node, {{"min", &min}, {"max", &max}});
}

std::shared_ptr<LayerBase> ClipLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                        const std::weak_ptr<TovraInstance>& instance) const {
    const float lower = min, upper = max;
    return fillLayerWithBlobLists<ClipLayer>(std::make_shared<ClipLayer>(), blobs, instance,
                                             [lower, upper](ClipLayer* layer) { layer->setMinMax(lower, upper); });
}

}  // namespace Activation
}  // namespace core
}  // namespace tovra
