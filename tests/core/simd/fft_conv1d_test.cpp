// The FFT convolution kernels and their real transform: the transform against
// numpy's spectra, the plan and its block table, every member through its
// creator against a double-precision direct convolution (kernel lengths,
// pads, chunks of input channels, short and long inputs, pools of 1, 3 and 8
// threads with the same bits), the fused activations, the tensors' memory
// edges, a plan rebuilt on a new length and failed allocations.
#include "core/simd/fft_conv1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "core/simd/activation_creators.h"
#include "core/simd/fft_conv1d_logic.h"
#include "core/simd/layer_simd_util.h"
#include "core/simd/real_fft.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

// ---- the real transform ----

struct SpectrumCase {
    int n = 0, kind = 0;
    std::vector<float> signal;
    std::vector<double> spectrum;
};

// Reads records back to back until a header can't be read in full: two int32 values, then n floats
// of signal, then n doubles of spectrum. The bytes are taken as they stand, so the file must match
// the machine's byte order. A missing file gives an empty list, which the forward test catches by
// its count of 36.
std::vector<SpectrumCase> spectrumCases() {
    std::ifstream f(std::string(TOVRA_REAL_FFT_FIXTURES) + "/real_fft_cases.bin", std::ios::binary);
    std::vector<SpectrumCase> cases;
    int32_t head[2];
    while (f.read(reinterpret_cast<char*>(head), sizeof(head))) {
        SpectrumCase c;
        c.n = head[0];
        c.kind = head[1];
        c.signal.resize(size_t(c.n));
        c.spectrum.resize(size_t(c.n));
        f.read(reinterpret_cast<char*>(c.signal.data()), std::streamsize(c.n * sizeof(float)));
        f.read(reinterpret_cast<char*>(c.spectrum.data()), std::streamsize(c.n * sizeof(double)));
        cases.push_back(std::move(c));
    }
    return cases;
}

// Holds the table and work array that real_fft keeps between calls, so one object serves repeated
// transforms of a single length. The work array has to start zeroed, since the first call sets it
// up along with the table.
struct Transform {
    explicit Transform(int n) : n(n), table(size_t(n)), work(size_t(real_fft_work_length(n)), 0) {}
    void run(int direction, float* data) { real_fft(n, direction, data, work.data(), table.data()); }
    int n;
    std::vector<float> table;
    std::vector<int> work;
};

TEST(RealFft, ForwardGivesNumpysPackedSpectrumFrom16To32768) {
    const std::vector<SpectrumCase> cases = spectrumCases();
    ASSERT_EQ(cases.size(), 36u) << "fixture missing or short";
    for (const SpectrumCase& c : cases) {
        Transform t(c.n);
        std::vector<float> data = c.signal;
        t.run(1, data.data());
        double l1 = 0.0;
        // No spectrum value can exceed the sum of the signal's magnitudes, so the rounding bound
        // scales with that sum. For N 1024 it is 20 eps times the sum; the added 1e-30 keeps it
        // above zero for a silent signal.
        for (float v : c.signal) l1 += std::fabs(double(v));
        const double bound = 2.0 * std::log2(double(c.n)) * std::numeric_limits<float>::epsilon() * l1 + 1e-30;
        for (int i = 0; i < c.n; ++i)
            ASSERT_NEAR(c.spectrum[size_t(i)], data[size_t(i)], bound)
                << "N " << c.n << " kind " << c.kind << " element " << i;
    }
}

TEST(RealFft, InverseOfForwardIsHalfNTimesTheSignal) {
    for (const SpectrumCase& c : spectrumCases()) {
        Transform t(c.n);
        std::vector<float> data = c.signal;
        t.run(1, data.data());
        // The inverse runs in place on the forward result and does not normalise: for N 16 each
        // sample comes back 8 times as large, so a user of the pair has to scale by 2/N.
        t.run(-1, data.data());
        // Both passes within log2(N) eps of the signal's energy, scaled.
        double l2 = 0.0;
        for (float v : c.signal) l2 += double(v) * v;
        const double bound =
            4.0 * std::log2(double(c.n)) * std::numeric_limits<float>::epsilon() * 0.5 * c.n * std::sqrt(l2);
        for (int i = 0; i < c.n; ++i)
            ASSERT_NEAR(0.5 * c.n * c.signal[size_t(i)], data[size_t(i)], bound)
                << "N " << c.n << " kind " << c.kind << " element " << i;
    }
}

// The first call fills the table; later calls, also with a copy of the work
// array as each job holds, only read it.
TEST(RealFft, TableIsWrittenByTheFirstCallOnly) {
    const int n = 256;
    Transform t(n);
    std::vector<float> data(n, 1.0f);
    t.run(1, data.data());
    // The first call leaves a mark in the first two work entries. The copy taken below carries it,
    // so calls made with the copy must find the table ready.
    EXPECT_NE(0, t.work[0] | t.work[1]);
    const std::vector<float> table = t.table;
    std::vector<int> copy = t.work;
    for (int i = 0; i < n; ++i) data[size_t(i)] = float(i % 7) - 3.0f;
    // The copied work array is used with the original table, and the memcmp then proves that
    // neither direction wrote to the table.
    real_fft(n, 1, data.data(), copy.data(), t.table.data());
    real_fft(n, -1, data.data(), copy.data(), t.table.data());
    EXPECT_EQ(0, std::memcmp(table.data(), t.table.data(), n * sizeof(float)));
    for (int i = 0; i < n; ++i) EXPECT_NEAR((float(i % 7) - 3.0f) * n / 2, data[size_t(i)], 1e-3) << i;
}

// ---- members ----

struct Family {
    using Member = KernelMember<decltype(&create_fft_conv1d_nosimd)>;
    // The order matters: kNosimd and the factory test pick members by index, with AVX-512 at 0,
    // AVX2 at 1, SSE2 at 2 and the portable one at 3.
    static const std::vector<Member>& members() {
        static const std::vector<Member> m = isaMembers(create_fft_conv1d_avx512, create_fft_conv1d_avx2,
                                                        create_fft_conv1d_sse2, create_fft_conv1d_nosimd);
        return m;
    }
    // The creator receives neither the input length nor the batch or trailing pad, so a kernel can
    // only learn these from the tensors it is given at compute time.
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.kernel[0], g.pad_begin[0], g.out_channels(), g.in_per_group);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
// A reference to a function-local static, built on first use. kNosimd indexes into it, so it must
// be defined after this line.
const std::vector<Member>& kMembers = Family::members();
const Member& kNosimd = kMembers[3];
constexpr auto make = &Family::make;
constexpr auto load = &Harness::load;
constexpr auto compute = &Harness::compute;
constexpr auto run = &Harness::run;

// Builds a one-axis geometry with stride and dilation fixed at 1, the only values
// FftConv1D::available accepts. The output length is the input length plus both pads minus the
// kernel plus 1: 513 + 32 - 33 + 1 = 513.
ConvGeometry conv1d(std::string name, unsigned batch, unsigned in, unsigned out, unsigned length, unsigned kernel,
                    unsigned pad_begin, unsigned pad_end, bool bias = true) {
    ConvGeometry g;
    g.name = std::move(name);
    g.batch = batch;
    g.in_per_group = in;
    g.out_per_group = out;
    g.in_sizes = {length};
    g.kernel = {kernel};
    g.stride = {1};
    g.pad_begin = {pad_begin};
    g.pad_end = {pad_end};
    g.dilation = {1};
    g.bias = bias;
    return g;
}

// Call this only after a compute, because the plan depends on the input length. The reference
// points into the kernel, and a later compute with another length changes what it shows.
const FftConv1DPlan& planOf(const std::shared_ptr<Convolution>& kernel) {
    return dynamic_cast<FftConv1DCommon&>(*kernel).plan();
}

// A transform of length N rounds each spectrum value within about
// log2(N) eps of the block's energy: per output, the sum over input channels
// of |w|_2 sqrt(N) max|x|, on top of the direct bound.
void expectNear(const ConvGeometry& g, const ConvData& d, const Reference& ref, const std::vector<float>& got,
                int n, const std::string& what) {
    ASSERT_EQ(ref.value.size(), got.size());
    const unsigned L = g.out_sizes()[0], Li = g.in_sizes[0], K = g.kernel[0], I = g.in_per_group;
    // One bound for each image and output channel, at index b * out_channels + o. The outputs are
    // stored row by row, so idx / L below finds the same entry.
    std::vector<double> channel_bound(g.out_channels() * size_t(g.batch), 0.0);
    for (unsigned b = 0; b < g.batch; ++b)
        for (unsigned o = 0; o < g.out_channels(); ++o)
            for (unsigned i = 0; i < I; ++i) {
                double w2 = 0.0, xmax = 0.0;
                // Weights lie as output channel, input channel, tap, so (o * I + i) * K is the
                // start of one filter row; w2 sums the squares of that row.
                for (unsigned k = 0; k < K; ++k) w2 += double(d.weight[(size_t(o) * I + i) * K + k]) * d.weight[(size_t(o) * I + i) * K + k];
                for (unsigned x = 0; x < Li; ++x) xmax = std::max(xmax, std::fabs(double(d.input[(size_t(b) * I + i) * Li + x])));
                channel_bound[size_t(b) * g.out_channels() + o] += std::sqrt(w2) * std::sqrt(double(n)) * xmax;
            }
    const double eps = std::numeric_limits<float>::epsilon();
    int reported = 0;
    // Stops after five reports, so a wholly wrong result doesn't flood the log.
    for (size_t idx = 0; idx < got.size() && reported < 5; ++idx) {
        // The direct convolution's bound covers ordinary summation, and the second term adds the
        // transform's rounding. For n 256 that term is 16 eps times the channel bound.
        const double bound = errorBound(g, ref.magnitude[idx]) + 2.0 * std::log2(double(n)) * eps * channel_bound[idx / L];
        const double err = std::fabs(double(got[idx]) - ref.value[idx]);
        // Written as a negation so that a NaN result, for which every comparison is false, counts
        // as a failure. The tests that fill fresh memory with NaN rely on this.
        if (!(err <= bound)) {
            ADD_FAILURE() << what << " " << g.name << ": output " << idx << " is " << got[idx] << ", expected "
                          << ref.value[idx] << " (bound " << bound << ")";
            ++reported;
        }
    }
}

std::vector<ConvGeometry> cases() {
    std::vector<ConvGeometry> c;
    // Kernel lengths with the pads of the list: none, one leading, all
    // leading, all trailing, centred.
    for (unsigned k : {8u, 9u, 33u, 255u}) {
        const unsigned len = k == 255 ? 700 : 300;
        const std::string K = "k" + std::to_string(k);
        c.push_back(conv1d(K + "_pads_0_0", 1, 3, 5, len, k, 0, 0));
        c.push_back(conv1d(K + "_pads_1_0", 1, 2, 4, len, k, 1, 0));
        c.push_back(conv1d(K + "_pads_all_lead", 1, 2, 3, len, k, k - 1, 0));
        c.push_back(conv1d(K + "_pads_all_trail", 1, 2, 3, len, k, 0, k - 1));
        // The two pads sum to k - 1 for odd and even kernels alike, so the output is as long as
        // the input: k 8 gives 3 and 4, k 9 gives 4 and 4.
        c.push_back(conv1d(K + "_pads_centred", 1, 3, 2, len, k, (k - 1) / 2, k / 2));
    }
    // Input channels 1 to 5 with one and two outputs in the last pair.
    for (unsigned in = 1; in <= 5; ++in) {
        // Three outputs leave a single one after the first pair, four make two full pairs; the
        // input count varies against both.
        c.push_back(conv1d("in" + std::to_string(in) + "_out3", 1, in, 3, 150, 17, 8, 8));
        c.push_back(conv1d("in" + std::to_string(in) + "_out4", 1, in, 4, 150, 17, 8, 8));
    }
    // One chunk, a partial second chunk of one channel, of 72 channels.
    c.push_back(conv1d("in128", 1, 128, 3, 200, 12, 5, 6));
    c.push_back(conv1d("in129", 1, 129, 3, 200, 12, 5, 6));
    c.push_back(conv1d("in200_blocks", 1, 200, 4, 400, 12, 5, 6));
    // Short inputs give N 16 and 32.
    c.push_back(conv1d("n16", 1, 3, 3, 5, 8, 4, 3));
    c.push_back(conv1d("n32", 1, 3, 3, 20, 8, 0, 7));
    // The worked plan, a long signal of many blocks, a pad above L_in - 1.
    c.push_back(conv1d("l513_k33", 1, 2, 3, 513, 33, 16, 16));
    // Together with the 513 case this holds kernel and pads fixed, so only the number of blocks
    // grows.
    c.push_back(conv1d("l16000_many_blocks", 1, 2, 3, 16000, 33, 16, 16));
    c.push_back(conv1d("pad_above_length", 1, 2, 3, 5, 9, 8, 0));
    c.push_back(conv1d("no_bias", 1, 3, 5, 300, 20, 10, 9, false));
    // Runs cross images and blocks.
    c.push_back(conv1d("batch3", 3, 3, 5, 500, 15, 7, 7));
    return c;
}

// Fresh blocks hold NaN: a scratch or spectrum float read before it is
// written would show.
using FftConv1DMember = NanFilledMemberTest<Harness::CaseParam>;

// Each thread count gets a new instance and a new kernel. The single-thread result becomes the
// reference for the bits, while every result is also checked against the direct convolution, so a
// shared error can't pass as agreement.
TEST_P(FftConv1DMember, MatchesDirectConvolutionWithTheSameBitsForPoolsOf1_3And8) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<1>(GetParam());
    ConvData d(g, 29, false);
    const Reference ref = directConvolution(g, d);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        auto instance = instanceWithThreads(threads);
        auto kernel = make(m, instance, g);
        const std::vector<float> got = run(kernel, instance, g, d);
        expectNear(g, d, ref, got, planOf(kernel).n, m.name);
        if (first.empty()) {
            first = got;
        } else {
            // memcmp is stricter than comparing floats: the order in which partial sums are added
            // must not depend on how the work is split, since float addition is not associative.
            EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)))
                << m.name << " " << g.name << " with " << threads << " threads";
        }
    }
}

// The first parameter is an index over the whole member list, so a member the processor can't run
// shows up as a skipped test instead of vanishing from the list.
INSTANTIATE_TEST_SUITE_P(Cases, FftConv1DMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         Harness::caseName);

TEST(FftConv1DMembers, CreatorsMakeTheirMemberAndTheFactoryTheBestOne) {
    auto instance = instanceWithThreads(1);
    // On the machines this test runs on, the NEON creator must return an empty pointer.
    EXPECT_FALSE(create_fft_conv1d_neon(instance, 9, 4, 2, 3));
    auto best = FftConv1D::create(instance, 9, 4, 2, 3);
    ASSERT_TRUE(best);
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // The expected choice goes from the widest set down, and the AVX2 member is tied to the fma
    // flag.
    const Member& expected = cpu.avx512 ? kMembers[0] : cpu.fma ? kMembers[1] : cpu.sse2 ? kMembers[2] : kNosimd;
    // typeid of the dereferenced pointers compares the dynamic types, which shows which member the
    // factory chose without computing anything.
    EXPECT_EQ(typeid(*expected.create(instance, 9, 4, 2, 3)), typeid(*best));
}

TEST(FftConv1DAvailable, OneAxisStrideDilationAndGroupOneAndEnoughTaps) {
    struct Case {
        const char* label;
        unsigned nd, kernel, stride, dilation, group, in_per_group;
        bool available;
    };
    // The rows pin two limits. The kernel needs more than 32 taps, since 32 is refused even with
    // 256 channels, and taps times channels must reach 2048: 33 * 64 = 2112 passes, 33 * 62 = 2046
    // does not. In the last row 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits, so the
    // product has to be formed in a wider type.
    const std::vector<Case> cases = {
        {"k33 in64", 1, 33, 1, 1, 1, 64, true},      {"k2048 in1", 1, 2048, 1, 1, 1, 1, true},
        {"k513 in4", 1, 513, 1, 1, 1, 4, true},      {"k33 in62", 1, 33, 1, 1, 1, 62, false},
        {"k32 in256", 1, 32, 1, 1, 1, 256, false},   {"k2047 in1", 1, 2047, 1, 1, 1, 1, false},
        {"stride 2", 1, 33, 2, 1, 1, 64, false},     {"dilation 2", 1, 33, 1, 2, 1, 64, false},
        {"group 2", 1, 33, 1, 1, 2, 64, false},      {"two axes", 2, 33, 1, 1, 1, 64, false},
        {"taps past 32 bits", 1, 65536, 1, 1, 1, 65536, true},
    };
    for (const Case& c : cases) {
        // Both entries are filled so that the two-axis row has valid values to read; its refusal
        // then comes from the axis count alone.
        const unsigned kernel[2] = {c.kernel, c.kernel}, strides[2] = {c.stride, c.stride},
                       dilations[2] = {c.dilation, c.dilation};
        EXPECT_EQ(c.available, FftConv1D::available(c.nd, kernel, strides, dilations, c.group, c.in_per_group))
            << c.label;
    }
}

// ---- the plan ----

TEST(FftConv1DPlan, WorkedPlanAndItsBlockTable) {
    auto instance = instanceWithThreads(1);
    const ConvGeometry g = conv1d("l513", 1, 1, 1, 513, 33, 16, 16);
    auto kernel = make(kNosimd, instance, g);
    // The plan and block table are read only after a run, because the creator was never told the
    // input length.
    run(kernel, instance, g, ConvData(g, 3, false));
    const auto& k = dynamic_cast<FftConv1DCommon&>(*kernel);
    EXPECT_EQ(33, k.plan().kernel);
    EXPECT_EQ(16, k.plan().m0);
    EXPECT_EQ(256, k.plan().n);
    EXPECT_EQ(192, k.step());
    ASSERT_EQ(3, k.plan().blocks);
    // Three blocks of five entries: input start, input count, output start, output count, and the
    // position in the block where the valid outputs begin. Input starts advance by the step of 192
    // while 224 floats are read, so neighbours overlap by 32, the kernel length minus 1. The
    // output counts 208 + 192 + 113 make up all 513 outputs, and the last block reads only the 129
    // floats left after 384.
    const std::vector<int> table(k.block_table(), k.block_table() + 15);
    EXPECT_EQ((std::vector<int>{0, 224, 0, 208, 16, 192, 224, 208, 192, 32, 384, 129, 400, 113, 32}), table);
}

TEST(FftConv1DPlan, ShortInputOneBlockAndPadAboveTheLength) {
    auto instance = instanceWithThreads(1);
    {
        const ConvGeometry g = conv1d("l40", 1, 1, 1, 40, 9, 0, 0);
        auto kernel = make(kNosimd, instance, g);
        run(kernel, instance, g, ConvData(g, 3, false));
        EXPECT_EQ(64, planOf(kernel).n);
        EXPECT_EQ(1, planOf(kernel).blocks);
        // With no leading pad the first output needs all nine taps inside the input, so the
        // block's first usable position is 9 - 1 = 8.
        EXPECT_EQ(8, dynamic_cast<FftConv1DCommon&>(*kernel).block_table()[4]);
    }
    {
        // L_in 5, pad 8: taps 0 to 3 never meet the input.
        const ConvGeometry g = conv1d("pad8", 1, 1, 1, 5, 9, 8, 0);
        auto kernel = make(kNosimd, instance, g);
        run(kernel, instance, g, ConvData(g, 3, false));
        // Tap k of output o meets input o + k - 8. The last output, 4, first reaches index 0 with
        // tap 4, so only taps 4 to 8 contribute and five of the nine remain.
        EXPECT_EQ(5, planOf(kernel).kernel);
        EXPECT_EQ(4, planOf(kernel).m0);
    }
}

// L_in 1000 -> 1001 -> 1000 on one kernel object: the plan follows the
// length and every result stays right.
TEST(FftConv1DPlan, NewLengthRebuildsThePlan) {
    // Switched on before the kernel exists so that its own buffers start as NaN too. The setting
    // is global, hence the reset at the end of the test.
    alloc_hook::fill_nan(true);
    auto instance = instanceWithThreads(3);
    auto kernel = make(kNosimd, instance, conv1d("l1000", 1, 2, 3, 1000, 130, 64, 65));
    const ConvGeometry g0 = conv1d("l1000", 1, 2, 3, 1000, 130, 64, 65);
    const ConvData d0(g0, 5, false);
    // The weights are loaded once, for the first length only; the computes below must work from
    // them when the plan is rebuilt.
    load(*kernel, instance, g0, d0);
    for (unsigned len : {1000u, 1001u, 1000u}) {
        const ConvGeometry g = conv1d("l" + std::to_string(len), 1, 2, 3, len, 130, 64, 65);
        ConvData d(g, 6, false);
        // The kernel still holds the weights and bias of d0, so the fresh data takes them over;
        // otherwise the direct reference would describe another filter.
        d.weight = d0.weight;
        d.bias = d0.bias;
        const std::vector<float> got = compute(*kernel, instance, g, d);
        expectNear(g, d, directConvolution(g, d), got, planOf(kernel).n, "nosimd");
    }
    alloc_hook::reset();
}

// ---- activations ----

// ReLU after the last of two chunks, not after each: a chunk's negative
// partial sum must survive.
TEST(FftConv1DActivation, ReluOnceAfterTheLastChunk) {
    // 200 input channels split into chunks of 128 and 72. If a sample's first chunk sums to -3 and
    // the second adds 5, one ReLU at the end gives 2, while a ReLU after each chunk would give 5.
    const ConvGeometry g = conv1d("relu", 2, 200, 3, 300, 16, 8, 7);
    ConvData d(g, 61, false);
    const Reference ref = directConvolution(g, d, true);
    const bool avx2 = Util::CPUInfo::getInstance().fma;
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int threads : {1, 3}) {
            auto instance = instanceWithThreads(threads);
            auto kernel = make(m, instance, g);
            // The activation is chosen by the processor and not by the member, so the SSE2 and
            // portable members also run with the AVX2 ReLU where fma is present. It has to be set
            // before the compute that fuses it.
            kernel->set_activation(avx2 ? create_relu_avx2() : create_relu_nosimd());
            const std::vector<float> got = run(kernel, instance, g, d);
            expectNear(g, d, ref, got, planOf(kernel).n, m.name);
        }
    }
}

TEST(FftConv1DActivation, PReluIsRefusedAndTheOutputLeftAlone) {
    const ConvGeometry g = conv1d("prelu", 1, 2, 3, 50, 9, 4, 4);
    ConvData d(g, 7, false);
    auto instance = instanceWithThreads(1);
    // One slope for each output element: three channels of 50, as 50 + 8 - 9 + 1 = 50.
    std::vector<float> slope(size_t(3) * 50, 0.5f);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        load(*kernel, instance, g, d);
        // Setting the activation lies outside the try block, so it must succeed; the refusal is
        // expected from compute.
        kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {3, 50})));
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        // A known fill makes any write visible: compute has to refuse before it touches the
        // output, and the loop at the end checks every element for 7.
        out.fill(7.0f);
        try {
            kernel->compute(out, in);
            ADD_FAILURE() << m.name << ": PRelu accepted";
        } catch (const Util::Exceptions::TovraUnsupportLayer& e) {
            // Both the exact text and the error code are pinned, so rewording the message breaks
            // this test.
            EXPECT_STREQ("fft_conv1d isn't support PRelu fusion", e.what()) << m.name;
            EXPECT_EQ(-9, e.errorCode());
        }
        for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(7.0f, out.data.get()[i]) << m.name;
    }
}

// ---- memory edges ----

// Output rows of L < V, V, V + 1 and 2V - 1 floats for 4, 8 and 16 lanes, in
// several jobs, with one and many blocks: the tensors end at or start after
// an inaccessible page and nothing around them changes.
TEST(FftConv1DSafety, RowsStayInsideTheirTensors) {
    // Members the processor can't run are collected, not skipped at once, because GTEST_SKIP
    // returns from the test and would drop the members after them.
    std::string skipped;
    for (const Member& m : kMembers) {
        if (!m.usable()) {
            skipped += std::string(" ") + m.name;
            continue;
        }
        for (unsigned len : {3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 600u}) {
            for (int placement = 0; placement < 2; ++placement) {
                const ConvGeometry g = conv1d("rows", 2, 3, 5, len + 8, 9, 4, 4);
                ConvData d(g, 9, false);
                const Reference ref = directConvolution(g, d);
                auto instance = instanceWithThreads(3);
                auto kernel = make(m, instance, g);
                load(*kernel, instance, g, d);
                // Returns the computed values together with flags for the memory around both
                // tensors, so a correct result with a stray write still fails below.
                const GuardedOutput got = computeAgainstGuardPages(*kernel, instance, g, d.input, placement);
                expectNear(g, d, ref, got.value, planOf(kernel).n, m.name);
                ASSERT_TRUE(got.output_untouched) << m.name << " length " << len;
                ASSERT_TRUE(got.input_untouched) << m.name << " length " << len;
            }
        }
    }
    // The test is reported as skipped if even one member could not run, although the usable ones
    // were checked before this point.
    if (!skipped.empty()) GTEST_SKIP() << "members not run:" << skipped;
}

// ---- failed allocations ----

// A failure while the plan is made, or while the split takes its scratch,
// leaves nothing half-made: the next compute with the same shapes is right.
TEST(FftConv1DFailure, FailedPlanOrSplitThenTheSameShapesComputeRight) {
    // Both geometries share kernel, channels and pads, so the loaded weights fit both; the longer
    // input and second image force the kernel to plan anew.
    const ConvGeometry first = conv1d("first", 1, 2, 3, 1000, 40, 20, 19);
    const ConvGeometry second = conv1d("second", 2, 2, 3, 3000, 40, 20, 19);
    // Selects which allocation after the reset throws: the first or the second.
    for (int fail : {1, 2}) {
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            auto instance = instanceWithThreads(3);
            auto kernel = make(m, instance, first);
            ConvData d1(first, 11, false), d2(second, 12, false);
            d2.weight = d1.weight;
            d2.bias = d1.bias;
            load(*kernel, instance, first, d1);
            // A successful compute comes first so that the failure strikes a kernel that already
            // holds a plan for another length, not an empty one.
            compute(*kernel, instance, first, d1);
            // Cleared before arming, so that the allocations of the setup above don't count
            // towards the one that fails.
            alloc_hook::reset();
            alloc_hook::fail_nth(fail);
            EXPECT_THROW(compute(*kernel, instance, second, d2), std::bad_alloc) << m.name << " failure " << fail;
            alloc_hook::reset();
            // The retry uses the shapes that just failed. A kernel that had recorded the new
            // length before its plan was complete would take the plan as current here and compute
            // from unfinished state.
            const std::vector<float> got = compute(*kernel, instance, second, d2);
            expectNear(second, d2, directConvolution(second, d2), got, planOf(kernel).n, m.name);
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
