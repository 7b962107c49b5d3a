#include "util/instance/tovra_instance.h"

#include "core/blas/simd_blas_module.h"
#include "util/exceptions.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/thread_pool.h"

namespace tovra {

TovraInstance::TovraInstance(bool isDefault, std::shared_ptr<Util::ThreadPool> pool,
                             std::shared_ptr<blas::BlasModule> blas)
    : pool(std::move(pool)), blas(std::move(blas)), defaultInstance(isDefault) {
    cpuBlas = std::make_shared<blas::SimdBlasModule>(std::weak_ptr<Util::ThreadPool>(this->pool));
    blasMode = this->blas != nullptr;
}

TovraInstance::~TovraInstance() = default;

std::shared_ptr<TovraInstance> TovraInstance::create() {
    auto instance = std::make_shared<TovraInstance>(false, std::make_shared<Util::ThreadPool>(false), nullptr);
    // The SIMD tensor operations are not built yet: tensors of every
    // instance compute on the element loop.
    return instance;
}

std::weak_ptr<TovraInstance> TovraInstance::getDefault() {
    static const std::shared_ptr<TovraInstance> instance =
        std::make_shared<TovraInstance>(true, std::make_shared<Util::ThreadPool>(true), nullptr);
    return instance;
}

std::weak_ptr<TovraInstance> TovraInstance::select(const std::weak_ptr<TovraInstance>& a,
                                                   const std::weak_ptr<TovraInstance>& b,
                                                   const std::weak_ptr<TovraInstance>& c) {
    if (auto locked = a.lock())
        if (!locked->defaultInstance) return a;
    if (auto locked = b.lock())
        if (!locked->defaultInstance) return b;
    return c;
}

std::weak_ptr<Util::ThreadPool> TovraInstance::getThreadPool() {
    if (forbidden) throw Util::Exceptions::TovraInvalidState("forbidden");
    return pool;
}

std::weak_ptr<blas::BlasModule> TovraInstance::getBlas() {
    if (forbidden) throw Util::Exceptions::TovraInvalidState("forbidden");
    return blas;
}

std::shared_ptr<blas::SimdBlasModule> TovraInstance::getCpuBlas() { return cpuBlas; }

std::weak_ptr<TensorUtil::SimdTensorOps> TovraInstance::getTensorOps() { return tensorOps; }

std::weak_ptr<TovraInstance> DefaultTovraInstance() { return TovraInstance::getDefault(); }

}  // namespace tovra
