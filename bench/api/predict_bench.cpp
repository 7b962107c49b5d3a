// tovraPredict on the Relu -> Sigmoid -> Clip -> PRelu chain: the cost of one
// call through the C interface on a tiny input, and the element rate on
// larger ones.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/tovra.h"

namespace {

void Predict(benchmark::State& state) {
    const unsigned side = static_cast<unsigned>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    TOVRANetwork* net = nullptr;
    if (tovraCreate(&net, -1, threads) != 0 || tovraOpenWeightFileA(net, TOVRA_API_BENCH_MODEL) != 0) {
        state.SkipWithError("cannot open the model");
        tovraDestroy(net);
        return;
    }
    const unsigned shape[4] = {1, 3, side, side};
    tovraSetInputShapeND(net, shape, 4);
    const unsigned count = 3 * side * side;
    std::vector<float> input(count), output(count);
    for (unsigned i = 0; i < count; ++i) input[i] = static_cast<float>(i % 17) * 0.25f - 2.0f;
    for (auto _ : state) {
        if (tovraPredict(net, output.data(), count * 4, input.data(), count * 4) != 0) {
            state.SkipWithError(tovraGetErrorDetail(net));
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
    tovraDestroy(net);
}

BENCHMARK(Predict)->ArgNames({"side", "threads"})->Args({8, 1})->Args({224, 1})->Args({224, 4})->Args({512, 4});

}  // namespace

BENCHMARK_MAIN();
