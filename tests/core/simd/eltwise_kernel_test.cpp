// Element-wise kernels of every instruction set against the scalar rule of
// their variant: three forms, in place and not, tails and odd offsets, with
// guard floats, on values that include NaN, infinities and signed zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/simd/eltwise.h"
#include "core/simd/kernel_test_support.h"
#include "core/simd/stream_fence.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

// The enumerators' values index the name list in opName() and the rows of the table in creator(),
// so all three must keep the same order.
enum class Op { Add, Sub, Mul, Div, Min, Max };
const Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Min, Op::Max};
const char* opName(Op op) {
    const char* names[] = {"add", "sub", "mul", "div", "min", "max"};
    return names[static_cast<int>(op)];
}

// Columns are picked by the value of Isa, so its enumerators must run AVX2, SSE2, NOSIMD from
// zero. Each call creates a new kernel.
EltwisePtr creator(Op op, Isa isa) {
    using C = EltwiseCreator;
    const C table[6][3] = {
        {create_add_avx2, create_add_sse2, create_add_nosimd}, {create_sub_avx2, create_sub_sse2, create_sub_nosimd},
        {create_mul_avx2, create_mul_sse2, create_mul_nosimd}, {create_div_avx2, create_div_sse2, create_div_nosimd},
        {create_min_avx2, create_min_sse2, create_min_nosimd}, {create_max_avx2, create_max_sse2, create_max_nosimd},
    };
    return table[static_cast<int>(op)][static_cast<int>(isa)]();
}

// x op y by the variant's rule: the vector min and max give the second
// operand on ties and NaN, the portable ones the first.
float rule(Op op, Isa isa, float x, float y) {
    const bool vector = isa != Isa::NOSIMD;
    switch (op) {
    case Op::Add: return x + y;
    case Op::Sub: return x - y;
    case Op::Mul: return x * y;
    case Op::Div: return x / y;
    // Comparisons with NaN are false, and so is 0 < -0, so the last operand of each conditional
    // wins. For x = 0 and y = -0 the vector rule returns -0 and the portable one 0.
    case Op::Min: return vector ? (x < y ? x : y) : (y < x ? y : x);
    case Op::Max: return vector ? (x > y ? x : y) : (x < y ? y : x);
    }
    // Reached only with a value outside the enum.
    return 0.0f;
}

// Min and max pass an operand through, so its exact bits count; arithmetic
// results compare with every NaN equal.
bool matches(Op op, float got, float want) {
    if (op == Op::Min || op == Op::Max) return bitsOf(got) == bitsOf(want);
    return sameFloat(got, want);
}

// Eleven of the sixteen picks are special values, so about two thirds of the operands are edge
// cases and pairs of them meet often. The NaNs differ in sign and payload, which shows which
// operand min or max passed through.
float randomValue(std::mt19937& rng) {
    static const float specials[] = {0.0f,
                                     -0.0f,
                                     1.0f,
                                     -1.0f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     fromBits(0x7FC00000u),
                                     fromBits(0xFFC00001u),
                                     fromBits(0x7FC12345u),
                                     1e-40f,
                                     3.0f};
    std::uniform_int_distribution<int> pick(0, 15);
    const int k = pick(rng);
    // The bound is the length of specials and must change with it; picks 11 to 15 fall through to
    // an ordinary number.
    if (k < 11) return specials[k];
    return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng);
}

enum class Form { Block, ScalarFirst, ScalarSecond };
// Where the result goes: to a buffer of its own, or over the first or second operand.
enum class Where { Apart, OnA, OnB };

class EltwiseKernel : public ::testing::TestWithParam<Isa> {};

TEST_P(EltwiseKernel, MatchesTheScalarRuleEverywhere) {
    const Isa isa = GetParam();
    TOVRA_SKIP_UNLESS_ISA(isa, false);
    // Denormals kept: the rule and the kernel both see 1e-40 as itself.
    const ScopedDenormalMode denormalsKept(false);
    std::mt19937 rng(7);
    // Every length up to 40 covers each possible tail after several 4- or 8-float vectors, and
    // zero as well; the three long ones lie on either side of a multiple of both widths.
    std::vector<int> lengths;
    for (int n = 0; n <= 40; ++n) lengths.push_back(n);
    for (int n : {1023, 1024, 1025}) lengths.push_back(n);
    for (Op op : kOps) {
        const EltwisePtr kernel = creator(op, isa);
        for (int n : lengths) {
            for (Form form : {Form::Block, Form::ScalarFirst, Form::ScalarSecond}) {
                for (Where where : {Where::Apart, Where::OnA, Where::OnB}) {
                    // With a scalar in place of an operand, that operand's array isn't read, so
                    // writing over it would not be an in-place run.
                    if (form == Form::ScalarFirst && where == Where::OnA) continue;
                    if (form == Form::ScalarSecond && where == Where::OnB) continue;
                    std::uniform_int_distribution<size_t> off(0, 7);
                    // The offsets are drawn separately, so the three arrays usually differ in
                    // alignment, and a kernel can't rely on aligning one pointer to align the
                    // others.
                    GuardedFloats a(n, off(rng)), b(n, off(rng)), out(n, off(rng));
                    for (int i = 0; i < n; ++i) {
                        a[i] = randomValue(rng);
                        b[i] = randomValue(rng);
                    }
                    const float sa = randomValue(rng), sb = randomValue(rng);
                    // The expected values must be complete before the kernel runs, because in the
                    // in-place cases it overwrites the operands they come from.
                    std::vector<float> want(n);
                    for (int i = 0; i < n; ++i) {
                        const float x = form == Form::ScalarFirst ? sa : a[i];
                        const float y = form == Form::ScalarSecond ? sb : b[i];
                        want[i] = rule(op, isa, x, y);
                    }
                    float* dst = where == Where::OnA ? a.data() : where == Where::OnB ? b.data() : out.data();
                    switch (form) {
                    case Form::Block: kernel->run_block(dst, a.data(), b.data(), n); break;
                    case Form::ScalarFirst: kernel->run_block_ea(dst, sa, b.data(), n); break;
                    case Form::ScalarSecond: kernel->run_block_eb(dst, a.data(), sb, n); break;
                    }
                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE(matches(op, dst[i], want[i]))
                            << opName(op) << " n=" << n << " form " << int(form) << " where " << int(where) << " at "
                            << i << ": " << dst[i] << " want " << want[i];
                    // All three arrays are checked, since each can be the destination. For n = 0
                    // the loop above checks nothing, and this is the only test that the kernel
                    // wrote nothing outside.
                    ASSERT_TRUE(a.guardsIntact() && b.guardsIntact() && out.guardsIntact()) << opName(op) << " n=" << n;
                }
            }
        }
    }
}

TEST_P(EltwiseKernel, EdgeTable) {
    const Isa isa = GetParam();
    TOVRA_SKIP_UNLESS_ISA(isa, false);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const bool vector = isa != Isa::NOSIMD;
    struct Case {
        Op op;
        float x, y;
        float want;
    };
    // The rows for min and max hold the two rules apart: for min of NaN and 2 the vector kernels
    // give the second operand, 2, and the portable one keeps the NaN; with the operands swapped
    // the results swap too.
    const Case cases[] = {
        {Op::Div, 1.0f, 0.0f, inf},
        {Op::Div, -1.0f, 0.0f, -inf},
        {Op::Div, 0.0f, 0.0f, nan},
        {Op::Min, 0.0f, -0.0f, vector ? -0.0f : 0.0f},
        {Op::Max, -0.0f, 0.0f, vector ? 0.0f : -0.0f},
        {Op::Min, nan, 2.0f, vector ? 2.0f : nan},
        {Op::Min, 2.0f, nan, vector ? nan : 2.0f},
        {Op::Max, nan, 2.0f, vector ? 2.0f : nan},
        {Op::Max, 2.0f, nan, vector ? nan : 2.0f},
        {Op::Sub, 5.0f, 7.0f, -2.0f},
    };
    for (const Case& c : cases) {
        const EltwisePtr kernel = creator(c.op, isa);
        // One float is all tail, five are a 4-float vector and one more, and nine are an 8-float
        // vector and one more, so the same case passes through both vector and tail code.
        for (int n : {1, 5, 9}) {
            std::vector<float> x(n, c.x), y(n, c.y), out(n, 0.5f);
            kernel->run_block(out.data(), x.data(), y.data(), n);
            for (float v : out) EXPECT_TRUE(sameFloat(v, c.want)) << opName(c.op) << "(" << c.x << ", " << c.y << ") = " << v;
            // The scalar forms must agree with the block form on the same operands, including
            // which operand wins a tie.
            kernel->run_block_ea(out.data(), c.x, y.data(), n);
            for (float v : out) EXPECT_TRUE(sameFloat(v, c.want)) << opName(c.op) << " scalar first";
            kernel->run_block_eb(out.data(), x.data(), c.y, n);
            for (float v : out) EXPECT_TRUE(sameFloat(v, c.want)) << opName(c.op) << " scalar second";
        }
    }
}

// Rows of s = a op b clamped as MIN(MAX(s, lower), upper) in the vector
// order (the second operand on ties and NaN), with s also stored where asked:
// the AVX2 kernels; the others have no such form and touch nothing.
TEST_P(EltwiseKernel, RowsClampedMatchTheOpThenTheClamp) {
    const Isa isa = GetParam();
    TOVRA_SKIP_UNLESS_ISA(isa, false);
    const ScopedDenormalMode denormalsKept(false);
    const float inf = std::numeric_limits<float>::infinity();
    struct Bounds {
        float lower, upper;
    };
    // ReLU's, a Clip's, one cutting nothing, reversed, and a NaN bound.
    const Bounds bounds[] = {{0.0f, inf}, {-1.0f, 6.0f}, {-inf, inf}, {3.0f, -2.0f}, {fromBits(0x7FC00000u), 1.0f}};
    // A NaN s fails the first comparison and becomes lower, so even the infinite bounds turn it
    // into -inf. With the reversed bounds every s ends at upper: s = 0 is raised to 3, and 3 < -2
    // is false, which gives -2. A NaN lower bound likewise always gives upper.
    auto clamp = [](float s, float lower, float upper) {
        const float m = s > lower ? s : lower;
        return m < upper ? m : upper;
    };
    std::mt19937 rng(11);
    for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div}) {
        const EltwisePtr kernel = creator(op, isa);
        // With zero rows and null pointers the call has nothing to process, so its return value
        // alone tells whether the kernel has this form.
        const bool has = kernel->run_rows_clamped(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0.0f, 0.0f, false);
        EXPECT_EQ(has, isa == Isa::AVX2) << opName(op);
        for (const Bounds& b : bounds)
            // Past 31 floats a streamed row holds whole lines between its ends;
            // at 16 and 24 some rows of sums hold one and some none.
            for (int n : {1, 7, 8, 13, 16, 24, 64, 100})
                for (size_t rows : {size_t(1), size_t(3)})
                    for (Where where : {Where::Apart, Where::OnA, Where::OnB})
                        // No sums, sums stored plainly, sums streamed.
                        for (int sumsForm : {0, 1, 2}) {
                            const bool sums = sumsForm > 0;
                            // Leaves a gap of five floats between rows, and the last row has none
                            // after it. For n = 8 and three rows the stride is 13 and the length 2
                            // * 13 + 8 = 34.
                            const size_t stride = size_t(n) + 5;
                            const size_t len = (rows - 1) * stride + size_t(n);
                            // Different offsets give the four arrays different alignments, so the
                            // destination and the sums don't reach a vector boundary at the same
                            // float.
                            GuardedFloats x(len, 3), y(len, 1), out(len, 0), kept(len, 2);
                            std::vector<float> want(len), wantSums(len);
                            // Fills the gaps as well as the rows, and works out the results first
                            // because dst may be x or y.
                            for (size_t i = 0; i < len; ++i) {
                                x[i] = randomValue(rng);
                                y[i] = randomValue(rng);
                                out[i] = kept[i] = 0.5f;
                                const float s = rule(op, isa, x[i], y[i]);
                                wantSums[i] = s;
                                want[i] = clamp(s, b.lower, b.upper);
                            }
                            float* dst = where == Where::OnA ? x.data() : where == Where::OnB ? y.data() : out.data();
                            const bool ran =
                                kernel->run_rows_clamped(dst, sums ? kept.data() : nullptr, x.data(), y.data(), rows,
                                                         n, stride, b.lower, b.upper, sumsForm == 2);
                            // Streamed stores are weakly ordered, so the fence comes before the
                            // results are read. It runs after the plain forms too, which keeps one
                            // path for all three.
                            stream_fence();
                            ASSERT_EQ(ran, has);
                            for (size_t i = 0; has && i < len; ++i) {
                                // Positions from n to the end of a stride lie between rows; with n
                                // = 8 and stride 13 these are 8 to 12, then 21 to 25.
                                if (i % stride >= size_t(n)) continue;
                                // No upper bound in the table is NaN, so the clamped result can't
                                // be NaN and its exact bits can be compared. The stored sums can
                                // be NaN and go through sameFloat().
                                ASSERT_EQ(bitsOf(dst[i]), bitsOf(want[i]))
                                    << opName(op) << " n=" << n << " rows " << rows << " where " << int(where)
                                    << " bounds " << b.lower << " " << b.upper << " at " << i;
                                if (sums) ASSERT_TRUE(sameFloat(kept[i], wantSums[i])) << opName(op) << " at " << i;
                            }
                            // Between rows and wherever nothing ran, the values stay.
                            for (size_t i = 0; i < len; ++i) {
                                // Without the clamped form this checks every position, so a kernel
                                // that returns false must not have written anything to out or
                                // kept.
                                if (has && i % stride < size_t(n)) continue;
                                ASSERT_EQ(out[i], 0.5f) << i;
                                ASSERT_EQ(kept[i], 0.5f) << i;
                            }
                            ASSERT_TRUE(x.guardsIntact() && y.guardsIntact() && out.guardsIntact() &&
                                        kept.guardsIntact());
                        }
    }
}

// The streamed copy: every start offset within a 16-byte run and lengths
// about its 4- and 16-float steps, the floats around the copy untouched.
TEST(StreamCopy, CopiesEveryFloatAndNothingElse) {
    const size_t counts[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 33, 632, 1031};
    for (size_t offset = 0; offset < 4; ++offset)
        for (size_t count : counts) {
            // The source starts one float into the vector, so the copy also runs where source and
            // target are aligned differently.
            std::vector<float> from(count + 8);
            for (size_t i = 0; i < from.size(); ++i) from[i] = float(i) + 0.25f;
            // The alignment makes offset alone decide where the copy starts within a 16-byte run.
            // The largest copy ends at 3 + 1031 = 1034, which leaves 13 floats to reveal a write
            // past the end.
            alignas(64) static float target[1031 + 16];
            // The array is static and keeps the previous copy, so it is refilled each time. No
            // source value is negative, so -1 can only mean untouched.
            std::fill(std::begin(target), std::end(target), -1.0f);
            stream_copy(from.data() + 1, target + offset, count);
            stream_fence();
            for (size_t i = 0; i < 1031 + 16; ++i) {
                const bool inside = i >= offset && i < offset + count;
                // For offset 2, target[2] must hold from[1], which is 1.25. The source index is
                // evaluated only inside the copy, where i - offset can't wrap below zero.
                ASSERT_EQ(target[i], inside ? from[i - offset + 1] : -1.0f)
                    << "offset " << offset << " count " << count << " at " << i;
            }
        }
}

// All three variants are registered on every machine; the check at the start of each test skips
// those the processor can't run.
INSTANTIATE_TEST_SUITE_P(Isa, EltwiseKernel, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD), isaParamName);

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
