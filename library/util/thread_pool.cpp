#include "util/thread_pool.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#ifdef __linux__
#include <sched.h>
#endif
#include <string>
#include <utility>

#include "util/exceptions.h"
#include "util/prefetch.h"
#ifdef _WIN32
#include "platform/windows/system_info.h"
#endif

namespace tovra {
namespace Util {

using Exceptions::TovraException;

void setFlushDenormalsToZero() {
#if defined(__x86_64__) || defined(__i386__)
    // MXCSR bit 15 flush-to-zero, bit 6 denormals-are-zero.
    __builtin_ia32_ldmxcsr(__builtin_ia32_stmxcsr() | 0x8040u);
#endif
}

namespace {

// The unsigned number after the first ": " of a line.
bool numberAfterColon(const std::string& line, unsigned& value) {
    const auto pos = line.find(": ");
    if (pos == std::string::npos) {
        return false;
    }
    try {
        value = static_cast<unsigned>(std::stoul(line.substr(pos + 2)));
    } catch (const std::exception&) {
        return false;  // a malformed line does not name a core
    }
    return true;
}

}  // namespace

int countPhysicalCores(std::istream& in, unsigned hardwareThreads) {
    std::set<std::pair<unsigned, unsigned>> cores;
    unsigned physicalId = 0;
    std::string line;
    while (std::getline(in, line)) {
        unsigned value = 0;
        if (line.find("physical id") != std::string::npos) {
            if (numberAfterColon(line, value)) physicalId = value;
        } else if (line.find("core id") != std::string::npos) {
            if (numberAfterColon(line, value)) cores.emplace(physicalId, value);
        }
    }
    return static_cast<int>(std::min<unsigned>(static_cast<unsigned>(cores.size()), hardwareThreads));
}

// ---------------------------------------------------------------- ThreadPool

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const ThreadPool* workerOf = nullptr;
// Its slot in that pool.
thread_local unsigned workerSlot = 0;
// What the thread runs at its next wait on a job (onNextWait).
struct WaitTask {
    void (*fn)(const void*) = nullptr;
    const void* ctx = nullptr;
};
thread_local WaitTask waitTask;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(bool single) : single_(single) {
#ifdef _WIN32
    physicalCoreNum_ = platform::windows::physicalCoreCount(std::thread::hardware_concurrency());
#else
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (cpuinfo) {
        physicalCoreNum_ = countPhysicalCores(cpuinfo, std::thread::hardware_concurrency());
    }
#endif
    for (auto& pace : paces_) pace.store(0, std::memory_order_relaxed);
    setFlushDenormalsToZero();
}

ThreadPool::~ThreadPool() { stopAll(); }

void ThreadPool::setThreadNum(int n) {
    int count = 1;
    if (!single_) {
        if (n == 0) {
            const unsigned h = std::thread::hardware_concurrency();
            count = h == 0 ? 1 : static_cast<int>(h);
        } else if (static_cast<unsigned>(n - 1) > 31u) {
            stopAll();
            throw Exceptions::TovraInvalidArgment("Unexpected thread num.");
        } else {
            count = n;
        }
    }
    // Running workers read the count: it changes only once they have stopped.
    if (count > 1 && workers_.size() == static_cast<size_t>(count - 1)) {
        return;
    }
    stopAll();
    threadNum_ = count;
    paceSlots_.store(0, std::memory_order_relaxed);
    // The last job's claims were counted for the old threads: a job of no
    // pieces replaces it, so that the new workers find nothing to claim.
    jobGeneration_ = detail::nextJobGeneration(jobGeneration_);
    jobState_.store(detail::jobWord(jobGeneration_, 0));
    if (count == 1) {
        return;
    }
    threadCpuCount_ = static_cast<unsigned>(threadNum_);
    threadCpus_.reset(new std::atomic<int>[threadCpuCount_]);
    for (unsigned i = 0; i < threadCpuCount_; ++i) threadCpus_[i].store(-1, std::memory_order_relaxed);
    startedWorkers_.store(0);
    for (int i = 1; i < threadNum_; ++i) {
        workers_.emplace_back(Worker{this});
        workerTable_[workers_.back().get_id()] = static_cast<uint32_t>(i);
    }
}

void ThreadPool::stopAll() {
    if (workers_.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    workers_.clear();
    workerTable_.clear();
}

std::shared_ptr<TaskSet> ThreadPool::createTaskSet(bool wakeOnEveryAdd) {
    return std::make_shared<TaskSet>(*this, wakeOnEveryAdd);
}

unsigned ThreadPool::calcTaskCount(unsigned) const { return static_cast<unsigned>(threadNum_); }

unsigned ThreadPool::getWorkerID() {
    // Threads not started by this pool get 0 and are not entered: the table
    // is read by the workers at the same time.
    const auto found = workerTable_.find(std::this_thread::get_id());
    return found == workerTable_.end() ? 0 : found->second;
}

bool ThreadPool::checkLittleCore() const { return false; }

int detail::spreadTarget(const int* slotCpus, unsigned count, unsigned slot, const std::vector<int>& allowed) {
    const int here = slotCpus[slot];
    bool shared = false;
    for (unsigned i = 0; i < slot; ++i) shared = shared || slotCpus[i] == here;
    if (!shared || allowed.empty()) return -1;
    // allowed is ascending: start after the first processor above here.
    size_t start = 0;
    while (start < allowed.size() && allowed[start] <= here) ++start;
    for (size_t k = 0; k < allowed.size(); ++k) {
        const int cpu = allowed[(start + k) % allowed.size()];
        bool taken = false;
        for (unsigned i = 0; i < count; ++i) taken = taken || slotCpus[i] == cpu;
        if (!taken) return cpu;
    }
    return -1;
}

void ThreadPool::notePlace(unsigned slot) {
#ifdef __linux__
    if (slot >= threadCpuCount_) return;
    const int here = sched_getcpu();
    // Written only when it changed: the other threads read these lines.
    if (threadCpus_[slot].load(std::memory_order_relaxed) != here)
        threadCpus_[slot].store(here, std::memory_order_relaxed);
#else
    (void)slot;
#endif
}

void ThreadPool::spreadOut(unsigned slot, int64_t& lastMove) {
#ifdef __linux__
    if (slot >= threadCpuCount_) return;
    notePlace(slot);
    const int here = threadCpus_[slot].load(std::memory_order_relaxed);
    bool shared = false;
    for (unsigned i = 0; i < slot; ++i) shared = shared || threadCpus_[i].load(std::memory_order_relaxed) == here;
    if (!shared) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now - lastMove < 1000) return;
    lastMove = now;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) allowed.push_back(cpu);
    std::vector<int> cpus(threadCpuCount_);
    for (unsigned i = 0; i < threadCpuCount_; ++i) cpus[i] = threadCpus_[i].load(std::memory_order_relaxed);
    const int target = detail::spreadTarget(cpus.data(), threadCpuCount_, slot, allowed);
    if (target < 0) return;
    // Moved by a mask of that one processor, then given its own mask back:
    // the scheduler stays free to move it again.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(target, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) sched_setaffinity(0, sizeof(mask), &mask);
    notePlace(slot);
#else
    (void)slot;
    (void)lastMove;
#endif
}

bool ThreadPool::reserveTask() {
    int n = queued_.load(std::memory_order_relaxed);
    while (n > 0) {
        if (queued_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

ThreadPool::QueueLock::QueueLock(std::atomic<bool>& flag) : flag_(flag) {
    for (unsigned i = 1;; ++i) {
        if (!flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire)) {
            return;
        }
        // The lock is held for a push or a pop: a holder that takes longer
        // has lost its processor, which the waiters then give up.
        if (i >= 64) {
            std::this_thread::yield();
        } else {
            cpuRelax();
        }
    }
}

void ThreadPool::popReserved(TaskArgs& entry) {
    // A reservation is made only after its entry was pushed, so the queue is
    // not empty. Moved out, so that the popped slot holds nothing whose
    // release could run code under the lock.
    const QueueLock lock(queueLock_);
    entry = std::move(queue_.front());
    queue_.pop();
}

namespace {

// How long an idle worker looks for work before it sleeps: parallel regions
// of one inference follow each other closely, and a sleeping worker costs a
// system call to wake. Past the first part of the spin the thread yields
// between looks, so that on a busy machine a thread whose work is awaited can
// have the processor.
constexpr std::chrono::microseconds kSpinTime(200);
constexpr std::chrono::microseconds kSpinBeforeYield(20);
// The waiter looks longer before it sleeps on its set: it waits for work
// under way, and on a busy machine a woken waiter can take milliseconds to
// get a processor back.
constexpr std::chrono::microseconds kWaitSpinTime(5000);

// Spins until ready() holds or limit has passed; true when it holds. Between
// looks, until it starts to yield, the thread does idle() in place of a
// pause while that finds something to do.
template <class Ready, class Idle>
bool spinFor(const Ready& ready, const Idle& idle, std::chrono::microseconds limit = kSpinTime) {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (unsigned i = 1;; ++i) {
        if (ready()) {
            return true;
        }
        if (i % 64 == 0) {
            const auto spent = std::chrono::steady_clock::now() - start;
            if (spent >= limit) {
                return false;
            }
            yielding = spent >= kSpinBeforeYield;
        }
        if (!yielding && idle()) {
            continue;
        }
        if (yielding) {
            std::this_thread::yield();
        } else {
            cpuRelax();
        }
    }
}

// The failure a task threw, as a waiter rethrows it: a copy of the root class,
// or an internal logic error for anything outside the tree.
std::shared_ptr<TovraException> keptFailure(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const TovraException& e) {
        return std::make_shared<TovraException>(e);
    } catch (...) {
        return std::make_shared<Exceptions::TovraInternalLogicError>("unexpected error in sub thread.");
    }
}

}  // namespace

void ThreadPool::fetchWhileIdle(const void* data, size_t bytes) {
    if (threadNum_ == 1) return;
    const char* base = data && bytes ? static_cast<const char*>(data) : nullptr;
    // Left as it is where nothing changes: waiting threads read these lines
    // at every look.
    if (fetchBase_.load(std::memory_order_relaxed) == base &&
        (!base || fetchEnd_.load(std::memory_order_relaxed) == uint64_t(bytes)))
        return;
    fetchEnd_.store(0, std::memory_order_relaxed);
    fetchBase_.store(base, std::memory_order_relaxed);
    fetchNext_.store(0, std::memory_order_relaxed);
    fetchEnd_.store(base ? uint64_t(bytes) : 0, std::memory_order_release);
}

void ThreadPool::onNextWait(void (*fn)(const void*), const void* ctx) { waitTask = {fn, ctx}; }

unsigned ThreadPool::slotHere() const { return workerOf == this ? workerSlot : 0; }

namespace {
// The weight of a note in a slot's pace. A slot's time over the mean in one
// job and in the next correlate at about 0.7-0.8, at 0.6 some 200 jobs
// later (RegNetX-400MF at 8 threads, 23 paced jobs an inference); a weight
// of 1/4 ran those layers 0.5-1% faster than 1/16.
constexpr float kPaceWeight = 1.0f / 4;
}  // namespace

void ThreadPool::notePaces(const double* timePerUnit, unsigned slots) {
    if (slots < 2 || slots > kPaceSlots) return;
    double mean = 0;
    for (unsigned i = 0; i < slots; ++i) {
        if (!(timePerUnit[i] > 0)) return;
        mean += timePerUnit[i] / slots;
    }
    const bool first = paceSlots_.load(std::memory_order_relaxed) != slots;
    for (unsigned i = 0; i < slots; ++i) {
        const float now = float(timePerUnit[i] / mean);
        const float was = paces_[i].load(std::memory_order_relaxed);
        paces_[i].store(first ? now : was + (now - was) * kPaceWeight, std::memory_order_relaxed);
    }
    paceSlots_.store(slots, std::memory_order_relaxed);
}

bool ThreadPool::paces(double* relative, unsigned slots) const {
    if (slots > kPaceSlots || paceSlots_.load(std::memory_order_relaxed) != slots) return false;
    for (unsigned i = 0; i < slots; ++i) relative[i] = paces_[i].load(std::memory_order_relaxed);
    return true;
}

bool ThreadPool::fetchSome() {
    const uint64_t end = fetchEnd_.load(std::memory_order_acquire);
    if (fetchNext_.load(std::memory_order_relaxed) >= end) return false;
    const uint64_t at = fetchNext_.fetch_add(kFetchStep, std::memory_order_relaxed);
    if (at >= end) return false;
#if defined(__GNUC__) || defined(__clang__)
    const char* base = fetchBase_.load(std::memory_order_relaxed);
    // Into L2, not L1: another thread is likely to read them.
    for (uint64_t o = at, stop = std::min(end, at + kFetchStep); o < stop; o += 64) Util::prefetch_t2(base + o);
#endif
    return true;
}

bool ThreadPool::runJob(unsigned pieces, const void* ctx, JobCall call, size_t ctxBytes) {
    if (pieces > kMaxJobPieces || jobBusy_.load(std::memory_order_relaxed) ||
        jobBusy_.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    // A worker opening a job of its own pool is not the caller.
    if (workerOf != this) notePlace(0);
    jobCall_ = call;
    if (ctxBytes > 0 && ctxBytes <= kJobContextBytes) {
        std::memcpy(jobContext_, ctx, ctxBytes);
        jobCtx_ = jobContext_;
    } else {
        jobCtx_ = ctx;
    }
    jobGeneration_ = detail::nextJobGeneration(jobGeneration_);
    const uint64_t generation = jobGeneration_;
    const uint64_t word = detail::jobWord(generation, pieces);
    // Opened before the sleepers are counted; a worker counts itself before
    // it looks at the job again, so one of the two sees the other.
    jobState_.store(word);
    // Sleepers are woken only for pieces the threads awake cannot each take
    // one of: a wake costs tens of microseconds, and the caller runs every
    // piece nobody claims.
    const int asleep = sleeping_.load();
    if (asleep > 0 && pieces > unsigned(threadNum_ - asleep)) {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }
    const unsigned slot = workerOf == this ? workerSlot : 0;
    const unsigned own = runJobPieces(slot, word, false);
    const unsigned threads = static_cast<unsigned>(threadNum_);
    const auto done = [this, pieces, own, slot, threads, generation] {
        unsigned ran = own;
        for (unsigned s = 0; s < threads; ++s) {
            const uint64_t d = jobDone_[s].word.load(std::memory_order_acquire);
            if (s != slot && detail::jobGeneration(d) == generation) ran += detail::jobCount(d);
        }
        return ran == pieces;
    };
    if (waitTask.fn && !done()) {
        const WaitTask task = waitTask;
        waitTask = WaitTask();
        task.fn(task.ctx);
    }
    if (!spinFor(done, [this] { return fetchSome(); }, kWaitSpinTime)) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobWaiterAsleep_.store(true);
        // Pairs with the fence of a worker between its last count and its
        // look at this flag: one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        jobDoneCv_.wait(lock, done);
        jobWaiterAsleep_.store(false);
    }
    std::shared_ptr<TovraException> error;
    if (jobFailed_.load(std::memory_order_relaxed)) {
        const std::lock_guard<std::mutex> lock(mutex_);
        error = std::move(jobError_);
        jobError_.reset();
        jobFailed_.store(false, std::memory_order_relaxed);
    }
    jobBusy_.store(false, std::memory_order_release);
    if (error) {
        throw TovraException(*error);
    }
    return true;
}

int ThreadPool::claimPiece(std::atomic<uint64_t>& claim, uint64_t word, unsigned count, uint64_t& seen) {
    const uint64_t generation = detail::jobGeneration(word);
    for (;;) {
        unsigned taken = 0;
        if (detail::jobGeneration(seen) == generation) {
            taken = detail::jobCount(seen);
        } else if (jobState_.load(std::memory_order_acquire) != word) {
            // Another job opened since: this one has ended.
            return -1;
        }
        // Otherwise the word is of an earlier job, and this one cannot end
        // before the word is stamped with its generation: a claim from it
        // either succeeds in the job or fails on the stamp.
        if (taken >= count) return -1;
        const uint64_t next = detail::jobWord(generation, taken + 1);
        if (claim.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            seen = next;
            return int(taken);
        }
    }
}

unsigned ThreadPool::runJobPieces(unsigned slot, uint64_t word, bool counted) {
    const uint64_t generation = detail::jobGeneration(word);
    const unsigned pieces = detail::jobCount(word);
    const unsigned threads = static_cast<unsigned>(threadNum_);
    unsigned ran = 0;
    const auto run = [&](unsigned piece) {
        try {
            jobCall_(jobCtx_, piece);
        } catch (...) {
            auto failure = keptFailure(std::current_exception());
            const std::lock_guard<std::mutex> lock(mutex_);
            jobError_ = std::move(failure);
            jobFailed_.store(true, std::memory_order_relaxed);
        }
        ++ran;
        // A plain store: only this slot's thread writes its count.
        if (counted) jobDone_[slot].word.store(detail::jobWord(generation, ran), std::memory_order_release);
    };
    if (pieces > detail::kOwnedJobPieces) {
        uint64_t seen = jobNext_.word.load(std::memory_order_acquire);
        for (int k; (k = claimPiece(jobNext_.word, word, pieces, seen)) >= 0;) run(unsigned(k));
    } else {
        // A thread keeps its pieces from job to job, and with them the lines
        // they left in its caches.
        for (unsigned i = 0; i < threads; ++i) {
            const unsigned owner = (slot + i) % threads;
            const unsigned count = detail::ownedPieces(owner, pieces, threads);
            if (count == 0) continue;
            std::atomic<uint64_t>& claim = jobClaims_[owner].word;
            // The own word is exchanged on the value this thread left in it:
            // its line then comes over once, owned, where a load first shares it.
            uint64_t seen = i == 0 ? jobDone_[slot].claimSeen : claim.load(std::memory_order_acquire);
            for (int k; (k = claimPiece(claim, word, count, seen)) >= 0;) run(owner + unsigned(k) * threads);
            if (i == 0) jobDone_[slot].claimSeen = seen;
        }
    }
    if (counted && ran) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (jobWaiterAsleep_.load(std::memory_order_relaxed)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobDoneCv_.notify_all();
        }
    }
    return ran;
}

void Worker::operator()() {
    setFlushDenormalsToZero();
    workerOf = pool;
    const unsigned slot = pool->startedWorkers_.fetch_add(1) + 1;
    workerSlot = slot;
    int64_t lastMove = std::numeric_limits<int64_t>::min() / 2;
    pool->spreadOut(slot, lastMove);
    // Keeps the last task until the next one replaces it.
    TaskArgs entry;
    // The word of the last job this thread looked at.
    uint64_t seen = 0;
    const auto newJob = [this, &seen] { return pool->jobState_.load(std::memory_order_relaxed) != seen; };
    for (;;) {
        const bool found = spinFor(
            [this, &newJob] {
                return pool->stop_.load(std::memory_order_relaxed) || newJob() || pool->hasQueuedTasks();
            },
            [this] { return pool->fetchSome(); });
        if (pool->stop_.load()) {
            return;
        }
        if (!found) {
            // Nothing came during the spin: sleep until a task is added.
            std::unique_lock<std::mutex> lock(pool->mutex_);
            // Announced before the queue is looked at again; a producer
            // counts its task before it looks at the sleepers, so one of the
            // two sees the other.
            pool->sleeping_.fetch_add(1);
            pool->wake_.wait(lock, [this, &seen] {
                return pool->stop_.load() || pool->queued_.load() > 0 || pool->jobState_.load() != seen;
            });
            pool->sleeping_.fetch_sub(1);
            lock.unlock();
            // A woken worker may have been queued on its waker's processor:
            // it lets the waker go on first.
            std::this_thread::yield();
            pool->spreadOut(slot, lastMove);
            continue;
        }
        if (newJob()) {
            seen = pool->jobState_.load(std::memory_order_acquire);
            if (pool->runJobPieces(slot, seen, true)) {
                pool->spreadOut(slot, lastMove);
                continue;
            }
        }
        if (!pool->reserveTask()) {
            continue;  // another thread was first: look again
        }
        if (pool->stop_.load()) {
            pool->queued_.fetch_add(1);  // left on the queue for its set's wait
            return;
        }
        TaskArgs next;
        pool->popReserved(next);
        // The previous task's captured values are released here, outside the
        // lock: their destructors may use the pool.
        entry = std::move(next);
        entry.taskSet->run(entry);
    }
}

// ------------------------------------------------------------------- TaskSet

TaskSet::TaskSet(ThreadPool& pool, bool wakeOnEveryAdd) : pool_(pool), wakeOnEveryAdd_(wakeOnEveryAdd) {}

TaskSet::~TaskSet() = default;

void TaskSet::addTask(const std::function<void()>& task) {
    if (pool_.threadNum_ == 1) {
        task();
        return;
    }
    TaskArgs entry{task, shared_from_this()};
    queueBatch(&entry, 1);
}

void TaskSet::queueBatch(TaskArgs* entries, unsigned n) {
    added_.fetch_add(n, std::memory_order_relaxed);
    {
        const ThreadPool::QueueLock lock(pool_.queueLock_);
        for (unsigned i = 0; i < n; ++i) pool_.queue_.push(std::move(entries[i]));
    }
    // Counted after the push: a thread that reserves a task finds it.
    pool_.queued_.fetch_add(static_cast<int>(n));
    // Spinning workers find the tasks themselves; sleepers are woken, one for
    // a single task and all for a batch. The lock is passed through so that a
    // worker between its last look and its sleep gets the notice.
    if (wakeOnEveryAdd_ || pool_.sleeping_.load() > 0) {
        { const std::lock_guard<std::mutex> lock(pool_.mutex_); }
        if (wakeOnEveryAdd_ || n > 1) {
            pool_.wake_.notify_all();
        } else {
            pool_.wake_.notify_one();
        }
    }
}

void TaskSet::keepFailure(std::exception_ptr thrown) {
    std::shared_ptr<TovraException> failure = keptFailure(thrown);
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    error_ = std::move(failure);
}

void TaskSet::run(TaskArgs& args) {
    try {
        args.task();
    } catch (...) {
        keepFailure(std::current_exception());
    }
    // The waiter reads the counts without the lock; it is notified only when
    // it sleeps. Both sides use sequentially consistent order, so either the
    // waiter sees the last count or the last finisher sees it asleep.
    const int finished = finished_.fetch_add(1) + 1;
    if (static_cast<unsigned>(finished) == added_.load() && waiterAsleep_.load()) {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        allDone_.notify_all();
    }
}

void TaskSet::wait() {
    // Work through the queue first, tasks of other sets included.
    while (pool_.reserveTask()) {
        TaskArgs entry;
        pool_.popReserved(entry);
        entry.taskSet->run(entry);
    }
    auto done = [this] { return static_cast<unsigned>(finished_.load()) == added_.load(); };
    std::shared_ptr<TovraException> error;
    if (spinFor(done, [this] { return pool_.fetchSome(); }, kWaitSpinTime)) {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        error = error_;
    } else {
        std::unique_lock<std::mutex> lock(pool_.mutex_);
        waiterAsleep_ = true;
        allDone_.wait(lock, done);
        waiterAsleep_ = false;
        error = error_;
    }
    if (error) {
        throw TovraException(*error);
    }
}

}  // namespace Util
}  // namespace tovra
