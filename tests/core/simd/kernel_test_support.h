// Shared pieces of the kernel family tests: which instruction sets this
// processor runs, buffers with guard floats around them, a fixed denormal
// mode, pools, and the harness of the convolution families' member tests
// (member tables, guarded-page runs, the allocation tests' computations).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convolution_test_support.h"
#include "core/simd/activation_test_support.h"
#include "core/simd/layer_simd_util.h"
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

// ---- convolution families: the member tests' harness ----

// One instruction-set member of a convolution family, made by its creator.
template <class Create>
struct KernelMember {
    const char* name;
    const char* missing;  // the instruction set the member needs
    bool (*usable)();
    Create create;
};

inline bool hasAvx512() { return Util::CPUInfo::getInstance().avx512; }
inline bool hasAvx2() { return Util::CPUInfo::getInstance().avx2; }
inline bool hasFma() { return Util::CPUInfo::getInstance().fma; }
inline bool hasSse2() { return Util::CPUInfo::getInstance().sse2; }
inline bool always() { return true; }

// The three members of a family that has no AVX-512 one, best first.
template <class Create>
std::vector<KernelMember<Create>> isaMembers(Create avx2_, Create sse2_, Create nosimd_) {
    return {{"avx2", "AVX2 with FMA", hasFma, avx2_}, {"sse2", "SSE2", hasSse2, sse2_}, {"nosimd", "", always, nosimd_}};
}

// The four members of a family, best first; avx512 says when the first runs.
template <class Create>
std::vector<KernelMember<Create>> isaMembers(Create avx512_, Create avx2_, Create sse2_, Create nosimd_,
                                             bool (*avx512)() = hasAvx512, const char* avx512_set = "AVX-512") {
    std::vector<KernelMember<Create>> members = isaMembers(avx2_, sse2_, nosimd_);
    members.insert(members.begin(), KernelMember<Create>{"avx512", avx512_set, avx512, avx512_});
    return members;
}

// The members of a family with AVX-512, AVX2 (without FMA) and portable forms,
// best first.
template <class Create>
std::vector<KernelMember<Create>> avx512Avx2Members(Create avx512_, Create avx2_, Create nosimd_) {
    return {{"avx512", "AVX-512", hasAvx512, avx512_},
            {"avx2", "AVX2", hasAvx2, avx2_},
            {"nosimd", "", always, nosimd_}};
}

template <class Create>
std::string memberParamName(const ::testing::TestParamInfo<KernelMember<Create>>& info) {
    return info.param.name;
}

// Fresh blocks of alloc_mem_block hold NaN: a scratch or padding float that
// reached a stored result shows.
template <class Param>
class NanFilledMemberTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override { alloc_hook::fill_nan(true); }
    void TearDown() override { alloc_hook::reset(); }
};

// The allocation hook counts from zero and fills fresh blocks with NaN.
class AllocationHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        alloc_hook::reset();
        alloc_hook::fill_nan(true);
    }
    void TearDown() override { alloc_hook::reset(); }
};

// The output and the state of the sentinels of a guarded computation.
struct GuardedOutput {
    std::vector<float> value;
    bool input_untouched = false, output_untouched = false;
};

// The loaded kernel computes g on tensors against an inaccessible page: for
// placement 0 the input ends at one and the output starts after one, for 1
// the other way round. The output starts as NaN inside sentinels.
inline GuardedOutput computeAgainstGuardPages(Convolution& kernel, const std::shared_ptr<TovraInstance>& instance,
                                              const ConvGeometry& g, const std::vector<float>& input,
                                              int placement) {
    const size_t out_count = g.out_shape().len();
    PageGuardedFloats in_mem(input.size(), placement == 0);
    PageGuardedFloats out_mem(out_count, placement == 1);
    std::memcpy(in_mem.data(), input.data(), input.size() * sizeof(float));
    for (size_t i = 0; i < out_count; ++i) out_mem.data()[i] = std::numeric_limits<float>::quiet_NaN();
    auto none = [](float*) {};
    Tensor in(g.in_shape(), std::shared_ptr<float>(in_mem.data(), none), unsigned(input.size()), instance);
    Tensor out(g.out_shape(), std::shared_ptr<float>(out_mem.data(), none), unsigned(out_count), instance);
    kernel.compute(out, in);
    return {std::vector<float>(out_mem.data(), out_mem.data() + out_count), in_mem.untouched_around(),
            out_mem.untouched_around()};
}

// One computation of the allocation tests: small-integer data of seed 31
// and its tensors; the output must hold the direct convolution's exact sums.
struct ConvComputation {
    ConvGeometry g;
    ConvData d;
    Tensor in, out;
    ConvComputation(const ConvGeometry& geometry, const std::shared_ptr<TovraInstance>& instance)
        : g(geometry),
          d(g, 31, true),
          in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance),
          out(g.out_shape(), instance) {}
    void expect_right(const char* what) {
        const Reference ref = directConvolution(g, d);
        for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]) << what << " " << i;
    }
};

// The tests every convolution family runs on its members. Family gives
//   static const std::vector<Member>& members();   Member a KernelMember
//   static std::shared_ptr<Convolution> make(const Member&,
//       const std::weak_ptr<TovraInstance>&, const ConvGeometry&);
template <class Family>
struct ConvolutionMembers {
    using Member = typename std::decay_t<decltype(Family::members())>::value_type;
    using CaseParam = std::tuple<int, ConvGeometry>;

    static const Member& member(int i) { return Family::members()[size_t(i)]; }
    static int count() { return int(Family::members().size()); }

    static std::string caseName(const ::testing::TestParamInfo<CaseParam>& info) {
        return std::string(member(std::get<0>(info.param)).name) + "_" + std::get<1>(info.param).name;
    }

    static void load(Convolution& kernel, const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g,
                     const ConvData& d) {
        kernel.set_weight(
            Tensor(g.weight_shape(), const_cast<float*>(d.weight.data()), unsigned(d.weight.size()), instance));
        if (g.bias)
            kernel.set_bias(
                Tensor(g.bias_shape(), const_cast<float*>(d.bias.data()), unsigned(d.bias.size()), instance));
    }

    // The output starts as NaN so that a position the kernel misses shows.
    static std::vector<float> compute(Convolution& kernel, const std::shared_ptr<TovraInstance>& instance,
                                      const ConvGeometry& g, const ConvData& d) {
        Tensor in(g.in_shape(), const_cast<float*>(d.input.data()), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        out.fill(std::numeric_limits<float>::quiet_NaN());
        kernel.compute(out, in);
        return std::vector<float>(out.data.get(), out.data.get() + out.shape.len());
    }

    static std::vector<float> run(const std::shared_ptr<Convolution>& kernel,
                                  const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g,
                                  const ConvData& d) {
        load(*kernel, instance, g, d);
        return compute(*kernel, instance, g, d);
    }

    static void expectNear(const ConvGeometry& g, const Reference& ref, const std::vector<float>& got,
                           const char* name) {
        ASSERT_EQ(ref.value.size(), got.size());
        int reported = 0;
        for (size_t i = 0; i < got.size() && reported < 5; ++i) {
            const double err = std::fabs(double(got[i]) - ref.value[i]);
            if (!(err <= errorBound(g, ref.magnitude[i]))) {
                ADD_FAILURE() << name << " " << g.name << ": output " << i << " is " << got[i] << ", expected "
                              << ref.value[i];
                ++reported;
            }
        }
    }

    // Near the direct convolution on pools of 1, 3 and 8 threads, with the
    // same bits on each.
    static void matchesWithTheSameBitsForPoolsOf1_3And8(const Member& m, const ConvGeometry& g, unsigned seed) {
        if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
        ConvData d(g, seed, false);
        const Reference ref = directConvolution(g, d);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            auto instance = instanceWithThreads(threads);
            const std::vector<float> got = run(Family::make(m, instance, g), instance, g, d);
            expectNear(g, ref, got, m.name);
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)))
                    << m.name << " " << g.name << " with " << threads << " threads";
            }
        }
    }

    // Input and output end against (or start after) an inaccessible page;
    // the output starts as NaN inside sentinels. Every output is the exact
    // sum of the small integers, and nothing outside is touched. Each
    // geometry comes with its data's seed.
    static void bordersWriteEveryOutputAndTouchNothingOutside(
        const std::vector<std::pair<ConvGeometry, unsigned>>& geometries, int threads = 3) {
        auto instance = instanceWithThreads(threads);
        std::string skipped;
        for (const Member& m : Family::members()) {
            if (!m.usable()) {
                skipped += std::string(m.name) + " (the processor lacks " + m.missing + "); ";
                continue;
            }
            for (const auto& [g, seed] : geometries) {
                ConvData d(g, seed, true);
                const Reference ref = directConvolution(g, d);
                for (int placement = 0; placement < 2; ++placement) {
                    auto kernel = Family::make(m, instance, g);
                    load(*kernel, instance, g, d);
                    const GuardedOutput got = computeAgainstGuardPages(*kernel, instance, g, d.input, placement);
                    for (size_t i = 0; i < ref.value.size(); ++i)
                        ASSERT_EQ(float(ref.value[i]), got.value[i]) << m.name << " " << g.name << " " << i;
                    ASSERT_TRUE(got.output_untouched) << m.name << " " << g.name;
                    ASSERT_TRUE(got.input_untouched) << m.name << " " << g.name;
                }
            }
        }
        if (!skipped.empty()) GTEST_SKIP() << "members not run: " << skipped;
    }

    // A kernel that computed `small` first fails each of the first
    // `allocations` allocations of the set-up for `big` in turn (fewer where
    // the set-up makes fewer: scratch taken from the instance's layer scratch
    // is one growth of it); the next compute with the same shapes is then
    // right (and clean under ASan: it never runs on missing or too small
    // scratch), and a third allocates nothing.
    static void failedSetUpIsMadeAgainWithTheSameShapes(int threads, const ConvGeometry& small,
                                                        const ConvGeometry& big, const ConvData& ds,
                                                        const ConvData& db, int allocations) {
        const Reference ref = directConvolution(big, db);
        for (const Member& m : Family::members()) {
            if (!m.usable()) continue;
            for (int nth = 1; nth <= allocations; ++nth) {
                // A fresh instance, whose layer scratch only small has grown.
                auto instance = instanceWithThreads(threads);
                auto kernel = Family::make(m, instance, big);
                run(kernel, instance, small, ds);  // a first, smaller split is cached
                load(*kernel, instance, big, db);
                Tensor in(big.in_shape(), const_cast<float*>(db.input.data()), unsigned(db.input.size()), instance);
                Tensor out(big.out_shape(), instance);
                alloc_hook::fail_nth(nth);
                bool failed = false;
                try {
                    kernel->compute(out, in);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
                alloc_hook::fail_nth(0);
                if (!failed) {
                    EXPECT_GT(nth, 1) << m.name << ": the set-up for the larger shapes allocates nothing";
                    break;
                }
                kernel->compute(out, in);
                for (unsigned i = 0; i < out.shape.len(); ++i)
                    ASSERT_EQ(float(ref.value[i]), out[i]) << m.name << " after failing allocation " << nth;
                alloc_hook::reset_count();
                kernel->compute(out, in);
                EXPECT_EQ(0u, alloc_hook::count()) << m.name << ": the same shapes split again";
            }
        }
    }

    // The kernels of one instance take their ranges' scratch from the
    // instance, on 1 and 8 threads: a second kernel computes within the block
    // the first grew, making only the `tables` blocks it keeps for its shapes,
    // and a kernel of another instance grows its own.
    static void kernelsOfAnInstanceShareItsScratch(const ConvGeometry& g, unsigned seed, uint64_t tables = 0) {
        ConvData d(g, seed, false);
        const Reference ref = directConvolution(g, d);
        for (int threads : {1, 8})
            for (const Member& m : Family::members()) {
                if (!m.usable()) continue;
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " threads " + std::to_string(threads));
                auto instance = instanceWithThreads(threads);
                expectNear(g, ref, run(Family::make(m, instance, g), instance, g, d), m.name);
                auto second = Family::make(m, instance, g);
                load(*second, instance, g, d);
                alloc_hook::reset_count();
                const std::vector<float> got = compute(*second, instance, g, d);
                EXPECT_EQ(tables, alloc_hook::count());
                expectNear(g, ref, got, m.name);

                auto other = instanceWithThreads(threads);
                auto third = Family::make(m, other, g);
                load(*third, other, g, d);
                alloc_hook::reset_count();
                expectNear(g, ref, compute(*third, other, g, d), m.name);
                EXPECT_LT(tables, alloc_hook::count());
            }
    }

    // Each of the first `weight_allocations` allocations of set_weight, then
    // the first of set_bias (when `bias_too`), fails; the old weights and
    // bias stay in place and compute.
    static void failedPackingKeepsTheOldWeightsAndBias(const ConvGeometry& g, int weight_allocations,
                                                       bool bias_too) {
        auto instance = instanceWithThreads(2);
        ConvData d(g, 6, true);
        const Reference ref = directConvolution(g, d);
        for (const Member& m : Family::members()) {
            if (!m.usable()) continue;
            for (int nth = 1; nth <= weight_allocations; ++nth) {
                auto kernel = Family::make(m, instance, g);
                load(*kernel, instance, g, d);
                std::vector<float> other(d.weight.size(), 9.0f);
                alloc_hook::fail_nth(nth);
                EXPECT_THROW(
                    kernel->set_weight(Tensor(g.weight_shape(), other.data(), unsigned(other.size()), instance)),
                    std::bad_alloc)
                    << m.name << " allocation " << nth;
                if (bias_too) {
                    alloc_hook::fail_nth(1);
                    EXPECT_THROW(kernel->set_bias(Tensor(g.bias_shape(), other.data(), g.out_channels(), instance)),
                                 std::bad_alloc)
                        << m.name;
                }
                alloc_hook::fail_nth(0);
                Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                Tensor out(g.out_shape(), instance);
                kernel->compute(out, in);
                for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]) << m.name;
            }
        }
    }
};

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
