// The BLAS back-end module as the core sees it: found and listed by the
// module loader, its products against a double-precision reference and the
// built-in product, and its leaving the process with the last object.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/blas/blas_module.h"
#include "core/blas/pooled_blas_module.h"
#include "core/blas/simd_blas_module.h"
#include "util/instance/environment.h"
#include "util/instance/stub_modules.h"
#include "util/instance/tovra_instance.h"
#include "util/module/module_helper.h"
#include "util/thread_pool.h"

using tovra::TovraInstance;
using tovra::blas::BlasModule;
using tovra::Util::Environment;
using tovra::Util::ModuleHelper::BlasModuleHelper;

namespace {

const char* const kModule = "libtovra_blas.so";
const char* const kOpenBlas = "libopenblas.so.0";

std::shared_ptr<BlasModule> moduleObject() {
    return BlasModuleHelper::getInstance().getModule("tovra_blas")->getInstance();
}

int liveObjects() { return BlasModuleHelper::getInstance().getModule("tovra_blas")->getModuleCount(); }

// True while the library is mapped into the process, looked up by its name
// as the dynamic linker knows it.
bool libraryLoaded(const char* soname) {
    void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

int threadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// A joined thread can stay listed for a moment after pthread_join returns.
int threadCountSettledTo(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        sched_yield();
        count = threadCount();
    }
    return count;
}

constexpr float kSentinel = -98765.25f;
constexpr size_t kGuard = 32;

// A row-major matrix of rows x cols in storage of leading dimension ld, with
// guard bands before and after; the padding past each row holds fill.
struct Matrix {
    unsigned rows, cols, ld;
    std::vector<float> buf;
    Matrix(unsigned rows, unsigned cols, unsigned ld, float fill)
        : rows(rows), cols(cols), ld(ld), buf(2 * kGuard + size_t(rows) * ld, fill) {
        for (size_t g = 0; g < kGuard; ++g) buf[g] = buf[buf.size() - 1 - g] = kSentinel;
    }
    float* data() { return buf.data() + kGuard; }
    float& at(size_t r, size_t c) { return data()[r * ld + c]; }
    float at(size_t r, size_t c) const { return buf[kGuard + r * ld + c]; }
    void randomise(std::mt19937& rng) {
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < cols; ++c) at(r, c) = dist(rng);
    }
};

// A strided vector of n elements with increment inc; the gaps and the guard
// bands hold the sentinel.
struct Strided {
    unsigned n, inc;
    std::vector<float> buf;
    Strided(unsigned n, unsigned inc) : n(n), inc(inc), buf(2 * kGuard + size_t(n) * inc, kSentinel) {}
    float* data() { return buf.data() + kGuard; }
    float& at(size_t i) { return data()[i * inc]; }
    float at(size_t i) const { return buf[kGuard + i * inc]; }
    bool isElement(size_t pos) const {
        return pos >= kGuard && pos < kGuard + size_t(n) * inc && (pos - kGuard) % inc == 0;
    }
};

const double kEps = std::numeric_limits<float>::epsilon();

// ------------------------------------------------------------------ sgemm

struct Scalars {
    const char* name;
    float alpha, beta;
    unsigned pad;  // added to every leading dimension
};

const Scalars kScalars[] = {
    {"plain", 1.0f, 0.0f, 0},
    {"scaled", 0.5f, 2.0f, 0},
    {"scaledStrided", -1.5f, -0.25f, 7},
    {"plainStrided", 1.0f, 0.0f, 3},
};

struct GemmCase {
    unsigned M, N, K;
    bool transA, transB;
    Scalars s;
};

std::string gemmName(const ::testing::TestParamInfo<GemmCase>& info) {
    const GemmCase& c = info.param;
    std::ostringstream os;
    os << c.M << "x" << c.N << "x" << c.K << "_" << (c.transA ? "t" : "n") << (c.transB ? "t" : "n") << "_"
       << c.s.name;
    return os.str();
}

void PrintTo(const GemmCase& c, std::ostream* os) { *os << gemmName({c, 0}); }

std::vector<GemmCase> gemmCases() {
    // Single rows and columns, small and large enough to be cut over a pool.
    const unsigned shapes[][3] = {{1, 1, 1},     {7, 5, 3},      {1, 100, 37},   {100, 1, 37}, {1, 700, 300},
                                  {500, 1, 300}, {33, 17, 65},   {64, 64, 64},   {96, 128, 200},
                                  {300, 257, 129}};
    std::vector<GemmCase> cases;
    for (const auto& sh : shapes)
        for (int form = 0; form < 4; ++form)
            for (const Scalars& s : kScalars) cases.push_back({sh[0], sh[1], sh[2], bool(form & 2), bool(form & 1), s});
    return cases;
}

struct GemmOperands {
    GemmCase c;
    Matrix A, B, C;
    explicit GemmOperands(const GemmCase& c)
        : c(c),
          // The padding of A and B is NaN: a product that reads it shows.
          A(c.transA ? c.K : c.M, c.transA ? c.M : c.K, (c.transA ? c.M : c.K) + c.s.pad,
            std::numeric_limits<float>::quiet_NaN()),
          B(c.transB ? c.N : c.K, c.transB ? c.K : c.N, (c.transB ? c.K : c.N) + c.s.pad,
            std::numeric_limits<float>::quiet_NaN()),
          C(c.M, c.N, c.N + c.s.pad, kSentinel) {
        std::mt19937 rng(c.M * 131 + c.N * 17 + c.K);
        A.randomise(rng);
        B.randomise(rng);
        if (c.s.beta != 0.0f) {
            C.randomise(rng);
        } else {
            // beta 0 must overwrite C without reading it.
            for (unsigned i = 0; i < c.M; ++i)
                for (unsigned j = 0; j < c.N; ++j) C.at(i, j) = std::numeric_limits<float>::quiet_NaN();
        }
    }
    double a(size_t i, size_t k) const { return c.transA ? A.at(k, i) : A.at(i, k); }
    double b(size_t k, size_t j) const { return c.transB ? B.at(j, k) : B.at(k, j); }
    void run(BlasModule& m) {
        m.sgemm(c.transA, c.transB, c.M, c.N, c.K, c.s.alpha, A.data(), A.ld, B.data(), B.ld, c.s.beta, C.data(),
                C.ld);
    }
};

// Runs the case on the module and checks C against a double-precision sum.
void expectMatchesDoubleReferenceAndWritesOnlyC(const GemmCase& c, BlasModule& module) {
    GemmOperands op(c);
    const Matrix before = op.C;
    op.run(module);
    size_t bad = 0;
    for (unsigned i = 0; i < c.M; ++i)
        for (unsigned j = 0; j < c.N; ++j) {
            double sum = 0, mag = 0;
            for (unsigned k = 0; k < c.K; ++k) {
                sum += op.a(i, k) * op.b(k, j);
                mag += std::fabs(op.a(i, k) * op.b(k, j));
            }
            const double c0 = c.s.beta != 0.0f ? before.at(i, j) : 0.0;
            const double ref = c.s.alpha * sum + c.s.beta * c0;
            const double tol = (c.K + 2) * kEps * (std::fabs(c.s.alpha) * mag + std::fabs(c.s.beta * c0));
            if (!(std::fabs(op.C.at(i, j) - ref) <= tol) && bad++ < 5)
                ADD_FAILURE() << "C(" << i << "," << j << ") = " << op.C.at(i, j) << ", expected " << ref;
        }
    EXPECT_EQ(bad, 0u);
    // Guard bands and the padding past each row of C are untouched.
    for (size_t pos = 0; pos < op.C.buf.size(); ++pos) {
        const bool inside = pos >= kGuard && pos < kGuard + size_t(c.M) * op.C.ld && (pos - kGuard) % op.C.ld < c.N;
        if (!inside) {
            ASSERT_EQ(op.C.buf[pos], kSentinel) << "at " << pos;
        }
    }
}

class ModuleGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(ModuleGemm, MatchesDoubleReferenceAndWritesOnlyC) {
    const auto module = moduleObject();
    ASSERT_TRUE(module);
    expectMatchesDoubleReferenceAndWritesOnlyC(GetParam(), *module);
}

INSTANTIATE_TEST_SUITE_P(Products, ModuleGemm, ::testing::ValuesIn(gemmCases()), gemmName);

// The module as a network's products reach it: large products cut into
// blocks over a pool of four threads, single rows and columns sent to sgemv.
class PooledModuleGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(PooledModuleGemm, MatchesDoubleReferenceAndWritesOnlyC) {
    auto pool = std::make_shared<tovra::Util::ThreadPool>(false);
    pool->setThreadNum(4);
    const auto module = moduleObject();
    ASSERT_TRUE(module);
    tovra::blas::PooledBlasModule pooled(module, pool);
    expectMatchesDoubleReferenceAndWritesOnlyC(GetParam(), pooled);
}

INSTANTIATE_TEST_SUITE_P(Products, PooledModuleGemm, ::testing::ValuesIn(gemmCases()), gemmName);

// Products on eight threads at once, as a network's pool and several networks
// make them: each thread repeats small products on operands made as before
// and must get, bit for bit, what the same product gave alone.
TEST(ModuleGemmOnEightThreads, GivesEveryThreadTheResultOfTheProductAlone) {
    const auto module = moduleObject();
    ASSERT_TRUE(module);
    const GemmCase cases[] = {{16, 16, 16, false, false, kScalars[0]},
                              {8, 32, 64, false, true, kScalars[0]},
                              {33, 17, 65, true, false, kScalars[1]},
                              {64, 64, 64, false, false, kScalars[2]}};
    std::vector<GemmOperands> alone;
    for (const GemmCase& c : cases) {
        alone.emplace_back(c);
        alone.back().run(*module);
    }
    std::vector<size_t> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<GemmOperands> own;
            for (const GemmCase& c : cases) own.emplace_back(c);
            const std::vector<GemmOperands> fresh = own;
            for (size_t round = 0; round < 2000; ++round) {
                const size_t k = (t + round) % own.size();
                own[k].C.buf = fresh[k].C.buf;
                own[k].run(*module);
                wrong[t] += own[k].C.buf != alone[k].C.buf;
            }
        });
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;
}

// The cases the built-in product serves: alpha 1, beta 0, packed operands.
std::vector<GemmCase> builtInCases() {
    std::vector<GemmCase> cases;
    for (const GemmCase& c : gemmCases())
        if (c.s.alpha == 1.0f && c.s.beta == 0.0f && c.s.pad == 0) cases.push_back(c);
    return cases;
}

class ModuleAndBuiltInGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(ModuleAndBuiltInGemm, AgreeWithinRounding) {
    const GemmCase& c = GetParam();
    GemmOperands external(c), builtIn(c);
    auto pool = std::make_shared<tovra::Util::ThreadPool>(false);
    pool->setThreadNum(4);
    tovra::blas::SimdBlasModule simd{pool};
    const auto module = moduleObject();
    ASSERT_TRUE(module);
    external.run(*module);
    builtIn.run(simd);
    for (unsigned i = 0; i < c.M; ++i)
        for (unsigned j = 0; j < c.N; ++j) {
            double mag = 0;
            for (unsigned k = 0; k < c.K; ++k) mag += std::fabs(external.a(i, k) * external.b(k, j));
            ASSERT_NEAR(external.C.at(i, j), builtIn.C.at(i, j), (c.K + 1) * kEps * mag) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(Products, ModuleAndBuiltInGemm, ::testing::ValuesIn(builtInCases()), gemmName);

// ------------------------------------------------------------------ sgemv

struct GemvCase {
    unsigned M, N;
    bool trans;
    unsigned incx, incy;
    Scalars s;
};

std::string gemvName(const ::testing::TestParamInfo<GemvCase>& info) {
    const GemvCase& c = info.param;
    std::ostringstream os;
    os << c.M << "x" << c.N << "_" << (c.trans ? "t" : "n") << "_incx" << c.incx << "_incy" << c.incy << "_"
       << c.s.name;
    return os.str();
}

std::vector<GemvCase> gemvCases() {
    const unsigned shapes[][2] = {{1, 1}, {5, 9}, {64, 33}, {300, 513}};
    const unsigned incs[][2] = {{1, 1}, {2, 2}, {1, 2}};
    std::vector<GemvCase> cases;
    for (const auto& sh : shapes)
        for (bool trans : {false, true})
            for (const auto& inc : incs)
                for (const Scalars& s : {kScalars[0], kScalars[2]})
                    cases.push_back({sh[0], sh[1], trans, inc[0], inc[1], s});
    return cases;
}

void PrintTo(const GemvCase& c, std::ostream* os) { *os << gemvName({c, 0}); }

class ModuleGemv : public ::testing::TestWithParam<GemvCase> {};

TEST_P(ModuleGemv, MatchesDoubleReferenceAndWritesOnlyTheElementsOfY) {
    const GemvCase& c = GetParam();
    // A is M x N; op(A) x has as many elements as op(A) has rows.
    const unsigned xn = c.trans ? c.M : c.N, yn = c.trans ? c.N : c.M;
    Matrix A(c.M, c.N, c.N + c.s.pad, std::numeric_limits<float>::quiet_NaN());
    Strided x(xn, c.incx), y(yn, c.incy);
    std::mt19937 rng(c.M * 7 + c.N);
    A.randomise(rng);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (unsigned i = 0; i < xn; ++i) x.at(i) = dist(rng);
    for (unsigned i = 0; i < yn; ++i)
        y.at(i) = c.s.beta != 0.0f ? dist(rng) : std::numeric_limits<float>::quiet_NaN();
    const Strided y0 = y;

    const auto module = moduleObject();
    ASSERT_TRUE(module);
    module->sgemv(c.trans, c.M, c.N, c.s.alpha, A.data(), A.ld, x.data(), c.incx, c.s.beta, y.data(), c.incy);

    for (unsigned i = 0; i < yn; ++i) {
        double sum = 0, mag = 0;
        for (unsigned k = 0; k < xn; ++k) {
            const double p = double(c.trans ? A.at(k, i) : A.at(i, k)) * x.at(k);
            sum += p;
            mag += std::fabs(p);
        }
        const double c0 = c.s.beta != 0.0f ? y0.at(i) : 0.0;
        const double ref = c.s.alpha * sum + c.s.beta * c0;
        ASSERT_NEAR(y.at(i), ref, (xn + 2) * kEps * (std::fabs(c.s.alpha) * mag + std::fabs(c.s.beta * c0)))
            << "y(" << i << ")";
    }
    for (size_t pos = 0; pos < y.buf.size(); ++pos)
        if (!y.isElement(pos)) {
            ASSERT_EQ(y.buf[pos], kSentinel) << "at " << pos;
        }
}

INSTANTIATE_TEST_SUITE_P(Products, ModuleGemv, ::testing::ValuesIn(gemvCases()), gemvName);

// ------------------------------------------------- the module in the loader

TEST(BlasModuleEnvironment, ListsCpuAndIntelMklAndDefaultsToIt) {
    auto& env = Environment::getInstance();
    const auto list = env.getList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->id, 0);
    EXPECT_EQ(list[0]->type, 0);
    EXPECT_STREQ(list[0]->name, "CPU");
    EXPECT_EQ(env.getDetail(0)->sub_type, tovra::Util::ENV_SUB_TYPE_CPU);
    EXPECT_EQ(list[1]->id, 1);
    EXPECT_EQ(list[1]->type, 1);
    EXPECT_STREQ(list[1]->name, "CPU-IntelMKL");
    EXPECT_EQ(env.getDetail(1)->sub_type, tovra::Util::ENV_SUB_TYPE_BLAS);
    EXPECT_EQ(env.getDetail(1)->module, "tovra_blas");
    EXPECT_EQ(env.getDefaultEnvID(), 1);
    EXPECT_EQ(env.resolveEnvID(-1), 1);
    // Listing made and dropped its probe objects.
    EXPECT_EQ(liveObjects(), 0);
}

TEST(BlasModuleSurface, NamesItsProviderAndIgnoresANullDestroy) {
    const auto module = moduleObject();
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->isBlasEnabled());
    const auto provider = module->getBlasProvider();
    ASSERT_TRUE(provider);
    EXPECT_EQ(*provider, "IntelMKL");
    EXPECT_EQ(module->getBlasProvider(), provider);  // the object's own string, not a copy

    const auto destroy = stub::entry<void (*)(BlasModule*)>(stub::loaded(kModule), "destroyBlasInstance");
    ASSERT_TRUE(destroy);
    destroy(nullptr);
    EXPECT_EQ(liveObjects(), 1);
    EXPECT_TRUE(module->isBlasEnabled());
}

TEST(BlasModuleInstance, BlasEnvironmentRunsOnTheModuleAndCpuOnTheBuiltInProduct) {
    const auto instance = TovraInstance::create();
    instance->initEnvironment(Environment::getInstance().getDetail(1));
    EXPECT_TRUE(instance->isBlasMode());
    const auto blas = instance->getBlas().lock();
    ASSERT_TRUE(blas);
    EXPECT_EQ(*blas->getBlasProvider(), "IntelMKL");
    instance->initEnvironment(Environment::getInstance().getDetail(0));
    EXPECT_FALSE(instance->isBlasMode());
}

// A product big enough that a threaded BLAS library would share it over its
// threads.
void expectThreadedProductIsRight(BlasModule& module) {
    const unsigned n = 384;
    std::vector<float> A(size_t(n) * n), B(size_t(n) * n), C(size_t(n) * n, kSentinel);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : A) v = dist(rng);
    for (float& v : B) v = dist(rng);
    module.sgemm(false, true, n, n, n, 1.0f, A.data(), n, B.data(), n, 0.0f, C.data(), n);
    for (unsigned i = 0; i < n; i += 37)
        for (unsigned j = 0; j < n; j += 29) {
            double sum = 0, mag = 0;
            for (unsigned k = 0; k < n; ++k) {
                sum += double(A[i * n + k]) * B[j * n + k];
                mag += std::fabs(double(A[i * n + k]) * B[j * n + k]);
            }
            ASSERT_NEAR(C[i * n + j], sum, (n + 1) * kEps * mag) << i << "," << j;
        }
}

// Opened, run and closed three times over: the threads OPENBLAS_NUM_THREADS
// asks of the library end when the module is made, and the module and OpenBLAS
// leave the process with the last object. Under the sanitizers this also shows that nothing leaks.
TEST(BlasModuleLifetime, LeavesTheProcessWithItsLastObjectAndComesBack) {
    ASSERT_EQ(setenv("OPENBLAS_NUM_THREADS", "8", 1), 0);
    Environment::getInstance();
    // The list keeps no object alive, so the module can go at once.
    BlasModuleHelper::getInstance().release();
    ASSERT_FALSE(stub::loaded(kModule));
    ASSERT_FALSE(libraryLoaded(kOpenBlas));
    const int threadsBefore = threadCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            const auto instance = TovraInstance::create();
            instance->initEnvironment(Environment::getInstance().getDetail(1));
            ASSERT_TRUE(instance->isBlasMode());
            EXPECT_TRUE(stub::loaded(kModule));
            EXPECT_TRUE(libraryLoaded(kOpenBlas));
            // The library's own threads are gone while it stays loaded.
            EXPECT_EQ(threadCountSettledTo(threadsBefore), threadsBefore);
            expectThreadedProductIsRight(*instance->getBlas().lock());
            EXPECT_EQ(threadCount(), threadsBefore);
            instance->finalizeEnvironment();
        }
        EXPECT_FALSE(stub::loaded(kModule));
        EXPECT_FALSE(libraryLoaded(kOpenBlas));
        EXPECT_EQ(threadCountSettledTo(threadsBefore), threadsBefore);
    }
}

}  // namespace
