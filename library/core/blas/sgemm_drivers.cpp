// Route choice and work split of every driver family. The arithmetic lives in
// the per-instruction-set kernel files; this file is compiled for the
// baseline processor and is the only one that touches the pool.
#include "core/blas/sgemm_drivers.h"

#include <algorithm>
#include <cstdint>

#include "core/blas/sgemm_kernels.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace {

using PoolPtr = std::shared_ptr<Util::ThreadPool>;
using SetPtr = std::shared_ptr<Util::TaskSet>;

inline int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t roundUp(int64_t a, int64_t multiple) { return ceilDiv(a, multiple) * multiple; }

// One threading decision for a range [0, total) of work units:
//  - a caller's task set gets pieces of taskPiece units and is not waited on;
//  - a pool runs ThreadPool::exec with poolStep (0: the step cannot be formed,
//    so everything runs here);
//  - otherwise body(0, total) runs on this thread.
// The piece sizes are computed by the caller for its mode only, so taskCount
// is never divided when there is no task set.
template <class Body>
void runRange(int total, const PoolPtr& pool, const SetPtr& set, int64_t taskPiece,
              int64_t poolStep, const Body& body) {
    if (set) {
        for (int64_t b = 0; b < total; b += taskPiece) {
            const int first = int(b), last = int(std::min<int64_t>(b + taskPiece, total));
            set->addTask([body, first, last] { body(first, last); });
        }
        return;
    }
    if (pool && total > 0 && poolStep > 0) {
        pool->exec(0, total, int(std::min<int64_t>(poolStep, total)), body);
        return;
    }
    body(0, total);
}

struct Operands {
    const float* A;
    const float* B;
    float* C;
    unsigned M, N, K;
};

// A range kernel bound to its operands, copied by value into every piece.
struct BoundKernel {
    kernels::RangeKernel kernel;
    Operands op;
    void operator()(int first, int last) const {
        kernel(op.A, op.B, op.C, op.M, op.N, op.K, first, last);
    }
};

struct BoundGemv {
    void (*kernel)(unsigned, const float*, const float*, float*, int, int);
    unsigned cols;
    const float* matrix;
    const float* x;
    float* y;
    void operator()(int first, int last) const { kernel(cols, matrix, x, y, first, last); }
};

// Range of whole buffered blocks (FMA 64 x 16, SSE2 32 x 32 tiles).
void runBuffered(kernels::RangeKernel body, unsigned rowsPerBlock, unsigned colsPerBlock,
                 const Operands& op, const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const unsigned blocks =
        ((op.M + rowsPerBlock - 1) / rowsPerBlock) * ((op.N + colsPerBlock - 1) / colsPerBlock);
    const int total = int(blocks);
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0, 1, BoundKernel{body, op});
}

// A one-row product y = matrix * x over `rows` outputs, each a dot product of
// `cols` floats.
void runGemvN(void (*kernel)(unsigned, const float*, const float*, float*, int, int),
              unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
              const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int(rows);
    if (total == 0) return;
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0, BoundGemv{kernel, cols, matrix, x, y});
}

// Strip kernel over the columns, pieces a multiple of `lanes` columns; the
// pool step aims at `work` multiply-adds per unit.
void runStrip(kernels::RangeKernel kernel, int64_t lanes, int64_t work, const Operands& op,
              const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int(op.N);
    const int64_t mk = int64_t(op.M) * int64_t(op.K);
    int64_t taskPiece = 0, poolStep = 0;
    if (set) taskPiece = roundUp(ceilDiv(total, taskCount), lanes);
    if (pool && mk > 0) poolStep = roundUp(ceilDiv(work, mk), lanes);
    runRange(total, pool, set, taskPiece, poolStep, BoundKernel{kernel, op});
}

// --- AVX-512 ---

int avx512TileSize(unsigned M, unsigned N, unsigned K, const PoolPtr& pool, const SetPtr& set,
                   int taskCount) {
    const unsigned p = set ? unsigned(taskCount) : pool ? unsigned(pool->getThreadNum()) : 1u;
    if (M >= 65 && N >= 65 && K >= 65 &&
        std::max(M, 128u) * std::max(N, 128u) >= p * 16384u)
        return 128;
    if (M >= 33 && N >= 33 && K >= 33 && std::max(M, 64u) * std::max(N, 64u) >= p * 4096u)
        return 64;
    return 32;
}

void avx512Blocked(bool transA, bool transB, const Operands& op, const PoolPtr& pool,
                   const SetPtr& set, int taskCount) {
    const int T = avx512TileSize(op.M, op.N, op.K, pool, set, taskCount);
    const unsigned tiles = ((op.M + T - 1) / T) * ((op.N + T - 1) / T);
    const int total = int(tiles);
    if (total <= 0) return;
    int64_t taskPiece = 0, poolStep = 0;
    if (set) taskPiece = ceilDiv(total, taskCount);
    if (pool) poolStep = avx512TileStep(total, pool->getThreadNum(), pool->getPhysicalCoreNum());
    runRange(total, pool, set, taskPiece, poolStep,
             BoundKernel{kernels::avx512_tile_task(transA, transB, T), op});
}

// y = x^T * matrix in 16-column blocks (the one-row product with B as stored).
void avx512GemvT(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                 const PoolPtr& pool, const SetPtr& set, int taskCount) {
    const int total = int((cols + 15) / 16);
    if (total == 0) return;
    struct Body {
        unsigned rows, cols;
        const float* matrix;
        const float* x;
        float* y;
        void operator()(int first, int last) const {
            kernels::avx512_gemv_t(rows, cols, matrix, x, y, first, last);
        }
    };
    runRange(total, pool, set, set ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0, Body{rows, cols, matrix, x, y});
}

}  // namespace

int avx512TileStep(int tiles, int threads, int physicalCores) {
    const int parallel = std::max(1, std::min(threads, physicalCores));
    return int(ceilDiv(tiles, parallel));
}

void avx512_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                         unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return avx512GemvT(K, N, B, A, C, pool, taskSet, taskCount);
    avx512Blocked(false, false, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::avx512_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    avx512Blocked(false, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    avx512Blocked(true, false, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

void avx512_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                    PoolPtr pool, SetPtr taskSet, int taskCount) {
    avx512Blocked(true, true, {A, B, C, M, N, K}, pool, taskSet, taskCount);
}

// --- AVX2 with FMA ---

void fma_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                      unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const Operands op{A, B, C, M, N, K};
    if (M >= 4 && K >= 8)
        return runBuffered(kernels::fma_buffered_body(false, false), 64, 16, op, pool, taskSet,
                           taskCount);
    if (N >= 4) return runStrip(kernels::fma_strip, 8, 131072, op, pool, taskSet, taskCount);
    kernels::fma_narrow(A, B, C, M, N, K);
}

void fma_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::fma_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    if (M <= 4) return fma_gemm_nt_small_m(A, B, C, M, N, K, pool, taskSet, taskCount);
    runBuffered(kernels::fma_buffered_body(false, true), 64, 16, {A, B, C, M, N, K}, pool, taskSet,
                taskCount);
}

void fma_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::fma_buffered_body(true, false), 64, 16, {A, B, C, M, N, K}, pool, taskSet,
                taskCount);
}

void fma_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::fma_buffered_body(true, true), 64, 16, {A, B, C, M, N, K}, pool, taskSet,
                taskCount);
}

void fma_gemm_nt_small_m(const float* A, const float* B, float* C, unsigned M, unsigned N,
                         unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const int total = int((N + 15) / 16);
    if (total == 0) return;
    runRange(total, pool, taskSet, taskSet ? ceilDiv(total, taskCount) : 0,
             pool ? ceilDiv(total, pool->getThreadNum()) : 0,
             BoundKernel{kernels::fma_small_m, {A, B, C, M, N, K}});
}

// --- SSE2 ---

void sse2_gemm_notrans(const float* A, const float* B, float* C, unsigned M, unsigned N,
                       unsigned K, PoolPtr pool, SetPtr taskSet, int taskCount) {
    const Operands op{A, B, C, M, N, K};
    if (M >= 4 && K >= 8)
        return runBuffered(kernels::sse2_buffered_body(false, false), 32, 32, op, pool, taskSet,
                           taskCount);
    if (N >= 4) return runStrip(kernels::sse2_strip, 4, 65536, op, pool, taskSet, taskCount);
    kernels::sse2_narrow(A, B, C, M, N, K);
}

void sse2_gemm_nt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    if (M == 1) return runGemvN(kernels::sse2_gemv_n, N, K, B, A, C, pool, taskSet, taskCount);
    runBuffered(kernels::sse2_buffered_body(false, true), 32, 32, {A, B, C, M, N, K}, pool,
                taskSet, taskCount);
}

void sse2_gemm_tn(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::sse2_buffered_body(true, false), 32, 32, {A, B, C, M, N, K}, pool,
                taskSet, taskCount);
}

void sse2_gemm_tt(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                  PoolPtr pool, SetPtr taskSet, int taskCount) {
    runBuffered(kernels::sse2_buffered_body(true, true), 32, 32, {A, B, C, M, N, K}, pool, taskSet,
                taskCount);
}

// --- NEON: no Arm build yet ---

void neon_gemm_notrans(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                       SetPtr, int) {}
void neon_gemm_nt(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_tn(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_tt(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}
void neon_gemm_N4(const float*, const float*, float*, unsigned, unsigned, unsigned, PoolPtr,
                  SetPtr, int) {}

}  // namespace blas
}  // namespace tovra
