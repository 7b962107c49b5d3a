// The tovra half of the side-by-side profile: one ONNX model, the median of
// whole inferences after the warm-ups, then the profiled inferences, printed
// as tab-separated lines for side_by_side.py:
//
//   isa <highest instruction set the dispatchers pick from>
//   median_ms <ms>
//   profiled_ms <median of the profiled inferences, ms>
//   walk_us <the chains' walks an inference, us>
//   walk <producer> <its chain's walk an inference, us>
//   chained <name of a layer that ran chained>
//   layer <name> <type> <first output> <mean us> <kernel family> <instruction set>
//
//   side_by_side_tovra MODEL.onnx [--threads N] [--env ID] [--runs N] [--profiled N] [--warmups N] [--memory-mode M] [--no-chain]
//                      [--alternate-chain] [--alternate-tiles] [--all-tiles]
//
// --alternate-chain (memory mode 1 only, where no buffer plan is recorded
// with the chains) times chained and unchained inferences in turn in one
// process and prints the unchained median first, then the chained layers'
// cost an inference both ways (rounds of profiled inferences in turn):
//
//   unchained_median_ms <ms>
//   eltwise_us <chained us> <unchained us> share <chained / unchained>
//
// --alternate-tiles (any memory mode) does the same with the chains walking
// every finished output in place of taking the tiles of the producers whose
// tiles pay (of every producer that reports them with --all-tiles):
//
//   walk_median_ms <ms>
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../capi_bench_support.h"
#include "api/tovra_network.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer_chain.h"
#include "core/simd/convolution.h"

using namespace tovra::bench;

namespace {

// "Im2Col2DLogic<...Im2Col_AVX512>" -> {"Im2Col2D", "avx512"}.
std::pair<std::string, std::string> kernelOf(const tovra::core::simd::Convolution& kernel) {
    int status = 0;
    const char* raw = typeid(kernel).name();
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 ? demangled.get() : raw;
    const size_t open = name.find('<');
    std::string outer = name.substr(0, open);
    outer = outer.substr(outer.rfind(':') == std::string::npos ? 0 : outer.rfind(':') + 1);
    if (outer.size() > 5 && outer.compare(outer.size() - 5, 5, "Logic") == 0) outer.resize(outer.size() - 5);
    std::string isa = "-";
    if (open != std::string::npos) {
        std::string args = name.substr(open);
        std::transform(args.begin(), args.end(), args.begin(), ::toupper);
        for (const char* set : {"AVX512", "AVX2", "SSE2", "NEON", "NOSIMD"})
            if (args.find(set) != std::string::npos) {
                isa = set;
                std::transform(isa.begin(), isa.end(), isa.begin(), ::tolower);
                break;
            }
    }
    return {outer, isa};
}

}  // namespace

int main(int argc, char** argv) {
    toolName() = "side_by_side_tovra";
    std::string model;
    int threads = 1, env = 0;
    long runs = 15, profiled = 10, warmups = 3, memoryMode = -1;
    bool alternate = false, alternateTiles = false;
    using Tiles = tovra::core::graph::LayerChain::Tiles;
    Tiles tiles = Tiles::Paying;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--threads") threads = static_cast<int>(number("--threads", value(), 1, 256));
        else if (a == "--env") env = static_cast<int>(number("--env", value(), -1, 65535));
        else if (a == "--runs") runs = number("--runs", value(), 1, 100000);
        else if (a == "--profiled") profiled = number("--profiled", value(), 1, 100000);
        else if (a == "--warmups") warmups = number("--warmups", value(), 0, 100000);
        else if (a == "--memory-mode") memoryMode = number("--memory-mode", value(), 0, 255);
        else if (a == "--no-chain") tovra::core::graph::LayerChain::test_setEnabled(false);
        else if (a == "--alternate-chain") alternate = true;
        else if (a == "--alternate-tiles") alternateTiles = true;
        else if (a == "--all-tiles") tiles = Tiles::All;
        else if (a.rfind("--", 0) == 0) fail("unknown option " + a);
        else if (model.empty()) model = a;
        else fail("give one model");
    }
    if (alternate && memoryMode != 1) fail("--alternate-chain needs --memory-mode 1");
    if (model.empty()) fail("usage: side_by_side_tovra MODEL.onnx [--threads N] [--env ID] [--runs N] [--profiled N] [--warmups N] [--memory-mode M] [--no-chain] [--alternate-chain] [--alternate-tiles] [--all-tiles]");
    tovra::core::graph::LayerChain::test_setTiles(tiles);

    TOVRANetwork* net = nullptr;
    check(tovraCreate(&net, env, threads), "tovraCreate", net);
    if (memoryMode >= 0) check(tovraSetMemoryMode(net, static_cast<int>(memoryMode)), "tovraSetMemoryMode", net);
    check(tovraOpenWeightFileA(net, model.c_str()), "tovraOpenWeightFileA", net);

    printIsa();
    Prediction prediction(net);
    auto predict = [&] { return prediction.run(); };

    for (long i = 0; i < warmups; ++i) predict();
    std::vector<double> times;
    if (alternate) {
        // Chained and unchained inferences in turn, in one process.
        std::vector<double> unchained;
        for (long i = 0; i < 2 * runs; ++i) {
            tovra::core::graph::LayerChain::test_setEnabled(i % 2 == 0);
            (i % 2 == 0 ? times : unchained).push_back(predict());
        }
        tovra::core::graph::LayerChain::test_setEnabled(true);
        std::printf("unchained_median_ms\t%.4f\n", median(unchained));
        // The chained layers' own cost, chained and unchained in turn: rounds
        // of fresh profiles of three inferences each way (the profile's mean
        // leaves out the first; so does the walk timer). Chained, they cost
        // the walks plus their entries (their preparation).
        std::vector<double> chainedUs, unchainedUs;
        for (long round = 0; round < profiled; ++round)
            for (const bool chained : {true, false}) {
                tovra::core::graph::LayerChain::test_setEnabled(chained);
                check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
                predict();
                tovra::core::graph::LayerChain::test_setTimeWalks(chained);
                const unsigned long long before = tovra::core::graph::LayerChain::test_walkNanoseconds();
                predict();
                predict();
                tovra::core::graph::LayerChain::test_setTimeWalks(false);
                double us = double(tovra::core::graph::LayerChain::test_walkNanoseconds() - before) / 2000.0;
                const auto rows = layerRows(net);
                for (const std::string& member : tovra::core::graph::LayerChain::test_timedMembers()) {
                    const auto row = rows.find(member);
                    if (row != rows.end()) us += std::atof(row->second[3].c_str());
                }
                (chained ? chainedUs : unchainedUs).push_back(us);
                check(tovraSetProfileMode(net, 0), "tovraSetProfileMode", net);
            }
        tovra::core::graph::LayerChain::test_setEnabled(true);
        // Medians of the rounds, us an inference, and their ratio.
        std::printf("eltwise_us\t%.1f\t%.1f\tshare\t%.3f\n", median(chainedUs), median(unchainedUs),
                    median(chainedUs) / median(unchainedUs));
    } else if (alternateTiles) {
        std::vector<double> walked;
        for (long i = 0; i < 2 * runs; ++i) {
            tovra::core::graph::LayerChain::test_setTiles(i % 2 == 0 ? tiles : Tiles::None);
            (i % 2 == 0 ? times : walked).push_back(predict());
        }
        tovra::core::graph::LayerChain::test_setTiles(tiles);
        std::printf("walk_median_ms\t%.4f\n", median(walked));
    } else {
        for (long i = 0; i < runs; ++i) times.push_back(predict());
    }
    std::printf("median_ms\t%.4f\n", median(times));

    check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
    // The chains' walks over the profiled inferences, which the layers'
    // entries leave inside their producers'.
    tovra::core::graph::LayerChain::test_setTimeWalks(true);
    const unsigned long long walked = tovra::core::graph::LayerChain::test_walkNanoseconds();
    const auto walkedBy = tovra::core::graph::LayerChain::test_walkNanosecondsByProducer();
    // Their own whole times: the layers' sum is compared with these, taken in
    // the same stretch, not with the median above.
    std::vector<double> profiledTimes;
    for (long i = 0; i < profiled; ++i) profiledTimes.push_back(predict());
    std::printf("profiled_ms\t%.4f\n", median(profiledTimes));
    std::printf("walk_us\t%.1f\n",
                double(tovra::core::graph::LayerChain::test_walkNanoseconds() - walked) / 1000.0 / double(profiled));
    tovra::core::graph::LayerChain::test_setTimeWalks(false);
    for (const auto& walk : tovra::core::graph::LayerChain::test_walkNanosecondsByProducer()) {
        const auto before = walkedBy.find(walk.first);
        const unsigned long long earlier = before == walkedBy.end() ? 0 : before->second;
        std::printf("walk\t%s\t%.1f\n", walk.first.c_str(), double(walk.second - earlier) / 1000.0 / double(profiled));
    }
    for (const std::string& member : tovra::core::graph::LayerChain::test_timedMembers())
        std::printf("chained\t%s\n", member.c_str());
    const auto rows = layerRows(net);

    for (const auto& layer : net->graph->getLayerManager()) {
        std::string family = "-", isa = "-";
        if (auto conv = std::dynamic_pointer_cast<tovra::core::ConvolutionLayer>(layer))
            if (conv->cpu_kernel) std::tie(family, isa) = kernelOf(*conv->cpu_kernel);
        const auto& outputs = layer->getOutputs();
        const std::string out = !outputs.empty() && outputs[0] ? outputs[0]->getName() : "";
        const auto t = rows.find(layer->getName());
        std::printf("layer\t%s\t%s\t%s\t%s\t%s\t%s\n", layer->getName().c_str(), layer->getLayerType().c_str(),
                    out.c_str(), t == rows.end() ? "N/A" : t->second[3].c_str(), family.c_str(), isa.c_str());
    }
    tovraDestroy(net);
    return 0;
}
