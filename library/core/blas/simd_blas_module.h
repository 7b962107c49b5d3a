#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/blas/blas_module.h"

namespace tovra {
namespace Util {
class ThreadPool;
class TaskSet;
}  // namespace Util

namespace blas {

// The core's own matrix product. Operands are always dense and packed:
// alpha, beta and the leading dimensions are accepted for the interface but
// not read, so callers pass alpha 1, beta 0 and packed strides and apply
// scaling or bias themselves. C is overwritten, never read.
//
// Modes, switched by the caller between products (never while one runs):
//  - normal: each product is split over the pool and waited for;
//  - task set: each product only queues its pieces into the caller's set,
//    which the caller waits on; A, B and C must stay valid until then;
//  - single thread: no pool, everything on the calling thread.
struct PackedGemmOperand;

class SimdBlasModule : public BlasModule {
public:
    explicit SimdBlasModule(std::weak_ptr<Util::ThreadPool> pool);
    ~SimdBlasModule() override;

    bool isBlasEnabled() override;
    std::shared_ptr<std::string> getBlasProvider() override;
    void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha,
               const float* A, unsigned lda, const float* B, unsigned ldb, float beta, float* C,
               unsigned ldc) override;
    // Nothing in the system calls it on this module; it does nothing.
    void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda,
               const float* x, unsigned incx, float beta, float* y, unsigned incy) override;

    // C (M x N) = op(A) * op(B) with one operand packed once by packGemmA or
    // packGemmB (sgemm_packed.h), in the current mode and with the bits of
    // sgemm on the operand as it was stored.
    void sgemmPackedA(const PackedGemmOperand& A, bool transB, unsigned N, const float* B, float* C);
    void sgemmPackedB(bool transA, unsigned M, const float* A, const PackedGemmOperand& B, float* C);

    // taskCount (at least 1) is how many pieces each product aims at.
    virtual void setTaskSet(std::shared_ptr<Util::TaskSet> set, int taskCount);
    virtual void clearTaskSet();
    // true also drops any held task set.
    virtual void setSingleThread(bool single);

    // Plain reference product: one float accumulator per element, products
    // rounded before each add, k ascending.
    static void cpu_sgemm(const float* A, const float* B, float* C, unsigned M, unsigned N,
                          unsigned K, bool transA, bool transB);

    // Uninitialised storage for count floats, 64-byte aligned, released with
    // free() by the last owner. Throws std::bad_alloc.
    static std::shared_ptr<float> alignAlloc(size_t count);

private:
    std::weak_ptr<Util::ThreadPool> pool;
    std::shared_ptr<Util::TaskSet> taskSet;
    int taskCount = 0;
    bool singleThread = false;
};

}  // namespace blas
}  // namespace tovra
