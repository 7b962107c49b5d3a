// The instance's whole-tensor arithmetic on the element-wise and exp/log
// kernels: equal shapes as one flat run, broadcasts as rows of a plan whose
// axes are merged where the layout allows, shared over the instance's pool in
// ranges large enough to pay for the hand-over.
#include "util/tensor/simd_tensor_ops.h"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "core/simd/eltwise.h"
#include "core/simd/function.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/simd_tensor_plan.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace TensorUtil {

using core::simd::BroadcastPlan;
using core::simd::Eltwise;
using core::simd::EltwisePtr;
using core::simd::FunctionPtr;

namespace {

#ifndef NDEBUG
// Each of in's sizes, aligned at the last axis, is 1 or out's.
bool broadcastsTo(const Shape& in, const Shape& out) {
    const auto& is = in.toVecShape();
    const auto& os = out.toVecShape();
    if (is.size() > os.size()) return false;
    // Missing leading axes need no check. For sizes {3, 1} against {2, 3, 4} d is 1, so 3 meets 3
    // and the 1 fits the 4.
    const size_t d = os.size() - is.size();
    for (size_t k = 0; k < is.size(); ++k)
        if (is[k] != 1 && is[k] != os[d + k]) return false;
    return true;
}
#endif

// Holds one kernel per operation and sends each call down one of four paths: equal shapes,
// broadcast, tensor with scalar, or exp and log. All of them end in shared, which decides whether
// the pool is used. The object keeps neither the instance nor its pool alive.
class SimdTensorOpsLogic final : public SimdTensorOps {
public:
    explicit SimdTensorOpsLogic(const std::weak_ptr<TovraInstance>& instance) {
        // The local owner keeps the instance alive until the kernels are created; afterwards only
        // the weak pool reference remains.
        std::shared_ptr<TovraInstance> owner = instance.lock();
        if (!owner) throw Util::Exceptions::TovraInvalidState("instance is gone");
        pool = owner->getThreadPool();
        add_ = core::simd::create_add(instance);
        sub_ = core::simd::create_sub(instance);
        mul_ = core::simd::create_mul(instance);
        div_ = core::simd::create_div(instance);
        min_ = core::simd::create_min(instance);
        max_ = core::simd::create_max(instance);
        exp_ = core::simd::create_exp(instance);
        log_ = core::simd::create_log(instance);
    }

    void add(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*add_, out, a, b); }
    void sub(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*sub_, out, a, b); }
    void mul(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*mul_, out, a, b); }
    void div(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*div_, out, a, b); }
    void max(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*max_, out, a, b); }
    void min(Tensor& out, const Tensor& a, const Tensor& b) override { binary(*min_, out, a, b); }
    void add(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*add_, out, a, b); }
    void sub(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*sub_, out, a, b); }
    void mul(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*mul_, out, a, b); }
    void div(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*div_, out, a, b); }
    void max(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*max_, out, a, b); }
    void min(Tensor& out, const Tensor& a, float b) override { eltwise_run_eb(*min_, out, a, b); }
    void exp(Tensor& out, const Tensor& in) override { function_run(*exp_, out, in); }
    void log(Tensor& out, const Tensor& in) override { function_run(*log_, out, in); }

private:
    std::shared_ptr<Util::ThreadPool> lockPool() const {
        std::shared_ptr<Util::ThreadPool> locked = pool.lock();
        // The pool may go before this object does, so each shared run locks it anew and throws if
        // it is gone.
        if (!locked) throw Util::Exceptions::TovraInvalidState("thread pool is gone");
        return locked;
    }

    void binary(const Eltwise& kernel, Tensor& out, const Tensor& a, const Tensor& b) {
        // Checked in debug builds only; in release builds the caller answers for shapes that fit.
        assert(broadcastsTo(a.shape, out.shape) && broadcastsTo(b.shape, out.shape));
        // An output larger than two equal inputs also counts as a broadcast, so both inputs are
        // compared with out and not with each other.
        if (out.shape != a.shape || out.shape != b.shape)
            eltwise_run_broadcast(kernel, out, a, b);
        else
            eltwise_run(kernel, out, a, b);
    }

    // Ranges of whole cache lines, at least `least` elements each, one per
    // thread at most; smaller work runs on the calling thread.
    template <class F>
    void shared(int64_t n, unsigned least, const F& fn) {
        if (n <= 0) return;
        // Splitting pays only if two tasks of least elements fit: with least = 1000, 1999 elements
        // run here and 2000 may be shared. This path does not touch the pool, so small work runs
        // even after the pool is gone.
        if (n < 2 * int64_t(least)) {
            fn(0, static_cast<int>(n));
            return;
        }
        // The temporary pointer from lockPool lives to the end of this statement and so holds the
        // pool through the whole run.
        core::simd::run_shared(lockPool().get(), n, least, kLine, fn);
    }

    void eltwise_run(const Eltwise& kernel, Tensor& out, const Tensor& a, const Tensor& b) {
        float* o = out.data.get();
        const float* pa = a.data.get();
        const float* pb = b.data.get();
        // Ranges index all three arrays alike, so tasks write to separate parts of out.
        shared(out.shape.len(), eltwise_block, [&](int s, int e) { kernel.run_block(o + s, pa + s, pb + s, e - s); });
    }

    void eltwise_run_broadcast(const Eltwise& kernel, Tensor& out, const Tensor& a, const Tensor& b) {
        // An empty output leaves before a plan is made, since a row length of 0 would be a divisor
        // in run_broadcast_range.
        if (out.shape.len() == 0) return;
        const BroadcastPlan plan = core::simd::make_broadcast_plan(out.shape, a.shape, b.shape);
        float* o = out.data.get();
        const float* pa = a.data.get();
        const float* pb = b.data.get();
        // Ranges are flat output positions and may begin or end inside a row; run_broadcast_range
        // finds the row and column itself. The tasks share the plan and only read it.
        shared(out.shape.getInnerSize(0), eltwise_block,
               [&](int s, int e) { core::simd::run_broadcast_range(kernel, plan, o, pa, pb, s, e); });
    }

    void eltwise_run_eb(const Eltwise& kernel, Tensor& out, const Tensor& a, float scalar) {
        const int64_t n = out.shape.len();
        // Only the element count matters here, not the shape: a is read as one flat run.
        assert(a.count >= n);
        float* o = out.data.get();
        const float* pa = a.data.get();
        shared(n, eltwise_block, [&](int s, int e) { kernel.run_block_eb(o + s, pa + s, scalar, e - s); });
    }

    // The same flat split as for a scalar operand, but with the threshold for exp and log.
    void function_run(const core::simd::Function& kernel, Tensor& out, const Tensor& in) {
        const int64_t n = out.shape.len();
        assert(in.count >= n);
        float* o = out.data.get();
        const float* pi = in.data.get();
        shared(n, function_block, [&](int s, int e) { kernel.run(o + s, pi + s, e - s); });
    }

    std::weak_ptr<Util::ThreadPool> pool;
    EltwisePtr add_, sub_, mul_, div_, min_, max_;
    FunctionPtr exp_, log_;
    // The least elements of a task: binary and tensor-scalar operations,
    // then exp and log; ranges are whole 64-byte lines.
    const unsigned eltwise_block = core::simd::kShareArithmeticElements;
    const unsigned function_block = core::simd::kShareExpElements;
    // 16 floats of 4 bytes make one 64-byte line.
    static constexpr int64_t kLine = 16;
};

}  // namespace

std::shared_ptr<SimdTensorOps> SimdTensorOps::create(std::weak_ptr<TovraInstance> instance) {
    return std::make_shared<SimdTensorOpsLogic>(instance);
}

}  // namespace TensorUtil
}  // namespace tovra
