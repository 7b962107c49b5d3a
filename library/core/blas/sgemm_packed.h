#pragma once

// Constant operands packed once for the built-in product.
//
// A layer whose A (convolution weights) or B (a constant MatMul or Gemm
// operand) stays the same between inferences packs it once when the graph is
// built, keeps the packed copy, and multiplies with it at every inference:
//
//   std::shared_ptr<const PackedGemmOperand> w = packGemmB(transB, K, N, weights);  // once
//   module.sgemmPackedB(transA, M, A, *w, C);  // each run: C = op(A) * op(B)
//
//   std::shared_ptr<const PackedGemmOperand> f = packGemmA(false, Cout, patch, filters);
//   module.sgemmPackedA(*f, false, N, columns, C);  // C = op(A) * op(B)
//
// The products follow the module's modes like sgemm (pool, task set, single
// thread) and give exactly the bits sgemm gives on the operand as stored.
// The packed copy does not refer to the original, which may be released or
// changed. In task-set mode the packed operand, like the other operands,
// must stay alive until the caller's wait returns. A packed operand is
// read-only and may serve several products on several threads at once.

#include <cstddef>
#include <memory>

namespace tovra {
namespace Util {
class ThreadPool;
class TaskSet;
}  // namespace Util

namespace blas {

// Kernel family whose panel layout a packed operand holds. packGemmA/B
// take the family sgemm would run on this processor.
enum class GemmFamily { Avx512, Fma, Sse2 };

struct PackedGemmOperand {
    GemmFamily family;
    bool isA;    // packed op(A) (rows x depth) or op(B) (depth x cols)
    bool trans;  // the operand was stored transposed
    unsigned outer;  // M of op(A), or N of op(B)
    unsigned depth;  // K
    int depthStep;   // K block of the panels
    size_t floats;   // floats in panels
    std::shared_ptr<float> panels;  // empty when the family has no panel layout
    // The operand as stored, kept only where a small-shape route reads it.
    std::shared_ptr<float> plain;
    // FMA and AVX-512, a B stored N x K for one-row products only: its rows
    // in the family's one-row product's groups (kernels::fma_pack_gemv_groups,
    // kernels::avx512_pack_gemv_groups).
    std::shared_ptr<float> rowGroups;
};

// op(A) is M x K; A stored K x M when transA. Throws std::bad_alloc.
std::shared_ptr<const PackedGemmOperand> packGemmA(bool transA, unsigned M, unsigned K, const float* A);
// op(B) is K x N; B stored N x K when transB. Throws std::bad_alloc.
std::shared_ptr<const PackedGemmOperand> packGemmB(bool transB, unsigned K, unsigned N, const float* B);
// The same for a given family (the tests run every family the processor has).
std::shared_ptr<const PackedGemmOperand> packGemmA(GemmFamily family, bool transA, unsigned M, unsigned K,
                                                   const float* A);
std::shared_ptr<const PackedGemmOperand> packGemmB(GemmFamily family, bool transB, unsigned K, unsigned N,
                                                   const float* B);

// A B for products of M rows by op(B): where those products never read the
// panels (a few rows), only the stored copy is kept, or on FMA and AVX-512
// for one row times a transposed B only its row groups; where they read the
// panels alone, only the panels. B of the
// module's reference sizes (N < 4, K < 4) keeps both, as packGemmB does.
// M 0 stands for any number of rows.
std::shared_ptr<const PackedGemmOperand> packGemmBForRows(bool transA, unsigned M, bool transB, unsigned K,
                                                          unsigned N, const float* B);
std::shared_ptr<const PackedGemmOperand> packGemmBForRows(GemmFamily family, bool transA, unsigned M, bool transB,
                                                          unsigned K, unsigned N, const float* B);
// Whether products of M rows by this packed B read it as packGemmB's copy
// would be read (false where the driver would pack the panels it lacks, or
// give back the stored copy it lacks, at every product; the bits are the same
// either way).
bool servesGemmRows(const PackedGemmOperand& B, bool transA, unsigned M);

// Writes the packed operand's values back as the operand was stored (N x K
// for a transposed B), bit for bit, from its stored copy or its panels.
// False, with nothing written, when the packed form cannot give them back.
bool unpackGemmOperand(const PackedGemmOperand& packed, float* dst);
bool canUnpackGemmOperand(const PackedGemmOperand& packed);

// The products at driver level, with the threading rules of the drivers
// (task set, else pool, else this thread): C (M x N) = op(A) * op(B), with
// the bits of the family's driver on the operands as stored (transposes of a
// single row or column dropped first, as sgemm drops them).
void gemmPackedA(const PackedGemmOperand& A, bool transB, unsigned N, const float* B, float* C,
                 std::shared_ptr<Util::ThreadPool> pool, std::shared_ptr<Util::TaskSet> taskSet,
                 int taskCount);
void gemmPackedB(bool transA, unsigned M, const float* A, const PackedGemmOperand& B, float* C,
                 std::shared_ptr<Util::ThreadPool> pool, std::shared_ptr<Util::TaskSet> taskSet,
                 int taskCount);

}  // namespace blas
}  // namespace tovra
