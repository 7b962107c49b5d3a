#include <benchmark/benchmark.h>

#include <vector>

#include "util/cpu_info.h"
#include "util/half_float.h"

namespace hf = tovra::Util::half_float;

using BufFn = void (*)(void*, const void*, size_t);

template <BufFn fn, size_t In, size_t Out>
static void BM_Convert(benchmark::State& state) {
    if (fn == hf::f16c::float2half_buf || fn == hf::f16c::half2float_buf) {
        if (!tovra::Util::CPUInfo::getInstance().f16c) {
            state.SkipWithError("no F16C");
            return;
        }
    }
    const size_t n = size_t(state.range(0));
    std::vector<unsigned char> src(n * In), dst(n * Out);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (unsigned char)(i * 37 + 11);
    for (auto _ : state) {
        fn(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * (In + Out)));
}
BENCHMARK_TEMPLATE(BM_Convert, hf::nosimd::float2half_buf, 4, 2)->Arg(1 << 20)->Name("FloatToHalf/table");
BENCHMARK_TEMPLATE(BM_Convert, hf::f16c::float2half_buf, 4, 2)->Arg(1 << 20)->Name("FloatToHalf/f16c");
BENCHMARK_TEMPLATE(BM_Convert, hf::nosimd::half2float_buf, 2, 4)->Arg(1 << 20)->Name("HalfToFloat/table");
BENCHMARK_TEMPLATE(BM_Convert, hf::f16c::half2float_buf, 2, 4)->Arg(1 << 20)->Name("HalfToFloat/f16c");
