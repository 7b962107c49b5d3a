// PRelu tile entries of every class against a direct loop over the output
// positions with numpy-style slope broadcasting.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "core/simd/activation_test_support.h"
#include "core/simd/prelu_slope.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

// Checks that the PRelu kernels of three instruction set classes scale exactly the floats whose
// output position lies inside the slope plane, each by its own slope. Slope holds random values
// and reads them back by broadcasting, while tileCalls pairs each kernel call with a Layout that
// maps a float to its position. The main test joins the two to work out what a float must become.
// The later tests use fixed expectations instead: hand-traced tiles, a per-row run, signed zeros
// and NaN, and the strides bound by prelu_slope_of. Kernels write in place, so the main test
// copies its input before each call.
constexpr int kN = 2, kC = 3, kH = 5, kW = 7;  // the output: (2, 3, 5, 7)

// A slope tensor: its sizes and values, read back by broadcasting.
struct Slope {
    std::vector<unsigned> sizes;
    std::vector<float> values;

    Slope(std::vector<unsigned> s, unsigned seed) : sizes(std::move(s)) {
        // Starting from 1 gives empty sizes one value, which is how the scalar slope is expressed.
        size_t len = 1;
        for (unsigned d : sizes) len *= d;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-2.0f, 2.0f);
        values.resize(len);
        for (float& v : values) v = d(rng);
    }
    // Output coordinates (n, c, y, x) aligned with the last four axes; axes
    // of size 1 broadcast, axes in front of those use index 0.
    float at(int n, int c, int y, int x) const {
        const int coord[4] = {n, c, y, x};
        const int rank = static_cast<int>(sizes.size());
        size_t index = 0, stride = 1;
        // Walks from the last axis forward, so stride is the product of the axes already passed.
        // Sizes {3, 1, 1} with c = 2 skip both trailing axes at stride 1 and give index 2. There
        // is no range check: a coordinate past an axis larger than 1 reads another element or
        // beyond values, so callers test validity first.
        for (int a = rank - 1; a >= 0; --a) {
            const int fromEnd = rank - 1 - a;
            const int k = fromEnd < 4 ? coord[3 - fromEnd] : 0;
            if (sizes[a] != 1) index += static_cast<size_t>(k) * stride;
            stride *= sizes[a];
        }
        return values[index];
    }
    // Axes the slope does not have count as 1, the same as a broadcast axis. A slope of {7}
    // therefore has W 7 and H 1.
    int extent(int fromEnd) const {
        const int rank = static_cast<int>(sizes.size());
        return fromEnd < rank ? static_cast<int>(sizes[rank - 1 - fromEnd]) : 1;
    }
    int H() const { return extent(1); }
    int W() const { return extent(0); }
};

ActivationPtr makePRelu(Isa isa, const PReluSlope& s) {
    switch (isa) {
        case Isa::AVX2:
            return create_prelu_avx2(s);
        case Isa::SSE2:
            return create_prelu_sse2(s);
        default:
            return create_prelu_nosimd(s);
    }
}

// SSE2 keeps x only when it is greater than 0, so zeros and NaN go through the multiplication. The
// other classes multiply only when x is below 0 and return zeros and NaN as they came. The two
// forms differ in the sign of a zero result when the slope is negative.
float preluOp(Isa isa, float x, float s) {
    if (isa == Isa::SSE2) return x > 0 ? x : x * s;
    return x < 0 ? x * s : x;
}

// The cast to a reference throws std::bad_cast if the kernel is not position aware. The result
// refers into the object behind the pointer, so that object must stay alive while it is used.
const ActivationWithPos& asPos(const ActivationPtr& a) { return dynamic_cast<const ActivationWithPos&>(*a); }

// Which output position a float of a block stands for (false: padding).
using Layout = std::function<bool(int index, int& y, int& x)>;

// One kernel call with the means to check it. blockFloats is the length of one block, and run
// handles count consecutive blocks, block b belonging to channel c0 + b.
struct Call {
    std::string what;
    int blockFloats;
    Layout layout;
    std::function<void(const ActivationWithPos&, float*, int count, int n, int c0)> run;
};

// Row-major tile with its corner at (y0, x0). The coordinates may lie outside the plane: rect(2,
// 4, 3, 5) maps float 6 to (4, 7), one column past a width of 7. The lambda copies its arguments
// because it outlives this call.
Layout rect(int rows, int cols, int y0, int x0) {
    return [=](int i, int& y, int& x) {
        y = y0 + i / cols;
        x = x0 + i % cols;
        return i < rows * cols;
    };
}

std::vector<Call> tileCalls(const Slope& slope) {
    std::vector<Call> calls;
    for (int y0 : {0, 2, kH - 2, kH - 1, kH, kH + 2}) {
        // The start columns reach the right edge and beyond it. With kW at 7, an 8-wide tile
        // overhangs the edge from any start, and kW - 8 is -1, which the next line drops.
        for (int x0 : {0, 1, kW - 8, kW - 4, kW - 2, kW - 1, kW, kW + 3}) {
            if (x0 < 0) continue;
            const std::string at = "(" + std::to_string(y0) + "," + std::to_string(x0) + ")";
            calls.push_back(
                {"h2w4 " + at, 8, rect(2, 4, y0, x0),
                 [=](const ActivationWithPos& k, float* p, int c, int n, int c0) { k.run_h2w4(p, c, n, c0, y0, x0); }});
            calls.push_back(
                {"h2w8 " + at, 16, rect(2, 8, y0, x0),
                 [=](const ActivationWithPos& k, float* p, int c, int n, int c0) { k.run_h2w8(p, c, n, c0, y0, x0); }});
            calls.push_back(
                {"h4w8 " + at, 32, rect(4, 8, y0, x0),
                 [=](const ActivationWithPos& k, float* p, int c, int n, int c0) { k.run_h4w8(p, c, n, c0, y0, x0); }});
            calls.push_back(
                {"h1w8 " + at, 8, rect(1, 8, y0, x0),
                 [=](const ActivationWithPos& k, float* p, int c, int n, int c0) { k.run_h1w8(p, c, n, c0, y0, x0); }});
            // The Winograd pairing: tile B starts the next row pair.
            const int yB = y0 + 2;
            calls.push_back({"pack2 " + at, 8,
                             [=](int i, int& y, int& x) {
                                 // Each row of four floats holds two from tile A, then two from
                                 // tile B. Float 5 is A's (y0 + 1, x0 + 1), while float 6 is B's
                                 // (y0 + 3, 0).
                                 const int row = i / 4, col = i % 4;
                                 y = (col < 2 ? y0 : yB) + row;
                                 x = col < 2 ? x0 + col : col - 2;
                                 return true;
                             },
                             [=](const ActivationWithPos& k, float* p, int c, int n, int c0) {
                                 k.run_h2w2_pack2(p, c, n, c0, y0, x0, yB, 0);
                             }});
        }
    }
    // Element runs start inside the plane and wrap at the row length.
    for (int y0 = 0; y0 < kH; ++y0) {
        for (int x0 = 0; x0 < kW; ++x0) {
            const std::string at = "(" + std::to_string(y0) + "," + std::to_string(x0) + ")";
            for (int len : {16, 8, 4}) {
                calls.push_back({"elem" + std::to_string(len) + " " + at, len,
                                 [=](int i, int& y, int& x) {
                                     // The position is counted along the rows of the plane, so a
                                     // run continues at column 0 of the next row and may leave
                                     // through the bottom. From (4, 5) float 1 is (4, 6) and float
                                     // 2 is (5, 0), already below the last row.
                                     const int linear = y0 * kW + x0 + i;
                                     y = linear / kW;
                                     x = linear % kW;
                                     return true;
                                 },
                                 [=](const ActivationWithPos& k, float* p, int c, int n, int c0) {
                                     if (len == 16) k.run_elem16(p, c, n, c0, y0, x0, kW);
                                     if (len == 8) k.run_elem8(p, c, n, c0, y0, x0, kW);
                                     if (len == 4) k.run_elem4(p, c, n, c0, y0, x0, kW);
                                 }});
            }
        }
    }
    (void)slope;
    return calls;
}

struct SlopeCase {
    const char* what;
    std::vector<unsigned> sizes;
};

class PReluTiles : public ::testing::TestWithParam<Isa> {};

TEST_P(PReluTiles, EveryEntryMatchesADirectLoopOnClippedTiles) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    const Isa isa = GetParam();
    const SlopeCase slopes[] = {
        {"scalar", {}},
        {"per channel", {kC, 1, 1}},
        {"per column", {kW}},
        {"per row", {kH, 1}},
        {"full plane", {kC, kH, kW}},
        {"per batch and position", {kN, kC, kH, kW}},
        {"rank 5, first slice", {2, kN, kC, kH, kW}},
        {"one channel plane", {1, kH, kW}},
    };
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    int unit = 0;
    for (const SlopeCase& sc : slopes) {
        // The slope is declared before the kernel so that its values outlive it. The seed moves on
        // with each shape, and as it is fixed a failure can be repeated.
        const Slope slope(sc.sizes, 100 + unit++);
        const ActivationPtr kernel = makePRelu(isa, prelu_slope_of(slope.values.data(), slope.sizes));
        kernel->start();
        const ActivationWithPos& k = asPos(kernel);
        for (const Call& call : tileCalls(slope)) {
            // Count 0 must leave the buffer untouched; only the check of the trailing floats
            // applies then.
            for (int count : {0, 1, 2}) {
                for (int n : {0, 1}) {
                    // Keeps c0 + b within the three channels: two blocks use channels 1 and 2, a
                    // single block uses channel 2.
                    const int c0 = count == 2 ? 1 : 2;
                    const int floats = count * call.blockFloats;
                    AlignedFloats buf(floats + 8);
                    // Every fifth float is -0.0, so the classes' different treatment of zero is
                    // exercised in the tiles too. The last 8 floats lie past the blocks and serve
                    // as a guard.
                    for (int i = 0; i < floats + 8; ++i) buf[i] = (i % 5 == 0) ? -0.0f : value(rng);
                    const std::vector<float> before(buf.data(), buf.data() + floats + 8);
                    call.run(k, buf.data(), count, n, c0);
                    for (int b = 0; b < count; ++b) {
                        for (int i = 0; i < call.blockFloats; ++i) {
                            const int at = b * call.blockFloats + i;
                            int y = 0, x = 0;
                            const bool inBlock = call.layout(i, y, x);
                            // An axis of size 1 sets no limit, so a per column slope also applies
                            // below row 4, yet still stops at column 7. Element runs skip the
                            // column test, as their wrapping already keeps x below kW.
                            const bool valid = inBlock && (slope.H() == 1 || y < slope.H()) &&
                                               (slope.W() == 1 || x < slope.W() || call.what.rfind("elem", 0) == 0);
                            // slope.at is reached only for valid positions, which keeps its index
                            // in range. Other floats must keep their input value.
                            const float want = valid ? preluOp(isa, before[at], slope.at(n, c0 + b, y, x)) : before[at];
                            ASSERT_TRUE(sameFloat(buf[at], want))
                                << sc.what << ", " << call.what << ", count " << count << ", n " << n << ", block " << b
                                << ", float " << i << " (" << y << "," << x << "): " << buf[at] << " vs " << want;
                        }
                    }
                    // Comparing through bitsOf catches a guard float changed from -0.0 to 0.0,
                    // which a plain float comparison would call equal.
                    for (int i = floats; i < floats + 8; ++i) ASSERT_EQ(bitsOf(buf[i]), bitsOf(before[i]));
                }
            }
        }
    }
}

// Cases worked through by hand: which floats of a block of -1s a slope of
// 2 changes.
TEST_P(PReluTiles, ChangesOnlyTheFloatsOfValidPositions) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    struct HandCase {
        const char* what;
        std::vector<unsigned> sizes;
        int floats;
        std::function<void(const ActivationWithPos&, float*)> run;
        // Indices of the floats that must turn from -1 to -2; the others must stay at -1.
        std::set<int> changed;
    };
    // Half-open: a is included and b is not.
    const auto range = [](int a, int b) {
        std::set<int> s;
        for (int i = a; i < b; ++i) s.insert(i);
        return s;
    };
    // In the first case row 3 is the last and columns 4 and 5 are the last two, so only floats 0
    // and 1 are inside. In the first pack2 case A keeps column 4 in both rows (floats 0 and 4),
    // and B keeps only its upper row (floats 2 and 3). The runs from (1, 3) start at linear
    // position 8: a 4 x 5 plane leaves 20 - 8 = 12 floats, a 3 x 5 plane leaves 7, and a per
    // column slope has no row limit, so all 16 change.
    const HandCase cases[] = {
        {"h2w4 at the last row, two columns left",
         {1, 4, 6},
         8,
         [](const ActivationWithPos& k, float* p) { k.run_h2w4(p, 1, 0, 0, 3, 4); },
         {0, 1}},
        {"h1w8 below the plane",
         {1, 4, 6},
         8,
         [](const ActivationWithPos& k, float* p) { k.run_h1w8(p, 1, 0, 0, 4, 0); },
         {}},
        {"pack2 W 5 H 3, A at (0,4), B at (2,0)",
         {3, 5},
         8,
         [](const ActivationWithPos& k, float* p) { k.run_h2w2_pack2(p, 1, 0, 0, 0, 4, 2, 0); },
         {0, 4, 2, 3}},
        {"pack2 with B below the plane",
         {3, 5},
         8,
         [](const ActivationWithPos& k, float* p) { k.run_h2w2_pack2(p, 1, 0, 0, 0, 0, 3, 0); },
         {0, 1, 4, 5}},
        {"elem16 width 5 from (1,3), H 4",
         {4, 5},
         16,
         [](const ActivationWithPos& k, float* p) { k.run_elem16(p, 1, 0, 0, 1, 3, 5); },
         range(0, 12)},
        {"elem16 width 5 from (1,3), H 3",
         {3, 5},
         16,
         [](const ActivationWithPos& k, float* p) { k.run_elem16(p, 1, 0, 0, 1, 3, 5); },
         range(0, 7)},
        {"elem16 width 5 from (1,3), per column",
         {5},
         16,
         [](const ActivationWithPos& k, float* p) { k.run_elem16(p, 1, 0, 0, 1, 3, 5); },
         range(0, 16)},
        {"count 0", {}, 8, [](const ActivationWithPos& k, float* p) { k.run_h2w4(p, 0, 0, 0, 0, 0); }, {}},
    };
    for (const HandCase& c : cases) {
        Slope slope(c.sizes, 1);
        // Replaces the random values before the kernel is built, leaving the constructor to supply
        // only the right length.
        for (float& v : slope.values) v = 2.0f;
        const ActivationPtr kernel = makePRelu(GetParam(), prelu_slope_of(slope.values.data(), slope.sizes));
        AlignedFloats buf(c.floats);
        for (int i = 0; i < c.floats; ++i) buf[i] = -1.0f;
        c.run(asPos(kernel), buf.data());
        for (int i = 0; i < c.floats; ++i)
            EXPECT_EQ(buf[i], c.changed.count(i) ? -2.0f : -1.0f) << c.what << ", float " << i;
    }
}

// Per row slope (W = 1, H = 5): each float of a wrapping run takes its row's.
TEST_P(PReluTiles, ElementRunTakesTheSlopeOfItsOwnRow) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    // The slopes all differ, so a float scaled by a neighbouring row's slope shows up. They are
    // powers of two, which makes the products exact.
    const std::vector<float> rows = {0.5f, 0.25f, 2.0f, 4.0f, 8.0f};
    const ActivationPtr kernel = makePRelu(GetParam(), prelu_slope_of(rows.data(), {5, 1}));
    AlignedFloats buf(16);
    for (int i = 0; i < 16; ++i) buf[i] = -1.0f;
    asPos(kernel).run_elem16(buf.data(), 1, 0, 0, 1, 3, 5);
    for (int i = 0; i < 16; ++i) {
        // The run starts at linear position 8, so floats 0 and 1 are in row 1, floats 2 to 6 in
        // row 2, and float 15, at position 23, in row 4. The run stays inside the plane and no
        // float is left unchanged.
        const int row = (1 * 5 + 3 + i) / 5;
        EXPECT_EQ(buf[i], -rows[row]) << "float " << i;
    }
}

TEST_P(PReluTiles, ZeroAndSpecialInputsFollowTheClassForm) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam());
    const Isa isa = GetParam();
    const bool sse2 = isa == Isa::SSE2;
    struct SignCase {
        float x, s;
        float want;
        bool nan;
    };
    // For -0.0 with slope -0.5, SSE2 multiplies and gets 0.0, while the others return -0.0. For
    // 0.0 with slope -2 the signs are reversed. Negative infinity times 0 is NaN in both forms,
    // and a NaN input stays NaN whether multiplied or passed through. The want field is not read
    // when nan is set.
    const SignCase cases[] = {
        {-0.0f, -0.5f, sse2 ? 0.0f : -0.0f, false},
        {0.0f, -2.0f, sse2 ? -0.0f : 0.0f, false},
        {-4.0f, 0.25f, -1.0f, false},
        {-std::numeric_limits<float>::infinity(), 0.0f, 0.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f, true},
    };
    for (const SignCase& c : cases) {
        const float slope = c.s;
        const ActivationPtr kernel = makePRelu(isa, prelu_slope_of(&slope, {}));
        AlignedFloats buf(8);
        for (int i = 0; i < 8; ++i) buf[i] = c.x;
        asPos(kernel).run_h1w8(buf.data(), 1, 0, 0, 0, 0);
        for (int i = 0; i < 8; ++i) {
            // NaN is tested by kind, not by bits, since a NaN has many bit patterns.
            if (c.nan) {
                EXPECT_TRUE(std::isnan(buf[i])) << c.x << " * " << c.s;
            } else {
                EXPECT_EQ(bitsOf(buf[i]), bitsOf(c.want)) << c.x << " * " << c.s;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, PReluTiles, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD),
                         [](const ::testing::TestParamInfo<Isa>& info) { return isaName(info.param); });

TEST(PReluSlopeBinding, StridesAndExtentsFollowTheSlopeRank) {
    const float data[1] = {0};
    // Expected strides for the batch, channel, row and column coordinates. An absent or size 1
    // axis has stride 0, so its coordinate has no effect: {1, 3, 1, 7} gives sC 7 and sW 1, with
    // sN and sH 0. Axes in front of the last four add nothing, so {4, 2, 3, 5, 7} binds like {2,
    // 3, 5, 7}.
    struct BindCase {
        std::vector<unsigned> sizes;
        unsigned sN, sC, sH, sW;
        int H, W;
    };
    const BindCase cases[] = {
        {{}, 0, 0, 0, 0, 1, 1},           {{7}, 0, 0, 0, 1, 1, 7},
        {{1}, 0, 0, 0, 0, 1, 1},          {{5, 7}, 0, 0, 7, 1, 5, 7},
        {{5, 1}, 0, 0, 1, 0, 5, 1},       {{3, 1, 1}, 0, 1, 0, 0, 1, 1},
        {{3, 5, 7}, 0, 35, 7, 1, 5, 7},   {{2, 3, 5, 7}, 105, 35, 7, 1, 5, 7},
        {{1, 3, 1, 7}, 0, 7, 0, 1, 1, 7}, {{4, 2, 3, 5, 7}, 105, 35, 7, 1, 5, 7},
    };
    for (const BindCase& c : cases) {
        const PReluSlope s = prelu_slope_of(data, c.sizes);
        // The binding must keep the caller's pointer, so the slope values have to live as long as
        // the binding is read.
        EXPECT_EQ(s.S, data);
        EXPECT_EQ(s.sN, c.sN);
        EXPECT_EQ(s.sC, c.sC);
        EXPECT_EQ(s.sH, c.sH);
        EXPECT_EQ(s.sW, c.sW);
        EXPECT_EQ(s.H, c.H);
        EXPECT_EQ(s.W, c.W);
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
