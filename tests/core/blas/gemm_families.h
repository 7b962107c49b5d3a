#pragma once

// The driver families of the built-in product, the eight-thread pool and the
// threading modes the shape tables run every product in.

#include <memory>

#include "core/blas/sgemm_drivers.h"
#include "core/blas/sgemm_packed.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace testing {

struct Family {
    const char* name;
    GemmFamily family;
    GemmDriver forms[4];  // notrans, nt, tn, tt
    bool (*available)();
};

inline const Family kFamilies[] = {
    {"avx512", GemmFamily::Avx512,
     {avx512_gemm_notrans, avx512_gemm_nt, avx512_gemm_tn, avx512_gemm_tt},
     [] { return Util::CPUInfo::getInstance().avx512; }},
    {"fma", GemmFamily::Fma,
     {fma_gemm_notrans, fma_gemm_nt, fma_gemm_tn, fma_gemm_tt},
     [] { return Util::CPUInfo::getInstance().fma; }},
    {"sse2", GemmFamily::Sse2,
     {sse2_gemm_notrans, sse2_gemm_nt, sse2_gemm_tn, sse2_gemm_tt},
     [] { return Util::CPUInfo::getInstance().sse2; }},
};

inline std::shared_ptr<Util::ThreadPool> pool8() {
    static const auto pool = [] {
        auto p = std::make_shared<Util::ThreadPool>(false);
        p->setThreadNum(8);
        return p;
    }();
    return pool;
}

struct Mode {
    const char* name;
    bool pool;
    int taskCount;  // > 0: queued on a task set of that count
};
inline const Mode kModes[] = {{"inline", false, 0}, {"pool8", true, 0}, {"taskset8", true, 8}, {"taskset3", true, 3}};

// run(pool, taskSet, taskCount) in the mode, waiting on the task set if any.
template <class Run>
void runInMode(const Mode& mode, const Run& run) {
    const auto pool = mode.pool ? pool8() : nullptr;
    if (mode.taskCount > 0) {
        const auto set = pool->createTaskSet(false);
        run(pool, set, mode.taskCount);
        set->wait();
    } else {
        run(pool, std::shared_ptr<Util::TaskSet>(), 0);
    }
}

}  // namespace testing
}  // namespace blas
}  // namespace tovra
