#include "util/thread_pool.h"

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "util/exceptions.h"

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

ThreadPool::ThreadPool(bool single) : single_(single) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (cpuinfo) {
        physicalCoreNum_ = countPhysicalCores(cpuinfo, std::thread::hardware_concurrency());
    }
    setFlushDenormalsToZero();
}

ThreadPool::~ThreadPool() { stopAll(); }

void ThreadPool::setThreadNum(int n) {
    if (single_) {
        threadNum_ = 1;
        stopAll();
        return;
    }
    if (n == 0) {
        const unsigned h = std::thread::hardware_concurrency();
        threadNum_ = h == 0 ? 1 : static_cast<int>(h);
        if (threadNum_ == 1) {
            stopAll();
            return;
        }
    } else {
        if (static_cast<unsigned>(n - 1) > 31u) {
            stopAll();
            throw Exceptions::TovraInvalidArgment("Unexpected thread num.");
        }
        threadNum_ = n;
        if (n == 1) {
            stopAll();
            return;
        }
    }
    if (workers_.size() == static_cast<size_t>(threadNum_ - 1)) {
        return;
    }
    stopAll();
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
    // Threads not started by this pool are entered with 0.
    return workerTable_[std::this_thread::get_id()];
}

bool ThreadPool::checkLittleCore() const { return false; }

void Worker::operator()() {
    setFlushDenormalsToZero();
    // Keeps the last task until the next one replaces it.
    TaskArgs entry;
    for (;;) {
        std::unique_lock<std::mutex> lock(pool->mutex_);
        if (pool->stop_) {
            return;
        }
        while (pool->queue_.empty()) {
            pool->wake_.wait(lock);
            if (pool->stop_) {
                return;
            }
        }
        // Moved out, so that the popped slot holds nothing whose release
        // could run code under the lock.
        TaskArgs next = std::move(pool->queue_.front());
        pool->queue_.pop();
        lock.unlock();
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
    unsigned added = 0;
    {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        added = ++added_;
        pool_.queue_.push(std::move(entry));
    }
    // Without the flag the workers wake once the set holds a task per thread
    // (and at wait), not at every task.
    if (wakeOnEveryAdd_ || added == static_cast<unsigned>(pool_.threadNum_)) {
        pool_.wake_.notify_all();
    }
}

void TaskSet::run(TaskArgs& args) {
    std::shared_ptr<TovraException> failure;
    try {
        args.task();
    } catch (const TovraException& e) {
        failure = std::make_shared<TovraException>(e);
    } catch (...) {
        failure = std::make_shared<Exceptions::TovraInternalLogicError>("unexpected error in sub thread.");
    }
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (failure) {
        error_ = std::move(failure);
    }
    ++finished_;
    if (static_cast<unsigned>(finished_) == added_) {
        allDone_.notify_all();
    }
}

void TaskSet::wait() {
    bool wokeWorkers = false;
    for (;;) {
        TaskArgs entry;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(pool_.mutex_);
            if (!pool_.queue_.empty()) {
                entry = std::move(pool_.queue_.front());
                pool_.queue_.pop();
                taken = true;
            }
        }
        if (!wokeWorkers) {
            pool_.wake_.notify_all();
            wokeWorkers = true;
        }
        if (!taken) {
            break;
        }
        entry.taskSet->run(entry);
    }
    std::shared_ptr<TovraException> error;
    {
        std::unique_lock<std::mutex> lock(pool_.mutex_);
        allDone_.wait(lock, [this] { return static_cast<unsigned>(finished_) == added_; });
        error = error_;
    }
    if (error) {
        throw TovraException(*error);
    }
}

}  // namespace Util
}  // namespace tovra
