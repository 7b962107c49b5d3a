/*
 * Checks the plans and the results of the mixed-radix, Bluestein and radix-2 FFT engines. The plan
 * tests build an engine for one length and read back its stages, leaf, gather order, padded length
 * or twiddle tables without running a transform. The others call exec and compare with values that
 * can be worked out by hand. Forward transforms are unnormalised; an inverse built with default
 * arguments carries the factor 1/n, so the expected values depend on which class and arguments are
 * used.
 */
#include "audio/lunsek/bluestein.h"
#include "audio/lunsek/cooley_tukey.h"
#include "audio/lunsek/fft2.h"

#include <gtest/gtest.h>

#include <cmath>

#include <typeinfo>

using namespace tovra::audio::lunsek::fft;

namespace {

TEST(CooleyTukeyPlan, StagesRunFromTheLargestRadix) {
    CooleyTukeyFFTImpl plan(420);
    EXPECT_EQ(plan.leafLength(), 7u);
    struct Stage {
        // The fields are tied together: length = radix * subLength, blockCount = 420 / length and
        // inputCount = blockCount * radix. For the first stage that is 5 * 7 = 35, 420 / 35 = 12
        // and 12 * 5 = 60. Each stage's subLength is the length of the stage before it, starting
        // from the leaf of 7.
        uint32_t radix, subLength, length, blockCount, inputCount;
    } want[] = {{5, 7, 35, 12, 60}, {3, 35, 105, 4, 12}, {2, 105, 210, 2, 4}, {2, 210, 420, 1, 2}};
    // Must be an ASSERT, because the loop indexes four stages and a shorter plan would be read
    // past its end.
    ASSERT_EQ(plan.stages().size(), 4u);
    for (size_t s = 0; s < 4; ++s) {
        const CooleyTukeyFactor& f = plan.stages()[s];
        EXPECT_EQ(f.radix, want[s].radix) << s;
        EXPECT_EQ(f.subLength, want[s].subLength) << s;
        EXPECT_EQ(f.length, want[s].length) << s;
        EXPECT_EQ(f.blockCount, want[s].blockCount) << s;
        EXPECT_EQ(f.inputCount, want[s].inputCount) << s;
        // Radix 2 keeps the half vector, other radices the full one.
        EXPECT_EQ(f.twiddles.size(), f.radix == 2 ? f.length / 2 : f.length) << s;
    }
}

TEST(CooleyTukeyPlan, GatherPermutationOfTwelve) {
    CooleyTukeyFFTImpl plan(12);
    EXPECT_EQ(plan.leafLength(), 3u);
    // 12 splits into two radix-2 stages over leaves of 3. The last stage separates even from odd
    // inputs and the one below halves each group again, so each leaf reads with stride 4: 0 4 8,
    // then 2 6 10, then the odd ones.
    EXPECT_EQ(plan.gatherIndex(), (std::vector<uint32_t>{0, 4, 8, 2, 6, 10, 1, 5, 9, 3, 7, 11}));
}

TEST(CooleyTukeyPlan, LeafKindFollowsTheLargestPrime) {
    // The leaf is the largest prime factor, not the largest factor: 9 gives 3. The rows lie on
    // both sides of two switches, from the hard-coded kernels to the plain DFT (3 and 31) and from
    // there to Bluestein (31 and 37).
    struct Case {
        unsigned n, leaf;
        const std::type_info& forward;
        const std::type_info& inverse;
    } cases[] = {
        {6, 3, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {9, 3, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {62, 31, typeid(DFTImpl), typeid(IDFTImpl)},
        {74, 37, typeid(BluesteinFFTImpl), typeid(BluesteinIFFTImpl)},
    };
    for (const Case& c : cases) {
        CooleyTukeyFFTImpl forward(c.n);
        CooleyTukeyIFFTImpl inverse(c.n);
        EXPECT_EQ(forward.leafLength(), c.leaf);
        // Binding to a base reference makes typeid report the dynamic class of the leaf; on the
        // pointer it would give the static type. When smallLeaf() is null, largeLeaf() is
        // dereferenced.
        const FFTImpl& f = forward.smallLeaf() ? *forward.smallLeaf() : *forward.largeLeaf();
        const FFTImpl& i = inverse.smallLeaf() ? *inverse.smallLeaf() : *inverse.largeLeaf();
        EXPECT_EQ(typeid(f), c.forward) << c.n;
        EXPECT_EQ(typeid(i), c.inverse) << c.n;
        // Negating both pointers turns them into bools, so != acts as an exclusive or.
        EXPECT_TRUE(!forward.smallLeaf() != !forward.largeLeaf()) << "exactly one leaf, n=" << c.n;
    }
    // Two Bluestein leaves of 37 make up 74.
    CooleyTukeyFFTImpl plan(74);
    ASSERT_TRUE(plan.largeLeaf());
    EXPECT_EQ(plan.largeLeaf()->length(), 37u);
    // 2 * 37 = 74, rounded up to the next power of two.
    EXPECT_EQ(plan.largeLeaf()->paddedLength(), 128u);
}

TEST(CooleyTukey, InverseOfAnImpulseIsFlat) {
    // These lengths reach the hard-coded, plain DFT and Bluestein leaves. Since the input is zero
    // except for in[0] = 1, each output is that sample times the normalising factor 1/n.
    for (unsigned n : {6u, 9u, 62u, 74u, 420u}) {
        std::vector<Complex> in(n, Complex(0.0f, 0.0f)), out(n);
        in[0] = Complex(1.0f, 0.0f);
        CooleyTukeyIFFTImpl(n).exec(in.data(), out.data());
        for (unsigned k = 0; k < n; ++k) {
            EXPECT_NEAR(out[k].real(), 1.0 / n, 1e-7) << n << " " << k;
            EXPECT_NEAR(out[k].imag(), 0.0, 1e-7) << n << " " << k;
        }
    }
}

TEST(CooleyTukey, InPlaceEqualsOutOfPlace) {
    const unsigned n = 420;
    std::vector<Complex> x(n), separate(n);
    for (unsigned i = 0; i < n; ++i) {
        x[i] = Complex(float(i % 17) - 8.0f, float(i % 5));
    }
    CooleyTukeyFFTImpl engine(n);
    engine.exec(x.data(), separate.data());
    // This call has to come second, since it overwrites the input that the first one reads. Exact
    // equality holds only if both calls do the same arithmetic in the same order, so a separate
    // in-place algorithm with other rounding would fail here.
    engine.exec(x.data(), x.data());
    EXPECT_EQ(x, separate);
}

TEST(Bluestein, PaddedLengthIsTheNextPowerOfTwoOfTwiceTheLength) {
    struct Case {
        unsigned n;
        // Length 1 is the exception to the rule: it stays at 1 instead of 2. Otherwise 2n is
        // rounded up, so 3 gives 6 and then 8, and 8191 gives 16382 and then 16384.
        uint64_t m;
    } cases[] = {{1, 1}, {2, 4}, {3, 8}, {7, 16}, {37, 128}, {101, 256}, {8191, 16384}};
    for (const Case& c : cases) {
        EXPECT_EQ(BluesteinFFTImpl(c.n).paddedLength(), c.m) << c.n;
    }
}

// Beyond 2^30 the padded length leaves the 32-bit range of the radix-2
// classes: the standard allocation failure, before anything is allocated.
TEST(Bluestein, LengthsBeyondThePaddedRangeFailAsOutOfMemory) {
    // 0x40000001 is 2^30 + 1; doubled and rounded up it needs 2^32, one more than a uint32_t can
    // hold.
    EXPECT_THROW(BluesteinFFTImpl(0x40000001u), std::bad_alloc);
    EXPECT_THROW(BluesteinIFFTImpl(0xFFFFFFFBu, true), std::bad_alloc);
}

TEST(Bluestein, InverseWithoutNormalisationGivesNTimesTheInput) {
    for (unsigned n : {7u, 37u, 101u}) {
        std::vector<Complex> x(n), spectrum(n), back(n);
        for (unsigned i = 0; i < n; ++i) {
            x[i] = Complex(float(i % 7) - 3.0f, float(i % 3) - 1.0f);
        }
        BluesteinFFTImpl(n).exec(x.data(), spectrum.data());
        // The second argument set to false leaves out the factor 1/n, so the round trip returns n
        // * x. The tolerance grows with n for the same reason.
        BluesteinIFFTImpl(n, false).exec(spectrum.data(), back.data());
        for (unsigned i = 0; i < n; ++i) {
            EXPECT_NEAR(back[i].real(), n * x[i].real(), 2e-4 * n) << n << " " << i;
            EXPECT_NEAR(back[i].imag(), n * x[i].imag(), 2e-4 * n) << n << " " << i;
        }
    }
}

TEST(Bluestein, ConstantInputConcentratesInBinZero) {
    const unsigned n = 101;
    std::vector<float> x(n, 2.5f);
    std::vector<Complex> out(n);
    BluesteinFFTImpl(n).exec(x.data(), out.data());
    // Bin zero is the plain sum, 101 * 2.5 = 252.5. In the other bins the roots of unity cancel,
    // which leaves rounding noise.
    EXPECT_NEAR(out[0].real(), n * 2.5, 1e-3);
    EXPECT_NEAR(out[0].imag(), 0.0, 1e-3);
    for (unsigned k = 1; k < n; ++k) {
        EXPECT_LT(std::abs(out[k]), 1e-3f) << k;
    }
}

TEST(Radix2, StageTablesAreHalfVectorsOfGrowingLength) {
    // Stage s holds e^(-+2 pi j k / d), k < d / 2, for d = 2^(s+1); the inverse
    // carries 1/n in its last vector only. Checked against double-precision
    // cosines and sines to 1e-6, with the quarter points exact.
    FFT2Impl forward(16);
    IFFT2Impl inverse(16);
    ASSERT_EQ(forward.twiddles().size(), 4u);
    ASSERT_EQ(inverse.twiddles().size(), 4u);
    for (size_t s = 0; s < 4; ++s) {
        const unsigned d = 2u << s;
        for (bool isForward : {true, false}) {
            const std::vector<Complex>& table = isForward ? forward.twiddles()[s] : inverse.twiddles()[s];
            // Stage 3 is the last one for length 16, where the inverse applies its scaling once
            // for the whole transform.
            const double scale = !isForward && s == 3 ? 1.0 / 16.0 : 1.0;
            ASSERT_EQ(table.size(), d / 2) << s;
            for (unsigned k = 0; k < d / 2; ++k) {
                const double angle = (isForward ? -2.0 : 2.0) * M_PI * k / d;
                EXPECT_NEAR(table[k].real(), scale * std::cos(angle), 1e-6 * scale) << s << " " << k;
                EXPECT_NEAR(table[k].imag(), scale * std::sin(angle), 1e-6 * scale) << s << " " << k;
            }
            EXPECT_EQ(table[0], Complex(float(scale), 0.0f)) << s;
            // The table of d = 2 has a single entry, so it has no quarter point to look at.
            if (d >= 4) {
                EXPECT_EQ(table[d / 4], Complex(0.0f, float(isForward ? -scale : scale))) << s;
            }
        }
    }
    // Length 1 needs no butterfly and so has no stage tables.
    EXPECT_TRUE(FFT2Impl(1).twiddles().empty());
}

TEST(Radix2, WorkedValues) {
    const short constant[8] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
    Complex out[8];
    // Integer samples go in directly. The sum 8 * 1000 is exact in float, which allows EXPECT_EQ
    // for bin zero.
    FFT2Impl(8).exec(constant, out);
    EXPECT_EQ(out[0], Complex(8000.0f, 0.0f));
    for (int k = 1; k < 8; ++k) {
        EXPECT_LT(std::abs(out[k]), 1e-3f) << k;
    }
    const float pair[2] = {3.0f, 1.0f};
    Complex two[2];
    IFFT2Impl(2).exec(pair, two);
    // (3 + 1) / 2 = 2 and (3 - 1) / 2 = 1.
    EXPECT_EQ(two[0], Complex(2.0f, 0.0f));
    EXPECT_EQ(two[1], Complex(1.0f, 0.0f));
    const float impulse[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    IFFT2Impl(8).exec(impulse, out);
    for (const Complex& v : out) {
        // 1/8 is a power of two and so has no rounding error in float.
        EXPECT_EQ(v, Complex(0.125f, 0.0f));
    }
}

}  // namespace
