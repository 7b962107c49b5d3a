#include "core/graph/layer/dropout_layer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "core/graph/layer/shape_layer_util.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidLayer;
using Util::Exceptions::TovraLayerInitializeFailed;
using TensorUtil::Shape;

const std::string DropoutLayer::LAYER_TYPE = "Dropout";

DropoutLayer::~DropoutLayer() = default;

bool DropoutLayer::_prepare() {
    ShapeLayers::requireFirstInput(*this);
    if (opset < 12 || inputs.size() == 1)
        return true;
    const std::shared_ptr<const Blob>& ratioBlob = getAt(inputs, 1);
    if (!ratioBlob->hasData())
        return false;
    ratio = ratioBlob->toTensor()[0];
    if (inputs.size() >= 3) {
        const std::shared_ptr<const Blob>& mode = getAt(inputs, 2);
        if (!mode->hasData())
            return false;
        trainingMode = mode->toTensor()[0] != 0.0f;
    }
    return true;
}

std::vector<LayerBase::BlobSpec> DropoutLayer::getOutputShapeSpec() {
    ShapeLayers::requireFirstInput(*this);
    // The framework compares the description count with the outputs before
    // validation: refuse a third output here with the validation message.
    if (outputs.size() > 2)
        throw TovraInvalidLayer(name, getLayerType(),
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    std::vector<BlobSpec> specs{BlobSpec(input->getShape(), input->getDatatype())};
    if (outputs.size() == 2)
        specs.emplace_back(input->getShape(), Util::Protobufmodel::BOOL);
    return specs;
}

void DropoutLayer::_validate() {
    ShapeLayers::refuseSequenceInputs(*this);
    const std::string type = getLayerType();
    if (inputs.empty() || inputs.size() > 3)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 3, " input blobs, but ", inputs.size(),
                                                " blobs specified."));
    if (outputs.empty() || outputs.size() > 2)
        throw TovraInvalidLayer(name, type,
                                VALIDATE_FORMAT("Expected ", 1, "-", 2, " output blobs, but ", outputs.size(),
                                                " blobs specified."));
    const std::vector<BlobSpec> specs = getOutputShapeSpec();
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i] && outputs[i]->getShape() != specs[i].shape)
            throw TovraInvalidLayer(name, type, "Invalid output shape.");
}

LayerBase::ReuseComputeMap DropoutLayer::getReuseComputeMap() {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
        return {};
    return {{inputs[0], outputs[0]}};
}

void DropoutLayer::doDropout(bool reuse) {
    const std::shared_ptr<const Blob>& input = getFront(inputs);
    const std::shared_ptr<Blob>& output = getFront(outputs);
    const unsigned n = input->getShape().len();
    const std::shared_ptr<Blob> mask = outputs.size() == 2 ? outputs[1] : nullptr;
    if (!trainingMode || ratio == 0.0f) {
        if (!reuse)
            output->referenceFrom(input);
        if (mask)
            mask->toTensor().fill(1.0f);
        return;
    }
    std::random_device source("default");
    const uint32_t s = hasSeed ? static_cast<uint32_t>(seed) : static_cast<uint32_t>(source());
    std::minstd_rand0 generator(s % 2147483647u == 0 ? 1u : s % 2147483647u);
    const float scale = 1.0f / (1.0f - ratio);
    const float belowOne = std::nextafter(1.0f, 0.0f);
    // The input is read before the output is written: in place they share storage.
    const float* x = reuse ? nullptr : input->toTensor().data.get();
    Tensor& y = output->toTensor();
    float* out = y.data.get();
    if (reuse)
        x = out;
    float* m = mask ? mask->toTensor().data.get() : nullptr;
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t draw = static_cast<uint32_t>(generator());
        float u = static_cast<float>(draw - 1) / 2147483648.0f;
        if (u >= 1.0f)
            u = belowOne;
        const bool dropped = ratio > u;
        out[i] = dropped ? 0.0f : x[i] * scale;
        if (m)
            m[i] = dropped ? 0.0f : 1.0f;
    }
}

DropoutLayer::OnnxBuilder::OnnxBuilder(const Util::PTree::IPTree& node, int opset) : opset(opset) {
    hasSeed = false;
    ratio = 0.5f;
    ShapeLayers::checkOpset(opset, 1, 19);
    init(1, node);
    node.onnxAttributeForeach([&](const Util::PTree::IPTree& attribute, const std::string& attributeName) {
        if (opset < 12 && attributeName == "ratio") {
            ratio = attribute.getFloat("f", 0.0f);
        } else if (opset >= 12 && attributeName == "seed") {
            hasSeed = true;
            seed = readIntAttribute(attribute, attributeName);
        } else {
            throw TovraLayerInitializeFailed(("Unknown attribute '" + attributeName + "' is found.").c_str());
        }
    });
}

std::shared_ptr<LayerBase> DropoutLayer::OnnxBuilder::create(const BlobMap& blobs,
                                                             const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<DropoutLayer>(std::make_shared<DropoutLayer>(opset, hasSeed, seed, ratio), blobs,
                                                instance);
}

std::shared_ptr<LayerBase> DropoutLayer::CaffeBuilder::create(const BlobMap& blobs,
                                                              const std::weak_ptr<TovraInstance>& instance) const {
    return fillLayerWithBlobLists<DropoutLayer>(std::make_shared<DropoutLayer>(0, false, 0, 0.0f), blobs, instance);
}

}  // namespace core
}  // namespace tovra
