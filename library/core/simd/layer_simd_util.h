// Pieces every CPU kernel shares: the split of work units into ranges with
// private scratch, the 64-byte aligned buffers, and the two ways of running
// work on the pool of the kernel's instance.
#pragma once

#include <algorithm>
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

// A kernel's packed weights as one run of floats; empty where it has none.
struct WeightSpan {
    const float* data = nullptr;
    uint64_t floats = 0;
};

// Bytes of the block alloc_mem_block makes for count elements of elementSize
// bytes: whole 64-byte lines; 0 when the size does not fit 64 bits.
uint64_t mem_block_bytes(uint64_t count, uint64_t elementSize);

// Makes out own a new block of count elements, 64-byte aligned and padded to
// whole 64-byte lines. Throws std::bad_alloc when no block can be had, leaving
// out as it was. Instantiated for float, int and unsigned char.
// While a LastingBlocks lives on the calling thread, blocks of
// kLastingBlockBytes or more come from the huge-page arena of the CPU
// buffers, else from the heap.
template <typename T>
void alloc_mem_block(std::shared_ptr<T>& out, uint64_t count);

constexpr uint64_t kLastingBlockBytes = uint64_t(64) << 10;

// A buffer of the calling thread of at least floats floats, grown on demand
// by alloc (floats -> std::shared_ptr<float>) and kept for the thread's next
// call; each Tag has a buffer of its own.
template <class Tag, class Alloc>
float* grown_thread_buffer(uint64_t floats, Alloc alloc) {
    thread_local std::shared_ptr<float> buffer;
    thread_local uint64_t capacity = 0;
    if (capacity < floats) {
        buffer.reset();
        capacity = 0;
        buffer = alloc(floats);
        capacity = floats;
    }
    return buffer.get();
}

// A scope on this thread for the blocks a kernel keeps as long as its network
// does, its packed constant weights: on 2 MiB pages a layer's weights take a
// few TLB entries, and the hardware's fetches ahead are not cut off every
// 4 KiB. In a network they mostly come from memory (both ways in one
// process, inferences in turn, medians, ms: 1 thread MNASNet-1.0 12.26 ->
// 11.72, MobileNetV2 16.09 -> 15.70, EfficientNet-B0 21.52 -> 21.11; 8
// threads MNASNet-1.0 3.75 -> 3.66, MobileNetV2 3.91 -> 3.75, ResNet-50
// 23.45 -> 22.45). The arena never hands out a dropped block's bytes again,
// so a block that may soon be replaced is made in a Suspend. Scopes nest.
class LastingBlocks {
public:
    LastingBlocks();
    ~LastingBlocks();
    LastingBlocks(const LastingBlocks&) = delete;
    LastingBlocks& operator=(const LastingBlocks&) = delete;
    // Whether blocks made now on this thread come from the arena.
    static bool active();

    // Blocks made while one lives come from the heap again.
    class Suspend {
    public:
        Suspend();
        ~Suspend();
        Suspend(const Suspend&) = delete;
        Suspend& operator=(const Suspend&) = delete;

    private:
        int depth;
    };
};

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

// Scratch of at least `floats` floats, starting on an odd 64-byte line, for
// one compute of a kernel: the layers of a network instance run one after
// another, so they share one block, grown to the largest asked for; the caller
// holds it until its compute returns. On the default instance, whose callers
// may be on several threads, and without an instance, the kernel's own block
// `own` serves, grown the same way. Throws std::bad_alloc as alloc_mem_block
// does, leaving the blocks as they were.
std::shared_ptr<float> layer_scratch(const std::weak_ptr<TovraInstance>& instance, uint64_t floats,
                                     std::shared_ptr<float>& own, uint64_t& own_floats);

// The pool of a kernel's instance, held for one compute. Throws
// TovraInvalidState when the instance or its pool is gone, and passes on the
// instance's own refusal.
std::shared_ptr<Util::ThreadPool> lock_pool(const std::weak_ptr<TovraInstance>& instance);

// Floats of scratch one call of a kernel holds at most over all its ranges
// (and one range at most, where a family declines above it).
constexpr uint64_t kMaxScratchFloats = uint64_t(16) << 20;  // 64 MiB

// Elements a task of a memory-bound kernel gets at least: below twice this
// much, handing work to the pool costs more than it saves. Copy-like kernels
// (element-wise arithmetic, ReLU, transpose, reduce, pooling) move a few
// bytes per element; the exp-like ones (exp, log, erf, gelu, softmax) spend
// a few nanoseconds per element. Both share from 2 x 8192: in a network a
// layer's operands were just written by the layers before it on every
// thread, and one thread alone pulls them from the other cores' caches
// slower than the pool does.
constexpr int64_t kShareCopyElements = 8192;
constexpr int64_t kShareExpElements = 8192;
// The whole-tensor arithmetic (two operands, or one and a scalar) shares from
// 2 x 4096: the per-channel products of squeeze-excitation blocks, 10-60K
// elements, took two or three of eight threads from 8192.
constexpr int64_t kShareArithmeticElements = 4096;

// The exec step that shares units out in contiguous ranges of at least
// minUnits units, at most one range per thread, every range but the last a
// whole number of align units (16 floats keep two ranges off one cache
// line). A step of units or more means one range.
inline int share_step(int64_t units, int threads, int64_t minUnits, int64_t align) {
    if (units <= 0) return 1;
    minUnits = std::max<int64_t>(1, minUnits);
    align = std::max<int64_t>(1, align);
    const int64_t tasks = std::max<int64_t>(1, std::min<int64_t>(threads, units / minUnits));
    int64_t step = (units + tasks - 1) / tasks;
    step = (step + align - 1) / align * align;
    return static_cast<int>(std::min<int64_t>(step, std::max<int64_t>(units, 1)));
}

// fn(first, last) over [0, units) split by share_step: on the calling
// thread alone when one range is all there is or there is no pool.
template <class F>
void run_shared(Util::ThreadPool* pool, int64_t units, int64_t minUnits, int64_t align, const F& fn) {
    if (units <= 0) return;
    const int step = share_step(units, pool ? pool->getThreadNum() : 1, minUnits, align);
    if (!pool || step >= units) {
        fn(0, static_cast<int>(units));
        return;
    }
    pool->exec(0, static_cast<int>(units), step, fn);
}

// One task per range of job, fn(range); a job of one range runs on the
// calling thread, and a failure of any task is thrown after all have ended.
template <class F>
void run_job(Util::ThreadPool& pool, const Job& job, const F& fn) {
    if (job.params.empty()) return;
    if (job.params.size() == 1) {
        fn(job.params[0]);
        return;
    }
    pool.execEach(unsigned(job.params.size()), [&fn, &job](unsigned i) { fn(job.params[i]); });
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
