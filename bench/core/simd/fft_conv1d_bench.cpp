// GFLOPS (2 x MACs of the direct convolution / time) of the FFT 1-D
// convolution members at 1 and 8 threads on a signal of 16000 samples, 64
// output channels, 1 to 256 input channels and kernels of 8 to 513 taps with
// length-keeping pads, next to the Im2ColND members and im2col + the built-in
// SGEMM on the same convolution; the real transform alone per length, and the
// cost of a plan rebuild (lengths alternating between two transform lengths).
// Every figure is labelled with the member that ran; a member the processor
// lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/blas/simd_blas_module.h"
#include "core/simd/fft_conv1d.h"
#include "core/simd/fft_conv1d_logic.h"
#include "core/simd/im2col.h"
#include "core/simd/real_fft.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace tovra {
namespace {

using namespace core::simd;
using namespace core::simd::ConvolutionCore;

// Times one length-keeping 1-D convolution along several routes and reports each in the operations
// of the direct form, so the figures compare across routes. A convolution benchmark takes the
// cached instance for its thread count, fills a Data with seeded values, builds its kernel and
// times the computation alone. Member is the index that ties names, processor checks and creators
// together. registerAll turns the grid of channels, kernels, members and thread counts into named
// benchmarks, and has to run before the library is told to run them.
constexpr unsigned kLength = 16000, kOut = 64;

// Instances are made on first use and kept, so benchmarks of one thread count share a pool.
// threads indexes 33 slots, so it must be 0 to 32; the first use takes no lock and expects one
// calling thread.
std::shared_ptr<TovraInstance> instanceOf(int threads) {
    static std::shared_ptr<TovraInstance> instances[33];
    if (!instances[threads]) {
        instances[threads] = TovraInstance::create();
        instances[threads]->getThreadPool().lock()->setThreadNum(threads);
    }
    return instances[threads];
}

struct Data {
    unsigned in_channels, kernel, length;
    Tensor weight, bias, in, out;
    Data(unsigned in_channels, unsigned kernel, unsigned length, const std::shared_ptr<TovraInstance>& instance)
        : in_channels(in_channels),
          kernel(kernel),
          length(length),
          weight(TensorUtil::Shape({kOut, in_channels, kernel}), instance),
          bias(TensorUtil::Shape({1, kOut, 1}), instance),
          in(TensorUtil::Shape({1, in_channels, length}), instance),
          out(TensorUtil::Shape({1, kOut, length}), instance) {
        // The fixed seed gives equal shapes equal values, so the routes work on the same numbers.
        // out is not filled, as it is only written to.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (Tensor* t : {&weight, &bias, &in})
            for (unsigned i = 0; i < t->shape.len(); ++i) (*t)[i] = d(rng);
    }
    // The two pads add up to kernel - 1, which keeps the output as long as the input: 3 + 4 for 8
    // taps, 16 + 16 for 33.
    unsigned pad_begin() const { return (kernel - 1) / 2; }
    unsigned pad_end() const { return kernel / 2; }
    // 2.0 comes first so that the product is taken in double: 64 * 16000 * 256 * 513 is about
    // 1.3e11, past 32 bits.
    double flops() const { return 2.0 * kOut * length * in_channels * kernel; }
};

// The order is shared with kMemberNames and the creators arrays of BM_Fft and BM_Im2colNd; a
// change here has to be made in all of them.
enum Member { kAvx512, kAvx2, kSse2, kNosimd };
const char* kMemberNames[] = {"avx512", "avx2", "sse2", "nosimd"};

bool usable(Member m) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    // The avx2 member is chosen by the fma flag, and nosimd runs on every processor.
    return m == kAvx512 ? cpu.avx512 : m == kAvx2 ? cpu.fma : m == kSse2 ? cpu.sse2 : true;
}

void setFlops(benchmark::State& state, const Data& d) {
    state.counters["GFLOPS"] = benchmark::Counter(d.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Fft(benchmark::State& state, Member m, unsigned in_channels, unsigned kernel, int threads) {
    // Has to return before a kernel is made, as the processor may not know the member's
    // instructions.
    if (!usable(m)) {
        state.SkipWithError((std::string(kMemberNames[m]) + " skipped: not usable on this processor").c_str());
        return;
    }
    auto instance = instanceOf(threads);
    Data d(in_channels, kernel, kLength, instance);
    decltype(&create_fft_conv1d_nosimd) creators[] = {create_fft_conv1d_avx512, create_fft_conv1d_avx2,
                                                      create_fft_conv1d_sse2, create_fft_conv1d_nosimd};
    auto k = creators[m](instance, kernel, d.pad_begin(), kOut, in_channels);
    k->set_weight(d.weight);
    k->set_bias(d.bias);
    // Builds the plan for this length outside the timed loop, which then runs on a plan already
    // made.
    k->compute(d.out, d.in);
    for (auto _ : state) {
        k->compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
    setFlops(state, d);
    const auto& plan = dynamic_cast<FftConv1DCommon&>(*k).plan();
    state.counters["N"] = plan.n;
    state.counters["blocks"] = plan.blocks;
    state.SetLabel(std::string("fft_") + kMemberNames[m]);
}

void BM_Im2colNd(benchmark::State& state, Member m, unsigned in_channels, unsigned kernel, int threads) {
    if (!usable(m)) {
        state.SkipWithError((std::string(kMemberNames[m]) + " skipped: not usable on this processor").c_str());
        return;
    }
    auto instance = instanceOf(threads);
    Data d(in_channels, kernel, kLength, instance);
    decltype(&create_im2col_nd_nosimd) creators[] = {create_im2col_nd_avx512, create_im2col_nd_avx2,
                                                     create_im2col_nd_sse2, create_im2col_nd_nosimd};
    const unsigned k1[1] = {kernel}, one[1] = {1}, pads[1] = {d.pad_begin()};
    auto k = creators[m](instance, 1, k1, one, pads, one, 1, kOut, in_channels);
    k->set_weight(d.weight);
    k->set_bias(d.bias);
    for (auto _ : state) {
        k->compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
    setFlops(state, d);
    state.SetLabel(std::string("im2col_nd_") + kMemberNames[m]);
}

// The column matrix by the tensor library's N-D im2col, one built-in SGEMM,
// then the bias.
void BM_Im2colSgemm(benchmark::State& state, unsigned in_channels, unsigned kernel, int threads) {
    auto instance = instanceOf(threads);
    Data d(in_channels, kernel, kLength, instance);
    const unsigned k1[1] = {kernel}, one[1] = {1}, pb[1] = {d.pad_begin()}, pe[1] = {d.pad_end()};
    // Each of the 16000 output positions gets a row of K values, one per weight of an output
    // channel. With 256 channels and 513 taps K is 131328 and the matrix holds 2,101,248,000
    // floats, about 8.4 GB.
    const unsigned K = in_channels * kernel;
    Tensor matrix(TensorUtil::Shape({kLength, K}), instance);
    blas::SimdBlasModule module(instance->getThreadPool());
    module.setSingleThread(threads == 1);
    for (auto _ : state) {
        TensorMath::im2colND(matrix, d.in, 1, k1, one, one, pb, pe, 0, -1);
        float* out = d.out.data.get();
        // Weights (64 x K) times the transposed matrix (K x 16000) give the output rows directly.
        // The 0.0f factor makes the product overwrite out, so the bias added in the previous
        // iteration does not pile up.
        module.sgemm(false, true, kOut, kLength, K, 1.0f, d.weight.data.get(), K, matrix.data.get(), K, 0.0f, out,
                     kLength);
        for (unsigned c = 0; c < kOut; ++c) {
            const float b = d.bias[c];
            float* row = out + size_t(c) * kLength;
            for (unsigned p = 0; p < kLength; ++p) row[p] += b;
        }
        benchmark::ClobberMemory();
    }
    setFlops(state, d);
    state.SetLabel("im2col+sgemm");
}

// One forward and one inverse transform of length N.
void BM_RealFft(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<float> table(size_t(n), 0.0f), data(size_t(n), 0.5f);
    std::vector<int> work(size_t(real_fft_work_length(n)), 0);
    for (auto _ : state) {
        // Both directions work on the same data buffer and share one work area and table.
        real_fft(n, 1, data.data(), work.data(), table.data());
        real_fft(n, -1, data.data(), work.data(), table.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetLabel("forward+inverse");
}

// Computes alternating between the bench length and 60 samples (another
// transform length), so every compute builds a new plan; against the two
// lengths computed without rebuilding, the difference is two plan builds.
void BM_FftPlanRebuild(benchmark::State& state, unsigned in_channels, unsigned kernel, bool alternate) {
    auto instance = instanceOf(1);
    // Only the input and output of s are used; both kernels load the weights and bias of d.
    Data d(in_channels, kernel, kLength, instance), s(in_channels, kernel, 60, instance);
    auto k = FftConv1D::create(instance, kernel, d.pad_begin(), kOut, in_channels);
    auto k2 = FftConv1D::create(instance, kernel, d.pad_begin(), kOut, in_channels);
    for (auto* x : {&k, &k2}) {
        (*x)->set_weight(d.weight);
        (*x)->set_bias(d.bias);
    }
    // Alternating sends both lengths through k; otherwise k sees just 16000 samples and k2 just
    // 60, so each keeps its plan. Either way an iteration does two computes.
    for (auto _ : state) {
        k->compute(d.out, d.in);
        (alternate ? k : k2)->compute(s.out, s.in);
        benchmark::ClobberMemory();
    }
    state.SetLabel(alternate ? "rebuild_each_compute" : "plans_kept");
}

void registerAll() {
    // 2 thread counts, 5 channel counts and 8 kernels give 80 shapes with 9 benchmarks each, named
    // like fft_avx2/in16_k33/threads:8. Real time is used because the pool's threads do work that
    // the calling thread's CPU time would miss.
    for (int threads : {1, 8})
        for (unsigned in : {1u, 4u, 16u, 64u, 256u})
            for (unsigned kernel : {8u, 16u, 24u, 33u, 65u, 129u, 255u, 513u}) {
                const std::string tail = "/in" + std::to_string(in) + "_k" + std::to_string(kernel) + "/threads:" +
                                         std::to_string(threads);
                for (Member m : {kAvx512, kAvx2, kSse2, kNosimd}) {
                    benchmark::RegisterBenchmark((std::string("fft_") + kMemberNames[m] + tail).c_str(), BM_Fft, m,
                                                 in, kernel, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                    benchmark::RegisterBenchmark((std::string("im2col_nd_") + kMemberNames[m] + tail).c_str(),
                                                 BM_Im2colNd, m, in, kernel, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
                benchmark::RegisterBenchmark((std::string("im2col_sgemm") + tail).c_str(), BM_Im2colSgemm, in, kernel,
                                             threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    // Doubling from 64 to 4096 gives seven lengths, all powers of two.
    benchmark::RegisterBenchmark("real_fft", BM_RealFft)->RangeMultiplier(2)->Range(64, 4096);
    for (bool alternate : {false, true})
        benchmark::RegisterBenchmark(
            (std::string("fft_plan_") + (alternate ? "rebuilt" : "kept") + "/in16_k33").c_str(), BM_FftPlanRebuild,
            16u, 33u, alternate)
            ->Unit(benchmark::kMicrosecond);
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
    // Registration comes before the run, which looks only through the names already registered,
    // with the filter that Initialize reads from the command line.
    tovra::registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
