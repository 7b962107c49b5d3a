#include "core/blas/sgemm_drivers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/blas/gemm_reference.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace tovra {
namespace blas {
namespace {

using testing::GemmCase;
using testing::GemmData;

struct Family {
    const char* name;
    GemmDriver forms[4];  // notrans, nt, tn, tt
    bool (*available)();
};

const Family kAvx512{"avx512",
                     {avx512_gemm_notrans, avx512_gemm_nt, avx512_gemm_tn, avx512_gemm_tt},
                     [] { return Util::CPUInfo::getInstance().avx512; }};
const Family kFma{"fma",
                  {fma_gemm_notrans, fma_gemm_nt, fma_gemm_tn, fma_gemm_tt},
                  [] { return Util::CPUInfo::getInstance().fma; }};
const Family kSse2{"sse2",
                   {sse2_gemm_notrans, sse2_gemm_nt, sse2_gemm_tn, sse2_gemm_tt},
                   [] { return Util::CPUInfo::getInstance().sse2; }};

// How a route rounds, when that is fixed: a chain of `chunk` steps at a time
// (0: no bitwise model, the route sums interleaved lanes).
struct Rounding {
    unsigned chunk;
    bool fused;
};
constexpr Rounding kLanes{0, false};
constexpr Rounding kFusedChain{1u << 30, true};
constexpr Rounding kFused128{128, true};
constexpr Rounding kPlainChain{1u << 30, false};
constexpr Rounding kPlain64{64, false};

struct RouteCase {
    const Family* family;
    GemmCase shape;
    Rounding rounding;
    const char* route;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& r) {
    return os << r.family->name << "_" << r.route << "_" << r.shape;
}

GemmCase nn(unsigned M, unsigned N, unsigned K) { return {M, N, K, false, false}; }
GemmCase nt(unsigned M, unsigned N, unsigned K) { return {M, N, K, false, true}; }
GemmCase tn(unsigned M, unsigned N, unsigned K) { return {M, N, K, true, false}; }
GemmCase tt(unsigned M, unsigned N, unsigned K) { return {M, N, K, true, true}; }

const RouteCase kRouteCases[] = {
    // AVX-512: tile sizes 32 / 64 / 128 around their boundaries (thread
    // budget 1 inline), edges of every kind, and the one-row kernels.
    {&kAvx512, nn(32, 32, 32), kFusedChain, "tile32"},
    {&kAvx512, nn(33, 33, 33), kFusedChain, "tile64"},
    {&kAvx512, nn(64, 64, 64), kFusedChain, "tile64"},
    {&kAvx512, nn(65, 65, 65), kFusedChain, "tile128"},
    {&kAvx512, nn(34, 33, 33), kFusedChain, "tile64_rowquad_edge"},
    {&kAvx512, nn(20, 20, 33), kFusedChain, "tile32_depth_edge"},
    {&kAvx512, nn(1000, 64, 130), kFusedChain, "tile64_narrow"},
    {&kAvx512, nn(1, 17, 20), kFusedChain, "gemv_t"},
    {&kAvx512, nn(1, 200, 20), kFusedChain, "gemv_t_blocks_4_4_4_1"},
    {&kAvx512, nt(1, 1001, 130), kLanes, "gemv_n_rows_8_1"},
    {&kAvx512, nt(1, 9, 37), kLanes, "gemv_n"},
    {&kAvx512, nt(3, 6, 5), kFusedChain, "nt_tile32"},
    {&kAvx512, nt(40, 70, 20), kFusedChain, "nt_tile32"},
    {&kAvx512, nt(130, 150, 140), kFusedChain, "nt_tile128"},
    {&kAvx512, tn(37, 40, 20), kFusedChain, "tn_tile32"},
    {&kAvx512, tn(2, 5, 7), kFusedChain, "tn_tile32"},
    {&kAvx512, tn(66, 70, 80), kFusedChain, "tn_tile128"},
    {&kAvx512, tt(20, 35, 20), kFusedChain, "tt_tile32"},
    {&kAvx512, tt(200, 200, 200), kFusedChain, "tt_tile128"},
    {&kAvx512, tt(50, 40, 45), kFusedChain, "tt_tile64"},
    // Full-height tiles ending 1 to 4 columns past a vector, over several
    // K blocks, next to rows that do not fill a tile.
    {&kAvx512, nn(12, 49, 300), kFusedChain, "column_tail_1"},
    {&kAvx512, nn(18, 2, 140), kFusedChain, "column_tail_2_no_vector"},
    {&kAvx512, nt(7, 35, 129), kFusedChain, "column_tail_3"},
    {&kAvx512, tn(13, 196, 200), kFusedChain, "column_tail_4"},
    {&kAvx512, nn(6, 53, 20), kFusedChain, "column_tail_5_vectors"},
    // Regions of one row tile and one column panel read A as stored: rows
    // below and at a tile, one to four vectors, ragged last vectors (no
    // extra columns), one and several K blocks.
    {&kAvx512, nn(2, 64, 700), kFusedChain, "direct_rows_2"},
    {&kAvx512, nn(5, 33, 20), kFusedChain, "direct_rows_5_vectors_3"},
    {&kAvx512, nt(6, 49, 300), kFusedChain, "direct_rows_6_tail_1"},
    {&kAvx512, nn(4, 17, 1100), kFusedChain, "direct_rows_4_blocks"},
    {&kAvx512, nt(3, 3, 129), kFusedChain, "direct_no_vector"},

    // FMA: the blocked product (6 x 16 tiles, one chain over the whole
    // depth), strip kernel, narrow results, gemv, small-M (K steps of 128).
    {&kFma, nn(4, 5, 8), kFusedChain, "blocked"},
    {&kFma, nn(4, 3, 8), kFusedChain, "blocked"},
    {&kFma, nn(100, 40, 300), kFusedChain, "blocked"},
    {&kFma, nn(65, 17, 129), kFusedChain, "blocked"},
    {&kFma, nn(64, 16, 128), kFusedChain, "blocked"},
    {&kFma, nn(130, 45, 37), kFusedChain, "blocked"},
    {&kFma, nn(7, 21, 10), kFusedChain, "blocked_rows_6_2"},
    {&kFma, tn(13, 8, 140), kFusedChain, "blocked_rows_6_6_2"},
    // Full-height tiles ending 1 to 4 columns past a vector, over several
    // K blocks, next to rows that do not fill a tile.
    {&kFma, nn(12, 49, 700), kFusedChain, "column_tail_1"},
    {&kFma, nn(18, 2, 140), kFusedChain, "column_tail_2_no_vector"},
    {&kFma, nt(7, 35, 343), kFusedChain, "column_tail_3"},
    {&kFma, tn(13, 196, 200), kFusedChain, "column_tail_4"},
    {&kFma, tt(6, 29, 20), kFusedChain, "column_tail_5_vectors"},
    // A last column panel of one to four columns (A packed: past 64 columns
    // or A stored transposed) as vectors down its rows, eight to three
    // panels of rows at a time: one row below, at and above those groups,
    // over one and several K blocks.
    {&kFma, nn(47, 65, 700), kFusedChain, "panel_tail_1"},
    {&kFma, nn(49, 81, 37), kFusedChain, "panel_tail_1"},
    {&kFma, tn(48, 17, 343), kFusedChain, "panel_tail_1"},
    {&kFma, nt(37, 66, 129), kFusedChain, "panel_tail_2"},
    {&kFma, tt(35, 2, 700), kFusedChain, "panel_tail_2_no_vector"},
    {&kFma, nn(25, 67, 342), kFusedChain, "panel_tail_3"},
    {&kFma, tn(23, 35, 11), kFusedChain, "panel_tail_3"},
    {&kFma, nn(19, 68, 341), kFusedChain, "panel_tail_4"},
    {&kFma, tt(17, 4, 683), kFusedChain, "panel_tail_4_no_vector"},
    {&kFma, nn(131, 197, 300), kFusedChain, "panel_tail_5_rows"},
    // The same last panel from A as stored (at most 64 columns), turned in
    // registers eight rows by eight steps, four to one groups of eight rows
    // at a time: whole and ragged groups, steps past a multiple of eight,
    // depth in one and two blocks.
    {&kFma, nn(203, 49, 700), kFusedChain, "direct_tail_1"},
    // One column after whole panels of A as stored runs inside the whole row
    // tiles of the panel before it, as a vector over their rows; the rows
    // under the last whole tile are turned as above.
    {&kFma, nn(37, 17, 45), kFusedChain, "direct_folded_column"},
    {&kFma, nt(50, 33, 300), kFusedChain, "direct_folded_column"},
    {&kFma, nn(6, 49, 9), kFusedChain, "direct_folded_column_one_tile"},
    {&kFma, nt(77, 50, 9), kFusedChain, "direct_tail_2"},
    {&kFma, nn(517, 19, 33), kFusedChain, "direct_tail_3"},
    {&kFma, nt(97, 36, 45), kFusedChain, "direct_tail_4"},
    // Regions of at most 64 rows copy each whole column panel of B in its
    // first row tile; a last panel of fewer columns is packed beforehand.
    // Panels of 512 columns, K blocks, one tile and ragged row tiles.
    {&kFma, nn(13, 1043, 29), kFusedChain, "copied_b_panels"},
    {&kFma, nn(6, 40, 300), kFusedChain, "copied_b_panels_one_tile"},
    {&kFma, nn(64, 96, 700), kFusedChain, "copied_b_panels_two_blocks"},
    {&kFma, nn(4, 5, 7), kFusedChain, "strip"},
    {&kFma, nn(3, 5, 100), kFusedChain, "strip"},
    {&kFma, nn(2, 12, 9), kFusedChain, "strip_masked_tail"},
    {&kFma, nn(3, 75, 300), kFusedChain, "strip"},
    {&kFma, nn(1, 100, 3), kFusedChain, "strip"},
    {&kFma, nn(3, 3, 100), kLanes, "narrow3"},
    {&kFma, nn(100, 3, 7), kLanes, "narrow3"},
    {&kFma, nn(7, 2, 13), kLanes, "narrow2"},
    {&kFma, nn(9, 1, 10), kLanes, "narrow1"},
    {&kFma, nn(3, 1, 4), kLanes, "narrow1"},
    {&kFma, nt(1, 37, 50), kLanes, "gemv"},
    {&kFma, nt(1, 20, 8), kLanes, "gemv"},
    {&kFma, nt(2, 40, 129), kFused128, "small_m"},
    {&kFma, nt(3, 17, 300), kFused128, "small_m"},
    {&kFma, nt(4, 8, 7), kFused128, "small_m"},
    {&kFma, nt(4, 33, 20), kFused128, "small_m"},
    {&kFma, nt(5, 20, 20), kFusedChain, "blocked"},
    {&kFma, nt(70, 50, 140), kFusedChain, "blocked"},
    {&kFma, tn(2, 9, 5), kFusedChain, "blocked"},
    {&kFma, tn(100, 40, 300), kFusedChain, "blocked"},
    {&kFma, tt(65, 31, 129), kFusedChain, "blocked"},
    {&kFma, tt(3, 70, 9), kFusedChain, "blocked"},

    // SSE2: buffered 32 x 32 tiles with K steps of 64, strip kernel, narrow
    // results, gemv.
    {&kSse2, nn(4, 5, 8), kPlain64, "buffered"},
    {&kSse2, nn(4, 3, 8), kPlain64, "buffered"},
    {&kSse2, nn(100, 40, 150), kPlain64, "buffered"},
    {&kSse2, nn(33, 65, 65), kPlain64, "buffered"},
    {&kSse2, nn(4, 5, 7), kPlainChain, "strip"},
    {&kSse2, nn(3, 5, 100), kPlainChain, "strip"},
    {&kSse2, nn(2, 38, 5), kPlainChain, "strip_tail"},
    {&kSse2, nn(3, 3, 100), kLanes, "narrow3"},
    {&kSse2, nn(100, 3, 7), kLanes, "narrow3"},
    {&kSse2, nn(5, 3, 9), kLanes, "narrow3"},
    {&kSse2, nn(6, 2, 11), kLanes, "narrow2"},
    {&kSse2, nn(7, 1, 6), kLanes, "narrow1"},
    {&kSse2, nt(1, 37, 50), kLanes, "gemv"},
    {&kSse2, nt(2, 40, 65), kPlain64, "buffered"},
    {&kSse2, nt(40, 70, 130), kPlain64, "buffered"},
    {&kSse2, tn(2, 9, 5), kPlain64, "buffered"},
    {&kSse2, tn(100, 40, 150), kPlain64, "buffered"},
    {&kSse2, tt(37, 33, 70), kPlain64, "buffered"},
    {&kSse2, tt(5, 3, 3), kPlain64, "buffered"},
};

std::shared_ptr<Util::ThreadPool> poolOf(int threads) {
    auto pool = std::make_shared<Util::ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

// Pools shared by every case of the binary: starting threads per case is slow.
const std::shared_ptr<Util::ThreadPool>& pool2() {
    static auto pool = poolOf(2);
    return pool;
}
const std::shared_ptr<Util::ThreadPool>& pool3() {
    static auto pool = poolOf(3);
    return pool;
}
const std::shared_ptr<Util::ThreadPool>& pool8() {
    static auto pool = poolOf(8);
    return pool;
}

void runDriver(const Family& f, GemmData& d, std::shared_ptr<Util::ThreadPool> pool,
               std::shared_ptr<Util::TaskSet> set, int taskCount) {
    const GemmCase& c = d.c;
    f.forms[(c.transA ? 2 : 0) + (c.transB ? 1 : 0)](d.A.data(), d.B.data(), d.C(), c.M, c.N, c.K,
                                                      std::move(pool), std::move(set), taskCount);
}

class DriverRoutes : public ::testing::TestWithParam<RouteCase> {
protected:
    void SetUp() override {
        if (!GetParam().family->available())
            GTEST_SKIP() << GetParam().family->name << " is not usable on this processor";
    }
};

TEST_P(DriverRoutes, MatchesDoubleReferenceAndRoundsAsTheRouteDoes) {
    const RouteCase& r = GetParam();
    GemmData d(r.shape);
    runDriver(*r.family, d, nullptr, nullptr, 0);
    d.expectCorrect();
    if (r.rounding.chunk != 0) {
        const std::vector<float> model = d.roundingModel(r.rounding.chunk, r.rounding.fused);
        ASSERT_EQ(0, std::memcmp(model.data(), d.C(), sizeof(float) * model.size()))
            << r << ": not the route's rounding order";
    }
}

TEST_P(DriverRoutes, SameBitsWhateverTheSplit) {
    const RouteCase& r = GetParam();
    GemmData inline_(r.shape);
    runDriver(*r.family, inline_, nullptr, nullptr, 0);
    const size_t n = size_t(r.shape.M) * r.shape.N;

    struct Mode {
        const char* name;
        std::shared_ptr<Util::ThreadPool> pool;
        int taskCount;  // > 0: task-set mode on that pool
    };
    const Mode modes[] = {{"pool2", pool2(), 0},       {"pool8", pool8(), 0},
                          {"taskset3x3", pool3(), 3},  {"taskset8x3", pool8(), 3},  {"taskset8x8", pool8(), 8},
                          {"taskset2x100", pool2(), 100}};
    for (const Mode& m : modes) {
        GemmData d(r.shape);
        if (m.taskCount > 0) {
            auto set = m.pool->createTaskSet(false);
            runDriver(*r.family, d, m.pool, set, m.taskCount);
            set->wait();
        } else {
            runDriver(*r.family, d, m.pool, nullptr, 0);
        }
        EXPECT_EQ(0, std::memcmp(inline_.C(), d.C(), sizeof(float) * n)) << r << " in " << m.name;
        d.expectGuardsIntact();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DriverRoutes, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) {
                             std::ostringstream os;
                             os << info.param << "_" << info.index;
                             return os.str();
                         });

// Empty inner dimension gives zeros on every route, and an empty result
// writes nothing, in every threading mode.
class DriverEdges : public ::testing::TestWithParam<const Family*> {
protected:
    void SetUp() override {
        if (!GetParam()->available()) GTEST_SKIP() << GetParam()->name << " is not usable here";
    }
};

TEST_P(DriverEdges, EmptyInnerDimensionGivesZerosEmptyResultWritesNothing) {
    const Family& f = *GetParam();
    const GemmCase shapes[] = {nn(5, 7, 0),  nn(100, 40, 0), nn(3, 20, 0), nn(9, 3, 0),
                               nn(1, 17, 0), nt(1, 9, 0),    nt(3, 40, 0), nt(70, 30, 0),
                               tn(40, 9, 0), tt(70, 70, 0),  nn(0, 9, 5),  nn(9, 0, 5),
                               nt(0, 9, 9),  nt(1, 0, 9),    nt(3, 0, 9),  tn(0, 9, 9),
                               tt(9, 0, 9),  nn(0, 0, 0),    nn(1, 0, 4),  nn(0, 2, 30)};
    for (const GemmCase& c : shapes) {
        for (int mode = 0; mode < 3; ++mode) {
            GemmData d(c);
            if (mode == 2) {
                auto set = pool8()->createTaskSet(false);
                runDriver(f, d, pool8(), set, 4);
                set->wait();
            } else {
                runDriver(f, d, mode == 1 ? pool8() : nullptr, nullptr, 0);
            }
            for (size_t e = 0; e < size_t(c.M) * c.N; ++e) {
                ASSERT_EQ(d.C()[e], 0.0f) << f.name << " " << c << " mode " << mode;
                ASSERT_FALSE(std::signbit(d.C()[e])) << f.name << " " << c;
            }
            d.expectGuardsIntact();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DriverEdges, ::testing::Values(&kAvx512, &kFma, &kSse2),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(Avx512TileSplit, StepCountsAtLeastOneCore) {
    struct Row {
        int tiles, threads, cores, step;
    };
    for (Row r : {Row{16, 4, 0, 16}, Row{1, 8, 0, 1}, Row{16, 8, 4, 4}, Row{100, 8, 8, 13},
                  Row{100, 4, 15, 25}, Row{3, 8, 15, 1}})
        EXPECT_EQ(avx512TileStep(r.tiles, r.threads, r.cores), r.step)
            << r.tiles << " tiles, " << r.threads << " threads, " << r.cores << " cores";
}

TEST(Avx512TileSplit, PoolWithoutCoreIdsStillSplitsTheTiles) {
    if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "avx512 is not usable here";
    // A pool whose processor listing had no core ids reports 0 physical
    // cores; the tile split must not divide by it.
    auto pool = poolOf(4);
    if (pool->getPhysicalCoreNum() != 0)
        GTEST_SKIP() << "this machine lists core ids; the zero-core split runs only where it does not";
    GemmData d(nn(200, 200, 200));
    runDriver(kAvx512, d, pool, nullptr, 0);
    d.expectCorrect();
}

}  // namespace
}  // namespace blas
}  // namespace tovra
