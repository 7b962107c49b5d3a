// The base of layers that run on the accelerator module of their instance
// or on the CPU: chooses the device at each preparation, dispatches each
// computation, and falls back to the CPU (logging why) when the module
// cannot hold a blob, does not support the layer or reports an error.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/dnn_memory.h"
#include "core/graph/layer/layer_base.h"

namespace tovra {
namespace core {

class DNNLayerBase : public LayerBase {
public:
    using MemoryList = std::list<std::weak_ptr<dnn::DnnMemoryInterface>>;
    using BlobMemoryList = std::list<std::reference_wrapper<const DnnMemory>>;

    DNNLayerBase() = default;
    ~DNNLayerBase() override;

    bool _prepare() override;
    void _compute() override;
    void _reuseInputCompute() override;
    void forceCpuMode() override;
    std::string getLayerType() const override;
    bool isDnnMode() const override { return dnnMode; }
    void setAlwaysCpuMode(bool on) override;
    void resetDnnMode() override;

    virtual void releaseDnnHandle();
    virtual void setDnnHandle(std::weak_ptr<dnn::DnnHandleInterface> handle, const BlobMemoryList& memories);
    virtual void setDnnHandle(std::weak_ptr<dnn::DnnHandleInterface> handle, const MemoryList& memories);
    virtual std::weak_ptr<dnn::DnnHandleInterface> getDnnHandle() { return dnnHandle; }
    virtual bool isDnnHandleAvailable(const BlobMemoryList& memories);
    virtual bool isDnnHandleAvailable(const MemoryList& memories);
    virtual std::shared_ptr<dnn::DnnAcceleratorModule> getDnn();
    virtual bool isDnnLayerAvailable() = 0;
    virtual bool isWeightInput(int) { return false; }
    virtual std::string _getLayerType() const = 0;
    virtual bool _prepareCpu() { return true; }
    virtual bool _prepareDnn() { return true; }
    virtual void _releaseDnn() { releaseDnnHandle(); }
    virtual bool _computeEmpty() { return false; }
    virtual void _computeCpu() = 0;
    virtual void _computeDnn() = 0;
    virtual void _reuseInputComputeCpu();
    virtual void _reuseInputComputeDnn();
    virtual void setFallbackLog(const std::string& reason) { log = "cpu fallback:" + reason; }

    bool dnnMode = true;
    bool alwaysCpuMode = false;
    std::weak_ptr<dnn::DnnHandleInterface> dnnHandle;
    std::vector<std::weak_ptr<dnn::DnnMemoryInterface>> dnnHandleMemories;

private:
    // Leaves the accelerator after a module error and prepares for the CPU.
    void fallBack(const std::string& reason);
    void reuseInputComputeOnCpu();
    static MemoryList moduleMemories(const BlobMemoryList& memories);
};

}  // namespace core
}  // namespace tovra
