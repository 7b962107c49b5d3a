// The execution context of a network handle: its worker pool, its matrix
// product modules and its SIMD tensor operations. Tensors, layers and views
// hold it by weak reference.
#pragma once

#include <memory>

namespace tovra {
namespace Util {
class ThreadPool;
}
namespace blas {
class BlasModule;
class SimdBlasModule;
}  // namespace blas
namespace TensorUtil {
class SimdTensorOps;
}
namespace dnn {
class DnnAcceleratorModule;
}

class TovraInstance {
public:
    // A non-empty BLAS module object puts the instance in BLAS mode.
    TovraInstance(bool isDefault, std::shared_ptr<Util::ThreadPool> pool,
                  std::shared_ptr<blas::BlasModule> blas);
    virtual ~TovraInstance();

    TovraInstance(const TovraInstance&) = delete;
    TovraInstance& operator=(const TovraInstance&) = delete;

    // A new instance on a pool of its own, which starts with one thread.
    static std::shared_ptr<TovraInstance> create();
    // The process-wide instance of objects that have none of their own: a
    // single-thread pool and no SIMD tensor operations.
    static std::weak_ptr<TovraInstance> getDefault();
    // a, else b, when it still exists and is not the default instance; else c.
    static std::weak_ptr<TovraInstance> select(const std::weak_ptr<TovraInstance>& a,
                                               const std::weak_ptr<TovraInstance>& b,
                                               const std::weak_ptr<TovraInstance>& c);

    std::weak_ptr<Util::ThreadPool> getThreadPool();
    std::weak_ptr<blas::BlasModule> getBlas();
    std::shared_ptr<blas::SimdBlasModule> getCpuBlas();
    std::weak_ptr<TensorUtil::SimdTensorOps> getTensorOps();
    bool isBlasMode() const { return blasMode; }
    bool isDefault() const { return defaultInstance; }
    // The accelerator module of the environment; empty on the CPU.
    std::weak_ptr<dnn::DnnAcceleratorModule> getDnnAccelerator() { return dnnAccelerator; }
    bool isDnnAcceleratorEnable() const { return dnnAccelerator != nullptr; }
    // The accelerator stores 2-byte half floats.
    bool isDnnDataRangeFP16() const { return dnnAccelerator != nullptr && dnnDataRangeFP16; }

protected:
    std::shared_ptr<Util::ThreadPool> pool;
    std::shared_ptr<blas::BlasModule> blas;
    std::shared_ptr<blas::SimdBlasModule> cpuBlas;
    std::shared_ptr<TensorUtil::SimdTensorOps> tensorOps;
    bool blasMode = false;
    bool defaultInstance = false;
    std::shared_ptr<dnn::DnnAcceleratorModule> dnnAccelerator;
    bool dnnDataRangeFP16 = false;
    // Set while the instance must not hand out its pool or BLAS module.
    bool forbidden = false;
};

// The same as TovraInstance::getDefault().
std::weak_ptr<TovraInstance> DefaultTovraInstance();

}  // namespace tovra
