#include "core/blas/pooled_blas_module.h"

#include <algorithm>
#include <cstdint>

#include "core/blas/simd_blas_module.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {

namespace {

// Least multiply-adds of a product block, and elements of A of a
// matrix-vector block, worth a task of the pool.
constexpr uint64_t kProductWorkPerBlock = uint64_t(1) << 18;
constexpr uint64_t kVectorWorkPerBlock = uint64_t(1) << 15;

// Start of block i of n over count items, cut at multiples of align.
unsigned blockStart(unsigned i, unsigned n, unsigned count, unsigned align) {
    if (i >= n) return count;
    const uint64_t units = (uint64_t(count) + align - 1) / align;
    return unsigned(std::min<uint64_t>(count, (units * i / n) * align));
}

unsigned blocksFor(uint64_t work, uint64_t workPerBlock, unsigned threads) {
    return unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, work / workPerBlock)));
}

}  // namespace

PooledBlasModule::PooledBlasModule(std::shared_ptr<BlasModule> module, std::weak_ptr<Util::ThreadPool> pool)
    : module(std::move(module)), pool(pool.lock()) {}

bool PooledBlasModule::isBlasEnabled() { return module->isBlasEnabled(); }

std::shared_ptr<std::string> PooledBlasModule::getBlasProvider() { return module->getBlasProvider(); }

void PooledBlasModule::sgemm(bool transA, bool transB, unsigned M, unsigned N, unsigned K, float alpha,
                             const float* A, unsigned lda, const float* B, unsigned ldb, float beta, float* C,
                             unsigned ldc) {
    if (K != 0 && M == 1) {
        // The row of C is op(B)^T times the row of op(A).
        const unsigned incA = transA ? lda : 1;
        if (transB)
            sgemv(false, N, K, alpha, B, ldb, A, incA, beta, C, 1);
        else
            sgemv(true, K, N, alpha, B, ldb, A, incA, beta, C, 1);
        return;
    }
    if (K != 0 && N == 1) {
        // The column of C is op(A) times the column of op(B).
        const unsigned incB = transB ? 1 : ldb;
        if (transA)
            sgemv(true, K, M, alpha, A, lda, B, incB, beta, C, ldc);
        else
            sgemv(false, M, K, alpha, A, lda, B, incB, beta, C, ldc);
        return;
    }
    const unsigned threads = pool ? unsigned(std::max(1, pool->getThreadNum())) : 1u;
    const unsigned blocks = blocksFor(uint64_t(M) * N * K, kProductWorkPerBlock, threads);
    if (blocks == 1) {
        module->sgemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // Row blocks of 4 and column blocks of 16 (the BLAS kernel's register
    // tile); of the grids with the most blocks, the one that packs the least
    // of A and B again.
    const unsigned maxRows = (M + 3) / 4, maxCols = (N + 15) / 16;
    unsigned rowBlocks = 1, colBlocks = 1;
    uint64_t bestPacking = UINT64_MAX;
    for (unsigned r = 1; r <= std::min(blocks, maxRows); ++r) {
        const unsigned c = std::min(blocks / r, maxCols);
        const uint64_t packing = uint64_t(M) * c + uint64_t(N) * r;
        if (r * c > rowBlocks * colBlocks || (r * c == rowBlocks * colBlocks && packing < bestPacking)) {
            rowBlocks = r;
            colBlocks = c;
            bestPacking = packing;
        }
    }
    pool->execEach(rowBlocks * colBlocks, [&](unsigned i) {
        const unsigned r = i / colBlocks, c = i % colBlocks;
        const unsigned m0 = blockStart(r, rowBlocks, M, 4), m1 = blockStart(r + 1, rowBlocks, M, 4);
        const unsigned n0 = blockStart(c, colBlocks, N, 16), n1 = blockStart(c + 1, colBlocks, N, 16);
        if (m0 == m1 || n0 == n1) return;
        const float* a = transA ? A + m0 : A + uint64_t(m0) * lda;
        const float* b = transB ? B + uint64_t(n0) * ldb : B + n0;
        module->sgemm(transA, transB, m1 - m0, n1 - n0, K, alpha, a, lda, b, ldb, beta, C + uint64_t(m0) * ldc + n0,
                      ldc);
    });
}

void PooledBlasModule::sgemv(bool trans, unsigned M, unsigned N, float alpha, const float* A, unsigned lda,
                             const float* x, unsigned incx, float beta, float* y, unsigned incy) {
    const unsigned threads = pool ? unsigned(std::max(1, pool->getThreadNum())) : 1u;
    // y has M elements (rows of A), or N (columns of A) when transposed.
    const unsigned length = trans ? N : M;
    const unsigned blocks =
        std::min(blocksFor(uint64_t(M) * N, kVectorWorkPerBlock, threads), std::max(1u, (length + 15) / 16));
    if (blocks == 1) {
        module->sgemv(trans, M, N, alpha, A, lda, x, incx, beta, y, incy);
        return;
    }
    pool->execEach(blocks, [&](unsigned i) {
        const unsigned first = blockStart(i, blocks, length, 16), last = blockStart(i + 1, blocks, length, 16);
        if (first == last) return;
        if (trans)
            module->sgemv(true, M, last - first, alpha, A + first, lda, x, incx, beta, y + uint64_t(first) * incy,
                          incy);
        else
            module->sgemv(false, last - first, N, alpha, A + uint64_t(first) * lda, lda, x, incx, beta,
                          y + uint64_t(first) * incy, incy);
    });
}

std::shared_ptr<BlasModule> selectProductModule(TovraInstance& instance) {
    if (instance.isBlasMode()) {
        if (std::shared_ptr<BlasModule> external = instance.getBlas().lock())
            return std::make_shared<PooledBlasModule>(std::move(external), instance.getThreadPool());
    }
    return instance.getCpuBlas();
}

}  // namespace blas
}  // namespace tovra
