// The per-tile form of a chain against a plain vector loop: resnet's residual
// Add and ReLU over tiles of rows of 64 floats at a 1x1 output's row stride
// (the plane size), one thread, the same tile again and again so that its
// data stays in the first cache levels. Arguments: channels (rows of a tile),
// plane size (row stride), and whether the Add keeps its output in scratch
// (memory mode 13) or writes its blob.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer_chain.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"

namespace {

using namespace tovra;
using bench::instanceWith;
using Shape = TensorUtil::Shape;
using core::graph::LayerChain;

constexpr size_t kCols = 64;

std::shared_ptr<core::Blob> blobOf(const std::string& name, const Shape& shape,
                                   const std::shared_ptr<TovraInstance>& instance) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int(i % 251u) - 125) * 0.37f;
    blob->setTensor(t);
    blob->commit();
    return blob;
}

// Producer x - w -> Add(residual) -> ReLU, chained and run once.
struct Chain {
    std::shared_ptr<TovraInstance> instance = instanceWith(1);
    std::shared_ptr<core::LayerBase> producer, add, relu;
    std::shared_ptr<core::Blob> residual;
    std::unique_ptr<LayerChain> chain;

    Chain(size_t channels, size_t plane, bool scratch) {
        const Shape shape({1, unsigned(channels), unsigned(plane), 1});
        auto p = std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUB);
        p->construct("p", 1, instance);
        p->inputs = {blobOf("x", shape, instance), blobOf("w", shape, instance)};
        p->outputs.push_back(std::make_shared<core::Blob>("y", instance));
        residual = blobOf("r", shape, instance);
        auto a = std::make_shared<core::EltwiseLayer>(core::EltwiseLayer::SUM);
        a->construct("a", 1, instance);
        a->inputs = {p->outputs[0], residual};
        a->outputs.push_back(std::make_shared<core::Blob>("s", instance));
        auto r = std::make_shared<core::Activation::ReluLayer>(0.0f);
        r->construct("r", 1, instance);
        r->inputs = {a->outputs[0]};
        r->outputs.push_back(std::make_shared<core::Blob>("z", instance));
        producer = p;
        add = a;
        relu = r;
        // Placed on the CPU, as the graph runtime has it by then.
        producer->prepare();
        chain = std::make_unique<LayerChain>(producer);
        if (!chain->start())
            throw std::runtime_error("no chain start");
        if (!chain->extend(add))
            throw std::runtime_error("no Add member");
        if (!chain->extend(relu))
            throw std::runtime_error("no ReLU member");
        if (scratch)
            chain->skipWrites(0);
        if (!chain->run(instance))
            throw std::runtime_error("chain did not run");
    }
    float* data(const std::shared_ptr<core::LayerBase>& layer) const {
        return layer->getOutputs()[0]->toTensor().data.get();
    }
};

void report(benchmark::State& state, size_t channels) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(channels * kCols));
    state.counters["ns/row"] = benchmark::Counter(double(state.iterations()) * double(channels),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// LayerChain::tile over one tile of all channels x 64 positions.
void BM_ChainTile(benchmark::State& state) {
    const size_t channels = size_t(state.range(0)), plane = size_t(state.range(1));
    Chain c(channels, plane, state.range(2) != 0);
    for (auto _ : state) {
        c.chain->tile(0, channels, kCols, plane);
        benchmark::ClobberMemory();
    }
    report(state, channels);
}

// The same elements laid out flat: one range of channels x 64 (the walk's form).
void BM_ChainRange(benchmark::State& state) {
    const size_t channels = size_t(state.range(0)), plane = size_t(state.range(1));
    Chain c(channels, plane, state.range(2) != 0);
    for (auto _ : state) {
        c.chain->tile(0, 1, channels * kCols, 0);
        benchmark::ClobberMemory();
    }
    report(state, channels);
}

// A plain loop doing the same per element: z = max(y + r, 0), rows at the stride.
__attribute__((target("avx2"))) void BM_PlainLoop(benchmark::State& state) {
    const size_t channels = size_t(state.range(0)), plane = size_t(state.range(1));
    Chain c(channels, plane, state.range(2) != 0);
    const float* y = c.data(c.producer);
    const float* r = c.residual->toTensor().data.get();
    float* z = c.data(c.relu);
    for (auto _ : state) {
        for (size_t row = 0; row < channels; ++row) {
            const size_t o = row * plane;
            for (size_t j = 0; j < kCols; j += 8)
                _mm256_storeu_ps(z + o + j, _mm256_max_ps(_mm256_add_ps(_mm256_loadu_ps(y + o + j),
                                                                        _mm256_loadu_ps(r + o + j)),
                                                          _mm256_setzero_ps()));
        }
        benchmark::ClobberMemory();
    }
    report(state, channels);
}

void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"ch", "plane", "scratch"});
    for (int64_t channels : {64, 256})
        for (int64_t plane : {3136, 784, 64})
            for (int64_t scratch : {1, 0}) b->Args({channels, plane, scratch});
}

}  // namespace

BENCHMARK(BM_ChainTile)->Apply(shapes);
BENCHMARK(BM_ChainRange)->Apply(shapes);
BENCHMARK(BM_PlainLoop)->Apply(shapes);
BENCHMARK_MAIN();
