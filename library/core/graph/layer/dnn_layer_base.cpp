#include "core/graph/layer/dnn_layer_base.h"

#include <algorithm>

#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraUnsupportDnnLayer;
using Util::Exceptions::TovraUnsupportOperation;

namespace {
const char* const NOT_SUPPORTED = "current dnn module is not support this layer.";
}

DNNLayerBase::~DNNLayerBase() { DNNLayerBase::releaseDnnHandle(); }

bool DNNLayerBase::_prepare() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module)
        dnnMode = false;
    if (dnnMode) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto& input = inputs[i];
            if (!input)
                continue;
            if (input->shapeIsUnsettled())
                return false;
            if (isAcceptEmptyBlob() && input->isEmpty())
                continue;
            if (!module->isAllocatable(input->getShape().toDnnShape(), isWeightInput(static_cast<int>(i)))) {
                setFallbackLog("cannot alloc input blob.");
                dnnMode = false;
            }
        }
    }
    if (dnnMode) {
        if (!_prepareDnn())
            return false;
        if (isDnnLayerAvailable())
            return true;
        dnnMode = false;
        setFallbackLog(NOT_SUPPORTED);
    }
    return _prepareCpu();
}

void DNNLayerBase::fallBack(const std::string& reason) {
    setFallbackLog(reason);
    dnnMode = false;
    _releaseDnn();
    DNNLayerBase::_prepare();
}

void DNNLayerBase::_compute() {
    if (_computeEmpty())
        return;
    if (dnnMode) {
        try {
            std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
            if (!module)
                throw TovraUnsupportDnnLayer(getLayerType(), "Dnn module is not available.");
            for (const auto& output : outputs)
                if (output && !module->isAllocatable(output->getShape().toDnnShape(), false))
                    throw TovraUnsupportDnnLayer(getLayerType(), "Cannot alloc output buffer.");
            _computeDnn();
            return;
        } catch (const TovraDnnError& e) {
            fallBack(e.what());
        }
    }
    _computeCpu();
}

void DNNLayerBase::reuseInputComputeOnCpu() {
    for (const auto& pair : getReuseComputeMap())
        pair.first->toTensor();
    _reuseInputComputeCpu();
}

void DNNLayerBase::_reuseInputCompute() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn();
    if (!module || !isDnnLayerAvailable()) {
        dnnMode = false;
        if (module)
            setFallbackLog(NOT_SUPPORTED);
    } else if (dnnMode) {
        try {
            _reuseInputComputeDnn();
            return;
        } catch (const TovraDnnError& e) {
            fallBack(e.what());
        }
    }
    reuseInputComputeOnCpu();
}

void DNNLayerBase::forceCpuMode() {
    if (!dnnMode)
        return;
    dnnMode = false;
    _releaseDnn();
}

std::string DNNLayerBase::getLayerType() const { return dnnMode ? _getLayerType() + "_DNN" : _getLayerType(); }

void DNNLayerBase::setAlwaysCpuMode(bool on) {
    alwaysCpuMode = on;
    forceCpuMode();
}

void DNNLayerBase::resetDnnMode() {
    if (alwaysCpuMode || !getDnn())
        return;
    log.clear();
    dnnMode = true;
}

void DNNLayerBase::releaseDnnHandle() {
    std::shared_ptr<dnn::DnnHandleInterface> handle = dnnHandle.lock();
    if (!handle)
        return;
    if (std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnn())
        module->destroyHandle(dnnHandle);
    dnnHandle.reset();
    dnnHandleMemories.clear();
}

DNNLayerBase::MemoryList DNNLayerBase::moduleMemories(const BlobMemoryList& memories) {
    MemoryList list;
    for (const DnnMemory& memory : memories)
        list.push_back(memory.memory);
    return list;
}

void DNNLayerBase::setDnnHandle(std::weak_ptr<dnn::DnnHandleInterface> handle, const BlobMemoryList& memories) {
    setDnnHandle(std::move(handle), moduleMemories(memories));
}

void DNNLayerBase::setDnnHandle(std::weak_ptr<dnn::DnnHandleInterface> handle, const MemoryList& memories) {
    releaseDnnHandle();
    // A handle that expired by itself leaves its memories behind; the new
    // handle answers for its own only.
    dnnHandleMemories.clear();
    dnnHandle = std::move(handle);
    for (const auto& memory : memories)
        if (!memory.expired())
            dnnHandleMemories.push_back(memory);
}

bool DNNLayerBase::isDnnHandleAvailable(const BlobMemoryList& memories) {
    return isDnnHandleAvailable(moduleMemories(memories));
}

bool DNNLayerBase::isDnnHandleAvailable(const MemoryList& memories) {
    if (dnnHandle.expired())
        return false;
    for (const auto& recorded : dnnHandleMemories)
        if (recorded.expired()) {
            releaseDnnHandle();
            return false;
        }
    for (const auto& memory : memories) {
        std::shared_ptr<dnn::DnnMemoryInterface> live = memory.lock();
        if (!live)
            continue;
        bool known = std::any_of(dnnHandleMemories.begin(), dnnHandleMemories.end(),
                                 [&](const std::weak_ptr<dnn::DnnMemoryInterface>& r) { return r.lock() == live; });
        if (!known)
            return false;
    }
    return true;
}

std::shared_ptr<dnn::DnnAcceleratorModule> DNNLayerBase::getDnn() { return Util::DnnUtil::getDnn(instance); }

void DNNLayerBase::_reuseInputComputeCpu() {
    throw TovraUnsupportOperation((getLayerType() + ": reuse input inplace inference is not support ").c_str());
}

void DNNLayerBase::_reuseInputComputeDnn() {
    throw TovraUnsupportOperation((getLayerType() + ": reuse input inplace inference is not support ").c_str());
}

}  // namespace core
}  // namespace tovra
