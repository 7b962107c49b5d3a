// CPU runs of the pooling layer on CNN shapes, prepared once and computed
// repeatedly on instances of 1 and 8 threads, each labelled with its route;
// a pooled memcpy of the input bytes is the bandwidth floor. The torch and
// OpenCV figures come from pooling_layer_bench.py on the same shapes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/pooling_layer.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using Shape = TensorUtil::Shape;
using core::PoolingLayer;

std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

std::shared_ptr<core::Blob> inputBlob(const Shape& shape, const std::shared_ptr<TovraInstance>& instance) {
    auto blob = std::make_shared<core::Blob>("x", instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int((i * 7919u) % 251u) - 125) * 0.37f;
    blob->setTensor(t);
    blob->commit();
    return blob;
}

struct Pool {
    PoolingLayer::Mode mode;
    bool global;
    std::vector<unsigned> kernel, strides, pads;
    unsigned outputs;
};

void BM_Pooling(benchmark::State& state, Pool p, Shape shape) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned k = shape.getDim() - 2;
    auto layer = std::make_shared<PoolingLayer>(p.global ? 0 : k, p.global ? nullptr : p.kernel.data(),
                                                p.global ? nullptr : p.strides.data(),
                                                p.global ? nullptr : p.pads.data(), p.global ? nullptr : p.pads.data(),
                                                p.mode, p.global, PoolingLayer::NOTSET, false, false, false);
    layer->construct("bench", 1, instance);
    layer->inputs.push_back(inputBlob(shape, instance));
    for (unsigned i = 0; i < p.outputs; ++i)
        layer->outputs.push_back(std::make_shared<core::Blob>("y" + std::to_string(i), instance));
    layer->prepare();
    for (auto _ : state) {
        layer->_computeCpu();
        benchmark::ClobberMemory();
    }
    state.SetLabel(layer->pooling_kernel ? "kernel" : "generic loops");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape.len()) * 4);
}

void BM_Memcpy(benchmark::State& state, unsigned n) {
    auto instance = instanceWith(int(state.range(0)));
    std::vector<float> src(n, 1.0f), dst(n);
    auto pool = instance->getThreadPool().lock();
    const int units = int((n + 65535u) / 65536u);
    for (auto _ : state) {
        pool->exec(0, units, 1, [&](int a, int b) {
            const size_t begin = size_t(a) * 65536u, end = std::min<size_t>(size_t(b) * 65536u, n);
            std::memcpy(dst.data() + begin, src.data() + begin, (end - begin) * sizeof(float));
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4);
}

void threads(benchmark::internal::Benchmark* b) {
    for (int t : {1, 8}) b->Arg(t);
    b->UseRealTime();
    b->Unit(benchmark::kMicrosecond);
}

void registerAll() {
    const Shape stem({1, 64, 112, 112});
    const Shape last({1, 2048, 7, 7});
    const Shape volume({1, 32, 16, 56, 56});
    benchmark::RegisterBenchmark("MaxPool3x3s2p1/[1,64,112,112]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {3, 3}, {2, 2}, {1, 1}, 1}, stem)->Apply(threads);
    benchmark::RegisterBenchmark("GlobalAveragePool/[1,2048,7,7]", BM_Pooling,
                                 Pool{PoolingLayer::AVE, true, {}, {}, {}, 1}, last)->Apply(threads);
    benchmark::RegisterBenchmark("MaxPool2x2s2WithIndices/[1,64,112,112]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {2, 2}, {2, 2}, {0, 0}, 2}, stem)->Apply(threads);
    benchmark::RegisterBenchmark("MaxPool3x3x3/[1,32,16,56,56]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, 1}, volume)
        ->Apply(threads);
    for (const Shape& s : {stem, last, volume})
        benchmark::RegisterBenchmark(("Memcpy/" + s.toString()).c_str(), BM_Memcpy, s.len())->Apply(threads);
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
