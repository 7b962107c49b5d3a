// CPU runs of the batch normalisation layer on [1, 256, 56, 56], copying and
// in place, beside a pooled memcpy of the same bytes, and of the Caffe inner
// product on a classifier head, on instances of 1 and 8 threads. The torch
// figures come from linalg_layer_bench.py on the same shapes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using Shape = TensorUtil::Shape;

std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

std::shared_ptr<core::Blob> blobOf(const std::string& name, const Shape& shape, bool constant,
                                   const std::shared_ptr<TovraInstance>& instance, float offset = 0.0f) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = offset + float(int((i * 7919u) % 251u) - 125) * 0.0037f;
    blob->setTensor(t);
    if (constant) blob->setConstantMode();
    blob->commit();
    return blob;
}

void BM_BatchNorm(benchmark::State& state, bool inPlace) {
    auto instance = instanceWith(int(state.range(0)));
    const Shape xs(1, 256, 56, 56), cs(256);
    auto layer = std::make_shared<core::BatchNormLayer>(true);
    layer->construct("bn", 1, instance);
    layer->inputs.push_back(blobOf("x", xs, false, instance));
    layer->inputs.push_back(blobOf("scale", cs, true, instance, 1.0f));
    layer->inputs.push_back(blobOf("b", cs, true, instance));
    layer->inputs.push_back(blobOf("mean", cs, true, instance));
    layer->inputs.push_back(blobOf("var", cs, true, instance, 1.0f));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    layer->_computeCpu();
    for (auto _ : state) {
        if (inPlace)
            layer->_reuseInputComputeCpu();
        else
            layer->_computeCpu();
        benchmark::ClobberMemory();
    }
    // Read and written once each.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xs.len()) * 4 * 2);
}

void BM_Memcpy(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned n = 256 * 56 * 56;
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4 * 2);
}

void BM_InnerProduct(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned N = 64, K = 2048, O = 1000;
    auto layer = std::make_shared<core::AffineLayer>(O, true);
    layer->construct("fc", 0, instance);
    layer->inputs.push_back(blobOf("x", Shape(N, K, 1, 1), false, instance));
    layer->inputs.push_back(blobOf("w", Shape(O, K), true, instance));
    layer->inputs.push_back(blobOf("b", Shape(O), true, instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->_computeCpu();
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * N * K * O * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_BatchNorm, copying, false)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BatchNorm, in_place, true)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_InnerProduct)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
