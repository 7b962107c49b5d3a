// The BLAS back-end module: the core's matrix-product interface over a vendor
// CBLAS, in a shared library of its own that the core loads at run time.
#pragma once

#include <memory>
#include <string>

#include "core/blas/blas_module.h"

namespace tovra {
namespace blas {

// Every product is one direct CBLAS call on row-major operands: nothing is
// checked, copied or converted here, and alpha, beta, the leading dimensions
// and the increments are all honoured by the library. The object is never
// changed after construction, so it may be used from several threads.
class MKLModule : public BlasModule {
public:
    MKLModule();
    // Hands the library's work buffers back, where it can, before the name goes.
    ~MKLModule() override;

    bool isBlasEnabled() override;
    // The object's own name string, valid while the object lives.
    std::shared_ptr<std::string> getBlasProvider() override;
    void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha,
               const float* A, unsigned lda, const float* B, unsigned ldb, float beta, float* C,
               unsigned ldc) override;
    void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda,
               const float* x, unsigned incx, float beta, float* y, unsigned incy) override;

private:
    std::shared_ptr<std::string> provider;
};

}  // namespace blas
}  // namespace tovra

// The module's two entry points, looked up by name by the core's loader.
#define TOVRA_BLAS_EXPORT extern "C" __attribute__((visibility("default")))
TOVRA_BLAS_EXPORT tovra::blas::BlasModule* createBlasInstance();
TOVRA_BLAS_EXPORT void destroyBlasInstance(tovra::blas::BlasModule* module);
