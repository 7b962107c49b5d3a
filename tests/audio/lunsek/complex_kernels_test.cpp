/*
 * Runs each vector form of the complex kernels on the same input as the portable _nosimd form and
 * demands the same floats. A Form bundles one set of function pointers with a check that the
 * processor can run them, and the parameterised suite repeats every test for each Form. The input
 * is seeded noise with infinities at fixed indices; the tests put the coefficient (0, -1) where it
 * meets them, so that special-value handling is compared along with ordinary arithmetic. Each test
 * has to ask available() before it calls through the pointers.
 */
#include "audio/lunsek/complex_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

using namespace tovra::audio::lunsek::fft;

namespace {

// The tests reach the vector kernels through these pointers alone, so another instruction set
// needs just one more row in the instantiation. Rows are filled by position, and the order of the
// fields has to match them.
struct Form {
    const char* name;
    Radix2StageFunc stage;
    PointwiseProductFunc product;
    RadixStageFunc radix;
    DftBlocksFunc<short> dftShort;
    DftBlocksFunc<float> dftFloat;
    DftBlocksFunc<Complex> dftComplex;
    // Tells whether this processor can run the kernels above; calling them after a false answer
    // could stop the whole test program with an illegal instruction.
    bool (*available)();
};

// SSE2 is part of every x86-64 processor, so its form needs no check at run time.
bool always() { return true; }
bool hasAvx2() { return __builtin_cpu_supports("avx2"); }

class KernelForms : public ::testing::TestWithParam<Form> {};

// Ordinary values with infinities among them; (inf, inf) × (0, -1) gives NaN
// in both parts, so the recovery of infinite products runs inside the vector
// loops too.
std::vector<Complex> data(size_t count, unsigned seed) {
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<Complex> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = Complex(normal(rng), normal(rng));
        // Plants (inf, inf) at 5, 28, 51 and so on, and (-inf, 0) at 7, 36, 65. Vectors of five
        // values or fewer therefore stay finite, and tests that want an infinity in them have to
        // place it themselves.
        if (i % 23 == 5) {
            v[i] = Complex(inf, inf);
        } else if (i % 29 == 7) {
            v[i] = Complex(-inf, 0.0f);
        }
    }
    return v;
}

// Bit for bit, but any NaN matches any NaN (its sign and payload follow
// operand order).
void expectSameBits(const std::vector<Complex>& want, const std::vector<Complex>& got) {
    const float* a = reinterpret_cast<const float*>(want.data());
    const float* b = reinterpret_cast<const float*>(got.data());
    // A std::complex array may be read as pairs of floats, real part first, hence twice the
    // element count. Both vectors must have the same size, as the loop follows want.
    for (size_t i = 0; i < 2 * want.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) {
            continue;
        }
        // ASSERT returns from this helper alone, so a caller goes on to its next comparison after
        // a failure.
        ASSERT_EQ(0, std::memcmp(a + i, b + i, sizeof(float))) << "float " << i << ": " << a[i] << " vs " << b[i];
    }
}

TEST_P(KernelForms, ButterfliesEqualThePortableFormBitForBit) {
    if (!GetParam().available()) {
        GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    }
    // Block counts and half lengths around the vector widths, odd ones included
    // (the Cooley-Tukey stages have any half length).
    for (uint64_t half : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 21u, 64u, 105u}) {
        for (uint64_t blocks : {1u, 2u, 5u}) {
            for (bool scaled : {false, true}) {
                std::vector<Complex> w = data(half, 3);
                std::vector<Complex> x = data(2 * half * blocks, unsigned(half * 10 + blocks));
                // The planted position is 5 where the half length allows it and the last index
                // otherwise: half 1 gives 0, half 4 gives 3, half 21 gives 5.
                const uint64_t i = std::min<uint64_t>(5, half - 1);
                w[i] = Complex(0.0f, -1.0f);
                x[i] = Complex(1.0f, 2.0f);
                // This value is multiplied by w[i] = (0, -1). Written out, the real part contains
                // inf * 0, which is NaN; with recovery the product is (inf, -inf), and adding it
                // to the finite x[i] keeps both parts infinite.
                x[half + i] = Complex(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity());
                std::vector<Complex> want = x, got = x;
                radix2Stage_nosimd(want.data(), blocks, half, w.data(), scaled, 0.125f);
                // Guards the test itself: expectSameBits accepts NaN against NaN, so without this
                // check two forms that both lost the infinity would pass.
                ASSERT_TRUE(std::isinf(want[i].real()) && std::isinf(want[i].imag()));
                GetParam().stage(got.data(), blocks, half, w.data(), scaled, 0.125f);
                SCOPED_TRACE("half " + std::to_string(half) + " blocks " + std::to_string(blocks) +
                             (scaled ? " scaled" : ""));
                expectSameBits(want, got);
            }
        }
    }
}

TEST_P(KernelForms, PointwiseProductEqualsThePortableForm) {
    if (!GetParam().available()) {
        GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    }
    // Count 0 hands over empty vectors, whose data() may be null, so the kernels must not touch
    // memory then.
    for (uint64_t count : {0u, 1u, 3u, 4u, 9u, 64u}) {
        const std::vector<Complex> x = data(count, unsigned(count));
        std::vector<Complex> w = data(count, 99);
        // Starts at 5 and steps by 23, exactly the indices where data() puts (inf, inf): count 64
        // has three such meetings, at 5, 28 and 51.
        for (size_t i = 5; i < count; i += 23) {
            w[i] = Complex(0.0f, -1.0f);  // meets an (inf, inf) of x
        }
        std::vector<Complex> want(count), got(count);
        pointwiseProduct_nosimd(x.data(), w.data(), want.data(), count);
        GetParam().product(x.data(), w.data(), got.data(), count);
        SCOPED_TRACE("count " + std::to_string(count));
        expectSameBits(want, got);
    }
}

TEST_P(KernelForms, RadixStagesEqualThePortableFormBitForBit) {
    if (!GetParam().available()) {
        GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    }
    for (uint64_t p : {3u, 5u, 7u, 31u}) {
        for (uint64_t m : {1u, 2u, 3u, 4u, 5u, 9u}) {
            for (uint64_t blocks : {1u, 3u}) {
                const uint64_t length = p * m;
                std::vector<Complex> w = data(length, unsigned(p));
                for (size_t i = 5; i < length; i += 23) {
                    w[i] = Complex(0.0f, -1.0f);
                }
                const std::vector<Complex> x = data(length * blocks, unsigned(p * 100 + m));
                const std::vector<Complex> rows = radixRows(w, p);
                // Scratch space sized by kRadixLanes values for each of the p inputs. The portable
                // run leaves its remains in it, and the vector form that follows must not depend
                // on what it finds there.
                std::vector<Complex> want = x, got = x, work(kRadixLanes * p);
                radixStage_nosimd(want.data(), blocks, p, m, rows.data(), work.data());
                GetParam().radix(got.data(), blocks, p, m, rows.data(), work.data());
                SCOPED_TRACE("p " + std::to_string(p) + " m " + std::to_string(m) + " blocks " +
                             std::to_string(blocks));
                expectSameBits(want, got);
            }
        }
    }
}

TEST_P(KernelForms, DftBlocksEqualThePortableFormBitForBit) {
    if (!GetParam().available()) {
        GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    }
    for (uint64_t n : {1u, 3u, 4u, 5u, 7u, 13u, 31u}) {
        std::vector<Complex> w = data(n, unsigned(n));
        for (size_t i = 5; i < n; i += 23) {
            w[i] = Complex(0.0f, -1.0f);
        }
        const std::vector<Complex> matrix = dftMatrix(w);
        // Three blocks of n values each. The stride comes from dftStride because both forms have
        // to step through the matrix as dftMatrix laid it out.
        const uint64_t stride = dftStride(n), count = 3 * n;
        const std::vector<Complex> x = data(count, unsigned(n + 1));
        std::vector<float> real(count);
        std::vector<short> samples(count);
        for (uint64_t i = 0; i < count; ++i) {
            real[i] = x[i].real();
            // Covers the 16-bit range from its lowest value: i = 0 gives -32768 and i = 1 gives
            // -24849. The remainder is turned into a signed int first, since i is unsigned and the
            // subtraction goes below zero.
            samples[i] = static_cast<short>(int(i * 7919 % 65536) - 32768);
        }
        for (bool first : {false, true}) {
            SCOPED_TRACE("n " + std::to_string(n) + (first ? " from the first term" : ""));
            std::vector<Complex> want(count), got(count);
            dftBlocks_nosimd(x.data(), want.data(), count, n, stride, matrix.data(), first);
            GetParam().dftComplex(x.data(), got.data(), count, n, stride, matrix.data(), first);
            expectSameBits(want, got);
            // Real and 16-bit input take the same matrix and the same output vectors as the
            // complex run; each call replaces all count results of the one before.
            dftBlocks_nosimd(real.data(), want.data(), count, n, stride, matrix.data(), first);
            GetParam().dftFloat(real.data(), got.data(), count, n, stride, matrix.data(), first);
            expectSameBits(want, got);
            dftBlocks_nosimd(samples.data(), want.data(), count, n, stride, matrix.data(), first);
            GetParam().dftShort(samples.data(), got.data(), count, n, stride, matrix.data(), first);
            expectSameBits(want, got);
        }
    }
}

// The last row tests the entry points without a suffix, so the route by which callers reach a
// kernel is compared too. The lambda makes the form's name the end of the test name, which
// googletest requires to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Forms, KernelForms,
    ::testing::Values(Form{"sse2", radix2Stage_sse2, pointwiseProduct_sse2, radixStage_sse2, dftBlocks_sse2<short>,
                           dftBlocks_sse2<float>, dftBlocks_sse2<Complex>, always},
                      Form{"avx2", radix2Stage_avx2, pointwiseProduct_avx2, radixStage_avx2, dftBlocks_avx2<short>,
                           dftBlocks_avx2<float>, dftBlocks_avx2<Complex>, hasAvx2},
                      Form{"dispatched", radix2Stage, pointwiseProduct, radixStage, dftBlocks<short>, dftBlocks<float>,
                           dftBlocks<Complex>, always}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
