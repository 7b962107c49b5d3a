// Open time, first and later inference times and resident memory of one ONNX
// model in one memory mode, through the C API, as tab-separated lines for
// memory.py:
//
//   open_ms <ms>
//   rss_open_kib <current> <peak>
//   first_ms <ms>
//   median_ms <ms>
//   rss_runs_kib <current> <peak>      (after the first and three more inferences)
//   layer <name> <type> <first us> <later mean us>   (with --layers: every run profiled)
//
//   memory_bench MODEL.onnx [--mode N] [--threads N] [--runs N] [--layers]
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

#include "api/tovra.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "memory_bench: %s\n", message.c_str());
    std::exit(1);
}

void check(int status, const char* call, TOVRANetwork* net) {
    if (status == 0) return;
    std::string detail = net ? tovraGetErrorDetail(net) : "";
    fail(std::string(call) + " failed: " + tovraGetStatusString(status) + (detail.empty() ? "" : ": " + detail));
}

long number(const char* flag, const char* text, long low, long high) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end || v < low || v > high)
        fail(std::string(flag) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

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

// Layer name -> the cells of its row in the LayerInfo table of the summary;
// the fourth is the mean time in us.
std::map<std::string, std::vector<std::string>> layerRows(TOVRANetwork* net) {
    unsigned length = 0;
    check(tovraGetSummaryLength(net, &length), "tovraGetSummaryLength", net);
    std::vector<char> text(length + 1);
    check(tovraSummary(net, text.data(), length + 1), "tovraSummary", net);
    std::istringstream in(text.data());
    std::map<std::string, std::vector<std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("====", 0) == 0) {
            inTable = line == "====LayerInfo====";
            continue;
        }
        if (!inTable || line.rfind("Index\t", 0) == 0) continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        if (cells.size() >= 4) rows[cells[1]] = cells;
    }
    return rows;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    int threads = 8;
    long mode = -1, runs = 10;
    bool layers = false;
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
        else if (a.rfind("--", 0) == 0) fail("unknown option " + a);
        else if (model.empty()) model = a;
        else fail("give one model");
    }
    if (model.empty()) fail("usage: memory_bench MODEL.onnx [--mode N] [--threads N] [--runs N] [--layers]");

    TOVRANetwork* net = nullptr;
    check(tovraCreate(&net, 0, threads), "tovraCreate", net);
    if (mode >= 0) check(tovraSetMemoryMode(net, static_cast<unsigned>(mode)), "tovraSetMemoryMode", net);
    auto t0 = std::chrono::steady_clock::now();
    check(tovraOpenWeightFileA(net, model.c_str()), "tovraOpenWeightFileA", net);
    std::printf("open_ms\t%.2f\n", since(t0));
    auto rss = residentKib();
    std::printf("rss_open_kib\t%ld\t%ld\n", rss.first, rss.second);

    unsigned inDim = 0, outDim = 0;
    check(tovraGetInputDim(net, &inDim), "tovraGetInputDim", net);
    check(tovraGetOutputDim(net, &outDim), "tovraGetOutputDim", net);
    std::vector<unsigned> inShape(inDim), outShape(outDim);
    check(tovraGetInputShapeND(net, inShape.data(), inDim), "tovraGetInputShapeND", net);
    check(tovraGetOutputShapeND(net, outShape.data(), outDim), "tovraGetOutputShapeND", net);
    size_t inCount = 1, outCount = 1;
    for (unsigned d : inShape) inCount *= d;
    for (unsigned d : outShape) outCount *= d;
    std::vector<float> input(inCount), output(outCount);
    unsigned seed = 1;
    for (float& v : input) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    auto predict = [&] {
        const auto start = std::chrono::steady_clock::now();
        check(tovraPredict(net, output.data(), static_cast<unsigned>(outCount * 4), input.data(),
                           static_cast<unsigned>(inCount * 4)),
              "tovraPredict", net);
        return since(start);
    };

    if (layers) check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
    std::printf("first_ms\t%.2f\n", predict());
    std::map<std::string, std::vector<std::string>> first;
    if (layers) {
        first = layerRows(net);
        // Switched on again: a new profiler for the later runs.
        check(tovraSetProfileMode(net, 0), "tovraSetProfileMode", net);
        check(tovraSetProfileMode(net, 1), "tovraSetProfileMode", net);
    }
    std::vector<double> times;
    for (long i = 1; i < runs; ++i) {
        times.push_back(predict());
        if (i == 3) {
            rss = residentKib();
            std::printf("rss_runs_kib\t%ld\t%ld\n", rss.first, rss.second);
        }
    }
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    std::printf("median_ms\t%.2f\n", n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2);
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
