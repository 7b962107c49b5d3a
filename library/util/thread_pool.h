// The per-instance worker pool. A pool of N threads runs N - 1 workers; the
// N-th is the caller, which works through the queue while it waits.
//
// Idle workers spin briefly on the length of the queue before they sleep
// on the wake-up condition, so back-to-back task sets cost no system call; a
// task added while workers sleep wakes them. Woken together, workers tend to
// land on the same processors and then take turns on them: a worker that
// finds itself on a processor of a thread started before it (the caller
// first) moves to one that no thread of the pool is on.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovra {
namespace Util {

namespace Exceptions {
class TovraException;
}

namespace detail {
// Jobs of up to this many pieces give each thread the pieces of its own slot
// first; larger ones are claimed in order from one count.
constexpr unsigned kOwnedJobPieces = 32;
// The word of a range job, and the claim and done words of its pieces: a
// generation (bits 16-63) and a count (bits 0-15), the pieces of the job,
// the pieces claimed from a slot's share or those a slot has run.
constexpr unsigned kJobCountBits = 16;
inline uint64_t jobWord(uint64_t generation, unsigned count) { return (generation << kJobCountBits) | count; }
inline uint64_t jobGeneration(uint64_t word) { return word >> kJobCountBits; }
inline unsigned jobCount(uint64_t word) { return unsigned(word & ((uint64_t(1) << kJobCountBits) - 1)); }
// The generation after g, never 0 (the words' start).
inline uint64_t nextJobGeneration(uint64_t g) {
    const uint64_t next = (g + 1) & ((uint64_t(1) << (64 - kJobCountBits)) - 1);
    return next ? next : 1;
}
// How many pieces of a job of up to kOwnedJobPieces the thread of slot owns:
// slot, slot + threads, ... below pieces.
inline unsigned ownedPieces(unsigned slot, unsigned pieces, unsigned threads) {
    return slot < pieces ? (pieces - 1 - slot) / threads + 1 : 0;
}
}  // namespace detail

class ThreadPool;
class TaskSet;

struct TaskArgs {
    std::function<void()> task;
    std::shared_ptr<TaskSet> taskSet;
};

struct Worker {
    ThreadPool* pool;
    void operator()();
};

// A group of tasks of one pool, filled with addTask and finished with wait.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
public:
    TaskSet(ThreadPool& pool, bool wakeOnEveryAdd);
    ~TaskSet();

    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void addTask(const std::function<void()>& task);
    // Runs queued tasks, waits for every task of this set, then rethrows the
    // failure kept last (as the root exception class).
    void wait();
    void run(TaskArgs& args);
    // Runs one piece of the set's work on the calling thread without queueing
    // it; a failure is kept as a failed task's would be, for wait to throw.
    template <class F>
    void runHere(const F& piece);

private:
    friend class ThreadPool;
    // Queues count tasks made by makeTask(i) as addTask would, with one hold
    // of the queue for all of them.
    template <class MakeTask>
    void addTasks(unsigned count, const MakeTask& makeTask);

    void keepFailure(std::exception_ptr failure);
    // Queues n entries of this set and wakes sleepers as addTask does.
    void queueBatch(TaskArgs* entries, unsigned n);

    ThreadPool& pool_;
    // Counted without the pool lock: tasks finish and the waiter looks at the
    // counts without queueing for it.
    std::atomic<unsigned> added_{0};
    std::atomic<int> finished_{0};
    std::condition_variable allDone_;
    bool wakeOnEveryAdd_;
    // Set while the waiter sleeps on allDone_, so that only then the last
    // finisher takes the lock to notify it.
    std::atomic<bool> waiterAsleep_{false};
    std::shared_ptr<Exceptions::TovraException> error_;
};

class ThreadPool {
public:
    explicit ThreadPool(bool single);
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // 0 asks for the hardware concurrency; otherwise 1 to 32.
    void setThreadNum(int n);
    void stopAll();

    std::shared_ptr<TaskSet> createTaskSet(bool wakeOnEveryAdd);
    // Jobs are cut into as many pieces as there are threads.
    unsigned calcTaskCount(unsigned units) const;
    int getThreadNum() const { return threadNum_; }
    unsigned getWorkerID();
    bool checkLittleCore() const;
    int getPhysicalCoreNum() const { return physicalCoreNum_; }
    // Threads of the pool that wait for work meanwhile fetch the lines of
    // [data, data + bytes) into their caches, a few at a time, until the
    // next call (the same span again goes on where it was); null stops
    // them. Only a hint: nothing is read, and the span may go away.
    void fetchWhileIdle(const void* data, size_t bytes);
    // The calling thread runs fn(ctx) once, the next time it waits for other
    // threads' pieces of a job it opened on any pool; null forgets it. For
    // work of its next step that needs no result, such as fetching objects;
    // fn must not throw.
    static void onNextWait(void (*fn)(const void*), const void* ctx);
    // The calling thread's slot: a worker's own, 0 for any other thread.
    unsigned slotHere() const;
    // How fast each slot runs, for splits that size a slot's own range by
    // it: which processor runs slower changes between processes and, for
    // stretches of a few milliseconds, within one. notePaces takes each
    // slot's time per unit of work from a job in which every slot ran a
    // range of its own; paces gives each slot's recent time per unit over
    // the slots' mean (above 1 slower), false before a note of as many
    // slots.
    void notePaces(const double* timePerUnit, unsigned slots);
    bool paces(double* relative, unsigned slots) const;

    // fn(first, last) on at most calcTaskCount pieces of [begin, end), each
    // a whole number of steps.
    template <class F>
    void exec(int begin, int end, int step, const F& fn);
    // fn(first0, last0, first1, last1) on rectangles of the two ranges.
    template <class F>
    void exec2D(int begin0, int end0, int step0, int begin1, int end1, int step1, const F& fn);
    // fn(i) for every i below count, each a piece that the next free thread
    // takes, as a set of count tasks waited for would run them: in order on
    // the calling thread when the pool has one thread, a failure then
    // leaving at once with its own class.
    template <class F>
    void execEach(unsigned count, const F& fn);

private:
    friend class TaskSet;
    friend struct Worker;

    // exec and exec2D share their pieces with the workers through one range
    // job, not the queue: a round costs no allocation and no lock. The job's
    // word stays as its opener wrote it while the job runs; each slot claims
    // its own pieces from a word on a line of its own, which other threads
    // touch only to take what is left, and counts the pieces it ran on
    // another that only it writes. A second job meanwhile (nested, or from
    // another thread) goes through the queue. False when the job is taken;
    // otherwise runs call(ctx, i) for every i below pieces, here and on the
    // workers, and throws the failure kept last as the root class.
    // A trivially copyable context of up to kJobContextBytes (ctxBytes) goes
    // over as a copy in the rest of the job's line: a worker then takes one
    // line from the opener's core, where it took the job's word and then the
    // context's line of the opener's stack.
    using JobCall = void (*)(const void* ctx, unsigned piece);
    bool runJob(unsigned pieces, const void* ctx, JobCall call, size_t ctxBytes = 0);
    template <class C>
    static constexpr size_t jobContextBytes() {
        return std::is_trivially_copyable<C>::value && sizeof(C) <= kJobContextBytes &&
                       alignof(C) <= 16
                   ? sizeof(C)
                   : 0;
    }
    // Claims and runs pieces of the job of word until none is left, the
    // pieces of the thread's own slot first, then those of the next slots
    // round; the number it ran. A worker (counted) publishes them on its
    // slot's done word; the opener keeps its own.
    unsigned runJobPieces(unsigned slot, uint64_t word, bool counted);
    // The next of count pieces from claim, in the job of word; -1 when all
    // are taken or the job has ended.
    // seen is the claim word as last known, possibly stale (an exchange
    // that fails on it loads the current one); left as the word last seen.
    int claimPiece(std::atomic<uint64_t>& claim, uint64_t word, unsigned count, uint64_t& seen);
    static constexpr unsigned kMaxJobPieces = 0xffffu;

    // Fetches the next lines of the idle span; false when none is left.
    bool fetchSome();
    static constexpr uint64_t kFetchStep = 2048;
    // The idle span: its first byte, its length and the next offset to
    // fetch. Set by one thread while others read it: a mix of two spans only
    // fetches lines nobody asked for.
    alignas(64) std::atomic<const char*> fetchBase_{nullptr};
    std::atomic<uint64_t> fetchEnd_{0};
    alignas(64) std::atomic<uint64_t> fetchNext_{0};

    // Each slot's pace, a running mean of the notes; 0 until the first
    // note and after the thread count changes. Noted by the thread that ran
    // a job, read by the next: a lost update only makes a split less even.
    static constexpr unsigned kPaceSlots = 32;
    alignas(64) std::atomic<float> paces_[kPaceSlots];
    std::atomic<unsigned> paceSlots_{0};

    // Whether the queue looks non-empty, read without the lock.
    bool hasQueuedTasks() const { return queued_.load(std::memory_order_relaxed) > 0; }
    // Claims one queued task without the lock; false when none is left.
    bool reserveTask();
    // Moves the front of the queue into entry, after a successful reservation.
    void popReserved(TaskArgs& entry);

    // The queue itself is held only for a push or a pop, under a spin lock:
    // a blocked std::mutex would cost both sides a system call.
    class QueueLock {
    public:
        explicit QueueLock(std::atomic<bool>& flag);
        ~QueueLock() { flag_.store(false, std::memory_order_release); }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        std::atomic<bool>& flag_;
    };

    int threadNum_ = 1;
    bool single_;
    std::vector<std::thread> workers_;
    std::map<std::thread::id, uint32_t> workerTable_;
    alignas(64) std::mutex mutex_;
    std::condition_variable wake_;
    alignas(64) std::atomic<bool> queueLock_{false};
    std::queue<TaskArgs, std::deque<TaskArgs>> queue_;
    // Queued tasks that no thread has claimed: raised under the lock after a
    // push, lowered without it by the thread that claims one, which then pops
    // under the lock. Idle threads spin on it, on a line of its own.
    alignas(64) std::atomic<int> queued_{0};
    // Each thread's last seen processor, -1 before the first look: the
    // caller's at 0, the workers' in their start order.
    std::unique_ptr<std::atomic<int>[]> threadCpus_;
    unsigned threadCpuCount_ = 0;
    std::atomic<unsigned> startedWorkers_{0};
    // Notes the calling thread's processor in its slot; a worker that shares
    // it with a lower slot moves, at most once a millisecond (lastMove, us).
    void notePlace(unsigned slot);
    void spreadOut(unsigned slot, int64_t& lastMove);
    // Workers sleeping on wake_, or about to.
    alignas(64) std::atomic<int> sleeping_{0};
    std::atomic<bool> stop_{false};
    int physicalCoreNum_ = 0;
    // The range job, its word as detail::jobWord lays it out (generation and
    // pieces). call and ctx are written before the word that opens a
    // generation and read only after a claim in it.
    alignas(64) std::atomic<uint64_t> jobState_{0};
    uint64_t jobGeneration_ = 0;
    JobCall jobCall_ = nullptr;
    const void* jobCtx_ = nullptr;
    // The rest of the job's line: the copy of a small context.
    static constexpr size_t kJobContextBytes = 32;
    alignas(16) unsigned char jobContext_[kJobContextBytes];
    // Each slot's claim word (how many of its own pieces are taken) and done
    // word (how many pieces it ran), both stamped with the generation. Two
    // lines apart: the processor fetches lines in pairs.
    struct alignas(128) JobLine {
        std::atomic<uint64_t> word{0};
        // On a done line: the slot's claim word as its thread last left it,
        // which its first claim of the next job expects.
        uint64_t claimSeen = 0;
    };
    static constexpr unsigned kJobSlots = 32;
    JobLine jobClaims_[kJobSlots];
    JobLine jobDone_[kJobSlots];
    // The claim word of jobs of more than kOwnedJobPieces pieces.
    JobLine jobNext_;
    alignas(128) std::atomic<bool> jobWaiterAsleep_{false};
    alignas(128) std::atomic<bool> jobBusy_{false};
    std::condition_variable jobDoneCv_;
    std::shared_ptr<Exceptions::TovraException> jobError_;
    // Set with jobError_ before the failing piece counts itself done, so the
    // waiter takes the lock for the error only when there is one.
    std::atomic<bool> jobFailed_{false};
};

// Distinct (physical id, core id) pairs of a /proc/cpuinfo text, capped at
// hardwareThreads; 0 when no "core id" line is found.
int countPhysicalCores(std::istream& cpuinfo, unsigned hardwareThreads);

// Flush-to-zero and denormals-are-zero on the calling thread.
void setFlushDenormalsToZero();

namespace detail {
// The processor that the pool thread of slot should move to: the first of
// allowed after its own (slotCpus[slot]), in a circle, that no slot holds; -1
// when no lower slot holds its processor or every allowed one is taken.
int spreadTarget(const int* slotCpus, unsigned count, unsigned slot, const std::vector<int>& allowed);

// Steps in [begin, end), counted without int overflow.
inline int stepCount(int begin, int end, int step) {
    return static_cast<int>((int64_t(end) - begin + step - 1) / step);
}

// a + b clipped to limit, without int overflow.
inline int clippedEnd(int a, int64_t b, int limit) {
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(a) + b, limit));
}
}  // namespace detail

template <class F>
void TaskSet::runHere(const F& piece) {
    try {
        piece();
    } catch (...) {
        keepFailure(std::current_exception());
    }
}

template <class MakeTask>
void TaskSet::addTasks(unsigned count, const MakeTask& makeTask) {
    if (pool_.threadNum_ == 1) {
        for (unsigned i = 0; i < count; ++i) addTask(makeTask(i));
        return;
    }
    constexpr unsigned kBatch = 16;
    TaskArgs batch[kBatch];
    for (unsigned done = 0; done < count;) {
        const unsigned n = std::min(kBatch, count - done);
        for (unsigned i = 0; i < n; ++i) batch[i] = TaskArgs{makeTask(done + i), shared_from_this()};
        queueBatch(batch, n);
        done += n;
    }
}

template <class F>
void ThreadPool::exec(int begin, int end, int step, const F& fn) {
    const int units = detail::stepCount(begin, end, step);
    const unsigned tasks = calcTaskCount(static_cast<unsigned>(units));
    if (units == 1 || tasks == 1) {
        fn(begin, end);
        return;
    }
    if (begin >= end) {
        return;
    }
    const int64_t chunk = int64_t(step) * ((tasks + static_cast<unsigned>(units) - 1) / tasks);
    const unsigned others = static_cast<unsigned>((int64_t(end) - begin - 1) / chunk);
    struct Range {
        const F* fn;
        int begin, end;
        int64_t chunk;
    };
    const Range range{&fn, begin, end, chunk};
    const auto piece = [](const void* ctx, unsigned i) {
        const Range& r = *static_cast<const Range*>(ctx);
        const int first = static_cast<int>(r.begin + r.chunk * int64_t(i));
        (*r.fn)(first, detail::clippedEnd(first, r.chunk, r.end));
    };
    if (runJob(others + 1, &range, piece, jobContextBytes<Range>())) return;
    auto set = createTaskSet(false);
    // The first piece is the caller's own: it runs while the workers take
    // the others.
    const int firstEnd = detail::clippedEnd(begin, chunk, end);
    set->addTasks(others, [&fn, begin, chunk, end](unsigned i) {
        const int first = static_cast<int>(begin + chunk * (int64_t(i) + 1));
        const int last = detail::clippedEnd(first, chunk, end);
        return std::function<void()>([&fn, first, last] { fn(first, last); });
    });
    set->runHere([&] { fn(begin, firstEnd); });
    set->wait();
}

template <class F>
void ThreadPool::execEach(unsigned count, const F& fn) {
    if (count == 0) return;
    if (count == 1 || threadNum_ == 1) {
        for (unsigned i = 0; i < count; ++i) fn(i);
        return;
    }
    const auto piece = [](const void* ctx, unsigned i) { (*static_cast<const F*>(ctx))(i); };
    if (runJob(count, &fn, piece, jobContextBytes<F>())) return;
    auto set = createTaskSet(false);
    set->addTasks(count, [&fn](unsigned i) { return std::function<void()>([&fn, i] { fn(i); }); });
    set->wait();
}

template <class F>
void ThreadPool::exec2D(int begin0, int end0, int step0, int begin1, int end1, int step1, const F& fn) {
    const int units0 = detail::stepCount(begin0, end0, step0);
    const int units1 = detail::stepCount(begin1, end1, step1);
    const int64_t total = int64_t(units0) * units1;
    const unsigned tasks = calcTaskCount(static_cast<unsigned>(total));
    if (tasks == 1 || total == 1) {
        fn(begin0, end0, begin1, end1);
        return;
    }
    const unsigned u0 = static_cast<unsigned>(units0);
    const unsigned u1 = static_cast<unsigned>(units1);
    // Rectangles of chunk0 x chunk1, n1 along the second range; with a
    // chunk1 of 0 each takes the whole second range.
    struct Grid {
        const F* fn;
        int begin0, end0, begin1, end1;
        int64_t chunk0, chunk1;
        unsigned n1;
    };
    Grid grid{&fn, begin0, end0, begin1, end1, 0, 0, 1};
    unsigned pieces = 0;
    if (u0 < tasks) {
        if (begin0 < end0 && begin1 < end1) {
            const uint64_t per = (uint64_t(total) + tasks - 1) / tasks;
            grid.chunk1 = per < u1 ? int64_t(step1) * int64_t(per) : int64_t(end1) - begin1;
            grid.chunk0 = int64_t((per + u1 - 1) / u1) * step0;
            grid.n1 = static_cast<unsigned>((int64_t(end1) - begin1 + grid.chunk1 - 1) / grid.chunk1);
            pieces = static_cast<unsigned>((int64_t(end0) - begin0 + grid.chunk0 - 1) / grid.chunk0) * grid.n1;
        }
    } else if (begin0 < end0) {
        grid.chunk0 = int64_t(step0) * ((u0 + tasks - 1) / tasks);
        pieces = static_cast<unsigned>((int64_t(end0) - begin0 + grid.chunk0 - 1) / grid.chunk0);
    }
    if (pieces == 0) return;
    const auto piece = [](const void* ctx, unsigned i) {
        const Grid& g = *static_cast<const Grid*>(ctx);
        const int f0 = static_cast<int>(g.begin0 + g.chunk0 * int64_t(i / g.n1));
        const int l0 = detail::clippedEnd(f0, g.chunk0, g.end0);
        if (g.chunk1 == 0) return (*g.fn)(f0, l0, g.begin1, g.end1);
        const int f1 = static_cast<int>(g.begin1 + g.chunk1 * int64_t(i % g.n1));
        (*g.fn)(f0, l0, f1, detail::clippedEnd(f1, g.chunk1, g.end1));
    };
    if (runJob(pieces, &grid, piece, jobContextBytes<Grid>())) return;
    auto set = createTaskSet(false);
    if (u0 < tasks) {
        if (begin0 < end0 && begin1 < end1) {
            // Both ranges are non-empty here, so total > 0 and nothing wraps.
            const uint64_t per = (uint64_t(total) + tasks - 1) / tasks;
            const int64_t chunk1 = per < u1 ? int64_t(step1) * int64_t(per) : int64_t(end1) - begin1;
            const uint64_t rows = (per + u1 - 1) / u1;
            const int64_t chunk0 = int64_t(rows) * step0;
            for (int64_t a0 = begin0; a0 < end0; a0 += chunk0) {
                const int f0 = static_cast<int>(a0);
                const int l0 = detail::clippedEnd(f0, chunk0, end0);
                for (int64_t a1 = begin1; a1 < end1; a1 += chunk1) {
                    const int f1 = static_cast<int>(a1);
                    const int l1 = detail::clippedEnd(f1, chunk1, end1);
                    set->addTask([&fn, f0, l0, f1, l1] { fn(f0, l0, f1, l1); });
                }
            }
        }
    } else {
        const int64_t chunk0 = int64_t(step0) * ((u0 + tasks - 1) / tasks);
        for (int64_t a0 = begin0; a0 < end0; a0 += chunk0) {
            const int f0 = static_cast<int>(a0);
            const int l0 = detail::clippedEnd(f0, chunk0, end0);
            set->addTask([&fn, f0, l0, begin1, end1] { fn(f0, l0, begin1, end1); });
        }
    }
    set->wait();
}

}  // namespace Util
}  // namespace tovra
