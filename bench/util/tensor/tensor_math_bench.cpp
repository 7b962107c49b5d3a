/*
 * Times batched matrix products on random operands of fixed transformer shapes, with one and with
 * eight threads. The operands and the output are allocated before the timed loop, so an iteration
 * covers the product alone. The operation count of one product is then turned into a rate.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;

namespace {

// Batched products of transformer shapes: args batch, M, K, N, threads.
void BM_BatchMatmul(benchmark::State& state) {
    const unsigned batch = unsigned(state.range(0)), M = unsigned(state.range(1)), K = unsigned(state.range(2)),
                   N = unsigned(state.range(3));
    const auto inst = TovraInstance::create();
    // Set before the loop, so a change of thread count is not timed.
    inst->getThreadPool().lock()->setThreadNum(int(state.range(4)));
    const Tensor A = Tensor::createRandN(Shape({batch, M, K}), inst);
    const Tensor B = Tensor::createRandN(Shape({batch, K, N}), inst);
    Tensor out(Shape({batch, M, N}), inst);
    for (auto _ : state) {
        tovra::TensorMath::calc_batch_matmul(out, A, B, false, false, inst);
        benchmark::DoNotOptimize(out.data.get());
    }
    // A multiply and an add for each inner step: batch 12 of 64x64 by 64x197 is 2*12*64*64*197 =
    // 19,365,888 operations, about 0.0194 GFLOP per iteration.
    const double flops = 2.0 * batch * M * K * N;
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_BatchMatmul)
    ->ArgNames({"batch", "M", "K", "N", "threads"})
    ->Args({12, 64, 64, 197, 1})
    ->Args({12, 64, 64, 197, 8})
    ->Args({1, 197, 768, 768, 1})
    ->Args({1, 197, 768, 768, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
