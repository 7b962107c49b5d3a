#include "core/graph/layer/layer_base.h"

#include <typeinfo>

#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraUnsupportOperation;

LayerBase::~LayerBase() = default;

void LayerBase::_reuseInputCompute() {
    throw TovraUnsupportOperation((getLayerType() + ": reuse input inplace inference is not support ").c_str());
}

void LayerBase::commit() {
    for (const std::shared_ptr<Blob>& output : outputs)
        if (output)
            output->commit();
}

void LayerBase::construct(const std::string& layerName, unsigned format, std::weak_ptr<TovraInstance> inst) {
    name = layerName;
    modelFormat = format;
    instance = std::move(inst);
}

void LayerBase::init_io(int inputCount, int outputCount) {
    inputs.assign(inputCount, nullptr);
    outputs.assign(outputCount, nullptr);
}

std::vector<std::shared_ptr<const Blob>> LayerBase::getAvailableInputs() const {
    std::vector<std::shared_ptr<const Blob>> available;
    for (const auto& input : inputs)
        if (input)
            available.push_back(input);
    return available;
}

bool LayerBase::isReady() {
    bool ready = true;
    ReuseComputeMap reuse = getReuseComputeMap();
    for (const auto& input : inputs) {
        if (!input)
            continue;
        if (!input->isUpdated())
            ready = false;
        auto pair = reuse.find(input);
        if (!(pair != reuse.end() && Blob::isReuse(input, pair->second)) && input->isRemoved())
            ready = false;
        if (input->shapeIsUnsettled())
            return false;
        if (!input->isSequence() && !isAcceptEmptyBlob() && input->isEmpty())
            throw TovraInvalidState("This layer is not support inference with empty blobs.");
    }
    return ready;
}

bool LayerBase::isInputShapeReady() {
    bool ready = true;
    for (const auto& input : inputs) {
        if (!input)
            continue;
        if (input->shapeIsUnsettled())
            return false;
        if (!input->isSequence() && !isAcceptEmptyBlob() && input->isEmpty())
            ready = false;
    }
    return ready;
}

void LayerBase::resetOutputShapes() {
    for (const auto& output : outputs)
        if (output)
            output->resetShape();
}

bool LayerBase::prepare() {
    if (!isInputShapeReady() || !_prepare()) {
        resetOutputShapes();
        return false;
    }
    std::vector<BlobSpec> specs = getOutputShapeSpec();
    if (specs.size() != outputs.size())
        throw TovraLayerInitializeFailed(("Unexpected output num inside the layer " + name).c_str());
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i])
            continue;
        if (specs[i].hasShape)
            outputs[i]->setShape(specs[i].shape);
        else if (specs[i].isSequence)
            outputs[i]->setSequence(specs[i].sequenceShapes);
        else
            outputs[i]->resetShape();
        outputs[i]->setDatatype(specs[i].datatype);
    }
    _validate();
    return true;
}

bool LayerBase::compute() {
    if (!isReady() || !prepare())
        return false;
    ReuseComputeMap reuse = getReuseComputeMap();
    bool inPlace = !reuse.empty();
    for (const auto& pair : reuse)
        if (!Blob::isReuse(pair.first, pair.second))
            inPlace = false;
    if (inPlace)
        _reuseInputCompute();
    else
        _compute();
    commit();
    return true;
}

bool LayerBase::constantCompute() {
    for (const auto& input : inputs)
        if (input && !input->isConstant())
            return false;
    forceCpuMode();
    bool ran = compute();
    resetDnnMode();
    if (!ran)
        return false;
    for (const auto& output : outputs)
        if (output)
            output->setConstantMode();
    resetTemporaryData();
    return true;
}

std::string LayerBase::toString() const {
    std::string text = std::string(typeid(*this).name()) + ": ";
    for (const auto& input : inputs)
        text += (input ? input->getName() : std::string("(null)")) + ", ";
    text += " => ";
    for (const auto& output : outputs)
        text += (output ? output->getName() : std::string("(null)")) + ", ";
    text += isDnnMode() ? "GPU" : "CPU";
    return text;
}

}  // namespace core
}  // namespace tovra
