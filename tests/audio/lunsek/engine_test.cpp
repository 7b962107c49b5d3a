/*
 * Tests the FFT class as a whole: its results, and which implementation it builds for a length,
 * direction and algorithm code. The expected spectra come from a binary reference file that is
 * loaded once and shared by several tests; run() feeds a record to an engine and expectClose()
 * judges the result by an error limit that grows with the length. Other tests look at the dynamic
 * type behind implementation() to pin the selection rules. The rest cover lengths zero and one,
 * changing the length of an engine, and engines working on several threads at once.
 */
#include "audio/lunsek/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>

#include "audio/lunsek/bluestein.h"
#include "audio/lunsek/cooley_tukey.h"
#include "audio/lunsek/dft.h"
#include "audio/lunsek/fft2.h"

using tovra::audio::lunsek::FFT;
using namespace tovra::audio::lunsek::fft;

namespace {

// One record of the reference file. Just the input vector that belongs to kind is filled and the
// other two stay empty, so readers have to branch on kind first.
struct Reference {
    uint32_t n;
    uint32_t kind;  // 0 int16, 1 float, 2 complex
    bool forward;
    std::vector<short> shorts;
    std::vector<float> floats;
    std::vector<Complex> complexes;
    std::vector<std::complex<double>> expected;
};

// Loads the file on the first call and returns the same list afterwards; the initialisation of a
// static local runs once, even with several threads.
const std::vector<Reference>& references() {
    static const std::vector<Reference> all = [] {
        std::vector<Reference> refs;
        // The path is a macro set outside this source. If the file cannot be opened the list is
        // empty and loops over it check nothing; the test on reached implementations then fails,
        // because no implementation was reached.
        std::ifstream file(TOVRA_FFT_REFERENCE, std::ios::binary);
        uint32_t header[3];
        // A record is a header of three 32-bit words, then n input values, then n expected values
        // in double precision, all in the byte order of the machine. The loop ends when no full
        // header is left.
        while (file.read(reinterpret_cast<char*>(header), sizeof header)) {
            Reference r;
            r.n = header[0];
            r.kind = header[1];
            r.forward = header[2] != 0;
            // The byte count follows from the element type of the vector passed in: for n = 4 it
            // reads 8 bytes of 16-bit samples, 16 of floats, 32 of complex values and 64 of
            // expected values.
            auto readInto = [&](auto& v) {
                v.resize(r.n);
                file.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof v[0]));
            };
            if (r.kind == 0) {
                readInto(r.shorts);
            } else if (r.kind == 1) {
                readInto(r.floats);
            } else {
                readInto(r.complexes);
            }
            // This has to come after the input, since the position in the file decides what is
            // read.
            readInto(r.expected);
            refs.push_back(std::move(r));
        }
        return refs;
    }();
    return all;
}

// Selects the exec overload by the record's kind. The engine must have been built for r.n, because
// the output gets exactly that many values.
std::vector<Complex> run(FFT& engine, const Reference& r) {
    std::vector<Complex> out(r.n);
    if (r.kind == 0) {
        engine.exec(r.shorts.data(), out.data());
    } else if (r.kind == 1) {
        engine.exec(r.floats.data(), out.data());
    } else {
        engine.exec(r.complexes.data(), out.data());
    }
    return out;
}

// Largest error relative to the largest reference value, against 1e-5·√n.
void expectClose(const std::vector<Complex>& got, const std::vector<std::complex<double>>& want,
                 const std::string& what) {
    double scale = 0.0, error = 0.0;
    for (size_t k = 0; k < want.size(); ++k) {
        scale = std::max(scale, std::abs(want[k]));
        error = std::max(error, std::abs(std::complex<double>(got[k]) - want[k]));
    }
    // For 100 values with a largest magnitude of 50 the limit is 1e-5 * 10 * 50 = 0.005. The floor
    // of 1e-30 keeps it above zero when all reference values are zero. With no values at all both
    // sides are 0, and LE still passes.
    const double limit = 1e-5 * std::sqrt(double(want.size())) * std::max(scale, 1e-30);
    EXPECT_LE(error, limit) << what << ": error " << error << " of scale " << scale;
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Length 1 counts as a
// power of two.
bool isPowerOfTwo(uint32_t n) { return (n & (n - 1)) == 0; }

bool isPrime(uint32_t n) {
    if (n < 2) {
        return false;
    }
    // Trial division can stop at the square root, because a composite number has a divisor no
    // larger than that: 9 is caught at d = 3.
    for (uint32_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// Builds the label for failure messages, such as "auto n=12 float forward". The kind indexes the
// array directly and must be 0, 1 or 2.
std::string describe(const Reference& r, const char* algorithm) {
    static const char* kinds[] = {"int16", "float", "complex"};
    return std::string(algorithm) + " n=" + std::to_string(r.n) + " " + kinds[r.kind] +
           (r.forward ? " forward" : " inverse");
}

// The references reach every implementation and every leaf form of the
// mixed-radix plan, for each input kind and direction.
TEST(Engine, ReferencesReachEveryImplementationKindAndDirection) {
    std::set<std::string> reached;
    for (const Reference& r : references()) {
        FFT engine(r.n, r.forward);
        // The reference points into the engine, so it is used only while that engine is alive.
        // Through it, typeid gives the concrete class and not FFTImpl.
        const FFTImpl& impl = engine.implementation();
        std::string what = typeid(impl).name();
        // One cast serves both directions: the inverse class is expected below with the same leaf
        // suffixes, so it has to derive from the forward one.
        if (const auto* mixed = dynamic_cast<const CooleyTukeyFFTImpl*>(&impl)) {
            // The order of the questions matters: a large leaf is sorted out first, then a leaf
            // longer than 5 counts as a DFT leaf, and the rest are small.
            what += mixed->largeLeaf() ? " bluestein leaf" : mixed->leafLength() > 5 ? " dft leaf" : " small leaf";
        }
        reached.insert(what + " " + std::to_string(r.kind));
    }
    // Two directions, three input kinds and six forms make 36 combinations. Adding an
    // implementation or a leaf form means extending this list and the reference file together.
    for (bool forward : {true, false}) {
        for (unsigned kind : {0u, 1u, 2u}) {
            const std::string k = " " + std::to_string(kind);
            const std::type_info& hard = forward ? typeid(DFTHARDImpl) : typeid(IDFTHARDImpl);
            const std::type_info& radix2 = forward ? typeid(FFT2Impl) : typeid(IFFT2Impl);
            const std::type_info& chirp = forward ? typeid(BluesteinFFTImpl) : typeid(BluesteinIFFTImpl);
            const std::string mixed = forward ? typeid(CooleyTukeyFFTImpl).name() : typeid(CooleyTukeyIFFTImpl).name();
            for (const std::string& want : {hard.name() + k, radix2.name() + k, chirp.name() + k,
                                            mixed + " small leaf" + k, mixed + " dft leaf" + k,
                                            mixed + " bluestein leaf" + k}) {
                EXPECT_EQ(reached.count(want), 1u) << want;
            }
        }
    }
}

TEST(Engine, MatchesNumpyUnderTheAutomaticChoice) {
    for (const Reference& r : references()) {
        FFT engine(r.n, r.forward);
        expectClose(run(engine, r), r.expected, describe(r, "auto"));
    }
}

// Every implementation serves every length it is meant for, not only the
// ones the automatic choice gives it.
TEST(Engine, MatchesNumpyUnderEachExplicitAlgorithm) {
    for (const Reference& r : references()) {
        // The direct sum costs n * n products, so this algorithm is tried on short lengths alone.
        if (r.n <= 70) {
            FFT dft(r.n, r.forward, FFTAlgorithm::DFTHARD);
            expectClose(run(dft, r), r.expected, describe(r, "dft"));
        }
        FFT bluestein(r.n, r.forward, FFTAlgorithm::Bluestein);
        expectClose(run(bluestein, r), r.expected, describe(r, "bluestein"));
        // The guards here and below keep the labels honest: outside its lengths a code silently
        // gets the automatic choice, and the test would then measure another implementation under
        // this name.
        if (isPowerOfTwo(r.n)) {
            FFT radix2(r.n, r.forward, FFTAlgorithm::FFT2);
            expectClose(run(radix2, r), r.expected, describe(r, "radix-2"));
        }
        // The mixed-radix code needs a length that can be factored, so primes and lengths below 4
        // are left out.
        if (r.n >= 4 && !isPrime(r.n)) {
            FFT mixed(r.n, r.forward, FFTAlgorithm::CooleyTukey);
            expectClose(run(mixed, r), r.expected, describe(r, "cooley-tukey"));
        }
    }
}

TEST(Engine, ForwardThenInverseReturnsTheInput) {
    for (const Reference& r : references()) {
        // Forward records with complex input are enough, as the test takes just the input from
        // them and computes the spectrum itself.
        if (r.kind != 2 || !r.forward) {
            continue;
        }
        std::vector<Complex> spectrum(r.n), back(r.n);
        FFT(r.n, true).exec(r.complexes.data(), spectrum.data());
        // The inverse divides by n, so its result is compared with the input directly, with no
        // factor applied here.
        FFT(r.n, false).exec(spectrum.data(), back.data());
        std::vector<std::complex<double>> want(r.complexes.begin(), r.complexes.end());
        expectClose(back, want, "round trip n=" + std::to_string(r.n));
    }
}

TEST(Engine, SixteenBitInputEqualsTheSameValuesAsFloats) {
    // The lengths lead to different implementations: 4 to the fixed kernels, 8 to radix-2, 12 to
    // mixed radix and 13 to Bluestein; 74 is 2 * 37, with a large prime factor.
    for (unsigned n : {4u, 8u, 12u, 13u, 74u}) {
        std::vector<short> s(n);
        std::vector<float> f(n);
        for (unsigned i = 0; i < n; ++i) {
            s[i] = static_cast<short>(int(i * 7919 % 65536) - 32768);
            // Every 16-bit integer is exact in float, so both engines start from the same numbers
            // and the spectra can be compared bit for bit.
            f[i] = s[i];
        }
        std::vector<Complex> a(n), b(n);
        FFT engine(n, true);
        engine.exec(s.data(), a.data());
        engine.exec(f.data(), b.data());
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(Complex))) << n;
    }
}

TEST(Engine, LengthZeroWritesNothing) {
    // The arrays have one element because C++ has no arrays of length zero. A write would replace
    // the sentinel, and each of the three overloads gets its turn.
    const Complex sentinel(-7.0f, 7.0f);
    const short s[1] = {1};
    const float f[1] = {1.0f};
    const Complex c[1] = {{1.0f, 1.0f}};
    for (bool forward : {true, false}) {
        Complex out[1] = {sentinel};
        FFT engine(0, forward);
        engine.exec(s, out);
        engine.exec(f, out);
        engine.exec(c, out);
        EXPECT_EQ(out[0], sentinel);
    }
}

TEST(Engine, ChoosesTheImplementationByLength) {
    // 2 and 4 go to the fixed kernels although they are powers of two, so radix-2 starts at 8.
    // Composite lengths such as 6, 9 and 12 go to mixed radix, and primes above 5 to Bluestein.
    struct Case {
        unsigned n;
        // A type_info cannot be copied, so the table holds references; the objects live as long as
        // the program.
        const std::type_info& forward;
        const std::type_info& inverse;
    } cases[] = {
        {0, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {1, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {2, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {3, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {4, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {5, typeid(DFTHARDImpl), typeid(IDFTHARDImpl)},
        {8, typeid(FFT2Impl), typeid(IFFT2Impl)},
        {1024, typeid(FFT2Impl), typeid(IFFT2Impl)},
        {6, typeid(CooleyTukeyFFTImpl), typeid(CooleyTukeyIFFTImpl)},
        {9, typeid(CooleyTukeyFFTImpl), typeid(CooleyTukeyIFFTImpl)},
        {10, typeid(CooleyTukeyFFTImpl), typeid(CooleyTukeyIFFTImpl)},
        {12, typeid(CooleyTukeyFFTImpl), typeid(CooleyTukeyIFFTImpl)},
        {7, typeid(BluesteinFFTImpl), typeid(BluesteinIFFTImpl)},
        {11, typeid(BluesteinFFTImpl), typeid(BluesteinIFFTImpl)},
        {13, typeid(BluesteinFFTImpl), typeid(BluesteinIFFTImpl)},
        {8191, typeid(BluesteinFFTImpl), typeid(BluesteinIFFTImpl)},
    };
    for (const Case& c : cases) {
        // The operand is an object of a polymorphic class, so typeid evaluates it and builds the
        // engine. The temporary lives until the end of the full expression, long enough for its
        // type to be read.
        EXPECT_EQ(typeid(FFT(c.n, true).implementation()), c.forward) << c.n;
        EXPECT_EQ(typeid(FFT(c.n, false).implementation()), c.inverse) << c.n;
    }
}

TEST(Engine, ExplicitCodesOverrideTheChoice) {
    // DFTHARD stands for the direct sum in general: length 6 has no fixed kernel and gets the
    // plain DFT.
    EXPECT_EQ(typeid(FFT(6, true, FFTAlgorithm::DFTHARD).implementation()), typeid(DFTImpl));
    EXPECT_EQ(typeid(FFT(6, false, FFTAlgorithm::DFTHARD).implementation()), typeid(IDFTImpl));
    // A code outside the enumeration acts like DFTHARD: plain DFT at length 6, fixed kernel at
    // length 4.
    EXPECT_EQ(typeid(FFT(6, true, static_cast<FFTAlgorithm>(7)).implementation()), typeid(DFTImpl));
    EXPECT_EQ(typeid(FFT(4, true, static_cast<FFTAlgorithm>(7)).implementation()), typeid(DFTHARDImpl));
    EXPECT_EQ(typeid(FFT(16, true, FFTAlgorithm::Bluestein).implementation()), typeid(BluesteinFFTImpl));
    // Left to itself the engine would use a fixed kernel for length 4; the explicit code wins
    // because radix-2 can serve that length.
    EXPECT_EQ(typeid(FFT(4, false, FFTAlgorithm::FFT2).implementation()), typeid(IFFT2Impl));
}

// A code asked for a length its implementation cannot serve is built as the
// automatic choice, and the transform is still right.
TEST(Engine, ExplicitCodesOutsideTheirLengthsGetTheAutomaticChoice) {
    struct Case {
        FFTAlgorithm code;
        unsigned n;
        const std::type_info& built;
    } cases[] = {
        {FFTAlgorithm::CooleyTukey, 0, typeid(DFTHARDImpl)},
        {FFTAlgorithm::CooleyTukey, 1, typeid(DFTHARDImpl)},
        {FFTAlgorithm::CooleyTukey, 2, typeid(DFTHARDImpl)},
        {FFTAlgorithm::CooleyTukey, 3, typeid(DFTHARDImpl)},
        {FFTAlgorithm::CooleyTukey, 7, typeid(BluesteinFFTImpl)},
        {FFTAlgorithm::CooleyTukey, 37, typeid(BluesteinFFTImpl)},
        {FFTAlgorithm::FFT2, 0, typeid(DFTHARDImpl)},
        {FFTAlgorithm::FFT2, 3, typeid(DFTHARDImpl)},
        {FFTAlgorithm::FFT2, 12, typeid(CooleyTukeyFFTImpl)},
        {FFTAlgorithm::FFT2, 13, typeid(BluesteinFFTImpl)},
        {FFTAlgorithm::Bluestein, 0, typeid(DFTHARDImpl)},
    };
    for (const Case& c : cases) {
        const std::string what = "code " + std::to_string(int(c.code)) + " n=" + std::to_string(c.n);
        FFT engine(c.n, true, c.code);
        EXPECT_EQ(typeid(engine.implementation()), c.built) << what;
        // Ramp input against a double-precision DFT.
        std::vector<Complex> x(c.n), y(c.n + 1, Complex(-9.0f, 9.0f));
        std::vector<std::complex<double>> want(c.n);
        for (unsigned i = 0; i < c.n; ++i) {
            x[i] = Complex(float(i) + 1.0f, 0.5f * float(i));
        }
        for (unsigned k = 0; k < c.n; ++k) {
            for (unsigned i = 0; i < c.n; ++i) {
                // Taking i * k modulo n first keeps the angle within one turn, where the sine and
                // cosine are most accurate: for n = 12, 5 * 7 = 35 becomes 11. The product is
                // formed in 64 bits so it cannot wrap. With n = 0 the loops do not run, so there
                // is no division by zero.
                const double angle = -2.0 * M_PI * double(uint64_t(i) * k % c.n) / double(c.n);
                want[k] += std::complex<double>(x[i]) * std::polar(1.0, angle);
            }
        }
        engine.exec(x.data(), y.data());
        EXPECT_EQ(y[c.n], Complex(-9.0f, 9.0f)) << what << ": wrote past n values";
        y.resize(c.n);
        expectClose(y, want, what);
    }
}

TEST(Engine, InitSwitchesLength) {
    FFT engine(4, true);
    // The same object is built again with another length and another algorithm, so nothing of the
    // plan for length 4 may survive. Eight ones sum to 8 in output 0 and cancel in the others.
    engine.init(8, true, FFTAlgorithm::FFT2);
    const float in[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    Complex out[8];
    engine.exec(in, out);
    EXPECT_EQ(out[0], Complex(8.0f, 0.0f));
    for (int k = 1; k < 8; ++k) {
        EXPECT_LT(std::abs(out[k]), 1e-6f) << k;
    }
}

// Length 1 loads through a bit reversal of no bits: radix-2 by explicit code,
// and the padded transform of Bluestein; the mixed-radix code, which has no
// plan for it, is served by the small DFT.
TEST(Engine, LengthOneIsTheInputForEveryAlgorithm) {
    const Complex in[1] = {{3.5f, -2.0f}};
    const short s[1] = {-32768};
    for (FFTAlgorithm a :
         {FFTAlgorithm::FFT2, FFTAlgorithm::CooleyTukey, FFTAlgorithm::Bluestein, FFTAlgorithm::DFTHARD}) {
        for (bool forward : {true, false}) {
            FFT engine(1, forward, a);
            Complex out[1];
            // Scaling by 1 / 1 changes nothing, so both directions return the input exactly. The
            // engine then runs a second time with 16-bit input, which shows that exec can be
            // repeated with another type.
            engine.exec(in, out);
            EXPECT_EQ(out[0], in[0]) << int(a) << forward;
            engine.exec(s, out);
            EXPECT_EQ(out[0], Complex(-32768.0f, 0.0f)) << int(a) << forward;
        }
    }
}

// The serial results are complete before any thread starts. The threads then only read inputs and
// serial, and each has its own engine and output, so whatever the engines share internally is the
// one thing they can compete for.
TEST(Engine, SeparateObjectsOnThreadsMatchSerialRuns) {
    const unsigned lengths[] = {5, 64, 74, 400, 441, 1000, 4096, 8191};
    std::vector<std::vector<Complex>> inputs, serial;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    for (unsigned n : lengths) {
        std::vector<Complex> x(n), y(n);
        for (Complex& v : x) {
            v = Complex(normal(rng), normal(rng));
        }
        FFT(n, true).exec(x.data(), y.data());
        inputs.push_back(x);
        serial.push_back(y);
    }
    // One counter per thread, so no lock is needed; the main thread does the reporting after the
    // joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < inputs.size(); ++i) {
                    // The engine is built inside the loop, so construction runs concurrently as
                    // well as exec: 3 rounds of 8 lengths make 24 engines per thread.
                    FFT engine(lengths[i], true);
                    std::vector<Complex> y(lengths[i]);
                    engine.exec(inputs[i].data(), y.data());
                    if (std::memcmp(y.data(), serial[i].data(), y.size() * sizeof(Complex)) != 0) {
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        // Every thread must be joined before the counters are read and before the vectors go out
        // of scope; destroying a thread object that is still joinable ends the program.
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

}  // namespace
