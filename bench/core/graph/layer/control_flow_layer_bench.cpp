// Overhead of the control-flow layers on one thread. Loop: 1000 iterations
// of a body of one Add on a carried [1] or [1, 1024], with and without a scan
// output, reported per iteration next to one inference of the same body as a
// graph of its own and to memcpy of the bytes an iteration copies. If: two branches of 50
// element-wise layers on [1, 1024], next to one inference of the chosen
// chain alone. The models come from make_control_flow_bench_models.py.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "util/blob_data_source.h"
#include "util/instance/tovra_instance.h"
#include "util/model/onnx_model.h"
#include "util/model/proto_text_reader.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using Shape = TensorUtil::Shape;

constexpr int kIterations = 1000;

struct Model {
    std::shared_ptr<TovraInstance> instance = TovraInstance::create();
    std::istringstream stream;
    std::shared_ptr<Util::BlobDataSource> source;
    std::unique_ptr<Util::PTree::IPTree> tree;
    std::unique_ptr<core::Graph> graph;

    explicit Model(const std::string& name) {
        instance->getThreadPool().lock()->setThreadNum(1);
        const std::string path = std::string(TOVRA_CONTROL_FLOW_BENCH_MODELS) + "/" + name + ".onnx";
        std::ifstream in(path, std::ios::binary);
        stream.str(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        source = Util::BlobDataSource::create(stream, tovra::filesystem::path(path));
        tree = Util::ProtoTextReader::readOnnx(stream, source);
        core::GraphBuilder builder(*tree);
        builder.loadWeights(*dynamic_cast<Util::Protobufmodel::OnnxModel*>(tree.get())->graph, source);
        graph = builder.build(instance, nullptr);
    }
    void feed(unsigned input, const Shape& shape, float value) {
        const std::vector<float> values(shape.len(), value);
        graph->setInput(input, Tensor(shape, values.data(), static_cast<unsigned>(values.size()), instance));
    }
};

Shape carriedShape(int64_t elements) { return elements == 1 ? Shape(1u) : Shape(1u, 1024u); }

// Time per iteration of the loop.
void BM_Loop(benchmark::State& state) {
    const int64_t elements = state.range(0);
    const bool scan = state.range(1) != 0;
    Model model("loop_" + std::to_string(elements) + (scan ? "_scan" : ""));
    for (auto _ : state) {
        model.feed(0, carriedShape(elements), 0.0f);
        model.graph->infer();
    }
    // Seconds per loop iteration (printed with an SI prefix, u for microseconds).
    state.counters["per_iteration"] = benchmark::Counter(
        kIterations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Loop)->ArgsProduct({{1, 1024}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The same body as a graph of its own, fed as the loop feeds it, one
// inference per step.
void BM_BodyAlone(benchmark::State& state) {
    const int64_t elements = state.range(0);
    Model model("body_" + std::to_string(elements) + (state.range(1) ? "_scan" : ""));
    for (auto _ : state) {
        model.feed(0, Shape::scalar(), 0.0f);
        model.feed(1, Shape::scalar(), 1.0f);
        model.feed(2, carriedShape(elements), 0.0f);
        model.graph->infer();
    }
}
BENCHMARK(BM_BodyAlone)->ArgsProduct({{1, 1024}, {0, 1}})->Unit(benchmark::kMicrosecond);

// What an iteration copies: the carried value into the body and, with a
// scan output, the scan value out of it and into the stacked output.
void BM_MemcpyPerIteration(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * sizeof(float) * (state.range(1) ? 3 : 1);
    std::vector<char> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyPerIteration)->ArgsProduct({{1, 1024}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_If(benchmark::State& state) {
    Model model("if_50");
    model.feed(0, Shape(1u), 1.0f);
    for (auto _ : state) {
        model.feed(1, Shape(1u, 1024u), 0.5f);
        model.graph->infer();
    }
}
BENCHMARK(BM_If)->Unit(benchmark::kMicrosecond);

void BM_ChosenChainAlone(benchmark::State& state) {
    Model model("chain_50");
    for (auto _ : state) {
        model.feed(0, Shape(1u, 1024u), 0.5f);
        model.graph->infer();
    }
}
BENCHMARK(BM_ChosenChainAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
