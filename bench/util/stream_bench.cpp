#include <benchmark/benchmark.h>

#include <string>

#include "util/memory_stream.h"

// Sequential reads through the 64 KiB windows of a memory stream.
static void BM_MemoryStreamSequential(benchmark::State& state) {
    const std::string data(size_t(16) << 20, 'x');
    const size_t chunk = size_t(state.range(0));
    std::string out(chunk, '\0');
    for (auto _ : state) {
        tovra::Util::MemoryStream in(data.data(), unsigned(data.size()));
        while (in.read(out.data(), std::streamsize(chunk))) {
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_MemoryStreamSequential)->Arg(16)->Arg(4096)->Arg(1 << 20);
BENCHMARK_MAIN();
