// Pooling kernels per family and instruction set (each made by its creator; a
// set this processor lacks is skipped), on 1 and 8 pool threads, next to a
// plain single-threaded float loop over the same windows and to memcpy of the
// same bytes (input plus output) over the same pool. Outputs/s, GB/s of input
// plus output, and the first compute (plan included) apart from the steady
// state. pooling_torch.py prints torch's figures for the same cases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache_state.h"
#include "core/simd/pooling_internal.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace {

namespace simd = tovra::core::simd;
using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;

// AVX-512 has a member of the two-dimensional pack-8 family only; elsewhere
// it runs the AVX2 one.
enum Isa { kAvx2, kSse2, kPlain, kAvx512 };
const char* isaName(int isa) {
    return isa == kAvx512 ? "avx512" : isa == kAvx2 ? "avx2" : isa == kSse2 ? "sse2" : "nosimd";
}
bool runs(int isa) {
    const auto& cpu = tovra::Util::CPUInfo::getInstance();
    return isa == kAvx512 ? cpu.avx512 && cpu.avx2 : isa == kAvx2 ? cpu.avx2 : isa == kSse2 ? cpu.sse2 : true;
}

struct PoolCase {
    const char* name;
    bool two_d;
    simd::Pooling::Mode mode;
    unsigned c, h, w;  // input planes of N = 1; h is 1 in 1-D
    unsigned k, s, p;  // square window, stride and pads at both ends
};

const PoolCase kCases[] = {
    {"3x3/s2 p1 max [1,64,112,112]", true, simd::Pooling::MAX, 64, 112, 112, 3, 2, 1},
    {"3x3/s2 p1 avg [1,64,112,112]", true, simd::Pooling::AVE, 64, 112, 112, 3, 2, 1},
    {"2x2/s2 max [1,64,112,112]", true, simd::Pooling::MAX, 64, 112, 112, 2, 2, 0},
    {"3x3/s1 p1 max [1,256,56,56]", true, simd::Pooling::MAX, 256, 56, 56, 3, 1, 1},
    {"global avg [1,2048,7,7]", true, simd::Pooling::AVE, 2048, 7, 7, 7, 1, 0},
    {"1-D k3/s1 avg [1,256,4096]", false, simd::Pooling::AVE, 256, 1, 4096, 3, 1, 0},
    {"1-D k5/s1 avg [1,256,4096]", false, simd::Pooling::AVE, 256, 1, 4096, 5, 1, 0},
    // SqueezeNet 1.1's, Inception v3's and the 1-D audio net's.
    {"3x3/s2 max [1,64,111,111]", true, simd::Pooling::MAX, 64, 111, 111, 3, 2, 0},
    {"3x3/s2 max [1,128,55,55]", true, simd::Pooling::MAX, 128, 55, 55, 3, 2, 0},
    {"3x3/s1 p1 avg [1,192,35,35]", true, simd::Pooling::AVE, 192, 35, 35, 3, 1, 1},
    {"3x3/s1 p1 avg [1,768,17,17]", true, simd::Pooling::AVE, 768, 17, 17, 3, 1, 1},
    {"1-D k4/s4 max [1,128,4001]", false, simd::Pooling::MAX, 128, 1, 4001, 4, 4, 0},
    // SqueezeNet 1.1's third max pool, DenseNet-121's last transition pool and
    // Inception v3's last average pools.
    {"3x3/s2 max [1,256,27,27]", true, simd::Pooling::MAX, 256, 27, 27, 3, 2, 0},
    {"2x2/s2 avg [1,512,14,14]", true, simd::Pooling::AVE, 512, 14, 14, 2, 2, 0},
    {"3x3/s1 p1 avg [1,2048,8,8]", true, simd::Pooling::AVE, 2048, 8, 8, 3, 1, 1},
    // DenseNet-121's first two transition pools.
    {"2x2/s2 avg [1,128,56,56]", true, simd::Pooling::AVE, 128, 56, 56, 2, 2, 0},
    {"2x2/s2 avg [1,256,28,28]", true, simd::Pooling::AVE, 256, 28, 28, 2, 2, 0},
};

unsigned outExtent(unsigned in, unsigned k, unsigned s, unsigned p) { return (in + 2 * p - k) / s + 1; }

struct Tensors {
    Tensors(const PoolCase& pc, const std::shared_ptr<TovraInstance>& inst)
        : oh(pc.two_d ? outExtent(pc.h, pc.k, pc.s, pc.p) : 1),
          ow(outExtent(pc.w, pc.k, pc.s, pc.p)),
          x(pc.two_d ? Shape(1, pc.c, pc.h, pc.w) : Shape(1, pc.c, pc.w), inst),
          y(pc.two_d ? Shape(1, pc.c, oh, ow) : Shape(1, pc.c, ow), inst) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-4.0f, 4.0f);
        for (unsigned i = 0; i < x.shape.len(); ++i) x.data.get()[i] = d(rng);
    }
    int64_t bytes() const { return int64_t(x.shape.len() + y.shape.len()) * 4; }
    unsigned oh, ow;
    Tensor x, y;
};

std::shared_ptr<simd::Pooling> makeKernel(const PoolCase& pc, int isa, const std::shared_ptr<TovraInstance>& inst) {
    namespace P1 = simd::PoolingInternal1D;
    namespace P2 = simd::PoolingInternal2D;
    const unsigned pads[2] = {pc.p, pc.p};
    if (!pc.two_d) {
        const bool large = P1::Large::available(pc.k);
        auto make = large ? (isa == kAvx2 || isa == kAvx512 ? P1::create_large_avx2
                             : isa == kSse2 ? P1::create_large_sse2
                                            : P1::create_large_nosimd)
                          : (isa == kAvx2 || isa == kAvx512 ? P1::create_pack8_avx2
                             : isa == kSse2 ? P1::create_pack8_sse2
                                            : P1::create_pack8_nosimd);
        return make(inst, pc.mode, false, pc.k, pc.s, pads);
    }
    const unsigned k = pc.k, s = pc.s;
    const bool large = P2::Large::available(k, k);
    auto make = large ? (isa == kAvx2 || isa == kAvx512 ? P2::create_large_avx2
                         : isa == kSse2 ? P2::create_large_sse2
                                        : P2::create_large_nosimd)
                      : (isa == kAvx512 ? P2::create_pack8_avx512
                         : isa == kAvx2 ? P2::create_pack8_avx2
                         : isa == kSse2 ? P2::create_pack8_sse2
                                        : P2::create_pack8_nosimd);
    return make(inst, pc.mode, false, k, k, s, s, pads, pads);
}

std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

void report(benchmark::State& state, const Tensors& t, const std::string& label) {
    state.SetItemsProcessed(state.iterations() * int64_t(t.y.shape.len()));
    state.SetBytesProcessed(state.iterations() * t.bytes());
    state.SetLabel(label);
}

// Steady state: one kernel, planned before timing.
void BM_pool(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    const int isa = int(state.range(1));
    const int threads = int(state.range(2));
    if (!runs(isa)) {
        state.SkipWithError((std::string(isaName(isa)) + " not available: skipped").c_str());
        return;
    }
    auto inst = instanceWith(threads);
    Tensors t(pc, inst);
    auto kernel = makeKernel(pc, isa, inst);
    kernel->compute(t.y, t.x);
    for (auto _ : state) {
        kernel->compute(t.y, t.x);
        benchmark::ClobberMemory();
    }
    report(state, t, std::string(pc.name) + " " + isaName(isa));
}

// First compute of a fresh kernel: the plan and one run.
void BM_pool_first(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    const int isa = int(state.range(1));
    const int threads = int(state.range(2));
    if (!runs(isa)) {
        state.SkipWithError((std::string(isaName(isa)) + " not available: skipped").c_str());
        return;
    }
    auto inst = instanceWith(threads);
    Tensors t(pc, inst);
    for (auto _ : state) {
        auto kernel = makeKernel(pc, isa, inst);
        kernel->compute(t.y, t.x);
        benchmark::ClobberMemory();
    }
    report(state, t, std::string(pc.name) + " " + isaName(isa) + " first compute");
}

// The plain reference: one thread, one window at a time, clipped by arithmetic.
void BM_pool_plain_loop(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    auto inst = instanceWith(1);
    Tensors t(pc, inst);
    const int H = pc.two_d ? int(pc.h) : 1, W = int(pc.w), K = int(pc.k), S = int(pc.s), P = int(pc.p);
    const int KH = pc.two_d ? K : 1, SH = pc.two_d ? S : 1, PH = pc.two_d ? P : 0;
    const int OH = int(t.oh), OW = int(t.ow);
    const bool max = pc.mode == simd::Pooling::MAX;
    for (auto _ : state) {
        for (unsigned c = 0; c < pc.c; ++c) {
            const float* in = t.x.data.get() + size_t(c) * H * W;
            float* out = t.y.data.get() + size_t(c) * OH * OW;
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox) {
                    const int y0 = std::max(oy * SH - PH, 0), y1 = std::min(oy * SH - PH + KH, H);
                    const int x0 = std::max(ox * S - P, 0), x1 = std::min(ox * S - P + K, W);
                    float acc = max ? -3.4028235e38f : 0.0f;
                    for (int y = y0; y < y1; ++y)
                        for (int x = x0; x < x1; ++x) {
                            const float v = in[y * W + x];
                            acc = max ? (v > acc ? v : acc) : acc + v;
                        }
                    out[oy * OW + ox] = max ? acc : acc / float((y1 - y0) * (x1 - x0));
                }
        }
        benchmark::ClobberMemory();
    }
    report(state, t, std::string(pc.name) + " plain loop");
}

// memcpy of the case's input plus output bytes, split over the same pool.
void BM_pool_memcpy(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    const int threads = int(state.range(1));
    auto inst = instanceWith(threads);
    Tensors t(pc, inst);
    const int64_t n = t.bytes() / 4;
    std::vector<float> src(static_cast<size_t>(n), 1.0f), dst(static_cast<size_t>(n));
    auto pool = inst->getThreadPool().lock();
    for (auto _ : state) {
        pool->exec(0, int(n), 16384,
                   [&](int b, int e) { std::memcpy(dst.data() + b, src.data() + b, size_t(e - b) * 4); });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * t.bytes());
    state.SetLabel(std::string(pc.name) + " memcpy");
}

// The kernel with its input where the network leaves it (range 2: 0 in
// memory, written by streaming stores; 1 in the last-level cache; range 3 the
// instruction set) and the output cold, next to memcpy of the input's bytes from the same state into
// a cold buffer.
void BM_pool_state(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    const int threads = int(state.range(1));
    const auto where = state.range(2) == 0 ? tovra::bench::InputState::Memory : tovra::bench::InputState::LastLevel;
    const int isa = int(state.range(3));
    if (!runs(isa)) {
        state.SkipWithError((std::string(isaName(isa)) + " not available: skipped").c_str());
        return;
    }
    auto inst = instanceWith(threads);
    Tensors t(pc, inst);
    auto kernel = makeKernel(pc, isa, inst);
    kernel->compute(t.y, t.x);
    const size_t floats = t.x.shape.len();
    std::vector<float> source(t.x.data.get(), t.x.data.get() + floats);
    tovra::bench::timeInState(
        state,
        [&] {
            tovra::bench::prepareState(where, t.x.data.get(), source.data(), floats, t.y.data.get(),
                                       t.y.shape.len() * 4);
        },
        [&] { kernel->compute(t.y, t.x); });
    report(state, t, std::string(pc.name) + " " + isaName(isa) + " " + tovra::bench::stateName(where));
}

void BM_pool_state_memcpy(benchmark::State& state) {
    const PoolCase& pc = kCases[state.range(0)];
    const auto where = state.range(1) == 0 ? tovra::bench::InputState::Memory : tovra::bench::InputState::LastLevel;
    const size_t floats = size_t(pc.c) * pc.h * pc.w;
    std::vector<float> source(floats, 1.0f), in(floats, 1.0f), out(floats, 0.0f);
    tovra::bench::timeInState(
        state, [&] { tovra::bench::prepareState(where, in.data(), source.data(), floats, out.data(), floats * 4); },
        [&] { std::memcpy(out.data(), in.data(), floats * 4); });
    state.SetBytesProcessed(state.iterations() * int64_t(floats) * 4);
    state.SetLabel(std::string(pc.name) + " memcpy " + tovra::bench::stateName(where));
}

constexpr int kCaseCount = int(sizeof(kCases) / sizeof(kCases[0]));

void allCases(benchmark::internal::Benchmark* b) {
    for (int c = 0; c < kCaseCount; ++c)
        for (int isa : {kAvx512, kAvx2, kSse2, kPlain})
            for (int threads : {1, 8}) b->Args({c, isa, threads});
}

BENCHMARK(BM_pool)->Apply(allCases)->UseRealTime();
BENCHMARK(BM_pool_first)->Apply(allCases)->UseRealTime();
BENCHMARK(BM_pool_plain_loop)->DenseRange(0, kCaseCount - 1)->UseRealTime();
BENCHMARK(BM_pool_state)
    ->ArgsProduct({{0, 3, 7, 8, 9, 10, 12, 13, 15, 16}, {1, 8}, {0, 1}, {kAvx512, kAvx2}})
    ->UseManualTime();
BENCHMARK(BM_pool_state_memcpy)->ArgsProduct({{0, 3}, {0, 1}})->UseManualTime();
BENCHMARK(BM_pool_memcpy)->ArgsProduct({benchmark::CreateDenseRange(0, kCaseCount - 1, 1), {1, 8}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
