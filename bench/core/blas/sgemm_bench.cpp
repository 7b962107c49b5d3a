// GFLOPS of the built-in matrix product per instruction-set family (and with
// one operand packed beforehand, as layers with constant weights run it), next to
// OpenBLAS called directly, the BLAS back-end module (libtovra_blas, opened by
// its path and made through createBlasInstance) and the register-only FMA
// peak, for square sizes in the four transpose forms, the skinny shapes of
// convolutions and fully connected layers, and the matrix-vector product.
// The module runs on the same OpenBLAS as the direct call, so the thread
// count set for one holds for both. Run with OPENBLAS_CORETYPE and
// OPENBLAS_L2_SIZE unset so that OpenBLAS picks its own best kernel for the
// processor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "core/blas/blas_module.h"
#include "core/blas/sgemm_drivers.h"
#include "core/blas/sgemm_packed.h"
#include "core/blas/simd_blas_module.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

#ifdef TOVRA_BENCH_OPENBLAS
#include <cblas.h>
#endif

namespace tovra {
namespace bench {
double fmaPeakLoop(int64_t iterations);
double fmaPeakLoop512(int64_t iterations);
}

namespace {

struct Operands {
    std::shared_ptr<float> A, B, C;
    Operands(int64_t M, int64_t N, int64_t K) {
        A = blas::SimdBlasModule::alignAlloc(size_t(M * K));
        B = blas::SimdBlasModule::alignAlloc(size_t(K * N));
        C = blas::SimdBlasModule::alignAlloc(size_t(M * N));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int64_t i = 0; i < M * K; ++i) A.get()[i] = dist(rng);
        for (int64_t i = 0; i < K * N; ++i) B.get()[i] = dist(rng);
    }
};

std::shared_ptr<Util::ThreadPool> poolOf(int threads) {
    static std::shared_ptr<Util::ThreadPool> pools[33];
    if (!pools[threads]) {
        pools[threads] = std::make_shared<Util::ThreadPool>(false);
        pools[threads]->setThreadNum(threads);
    }
    return pools[threads];
}

void setFlops(benchmark::State& state, int64_t M, int64_t N, int64_t K) {
    state.counters["GFLOPS"] = benchmark::Counter(double(2 * M * N * K) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

enum Family { kModule, kAvx512, kFma, kSse2 };

const blas::GemmDriver kDrivers[4][4] = {
    {nullptr, nullptr, nullptr, nullptr},
    {blas::avx512_gemm_notrans, blas::avx512_gemm_nt, blas::avx512_gemm_tn, blas::avx512_gemm_tt},
    {blas::fma_gemm_notrans, blas::fma_gemm_nt, blas::fma_gemm_tn, blas::fma_gemm_tt},
    {blas::sse2_gemm_notrans, blas::sse2_gemm_nt, blas::sse2_gemm_tn, blas::sse2_gemm_tt},
};

const char* builtInIsa() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? "AVX-512" : cpu.fma ? "AVX2+FMA" : cpu.sse2 ? "SSE2" : "none";
}

// args: M, N, K, form (0 nn, 1 nt, 2 tn, 3 tt), threads
void BM_Tovra(benchmark::State& state, Family family) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const int form = int(state.range(3)), threads = int(state.range(4));
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if ((family == kAvx512 && !cpu.avx512) || (family == kFma && !cpu.fma)) {
        state.SkipWithError("instruction set not usable here");
        return;
    }
    Operands op(M, N, K);
    auto pool = threads > 1 ? poolOf(threads) : nullptr;
    blas::SimdBlasModule module{pool};
    const bool tA = form & 2, tB = form & 1;
    for (auto _ : state) {
        if (family == kModule)
            module.sgemm(tA, tB, unsigned(M), unsigned(N), unsigned(K), 1.0f, op.A.get(),
                         unsigned(tA ? M : K), op.B.get(), unsigned(tB ? K : N), 0.0f, op.C.get(),
                         unsigned(N));
        else
            kDrivers[family][form](op.A.get(), op.B.get(), op.C.get(), unsigned(M), unsigned(N),
                                   unsigned(K), pool, nullptr, 0);
        benchmark::ClobberMemory();
    }
    setFlops(state, M, N, K);
    static const char* const kFamilyIsa[4] = {nullptr, "AVX-512", "AVX2+FMA", "SSE2"};
    state.SetLabel(family == kModule ? builtInIsa() : kFamilyIsa[family]);
}

// The module with one operand packed once beforehand, as the layers with
// constant weights run it: A for convolutions, B for linear layers.
void BM_TovraPacked(benchmark::State& state, bool packA) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const int form = int(state.range(3)), threads = int(state.range(4));
    Operands op(M, N, K);
    auto pool = threads > 1 ? poolOf(threads) : nullptr;
    blas::SimdBlasModule module{pool};
    const bool tA = form & 2, tB = form & 1;
    const auto packed = packA ? blas::packGemmA(tA, unsigned(M), unsigned(K), op.A.get())
                              : blas::packGemmB(tB, unsigned(K), unsigned(N), op.B.get());
    for (auto _ : state) {
        if (packA)
            module.sgemmPackedA(*packed, tB, unsigned(N), op.B.get(), op.C.get());
        else
            module.sgemmPackedB(tA, unsigned(M), op.A.get(), *packed, op.C.get());
        benchmark::ClobberMemory();
    }
    setFlops(state, M, N, K);
    state.SetLabel(builtInIsa());
}

// The per-head products of attention as a batched MatMul runs them: every
// product queues its pieces into one task set of the pool, which the calling
// thread then waits on. args: heads, M, N, K, form, threads, pieces per product
void BM_TovraHeads(benchmark::State& state) {
    const int64_t heads = state.range(0), M = state.range(1), N = state.range(2), K = state.range(3);
    const int form = int(state.range(4)), threads = int(state.range(5)), pieces = int(state.range(6));
    Operands op(heads * M, heads * N, K);
    auto pool = poolOf(threads);
    blas::SimdBlasModule module{pool};
    const bool tA = form & 2, tB = form & 1;
    for (auto _ : state) {
        auto set = pool->createTaskSet(false);
        module.setTaskSet(set, pieces);
        for (int64_t h = 0; h < heads; ++h)
            module.sgemm(tA, tB, unsigned(M), unsigned(N), unsigned(K), 1.0f, op.A.get() + h * M * K,
                         unsigned(tA ? M : K), op.B.get() + h * K * N, unsigned(tB ? K : N), 0.0f,
                         op.C.get() + h * M * N, unsigned(N));
        set->wait();
        module.clearTaskSet();
        benchmark::ClobberMemory();
    }
    setFlops(state, heads * M, N, K);
    state.SetLabel(builtInIsa());
}

#ifdef TOVRA_BENCH_OPENBLAS
void BM_OpenBLAS(benchmark::State& state) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const int form = int(state.range(3)), threads = int(state.range(4));
    Operands op(M, N, K);
    openblas_set_num_threads(threads);
    const bool tA = form & 2, tB = form & 1;
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, tA ? CblasTrans : CblasNoTrans, tB ? CblasTrans : CblasNoTrans,
                    blasint(M), blasint(N), blasint(K), 1.0f, op.A.get(), blasint(tA ? M : K),
                    op.B.get(), blasint(tB ? K : N), 0.0f, op.C.get(), blasint(N));
        benchmark::ClobberMemory();
    }
    setFlops(state, M, N, K);
    state.SetLabel(openblas_get_corename());
}

#ifdef TOVRA_BENCH_BLAS_MODULE
// The back-end module as the core's loader would open it; the object lives
// for the whole run.
blas::BlasModule* backEndModule() {
    static blas::BlasModule* module = [] {
        void* handle = dlopen(TOVRA_BENCH_BLAS_MODULE, RTLD_LAZY);
        if (!handle) {
            std::fprintf(stderr, "cannot open %s: %s\n", TOVRA_BENCH_BLAS_MODULE, dlerror());
            return static_cast<blas::BlasModule*>(nullptr);
        }
        auto create = reinterpret_cast<blas::BlasModule* (*)()>(dlsym(handle, "createBlasInstance"));
        return create ? create() : nullptr;
    }();
    return module;
}

void BM_BlasModule(benchmark::State& state) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
    const int form = int(state.range(3)), threads = int(state.range(4));
    blas::BlasModule* module = backEndModule();
    if (!module) {
        state.SkipWithError("the BLAS back-end module did not open");
        return;
    }
    Operands op(M, N, K);
    openblas_set_num_threads(threads);
    const bool tA = form & 2, tB = form & 1;
    for (auto _ : state) {
        module->sgemm(tA, tB, unsigned(M), unsigned(N), unsigned(K), 1.0f, op.A.get(), unsigned(tA ? M : K),
                      op.B.get(), unsigned(tB ? K : N), 0.0f, op.C.get(), unsigned(N));
        benchmark::ClobberMemory();
    }
    setFlops(state, M, N, K);
    state.SetLabel(openblas_get_corename());
}
#endif

// y = W x of a fully connected layer, W rows x cols; args: rows, cols, threads.
void BM_GemvOpenBLAS(benchmark::State& state) {
    const int64_t rows = state.range(0), cols = state.range(1);
    Operands op(rows, 1, cols);
    openblas_set_num_threads(int(state.range(2)));
    for (auto _ : state) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, blasint(rows), blasint(cols), 1.0f, op.A.get(), blasint(cols),
                    op.B.get(), 1, 0.0f, op.C.get(), 1);
        benchmark::ClobberMemory();
    }
    setFlops(state, rows, 1, cols);
    state.SetLabel(openblas_get_corename());
}

#ifdef TOVRA_BENCH_BLAS_MODULE
void BM_GemvBlasModule(benchmark::State& state) {
    const int64_t rows = state.range(0), cols = state.range(1);
    blas::BlasModule* module = backEndModule();
    if (!module) {
        state.SkipWithError("the BLAS back-end module did not open");
        return;
    }
    Operands op(rows, 1, cols);
    openblas_set_num_threads(int(state.range(2)));
    for (auto _ : state) {
        module->sgemv(false, unsigned(rows), unsigned(cols), 1.0f, op.A.get(), unsigned(cols), op.B.get(), 1, 0.0f,
                      op.C.get(), 1);
        benchmark::ClobberMemory();
    }
    setFlops(state, rows, 1, cols);
    state.SetLabel(openblas_get_corename());
}
#endif
#endif

// y = x W^T of a fully connected layer of batch 1 with its weights coming
// from beyond the core's caches, as in a network: each run takes the next of
// enough matrices to fill `MiB` (96 overflows the last-level cache, 12 stays
// in it). With packed, W is packed once for one-row products, as the Gemm
// layer keeps a constant B. The processor's own family (AVX-512 or FMA; the
// instruction-set cap picks a lower one). args: rows, cols, packed, threads,
// MiB.
void BM_GemvCold(benchmark::State& state) {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    if (!cpu.fma) {
        state.SkipWithError("FMA not usable here");
        return;
    }
    const int64_t rows = state.range(0), cols = state.range(1), threads = state.range(3);
    const bool packed = state.range(2) != 0;
    const int64_t copies = std::max<int64_t>(2, (state.range(4) << 20) / (rows * cols * 4));
    std::vector<Operands> ops;
    std::vector<std::shared_ptr<const blas::PackedGemmOperand>> packs;
    for (int64_t i = 0; i < copies; ++i) {
        ops.emplace_back(1, rows, cols);
        if (packed) {
            packs.push_back(blas::packGemmBForRows(false, 1, true, unsigned(cols), unsigned(rows), ops.back().B.get()));
            ops.back().B.reset();
        }
    }
    const blas::GemmDriver nt = cpu.avx512 ? blas::avx512_gemm_nt : blas::fma_gemm_nt;
    auto pool = threads > 1 ? poolOf(int(threads)) : nullptr;
    int64_t next = 0;
    for (auto _ : state) {
        const Operands& op = ops[size_t(next)];
        if (packed)
            blas::gemmPackedB(false, 1, op.A.get(), *packs[size_t(next)], op.C.get(), pool, nullptr, 0);
        else
            nt(op.A.get(), op.B.get(), op.C.get(), 1, unsigned(rows), unsigned(cols), pool, nullptr, 0);
        next = (next + 1) % copies;
        benchmark::ClobberMemory();
    }
    setFlops(state, 1, rows, cols);
    state.SetLabel(builtInIsa());
}
void gemvColdArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rows", "cols", "packed", "threads", "MiB"});
    for (const auto& [rows, cols] :
         {std::pair<int, int>{1024, 576}, {1000, 1024}, {1000, 1280}, {1280, 960}, {1000, 768}, {1000, 2048}})
        for (const int threads : {1, 8})
            for (const int mib : {96, 12})
                for (const int packed : {0, 1}) b->Args({rows, cols, packed, threads, mib});
    b->UseRealTime();
}
BENCHMARK(BM_GemvCold)->Apply(gemvColdArgs);

// C = A W of a linear layer of M tokens with W (K x N) packed once, as the
// MatMul layer keeps a constant B, coming from memory: each run takes the
// next of enough packed copies to fill 96 MiB. args: M, N, K, threads.
void BM_PackedBCold(benchmark::State& state) {
    const int64_t M = state.range(0), N = state.range(1), K = state.range(2), threads = state.range(3);
    const int64_t copies = std::max<int64_t>(2, (int64_t(96) << 20) / (N * K * 4));
    const Operands op(M, N, K);
    std::vector<std::shared_ptr<const blas::PackedGemmOperand>> packs;
    for (int64_t i = 0; i < copies; ++i) {
        const Operands w(1, N, K);
        packs.push_back(blas::packGemmBForRows(false, unsigned(M), false, unsigned(K), unsigned(N), w.B.get()));
    }
    auto pool = threads > 1 ? poolOf(int(threads)) : nullptr;
    int64_t next = 0;
    for (auto _ : state) {
        blas::gemmPackedB(false, unsigned(M), op.A.get(), *packs[size_t(next)], op.C.get(), pool, nullptr, 0);
        next = (next + 1) % copies;
        benchmark::ClobberMemory();
    }
    setFlops(state, M, N, K);
    state.SetLabel(builtInIsa());
}
// Vision transformers of 50 and 197 tokens (width 768: attention input,
// the two MLP products) and a small encoder of 64 tokens (width 256).
BENCHMARK(BM_PackedBCold)
    ->ArgNames({"M", "N", "K", "threads"})
    ->ArgsProduct({{50}, {768, 2304, 3072}, {768}, {1, 8}})
    ->Args({50, 768, 3072, 1})
    ->Args({50, 768, 3072, 8})
    ->Args({197, 768, 3072, 8})
    ->Args({197, 768, 768, 8})
    ->Args({197, 2304, 768, 8})
    ->Args({197, 3072, 768, 8})
    ->Args({197, 3072, 768, 1})
    ->Args({197, 768, 3072, 1})
    ->Args({64, 256, 1024, 8})
    ->Args({64, 1024, 256, 8})
    ->UseRealTime()
    ->MinTime(0.2);

void BM_FmaPeak(benchmark::State& state) {
    if (!Util::CPUInfo::getInstance().fma) {
        state.SkipWithError("FMA not usable here");
        return;
    }
    double flops = 0;
    for (auto _ : state) flops += bench::fmaPeakLoop(1 << 20);
    // Per thread; with several threads the counters add up.
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaPeak)->Threads(1)->Threads(8)->UseRealTime();

// The same with 512-bit vectors: the ceiling of the AVX-512 product.
void BM_FmaPeak512(benchmark::State& state) {
    if (!Util::CPUInfo::getInstance().avx512) {
        state.SkipWithError("AVX-512 not usable here");
        return;
    }
    double flops = 0;
    for (auto _ : state) flops += bench::fmaPeakLoop512(1 << 20);
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaPeak512)->Threads(1)->Threads(8)->UseRealTime();

void squareArgs(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 8})
        for (int form = 0; form < 4; ++form)
            for (int n : {64, 128, 256, 512, 1024, 2048}) b->Args({n, n, n, form, threads});
}

// Convolutions as products (output channels x output pixels x patch size),
// those of 14 x 14 and 7 x 7 outputs, a fully connected layer, and the
// products of a vision transformer (linear layers of 197 tokens; attention
// scores and their weighted sum per head), the linear layers of a small
// transformer encoder (64 tokens of width 256), the MLPs of a ConvNeXt's
// first two stages (56 x 56 tokens of width 96, 28 x 28 of 192) and of its
// last (7 x 7 of 768), the MLP of a vision transformer of 50 tokens, one
// thread and eight.
void skinnyArgs(benchmark::internal::Benchmark* b) {
    const int64_t shapes[][4] = {
        {64, 12544, 27, 0},   {64, 12544, 147, 0},  {64, 3136, 576, 0},    {128, 3136, 1152, 0},
        {256, 3136, 2304, 0}, {512, 3136, 512, 0},  {256, 196, 2304, 0},   {1024, 196, 256, 0},
        {512, 49, 4608, 0},   {2048, 49, 1024, 0},  {1, 1000, 2048, 0},    {1, 1000, 2048, 1},
        {197, 3072, 768, 0},  {197, 768, 768, 0},   {197, 768, 3072, 0},   {197, 197, 64, 1},
        {197, 64, 197, 0},    {64, 768, 256, 0},    {64, 256, 256, 0},     {64, 1024, 256, 0},
        {64, 256, 1024, 0},   {3136, 384, 96, 0},   {3136, 96, 384, 0},    {784, 768, 192, 0},
        {784, 192, 768, 0},   {50, 3072, 768, 0},   {50, 768, 3072, 0},    {49, 3072, 768, 0},
    };
    for (int threads : {1, 8})
        for (const auto& s : shapes) b->Args({s[0], s[1], s[2], s[3], threads});
}

void registerAll() {
    const auto setup = [](benchmark::internal::Benchmark* b) {
        b->ArgNames({"M", "N", "K", "form", "threads"})->UseRealTime()->MinTime(0.2);
    };
    for (auto* apply : {squareArgs, skinnyArgs}) {
        const char* tag = apply == squareArgs ? "square" : "skinny";
        setup(benchmark::RegisterBenchmark((std::string("Module/") + tag).c_str(), BM_Tovra, kModule)
                  ->Apply(apply));
        setup(benchmark::RegisterBenchmark((std::string("ModulePackedA/") + tag).c_str(), BM_TovraPacked, true)
                  ->Apply(apply));
        setup(benchmark::RegisterBenchmark((std::string("ModulePackedB/") + tag).c_str(), BM_TovraPacked, false)
                  ->Apply(apply));
        setup(benchmark::RegisterBenchmark((std::string("AVX512/") + tag).c_str(), BM_Tovra, kAvx512)
                  ->Apply(apply));
        setup(benchmark::RegisterBenchmark((std::string("FMA/") + tag).c_str(), BM_Tovra, kFma)
                  ->Apply(apply));
        setup(benchmark::RegisterBenchmark((std::string("SSE2/") + tag).c_str(), BM_Tovra, kSse2)
                  ->Apply(apply));
#ifdef TOVRA_BENCH_OPENBLAS
        setup(benchmark::RegisterBenchmark((std::string("OpenBLAS/") + tag).c_str(), BM_OpenBLAS)
                  ->Apply(apply));
#ifdef TOVRA_BENCH_BLAS_MODULE
        setup(benchmark::RegisterBenchmark((std::string("libtovra_blas/") + tag).c_str(), BM_BlasModule)
                  ->Apply(apply));
#endif
#endif
    }
    // Vision-transformer attention: scores (12 heads of 197 x 64 by 64 x 197)
    // and the weighted sum (197 x 197 by 197 x 64), in as many pieces per
    // product as the batched product takes (2 on 8 threads) and in more.
    benchmark::RegisterBenchmark("ModuleHeads", BM_TovraHeads)
              ->ArgNames({"heads", "M", "N", "K", "form", "threads", "pieces"})
              ->UseRealTime()
              ->MinTime(0.2)
              ->ArgsProduct({{12}, {197}, {197}, {64}, {0}, {8}, {2, 4, 6}})
              ->ArgsProduct({{12}, {197}, {64}, {197}, {0}, {8}, {2, 4, 6}})
              ->Args({12, 197, 197, 64, 0, 4, 1})
              ->Args({12, 197, 64, 197, 0, 4, 1});
#ifdef TOVRA_BENCH_OPENBLAS
    const auto gemv = [](benchmark::internal::Benchmark* b) {
        b->ArgNames({"rows", "cols", "threads"})->Args({1000, 2048, 1})->Args({1000, 2048, 8})->UseRealTime()->MinTime(0.2);
    };
    gemv(benchmark::RegisterBenchmark("OpenBLAS/gemv", BM_GemvOpenBLAS));
#ifdef TOVRA_BENCH_BLAS_MODULE
    gemv(benchmark::RegisterBenchmark("libtovra_blas/gemv", BM_GemvBlasModule));
#endif
#endif
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
#ifdef TOVRA_BENCH_OPENBLAS
    // Its workers would otherwise spin beside the other benchmarks.
    openblas_set_num_threads(1);
#endif
    tovra::registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
