#pragma once

#include <memory>
#include <string>

namespace tovra {
namespace blas {

// The single-precision BLAS operations the core needs. The built-in SIMD
// module and the optional back-end module (a separate shared library over a
// vendor BLAS) both implement it; the slot order is part of that boundary.
class BlasModule {
public:
    virtual ~BlasModule() = default;

    virtual bool isBlasEnabled() = 0;
    // Name of the library behind the module; empty when there is none.
    virtual std::shared_ptr<std::string> getBlasProvider() = 0;

    // Row-major C = alpha * op(A) * op(B) + beta * C, with op(X) = X or X^T.
    virtual void sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K,
                       float alpha, const float* A, unsigned lda, const float* B, unsigned ldb,
                       float beta, float* C, unsigned ldc) = 0;

    // Row-major y = alpha * op(A) * x + beta * y.
    virtual void sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A,
                       unsigned lda, const float* x, unsigned incx, float beta, float* y,
                       unsigned incy) = 0;
};

}  // namespace blas
}  // namespace tovra
