// CPU runs of the activation layers over one tensor: the block-by-block run
// of an ordinary kernel, and the three PRelu paths (constant scalar slope,
// position-aware kernel, broadcasting loop) on the same number of elements.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/graph/layer/prelu_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::instanceWith;
using Shape = TensorUtil::Shape;

Tensor ramp(const Shape& shape, const std::shared_ptr<TovraInstance>& instance) {
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int(i % 97u) - 48) * 0.125f;
    return t;
}

void report(benchmark::State& state, unsigned count) {
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.SetBytesProcessed(int64_t(state.iterations()) * count * 2 * sizeof(float));
}

// 64 x 128 x 128 floats (4 MiB).
const Shape kPlanes({1, 64, 128, 128});

void BM_ReluLayer(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    core::Activation::ReluLayer layer(0.0f);
    layer.construct("r", 1, instance);
    const Tensor in = ramp(kPlanes, instance);
    Tensor out(kPlanes, instance);
    for (auto _ : state) layer._activation(out, in);
    report(state, in.count);
}

// The slope blob decides the path: a constant of one element, a constant per
// channel, or an equal rank-5 slope whose axis -4 has size 1.
void runPRelu(benchmark::State& state, const Shape& x, const Shape& slope) {
    auto instance = instanceWith(int(state.range(0)));
    auto slopeBlob = std::make_shared<core::Blob>("s", instance);
    slopeBlob->setShape(slope);
    slopeBlob->setTensor(ramp(slope, instance));
    slopeBlob->setConstantMode();
    slopeBlob->commit();
    core::Activation::PReluLayer layer;
    layer.construct("p", 1, instance);
    layer.inputs = {std::make_shared<core::Blob>("x", instance), slopeBlob};
    const Tensor in = ramp(x, instance);
    Tensor out(x, instance);
    for (auto _ : state) layer._activation(out, in);
    report(state, in.count);
}

void BM_PReluScalarSlope(benchmark::State& state) { runPRelu(state, kPlanes, Shape({1})); }
void BM_PReluChannelSlope(benchmark::State& state) { runPRelu(state, kPlanes, Shape({64, 1, 1})); }
void BM_PReluBroadcastLoop(benchmark::State& state) {
    runPRelu(state, Shape({2, 1, 32, 128, 128}), Shape({2, 1, 32, 128, 128}));
}

}  // namespace

BENCHMARK(BM_ReluLayer)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PReluScalarSlope)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PReluChannelSlope)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PReluBroadcastLoop)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_MAIN();
