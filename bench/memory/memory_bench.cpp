// Open time, first and later inference times and resident memory of one ONNX
// model in one memory mode, through the C API, as tab-separated lines for
// memory.py:
//
//   isa <highest instruction set the dispatchers pick from>
//   open_ms <ms>
//   rss_open_kib <current> <peak>
//   first_ms <ms>
//   median_ms <ms>
//   rss_runs_kib <current> <peak>      (after the first and three more inferences)
//   minor_faults <first> <second> <last>   (page faults of those inferences)
//   layer <name> <type> <first us> <later mean us>   (with --layers: every run profiled)
//
// With --output FILE, the outputs of the first and the last inference go to
// FILE as raw floats, one after the other, to compare builds bit for bit.
//
//   memory_bench MODEL.onnx [--mode N] [--threads N] [--runs N] [--layers] [--output FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "../capi_bench_support.h"

using namespace tovra::bench;

namespace {

// VmRSS and VmHWM of this process in KiB.
std::pair<long, long> residentKib() {
    std::ifstream status("/proc/self/status");
    long rss = -1, peak = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    return {rss, peak};
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
    toolName() = "memory_bench";
    std::string model;
    int threads = 8;
    long mode = -1, runs = 10;
    bool layers = false;
    std::string outputFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--threads") threads = static_cast<int>(number("--threads", value(), 1, 256));
        else if (a == "--mode") mode = number("--mode", value(), 0, 31);
        else if (a == "--runs") runs = number("--runs", value(), 4, 100000);
        else if (a == "--layers") layers = true;
        else if (a == "--output") outputFile = value();
        else if (a.rfind("--", 0) == 0) fail("unknown option " + a);
        else if (model.empty()) model = a;
        else fail("give one model");
    }
    if (model.empty())
        fail("usage: memory_bench MODEL.onnx [--mode N] [--threads N] [--runs N] [--layers] [--output FILE]");

    TOVRANetwork* net = nullptr;
    check(tovraCreate(&net, 0, threads), "tovraCreate", net);
    if (mode >= 0) check(tovraSetMemoryMode(net, static_cast<unsigned>(mode)), "tovraSetMemoryMode", net);
    auto t0 = std::chrono::steady_clock::now();
    check(tovraOpenWeightFileA(net, model.c_str()), "tovraOpenWeightFileA", net);
    printIsa();
    std::printf("open_ms\t%.2f\n", msSince(t0));
    auto rss = residentKib();
    std::printf("rss_open_kib\t%ld\t%ld\n", rss.first, rss.second);

    Prediction prediction(net);
    auto predict = [&] { return prediction.run(); };

    if (layers) check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
    long faults = minorFaults();
    std::printf("first_ms\t%.2f\n", predict());
    std::vector<long> runFaults{minorFaults() - faults};
    const std::vector<float> firstOutput = prediction.lastOutput();
    std::map<std::string, std::vector<std::string>> first;
    if (layers) {
        first = layerRows(net);
        // Switched on again: a new profiler for the later runs.
        check(tovraSetProfileMode(net, 0), "tovraSetProfileMode", net);
        check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
    }
    std::vector<double> times;
    for (long i = 1; i < runs; ++i) {
        faults = minorFaults();
        times.push_back(predict());
        if (i == 1 || i == runs - 1) runFaults.push_back(minorFaults() - faults);
        if (i == 3) {
            rss = residentKib();
            std::printf("rss_runs_kib\t%ld\t%ld\n", rss.first, rss.second);
        }
    }
    std::printf("median_ms\t%.2f\n", median(times));
    if (!outputFile.empty()) {
        std::ofstream out(outputFile, std::ios::binary);
        for (const std::vector<float>* values : {&firstOutput, &prediction.lastOutput()})
            out.write(reinterpret_cast<const char*>(values->data()), std::streamsize(values->size() * sizeof(float)));
        if (!out) fail("cannot write " + outputFile);
    }
    std::printf("minor_faults\t%ld\t%ld\t%ld\n", runFaults[0], runFaults[1], runFaults[2]);
    if (layers) {
        for (const auto& row : layerRows(net)) {
            const auto once = first.find(row.first);
            if (once == first.end()) continue;
            std::printf("layer\t%s\t%s\t%s\t%s\n", row.first.c_str(), row.second[2].c_str(), once->second[3].c_str(),
                        row.second[3].c_str());
        }
    }
    tovraDestroy(net);
    return 0;
}
