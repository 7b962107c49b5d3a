// The run frame that every CPU convolution family shares: the activation
// steps live in the Convolution base, the range runner here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/simd/convolution.h"
#include "core/simd/layer_simd_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {

// The pool of the instance for one split or compute; "Instance is not
// available." when the instance is gone.
std::shared_ptr<Util::ThreadPool> convolution_pool(const std::weak_ptr<TovraInstance>& instance);

// The pool's thread count, for the families' splits.
int pool_thread_count(const std::weak_ptr<TovraInstance>& instance);

// Output channels of each run where a pointwise layer splits its channels
// alone into `runs`, in multiples of 4 (400 on 8 threads: 7 runs of 52 and
// one of 36); the grouped layers after such a layer take their groups by
// the same runs.
inline int64_t channel_run(int64_t channels, int64_t runs) { return ((channels + runs - 1) / runs + 3) & ~int64_t(3); }

// body(i0, i1) over [0, count) items of `floats` each (planes of a copy or
// a sum beside a family's products): on the pool in a few ranges a thread
// where there are enough floats, else here.
template <class Body>
void over_items(const std::weak_ptr<TovraInstance>& instance, int64_t count, int64_t floats, const Body& body) {
    const int threads = count > 1 && count * floats >= (int64_t(1) << 13) ? pool_thread_count(instance) : 1;
    const int64_t ranges = threads > 1 ? std::min<int64_t>(count, 2 * int64_t(threads)) : 1;
    if (ranges <= 1) return body(int64_t(0), count);
    convolution_pool(instance)->execEach(unsigned(ranges), [&](unsigned r) {
        body(count * int64_t(r) / ranges, count * (int64_t(r) + 1) / ranges);
    });
}

// With one range, range 0 runs on the calling thread without touching the
// instance; otherwise one piece per range on the instance's pool, then the
// wait. No ranges: nothing runs.
template <class Kernel, void (Kernel::*Run)(int)>
void run_ranges(const std::weak_ptr<TovraInstance>& instance, int ranges, Kernel* kernel) {
    if (ranges <= 0) return;
    if (ranges == 1) {
        (kernel->*Run)(0);
        return;
    }
    std::shared_ptr<Util::ThreadPool> pool = convolution_pool(instance);
    pool->execEach(unsigned(ranges), [kernel](unsigned range) { (kernel->*Run)(int(range)); });
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
