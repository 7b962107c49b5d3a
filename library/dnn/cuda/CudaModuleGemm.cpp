/*
 * Computes alpha · A · B + beta · C on cuBLAS, choosing plain, strided, pointer-table or looped
 * calls by the batch extents. Creation stores references and scalars in a handle and, when
 * gemmNeedsPointerTable asks for it, room for three pointers per matrix. A run plans again from
 * the present shapes, seeds the destination with C, fills the table if the chosen call reads one,
 * and launches. gemmNeedsPointerTable and planGemm decide separately and must stay in step, or a
 * batched run finds no table.
 */
#include "dnn/cuda/CudaModuleGemm.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

template <typename T>
GemmHandle<T>::~GemmHandle() {
    if (devicePointers) deviceFree(devicePointers);
    devicePointers = nullptr;
}

namespace {

bool batchRegular(const uint4& x, const uint4& dst) {
    // Strided calls advance an operand by one fixed step, so its matrices must match the
    // destination's one to one or be a single shared matrix. For a destination with z 2 and w 3,
    // an operand with z 1 and w 3 fails: its matrices would be needed in the order 0, 0, 1, 1, 2,
    // 2.
    return (x.z == dst.z && x.w == dst.w) || (x.z == 1 && x.w == 1);
}

// A step of 0 makes cuBLAS reuse one matrix for the whole batch; otherwise matrices lie back to
// back, 64 × 32 giving 2048. Widening before the product keeps it from wrapping at 32 bits.
long long operandStride(const uint4& x) { return x.z == 1 && x.w == 1 ? 0 : (long long)x.x * x.y; }

bool fitsBatch(unsigned extent, unsigned dstExtent) { return extent == 1 || extent == dstExtent; }

}  // namespace

bool isGemmRegular(const uint4& dst, const uint4& a, const uint4& b) {
    return batchRegular(a, dst) && batchRegular(b, dst);
}

bool gemmNeedsPointerTable(const uint4& dst, const uint4& a, const uint4& b) {
    const long long batchCount = (long long)dst.z * dst.w;
    // Mirrors planGemm: a regular batch goes strided without pointers, an irregular one needs them
    // above 12 matrices, or from 2 on when the destination has one row. Six irregular matrices
    // need a table as GEMV but none as GEMM, which loops. The limit 12 has to change in both
    // functions together.
    if (isGemmRegular(dst, a, b) && batchCount > 1) return false;
    return batchCount > 12 || (batchCount > 1 && dst.y == 1);
}

GemmPlan planGemm(const uint4& dst, const uint4& a, const uint4& b, bool transA, bool transB, bool half) {
    GemmPlan plan;
    // The layer's flags come out crossed because B is cuBLAS's first operand. With A 3 wide and 2
    // high and B 5 wide and 3 high, untransposed, the GEMM plan has m 5, n 2, k 3, ldb 5, lda 3
    // and ldc 5.
    plan.transa = transB ? 1 : 0;
    plan.transb = transA ? 1 : 0;
    plan.batchCount = int(dst.z * dst.w);
    plan.strideB = operandStride(b);
    plan.strideA = operandStride(a);
    plan.strideC = (long long)dst.x * dst.y;
    plan.ldb = int(b.x);
    plan.ldc = int(dst.x);
    const bool regular = isGemmRegular(dst, a, b);
    const int count = plan.batchCount;
    if (dst.y == 1) {
        // B is the column-major B.x × B.y matrix; A and the destination are
        // vectors with unit steps.
        plan.m = int(b.x);
        // Here m and n describe B before transposition, whereas for GEMM they describe the result.
        // The GEMV wrappers pass vector steps of 1 themselves and do not read k, lda or ldc.
        plan.n = int(b.y);
        plan.k = int(transA ? a.y : a.x);
        plan.lda = 1;
        plan.ldc = 1;
        // An empty batch keeps call None and calls 0, so the run launches no product.
        if (count <= 0) return plan;
        plan.calls = 1;
        if (count >= 2)
            plan.call = regular ? GemmCall::GemvStridedBatched : GemmCall::GemvBatched;
        else if (half) {
            // No plain half GEMV: a strided batch of one.
            plan.call = GemmCall::GemvStridedBatched;
            plan.strideA = plan.strideB = plan.strideC = 0;
        } else
            plan.call = GemmCall::Gemv;
        return plan;
    }
    plan.m = int(dst.x);
    plan.n = int(dst.y);
    plan.k = int(transA ? a.y : a.x);
    plan.lda = int(a.x);
    if (count <= 0) return plan;
    // The order of these tests matters: a regular batch goes strided whatever its size, and only
    // an irregular one is split by count, into one call per matrix up to 12 and a single
    // pointer-table call from 13 on.
    if (regular && count >= 2) {
        plan.call = GemmCall::GemmStridedBatched;
        plan.calls = 1;
    } else if (count > 12) {
        plan.call = GemmCall::GemmBatched;
        plan.calls = 1;
    } else {
        plan.call = count == 1 ? GemmCall::Gemm : GemmCall::GemmLoop;
        plan.calls = count;
    }
    return plan;
}

size_t gemmOperandMatrix(unsigned i, const uint4& x, const uint4& dst) {
    // Splits i into a w index q and a z index r, z running fastest; an index stays 0 where the
    // operand has extent 1. For destination z 2, w 3 and i 5, q is 2 and r is 1: an operand with z
    // 1, w 3 gives matrix 2, one with z 2, w 1 gives matrix 1. dst.z must not be 0, which holds
    // while i is below the batch count.
    const unsigned q = i / dst.z, r = i % dst.z;
    return size_t(x.w == 1 ? 0 : q) * x.z + (x.z == 1 ? 0 : r);
}

template <typename T>
void fillGemmPointers(T** table, int batchCount, T* b, const uint4& bs, T* a, const uint4& as, T* dst,
                      const uint4& ds) {
    // For 4 matrices, B fills entries 0 to 3, A 4 to 7 and the destination 8 to 11, the layout the
    // batched wrappers take apart. A shared operand matrix repeats its address; destination
    // addresses advance with i, as each matrix is written separately.
    for (int i = 0; i < batchCount; ++i) {
        table[i] = b + gemmOperandMatrix(unsigned(i), bs, ds) * bs.x * bs.y;
        table[batchCount + i] = a + gemmOperandMatrix(unsigned(i), as, ds) * as.x * as.y;
        table[2 * batchCount + i] = dst + size_t(i) * ds.x * ds.y;
    }
}

GemmAddend planGemmAddend(const uint4& dst, const uint4& c, bool present, float beta) {
    GemmAddend addend;
    // With beta 0 BLAS does not read the destination, so C need not be brought there. The extents
    // of c are looked at only past this test, so a caller without an addend may pass zeros.
    if (!present || beta == 0.0f) return addend;
    const unsigned ce[4] = {c.x, c.y, c.z, c.w};
    const unsigned de[4] = {dst.x, dst.y, dst.z, dst.w};
    bool same = true;
    for (int i = 0; i < 4; ++i) {
        // Any other extent would read C beyond its end.
        if (ce[i] != 1 && ce[i] != de[i]) {
            addend.kind = GemmAddend::Refused;
            return addend;
        }
        same = same && ce[i] == de[i];
        // Set also where the destination's own extent is 1: C of (8, 1, 1, 1) for a destination of
        // (8, 4, 1, 1) is a Broadcast with flags false, true, true, true.
        addend.flags[i] = ce[i] == 1;
    }
    addend.kind = same ? GemmAddend::Copy : GemmAddend::Broadcast;
    return addend;
}

bool canExecuteGemmShapes(const _DnnShape& dst, const _DnnShape& a, const _DnnShape& b, bool hasC,
                          const _DnnShape& c) {
    // The axes z and w are tested independently, so an operand may be shared along just one of
    // them; those irregular cases are what the pointer tables and the loop serve.
    for (const _DnnShape* x : {&a, &b})
        if (!fitsBatch(x->z, dst.z) || !fitsBatch(x->w, dst.w)) return false;
    // The same rule as in planGemmAddend, which would refuse the addend during the run when beta
    // is not 0.
    if (hasC)
        if (!fitsBatch(c.x, dst.x) || !fitsBatch(c.y, dst.y) || !fitsBatch(c.z, dst.z) || !fitsBatch(c.w, dst.w))
            return false;
    return true;
}

template <typename T>
std::shared_ptr<GemmHandle<T>> prepareGemm(CudaMemory<T>& dst, CudaMemory<T>& a, CudaMemory<T>& b, float alpha,
                                           float beta, bool transA, bool transB) {
    dst.setFormat(CUDNN_TENSOR_NCHW);
    const uint4 as = a.allocateMemory(CUDNN_TENSOR_NCHW).getNCHWShape();
    const uint4 bs = b.allocateMemory(CUDNN_TENSOR_NCHW).getNCHWShape();
    const uint4 ds = dst.getNCHWShape();
    auto handle = std::make_shared<GemmHandle<T>>();
    handle->transa = transB ? 1 : 0;
    handle->transb = transA ? 1 : 0;
    handle->m = int(ds.x);
    handle->n = int(ds.y);
    handle->k = int(transA ? as.y : as.x);
    handle->alpha = alpha;
    handle->beta = beta;
    handle->batchCount = int(ds.z * ds.w);
    // An empty vector tells createGemmHandle that no device table is wanted.
    if (gemmNeedsPointerTable(ds, as, bs)) handle->hostPointers.resize(3 * size_t(handle->batchCount));
    return handle;
}

template <typename T>
bool CudaModule<T>::canExecuteGemm(Spec dst, Spec a, Spec b, Spec c, float, float, bool, bool) {
    return canExecuteGemmShapes(dst.shape, a.shape, b.shape, !c.empty, c.shape);
}

template <typename T>
HandleRef CudaModule<T>::createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha,
                                          float beta, bool transA, bool transB) {
    return registerHandle(handles, [&] {
        makeCurrent();
        // Made on first use and kept by the module for later products. cuBLAS ties its handle to
        // the current device context, so makeCurrent has to come before it.
        if (!cublasHandle) error_check(cublasCreate_v2(&cublasHandle));
        auto handle =
            prepareGemm<T>(*liveMemory<T>(dst), *liveMemory<T>(a), *liveMemory<T>(b), alpha, beta, transA, transB);
        handle->dst = dst;
        handle->a = a;
        handle->b = b;
        handle->c = c;
        if (!handle->hostPointers.empty())
            error_check(deviceMalloc(reinterpret_cast<void**>(&handle->devicePointers),
                                   handle->hostPointers.size() * sizeof(T*)));
        return handle;
    });
}

namespace {

// What the call wrappers share: ta is the operation on B, tb the one on A. The GEMV wrappers leave
// tb out, as a vector has nothing to transpose.
struct Blas {
    cublasHandle_t h;
    cublasOperation_t ta, tb;
};

cublasOperation_t op(int trans) { return trans ? CUBLAS_OP_T : CUBLAS_OP_N; }

// The product calls of each storage type.
cublasStatus_t gemmCall(const Blas& c, const GemmPlan& p, const float* alpha, const float* b, const float* a,
                        const float* beta, float* d) {
    return cublasSgemm_v2(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, b, p.ldb, a, p.lda, beta, d, p.ldc);
}
cublasStatus_t gemmCall(const Blas& c, const GemmPlan& p, const __half* alpha, const __half* b, const __half* a,
                        const __half* beta, __half* d) {
    return cublasHgemm(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, b, p.ldb, a, p.lda, beta, d, p.ldc);
}
cublasStatus_t gemmStridedCall(const Blas& c, const GemmPlan& p, const float* alpha, const float* b, const float* a,
                               const float* beta, float* d) {
    return cublasSgemmStridedBatched(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, b, p.ldb, p.strideB, a, p.lda, p.strideA,
                                     beta, d, p.ldc, p.strideC, p.batchCount);
}
cublasStatus_t gemmStridedCall(const Blas& c, const GemmPlan& p, const __half* alpha, const __half* b,
                               const __half* a, const __half* beta, __half* d) {
    return cublasHgemmStridedBatched(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, b, p.ldb, p.strideB, a, p.lda, p.strideA,
                                     beta, d, p.ldc, p.strideC, p.batchCount);
}
cublasStatus_t gemmBatchedCall(const Blas& c, const GemmPlan& p, const float* alpha, float* const* t,
                               const float* beta) {
    // The table holds B, A and destination pointers in blocks of n, as fillGemmPointers wrote
    // them.
    const int n = p.batchCount;
    return cublasSgemmBatched(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, t, p.ldb, t + n, p.lda, beta, t + 2 * n, p.ldc,
                              n);
}
cublasStatus_t gemmBatchedCall(const Blas& c, const GemmPlan& p, const __half* alpha, __half* const* t,
                               const __half* beta) {
    const int n = p.batchCount;
    return cublasHgemmBatched(c.h, c.ta, c.tb, p.m, p.n, p.k, alpha, t, p.ldb, t + n, p.lda, beta, t + 2 * n, p.ldc,
                              n);
}
cublasStatus_t gemvCall(const Blas& c, const GemmPlan& p, const float* alpha, const float* b, const float* a,
                        const float* beta, float* d) {
    return cublasSgemv_v2(c.h, c.ta, p.m, p.n, alpha, b, p.ldb, a, 1, beta, d, 1);
}
// Lets the switch in gemm compile for __half; planGemm turns a lone half GEMV into a strided batch
// of one and so does not choose this call.
cublasStatus_t gemvCall(const Blas&, const GemmPlan&, const float*, const __half*, const __half*, const float*,
                        __half*) {
    return CUBLAS_STATUS_NOT_SUPPORTED;
}
cublasStatus_t gemvStridedCall(const Blas& c, const GemmPlan& p, const float* alpha, const float* b, const float* a,
                               const float* beta, float* d) {
    return cublasSgemvStridedBatched(c.h, c.ta, p.m, p.n, alpha, b, p.ldb, p.strideB, a, 1, p.strideA, beta, d, 1,
                                     p.strideC, p.batchCount);
}
// The half GEMV routines take half matrices and vectors but float scalars, unlike half GEMM, so
// gemm keeps alpha and beta in both forms.
cublasStatus_t gemvStridedCall(const Blas& c, const GemmPlan& p, const float* alpha, const __half* b,
                               const __half* a, const float* beta, __half* d) {
    return cublasHSHgemvStridedBatched(c.h, c.ta, p.m, p.n, alpha, b, p.ldb, p.strideB, a, 1, p.strideA, beta, d, 1,
                                       p.strideC, p.batchCount);
}
cublasStatus_t gemvBatchedCall(const Blas& c, const GemmPlan& p, const float* alpha, float* const* t,
                               const float* beta) {
    const int n = p.batchCount;
    return cublasSgemvBatched(c.h, c.ta, p.m, p.n, alpha, t, p.ldb, t + n, 1, beta, t + 2 * n, 1, n);
}
cublasStatus_t gemvBatchedCall(const Blas& c, const GemmPlan& p, const float* alpha, __half* const* t,
                               const float* beta) {
    const int n = p.batchCount;
    return cublasHSHgemvBatched(c.h, c.ta, p.m, p.n, alpha, t, p.ldb, t + n, 1, beta, t + 2 * n, 1, n);
}

}  // namespace

template <typename T>
void CudaModule<T>::gemm(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<GemmHandle<T>>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(CUDNN_TENSOR_NCHW);
    const auto aMemory = liveMemory<T>(handle->a);
    Memory& a = aMemory->getMemory(CUDNN_TENSOR_NCHW);
    const auto bMemory = liveMemory<T>(handle->b);
    Memory& b = bMemory->getMemory(CUDNN_TENSOR_NCHW);
    // An expired reference to C leaves c null, and the run goes on without an addend.
    const auto c = handle->c.expired() ? nullptr : mem_cast(handle->c);
    const uint4 ds = dst->getNCHWShape(), as = a.getNCHWShape(), bs = b.getNCHWShape();
    if (dst->getLength() > 0) {
        Memory* addend = c ? &c->getMemory(CUDNN_TENSOR_NCHW) : nullptr;
        const GemmAddend plan =
            planGemmAddend(ds, addend ? addend->getNCHWShape() : uint4{}, addend != nullptr, handle->beta);
        if (plan.kind == GemmAddend::Refused) throw TovraDnnError("Cuda error. Addend has unexpected shape.");
        // cuBLAS adds beta times what the destination already holds, so C has to be in place
        // before the product is launched.
        if (plan.kind == GemmAddend::Copy)
            error_check(cudaMemcpyAsync(dst->get(), addend->get(), size_t(dst->getLength()) * sizeof(T),
                                        cudaMemcpyDeviceToDevice, 0));
        else if (plan.kind == GemmAddend::Broadcast) {
            const unsigned shape[4] = {ds.x, ds.y, ds.z, ds.w};
            error_check(cudaBroadcastCall(int(dst->getLength()), addend->get(), dst->get(), shape, plan.flags));
        }

        const bool half = std::is_same<T, __half>::value;
        // The handle's transa holds the layer's transB, so passing the two crossed restores
        // planGemm's order. Extents come from the present shapes, not from the handle's m, n and
        // k.
        const GemmPlan p = planGemm(ds, as, bs, handle->transb != 0, handle->transa != 0, half);
        const Blas blas{cublasHandle, op(handle->transa), op(handle->transb)};
        const float alpha = handle->alpha, beta = handle->beta;
        const T alphaT = kernelScalar<T>(alpha), betaT = kernelScalar<T>(beta);
        auto fillTable = [&] {
            // The table was sized from the shapes at creation. Present shapes that need more
            // entries, or a table where none was made, stop here before a write past its end.
            if (handle->hostPointers.size() < 3 * size_t(p.batchCount) || !handle->devicePointers)
                throw TovraDnnError("Cuda error. Pointer table is missing.");
            // Refilled on each run that needs it, because the entries are raw addresses computed
            // from the memories' present base pointers.
            fillGemmPointers(handle->hostPointers.data(), p.batchCount, b.get(), bs, a.get(), as, dst->get(), ds);
            error_check(cudaMemcpyAsync(handle->devicePointers, handle->hostPointers.data(),
                                        3 * size_t(p.batchCount) * sizeof(T*), cudaMemcpyHostToDevice, 0));
        };
        switch (p.call) {
            case GemmCall::None: break;
            case GemmCall::Gemm: error_check(gemmCall(blas, p, &alphaT, b.get(), a.get(), &betaT, dst->get())); break;
            case GemmCall::GemmStridedBatched:
                error_check(gemmStridedCall(blas, p, &alphaT, b.get(), a.get(), &betaT, dst->get()));
                break;
            case GemmCall::GemmBatched:
                fillTable();
                error_check(gemmBatchedCall(blas, p, &alphaT, handle->devicePointers, &betaT));
                break;
            case GemmCall::GemmLoop:
                // Reached with 2 to 12 matrices; the offsets are those fillGemmPointers would
                // store.
                for (int i = 0; i < p.batchCount; ++i) {
                    T* bi = b.get() + gemmOperandMatrix(unsigned(i), bs, ds) * bs.x * bs.y;
                    T* ai = a.get() + gemmOperandMatrix(unsigned(i), as, ds) * as.x * as.y;
                    T* di = dst->get() + size_t(i) * ds.x * ds.y;
                    error_check(gemmCall(blas, p, &alphaT, bi, ai, &betaT, di));
                }
                break;
            case GemmCall::Gemv: error_check(gemvCall(blas, p, &alpha, b.get(), a.get(), &beta, dst->get())); break;
            case GemmCall::GemvStridedBatched:
                error_check(gemvStridedCall(blas, p, &alpha, b.get(), a.get(), &beta, dst->get()));
                break;
            case GemmCall::GemvBatched:
                fillTable();
                error_check(gemvBatchedCall(blas, p, &alpha, handle->devicePointers, &beta));
                break;
        }
    }
    if (profileMode) sync(dst);
    dst->update(false);
}

// The template bodies are in this .cpp, so other sources can link only to the types instantiated
// here.
template class GemmHandle<float>;
template class GemmHandle<__half>;
template void fillGemmPointers(float**, int, float*, const uint4&, float*, const uint4&, float*, const uint4&);
template void fillGemmPointers(__half**, int, __half*, const uint4&, __half*, const uint4&, __half*, const uint4&);
template std::shared_ptr<GemmHandle<float>> prepareGemm(CudaMemory<float>&, CudaMemory<float>&, CudaMemory<float>&,
                                                        float, float, bool, bool);
template std::shared_ptr<GemmHandle<__half>> prepareGemm(CudaMemory<__half>&, CudaMemory<__half>&,
                                                         CudaMemory<__half>&, float, float, bool, bool);
template bool CudaModule<float>::canExecuteGemm(Spec, Spec, Spec, Spec, float, float, bool, bool);
template bool CudaModule<__half>::canExecuteGemm(Spec, Spec, Spec, Spec, float, float, bool, bool);
template HandleRef CudaModule<float>::createGemmHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, float, float, bool,
                                                       bool);
template HandleRef CudaModule<__half>::createGemmHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, float, float,
                                                        bool, bool);
template void CudaModule<float>::gemm(HandleRef);
template void CudaModule<__half>::gemm(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
