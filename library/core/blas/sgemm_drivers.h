#pragma once

// The instruction-set driver families of the built-in matrix product. Every
// driver overwrites the M x N matrix C with op(A) * op(B) on dense, packed,
// row-major operands (zeros when K = 0) and splits its work as follows:
//  - taskSet given: queues about taskCount pieces on it and returns at once;
//    A, B and C must stay valid until the caller has waited on the set;
//  - else pool given: runs the pieces on the pool and waits for them;
//  - else: runs everything on the calling thread.
// Within one route the result has the same bits whatever the split.

#include <memory>

namespace tovra {
namespace Util {
class ThreadPool;
class TaskSet;
}  // namespace Util

namespace blas {

using GemmDriver = void (*)(const float* A, const float* B, float* C, unsigned M, unsigned N,
                            unsigned K, std::shared_ptr<Util::ThreadPool> pool,
                            std::shared_ptr<Util::TaskSet> taskSet, int taskCount);

#define TOVRA_DECLARE_GEMM_DRIVER(name)                                                      \
    void name(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K, \
              std::shared_ptr<Util::ThreadPool> pool, std::shared_ptr<Util::TaskSet> taskSet, \
              int taskCount)

// AVX-512: cache-blocked product (packed B panels and A blocks, 6 x 64
// register tile over each K block); one-row products with A untransposed go
// to a matrix-vector kernel.
TOVRA_DECLARE_GEMM_DRIVER(avx512_gemm_notrans);
TOVRA_DECLARE_GEMM_DRIVER(avx512_gemm_nt);
TOVRA_DECLARE_GEMM_DRIVER(avx512_gemm_tn);
TOVRA_DECLARE_GEMM_DRIVER(avx512_gemm_tt);

// AVX2 with FMA: cache-blocked product (6 x 16 register tile, K blocks of
// 128), or strip / narrow-result / gemv / small-M kernels for small shapes.
TOVRA_DECLARE_GEMM_DRIVER(fma_gemm_notrans);
TOVRA_DECLARE_GEMM_DRIVER(fma_gemm_nt);
TOVRA_DECLARE_GEMM_DRIVER(fma_gemm_tn);
TOVRA_DECLARE_GEMM_DRIVER(fma_gemm_tt);
// B stored N x K and M <= 4.
TOVRA_DECLARE_GEMM_DRIVER(fma_gemm_nt_small_m);

// SSE2: buffered 32 x 32 product, or strip / narrow-result / gemv kernels.
TOVRA_DECLARE_GEMM_DRIVER(sse2_gemm_notrans);
TOVRA_DECLARE_GEMM_DRIVER(sse2_gemm_nt);
TOVRA_DECLARE_GEMM_DRIVER(sse2_gemm_tn);
TOVRA_DECLARE_GEMM_DRIVER(sse2_gemm_tt);

// NEON: entry points only; an x86-64 build never selects them and they do nothing.
TOVRA_DECLARE_GEMM_DRIVER(neon_gemm_notrans);
TOVRA_DECLARE_GEMM_DRIVER(neon_gemm_nt);
TOVRA_DECLARE_GEMM_DRIVER(neon_gemm_tn);
TOVRA_DECLARE_GEMM_DRIVER(neon_gemm_tt);
TOVRA_DECLARE_GEMM_DRIVER(neon_gemm_N4);

#undef TOVRA_DECLARE_GEMM_DRIVER

// Products of fewer than 4 columns over fewer than 4 depth run on the
// module's reference loop, which reads the operands as stored.
inline bool isReferenceProduct(unsigned N, unsigned K) { return N < 4 && K < 4; }

// Rectangles per piece of the blocked products' pool split: whole
// rectangles in at most min(threads, physicalCores) runs, counting at least
// one core (a pool that found no core ids in the processor listing reports 0).
int avx512TileStep(int tiles, int threads, int physicalCores);

}  // namespace blas
}  // namespace tovra
