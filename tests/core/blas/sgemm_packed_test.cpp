// Products with one operand packed once: for every family the processor has,
// every form and both packed sides, the bits of C equal those of the family's
// driver on the operands as stored, inline, on a pool and on task sets, on
// shapes that take each of the drivers' routes and straddle the tiles and K
// blocks. The packed copy must not depend on the original after packing.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "core/blas/gemm_families.h"
#include "core/blas/gemm_reference.h"
#include "core/blas/sgemm_drivers.h"
#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "core/graph/blob/buffer.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace {

using testing::Family;
using testing::GemmCase;
using testing::GemmData;
using testing::kFamilies;
using testing::kModes;
using testing::Mode;
using testing::pool8;

// One row (matrix-vector routes; one of a single whole column panel, as an
// LSTM step's block), 2-5 rows (small-M routes), K below 8 and
// at 1 (strip routes, dropped transposes), N = 1 and tiny products, around
// the register tiles (6 and 12 rows, 16 and 32 columns) and K blocks (128 and
// the cache-sized ones near 190 and 250), and products shared over the pool,
// the third of them wide enough to be shared in runs of columns with B
// packed, the last five large enough to pack the other operand once for all
// workers (the third of them a narrow B under many rows, shared along the
// rows; the last two narrow ones deep in K, whose runs of columns are fewer
// than the threads' small pieces: the first with fewer lines than its
// pieces, which end inside the lines, the second with 40 lines, a piece
// each), and one of 17 tile columns, deep in K, shared in runs of columns
// only when B is packed (its 16 pieces end inside the lines).
const std::tuple<unsigned, unsigned, unsigned> kShapes[] = {
    {1, 37, 300}, {1, 100, 7},   {1, 64, 128},  {2, 33, 19},   {4, 17, 9},    {5, 40, 64},   {3, 3, 3},
    {9, 3, 2},    {7, 70, 1},    {50, 1, 45},   {30, 20, 7},   {6, 16, 8},    {7, 17, 129},
    {8, 32, 127}, {9, 33, 128},  {11, 40, 192}, {12, 41, 193}, {13, 31, 250}, {17, 65, 251},
    {23, 47, 383}, {47, 97, 513},
    {257, 263, 67}, {131, 1031, 37}, {67, 1031, 131}, {193, 89, 263}, {131, 1031, 263}, {1031, 61, 541},
    {787, 193, 229}, {53, 203, 3119}, {29, 640, 2053}, {61, 263, 1031},
};

class PackedProduct : public ::testing::TestWithParam<std::tuple<const Family*, int, bool>> {
protected:
    void SetUp() override {
        const Family& f = *std::get<0>(GetParam());
        if (!f.available()) GTEST_SKIP() << f.name << " is not usable on this processor";
    }
};

TEST_P(PackedProduct, GivesTheBitsOfTheDriverOnTheStoredOperands) {
    const Family& f = *std::get<0>(GetParam());
    const int form = std::get<1>(GetParam());
    const bool packA = std::get<2>(GetParam());
    for (const auto& [M, N, K] : kShapes) {
        const GemmCase c{M, N, K, bool(form & 2), bool(form & 1)};
        GemmData d(c, M + 3 * N + 5 * K);
        // Reference bits: the family's driver on the operands as stored, with
        // the transposes the module drops for single rows and columns dropped.
        const bool tA = c.transA && M != 1 && K != 1, tB = c.transB && N != 1 && K != 1;
        std::vector<float> expected(size_t(M) * N);
        f.forms[(tA ? 2 : 0) + (tB ? 1 : 0)](d.A.data(), d.B.data(), expected.data(), M, N, K, nullptr, nullptr, 0);

        const auto packed = packA ? packGemmA(f.family, c.transA, M, K, d.A.data())
                                  : packGemmB(f.family, c.transB, K, N, d.B.data());
        // The product reads the packed copy only.
        std::vector<float> original(packA ? d.A.begin() : d.B.begin(), packA ? d.A.end() : d.B.end());
        std::fill(packA ? d.A.begin() : d.B.begin(), packA ? d.A.end() : d.B.end(), 1e30f);
        const float* other = packA ? d.B.data() : d.A.data();

        for (const Mode& mode : kModes) {
            SCOPED_TRACE(::testing::Message() << f.name << " " << c << (packA ? " packed A " : " packed B ")
                                              << mode.name);
            std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
            testing::runInMode(mode, [&](auto pool, auto set, int count) {
                if (packA)
                    gemmPackedA(*packed, c.transB, N, other, d.C(), pool, set, count);
                else
                    gemmPackedB(c.transA, M, other, *packed, d.C(), pool, set, count);
            });
            ASSERT_EQ(0, std::memcmp(expected.data(), d.C(), expected.size() * sizeof(float)));
            d.expectGuardsIntact();
        }
        std::copy(original.begin(), original.end(), packA ? d.A.begin() : d.B.begin());
    }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<const Family*, int, bool>>& info) {
    static const char* const forms[] = {"nn", "nt", "tn", "tt"};
    return std::string(std::get<0>(info.param)->name) + "_" + forms[std::get<1>(info.param)] +
           (std::get<2>(info.param) ? "_packedA" : "_packedB");
}

INSTANTIATE_TEST_SUITE_P(Families, PackedProduct,
                         ::testing::Combine(::testing::Values(&kFamilies[0], &kFamilies[1], &kFamilies[2]),
                                            ::testing::Range(0, 4), ::testing::Bool()),
                         caseName);

// Products by a packed B that the pool shares in runs of tile columns, one
// run a thread: runs that end inside a column line (13 lines of 9 row tiles,
// the last line one column, the last row tile one row), a line a run (8 lines
// on 8 threads), few rows over many K blocks, and 33 row tiles over 10 lines;
// the first three just over the size from which such a product is shared.
// The runs of each are shorter than two lines, which the AVX-512 member's
// pieces take with A as stored. The last, 16 lines in 24 runs over an A of
// 197 x 1543 (past 2^18 floats, four K blocks), which the FMA
// member's pieces read as stored too. Every form, on one thread and eight,
// against the double reference and with the same bits both ways.
TEST(PackedBRuns, MatchTheReferenceWithTheBitsOfOneThread) {
    const std::tuple<unsigned, unsigned, unsigned> shapes[] = {
        {49, 769, 383}, {50, 449, 383}, {13, 520, 1283}, {197, 577, 301}, {197, 256, 1543}};
    for (const auto& [M, N, K] : shapes)
        for (int form = 0; form < 4; ++form) {
            GemmData d(GemmCase{M, N, K, bool(form & 2), bool(form & 1)}, M + 3 * N + 5 * K);
            std::vector<double> ref, mag;
            d.reference(ref, mag);
            for (const Family& f : kFamilies) {
                if (!f.available()) continue;
                SCOPED_TRACE(::testing::Message() << f.name << " " << d.c);
                const auto packed = packGemmB(f.family, d.c.transB, K, N, d.B.data());
                gemmPackedB(d.c.transA, M, d.A.data(), *packed, d.C(), nullptr, nullptr, 0);
                d.expectCorrect(ref, mag);
                const std::vector<float> one(d.C(), d.C() + size_t(M) * N);
                std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                gemmPackedB(d.c.transA, M, d.A.data(), *packed, d.C(), pool8(), nullptr, 0);
                ASSERT_EQ(0, std::memcmp(one.data(), d.C(), one.size() * sizeof(float)));
                d.expectGuardsIntact();
            }
        }
}

// Products by a packed B on one thread in turn, of every family in turn, as a
// recurrence runs them: the same rows and columns over one K block and over
// eleven (whose panels hold other K blocks), fewer and more columns than a
// panel's, a row tile and a part, and the first product again after each.
// Each against the double reference: a product that took the blocks of the
// one before it would read its panels at the wrong K offsets.
TEST(PackedBInTurn, EachProductKeepsItsOwnBlocks) {
    const std::tuple<unsigned, unsigned, unsigned> shapes[] = {
        {1, 512, 128}, {1, 512, 1283}, {1, 512, 128}, {1, 37, 128}, {1, 1031, 128},
        {1, 512, 128}, {7, 512, 1283}, {6, 512, 1283}, {7, 512, 300}, {1, 512, 128}};
    struct Product {
        explicit Product(unsigned M, unsigned N, unsigned K) : d(GemmCase{M, N, K}, M + 3 * N + 5 * K) {
            d.reference(ref, mag);
            for (const Family& f : kFamilies)
                packed.push_back(f.available() ? packGemmB(f.family, false, K, N, d.B.data()) : nullptr);
        }
        GemmData d;
        std::vector<double> ref, mag;
        std::vector<std::shared_ptr<const PackedGemmOperand>> packed;  // by family
    };
    std::vector<std::unique_ptr<Product>> products;
    for (const auto& [M, N, K] : shapes) products.push_back(std::make_unique<Product>(M, N, K));
    for (int round = 0; round < 2; ++round)
        for (const auto& p : products)
            for (size_t f = 0; f < p->packed.size(); ++f) {
                if (!p->packed[f]) continue;
                SCOPED_TRACE(::testing::Message() << kFamilies[f].name << " " << p->d.c << " round " << round);
                std::fill(p->d.Cbuf.begin(), p->d.Cbuf.end(), testing::kSentinel);
                gemmPackedB(false, p->d.c.M, p->d.A.data(), *p->packed[f], p->d.C(), nullptr, nullptr, 0);
                p->d.expectCorrect(p->ref, p->mag);
            }
}

// Products by a packed B whose A is packed once for all pieces of the pool:
// rows that divide into whole row tiles and K blocks that divide K; 7 rows
// over a last K block of 20; 203 rows over a last K block of 2; a single K
// block short of a whole one; an A just over the size the FMA member packs
// on the calling thread, which it packs on the pool. Every form, on pools of
// 8 and 3 threads, against the double reference and with the bits of one
// thread; by B as stored (both operands packed once) with those bits too.
TEST(PackedBRuns, SharedPackOfAMatchesTheReferenceWithTheBitsOfOneThread) {
    const std::tuple<unsigned, unsigned, unsigned> shapes[] = {
        {48, 577, 384}, {7, 1100, 1300}, {203, 520, 130}, {101, 700, 127}, {131, 300, 1031}};
    const auto pool3 = std::make_shared<Util::ThreadPool>(false);
    pool3->setThreadNum(3);
    for (const auto& [M, N, K] : shapes)
        for (int form = 0; form < 4; ++form) {
            GemmData d(GemmCase{M, N, K, bool(form & 2), bool(form & 1)}, M + 3 * N + 5 * K);
            std::vector<double> ref, mag;
            d.reference(ref, mag);
            for (const Family& f : kFamilies) {
                if (!f.available()) continue;
                const auto packed = packGemmB(f.family, d.c.transB, K, N, d.B.data());
                const GemmDriver driver = f.forms[form];
                driver(d.A.data(), d.B.data(), d.C(), M, N, K, nullptr, nullptr, 0);
                d.expectCorrect(ref, mag);
                const std::vector<float> one(d.C(), d.C() + size_t(M) * N);
                for (const auto& pool : {pool8(), pool3})
                    for (bool packedB : {true, false}) {
                        SCOPED_TRACE(::testing::Message() << f.name << " " << d.c << " threads "
                                                          << pool->getThreadNum() << (packedB ? " packed B" : ""));
                        std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                        if (packedB)
                            gemmPackedB(d.c.transA, M, d.A.data(), *packed, d.C(), pool, nullptr, 0);
                        else
                            driver(d.A.data(), d.B.data(), d.C(), M, N, K, pool, nullptr, 0);
                        ASSERT_EQ(0, std::memcmp(one.data(), d.C(), one.size() * sizeof(float)));
                        d.expectGuardsIntact();
                    }
            }
        }
}

// A packed B gives back the operand as stored, bit for bit, over the tiles
// and K blocks of every family; a packed A does not unpack.
TEST(PackedOperandUnpack, GivesBackTheStoredBOfEveryFamily) {
    for (const Family& f : kFamilies) {
        if (!f.available()) continue;
        for (const bool trans : {false, true})
            for (const auto& [M, N, K] : kShapes) {
                SCOPED_TRACE(::testing::Message() << f.name << " N " << N << " K " << K << " trans " << trans);
                GemmData d(GemmCase{M, N, K, false, trans}, N + 7 * K);
                // Signed zeros and a NaN go through as bits too.
                d.B[0] = -0.0f;
                d.B[d.B.size() - 1] = std::numeric_limits<float>::quiet_NaN();
                const auto packed = packGemmB(f.family, trans, K, N, d.B.data());
                ASSERT_TRUE(canUnpackGemmOperand(*packed));
                std::vector<float> back(d.B.size() + 1, 7.0f);
                ASSERT_TRUE(unpackGemmOperand(*packed, back.data()));
                ASSERT_EQ(0, std::memcmp(back.data(), d.B.data(), d.B.size() * sizeof(float)));
                EXPECT_EQ(back.back(), 7.0f);
            }
        const float a[6] = {1, 2, 3, 4, 5, 6};
        const auto packedA = packGemmA(f.family, false, 3, 2, a);
        EXPECT_EQ(canUnpackGemmOperand(*packedA), packedA->plain != nullptr) << f.name;
    }
}

// A B packed for products of a given number of rows serves them, and
// products of any row count give the bits of packGemmB's copy; a copy
// without panels does not claim to serve every row count, a copy of panels
// alone (no stored copy beside them) serves only rows whose product reads
// them, and both give B back.
TEST(PackedForRows, ServesItsRowsWithTheBitsOfTheFullPacking) {
    const unsigned kOtherRows[] = {1, 3, 5, 40};
    int storedOnly = 0, panelsOnly = 0;
    for (const auto& [M, N, K] : kShapes)
        for (int form = 0; form < 4; ++form) {
            const bool transA = form & 2, transB = form & 1;
            GemmData d(GemmCase{40, N, K, transA, transB}, M + 3 * N + 5 * K);
            const auto full = packGemmB(transB, K, N, d.B.data());
            const auto rows = packGemmBForRows(transA, M, transB, K, N, d.B.data());
            SCOPED_TRACE(::testing::Message() << "M " << M << " N " << N << " K " << K << " form " << form
                                              << (rows->panels ? "" : " stored copy only"));
            ASSERT_TRUE(servesGemmRows(*rows, transA, M));
            if (!rows->panels && rows->family != GemmFamily::Sse2) {
                ++storedOnly;
                EXPECT_FALSE(servesGemmRows(*rows, transA, 0));
            }
            if (rows->panels && !rows->plain && full->plain) {
                ++panelsOnly;
                EXPECT_FALSE(servesGemmRows(*rows, transA, 0));
                EXPECT_FALSE(servesGemmRows(*rows, transA, 1));
            }
            std::vector<float> back(d.B.size());
            ASSERT_TRUE(unpackGemmOperand(*rows, back.data()));
            ASSERT_EQ(0, std::memcmp(back.data(), d.B.data(), d.B.size() * sizeof(float)));
            std::vector<unsigned> counts{M};
            counts.insert(counts.end(), std::begin(kOtherRows), std::end(kOtherRows));
            for (const unsigned m : counts) {
                // op(A) of m rows, taken from the fixture's values.
                std::vector<float> a(size_t(m) * K);
                for (size_t i = 0; i < a.size(); ++i) a[i] = d.A[i % d.A.size()];
                std::vector<float> want(size_t(m) * N), got(size_t(m) * N, testing::kSentinel);
                gemmPackedB(transA, m, a.data(), *full, want.data(), pool8(), nullptr, 0);
                gemmPackedB(transA, m, a.data(), *rows, got.data(), pool8(), nullptr, 0);
                ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << "rows " << m;
            }
        }
    // Single rows by a transposed B read the stored copy alone (AVX-512, FMA).
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if (cpu.avx512 || cpu.fma) {
        EXPECT_GT(storedOnly, 0);
        EXPECT_GT(panelsOnly, 0);
    }
}

// The bits of want from gemmPackedB(transA false, M rows, d's A, B) in every
// mode and on a task set of two (one-row products read two streams there),
// C's guards intact.
void expectPackedBInEveryMode(const std::vector<float>& want, GemmData& d, unsigned M, const PackedGemmOperand& B) {
    std::vector<Mode> modes(std::begin(kModes), std::end(kModes));
    modes.push_back({"taskset2", true, 2});
    for (const Mode& mode : modes) {
        SCOPED_TRACE(::testing::Message() << M << " rows " << mode.name);
        std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
        testing::runInMode(mode, [&](auto pool, auto set, int count) {
            gemmPackedB(false, M, d.A.data(), B, d.C(), pool, set, count);
        });
        ASSERT_EQ(0, std::memcmp(want.data(), d.C(), want.size() * sizeof(float)));
        d.expectGuardsIntact();
    }
}

// One row by a B stored N x K, packed for one-row products, on every family
// the processor has: on FMA and AVX-512 only B's row groups are kept, read
// on one thread as ranges side by side (two on FMA, three on AVX-512). N
// around the groups (3 rows on FMA, 8 on AVX-512) and the side-by-side steps
// (12 and 13 rows, 4 and 5 FMA groups, none and one over in two; 16 and 17
// groups, 3 and 6 in three with none over), K
// around the vector widths (8 and 16) and primes, N or K of 1, the module's
// reference sizes, the classifiers' sizes, and few rows of a large matrix
// (the pool's pieces then outnumber the groups). Every mode (one thread, the
// pool of 8, task sets) gives the family's driver's bits on B as stored and
// the double reference; products of other row counts get B back as stored,
// on task sets too (the copy must outlive their pieces).
TEST(PackedForOneRow, GivesTheDriversBitsInEveryModeAndOtherRowsTheStoredB) {
    const std::pair<unsigned, unsigned> kSizes[] = {
        {2, 4},    {4, 2},    {3, 3},    {3, 5},     {5, 9},    {11, 8},    {12, 16},  {13, 17},  {24, 7},
        {25, 31},  {1, 50},   {50, 1},   {47, 300},  {100, 7},  {97, 64},   {7, 15},   {8, 16},   {9, 17},
        {15, 33},  {16, 1},   {17, 31},  {127, 129}, {128, 47}, {129, 23},  {136, 97}, {263, 13}, {1000, 1283},
        {1000, 1280}, {24, 30000}};
    for (const Family& f : kFamilies) {
        if (!f.available()) continue;
        for (const auto& [N, K] : kSizes) {
            const GemmCase c{1, N, K, false, true};
            GemmData d(c, N + 3 * K);
            const bool tB = N != 1 && K != 1;
            std::vector<float> expected(N);
            f.forms[tB ? 1 : 0](d.A.data(), d.B.data(), expected.data(), 1, N, K, nullptr, nullptr, 0);
            std::vector<double> ref, mag;
            d.reference(ref, mag);
            const std::vector<float> original(d.B.begin(), d.B.end());

            const auto packed = packGemmBForRows(f.family, false, 1, true, K, N, d.B.data());
            SCOPED_TRACE(::testing::Message() << f.name << " " << c << (packed->rowGroups ? " row groups" : ""));
            if (f.family != GemmFamily::Sse2) {
                EXPECT_EQ(packed->rowGroups != nullptr, tB && (N >= 4 || K >= 4));
            }
            ASSERT_TRUE(servesGemmRows(*packed, false, 1));
            std::fill(d.B.begin(), d.B.end(), 1e30f);
            expectPackedBInEveryMode(expected, d, 1, *packed);
            d.expectCorrect(ref, mag);
            std::vector<float> back(original.size());
            ASSERT_TRUE(unpackGemmOperand(*packed, back.data()));
            ASSERT_EQ(0, std::memcmp(back.data(), original.data(), back.size() * sizeof(float)));

            // Three rows by the same packed B, as a full packing gives them.
            GemmData three(GemmCase{3, N, K, false, true}, N + 5 * K);
            const auto full = packGemmB(f.family, true, K, N, original.data());
            std::vector<float> want(size_t(3) * N);
            gemmPackedB(false, 3, three.A.data(), *full, want.data(), nullptr, nullptr, 0);
            expectPackedBInEveryMode(want, three, 3, *packed);
        }
    }
}

// B packed as panels alone for many rows, then a product of one row, whose
// route reads B as stored: on a task set, the copy given back for it
// outlives the product's pieces.
TEST(PackedForRows, PanelsAloneServeOneRowOnATaskSet) {
    const unsigned N = 130, K = 70;
    GemmData d(GemmCase{1, N, K, false, true}, 11);
    std::vector<float> expected(N);
    const auto full = packGemmB(true, K, N, d.B.data());
    gemmPackedB(false, 1, d.A.data(), *full, expected.data(), nullptr, nullptr, 0);
    expectPackedBInEveryMode(expected, d, 1, *packGemmBForRows(false, 40, true, K, N, d.B.data()));
}

// A B packed for products of many rows (131, and 50, past the FMA member's
// bound of 32), whose K blocks may differ from packGemmB's (on FMA they are
// shallower), by every family and form: products
// of those rows and of fewer, in every mode, give the bits of the family's
// driver on the operands as stored, and so do products of the same shape by
// packGemmB's copy of B taken in turn with them on one thread. A product
// that took K blocks other than its copy's (or those of the product before
// it) would read the panels at the wrong K offsets.
TEST(PackedForRows, ManyRowsKeepTheirCopysKBlocks) {
    const unsigned N = 70, K = 600;
    for (const unsigned packedRows : {131u, 50u})
    for (const Family& f : kFamilies) {
        if (!f.available()) continue;
        for (int form = 0; form < 4; ++form)
            for (const unsigned M : {packedRows, 40u, 7u}) {
                const GemmCase c{M, N, K, bool(form & 2), bool(form & 1)};
                SCOPED_TRACE(::testing::Message() << f.name << " " << c << " packed for " << packedRows);
                GemmData d(c, M + 3 * N + 5 * K);
                std::vector<float> expected(size_t(M) * N);
                f.forms[form](d.A.data(), d.B.data(), expected.data(), M, N, K, nullptr, nullptr, 0);
                const auto rows = packGemmBForRows(f.family, c.transA, packedRows, c.transB, K, N, d.B.data());
                const auto full = packGemmB(f.family, c.transB, K, N, d.B.data());
                for (const Mode& mode : kModes) {
                    SCOPED_TRACE(mode.name);
                    std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                    testing::runInMode(mode, [&](auto pool, auto set, int count) {
                        gemmPackedB(c.transA, M, d.A.data(), *rows, d.C(), pool, set, count);
                    });
                    ASSERT_EQ(0, std::memcmp(expected.data(), d.C(), expected.size() * sizeof(float)));
                    d.expectGuardsIntact();
                }
                for (const PackedGemmOperand* b : {full.get(), rows.get(), full.get(), rows.get()}) {
                    SCOPED_TRACE(b == full.get() ? "in turn, full" : "in turn, for rows");
                    std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                    gemmPackedB(c.transA, M, d.A.data(), *b, d.C(), nullptr, nullptr, 0);
                    ASSERT_EQ(0, std::memcmp(expected.data(), d.C(), expected.size() * sizeof(float)));
                }
            }
    }
}

// Packed in a lasting scope, each kind of operand block (one row's groups,
// panels, the stored copy beside them) comes from the huge-page arena, with
// the bits of the same operand packed outside it; the products' own blocks
// do not, and the chunks go with the operand (blocks past 2 MiB, which take
// chunks of their own).
TEST(PackedForRows, LastingScopePacksIntoTheArenaWithTheSameBits) {
    const unsigned N = 1024, K = 520;
    struct Case {
        unsigned M;
        bool transB;
    };
    for (const Case& c : {Case{1, true}, Case{40, true}, Case{40, false}, Case{0, false}}) {
        const unsigned rows = c.M ? c.M : 3;
        SCOPED_TRACE(::testing::Message() << c.M << " rows" << (c.transB ? " tB" : ""));
        GemmData d(GemmCase{rows, N, K, false, c.transB}, 17);
        const auto heap = packGemmBForRows(false, c.M, c.transB, K, N, d.B.data());
        std::vector<float> want(size_t(rows) * N);
        gemmPackedB(false, rows, d.A.data(), *heap, want.data(), nullptr, nullptr, 0);
        const uint64_t start = core::blob::hugePageArena::mappedBytes();
        std::shared_ptr<const PackedGemmOperand> lasting;
        {
            core::simd::LastingBlocks scope;
            lasting = packGemmBForRows(false, c.M, c.transB, K, N, d.B.data());
        }
        const uint64_t taken = core::blob::hugePageArena::mappedBytes() - start;
        // Off Linux the arena's blocks come from the heap and nothing is mapped.
#if defined(__linux__)
        if (core::blob::hugePageArena::kServesBuffers)
            EXPECT_GE(taken, uint64_t(N) * K * sizeof(float));
        else
            EXPECT_EQ(taken, 0u);
#else
        EXPECT_EQ(taken, 0u);
#endif
        expectPackedBInEveryMode(want, d, rows, *lasting);
        EXPECT_EQ(core::blob::hugePageArena::mappedBytes() - start, taken);
        lasting.reset();
        EXPECT_EQ(core::blob::hugePageArena::mappedBytes(), start);
    }
}

// Through the module: the same bits as sgemm in normal, task-set and
// single-thread mode, the reference case (N = 3, K = 3) included, and
// K = 0 writes zeros.
TEST(PackedModuleProduct, MatchesSgemmInEveryMode) {
    const GemmCase cases[] = {{3, 3, 3, false, true}, {1, 64, 80, false, true}, {64, 200, 150, true, false},
                              {97, 130, 300, false, false}, {12, 40, 0, false, false}};
    for (const GemmCase& c : cases) {
        GemmData d(c, c.M + c.N + c.K);
        SimdBlasModule module{pool8()};
        std::vector<float> expected(size_t(c.M) * c.N, -1.0f);
        module.sgemm(c.transA, c.transB, c.M, c.N, c.K, 1.0f, d.A.data(), c.transA ? c.M : c.K, d.B.data(),
                     c.transB ? c.K : c.N, 0.0f, expected.data(), c.N);
        const auto pa = packGemmA(c.transA, c.M, c.K, d.A.data());
        const auto pb = packGemmB(c.transB, c.K, c.N, d.B.data());
        for (int mode = 0; mode < 3; ++mode) {
            std::shared_ptr<Util::TaskSet> set;
            if (mode == 1) {
                set = pool8()->createTaskSet(false);
                module.setTaskSet(set, 4);
            }
            module.setSingleThread(mode == 2);
            for (bool packA : {true, false}) {
                SCOPED_TRACE(::testing::Message() << c << " mode " << mode << (packA ? " packed A" : " packed B"));
                std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                if (packA)
                    module.sgemmPackedA(*pa, c.transB, c.N, d.B.data(), d.C());
                else
                    module.sgemmPackedB(c.transA, c.M, d.A.data(), *pb, d.C());
                if (set) set->wait();
                ASSERT_EQ(0, std::memcmp(expected.data(), d.C(), expected.size() * sizeof(float)));
                d.expectGuardsIntact();
            }
            module.clearTaskSet();
            module.setSingleThread(false);
        }
        if (c.K == 0) {
            for (float v : expected) EXPECT_EQ(v, 0.0f);
        }
    }
}

// A B packed for its rows, through the module: the reference sizes (N and K
// below 4, which read B as stored) and their edges at 4, one row and a few
// up to a tile and more, every form, give sgemm's bits on B as stored (B
// overwritten after packing) and the packed B serves those rows.
TEST(PackedModuleProduct, BPackedForItsRowsGivesTheBitsOfSgemm) {
    const std::pair<unsigned, unsigned> kSizes[] = {{1, 1}, {2, 3}, {3, 2}, {3, 3}, {1, 3}, {3, 1},
                                                    {4, 3}, {3, 4}, {5, 7}};
    const unsigned kRows[] = {1, 2, 3, 5, 7, 40};
    SimdBlasModule module{pool8()};
    for (const auto& [N, K] : kSizes)
        for (const unsigned M : kRows)
            for (int form = 0; form < 4; ++form) {
                const GemmCase c{M, N, K, bool(form & 2), bool(form & 1)};
                SCOPED_TRACE(::testing::Message() << c);
                GemmData d(c, M + 3 * N + 5 * K);
                std::vector<float> expected(size_t(M) * N);
                module.sgemm(c.transA, c.transB, M, N, K, 1.0f, d.A.data(), c.transA ? M : K, d.B.data(),
                             c.transB ? K : N, 0.0f, expected.data(), N);
                const auto packed = packGemmBForRows(c.transA, M, c.transB, K, N, d.B.data());
                EXPECT_TRUE(servesGemmRows(*packed, c.transA, M));
                std::fill(d.B.begin(), d.B.end(), 1e30f);
                std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
                module.sgemmPackedB(c.transA, M, d.A.data(), *packed, d.C());
                ASSERT_EQ(0, std::memcmp(expected.data(), d.C(), expected.size() * sizeof(float)));
                d.expectGuardsIntact();
            }
}

}  // namespace
}  // namespace blas
}  // namespace tovra
