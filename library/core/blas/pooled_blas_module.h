#pragma once

#include <memory>
#include <string>

#include "core/blas/blas_module.h"

namespace tovra {
class TovraInstance;
namespace Util {
class ThreadPool;
}  // namespace Util

namespace blas {

// The BLAS back-end module as an instance's products see it. The module
// computes each call on the calling thread (it holds its BLAS library to one
// thread a call); products large enough are cut into blocks of C, or of y,
// that the instance's pool computes, so that a network never runs on more
// threads than it was given.
// Single-row and single-column products go to the module's sgemv, which reads
// the other operand once instead of packing it.
class PooledBlasModule : public BlasModule {
public:
    PooledBlasModule(std::shared_ptr<BlasModule> module, std::weak_ptr<Util::ThreadPool> pool);

    bool isBlasEnabled() override;
    std::shared_ptr<std::string> getBlasProvider() override;
    void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha, const float* A,
               unsigned lda, const float* B, unsigned ldb, float beta, float* C, unsigned ldc) override;
    void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda, const float* x,
               unsigned incx, float beta, float* y, unsigned incy) override;

private:
    std::shared_ptr<BlasModule> module;
    std::shared_ptr<Util::ThreadPool> pool;  // empty: everything on the calling thread
};

// Where an instance's CPU matrix products go: in BLAS mode its BLAS module
// on its pool, otherwise its built-in SIMD module.
std::shared_ptr<BlasModule> selectProductModule(TovraInstance& instance);

}  // namespace blas
}  // namespace tovra
