// The DFT layer against a double-precision transform: lengths of each
// engine algorithm, padding and truncation, complex input, one-sided
// output, the axis position, the inverse round trip and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "core/graph/layer/dft_layer.h"
#include "elementwise_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Lines along axis 1 of [B, H, C]: n-point transforms of the first min(H, n)
// samples, the first L bins kept, interleaved as [B, L, 2].
std::vector<double> referenceDft(const std::vector<float>& x, unsigned B, unsigned H, unsigned C, unsigned n,
                                 unsigned L, bool inverse) {
    const double pi = std::acos(-1.0);
    std::vector<double> y;
    for (unsigned b = 0; b < B; ++b)
        for (unsigned k = 0; k < L; ++k) {
            // Each bin is summed directly from the definition, slow but independent of whichever
            // algorithm the layer picks for a length.
            std::complex<double> s = 0;
            // Covers both truncation and padding. With H = 8 and n = 4 only four samples are read;
            // with n = 16 the eight missing samples are zeros and add nothing to the sum, so they
            // are skipped.
            for (unsigned j = 0; j < std::min(H, n); ++j) {
                const float* p = &x[(size_t(b) * H + j) * C];
                // For real input p[1] must not be read: it is the next sample, or lies past the
                // end of x for the last one.
                const std::complex<double> v(p[0], C == 2 ? p[1] : 0.0);
                // The angle is divided by the transform length n, not by H, so padding gives more
                // closely spaced bins. The product is already a double when it meets k and n, so
                // no integer division takes place.
                s += v * std::polar(1.0, (inverse ? 2 : -2) * pi * double(j) * k / n);
            }
            // Only the inverse carries the 1/n factor; the forward sum stays unscaled.
            if (inverse)
                s /= double(n);
            y.push_back(s.real());
            y.push_back(s.imag());
        }
    return y;
}

std::vector<float> randomSignal(unsigned count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v)
        x = u(rng);
    return v;
}

TEST(DftLayer, LengthsPaddingComplexInputAndOneSidedAgainstTheReference) {
    auto instance = TovraInstance::create();
    struct Case {
        std::string name;
        unsigned H, C;
        int length;  // 0: no dft_length input
        int inverse, onesided;
    };
    // A length of 0 leaves the second input out, and the transform length is then H.
    const std::vector<Case> cases = {
        {"n8", 8, 1, 0, 0, 0},           {"n7", 7, 1, 0, 0, 0},          {"n13_prime", 13, 1, 0, 0, 0},
        {"padded_16", 8, 1, 16, 0, 0},   {"truncated_4", 8, 1, 4, 0, 0}, {"complex_12", 12, 2, 0, 0, 0},
        {"inverse_complex", 9, 2, 0, 1, 0}, {"onesided_8", 8, 1, 0, 0, 1}, {"onesided_7", 7, 1, 0, 0, 1},
        {"n500", 500, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const unsigned B = 3;
        // The seed is H, so the cases with H = 8 and one channel (n8, padded_16, truncated_4,
        // onesided_8) transform the same 24 values and differ only in length and attributes.
        const std::vector<float> x = randomSignal(B * c.H * c.C, c.H);
        std::vector<Operand> in = {{"x", Shape({B, c.H, c.C}), x}};
        if (c.length)
            in.push_back({"n", Shape({1}), {float(c.length)}, INT64, true});
        OpGraph g(instance, "DFT", in, 17, {{"inverse", c.inverse}, {"onesided", c.onesided}});
        const std::vector<float> y = g.run();
        const unsigned n = c.length ? unsigned(c.length) : c.H;
        // A one-sided result keeps bins 0 to n/2: five bins for n = 8 and four for n = 7. It is
        // counted from the transform length, after any padding or truncation.
        const unsigned L = c.onesided ? n / 2 + 1 : n;
        EXPECT_EQ(g.output().getShape(), Shape({B, L, 2})) << c.name;
        const std::vector<double> want = referenceDft(x, B, c.H, c.C, n, L, c.inverse);
        ASSERT_EQ(y.size(), want.size()) << c.name;
        // The allowed error grows with the size of the sums: 1e-5 * n for a forward transform, so
        // 5e-3 at n = 500, but only 1e-5 * sqrt(n) for the inverse, whose results are divided by
        // n.
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 1e-5 * std::sqrt(double(n)) * (c.inverse ? 1.0 : std::sqrt(double(n))))
                << c.name << " at " << i;
    }
}

TEST(DftLayer, AxisPositionAndTheComplexOneSidedWarning) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = randomSignal(2 * 3 * 4 * 2, 5);
    // The sizes along the two axes differ, 3 and 4, so transforming the wrong axis can't give
    // matching values.
    for (int axis : {1, 2}) {
        OpGraph g(instance, "DFT", {{"x", Shape({2, 3, 4, 2}), x}}, 17, {{"axis", axis}});
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getShape(), Shape({2, 3, 4, 2}));
        // Line (b, other) along the axis against the reference on that line.
        const unsigned H = axis == 1 ? 3 : 4, other = axis == 1 ? 4 : 3;
        for (unsigned b = 0; b < 2; ++b)
            for (unsigned o = 0; o < other; ++o) {
                // Gathers one line as interleaved real and imaginary parts, so that the reference
                // can treat it as a batch of one with two channels.
                std::vector<float> line;
                for (unsigned j = 0; j < H; ++j) {
                    // Row-major offset in [2, 3, 4, 2]. Consecutive samples are 4 * 2 = 8 floats
                    // apart along axis 1 and 2 floats apart along axis 2.
                    const size_t at = axis == 1 ? ((b * 3 + j) * 4 + o) * 2 : ((b * 3 + o) * 4 + j) * 2;
                    line.push_back(x[at]);
                    line.push_back(x[at + 1]);
                }
                const std::vector<double> want = referenceDft(line, 1, H, 2, H, H, false);
                for (unsigned k = 0; k < H; ++k) {
                    // Without a length input the output has the input's shape, so bin k lies where
                    // sample k was read.
                    const size_t at = axis == 1 ? ((b * 3 + k) * 4 + o) * 2 : ((b * 3 + o) * 4 + k) * 2;
                    EXPECT_NEAR(y[at], want[2 * k], 1e-5) << axis;
                    EXPECT_NEAR(y[at + 1], want[2 * k + 1], 1e-5) << axis;
                }
            }
    }
    // Complex input with onesided set is not refused: the output is still cut to 6 / 2 + 1 = 4
    // bins, and the layer leaves a warning in its log.
    OpGraph g(instance, "DFT", {{"x", Shape({1, 6, 2}), randomSignal(12, 1)}}, 17, {{"onesided", 1}});
    g.run();
    EXPECT_EQ(g.output().getShape(), Shape({1, 4, 2}));
    EXPECT_EQ(g.layer->getLog(), "warning:If the input or window tensors are complex, then onesided output is not possible.");
}

TEST(DftLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Operand x{"x", Shape({1, 4, 1}), {1, 2, 3, 4}};
    struct Row {
        std::string name;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int opset;
        std::string text;
    };
    // In axis_2_rank_3 the last dimension holds the real and imaginary parts, so for rank 3 the
    // only axis left to transform is 1. The two length rows reach the same check with 0 and with a
    // negative value, which must be printed with its sign.
    const std::vector<Row> rows = {
        {"opset_16", {x}, {}, 16, "Supported opset is 17-19"},
        {"axis_0", {x}, {{"axis", 0}}, 17, "attribute 'axis' must be greater than 0."},
        {"inverse_2", {x}, {{"inverse", 2}}, 17, "Only 0 or 1 is valid for attribute 'inverse'."},
        {"onesided_2", {x}, {{"onesided", 2}}, 17, "Only 0 or 1 is valid for attribute 'onesided'."},
        {"unknown", {x}, {{"norm", 1}}, 17, "Unknown attribute 'norm' is found."},
        {"axis_2_rank_3", {x}, {{"axis", 2}}, 17, "'axis' must be shape dim -2 or less."},
        {"last_dim_3", {{"x", Shape({1, 2, 3}), std::vector<float>(6)}}, {}, 17, "Last dim must be 1 or 2."},
        {"length_float", {x, {"n", Shape({1}), {4}, FLOAT, true}}, {}, 17,
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."},
        {"length_0", {x, {"n", Shape({1}), {0}, INT64, true}}, {}, 17, "dft_length must be 1 or more, but it is 0."},
        {"length_minus_1", {x, {"n", Shape({1}), {-1}, INT64, true}}, {}, 17,
         "dft_length must be 1 or more, but it is -1."},
        {"int_signal", {{"x", Shape({1, 4, 1}), {1, 2, 3, 4}, INT32}}, {}, 17,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int32 ."},
    };
    for (const Row& row : rows) {
        // Building and running are both inside the lambda, so a refusal from either step is
        // caught.
        const auto got = failure([&] {
            OpGraph g(instance, "DFT", row.inputs, row.opset, row.attributes);
            g.run();
        });
        EXPECT_EQ(got.first, -10) << row.name;
        EXPECT_TRUE(endsWith(got.second, row.text)) << row.name << ": " << got.second;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
