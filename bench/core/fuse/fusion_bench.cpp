// Build time and median inference latency of one ONNX model through the C
// interface, with layer fusion on or off; driven by fusion_bench.py, which
// prints the tables next to torch.
//
//   fusion_bench MODEL THREADS RUNS [--no-fusion] [--callbacks] [--mmap CACHE_DIR] [--build-only]
//
// Prints "build_ms B median_ms M isa I layers L": the open-and-build time,
// the median of RUNS inferences on random inputs, the instruction set the
// convolution kernels pick, and the layer count of the built graph.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "util/cpu_info.h"

namespace {

// The entries are positional: open, seek, tell, read, size, close. The open entry treats its
// argument as a path string, which is why main hands the model path to tovraOpenWeightEx together
// with this table.
_tovraFileCallback fileCallbacks() {
    return {[](const void* args) -> void* { return std::fopen(static_cast<const char*>(args), "rb"); },
            [](void* f, long long offset) { return std::fseek(static_cast<FILE*>(f), long(offset), SEEK_SET); },
            [](void* f) -> long long { return std::ftell(static_cast<FILE*>(f)); },
            [](void* buffer, long long size, void* f) {
                // With an element size of 1, fread returns bytes, so a short read is reported as
                // failure: asking for 10 bytes with 4 left returns 4 and gives -1.
                return std::fread(buffer, 1, size_t(size), static_cast<FILE*>(f)) == size_t(size) ? 0 : -1;
            },
            [](void* f) -> long long {
                FILE* file = static_cast<FILE*>(f);
                // The size is found by seeking to the end, so the position is saved first and
                // restored afterwards; otherwise a size query between two reads would move the
                // next read.
                const long at = std::ftell(file);
                std::fseek(file, 0, SEEK_END);
                const long size = std::ftell(file);
                std::fseek(file, at, SEEK_SET);
                return size;
            },
            [](void* f) { return std::fclose(static_cast<FILE*>(f)); }};
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Returns 1 so that main can report and exit in one statement. A null net is allowed and prints no
// detail, which the cache path step relies on because it runs before a network exists.
int fail(TOVRANetwork* net, const char* what, int status) {
    std::fprintf(stderr, "%s failed: %d %s\n", what, status, net ? tovraGetErrorDetail(net) : "");
    return 1;
}

// Asks for the length first, then fills a buffer of that size. A failure of either call yields 0,
// so a printed count of 0 can also mean that no summary was available.
unsigned layerCount(TOVRANetwork* net) {
    unsigned length = 0;
    if (tovraGetSummaryLength(net, &length) != 0)
        return 0;
    std::string text(length, '\0');
    if (tovraSummary(net, &text[0], length) != 0)
        return 0;
    // The layer table: a title line, a header line, then one line per layer
    // up to the next title.
    const size_t end = std::min(text.find("\n====", 1), text.size());
    unsigned lines = 0;
    for (size_t i = 0; i < end; ++i)
        lines += text[i] == '\n';
    // The newline that ends the last layer line sits at end itself and is not counted. A title, a
    // header and 2 layers therefore give 3 newlines, and 3 - 1 = 2. The test keeps the unsigned
    // value from wrapping below zero.
    return lines >= 1 ? lines - 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: fusion_bench MODEL THREADS RUNS [--no-fusion] [--callbacks] [--mmap CACHE_DIR] "
                     "[--build-only]\n");
        return 2;
    }
    const char* model = argv[1];
    const int threads = std::atoi(argv[2]);
    const int runs = std::atoi(argv[3]);
    bool fusion = true, callbacks = false, buildOnly = false;
    const char* cache = nullptr;
    // Options may come in any order after the three positional arguments. Unknown ones are
    // ignored, as is --mmap without a directory after it.
    for (int i = 4; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-fusion")) fusion = false;
        else if (!std::strcmp(argv[i], "--callbacks")) callbacks = true;
        else if (!std::strcmp(argv[i], "--build-only")) buildOnly = true;
        else if (!std::strcmp(argv[i], "--mmap") && i + 1 < argc) cache = argv[++i];
    }
    if (cache && tovraSetTemporaryCachePathA(cache) != 0)
        return fail(nullptr, "tovraSetTemporaryCachePathA", -1);
    TOVRANetwork* net = nullptr;
    int status = tovraCreate(&net, 0, threads);
    if (status != 0)
        return fail(net, "tovraCreate", status);
    // Fusion and memory mode are set before the open call, because that call builds the graph and
    // is the part being timed.
    if (!fusion && (status = tovraDisableLayerFusion(net)) != 0)
        return fail(net, "tovraDisableLayerFusion", status);
    if (cache && (status = tovraSetMemoryMode(net, 16)) != 0)
        return fail(net, "tovraSetMemoryMode", status);
    const auto start = std::chrono::steady_clock::now();
    status = callbacks ? tovraOpenWeightEx(net, model, fileCallbacks(), 1) : tovraOpenWeightFileA(net, model);
    const double buildMs = msSince(start);
    if (status != 0)
        return fail(net, "open", status);

    double median = 0;
    if (!buildOnly) {
        unsigned inputs = 0;
        tovraGetInputBlobCount(net, &inputs);
        // The fixed seed gives every process the same inputs for the same model, so runs with and
        // without fusion work on equal data.
        std::mt19937 random(1);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<std::vector<float>> data(inputs);
        std::vector<unsigned> indexes(inputs);
        for (unsigned i = 0; i < inputs; ++i) {
            // Input numbers and blob indexes are different numberings; the blob index found here
            // is what the shape queries and tovraSetInputBlobData take.
            tovraGetBlobIndexByInputIndex(net, &indexes[i], i);
            unsigned dim = 0;
            tovraGetBlobDim(net, &dim, indexes[i]);
            std::vector<unsigned> shape(dim);
            tovraGetBlobShapeND(net, shape.data(), dim, indexes[i]);
            // Starts at 1, so an input with no dimensions still gets one element.
            size_t count = 1;
            for (unsigned d : shape)
                count *= d;
            data[i].resize(count);
            for (float& v : data[i])
                v = uniform(random);
        }
        std::vector<double> times;
        // Two extra rounds run first and are not recorded. Each recorded time covers both setting
        // the inputs and the update.
        for (int r = 0; r < runs + 2; ++r) {
            const auto t = std::chrono::steady_clock::now();
            for (unsigned i = 0; i < inputs; ++i)
                tovraSetInputBlobData(net, data[i].data(), unsigned(data[i].size() * 4), indexes[i]);
            if ((status = tovraUpdate(net)) != 0)
                return fail(net, "tovraUpdate", status);
            if (r >= 2)
                times.push_back(msSince(t));
        }
        std::sort(times.begin(), times.end());
        // Takes the upper middle of the sorted times: for 4 runs, index 2, the third smallest.
        // With RUNS at 0 nothing is recorded and the median is 0.
        median = times.empty() ? 0 : times[times.size() / 2];
    }
    const auto& cpu = tovra::Util::CPUInfo::getInstance();
    // Tested from the widest set down, so the first match wins; the avx2 label depends on the fma
    // flag.
    const char* isa = cpu.avx512 ? "avx512" : cpu.fma ? "avx2" : cpu.sse2 ? "sse2" : "portable";
    std::printf("build_ms %.3f median_ms %.3f isa %s layers %u\n", buildMs, median, isa, layerCount(net));
    tovraDestroy(net);
    return 0;
}
