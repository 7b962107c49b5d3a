// Element-wise add and multiply of tensors, with and without broadcasting,
// next to memcpy over the same buffers. Arguments: element count, threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

using tovra::Tensor;
using tovra::TovraInstance;
using tovra::TensorUtil::Shape;

namespace {

constexpr unsigned kCols = 1024;

std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

enum class Operand { Same, Row, Column };

template <bool Multiply, Operand Kind>
void BM_Eltwise(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    const auto instance = instanceWith(int(state.range(1)));
    const unsigned rows = n / kCols;
    const Shape outShape(rows, kCols);
    const Shape bShape = Kind == Operand::Same ? outShape : Kind == Operand::Row ? Shape(1, kCols) : Shape(rows, 1);
    Tensor out(outShape, instance), a(outShape, instance), b(bShape, instance);
    a.fill(1.5f);
    b.fill(0.75f);
    out.fill(0.0f);
    for (auto _ : state) {
        if (Multiply)
            out.mul(a, b);
        else
            out.add(a, b);
        benchmark::DoNotOptimize(out.data.get());
        benchmark::ClobberMemory();
    }
    // Bytes that must move: out written, a and b read.
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(out.count) + a.count + b.count) * 4);
}

void BM_Memcpy(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    const auto instance = instanceWith(int(state.range(1)));
    Tensor out(Shape(n), instance), a(Shape(n), instance);
    a.fill(1.5f);
    out.fill(0.0f);
    const auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        // The same split as the element loop: whole units of 65536 floats.
        const int units = int((n + 65535) / 65536);
        pool->exec(0, units, 1, [&](int first, int last) {
            const size_t begin = size_t(first) * 65536, end = std::min<size_t>(size_t(last) * 65536, n);
            std::memcpy(out.data.get() + begin, a.data.get() + begin, (end - begin) * 4);
        });
        benchmark::DoNotOptimize(out.data.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 8);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int64_t n : {int64_t(1) << 20, int64_t(1) << 24})
        for (int64_t threads : {1, 8}) b->Args({n, threads});
    b->ArgNames({"n", "threads"})->UseRealTime();
}

BENCHMARK(BM_Memcpy)->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, false, Operand::Same)->Name("BM_Add/same")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, false, Operand::Row)->Name("BM_Add/row")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, false, Operand::Column)->Name("BM_Add/column")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, true, Operand::Same)->Name("BM_Mul/same")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, true, Operand::Row)->Name("BM_Mul/row")->Apply(Args);
BENCHMARK_TEMPLATE(BM_Eltwise, true, Operand::Column)->Name("BM_Mul/column")->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
