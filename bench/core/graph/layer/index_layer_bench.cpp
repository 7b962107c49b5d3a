// CPU runs of the gather, where and scatter layers on realistic shapes, next
// to memcpy of the output bytes on one thread and on eight threads each
// copying an eighth: an embedding lookup of 4096 rows of 1024 and of 64
// floats from a table of 50000 rows, Where on [1, 256, 56, 56] without
// broadcasting and with a per-channel condition, ScatterElements on
// [64, 4096] along each axis, and ScatterND updating one slice of a
// [1, 32, L, 128] cache (L of 256, 2048 and 8192) in place and by copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/gather_layer.h"
#include "core/graph/layer/scatter_elements_layer.h"
#include "core/graph/layer/scatter_nd_layer.h"
#include "core/graph/layer/where_layer.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInThreadParts;
using bench::instanceWith;
using Shape = TensorUtil::Shape;
using Util::Protobufmodel::BOOL;
using Util::Protobufmodel::FLOAT;
using Util::Protobufmodel::INT64;

std::shared_ptr<core::Blob> blob(const std::string& name, const Shape& shape, const std::vector<float>& v,
                                 const std::shared_ptr<TovraInstance>& instance,
                                 Util::Protobufmodel::OnnxTensorDataType type) {
    auto b = std::make_shared<core::Blob>(name, instance);
    b->setShape(shape);
    b->setDatatype(type);
    b->setTensor(Tensor(shape, v.data(), static_cast<unsigned>(v.size()), instance));
    b->commit();
    return b;
}

struct LayerRun {
    std::shared_ptr<TovraInstance> instance;
    std::shared_ptr<core::DNNLayerBase> layer;

    LayerRun(int threads, std::shared_ptr<core::DNNLayerBase> made,
             const std::vector<std::pair<Shape, Util::Protobufmodel::OnnxTensorDataType>>& in,
             const std::vector<std::vector<float>>& values)
        : instance(instanceWith(threads)), layer(std::move(made)) {
        layer->construct("l", 1, instance);
        for (size_t i = 0; i < in.size(); ++i)
            layer->inputs.push_back(blob("x" + std::to_string(i), in[i].first, values[i], instance, in[i].second));
        layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
        layer->prepare();
    }
    size_t outputBytes() const { return size_t(layer->outputs[0]->getShape().len()) * sizeof(float); }
    void run(benchmark::State& state) {
        for (auto _ : state)
            layer->_computeCpu();
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(outputBytes()));
    }
};

std::vector<float> ramp(size_t n, unsigned modulo) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float((i * 2654435761u) % modulo);
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    copyInThreadParts(state, int(state.range(1)), size_t(state.range(0)));
}
// Output bytes of the gather (rows of 1024 and of 64), where and scatter cases.
BENCHMARK(BM_Memcpy)->ArgsProduct({{16777216, 1048576, 3211264, 1048576}, {1, 8}})->UseRealTime();

void BM_GatherEmbedding(benchmark::State& state) {
    const unsigned row = unsigned(state.range(1));
    const Shape table({50000, row});
    LayerRun r(int(state.range(0)), std::make_shared<core::GatherLayer>(0), {{table, FLOAT}, {Shape({4096}), INT64}},
               {ramp(table.len(), 1000), ramp(4096, 50000)});
    r.run(state);
}
BENCHMARK(BM_GatherEmbedding)->ArgsProduct({{1, 8}, {1024, 64}})->UseRealTime();

void BM_Where(benchmark::State& state) {
    const Shape full({1, 256, 56, 56});
    const Shape condition = state.range(1) ? Shape({1, 256, 1, 1}) : full;
    std::vector<float> c = ramp(condition.len(), 2);
    LayerRun r(int(state.range(0)), std::make_shared<core::WhereLayer>(),
               {{condition, BOOL}, {full, FLOAT}, {full, FLOAT}}, {c, ramp(full.len(), 1000), ramp(full.len(), 77)});
    state.SetLabel(state.range(1) ? "per-channel condition" : "no broadcast");
    r.run(state);
}
BENCHMARK(BM_Where)->ArgsProduct({{1, 8}, {0, 1}})->UseRealTime();

void BM_ScatterElements(benchmark::State& state) {
    const Shape s({64, 4096});
    const int axis = int(state.range(1));
    LayerRun r(int(state.range(0)), std::make_shared<core::ScatterElementsLayer>(axis, 0),
               {{s, FLOAT}, {s, INT64}, {s, FLOAT}},
               {ramp(s.len(), 1000), ramp(s.len(), axis == 0 ? 64 : 4096), ramp(s.len(), 33)});
    r.run(state);
}
BENCHMARK(BM_ScatterElements)->ArgsProduct({{1, 8}, {0, 1}})->UseRealTime();

// One [1, 1, 1, 128] slice of a [1, 32, length, 128] cache per run; bytes
// counted are the slice's. In place the time should not grow with the cache.
void BM_ScatterNDCacheUpdate(benchmark::State& state) {
    const bool inPlace = state.range(0) != 0;
    const unsigned length = unsigned(state.range(1));
    const Shape cache({1, 32, length, 128});
    LayerRun r(1, std::make_shared<core::ScatterNDLayer>(0), {{cache, FLOAT}, {Shape({1, 3}), INT64}, {Shape({1, 128}), FLOAT}},
               {ramp(cache.len(), 1000), {0, 7, float(length * 3 / 4)}, ramp(128, 5)});
    auto& layer = static_cast<core::ScatterNDLayer&>(*r.layer);
    if (inPlace)
        r.layer->outputs[0]->setTensor(r.layer->inputs[0]->toTensor());
    for (auto _ : state) {
        if (inPlace)
            layer.doUpdateCpu(r.layer->outputs[0]->toTensor());
        else
            layer._computeCpu();
    }
    state.SetLabel(inPlace ? "in place" : "copying");
    state.SetBytesProcessed(int64_t(state.iterations()) * 128 * 4);
}
BENCHMARK(BM_ScatterNDCacheUpdate)->ArgsProduct({{1, 0}, {256, 2048, 8192}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
