// Cost of turning a parsed model into a graph: dispatch, and dispatch with
// wiring, shape settling and folding, over long Caffe chains whose every
// second layer works in place.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/builder/graph_builder.h"
#include "core/graph/graph.h"
#include "util/instance/tovra_instance.h"
#include "util/model/proto_text_reader.h"

namespace {

// Even steps add a Sigmoid that writes a new blob, and odd steps add a ReLU whose bottom and top
// are the same blob. chain(4) gives s0 b0 to b1, r1 on b1, s2 b1 to b2, r3 on b2, so four layers
// need only b0 to b2.
std::string chain(int layers) {
    std::ostringstream text;
    text << "name: \"chain\"\n"
         << "layer { name: \"data\" type: \"Input\" top: \"b0\" input_param { shape { dim: 1 dim: 16 } } }\n";
    int blob = 0;
    for (int i = 0; i < layers; ++i) {
        if (i % 2) {
            text << "layer { name: \"r" << i << "\" type: \"ReLU\" bottom: \"b" << blob << "\" top: \"b" << blob
                 << "\" }\n";
        } else {
            text << "layer { name: \"s" << i << "\" type: \"Sigmoid\" bottom: \"b" << blob << "\" top: \"b"
                 << blob + 1 << "\" }\n";
            // Moves on only after a Sigmoid, so the ReLU that follows names the blob just written.
            ++blob;
        }
    }
    return text.str();
}

std::unique_ptr<tovra::Util::PTree::IPTree> parse(int layers) {
    return tovra::Util::ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(chain(layers)));
}

// The tree is parsed once before the loop, so text parsing stays out of the time, while each
// iteration constructs and destroys a builder over that same tree.
void BM_Dispatch(benchmark::State& state) {
    const auto tree = parse(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tovra::core::GraphBuilder builder(*tree);
        benchmark::DoNotOptimize(builder.getOutputCount());
    }
    // Counts the generated layers only: Arg(64) is 64 items, although the text also holds the
    // Input layer.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Dispatch)->Arg(64)->Arg(1024);

void BM_DispatchAndBuild(benchmark::State& state) {
    const auto tree = parse(static_cast<int>(state.range(0)));
    const auto instance = tovra::TovraInstance::create();
    for (auto _ : state) {
        // Constructed inside the loop here as well, so the time includes the work BM_Dispatch
        // measures, plus build() and the destruction of the graph.
        tovra::core::GraphBuilder builder(*tree);
        auto graph = builder.build(instance, nullptr);
        benchmark::DoNotOptimize(graph->getBlobCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DispatchAndBuild)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
