// Throughput of the model readers: the compressed weight stream, stored-data
// conversion from memory and from a stream, and parsing of large models.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/model/data_converter.h"
#include "util/model/proto_builder.h"
#include "util/model/proto_text_reader.h"
#include "util/model/protobufmodel_encoder.h"

using namespace tovra::Util;
using namespace tovra::Util::Protobufmodel;
using namespace tovra_test;

namespace {

std::vector<float> weights(size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = normal(rng);
    }
    return v;
}

std::string encoded(const std::vector<float>& v, uint32_t bits, float threshold) {
    std::ostringstream out;
    encode(out, v.data(), v.size(), bits, threshold);
    return out.str();
}

constexpr size_t kValues = 1 << 22;

void BM_CompressedStreamEncode(benchmark::State& state) {
    const auto v = weights(kValues);
    const auto bits = static_cast<uint32_t>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encoded(v, bits, 1e-3f).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * kValues * 4);
    state.counters["ratio"] = static_cast<double>(kValues * 4) / bytes;
}
BENCHMARK(BM_CompressedStreamEncode)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_CompressedStreamDecode(benchmark::State& state) {
    const std::string s = encoded(weights(kValues), static_cast<uint32_t>(state.range(0)), 1e-3f);
    for (auto _ : state) {
        unsigned long n = 0;
        auto out = DataConverter::convertTovraCompressedStream(s.data(), s.size(), n);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * kValues * 4);
}
BENCHMARK(BM_CompressedStreamDecode)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

// Plain floats and int64 varints, from memory (arg 0) or from a stream (arg 1).
void BM_ConvertFloats(benchmark::State& state) {
    const auto v = weights(kValues);
    const std::string bytes = packedFloats(v);
    std::vector<float> out(kValues);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            DataConverter::convertLittleEndianFloat<float, float>(out.data(), kValues, bytes.data(), bytes.size());
        } else {
            std::istringstream in(bytes);
            DataConverter::convertLittleEndianFloat<float, float>(out.data(), kValues, in, bytes.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ConvertFloats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConvertVarints(benchmark::State& state) {
    std::vector<int64_t> v(kValues / 4);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<int64_t>(i * 2654435761u % 100000) - 50000;
    }
    const std::string bytes = packedVarints(v);
    std::vector<long> out(v.size());
    for (auto _ : state) {
        if (state.range(0) == 0) {
            DataConverter::convertVarInts<long, long>(out.data(), out.size(), bytes.data(), bytes.size());
        } else {
            std::istringstream in(bytes);
            DataConverter::convertVarInts<long, long>(out.data(), out.size(), in, bytes.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ConvertVarints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 256 initializers of 256 KiB: parsing must skip their payloads.
void BM_ParseOnnxWeights(benchmark::State& state) {
    const std::string payload = packedFloats(weights(1 << 16));
    std::string graph;
    for (int i = 0; i < 256; ++i) {
        graph += fieldBytes(5, fieldVarint(1, 1 << 16) + fieldVarint(2, 1) + fieldBytes(8, "w" + std::to_string(i)) +
                                   fieldBytes(9, payload));
    }
    const std::string model = fieldVarint(1, 8) + fieldBytes(7, graph);
    std::istringstream in(model);  // the reader leaves it rewound
    for (auto _ : state) {
        auto tree = ProtoTextReader::readOnnx(in, nullptr);
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(state.iterations() * model.size());
}
BENCHMARK(BM_ParseOnnxWeights)->Unit(benchmark::kMillisecond);

// 20000 nodes with a few attributes each.
void BM_ParseOnnxNodes(benchmark::State& state) {
    std::string graph;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = std::to_string(i);
        graph += fieldBytes(1, fieldBytes(1, "t" + id) + fieldBytes(2, "t" + std::to_string(i + 1)) +
                                   fieldBytes(3, "n" + id) + fieldBytes(4, "Relu") +
                                   fieldBytes(5, fieldBytes(1, "alpha") + fieldFixed32(2, 0.1f)) +
                                   fieldBytes(5, fieldBytes(1, "axes") + fieldVarint(8, 1) + fieldVarint(8, 2)));
    }
    const std::string model = fieldVarint(1, 8) + fieldBytes(7, graph);
    for (auto _ : state) {
        std::istringstream in(model);
        auto tree = ProtoTextReader::readOnnx(in, nullptr);
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_ParseOnnxNodes)->Unit(benchmark::kMillisecond);

void BM_ParsePrototxt(benchmark::State& state) {
    std::string text = "name: \"net\"\n";
    for (int i = 0; i < 10000; ++i) {
        const std::string id = std::to_string(i);
        text += "layer {\n  name: \"conv" + id + "\"\n  type: \"Convolution\"\n  bottom: \"b" + id +
                "\"\n  top: \"b" + std::to_string(i + 1) +
                "\"\n  convolution_param {\n    num_output: 64\n    kernel_size: 3\n    pad: 1\n  }\n}\n";
    }
    for (auto _ : state) {
        auto tree = ProtoTextReader::readPrototxt(std::make_shared<std::istringstream>(text));
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParsePrototxt)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
