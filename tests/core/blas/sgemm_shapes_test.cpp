// Awkward shapes through every driver family the processor has, in all four
// forms, inline, on an eight-thread pool and queued on a task set: every size
// from 1 to 33 in each dimension, K = 1, N = 1, M = 1, and sizes one below,
// at and one above the register tiles, K blocks and cache blocks, with primes
// near them. Each result against the double-precision reference within a
// K-proportional bound, with the bands around C untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "core/blas/gemm_families.h"
#include "core/blas/gemm_reference.h"
#include "core/blas/sgemm_drivers.h"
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

// (M, N, K) of the table; a large size goes with small others, so that the
// double-precision reference stays quick.
std::vector<std::tuple<unsigned, unsigned, unsigned>> shapes() {
    std::set<std::tuple<unsigned, unsigned, unsigned>> out;
    for (unsigned d = 1; d <= 33; ++d) {
        out.insert({d, 17, 19});
        out.insert({23, d, 29});
        out.insert({21, 25, d});
        out.insert({d, d, d});
    }
    // Register tiles (rows 6 and 12, columns 16, 32 and 64; a last column
    // panel of one to four vectors) and K blocks (128, 256; 341 and 682 for
    // the FMA tile's depth from a 32 KiB L1).
    for (unsigned m : {5u, 6u, 7u, 8u, 9u, 11u, 12u, 13u, 15u, 16u, 17u, 23u, 24u, 25u, 47u, 48u, 49u}) out.insert({m, 37, 41});
    for (unsigned n : {15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 80u, 81u, 96u, 97u, 113u, 127u, 128u, 129u})
        out.insert({14, n, 23});
    for (unsigned k : {127u, 128u, 129u, 131u, 251u, 255u, 256u, 257u, 263u, 337u, 340u, 341u, 342u, 347u, 383u,
                       384u, 385u, 509u, 521u, 681u, 682u, 683u})
        out.insert({11, 35, k});
    // Cache blocks: A blocks of 512 and 1020 rows, B panels of 1024 and 2048 columns.
    for (unsigned m : {509u, 511u, 512u, 513u, 1019u, 1020u, 1021u, 1031u}) out.insert({m, 9, 7});
    for (unsigned n : {1021u, 1023u, 1024u, 1025u, 2039u, 2047u, 2048u, 2049u}) out.insert({5, n, 6});
    // Products large enough to be shared over the pool, ragged on every side
    // (the first from the FMA member's smaller threshold on).
    out.insert({101, 157, 149});
    out.insert({257, 263, 67});
    out.insert({131, 1031, 37});
    out.insert({1021, 67, 67});
    out.insert({67, 2049, 37});
    out.insert({193, 89, 263});
    // Large enough for the shared packing: column strips that share A, row
    // strips that share B, and a grid whose rectangles share both operands.
    out.insert({61, 3137, 181});
    out.insert({1031, 61, 541});
    out.insert({389, 331, 263});
    // Below that, wide enough to be shared in runs of columns too.
    out.insert({67, 1031, 131});
    // Pieces of equal work that start and end inside a tile line: along the
    // columns with more than a thousand rows, and along the rows.
    out.insert({1100, 803, 41});
    out.insert({2003, 101, 197});
    // Fewer rows than the column runs' bound but a narrow op(B), fewer tile
    // columns than three a thread (fewer than the threads, and more): along
    // the rows, in pieces that end inside the tile rows.
    out.insert({509, 53, 1259});
    out.insert({787, 193, 229});
    // One row, one column, depth one, with the other sizes large.
    out.insert({1, 1000, 67});
    out.insert({1, 37, 300});
    out.insert({300, 1, 45});
    out.insert({70, 90, 1});
    out.insert({1, 1, 1});
    return {out.begin(), out.end()};
}

class DriverShapes : public ::testing::TestWithParam<std::tuple<const Family*, int>> {
protected:
    void SetUp() override {
        const Family& f = *std::get<0>(GetParam());
        if (!f.available()) GTEST_SKIP() << f.name << " is not usable on this processor";
    }
};

TEST_P(DriverShapes, MatchDoubleReferenceInEveryMode) {
    const Family& f = *std::get<0>(GetParam());
    const int form = std::get<1>(GetParam());
    for (const auto& [M, N, K] : shapes()) {
        const GemmCase c{M, N, K, bool(form & 2), bool(form & 1)};
        GemmData d(c, M + 7 * N + 13 * K);
        std::vector<double> ref, mag;
        d.reference(ref, mag);
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(::testing::Message() << f.name << " " << c << " " << mode.name);
            std::fill(d.Cbuf.begin(), d.Cbuf.end(), testing::kSentinel);
            testing::runInMode(mode, [&](auto pool, auto set, int count) {
                f.forms[form](d.A.data(), d.B.data(), d.C(), M, N, K, pool, set, count);
            });
            d.expectCorrect(ref, mag);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

std::string familyAndForm(const ::testing::TestParamInfo<std::tuple<const Family*, int>>& info) {
    static const char* const forms[] = {"nn", "nt", "tn", "tt"};
    return std::string(std::get<0>(info.param)->name) + "_" + forms[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Families, DriverShapes,
                         ::testing::Combine(::testing::Values(&kFamilies[0], &kFamilies[1], &kFamilies[2]),
                                            ::testing::Range(0, 4)),
                         familyAndForm);

}  // namespace
}  // namespace blas
}  // namespace tovra
