// CPU runs of the element-wise and unary value layers, prepared once and
// computed repeatedly on instances of 1, 4 and 8 threads, with the bytes read
// plus written per second; a multi-threaded memcpy of the same bytes on the
// same pool is the bandwidth reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInUnits;
using bench::instanceWith;
using Shape = TensorUtil::Shape;
using DataType = Util::Protobufmodel::OnnxTensorDataType;
using core::ConvertValueLayer;
using core::EltwiseLayer;

// Fills the input with 251 repeating values from -125 * 0.37 + 1 = -45.25 up to 47.25, so signs
// and fractions are mixed. Elements are written as floats whatever the type, which only labels the
// blob. The pattern depends on the index alone, so two inputs of equal shape hold identical
// values.
std::shared_ptr<core::Blob> inputBlob(const std::string& name, const Shape& shape, DataType type,
                                      const std::shared_ptr<TovraInstance>& instance) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(type);
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int(i % 251u) - 125) * 0.37f + 1.0f;
    blob->setTensor(t);
    blob->commit();
    return blob;
}

// Takes the bytes of one iteration and must be called after the timing loop, when the iteration
// count is final. The product is formed in 64 bits, since a few dozen iterations over the largest
// arrays already exceed 32 bits.
void report(benchmark::State& state, uint64_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Prepares the layer on its inputs and times its CPU computation.
void runLayer(benchmark::State& state, const std::shared_ptr<core::DNNLayerBase>& layer,
              const std::vector<Shape>& shapes, DataType type) {
    // The layer arrives without an instance because the thread count is only known here, from the
    // first benchmark argument.
    auto instance = instanceWith(int(state.range(0)));
    layer->construct("bench", 1, instance);
    uint64_t bytes = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        layer->inputs.push_back(inputBlob("x" + std::to_string(i), shapes[i], type, instance));
        // Counts 4 bytes per element for every datatype, in line with the float storage. Shapes
        // are counted before broadcasting: [1, 64, 56, 56] + [1, 64, 1, 1] gives (200704 + 64 +
        // 200704) * 4 = 1605888 bytes once the output is added.
        bytes += uint64_t(shapes[i].len()) * 4;
    }
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    // Has to follow prepare(): the output blob is created without a shape, and the layer provides
    // one while preparing.
    bytes += uint64_t(layer->outputs[0]->getShape().len()) * 4;
    for (auto _ : state) {
        // Calls the CPU path directly, so the timing leaves out whatever compute() does around it.
        layer->_computeCpu();
        benchmark::ClobberMemory();
    }
    report(state, bytes);
}

// Makes a fresh layer on each call. The library may call a benchmark function several times while
// it searches for an iteration count, and runLayer appends to inputs and outputs, so a reused
// layer would collect extra blobs.
void eltwise(benchmark::State& state, EltwiseLayer::Mode mode, std::vector<Shape> shapes, DataType type) {
    runLayer(state, std::make_shared<EltwiseLayer>(mode), shapes, type);
}

// castTo has a meaning for Cast; the other modes registered below pass UNDEFINED.
void unary(benchmark::State& state, ConvertValueLayer::Mode mode, DataType castTo, Shape shape, DataType type) {
    runLayer(state, std::make_shared<ConvertValueLayer>(mode, castTo), {shape}, type);
}

// memcpy of n floats into another array, split in whole 64 Ki-float units on
// the pool as the layers split theirs: read plus written bytes.
void BM_Memcpy(benchmark::State& state) {
    const unsigned n = unsigned(state.range(1));
    copyInUnits(state, int(state.range(0)), n);
    // 4 bytes read and 4 written per float, the same way of counting as in runLayer, so the two
    // rates can be compared directly.
    report(state, uint64_t(n) * 8);
}

// 65536, 1048576 and 16777216 elements. In units of 64 Ki floats these are 1, 16 and 256, so the
// smallest copy is a single unit and can't be spread over threads.
const unsigned K64 = 1u << 16, M1 = 1u << 20, M16 = 1u << 24;

// Shared thread counts for the layer runs. Wall-clock time is used because the work is split over
// a pool, which the calling thread's CPU time would not reflect.
void threads(benchmark::internal::Benchmark* b) {
    for (int t : {1, 4, 8}) b->Arg(t);
    b->UseRealTime();
}

// Registers at run time because names and shapes are built in loops. The extra arguments after the
// function are stored with the benchmark and passed on after the state, so the local shapes may go
// out of scope before anything runs.
void registerAll() {
    using namespace Util::Protobufmodel;
    for (unsigned n : {K64, M1, M16})
        benchmark::RegisterBenchmark(("Memcpy/" + std::to_string(n)).c_str(), BM_Memcpy)
            ->ArgsProduct({{1, 4, 8}, {int64_t(n)}})
            ->UseRealTime();
    for (unsigned n : {K64, M1, M16}) {
        const Shape s({n});
        benchmark::RegisterBenchmark(("Add/" + std::to_string(n)).c_str(), eltwise, EltwiseLayer::SUM,
                                     std::vector<Shape>{s, s}, FLOAT)->Apply(threads);
        benchmark::RegisterBenchmark(("Mul/" + std::to_string(n)).c_str(), eltwise, EltwiseLayer::PROD,
                                     std::vector<Shape>{s, s}, FLOAT)->Apply(threads);
    }
    const Shape planes({1, 64, 56, 56});
    // Two opposite broadcasts over the same planes: here one value covers a channel's 56 * 56 =
    // 3136 elements, while in the next case one 56 * 56 plane is reused for all 64 channels.
    benchmark::RegisterBenchmark("Add/[1,64,56,56]+[1,64,1,1]", eltwise, EltwiseLayer::SUM,
                                 std::vector<Shape>{planes, Shape({1, 64, 1, 1})}, FLOAT)->Apply(threads);
    benchmark::RegisterBenchmark("Add/[1,64,56,56]+[1,1,56,56]", eltwise, EltwiseLayer::SUM,
                                 std::vector<Shape>{planes, Shape({1, 1, 56, 56})}, FLOAT)->Apply(threads);
    // The squeeze-and-excitation product of mobile networks: short rows, one scale each.
    benchmark::RegisterBenchmark("Mul/[1,576,7,7]*[1,576,1,1]", eltwise, EltwiseLayer::PROD,
                                 std::vector<Shape>{Shape({1, 576, 7, 7}), Shape({1, 576, 1, 1})}, FLOAT)
        ->Apply(threads);
    // Fewer but longer rows than the case above: 96 rows of 196 elements against 576 rows of 49,
    // which shows how much the cost per row weighs.
    benchmark::RegisterBenchmark("Mul/[1,96,14,14]*[1,96,1,1]", eltwise, EltwiseLayer::PROD,
                                 std::vector<Shape>{Shape({1, 96, 14, 14}), Shape({1, 96, 1, 1})}, FLOAT)
        ->Apply(threads);
    // Three inputs and one output, so an iteration counts 4 * 4 * 1048576 = 16777216 bytes.
    benchmark::RegisterBenchmark("Sum3/1048576", eltwise, EltwiseLayer::SUM,
                                 std::vector<Shape>{Shape({M1}), Shape({M1}), Shape({M1})}, FLOAT)->Apply(threads);
    for (unsigned n : {M1, M16}) {
        const Shape s({n});
        const std::string size = "/" + std::to_string(n);
        // Each pair joins a benchmark name with the datatype to cast to; the source is FLOAT in
        // all three.
        for (auto target : {std::make_pair("CastUint8", UINT8), std::make_pair("CastInt64", INT64),
                            std::make_pair("CastBool", BOOL)})
            benchmark::RegisterBenchmark((target.first + size).c_str(), unary, ConvertValueLayer::Cast,
                                         target.second, s, FLOAT)->Apply(threads);
        benchmark::RegisterBenchmark(("Equal" + size).c_str(), eltwise, EltwiseLayer::EQUAL,
                                     std::vector<Shape>{s, s}, FLOAT)->Apply(threads);
        benchmark::RegisterBenchmark(("Less" + size).c_str(), eltwise, EltwiseLayer::LESS,
                                     std::vector<Shape>{s, s}, FLOAT)->Apply(threads);
        benchmark::RegisterBenchmark(("And" + size).c_str(), eltwise, EltwiseLayer::AND, std::vector<Shape>{s, s},
                                     BOOL)->Apply(threads);
        benchmark::RegisterBenchmark(("ModInt32" + size).c_str(), eltwise, EltwiseLayer::MOD_I,
                                     std::vector<Shape>{s, s}, INT32)->Apply(threads);
        benchmark::RegisterBenchmark(("Round" + size).c_str(), unary, ConvertValueLayer::Round, UNDEFINED, s,
                                     FLOAT)->Apply(threads);
        benchmark::RegisterBenchmark(("Exp" + size).c_str(), unary, ConvertValueLayer::Exp, UNDEFINED, s,
                                     FLOAT)->Apply(threads);
    }
    // Small and alias cases: per-call cost.
    benchmark::RegisterBenchmark("Add/1024", eltwise, EltwiseLayer::SUM,
                                 std::vector<Shape>{Shape({1024}), Shape({1024})}, FLOAT)->Arg(1)->Arg(8);
    // Two sizes 16384 times apart: where the output shares the input's storage, the time should
    // hardly differ between them, and the reported byte rate then counts bytes that were never
    // moved.
    for (unsigned n : {1024u, M16}) {
        benchmark::RegisterBenchmark(("Identity/" + std::to_string(n)).c_str(), unary, ConvertValueLayer::Identity,
                                     UNDEFINED, Shape({n}), FLOAT)->Arg(8);
        benchmark::RegisterBenchmark(("CastFloat/" + std::to_string(n)).c_str(), unary, ConvertValueLayer::Cast,
                                     FLOAT, Shape({n}), FLOAT)->Arg(8);
    }
}

}  // namespace

// Spelled out instead of BENCHMARK_MAIN() to make room for registerAll(), which must come before
// RunSpecifiedBenchmarks() because only benchmarks registered by then are run. Initialize() goes
// first and takes the library's own flags out of argv.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
