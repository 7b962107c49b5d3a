// Pieces every CPU kernel shares: the split of work units into ranges with
// private scratch, the 64-byte aligned buffers, and the two ways of running
// work on the pool of the kernel's instance.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/thread_pool.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace simd {

// Contiguous ranges of near-equal size over a kernel's work units.
class Job {
public:
    struct PARAM {
        std::shared_ptr<float> scratch;  // private, 64-byte aligned; empty without scratch
        int32_t begin = 0;
        int32_t end = 0;
    };

    virtual ~Job() = default;

    // At most n ranges over total units, each with its own buffer of scratch
    // floats when scratch > 0. Replaces what the job held; a total or n of 0
    // or less leaves no ranges.
    void init(int32_t total, int32_t n, int32_t scratch);

    std::vector<PARAM> params;
};

// Bytes of the block alloc_mem_block makes for count elements of elementSize
// bytes: whole 64-byte lines; 0 when the size does not fit 64 bits.
uint64_t mem_block_bytes(uint64_t count, uint64_t elementSize);

// Makes out own a new block of count elements, 64-byte aligned and padded to
// whole 64-byte lines. Throws std::bad_alloc when no block can be had, leaving
// out as it was. Instantiated for float, int and unsigned char.
template <typename T>
void alloc_mem_block(std::shared_ptr<T>& out, uint64_t count);

extern template void alloc_mem_block<float>(std::shared_ptr<float>&, uint64_t);
extern template void alloc_mem_block<int>(std::shared_ptr<int>&, uint64_t);
extern template void alloc_mem_block<unsigned char>(std::shared_ptr<unsigned char>&, uint64_t);

// Test hook of alloc_mem_block: kernel tests make an allocation fail, count
// allocations and fill fresh blocks with NaN bytes to show reads of
// uninitialised memory. Off unless a test turns it on.
namespace alloc_hook {
// The n-th call from now (1 is the next) throws std::bad_alloc; 0 turns it off.
void fail_nth(int64_t n);
// Calls since the last reset, failed ones included.
uint64_t count();
void reset_count();
// Fresh blocks filled with quiet-NaN bytes (0xff) while on.
void fill_nan(bool on);
// Everything off and the count at 0.
void reset();
}  // namespace alloc_hook

// The pool of a kernel's instance, held for one compute. Throws
// TovraInvalidState when the instance or its pool is gone, and passes on the
// instance's own refusal.
std::shared_ptr<Util::ThreadPool> lock_pool(const std::weak_ptr<TovraInstance>& instance);

// One task per range of job, fn(range); a job of one range runs on the
// calling thread, and a failure of any task is thrown after all have ended.
template <class F>
void run_job(Util::ThreadPool& pool, const Job& job, const F& fn) {
    if (job.params.empty()) return;
    if (job.params.size() == 1) {
        fn(job.params[0]);
        return;
    }
    auto set = pool.createTaskSet(false);
    for (const Job::PARAM& range : job.params) set->addTask([&fn, &range] { fn(range); });
    set->wait();
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
