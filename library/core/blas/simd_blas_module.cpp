#include "core/blas/simd_blas_module.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/blas/sgemm_drivers.h"
#include "core/blas/sgemm_packed.h"
#ifdef _WIN32
#include "platform/windows/system_info.h"
#endif
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {

SimdBlasModule::SimdBlasModule(std::weak_ptr<Util::ThreadPool> pool) : pool(std::move(pool)) {}

SimdBlasModule::~SimdBlasModule() = default;

bool SimdBlasModule::isBlasEnabled() { return true; }

std::shared_ptr<std::string> SimdBlasModule::getBlasProvider() { return {}; }

namespace {

// The reference case (tiny products, no vector unit): queued as one task on
// the caller's set or run here. Transposes of a single row or column are
// dropped first, as for the drivers.
bool ranReference(const std::shared_ptr<Util::TaskSet>& set, const float* A, const float* B, float* C, unsigned M,
                  unsigned N, unsigned K, bool transA, bool transB) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if (!(isReferenceProduct(N, K) || !(cpu.avx512 || cpu.fma || cpu.sse2 || cpu.neon))) return false;
    transA = transA && M != 1 && K != 1;
    transB = transB && N != 1 && K != 1;
    if (set)
        set->addTask([=] { SimdBlasModule::cpu_sgemm(A, B, C, M, N, K, transA, transB); });
    else
        SimdBlasModule::cpu_sgemm(A, B, C, M, N, K, transA, transB);
    return true;
}

}  // namespace

void SimdBlasModule::sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K,
                           float alpha, const float* A, unsigned lda, const float* B,
                           unsigned ldb, float beta, float* C, unsigned ldc) {
    // This module neither scales nor reads C nor follows strides; a caller that
    // relies on any of that would silently get a different product.
    assert(alpha == 1.0f && beta == 0.0f && "SimdBlasModule::sgemm takes alpha 1, beta 0");
    assert(lda == (transA ? M : K) && ldb == (transB ? K : N) && ldc == N &&
           "SimdBlasModule::sgemm takes packed operands");
    (void)alpha;
    (void)beta;
    (void)lda;
    (void)ldb;
    (void)ldc;

    // A transpose of a single row or column leaves the memory layout as it is.
    if (M == 1 || K == 1) transA = false;
    if (N == 1 || K == 1) transB = false;

    if (ranReference(taskSet, A, B, C, M, N, K, transA, transB)) return;
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();

    // Columns: notrans, nt, tn, tt.
    static const GemmDriver avx512[] = {avx512_gemm_notrans, avx512_gemm_nt, avx512_gemm_tn,
                                        avx512_gemm_tt};
    static const GemmDriver fma[] = {fma_gemm_notrans, fma_gemm_nt, fma_gemm_tn, fma_gemm_tt};
    static const GemmDriver sse2[] = {sse2_gemm_notrans, sse2_gemm_nt, sse2_gemm_tn, sse2_gemm_tt};
    static const GemmDriver neon[] = {neon_gemm_notrans, neon_gemm_nt, neon_gemm_tn, neon_gemm_tt};
    const GemmDriver* family = cpu.avx512 ? avx512
                               : cpu.fma  ? fma
                               : cpu.sse2 ? sse2
                               : cpu.neon ? neon
                                          : nullptr;
    if (family == nullptr)
        throw Util::Exceptions::TovraInternalLogicError(
            "unexpected code is running - implement SIMD sgemm and call it.");
    const int form = (transA ? 2 : 0) + (transB ? 1 : 0);
    family[form](A, B, C, M, N, K, singleThread ? nullptr : pool.lock(), taskSet, taskCount);
}


void SimdBlasModule::sgemmPackedA(const PackedGemmOperand& A, bool transB, unsigned N, const float* B, float* C) {
    // The reference case reads the stored copy the packed operand keeps for it.
    if (ranReference(taskSet, A.plain.get(), B, C, A.outer, N, A.depth, A.trans, transB)) return;
    gemmPackedA(A, transB, N, B, C, singleThread ? nullptr : pool.lock(), taskSet, taskCount);
}

void SimdBlasModule::sgemmPackedB(bool transA, unsigned M, const float* A, const PackedGemmOperand& B, float* C) {
    if (ranReference(taskSet, A, B.plain.get(), C, M, B.outer, B.depth, transA, B.trans)) return;
    gemmPackedB(transA, M, A, B, C, singleThread ? nullptr : pool.lock(), taskSet, taskCount);
}

void SimdBlasModule::sgemv(bool, unsigned, unsigned, float, const float*, unsigned, const float*,
                           unsigned, float, float*, unsigned) {}

void SimdBlasModule::setTaskSet(std::shared_ptr<Util::TaskSet> set, int count) {
    // The drivers divide their work by the count.
    assert((set == nullptr || count >= 1) && "SimdBlasModule::setTaskSet needs a count of at least 1");
    taskSet = std::move(set);
    taskCount = count;
}

void SimdBlasModule::clearTaskSet() {
    taskSet.reset();
    taskCount = 0;
}

void SimdBlasModule::setSingleThread(bool single) {
    singleThread = single;
    if (single) clearTaskSet();
}

void SimdBlasModule::cpu_sgemm(const float* A, const float* B, float* C, unsigned M, unsigned N,
                               unsigned K, bool transA, bool transB) {
    if (M == 0 || N == 0) return;
    const size_t m = M, n = N, kk = K;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (size_t k = 0; k < kk; ++k) {
                const float a = transA ? A[k * m + i] : A[i * kk + k];
                const float b = transB ? B[j * kk + k] : B[k * n + j];
                const float p = a * b;  // rounded on its own: no contraction
                sum += p;
            }
            C[i * n + j] = sum;
        }
    }
}

std::shared_ptr<float> SimdBlasModule::alignAlloc(size_t count) {
    if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    void* memory = nullptr;
#ifdef _WIN32
    memory = platform::windows::alignedAlloc(64, count * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    return std::shared_ptr<float>(static_cast<float*>(memory), [](float* p) { platform::windows::alignedFree(p); });
#else
    if (posix_memalign(&memory, 64, count * sizeof(float)) != 0 || memory == nullptr)
        throw std::bad_alloc();
    // Should the control block not be had, shared_ptr frees the memory itself.
    return std::shared_ptr<float>(static_cast<float*>(memory), [](float* p) { std::free(p); });
#endif
}

}  // namespace blas
}  // namespace tovra
