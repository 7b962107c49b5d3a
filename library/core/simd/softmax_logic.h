// The work split of the softmax kernels, over a per-instruction-set core that
// computes one contiguous row (softmax_1) or one group of Core::kWidth
// adjacent inner positions along a strided axis (softmax_n).
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/simd/layer_simd_util.h"
#include "core/simd/softmax.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

// Per instruction set: one contiguous row of count floats, and one group of
// cols (at most kWidth) adjacent columns along an axis of count positions
// stride apart. Defined in the set's own source file.
struct SoftmaxAVX2 {
    static constexpr int kWidth = 8;
    static constexpr bool kNearestRounding = false;
    static void row(float* out, const float* in, int count, bool logFlag);
    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag);
};

// Softmax and log-softmax rows in sixteen lanes; groups as AVX2.
struct SoftmaxAVX512 {
    static constexpr int kWidth = SoftmaxAVX2::kWidth;
    static constexpr bool kNearestRounding = false;
    static void row(float* out, const float* in, int count, bool logFlag);
    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag);
};

// Its exponential rounds under the thread's mode: units run to nearest.
struct SoftmaxSSE2 {
    static constexpr int kWidth = 4;
    static constexpr bool kNearestRounding = true;
    static void row(float* out, const float* in, int count, bool logFlag);
    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag);
};

struct SoftmaxNOSIMD {
    static constexpr int kWidth = 4;
    static constexpr bool kNearestRounding = false;

    // One value per column of a group of four.
    struct DATA {
        float v[4];
    };

    // Exponentials of four columns shifted by their maxima, stored to out;
    // returns the reciprocals of the four column sums.
    template <class O, class I>
    static DATA calc_coef_n_body(O out, I in, const DATA& max, int count, int stride);

    static void row(float* out, const float* in, int count, bool logFlag);
    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag);
};

// Round to nearest while a unit runs, the other control bits kept; the
// thread's own mode comes back at the end.
class NearestRounding {
public:
    NearestRounding() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~0x6000u); }
    ~NearestRounding() { _mm_setcsr(saved_); }
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;

private:
    unsigned saved_;
};

struct NoRoundingChange {};

// Below this many elements the work runs on the calling thread; from twice
// kSoftmaxShareElements on it is shared, at least that many a task
// (attention scores at 8 threads, per layer: 12 x 50 x 50 15 -> 12.5-13 us,
// 4 x 64 x 64 9 -> 8 us with 8192 a task).
constexpr int64_t kSoftmaxInlineLimit = 1025;
constexpr int64_t kSoftmaxShareElements = 2048;

template <class Core>
class SoftmaxLogic final : public Softmax {
public:
    SoftmaxLogic(std::weak_ptr<TovraInstance> instance, int outer, int inner, int axisCount, bool logFlag)
        : weak_instance(std::move(instance)),
          outer_count(outer),
          inner_count(inner),
          axis_count(axisCount),
          log_flag(logFlag) {}

    static SoftmaxPtr create(std::weak_ptr<TovraInstance> instance, const TensorUtil::Shape& shape, int axis,
                             bool logFlag) {
        if (axis < 0) axis += static_cast<int>(shape.getDim());
        if (axis < 0 || axis >= static_cast<int>(shape.getDim()))
            throw Util::Exceptions::TovraInternalLogicError("Axis is out of range.");
        const int axisCount = static_cast<int>(shape.get(axis));
        return std::make_shared<SoftmaxLogic>(std::move(instance), static_cast<int>(shape.getOuterSize(axis)),
                                              static_cast<int>(shape.getInnerSize(axis + 1)), axisCount, logFlag);
    }

    void compute(Tensor& out, const Tensor& in) override {
        if (inner_count == 1)
            softmax_1(out, in);
        else
            softmax_n(out, in);
    }

    void softmax_1(Tensor& out, const Tensor& in) {
        float* o = out.data.get();
        const float* x = in.data.get();
        const int64_t axis = axis_count;
        const bool logFlag = log_flag;
        auto rows = [=](int b, int e) {
            [[maybe_unused]] const Scope scope;
            for (int u = b; u < e; ++u) Core::row(o + u * axis, x + u * axis, axis_count, logFlag);
        };
        run(int64_t(outer_count) * axis, outer_count, rows);
    }

    void softmax_n(Tensor& out, const Tensor& in) {
        float* o = out.data.get();
        const float* x = in.data.get();
        const int w = Core::kWidth;
        const int groups = (inner_count + w - 1) / w;
        const int inner = inner_count;
        const int axisCount = axis_count;
        const bool logFlag = log_flag;
        auto units = [=](int b, int e) {
            [[maybe_unused]] const Scope scope;
            for (int u = b; u < e; ++u) {
                const int j = u % groups;
                const int64_t base = (int64_t(u / groups) * axisCount) * inner + int64_t(j) * w;
                Core::group(o + base, x + base, axisCount, inner, std::min(w, inner - j * w), logFlag);
            }
        };
        run(int64_t(outer_count) * inner_count * axis_count, outer_count * groups, units);
    }

private:
    using Scope = typename std::conditional<Core::kNearestRounding, NearestRounding, NoRoundingChange>::type;

    template <class F>
    void run(int64_t elements, int units, const F& fn) {
        if (units <= 0) return;
        if (elements < kSoftmaxInlineLimit || elements < 2 * kSoftmaxShareElements) {
            fn(0, units);
            return;
        }
        // Units of elements / units elements each, at least kSoftmaxShareElements a task.
        const int64_t least = (kSoftmaxShareElements * units + elements - 1) / elements;
        run_shared(lock_pool(weak_instance).get(), units, least, 1, fn);
    }

    std::weak_ptr<TovraInstance> weak_instance;
    int32_t outer_count;
    int32_t inner_count;
    int32_t axis_count;
    bool log_flag;
};

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
