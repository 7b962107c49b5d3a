// Runtime overhead of the graph per inference on long chains of trivial
// layers (it should grow linearly with the chain), the fixed cost of a real
// layer (ReLU on one float) at 1 and 8 threads, and the copy bandwidth of
// Blob::setTensor next to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/graph/graph.h"
#include "core/graph/layer/activation_registry.h"
#include "util/model/onnx_model.h"
#include "util/thread_pool.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"

namespace {

using namespace tovra;
using Shape = TensorUtil::Shape;

// Copies its single float: the layer's own work is negligible.
class PassLayer : public core::LayerBase {
public:
    // Adds 1 on the way, so a chain of 100 fed with 0 ends at 100.
    void _compute() override { outputs[0]->toTensor()[0] = inputs[0]->toTensor()[0] + 1.0f; }
    void _validate() override {}
    // Repeats the input's shape and type, which lets the shape of b0 carry through the whole
    // chain.
    std::vector<BlobSpec> getOutputShapeSpec() override { return {BlobSpec(inputs[0]->getShape(), inputs[0]->getDatatype())}; }
    std::string getLayerType() const override { return "Pass"; }
};

// A ReLU layer between two blobs, as the ONNX reader builds it.
std::shared_ptr<core::LayerBase> makeRelu(const core::graph::BlobManager::BlobMap& blobs, const std::string& name,
                                          const std::string& in, const std::string& out,
                                          const std::shared_ptr<TovraInstance>& instance) {
    Util::Protobufmodel::OnnxGraph onnxGraph;
    Util::Protobufmodel::OnnxNode node(onnxGraph);
    node.name = name;
    node.opType = "Relu";
    node.inputs = {in};
    node.outputs = {out};
    auto builder = core::Activation::createOnnxBuilder("Relu", node, 14);
    return builder->create(blobs, instance);
}

// Wires the graph by hand: length layers l0, l1 and so on over length + 1 blobs, with layer i
// reading b(i) and writing b(i+1). The blob map, the consumer names, the layer list and the layer
// infos must all agree on these names.
std::unique_ptr<core::Graph> makeChain(const std::shared_ptr<TovraInstance>& instance, int length,
                                       bool relu = false) {
    core::graph::BlobManager::BlobMap blobs;
    std::vector<std::string> names;
    // Registers the blob under its name in both the map and the name list, so the two stay in step
    // and the list keeps creation order.
    auto blob = [&](const std::string& name) {
        auto b = std::make_shared<core::Blob>(name, instance);
        b->setDatatype(Util::Protobufmodel::FLOAT);
        blobs[name] = b;
        names.push_back(name);
        return b;
    };
    auto input = blob("b0");
    // Only b0 gets a shape here; the other blobs are left to updateShape at the end.
    input->setShape(Shape({1}));
    core::AttorneyToBlobForGraphBuilder::getLayerInfo(*input).isInput = true;
    core::graph::LayerManager::LayerList list;
    std::unordered_map<std::string, std::shared_ptr<core::LayerBase>> byName;
    std::unordered_map<std::string, std::shared_ptr<core::graph::LayerInfo>> infos;
    std::shared_ptr<core::LayerBase> previous;
    for (int i = 0; i < length; ++i) {
        const std::string name = "l" + std::to_string(i);
        const std::string in = "b" + std::to_string(i), out = "b" + std::to_string(i + 1);
        std::shared_ptr<core::LayerBase> layer;
        if (relu) {
            // Must come before makeRelu, which passes on only the names and the map, so the output
            // blob has to be in the map already.
            blob(out);
            layer = makeRelu(blobs, name, in, out, instance);
        } else {
            layer = std::make_shared<PassLayer>();
            layer->construct(name, 1, instance);
            layer->inputs.push_back(blobs[in]);
            layer->outputs.push_back(blob(out));
        }
        // The blob records its consumer by layer name. The last blob is never an input, so its set
        // stays empty.
        core::AttorneyToBlobForGraphBuilder::getLayerInfo(*blobs[in]).consumers.insert(layer->getName());
        auto info = std::make_shared<core::graph::LayerInfo>();
        // Links neighbours in both directions. The previous layer's info is already in the map
        // from the last round, and the first layer has no producer.
        if (previous) {
            info->producers.push_back(previous);
            infos[previous->getName()]->consumers.push_back(layer);
        }
        list.push_back(layer);
        byName[layer->getName()] = layer;
        infos[layer->getName()] = info;
        previous = layer;
    }
    // Inputs and outputs are collected before the map is moved into the graph; looking up the last
    // blob after the move would not find it reliably.
    std::vector<std::shared_ptr<core::Blob>> inputs{input};
    std::vector<std::shared_ptr<core::Blob>> outputs{blobs["b" + std::to_string(length)]};
    core::graph::BlobManager::BlobMap externals;
    auto graph = std::make_unique<core::Graph>(instance, std::move(blobs), std::move(names),
                                               core::graph::LayerManager(list, byName, infos), std::move(inputs),
                                               std::move(outputs), std::move(externals),
                                               core::GraphParameter::create(), 1, 13);
    graph->updateShape(true);
    return graph;
}

void BM_InferChain(benchmark::State& state) {
    auto instance = TovraInstance::create();
    auto graph = makeChain(instance, int(state.range(0)));
    Tensor x(Shape({1}), instance);
    x[0] = 0.0f;
    for (auto _ : state) {
        // Fed every time, so no layer folds and the whole chain runs.
        graph->setInput(0, x);
        graph->infer();
    }
    // The rate is layers times 1e-6 per second, and inverting it gives microseconds per layer:
    // 1000 layers in 200 us make 0.001 / 0.0002 = 5, shown as 0.2. Linear growth therefore shows
    // as a constant value across the arguments.
    state.counters["layer_us"] =
        benchmark::Counter(double(state.range(0)) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_InferChain)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMicrosecond);

// 100 ReLU layers on one float, on a pool of 1 or 8 threads: what a layer
// costs the graph and the layer framework when it has nothing to compute.
void BM_LayerFixedCost(benchmark::State& state) {
    constexpr int kLayers = 100;
    auto instance = TovraInstance::create();
    // The pool is resized before the graph is built and outside the timed loop.
    instance->getThreadPool().lock()->setThreadNum(int(state.range(0)));
    auto graph = makeChain(instance, kLayers, true);
    Tensor x(Shape({1}), instance);
    // A positive value passes through ReLU unchanged, so every layer in the chain sees 0.5.
    x[0] = 0.5f;
    for (auto _ : state) {
        graph->setInput(0, x);
        graph->infer();
    }
    state.counters["layer_us"] = benchmark::Counter(
        kLayers * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall time is used because work done on pool threads would not show in the CPU time of the
// benchmark's own thread.
BENCHMARK(BM_LayerFixedCost)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 3,145,728 floats, or 12 MiB. Both copy benchmarks use this shape, so their bandwidths compare
// directly.
const Shape kImage({1, 3, 1024, 1024});

void BM_BlobSetTensor(benchmark::State& state) {
    auto instance = TovraInstance::create();
    core::Blob blob("input", instance);
    blob.setDatatype(Util::Protobufmodel::FLOAT);
    blob.setShape(kImage);
    Tensor source = Tensor::createFilled(kImage, 1.5f, instance);
    for (auto _ : state) {
        blob.setTensor(source);
        // Makes the compiler treat memory as observed, so the repeated copies of unchanged data
        // are not dropped.
        benchmark::ClobberMemory();
    }
    // Counts the payload once per iteration, not read plus write; BM_Memcpy counts the same way.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.len()) * 4);
}
BENCHMARK(BM_BlobSetTensor)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
    // The vector zero-fills the destination, so its memory has been written once before timing
    // starts and first-touch page faults stay out of the loop.
    std::vector<float> source(kImage.len(), 1.5f), destination(kImage.len());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.len()) * 4);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
