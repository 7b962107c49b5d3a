// Shared pieces of the kernel family tests: which instruction sets this
// processor runs, buffers with guard floats around them, a fixed denormal
// mode, and pools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/simd/activation_test_support.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

// Whether this processor runs the variant; fma for the families whose AVX2
// code fuses multiply-adds.
inline bool isaRuns(Isa isa, bool needsFma) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    switch (isa) {
    case Isa::AVX2: return cpu.avx2 && (!needsFma || cpu.fma);
    case Isa::SSE2: return cpu.sse2;
    case Isa::NOSIMD: return true;
    }
    return false;
}

inline std::string isaParamName(const ::testing::TestParamInfo<Isa>& info) { return isaName(info.param); }

#define TOVRA_SKIP_UNLESS_ISA(isa, needsFma)                                                              \
    do {                                                                                                  \
        if (!::tovra::core::simd::testing::isaRuns(isa, needsFma))                                        \
            GTEST_SKIP() << ::tovra::core::simd::testing::isaName(isa)                                    \
                         << ((needsFma) ? " with FMA" : "") << " is not available on this processor";     \
    } while (0)

// n floats with kGuard guard floats of a fixed pattern on each side; the
// first float sits at the given float offset from a 64-byte boundary.
class GuardedFloats {
public:
    static constexpr size_t kGuard = 16;
    static constexpr uint32_t kGuardBits = 0x7FA5A5A5u;  // a signalling-free NaN pattern

    explicit GuardedFloats(size_t n, size_t offset = 0) : n_(n), offset_(offset), store_(n + offset + 2 * kGuard + 16) {
        for (auto& v : store_) v = fromBits(kGuardBits);
    }
    float* data() { return base() + kGuard; }
    const float* data() const { return const_cast<GuardedFloats*>(this)->data(); }
    float& operator[](size_t i) { return data()[i]; }
    size_t size() const { return n_; }
    // Every guard float still holds its pattern.
    bool guardsIntact() const {
        const float* b = const_cast<GuardedFloats*>(this)->base();
        for (size_t i = 0; i < kGuard; ++i)
            if (bitsOf(b[i]) != kGuardBits || bitsOf(b[kGuard + n_ + i]) != kGuardBits) return false;
        return true;
    }

private:
    float* base() {
        const uintptr_t p = reinterpret_cast<uintptr_t>(const_cast<float*>(store_.data()));
        const uintptr_t aligned = (p + 63) & ~uintptr_t(63);
        // kGuard floats are 64 bytes, so data() keeps the alignment plus offset.
        return reinterpret_cast<float*>(aligned) + offset_;
    }
    size_t n_, offset_;
    std::vector<float> store_;
};

// Puts the thread's denormal handling (MXCSR flush-to-zero and
// denormals-are-zero) in a known state for the scope and restores the
// caller's whole control word on leaving. Building a pool sets both bits on
// the building thread for good, so a test whose reference loop meets
// denormals holds them in a fixed mode whatever ran before it.
class ScopedDenormalMode {
public:
    explicit ScopedDenormalMode(bool flush) {
#if defined(__x86_64__) || defined(__i386__)
        saved_ = __builtin_ia32_stmxcsr();
        __builtin_ia32_ldmxcsr(flush ? (saved_ | kBits) : (saved_ & ~kBits));
#else
        (void)flush;
#endif
    }
    ~ScopedDenormalMode() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_ldmxcsr(saved_);
#endif
    }
    ScopedDenormalMode(const ScopedDenormalMode&) = delete;
    ScopedDenormalMode& operator=(const ScopedDenormalMode&) = delete;

private:
    static constexpr unsigned kBits = 0x8040u;  // bit 15 flush-to-zero, bit 6 denormals-are-zero
    unsigned saved_ = 0;
};

inline std::shared_ptr<Util::ThreadPool> poolWith(int threads) {
    auto pool = std::make_shared<Util::ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

inline std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
