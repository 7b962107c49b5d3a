/*
 * Runs matrix products through SimdBlasModule and checks C either against a double-precision
 * reference or bit for bit against another run or a float rounding model. GemmData holds the
 * operands, the result and the guard bands around it, and runModule turns its case into an sgemm
 * call. A mode set on the module stays in force for later calls, so a test that sets one puts it
 * back before running in another. With a task set installed, C may be read only after wait() on
 * that set. Further tests cover empty shapes, argument checks, sgemv and aligned allocation.
 */
#include "core/blas/simd_blas_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/blas/gemm_reference.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace {

using testing::GemmCase;
using testing::GemmData;

// Passes tightly packed row-major operands, so each leading dimension is the stored column count.
// For M = 5, N = 7, K = 3, lda is 3 for a plain A and 5 for a transposed one, while ldb is 7 or 3.
// The flags are read from d.c at call time, so a test may change them after the data is built.
void runModule(SimdBlasModule& module, GemmData& d) {
    const GemmCase& c = d.c;
    module.sgemm(c.transA, c.transB, c.M, c.N, c.K, 1.0f, d.A.data(), c.transA ? c.M : c.K,
                 d.B.data(), c.transB ? c.K : c.N, 0.0f, d.C(), c.N);
}

class SimdBlasModuleForms : public ::testing::TestWithParam<GemmCase> {};

TEST_P(SimdBlasModuleForms, MatchesDoubleReferenceAndStaysInsideC) {
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    GemmData d(GetParam());
    runModule(module, d);
    d.expectCorrect();
}

TEST_P(SimdBlasModuleForms, ReferenceProductMatchesDoubleReference) {
    GemmData d(GetParam());
    const GemmCase& c = d.c;
    SimdBlasModule::cpu_sgemm(d.A.data(), d.B.data(), d.C(), c.M, c.N, c.K, c.transA, c.transB);
    d.expectCorrect();
    // One float accumulator, each product rounded before it is added.
    const std::vector<float> model = d.roundingModel(1u << 30, false);
    ASSERT_EQ(0, std::memcmp(model.data(), d.C(), sizeof(float) * model.size()));
}

// Bitwise equality, not closeness, is required here: how the work is split must not change the
// order or rounding of the additions behind any element.
TEST_P(SimdBlasModuleForms, NormalTaskSetAndSingleThreadModesGiveTheSameBits) {
    auto pool = std::make_shared<Util::ThreadPool>(false);
    pool->setThreadNum(4);
    SimdBlasModule module{pool};
    GemmData normal(GetParam());
    runModule(module, normal);
    const size_t n = size_t(GetParam().M) * GetParam().N;

    GemmData queued(GetParam());
    auto set = pool->createTaskSet(false);
    module.setTaskSet(set, 3);
    runModule(module, queued);
    // The queued tasks work on the buffers of `queued`, so they must finish before the comparison
    // and before that object goes out of scope.
    set->wait();
    module.clearTaskSet();
    EXPECT_EQ(0, std::memcmp(normal.C(), queued.C(), sizeof(float) * n)) << "task-set mode";
    queued.expectGuardsIntact();

    GemmData single(GetParam());
    module.setSingleThread(true);
    runModule(module, single);
    // Without this reset the orphan run below would still be in single-thread mode and would not
    // exercise the lost pool.
    module.setSingleThread(false);
    EXPECT_EQ(0, std::memcmp(normal.C(), single.C(), sizeof(float) * n)) << "single-thread mode";

    // The pool is held weakly: once it is gone, products run on the caller.
    GemmData orphan(GetParam());
    pool.reset();
    runModule(module, orphan);
    EXPECT_EQ(0, std::memcmp(normal.C(), orphan.C(), sizeof(float) * n)) << "without a pool";
}

TEST(SimdBlasModule, TinyProductsTakeTheReferenceRouteInEveryMode) {
    // N < 4 and K < 4: the reference product, also when queued as a task.
    auto pool = std::make_shared<Util::ThreadPool>(false);
    pool->setThreadNum(2);
    SimdBlasModule module{pool};
    // The 70-row case shows that M plays no part in choosing this route; only N and K are small in
    // all four.
    for (GemmCase c : {GemmCase{70, 3, 3}, GemmCase{9, 2, 1, true, false},
                       GemmCase{5, 3, 2, false, true}, GemmCase{1, 1, 3}}) {
        GemmData d(c);
        auto set = pool->createTaskSet(false);
        module.setTaskSet(set, 4);
        runModule(module, d);
        // Both d and the set belong to this iteration, so the work has to be complete before the
        // loop moves on.
        set->wait();
        module.clearTaskSet();
        const std::vector<float> model = d.roundingModel(1u << 30, false);
        ASSERT_EQ(0, std::memcmp(model.data(), d.C(), sizeof(float) * model.size())) << c;
        d.expectGuardsIntact();
    }
}

std::vector<GemmCase> moduleCases() {
    std::vector<GemmCase> cases;
    // Tiny shapes (reference route), the N/K = 4 boundary, single rows and
    // columns whose transposes reduce, and ordinary shapes, in all four forms.
    const GemmCase shapes[] = {{3, 3, 3}, {5, 3, 3}, {3, 4, 3}, {3, 3, 4}, {1, 17, 9},
                               {9, 1, 13}, {7, 11, 1}, {33, 29, 70}, {64, 40, 130}};
    // Bit 1 of f transposes A and bit 0 transposes B, so f = 2 gives a transposed A with a plain
    // B. Nine shapes in four forms make 36 cases.
    for (GemmCase s : shapes)
        for (int f = 0; f < 4; ++f) cases.push_back({s.M, s.N, s.K, bool(f & 2), bool(f & 1)});
    return cases;
}

// The printed case becomes the test name, so GemmCase's stream output has to be unique per case
// and use only characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Shapes, SimdBlasModuleForms, ::testing::ValuesIn(moduleCases()),
                         [](const auto& info) {
                             std::ostringstream os;
                             os << info.param;
                             return os.str();
                         });

TEST(SimdBlasModule, EmptyInnerDimensionGivesZerosAndEmptyResultWritesNothing) {
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    for (GemmCase c : {GemmCase{5, 7, 0, false, false}, GemmCase{40, 70, 0, true, true},
                       GemmCase{0, 7, 5, false, false}, GemmCase{7, 0, 5, true, false}}) {
        GemmData d(c);
        runModule(module, d);
        // With K = 0 the sum is empty and C must be overwritten with zeros. With M or N = 0 this
        // loop has no iterations, and the guard check alone shows that nothing was written.
        for (size_t e = 0; e < size_t(c.M) * c.N; ++e) ASSERT_EQ(d.C()[e], 0.0f) << c;
        d.expectGuardsIntact();
    }
}

TEST(SimdBlasModule, TransposeOfSingleRowOrColumnIsDropped) {
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    // op(A) with M = 1 or K = 1 (and op(B) with N = 1 or K = 1) has the same
    // memory layout transposed or not: both flags must give the same bits.
    for (GemmCase c : {GemmCase{1, 37, 50}, GemmCase{45, 1, 19}, GemmCase{33, 35, 1}}) {
        GemmData plain(c);
        runModule(module, plain);
        GemmData flipped(c);
        // Only the flags change, after the data is built, so both runs see the same operands. For
        // {33, 35, 1} both flags turn on: lda goes from 1 to 33 and ldb from 35 to 1, though the
        // elements lie in memory as before.
        flipped.c.transA = c.M == 1 || c.K == 1;
        flipped.c.transB = c.N == 1 || c.K == 1;
        runModule(module, flipped);
        ASSERT_EQ(0, std::memcmp(plain.C(), flipped.C(), sizeof(float) * c.M * c.N)) << c;
    }
}

TEST(SimdBlasModule, OverwritesCWithoutScalingAndAssertsTheContractInDebugBuilds) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    const GemmCase c{6, 9, 10, false, false};
    GemmData packed(c);
    runModule(module, packed);

    struct Call {
        float alpha, beta;
        unsigned lda, ldb, ldc;
    };
    // Each call breaks one term of the contract that the packed call meets (alpha 1, beta 0, lda
    // 10, ldb 9, ldc 9): in turn alpha, beta, lda, ldb and ldc.
    for (Call call : {Call{2.0f, 0.0f, 10, 9, 9}, Call{1.0f, 1.0f, 10, 9, 9},
                      Call{1.0f, 0.0f, 12, 9, 9}, Call{1.0f, 0.0f, 10, 10, 9},
                      Call{1.0f, 0.0f, 10, 9, 11}}) {
        GemmData d(c);
        // A nonzero start makes an honoured beta visible: with beta = 1 each element would come
        // out 7 too large.
        for (size_t e = 0; e < size_t(c.M) * c.N; ++e) d.C()[e] = 7.0f;
        // Release builds ignore the arguments; debug builds stop the caller.
        EXPECT_DEBUG_DEATH(module.sgemm(false, false, c.M, c.N, c.K, call.alpha, d.A.data(),
                                        call.lda, d.B.data(), call.ldb, call.beta, d.C(),
                                        call.ldc),
                           "SimdBlasModule::sgemm");
#ifdef NDEBUG
        // Compared only under NDEBUG, where the statement runs in this process. In debug builds it
        // runs in a child process that dies, leaving this C full of sevens.
        ASSERT_EQ(0, std::memcmp(packed.C(), d.C(), sizeof(float) * c.M * c.N));
#endif
    }
}

TEST(SimdBlasModule, FourColumnsOrFourDepthStepsLeaveTheReferenceProduct) {
    // N = 3, K = 3 rounds each product on its own (reference); N = 4 with
    // K = 3 takes a vector driver, whose chains are fused with FMA.
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const bool fused = cpu.avx512 || cpu.fma;
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    GemmData tiny(GemmCase{60, 3, 3});
    runModule(module, tiny);
    const std::vector<float> plain = tiny.roundingModel(1u << 30, false);
    EXPECT_EQ(0, std::memcmp(plain.data(), tiny.C(), sizeof(float) * plain.size()));

    GemmData wide(GemmCase{60, 4, 3});
    runModule(module, wide);
    const std::vector<float> vector = wide.roundingModel(1u << 30, fused);
    EXPECT_EQ(0, std::memcmp(vector.data(), wide.C(), sizeof(float) * vector.size()));
    // Without fused chains both models are computed with the same arguments and agree, so the bits
    // could not tell the two routes apart.
    if (fused) {
        const std::vector<float> reference = wide.roundingModel(1u << 30, false);
        EXPECT_NE(0, std::memcmp(reference.data(), wide.C(), sizeof(float) * reference.size()))
            << "the product took the reference route";
    }
}

TEST(SimdBlasModule, TaskSetWithoutAPositiveCountIsCaughtInDebugBuilds) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto pool = std::make_shared<Util::ThreadPool>(false);
    SimdBlasModule module{pool};
    EXPECT_DEBUG_DEATH(module.setTaskSet(pool->createTaskSet(false), 0), "setTaskSet");
    // In release builds the call above really installs the set with count 0, so it is removed
    // before the module is used again.
    module.clearTaskSet();
    module.setTaskSet(nullptr, 0);  // no set, no count: normal mode
    GemmData d(GemmCase{20, 30, 40});
    runModule(module, d);
    d.expectCorrect();
}

TEST(SimdBlasModule, ReportsEnabledWithoutProviderAndSgemvLeavesY) {
    SimdBlasModule module{std::weak_ptr<Util::ThreadPool>()};
    EXPECT_TRUE(module.isBlasEnabled());
    EXPECT_EQ(module.getBlasProvider(), nullptr);
    const float A[4] = {1, 2, 3, 4}, x[2] = {1, 1};
    float y[2] = {5, 6};
    // A computed product would give y = {3, 7}, which differs from the initial {5, 6} in both
    // elements.
    module.sgemv(false, 2, 2, 1.0f, A, 2, x, 1, 0.0f, y, 1);
    EXPECT_EQ(y[0], 5.0f);
    EXPECT_EQ(y[1], 6.0f);
}

TEST(SimdBlasModule, AlignAllocGivesCacheLineAlignedStorageAndRefusesHugeCounts) {
    for (size_t count : {size_t(1), size_t(3), size_t(16), size_t(1000), size_t(123457)}) {
        std::shared_ptr<float> p = SimdBlasModule::alignAlloc(count);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 64, 0u) << count;
        p.get()[count - 1] = 1.0f;  // the whole extent is usable
    }
    EXPECT_THROW(SimdBlasModule::alignAlloc(SIZE_MAX / 2), std::bad_alloc);
    // With a 64-bit size_t this count is 2^62, whose byte size 2^64 wraps to 0. An unchecked
    // multiplication would therefore request an empty block and appear to succeed.
    EXPECT_THROW(SimdBlasModule::alignAlloc(SIZE_MAX / sizeof(float) + 1), std::bad_alloc);
}

}  // namespace
}  // namespace blas
}  // namespace tovra
