// The execution context of a network handle: its worker pool, its matrix
// product modules, its SIMD tensor operations and, depending on the chosen
// environment, an accelerator or remote module object. Tensors, layers and
// views hold it by weak reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct TOVRAGraphicsInteropDesc;

namespace tovra {
namespace Util {
class ThreadPool;
struct EnvironmentDetail;
namespace ModuleHelper {
class IDnnAcceleratorModuleWrapper;
class IRemoteModuleWrapper;
}  // namespace ModuleHelper
}  // namespace Util
namespace blas {
class BlasModule;
class SimdBlasModule;
}  // namespace blas
namespace dnn {
class DnnAcceleratorModule;
}
namespace remote {
class RemoteModule;
}
namespace TensorUtil {
class SimdTensorOps;
}

class TovraInstance {
public:
    // A non-empty BLAS module object puts the instance in BLAS mode. The
    // accelerator wrapper is accepted for the callers' sake and not kept.
    TovraInstance(bool isDefault, std::shared_ptr<Util::ThreadPool> pool, std::shared_ptr<blas::BlasModule> blas,
                  std::shared_ptr<Util::ModuleHelper::IDnnAcceleratorModuleWrapper> dnn = nullptr);
    virtual ~TovraInstance();

    TovraInstance(const TovraInstance&) = delete;
    TovraInstance& operator=(const TovraInstance&) = delete;

    // A new instance on a pool of its own, which starts with one thread,
    // with an object of the default BLAS module when that module loads.
    static std::shared_ptr<TovraInstance> create();
    // The process-wide instance of objects that have none of their own: a
    // single-thread pool and no modules or SIMD tensor operations.
    static std::weak_ptr<TovraInstance> getDefault();
    // a, else b, when it still exists and is not the default instance; else c.
    static std::weak_ptr<TovraInstance> select(const std::weak_ptr<TovraInstance>& a,
                                               const std::weak_ptr<TovraInstance>& b,
                                               const std::weak_ptr<TovraInstance>& c);
    // Lets every loaded module without live objects release its resources;
    // -7 while a network handle is alive.
    static int finalize();

    // Binds the environment; throws when an accelerator or remote node
    // cannot be bound.
    void initEnvironment(std::shared_ptr<Util::EnvironmentDetail> detail);
    // Binds an accelerator object made from the application's graphics objects.
    void initEnvironment(const TOVRAGraphicsInteropDesc* desc, int backend);
    void initDnnAccelerator(std::shared_ptr<Util::ModuleHelper::IDnnAcceleratorModuleWrapper> wrapper,
                            std::string device);
    void initRemoteNode(std::shared_ptr<Util::ModuleHelper::IRemoteModuleWrapper> wrapper, std::string node);
    virtual void finalizeEnvironment();
    // Moves a pending accelerator error into the summary log.
    void checkDnnError();

    void setProfileMode(bool on);
    void setSequentialMode(bool on);
    void disableLayerFusion() { layerFusionDisabled = true; }
    bool isLayerFusionDisabled() const { return layerFusionDisabled; }
    void setBlasEnable(bool on) { blasMode = on && blas; }
    void setDnnAcceleratorEnable(bool on) { dnnDisabled = !(on && dnnAccelerator); }
    void setRemoteEnable(bool on) { remoteEnabled = on && remote; }

    std::weak_ptr<Util::ThreadPool> getThreadPool();
    // The pool itself, for a caller that holds this instance: neither
    // reference count moves.
    const std::shared_ptr<Util::ThreadPool>& getThreadPoolRef();
    std::weak_ptr<blas::BlasModule> getBlas();
    std::shared_ptr<blas::SimdBlasModule> getCpuBlas();
    // The accelerator module object of the environment; empty on the CPU.
    std::weak_ptr<dnn::DnnAcceleratorModule> getDnnAccelerator() { return dnnAccelerator; }
    std::weak_ptr<remote::RemoteModule> getRemote() { return remote; }
    std::weak_ptr<TensorUtil::SimdTensorOps> getTensorOps();
    bool isBlasMode() const { return blasMode; }
    bool isDnnAcceleratorEnable() const { return dnnAccelerator && !dnnDisabled; }
    bool isRemoteEnable() const { return remoteEnabled; }
    // The bound device entry stores 2-byte half floats.
    bool isDnnDataRangeFP16() const { return isDnnAcceleratorEnable() && dnnDataRangeFP16; }
    bool isDefault() const { return defaultInstance; }

    // Scratch that the CPU kernels of this instance's layers share, as those
    // run one after another (grown by core/simd's layer_scratch).
    struct KernelScratch {
        std::shared_ptr<float> block;
        uint64_t floats = 0;
    };
    KernelScratch& getKernelScratch() { return kernelScratch; }

    // Live network handles; the C API counts them.
    static std::atomic<int32_t> instance_count;

protected:
    std::shared_ptr<Util::ThreadPool> pool;
    std::shared_ptr<blas::BlasModule> blas;
    std::shared_ptr<blas::SimdBlasModule> cpuBlas;
    std::shared_ptr<TensorUtil::SimdTensorOps> tensorOps;
    std::weak_ptr<Util::ModuleHelper::IRemoteModuleWrapper> remoteWrapper;
    std::shared_ptr<remote::RemoteModule> remote;
    std::weak_ptr<Util::ModuleHelper::IDnnAcceleratorModuleWrapper> dnnWrapper;
    std::shared_ptr<dnn::DnnAcceleratorModule> dnnAccelerator;
    bool blasMode = false;
    // Layers may use the accelerator object while it exists and this is not
    // set; an object handed in by a derived instance counts as bound.
    bool dnnDisabled = false;
    bool remoteEnabled = false;
    bool defaultInstance = false;
    bool layerFusionDisabled = false;
    bool profileMode = false;
    bool sequentialMode = false;
    bool dnnDataRangeFP16 = false;
    // Set while the instance must not hand out its pool or BLAS module.
    bool forbidden = false;

private:
    void passModesToDnn();
    KernelScratch kernelScratch;
};

// The same as TovraInstance::getDefault().
std::weak_ptr<TovraInstance> DefaultTovraInstance();

}  // namespace tovra
