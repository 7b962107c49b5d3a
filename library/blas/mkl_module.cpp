#include "mkl_module.h"

#include "mkl_service.h"

#include <mutex>

namespace tovra {
namespace blas {

namespace {

// CblasNoTrans (111) plus the flag gives CblasTrans (112).
CBLAS_TRANSPOSE transposeCode(bool trans) {
    return static_cast<CBLAS_TRANSPOSE>(CblasNoTrans + (trans ? 1 : 0));
}

}  // namespace

MKLModule::MKLModule() : provider(std::make_shared<std::string>("IntelMKL")) {
#ifndef TOVRA_BLAS_ONEMKL
    // Every call on the calling thread alone: the core shares products over
    // the network's own threads. The library's own threads would never
    // compute, and they would spin beside the network's for their first
    // moments, so they end at once. Set once for the library, not while other
    // modules' calls run.
    static std::once_flag oneThread;
    std::call_once(oneThread, [] {
        openblas_set_num_threads(1);
        blas_thread_shutdown_();
    });
#endif
}

MKLModule::~MKLModule() { MKL_Free_Buffers(); }

bool MKLModule::isBlasEnabled() { return true; }

std::shared_ptr<std::string> MKLModule::getBlasProvider() { return provider; }

void MKLModule::sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha,
                      const float* A, unsigned lda, const float* B, unsigned ldb, float beta,
                      float* C, unsigned ldc) {
    cblas_sgemm(CblasRowMajor, transposeCode(transA), transposeCode(transB), int(M), int(N), int(K),
                alpha, A, int(lda), B, int(ldb), beta, C, int(ldc));
}

void MKLModule::sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda,
                      const float* x, unsigned incx, float beta, float* y, unsigned incy) {
    cblas_sgemv(CblasRowMajor, transposeCode(trans), int(M), int(N), alpha, A, int(lda), x, int(incx),
                beta, y, int(incy));
}

}  // namespace blas
}  // namespace tovra

tovra::blas::BlasModule* createBlasInstance() { return new tovra::blas::MKLModule(); }

void destroyBlasInstance(tovra::blas::BlasModule* module) { delete module; }
