// What the bench programs that drive one model through the C interface share:
// failing with the call's status and detail, number options, the random input
// and the timed prediction, the LayerInfo table of the summary, and the
// instruction set the kernel dispatchers pick from.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "util/cpu_info.h"

namespace tovra::bench {

// The program's name in its messages; set first thing in main.
inline const char*& toolName() {
    static const char* name = "bench";
    return name;
}

[[noreturn]] inline void fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", toolName(), message.c_str());
    std::exit(1);
}

inline void check(int status, const char* call, TOVRANetwork* net) {
    if (status == 0) return;
    std::string detail = net ? tovraGetErrorDetail(net) : "";
    fail(std::string(call) + " failed: " + tovraGetStatusString(status) + (detail.empty() ? "" : ": " + detail));
}

// "isa <level>": the highest instruction set the library's dispatchers pick
// from, after TOVRA_CPU_ISA_CAP.
inline void printIsa() {
    std::printf("isa\t%s\n",
                CpuFeature::isa_level_name(Util::CPUInfo::getInstance().bestLevel()));
}

inline long number(const char* flag, const char* text, long low, long high) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end || v < low || v > high)
        fail(std::string(flag) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Layer name -> the cells of its row in the LayerInfo table of the summary;
// the fourth is the mean time in us.
inline std::map<std::string, std::vector<std::string>> layerRows(TOVRANetwork* net) {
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

// Every input of the network filled with the same pseudo-random sequence in
// [-1, 1), set by blob index before each inference, and room for the first
// output.
class Prediction {
public:
    explicit Prediction(TOVRANetwork* net) : net(net) {
        unsigned inputCount = 0;
        check(tovraGetInputBlobCount(net, &inputCount), "tovraGetInputBlobCount", net);
        for (unsigned i = 0; i < inputCount; ++i) {
            Input in;
            check(tovraGetBlobIndexByInputIndex(net, &in.blob, i), "tovraGetBlobIndexByInputIndex", net);
            in.values.resize(blobElements(in.blob));
            unsigned seed = 1;  // each input from the start, as ort_profile.js fills them
            for (float& v : in.values) {
                seed = seed * 1103515245u + 12345u;
                v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            }
            inputs.push_back(std::move(in));
        }
        check(tovraGetBlobIndexByOutputIndex(net, &outputBlob, 0), "tovraGetBlobIndexByOutputIndex", net);
        output.resize(blobElements(outputBlob));
    }

    // One inference; its time in ms.
    double run() {
        const auto start = std::chrono::steady_clock::now();
        for (const Input& in : inputs)
            check(tovraSetInputBlobData(net, in.values.data(), static_cast<unsigned>(in.values.size() * 4), in.blob),
                  "tovraSetInputBlobData", net);
        check(tovraUpdate(net), "tovraUpdate", net);
        check(tovraGetBlobData(net, output.data(), static_cast<unsigned>(output.size() * 4), outputBlob),
              "tovraGetBlobData", net);
        return msSince(start);
    }
    // The output of the last inference.
    const std::vector<float>& lastOutput() const { return output; }

private:
    struct Input {
        unsigned blob = 0;
        std::vector<float> values;
    };

    size_t blobElements(unsigned blob) {
        unsigned dim = 0;
        check(tovraGetBlobDim(net, &dim, blob), "tovraGetBlobDim", net);
        std::vector<unsigned> shape(dim);
        check(tovraGetBlobShapeND(net, shape.data(), dim, blob), "tovraGetBlobShapeND", net);
        size_t count = 1;
        for (unsigned d : shape) count *= d;
        return count;
    }

    TOVRANetwork* net;
    std::vector<Input> inputs;
    unsigned outputBlob = 0;
    std::vector<float> output;
};

}  // namespace tovra::bench
