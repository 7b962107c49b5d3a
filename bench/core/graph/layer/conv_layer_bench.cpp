// The convolution, matrix-product and LSTM layers run through the layer
// protocol (prepare and compute, as the graph drives them), next to the same
// work called directly: the convolution kernel's own compute, one sgemm,
// TensorMath::calc_batch_matmul and TensorMath::lstm. Convolutions are timed
// at the first inference (kernel made and weights packed each time) and at
// later ones.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/blas/simd_blas_module.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/lstm_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/simd/convolution.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::instanceWith;
using Shape = TensorUtil::Shape;
using Sizes = std::vector<unsigned>;

// Fills a tensor with a repeatable pattern in [-1, 1]: the remainder 0..250 is shifted by 125 and
// divided by 125. With seed 1, element 0 gives (1 - 125) / 125 = -0.992 and element 1 gives (139 -
// 125) / 125 = 0.112. The product may wrap for large i, which is defined for unsigned and still
// leaves a remainder below 251. The conversion to int has to precede the subtraction, or
// remainders under 125 would wrap to huge values.
Tensor filled(const Sizes& sizes, const std::shared_ptr<TovraInstance>& instance, unsigned seed) {
    Tensor t(Shape(sizes), instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = float(int((i * 7919u + seed) % 251u) - 125) / 125.0f;
    return t;
}

// Wraps a tensor as a committed FLOAT layer input on the tensor's own instance. The constant flag
// separates weights that stay fixed between inferences from inputs that may change. The
// convolution runs use it to choose between first-inference and later-inference timing.
std::shared_ptr<core::Blob> blob(const std::string& name, const Tensor& value, bool constant) {
    auto b = std::make_shared<core::Blob>(name, value.instance);
    b->setShape(value.shape);
    b->setDatatype(Util::Protobufmodel::FLOAT);
    b->setTensor(value);
    b->commit();
    if (constant) b->setConstantMode();
    return b;
}

// One convolution case: x is [batch, channels, height, width] and w is [outputs, inputs per group,
// kernel height, kernel width]. A single pad applies to all four sides and a single stride to both
// axes, so asymmetric cases can't be expressed here.
struct ConvShape {
    Sizes x, w;
    unsigned pad, stride, group;
};

// 0 ResNet-50 3x3 256 at 14x14, 1 ResNet-50 1x1 1024 -> 256 at 14x14,
// 2 ResNet-50 stem 7x7/2, 3 MobileNetV2 depthwise 144 at 56x56,
// 4 MobileNetV2 pointwise 144 -> 24 at 56x56.
const ConvShape CONV_SHAPES[] = {{{1, 256, 14, 14}, {256, 256, 3, 3}, 1, 1, 1},
                                 {{1, 1024, 14, 14}, {256, 1024, 1, 1}, 0, 1, 1},
                                 {{1, 3, 224, 224}, {64, 3, 7, 7}, 3, 2, 1},
                                 {{1, 144, 56, 56}, {144, 1, 3, 3}, 1, 1, 144},
                                 {{1, 144, 56, 56}, {24, 144, 1, 1}, 0, 1, 1}};

// Output shape with the division rounding down. For the 7x7 stem, (224 + 6 - 7) / 2 + 1 = 111 + 1
// = 112 per side. The arithmetic is unsigned, so the padded input must be at least as large as the
// kernel.
Sizes convOutput(const ConvShape& c) {
    Sizes y{c.x[0], c.w[0]};
    for (int i = 2; i < 4; ++i) y.push_back((c.x[i] + 2 * c.pad - c.w[i]) / c.stride + 1);
    return y;
}

// Counts a multiply and an add for each weight that contributes to an output element. Since w[1]
// is already per group, depthwise needs no special case: 2 * 144 * 56 * 56 * 1 * 3 * 3 = 8128512.
// The batch size is left out, which holds while x[0] is 1 in the table, and the bias is not
// counted.
double convFlops(const ConvShape& c) {
    const Sizes y = convOutput(c);
    return 2.0 * y[1] * y[2] * y[3] * c.w[1] * c.w[2] * c.w[3];
}

// Builds a layer that is ready for compute(): construct, then inputs and outputs, then prepare,
// which comes last because it works on the attached blobs. Seeds 1, 2 and 3 for x, w and b match
// those in BM_ConvKernel, so both benchmarks convolve identical data.
std::shared_ptr<core::ConvolutionLayer> convLayer(const ConvShape& c, const std::shared_ptr<TovraInstance>& instance,
                                                  bool constant) {
    const unsigned k[2] = {c.w[2], c.w[3]}, s[2] = {c.stride, c.stride}, p[2] = {c.pad, c.pad};
    // The same array p is given for both pad arguments, so padding is equal at the start and the
    // end of each axis.
    auto layer = std::make_shared<core::ConvolutionLayer>(c.w[0], 2, k, s, p, p, nullptr, c.group,
                                                          core::ConvolutionLayer::NOTSET);
    layer->construct("conv", 0, instance);
    layer->inputs = {blob("x", filled(c.x, instance, 1), false), blob("w", filled(c.w, instance, 2), constant),
                     blob("b", filled({c.w[0]}, instance, 3), constant)};
    layer->outputs = {std::make_shared<core::Blob>("y", instance)};
    layer->prepare();
    return layer;
}

// label: the kernel family that ran, from its type name.
void BM_ConvLayer(benchmark::State& state) {
    const ConvShape& c = CONV_SHAPES[state.range(0)];
    const bool first = state.range(2) != 0;
    auto instance = instanceWith(int(state.range(1)));
    // Non-constant weights are what makes each iteration behave like a first inference; constant
    // ones let the kernel and its packed weights be kept after the first compute().
    auto layer = convLayer(c, instance, !first);
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // The library multiplies this per-iteration value by the iteration count and divides by the
    // elapsed time, so with the 1e-9 factor the result reads as billions of operations per second.
    state.counters["GFLOPS"] = benchmark::Counter(convFlops(c) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    // Read after the loop, once compute() has run. The null check matters because typeid on a
    // dereferenced null pointer to a polymorphic type throws std::bad_typeid.
    if (layer->cpu_kernel) state.SetLabel(typeid(*layer->cpu_kernel).name());
}

void BM_ConvKernel(benchmark::State& state) {
    const ConvShape& c = CONV_SHAPES[state.range(0)];
    const bool first = state.range(2) != 0;
    auto instance = instanceWith(int(state.range(1)));
    const Tensor x = filled(c.x, instance, 1), w = filled(c.w, instance, 2);
    // The kernel gets its bias as [1, C, 1, 1], while the layer benchmark passes the plain [C]
    // vector.
    const Tensor b = filled({c.w[0]}, instance, 3).toReshaped(Shape({1u, c.w[0], 1u, 1u}));
    Tensor y(Shape(convOutput(c)), instance);
    const unsigned pads[2] = {c.pad, c.pad};
    // Everything a first inference pays for besides the convolution itself: choosing the kernel
    // and handing it the weights and bias. Keeping it in one lambda lets the same setup run inside
    // or outside the timed loop.
    auto make = [&] {
        auto kernel = core::simd::Convolution2D::create(instance, c.w[2], c.w[3], c.stride, c.stride, pads, pads, 1, 1,
                                                        c.group, c.w[0], c.w[1]);
        kernel->set_weight(w);
        kernel->set_bias(b);
        return kernel;
    };
    // Made before the loop so that runs with first = 0 time compute() alone. With first = 1 this
    // kernel is replaced in every iteration, and the making is timed too.
    auto kernel = make();
    for (auto _ : state) {
        if (first) kernel = make();
        kernel->compute(y, x);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(convFlops(c) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(typeid(*kernel).name());
}

// Registers 5 * 2 * 2 = 20 runs. The argument order fixes what state.range(0), range(1) and
// range(2) mean in both benchmarks, and the bound 5 has to follow the length of CONV_SHAPES, which
// is indexed without a check.
void convArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"shape", "threads", "first"});
    for (int shape = 0; shape < 5; ++shape)
        for (int threads : {1, 8})
            for (int first : {0, 1}) b->Args({shape, threads, first});
    // Wall-clock time is needed because the default CPU time covers the calling thread only and
    // would miss work done on the pool.
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_ConvLayer)->Apply(convArgs);
BENCHMARK(BM_ConvKernel)->Apply(convArgs);

// ---- Gemm: M x 2048 by 2048 x 1000 ----

// mode 0: alpha 1, no C; 1: alpha 2 (the scaling pass); 2: alpha 1 and C [1000] (the beta * C temporary).
void BM_GemmLayer(benchmark::State& state) {
    const unsigned M = unsigned(state.range(0)), K = 2048, N = 1000;
    const int mode = int(state.range(2));
    auto instance = instanceWith(int(state.range(1)));
    auto layer = std::make_shared<core::GemmLayer>();
    layer->construct("gemm", 1, instance);
    // Set before prepare() so that the layer is prepared with the value it computes with.
    layer->alpha = mode == 1 ? 2.0f : 1.0f;
    layer->inputs = {blob("a", filled({M, K}, instance, 1), false), blob("b", filled({K, N}, instance, 2), true)};
    // C is an optional third input; its N = 1000 values are broadcast over the M rows.
    if (mode == 2) layer->inputs.push_back(blob("c", filled({N}, instance, 3), true));
    layer->outputs = {std::make_shared<core::Blob>("y", instance)};
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // Starting from 2.0 keeps the whole product in double. For M = 8 it is 2 * 8 * 1000 * 2048 =
    // 32768000 operations. The scaling of mode 1 and the addition of mode 2 are not counted, so
    // their cost shows up as a lower rate.
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GemmSgemm(benchmark::State& state) {
    const unsigned M = unsigned(state.range(0)), K = 2048, N = 1000;
    auto instance = instanceWith(int(state.range(1)));
    const Tensor a = filled({M, K}, instance, 1), b = filled({K, N}, instance, 2);
    Tensor y(Shape(M, N), instance);
    auto blas = instance->getCpuBlas();
    for (auto _ : state) {
        // The same product as mode 0 of the layer. The matrices are dense and row-major, so the
        // leading dimensions are the column counts K, N and N. With beta 0 the old contents of y
        // don't enter the result.
        blas->sgemm(false, false, M, N, K, 1.0f, a.data.get(), K, b.data.get(), N, 0.0f, y.data.get(), N);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_GemmLayer)
    ->ArgNames({"M", "threads", "mode"})
    ->ArgsProduct({{1, 8}, {1, 8}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_GemmSgemm)->ArgNames({"M", "threads"})->ArgsProduct({{1, 8}, {1, 8}})->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- MatMul: [1, 12, 197, 64] x [1, 12, 64, 197] ----

void BM_MatmulLayer(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    auto layer = std::make_shared<core::MatmulLayer>();
    layer->construct("matmul", 1, instance);
    // Neither input is constant, as in attention, where both factors are computed at run time.
    layer->inputs = {blob("a", filled({1, 12, 197, 64}, instance, 1), false),
                     blob("b", filled({1, 12, 64, 197}, instance, 2), false)};
    layer->outputs = {std::make_shared<core::Blob>("y", instance)};
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // 12 matrices of 197 * 197 outputs, each a dot product of length 64: 59610624 operations per
    // iteration. BM_MatmulBatch must use the same figure for the rates to be comparable.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * 12 * 197 * 197 * 64 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MatmulBatch(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const Tensor a = filled({1, 12, 197, 64}, instance, 1), b = filled({1, 12, 64, 197}, instance, 2);
    Tensor y(Shape({1u, 12u, 197u, 197u}), instance);
    for (auto _ : state) {
        TensorMath::calc_batch_matmul(y, a, b, false, false, instance);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * 12 * 197 * 197 * 64 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MatmulLayer)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MatmulBatch)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- LSTM: sequence 100, input 128 ----

constexpr unsigned SEQ = 100, INPUT = 128;

// Inputs in the ONNX layout for one direction. W and R stack four blocks of hidden rows, one per
// gate or cell candidate, and B holds 4 * hidden input biases followed by 4 * hidden recurrence
// biases. For hidden = 128, W is [1, 512, 128] and B is [1, 1024].
struct LstmTensors {
    Tensor X, W, R, B;
    LstmTensors(unsigned batch, unsigned hidden, const std::shared_ptr<TovraInstance>& instance)
        : X(filled({SEQ, batch, INPUT}, instance, 1)),
          W(filled({1, 4 * hidden, INPUT}, instance, 2)),
          R(filled({1, 4 * hidden, hidden}, instance, 3)),
          B(filled({1, 8 * hidden}, instance, 4)) {}
};

void BM_LstmLayer(benchmark::State& state) {
    const unsigned hidden = unsigned(state.range(0)), batch = unsigned(state.range(1));
    auto instance = instanceWith(int(state.range(2)));
    LstmTensors t(batch, hidden, instance);
    auto layer = std::make_shared<core::LSTMLayer>(std::vector<float>{}, std::vector<float>{}, nullptr, 0.0f,
                                                   core::LSTMLayer::FORWARD, int(hidden), 0);
    layer->construct("lstm", 1, instance);
    layer->inputs = {blob("x", t.X, false), blob("w", t.W, true), blob("r", t.R, true), blob("b", t.B, true)};
    // Two outputs are requested, the full sequence and the last hidden state; the direct run
    // likewise passes an empty tensor for the third.
    layer->outputs = {std::make_shared<core::Blob>("y", instance), std::make_shared<core::Blob>("y_h", instance)};
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // A step advances the whole batch, so at batch 8 the same steps/s means eight times as many
    // sequence elements as at batch 1.
    state.counters["steps/s"] = benchmark::Counter(SEQ, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LstmDirect(benchmark::State& state) {
    const unsigned hidden = unsigned(state.range(0)), batch = unsigned(state.range(1));
    auto instance = instanceWith(int(state.range(2)));
    LstmTensors t(batch, hidden, instance);
    // The outputs are shaped by hand because no layer infers them here. The empty tensor none
    // fills every optional argument that is not used.
    Tensor Y(Shape({SEQ, 1u, batch, hidden}), instance), Yh(Shape(1u, batch, hidden), instance), none(instance);
    // Sigmoid, which gives 0.5 at x = 0, then tanh twice: the default activations of an ONNX LSTM,
    // spelled out because the function takes them explicitly.
    const std::function<float(float)> fns[3] = {[](float x) { return 1.0f / (expf(-x) + 1.0f); },
                                                [](float x) { return tanhf(x); }, [](float x) { return tanhf(x); }};
    for (auto _ : state) {
        TensorMath::lstm(Y, Yh, none, t.X, t.W, t.R, t.B, none, none, none, none, fns, 0.0f,
                         core::LSTMLayer::FORWARD, hidden, 0);
        benchmark::ClobberMemory();
    }
    state.counters["steps/s"] = benchmark::Counter(SEQ, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_LstmLayer)
    ->ArgNames({"hidden", "batch", "threads"})
    ->ArgsProduct({{128, 512}, {1, 8}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LstmDirect)
    ->ArgNames({"hidden", "batch", "threads"})
    ->ArgsProduct({{128, 512}, {1, 8}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
