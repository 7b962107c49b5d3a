// The broadcasting element loop: one per-element kernel over an output and up
// to two inputs whose shapes broadcast to it (sizes aligned at the last axis,
// a size of 1 or a missing leading axis repeats). Small outputs run on the
// calling thread; from 65536 elements on the work is cut into whole units of
// 65536 output elements on the pool of the output's instance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>

#include "util/tensor/shape.h"
#include "util/thread_pool.h"

namespace tovra {
class TovraInstance;

namespace TensorUtil {

// Loop plan: one entry per level, outermost first. A stride is 0 exactly
// where its size is 1; the levels run in the output's row-major order, so the
// innermost level is one contiguous run of output elements.
struct WorkShape {
    std::deque<unsigned> outSizes;
    std::deque<unsigned> outStrides;
    std::deque<unsigned> in1Sizes;
    std::deque<unsigned> in1Strides;
    std::deque<unsigned> in2Sizes;
    std::deque<unsigned> in2Strides;
};

namespace TensorLoop {

constexpr unsigned kWorkUnit = 65536;

// The plan for out = f(in1[, in2]); in2 is not read unless hasIn2.
WorkShape _core_workshape(bool hasIn2, const Shape& out, const Shape& in1, const Shape& in2);

namespace detail {

// An absent input is a std::nullptr_t; the kernel receives a null address.
template <class P>
inline P at(P p, size_t offset) { return p + offset; }
inline std::nullptr_t at(std::nullptr_t, size_t) { return nullptr; }

// The output instance's pool, or null when the instance is gone (the work
// then runs on the calling thread).
std::shared_ptr<Util::ThreadPool> takePool(const std::weak_ptr<TovraInstance>& instance);

// Runs range(begin, end) over [0, n) in whole work units on the pool.
template <class R>
void split(const std::weak_ptr<TovraInstance>& instance, unsigned n, const R& range) {
    const std::shared_ptr<Util::ThreadPool> pool = takePool(instance);
    if (!pool) {
        range(0u, n);
        return;
    }
    const int units = static_cast<int>((uint64_t(n) + kWorkUnit - 1) / kWorkUnit);
    pool->exec(0, units, 1, [&](int firstUnit, int lastUnit) {
        const unsigned begin = static_cast<unsigned>(uint64_t(firstUnit) * kWorkUnit);
        const unsigned end = static_cast<unsigned>(std::min<uint64_t>(uint64_t(lastUnit) * kWorkUnit, n));
        range(begin, end);
    });
}

// length kernel calls along one run, inputs stepping by s1 and s2.
template <class In1, class In2, class K>
inline void run(float* out, In1 a, unsigned s1, In2 b, unsigned s2, unsigned length, const K& kernel) {
    constexpr bool hasA = !std::is_same<In1, std::nullptr_t>::value;
    constexpr bool hasB = !std::is_same<In2, std::nullptr_t>::value;
    // Unit and zero steps get loops of their own so that they vectorise. A
    // repeated element is read once: a broadcast input never shares its
    // buffer with the output, so the writes cannot change it.
    if ((!hasA || s1 == 1) && (!hasB || s2 == 1)) {
        for (unsigned t = 0; t < length; ++t) kernel(out + t, at(a, t), at(b, t));
    } else if ((!hasA || s1 == 1) && s2 == 0) {
        if constexpr (hasB) {
            const auto repeated = *b;
            for (unsigned t = 0; t < length; ++t) kernel(out + t, at(a, t), &repeated);
        }
    } else if (s1 == 0 && (!hasB || s2 == 1)) {
        if constexpr (hasA) {
            const auto repeated = *a;
            for (unsigned t = 0; t < length; ++t) kernel(out + t, &repeated, at(b, t));
        }
    } else {
        for (unsigned t = 0; t < length; ++t) kernel(out + t, at(a, size_t(s1) * t), at(b, size_t(s2) * t));
    }
}

}  // namespace detail

// Calls visit(o, i1, i2, length, s1, s2) for the runs that cover the output
// elements with flat indices [begin, end): a run is length elements from
// output index o along the innermost level, its inputs starting at element
// indices i1 and i2 and stepping by s1 and s2.
template <class V>
void forEachRun(unsigned levels, const WorkShape& plan, unsigned begin, unsigned end, const V& visit) {
    if (begin == end) return;
    const unsigned C = plan.outSizes[levels - 1];
    const unsigned s1 = plan.in1Strides[levels - 1];
    const unsigned s2 = plan.in2Strides[levels - 1];
    unsigned k = begin / C;
    unsigned p = begin % C;
    unsigned o = begin;
    unsigned remaining = end - begin;
    for (;;) {
        unsigned i1 = s1 * p;
        unsigned i2 = s2 * p;
        unsigned q = k;
        for (unsigned j = levels - 1; j-- > 0;) {
            const unsigned size = plan.outSizes[j];
            const unsigned digit = q % size;
            i1 += digit * plan.in1Strides[j];
            i2 += digit * plan.in2Strides[j];
            q /= size;
        }
        const unsigned length = std::min(C - p, remaining);
        visit(o, i1, i2, length, s1, s2);
        o += length;
        remaining -= length;
        if (remaining == 0) return;
        p = 0;
        ++k;
    }
}

// Applies the kernel to the output elements with flat indices [begin, end).
template <class In1, class In2, class K>
void _internalLoop(float* out, In1 in1, In2 in2, unsigned levels, const WorkShape& plan, unsigned begin,
                   unsigned end, const K& kernel) {
    forEachRun(levels, plan, begin, end,
               [&](unsigned o, unsigned i1, unsigned i2, unsigned length, unsigned s1, unsigned s2) {
                   detail::run(out + o, detail::at(in1, i1), s1, detail::at(in2, i2), s2, length, kernel);
               });
}

// kernel(float* out, in1 element address, in2 element address) for every
// element of the output's shape. in1/in2 are float pointers, or nullptr for
// an absent input (with an empty shape). Checks no shapes: each input's rank
// is at most the output's and each of its sizes is 1 or the output's.
template <class In1, class In2, class K>
void loop(float* out, In1 in1, In2 in2, const Shape& outShape, const Shape& in1Shape, const Shape& in2Shape,
          const std::weak_ptr<TovraInstance>& instance, const K& kernel) {
    constexpr bool hasIn1 = !std::is_same<In1, std::nullptr_t>::value;
    constexpr bool hasIn2 = !std::is_same<In2, std::nullptr_t>::value;
    if (outShape.getDim() == 0) {
        kernel(out, in1, in2);
        return;
    }
    const auto& outZero = outShape.toVecZeroStride();
    const bool flat = (!hasIn1 || in1Shape.toVecZeroStride() == outZero) &&
                      (!hasIn2 || in2Shape.toVecZeroStride() == outZero);
    if (flat) {
        const unsigned n = outShape.len();
        const auto range = [&](unsigned begin, unsigned end) {
            for (unsigned i = begin; i < end; ++i) kernel(out + i, detail::at(in1, i), detail::at(in2, i));
        };
        if (n < kWorkUnit)
            range(0u, n);
        else
            detail::split(instance, n, range);
        return;
    }
    const unsigned n = outShape.getInnerSize(0);
    // An output without elements has nothing to plan.
    if (n == 0) return;
    const WorkShape plan = _core_workshape(hasIn2, outShape, in1Shape, in2Shape);
    const unsigned levels = static_cast<unsigned>(plan.outSizes.size());
    const auto range = [&](unsigned begin, unsigned end) {
        _internalLoop(out, in1, in2, levels, plan, begin, end, kernel);
    };
    if (n < kWorkUnit)
        range(0u, n);
    else
        detail::split(instance, n, range);
}

}  // namespace TensorLoop
}  // namespace TensorUtil
}  // namespace tovra
