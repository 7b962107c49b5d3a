// The matrix-product handle: row-major products run on cuBLAS with B as the
// first operand and A as the second, so that cuBLAS's column-major result is
// the row-major destination. Extents are (W, H, C, N): x columns, y rows and
// z · w matrices.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
class GemmHandle : public Handle {
public:
    ~GemmHandle() override;

    MemoryRef dst;
    MemoryRef a;
    MemoryRef b;
    MemoryRef c;
    // cuBLAS's operations: the layer's transB, then its transA.
    int transa = 0;
    int transb = 0;
    int m = 0;
    int n = 0;
    int k = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
    int batchCount = 0;
    // B matrices, then A, then the destination's; batchCount entries each.
    std::vector<T*> hostPointers;
    T** devicePointers = nullptr;
};

enum class GemmCall {
    None,
    Gemm,
    GemmStridedBatched,
    GemmBatched,
    // One plain GEMM per matrix.
    GemmLoop,
    Gemv,
    GemvStridedBatched,
    GemvBatched,
};

// The cuBLAS calls of one run.
struct GemmPlan {
    GemmCall call = GemmCall::None;
    int calls = 0;
    int transa = 0, transb = 0;
    int m = 0, n = 0, k = 0;
    // Leading dimensions of B, A and the destination.
    int ldb = 0, lda = 0, ldc = 0;
    // Element strides between matrices of B, A and the destination.
    long long strideB = 0, strideA = 0, strideC = 0;
    int batchCount = 0;
};

// Whether A and B each have the destination's batch extents or none.
bool isGemmRegular(const uint4& dst, const uint4& a, const uint4& b);
// Whether a handle for these extents needs pointer tables.
bool gemmNeedsPointerTable(const uint4& dst, const uint4& a, const uint4& b);
// The call plan; half selects the FP16 module's calls (no plain GEMV).
GemmPlan planGemm(const uint4& dst, const uint4& a, const uint4& b, bool transA, bool transB, bool half);
// Matrix index in an operand for batch entry i of the destination.
size_t gemmOperandMatrix(unsigned i, const uint4& operand, const uint4& dst);

// Fills a table of 3 · batchCount entries from the operands' base pointers.
template <typename T>
void fillGemmPointers(T** table, int batchCount, T* b, const uint4& bShape, T* a, const uint4& aShape, T* dst,
                      const uint4& dstShape);

// How the addend reaches the destination before the product.
struct GemmAddend {
    enum Kind { None, Copy, Broadcast, Refused } kind = None;
    // Broadcast on x, y, z, w: C has extent 1 there.
    bool flags[4] = {false, false, false, false};
};
GemmAddend planGemmAddend(const uint4& dst, const uint4& c, bool present, float beta);

// Operand batch extents each 1 or the destination's, addend extents each 1
// or the destination's.
bool canExecuteGemmShapes(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, bool hasC,
                          const _DnnShape& c);

// The handle's fields and table sizes from the memories' present shapes;
// relabels the destination NCHW and makes A's and B's NCHW storage. Makes no
// device table (the caller allocates it when hostPointers is not empty).
template <typename T>
std::shared_ptr<GemmHandle<T>> prepareGemm(CudaMemory<T>& dst, CudaMemory<T>& a, CudaMemory<T>& b, float alpha,
                                           float beta, bool transA, bool transB);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
