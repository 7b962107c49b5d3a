/*
 * Computes batched matrix products, element-wise functions and whole-tensor reductions on the CPU.
 * A batched product first becomes a plan of sizes, row widths and per-axis batch steps; one lambda
 * turns a product number into operand and output addresses, and the number of products against the
 * number of threads decides whether whole products or pieces of them are spread. On the way the
 * mode of the instance's built-in BLAS module is changed, and it is put back on exit. Element-wise
 * functions hand a scalar kernel to Tensor::calc, though exp and log prefer the instance's SIMD
 * operations. Reductions are plain loops on the calling thread.
 */
#include "util/tensor/tensor_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/blas/pooled_blas_module.h"
#include "core/blas/simd_blas_module.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/simd_tensor_ops.h"
#include "util/tensor/tensor_math_internal.h"
#include "util/thread_pool.h"

namespace tovra {

namespace TensorUtil {
namespace TensorMathInternal {

// Either the instance or its pool may be gone; both cases give null, and the loops then run on the
// calling thread. Callers keep the returned shared_ptr in a local while a loop uses the raw
// pointer, so the pool outlives the loop.
std::shared_ptr<Util::ThreadPool> poolOf(const std::weak_ptr<TovraInstance>& instance) {
    const std::shared_ptr<TovraInstance> locked = instance.lock();
    return locked ? locked->getThreadPool().lock() : nullptr;
}

}  // namespace TensorMathInternal
}  // namespace TensorUtil

namespace TensorMath {
namespace {

using Util::Exceptions::TovraException;
using Util::Exceptions::TovraInvalidState;

// Puts the built-in module back into its normal mode however the call ends.
struct CpuBlasModeReset {
    blas::SimdBlasModule& module;
    ~CpuBlasModeReset() {
        // The task set and the single-thread flag are state of the module, not arguments of sgemm,
        // so a value left behind would also apply to the next product. A destructor covers the
        // early returns and the exceptions of calc_batch_matmul alike.
        module.clearTaskSet();
        module.setSingleThread(false);
    }
};

// Per-product operand addressing of a batched product.
struct BatchPlan {
    // op(A) is M x K, op(B) is K x N. The ld values are row widths as stored, so for a transposed
    // A lda is M, not K.
    unsigned M = 0, K = 0, N = 0, lda = 0, ldb = 0, ldc = 0;
    uint64_t batchCount = 1;
    // One entry per batch axis of the output, outermost first. Steps are in elements, 0 where the
    // operand repeats along the axis.
    std::vector<uint64_t> divisor, outSize, stepA, stepB;

    // Splits product number p into one index per batch axis. With batch sizes 2 x 3 the divisors
    // are 3 and 1, so p = 5 is index (1, 2); an operand of shape 1 x 3 x 3 x 4 has steps 0 and 12
    // and starts at 24. The sizes must not be 0, which the caller ensures by returning on an empty
    // batch.
    void offsets(uint64_t p, uint64_t& offA, uint64_t& offB) const {
        offA = 0;
        offB = 0;
        for (size_t i = 0; i < divisor.size(); ++i) {
            const uint64_t c = (p / divisor[i]) % outSize[i];
            offA += c * stepA[i];
            offB += c * stepB[i];
        }
    }
};

// Operands and output need at least two axes. The sizes of A and out are copied because the
// one-row case below rewrites them.
BatchPlan planBatchMatmul(const Tensor& out, const Tensor& A, const Tensor& B, bool transA, bool transB) {
    std::vector<unsigned> aSizes = A.shape.toVecShape();
    std::vector<unsigned> aStrides = A.shape.toVecStride();
    std::vector<unsigned> oSizes = out.shape.toVecShape();
    const std::vector<unsigned>& bSizes = B.shape.toVecShape();
    const std::vector<unsigned>& bStrides = B.shape.toVecStride();
    size_t ra = aSizes.size();
    const size_t rb = bSizes.size();

    // One-row products against a shared B become one taller product: the
    // innermost batch axis of A turns into the row axis.
    uint64_t bBatch = 1;
    for (size_t i = 0; i + 2 < rb; ++i) bBatch *= bSizes[i];
    // A of 5 x 1 x 3 with B of 3 x 4 and out of 5 x 1 x 4 becomes A of 5 x 3 and out of 5 x 4: one
    // product with M = 5 in place of five with M = 1. Dropping an axis of size 1 moves no element.
    if (!transA && ra >= 3 && aSizes[ra - 2] == 1 && bBatch == 1 && oSizes.size() >= 3) {
        aSizes[ra - 2] = aSizes[ra - 1];
        aStrides[ra - 2] = aStrides[ra - 1];
        aSizes.pop_back();
        aStrides.pop_back();
        --ra;
        oSizes.erase(oSizes.end() - 2);
    }
    const size_t ro = oSizes.size();

    BatchPlan plan;
    plan.M = transA ? aSizes[ra - 1] : aSizes[ra - 2];
    plan.K = transA ? aSizes[ra - 2] : aSizes[ra - 1];
    plan.N = transB ? bSizes[rb - 2] : bSizes[rb - 1];
    plan.lda = aSizes[ra - 1];
    plan.ldb = transB ? plan.K : bSizes[rb - 1];
    plan.ldc = plan.N;

    const size_t batchAxes = ro - 2;
    plan.divisor.resize(batchAxes);
    plan.outSize.resize(batchAxes);
    plan.stepA.resize(batchAxes);
    plan.stepB.resize(batchAxes);
    uint64_t inner = 1;
    // Walks outwards, so inner is the number of products between neighbours on axis k. It ends as
    // the batch count: 1 without batch axes, 0 if one of them is empty.
    for (size_t k = batchAxes; k-- > 0;) {
        plan.divisor[k] = inner;
        plan.outSize[k] = oSizes[k];
        inner *= oSizes[k];
        // The same axis counted from the right; the index is negative where the operand has fewer
        // axes than the output.
        const std::ptrdiff_t ja = std::ptrdiff_t(k) + std::ptrdiff_t(ra) - std::ptrdiff_t(ro);
        const std::ptrdiff_t jb = std::ptrdiff_t(k) + std::ptrdiff_t(rb) - std::ptrdiff_t(ro);
        plan.stepA[k] = (ja >= 0 && aSizes[ja] >= 2) ? aStrides[ja] : 0;
        plan.stepB[k] = (jb >= 0 && bSizes[jb] >= 2) ? bStrides[jb] : 0;
    }
    plan.batchCount = inner;
    return plan;
}

// Pieces per product for a few products queued into one set: the fewest that
// keep every thread busy in each round (12 products on 8 threads take 2
// pieces each, 24 tasks in 3 full rounds, not 12 tasks in 2 half-full ones).
int piecesPerProduct(unsigned products, unsigned threads) {
    // With 3 products on 8 threads the search starts at 3 pieces: 9 tasks fill 9 of 16 slots in
    // two rounds. It goes on to 8 pieces, where 24 tasks fill three rounds. products must not be
    // 0.
    const unsigned first = (threads + products - 1) / products;
    unsigned best = first;
    double bestUse = 0.0;
    for (unsigned p = first; p <= 4 * first; ++p) {
        const unsigned tasks = products * p;
        const double use = double(tasks) / (double(threads) * ((tasks + threads - 1) / threads));
        // The small margin keeps the lower piece count when two fill the rounds equally well.
        if (use > bestUse + 1e-9) {
            best = p;
            bestUse = use;
        }
        if (use >= 0.95) break;
    }
    return static_cast<int>(best);
}

}  // namespace

void calc_batch_matmul(Tensor& out, const Tensor& A, const Tensor& B, bool transA, bool transB,
                       std::weak_ptr<TovraInstance> instance) {
    const std::shared_ptr<TovraInstance> inst = instance.lock();
    if (!inst) throw TovraInvalidState("matrix product without a live instance.");

    const BatchPlan plan = planBatchMatmul(out, A, B, transA, transB);
    const uint64_t mn = uint64_t(plan.M) * plan.N;
    const uint64_t mkn = mn * plan.K;
    // Has to precede the divisions further down: an empty batch axis would reach the modulo in
    // offsets, and a zero mn would make mkn a zero divisor.
    if (plan.batchCount == 0 || mn == 0) return;

    blas::SimdBlasModule& cpu = *inst->getCpuBlas();
    CpuBlasModeReset reset{cpu};
    if (plan.K == 0) {
        // Sums over nothing.
        out.fill(0.0f);
        return;
    }

    const float* a = A.data.get();
    const float* b = B.data.get();
    float* c = out.data.get();
    // Products lie packed in out, mn elements apart, so different p write different ranges and can
    // run at the same time. With a factor of 0 the old output adds nothing.
    auto product = [&](blas::BlasModule& module, uint64_t p) {
        uint64_t offA, offB;
        plan.offsets(p, offA, offB);
        module.sgemm(transA, transB, plan.M, plan.N, plan.K, 1.0f, a + offA, plan.lda, b + offB, plan.ldb, 0.0f,
                     c + p * mn, plan.ldc);
    };

    const std::shared_ptr<Util::ThreadPool> pool = inst->getThreadPool().lock();
    if (inst->isBlasMode()) {
        if (std::shared_ptr<blas::BlasModule> external = inst->getBlas().lock()) {
            // The module computes on the calling thread: many products go
            // whole to the pool's threads, fewer are each cut over the pool.
            const unsigned threads = pool ? unsigned(std::max(1, pool->getThreadNum())) : 1u;
            if (threads > 1 && plan.batchCount >= 2ull * threads &&
                plan.batchCount <= uint64_t(std::numeric_limits<int>::max())) {
                pool->exec(0, static_cast<int>(plan.batchCount), 1, [&](int first, int last) {
                    for (int p = first; p < last; ++p) product(*external, uint64_t(p));
                });
                return;
            }
            // external can be moved from here because the branch whose lambda uses it has already
            // returned.
            blas::PooledBlasModule pooled(std::move(external), pool);
            for (uint64_t p = 0; p < plan.batchCount; ++p) product(pooled, p);
            return;
        }
    }

    // exec takes int bounds, so a larger batch shares the serial path with the case of no pool.
    if (!pool || plan.batchCount > uint64_t(std::numeric_limits<int>::max())) {
        cpu.setSingleThread(true);
        for (uint64_t p = 0; p < plan.batchCount; ++p) product(cpu, p);
        return;
    }
    const int batchCount = static_cast<int>(plan.batchCount);
    const unsigned threads = pool->calcTaskCount(static_cast<unsigned>(batchCount));

    if (plan.batchCount > 4ull * threads) {
        // Many small products: whole products per task, at least about 32768
        // multiply-adds per unit of work.
        cpu.setSingleThread(true);
        // For 4 x 4 x 4 products mkn is 64 and unit 512. A batch of 1000 then makes 2 chunks of
        // 500 products, evened out rather than cut as 512 and 488.
        const uint64_t unit = (mkn + 32767) / mkn;
        const uint64_t chunks = (plan.batchCount + unit - 1) / unit;
        const int chunk = static_cast<int>((plan.batchCount + chunks - 1) / chunks);
        pool->exec(0, batchCount, chunk, [&](int first, int last) {
            for (int p = first; p < last; ++p) product(cpu, uint64_t(p));
        });
        return;
    }

    // Few products: each queues its own pieces into one shared set, so the
    // calling thread never waits between products.
    const std::shared_ptr<Util::TaskSet> set = pool->createTaskSet(false);
    // The set has to be on the module before the first product, and the wait has to follow the
    // last, because out is complete only once the queued pieces are done.
    cpu.setTaskSet(set, piecesPerProduct(static_cast<unsigned>(batchCount), threads));
    try {
        for (int p = 0; p < batchCount; ++p) product(cpu, uint64_t(p));
    } catch (...) {
        // Queued pieces still address the operands: they finish before the
        // error leaves, and the first error is the one reported.
        try {
            set->wait();
        } catch (const TovraException&) {
        }
        throw;
    }
    set->wait();
}

// ---- element-wise functions ----

void sigmoid(Tensor& out, const Tensor& in) {
    // Where expf(-x) overflows to infinity, for very negative x, the quotient is 0, so no NaN
    // arises.
    Tensor::calc(out, in, [](float x) { return 1.0f / (expf(-x) + 1.0f); });
}
void sigmoid(Tensor& t) {
    Tensor::calc(t, [](float x) { return 1.0f / (expf(-x) + 1.0f); });
}

void relu(Tensor& out, const Tensor& in) {
    // The comparison is false for NaN, so NaN passes through instead of turning into 0.
    Tensor::calc(out, in, [](float x) { return x < 0.0f ? 0.0f : x; });
}
void relu(Tensor& t) {
    Tensor::calc(t, [](float x) { return x < 0.0f ? 0.0f : x; });
}

void parametricRelu(Tensor& out, const Tensor& in, float slope) {
    Tensor::calc(out, in, [slope](float x) { return x < 0.0f ? x * slope : x; });
}
void parametricRelu(Tensor& t, float slope) {
    Tensor::calc(t, [slope](float x) { return x < 0.0f ? x * slope : x; });
}

void elu(Tensor& out, const Tensor& in, float alpha) {
    Tensor::calc(out, in, [alpha](float x) { return x < 0.0f ? (expf(x) - 1.0f) * alpha : x; });
}
void elu(Tensor& t, float alpha) {
    Tensor::calc(t, [alpha](float x) { return x < 0.0f ? (expf(x) - 1.0f) * alpha : x; });
}

namespace {
// The SIMD operations of out's instance (else in's), when it has them.
std::shared_ptr<TensorUtil::SimdTensorOps> simdOpsFor(const Tensor& out, const Tensor& in) {
    // The instance is released on return, but the returned shared_ptr keeps the operations alive
    // for the caller's call.
    const std::shared_ptr<TovraInstance> inst = TovraInstance::select(out.instance, in.instance, in.instance).lock();
    return inst ? inst->getTensorOps().lock() : nullptr;
}
}  // namespace

void exp(Tensor& out, const Tensor& in) {
    if (const auto ops = simdOpsFor(out, in)) {
        ops->exp(out, in);
        return;
    }
    Tensor::calc(out, in, [](float x) { return expf(x); });
}

void log(Tensor& out, const Tensor& in) {
    if (const auto ops = simdOpsFor(out, in)) {
        ops->log(out, in);
        return;
    }
    Tensor::calc(out, in, [](float x) { return logf(x); });
}

void sqrt(Tensor& out, const Tensor& in) {
    Tensor::calc(out, in, [](float x) { return sqrtf(x); });
}
Tensor sqrt(const Tensor& in) {
    Tensor r = Tensor::emptyLike(in);
    sqrt(r, in);
    return r;
}

void pow(Tensor& out, const Tensor& in, unsigned n) {
    // The exponent is converted once, outside the kernel. An n of 0 gives 1 for every x, since
    // powf does so even for NaN.
    const float e = static_cast<float>(n);
    Tensor::calc(out, in, [e](float x) { return powf(x, e); });
}
Tensor pow(const Tensor& in, unsigned n) {
    Tensor r = Tensor::emptyLike(in);
    pow(r, in, n);
    return r;
}

void tanh(Tensor& out, const Tensor& in) {
    Tensor::calc(out, in, [](float x) { return tanhf(x); });
}
void tanh(Tensor& t) {
    Tensor::calc(t, [](float x) { return tanhf(x); });
}

// ---- reductions ----

float sum(const Tensor& t) {
    const unsigned n = t.shape.len();
    const float* v = t.data.get();
    float s = 0.0f;
    for (unsigned i = 0; i < n; ++i) s += v[i];
    return s;
}

// A NaN in first place stays the result because no comparison with it is true; a NaN further on is
// passed over.
float max(const Tensor& t) {
    const unsigned n = t.count;
    // Nothing to compare: the identity of max rather than a read past the array.
    if (n == 0 || !t.data) return -std::numeric_limits<float>::infinity();
    const float* v = t.data.get();
    float m = v[0];
    for (unsigned i = 1; i < n; ++i)
        if (v[i] > m) m = v[i];
    return m;
}

// The strict comparison keeps the first of equal maxima: {3, 7, 7} gives 1. The index is returned
// as a float, which is exact up to 2^24.
float argMax1D(const Tensor& t) {
    Tensor::expectND(t, 1);
    const unsigned n = t.shape.get(0);
    if (n <= 1) return 0.0f;
    const float* v = t.data.get();
    float best = v[0];
    unsigned at = 0;
    for (unsigned k = 1; k < n; ++k)
        if (v[k] > best) {
            best = v[k];
            at = k;
        }
    return static_cast<float>(at);
}

}  // namespace TensorMath
}  // namespace tovra
