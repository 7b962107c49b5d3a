/*
 * Pins the direct transforms to exact results on small inputs worked out by hand. The kernels with
 * fixed lengths and the plain DFT share one pattern: construct with a length and a total count of
 * values, then call exec on input and output arrays. The tests cover the coefficients, the three
 * input types, scaling of the inverse, several blocks in one call, and lengths or counts for which
 * the output must stay untouched.
 */
#include "audio/lunsek/dft.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tovra::audio::lunsek::fft;

namespace {

// An impulse at index 1 makes output j the coefficient of index j. Values are
// compared exactly (a zero may come out with either sign).
TEST(HardKernels, CarryTheSeriesCoefficients) {
    // The last digits matter: -0.50000006 is expected, not -0.5, so a kernel with better rounded
    // constants would fail here. The normalised inverse rows are the conjugates divided by n, such
    // as 1/3 = 0.33333334 for n = 3.
    struct Case {
        unsigned n;
        bool normalizedInverse;
        std::vector<Complex> want;
    } cases[] = {
        {3, false, {{1.0f, 0.0f}, {-0.50000006f, -0.8660254f}, {-0.4999999f, 0.86602545f}}},
        {3, true, {{0.33333334f, 0.0f}, {-0.16666669f, 0.28867513f}, {-0.16666664f, -0.28867516f}}},
        {5,
         false,
         {{1.0f, 0.0f},
          {0.30901697f, -0.95105654f},
          {-0.80901706f, -0.5877852f},
          {-0.80901694f, 0.58778536f},
          {0.30901712f, 0.9510565f}}},
        {5,
         true,
         {{0.2f, 0.0f},
          {0.061803393f, 0.19021131f},
          {-0.16180341f, 0.117557034f},
          {-0.1618034f, -0.11755707f},
          {0.061803423f, -0.1902113f}}},
    };
    for (const Case& c : cases) {
        std::vector<float> in(c.n, 0.0f);
        in[1] = 1.0f;
        std::vector<Complex> out(c.n);
        if (c.normalizedInverse) {
            IDFTHARDImpl(c.n, c.n, true).exec(in.data(), out.data());
        } else {
            DFTHARDImpl(c.n, c.n).exec(in.data(), out.data());
        }
        for (unsigned j = 0; j < c.n; ++j) {
            EXPECT_EQ(out[j].real(), c.want[j].real()) << c.n << " " << j;
            EXPECT_EQ(out[j].imag(), c.want[j].imag()) << c.n << " " << j;
        }
    }
}

TEST(HardKernels, SixteenBitSamplesCountAtTheirIntegerValue) {
    struct Case {
        short x0, x1;
        // 30000 + 30000 = 60000 and -32768 - 32767 = -65535 both lie outside the 16-bit range, so
        // the samples have to be widened before they are added. Float holds these whole numbers
        // exactly.
        float sum, difference;
    } cases[] = {{30000, 30000, 60000.0f, 0.0f}, {-32768, 32767, -1.0f, -65535.0f}};
    for (const Case& c : cases) {
        const short in[2] = {c.x0, c.x1};
        Complex out[2];
        DFTHARDImpl(2, 2).exec(in, out);
        EXPECT_EQ(out[0], Complex(c.sum, 0.0f));
        EXPECT_EQ(out[1], Complex(c.difference, 0.0f));
    }
}

TEST(HardKernels, NormalizedInverseOfLengthFour) {
    const Complex in[4] = {{4.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}};
    Complex out[4];
    // The flag asks for division by the length: a lone first value of 4 spreads as 4 / 4 = 1 to
    // every output.
    IDFTHARDImpl(4, 4, true).exec(in, out);
    for (const Complex& v : out) {
        EXPECT_EQ(v, Complex(1.0f, 0.0f));
    }
}

TEST(HardKernels, UnscaledInverseOfLengthTwo) {
    const float in[2] = {3.0f, 1.0f};
    Complex out[2];
    // Without the flag the sums stay as they are: 3 + 1 = 4 and 3 - 1 = 2, not halved.
    IDFTHARDImpl(2, 2, false).exec(in, out);
    EXPECT_EQ(out[0], Complex(4.0f, 0.0f));
    EXPECT_EQ(out[1], Complex(2.0f, 0.0f));
}

TEST(HardKernels, TransformBlocksIndependently) {
    // Three blocks of length 3: impulses at 0, 1 and 2.
    const float in[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Complex out[9];
    // The second argument counts values, not blocks: 9 values of length 3 make three transforms.
    DFTHARDImpl(3, 9).exec(in, out);
    const std::vector<Complex> w = calcW(3, true, false);
    for (unsigned b = 0; b < 3; ++b) {
        for (unsigned j = 0; j < 3; ++j) {
            // Block b has its impulse at index b, so output j is the coefficient of index b * j
            // modulo 3: for b = 2 and j = 2 that is 4 mod 3 = 1.
            EXPECT_EQ(out[3 * b + j], w[(b * j) % 3]) << b << " " << j;
        }
    }
}

TEST(HardKernels, LengthsWithoutKernelWriteNothing) {
    const Complex sentinel(-7.0f, 7.0f);
    const float in[6] = {1, 2, 3, 4, 5, 6};
    // Neither 0 nor 6 has a fixed kernel. Both exec calls must return without writing, which the
    // sentinel shows because its value differs from anything in the input.
    for (unsigned n : {0u, 6u}) {
        std::vector<Complex> out(6, sentinel);
        DFTHARDImpl(n, 6).exec(in, out.data());
        IDFTHARDImpl(n, 6, true).exec(in, out.data());
        for (const Complex& v : out) {
            EXPECT_EQ(v, sentinel);
        }
    }
}

TEST(PlainDFT, CountZeroWritesNothing) {
    const Complex sentinel(-7.0f, 7.0f);
    const float in[7] = {1, 2, 3, 4, 5, 6, 7};
    Complex out[7] = {sentinel, sentinel, sentinel, sentinel, sentinel, sentinel, sentinel};
    // The length is valid here and the count is zero, so there is no block to transform.
    DFTImpl(7, 0).exec(in, out);
    IDFTImpl(7, 0, true).exec(in, out);
    for (const Complex& v : out) {
        EXPECT_EQ(v, sentinel);
    }
}

// The direct kernels form every product in full: an infinite value times the
// coefficient 1 stays infinite instead of becoming NaN.
TEST(DirectTransforms, KeepInfiniteInputInfinite) {
    const float inf = std::numeric_limits<float>::infinity();
    for (unsigned n : {3u, 4u, 5u, 6u, 7u}) {
        std::vector<Complex> in(n, Complex(0.0f, 0.0f));
        // In full, (inf, inf) times (1, 0) contains inf * 0 and would give NaN. Input 0 meets the
        // coefficient 1 in every output and all other inputs are zero, so each output has to be
        // (inf, inf).
        in[0] = Complex(inf, inf);
        std::vector<Complex> out(n);
        // Length 6 has no fixed kernel and would leave the output unwritten, so the longer lengths
        // go to the plain DFT.
        if (n <= 5) {
            DFTHARDImpl(n, n).exec(in.data(), out.data());
        } else {
            DFTImpl(n, n).exec(in.data(), out.data());
        }
        for (const Complex& v : out) {
            EXPECT_EQ(v, Complex(inf, inf)) << n;
        }
    }
}

}  // namespace
