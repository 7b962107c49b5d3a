// The row sums of every instruction set this processor has, against a
// double loop, with the bits of the portable form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/simd/row_sums.h"
#include "kernel_test_support.h"

namespace tovra {
namespace test {
namespace {

using namespace core::simd;

using Variant = testing::KernelMember<RowSumsKernel>;

const std::vector<Variant> kVariants = {
    {"avx2", "AVX2", testing::hasAvx2, RowSumsInternal::row_sums_avx2},
    {"nosimd", "", testing::always, RowSumsInternal::row_sums_nosimd}};

class RowSumsVariant : public ::testing::TestWithParam<Variant> {};

double termOf(RowTerm term, double x) {
    return term == RowTerm::Square ? x * x : term == RowTerm::Magnitude ? std::fabs(x) : x;
}

// Row lengths either side of the 8 lanes and the 32 partial sums (every
// tail length 0-31 once), the 7x7 and 56x56 planes; several rows, so a
// row that starts off a vector boundary and a sum written to the wrong row
// show. The row after the last is NaN: a tail that reads past its row
// shows too.
TEST_P(RowSumsVariant, MatchesADoubleLoopAndThePortableBits) {
    const Variant& v = GetParam();
    if (!v.usable())
        GTEST_SKIP() << "the processor lacks " << v.missing;
    std::vector<size_t> lengths = {1, 7, 8, 9, 49, 63, 64, 65, 3136};
    for (size_t n = 16; n < 48; ++n)
        lengths.push_back(n);
    const char* names[] = {"value", "square", "magnitude"};
    for (size_t n : lengths)
        for (RowTerm term : {RowTerm::Value, RowTerm::Square, RowTerm::Magnitude}) {
            const size_t rows = 5;
            std::vector<float> x(n * rows + 40, std::numeric_limits<float>::quiet_NaN());
            uint32_t seed = uint32_t(n) * 7 + 1;
            for (size_t i = 0; i < n * rows; ++i) {
                seed = seed * 1664525u + 1013904223u;
                x[i] = (float(seed >> 8) / 8388608.0f - 1.0f) * float(1 + i % 5);
            }
            std::vector<float> got(rows + 1, -1.0f), portable(rows);
            v.create(x.data(), n, rows, term, got.data());
            RowSumsInternal::row_sums_nosimd(x.data(), n, rows, term, portable.data());
            const std::string what = std::string(v.name) + " " + names[int(term)] + " n=" + std::to_string(n);
            EXPECT_EQ(got[rows], -1.0f) << what << ": wrote past the last row";
            for (size_t r = 0; r < rows; ++r) {
                double want = 0, scale = 0;
                for (size_t i = 0; i < n; ++i) {
                    want += termOf(term, x[r * n + i]);
                    scale += std::fabs(termOf(term, x[r * n + i]));
                }
                EXPECT_NEAR(got[r], want, 1e-6 * scale) << what << " row " << r;
                EXPECT_EQ(got[r], portable[r]) << what << " row " << r;
            }
        }
}

// A negative zero and a NaN each pass through the term as the portable form
// lets them: -0 rows sum to +0, a NaN anywhere gives NaN.
TEST_P(RowSumsVariant, ZerosAndNaNs) {
    const Variant& v = GetParam();
    if (!v.usable())
        GTEST_SKIP() << "the processor lacks " << v.missing;
    for (size_t n : {size_t(3), size_t(40)})
        for (RowTerm term : {RowTerm::Value, RowTerm::Square, RowTerm::Magnitude}) {
            std::vector<float> x(2 * n, -0.0f);
            x[n + n / 2] = -std::numeric_limits<float>::quiet_NaN();
            float sums[2];
            v.create(x.data(), n, 2, term, sums);
            EXPECT_EQ(sums[0], 0.0f) << v.name << " n=" << n;
            EXPECT_FALSE(std::signbit(sums[0])) << v.name << " n=" << n;
            EXPECT_TRUE(std::isnan(sums[1])) << v.name << " n=" << n;
        }
}

INSTANTIATE_TEST_SUITE_P(Isa, RowSumsVariant, ::testing::ValuesIn(kVariants), testing::memberParamName<RowSumsKernel>);

}  // namespace
}  // namespace test
}  // namespace tovra
