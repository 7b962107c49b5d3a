// CPU runs of the linear-algebra, spectral and detection layers on
// instances of 1 and 8 threads, each beside a reference:
// - batch normalisation on [1, 256, 56, 56], copying and in place, beside a
//   pooled memcpy of the same bytes; the Caffe inner product on a head;
// - Einsum bij,bjk->bik at [8, 512, 512] beside calc_batch_matmul called
//   directly (and the FMA peak of fma_peak_avx2 / fma_peak_avx512), and
//   bhid,bhjd->bhij with a broadcast head axis on the einsum kernel;
// - the suppression core on 10k boxes x 80 classes (the layer's per-class
//   calls) and on 8400 boxes in 80 classes at score threshold 0.25 (the
//   detector's case);
// - TopK on [64, 100000] with k = 5 and 1000 beside std::partial_sort;
// - RoiAlign, 1000 ROIs x 256 channels, 7 x 7, sampling 2;
// - DFT of n = 512, 500 and 509 over 1024 complex lines beside the FFT engine
//   run directly on the same lines, and the engine's construction alone.
// The torch, torchvision and scipy figures come from linalg_layer_bench.py
// on the same shapes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "audio/lunsek/fft.h"
#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/dft_layer.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/non_max_suppression_layer.h"
#include "core/graph/layer/roi_align_layer.h"
#include "core/graph/layer/top_k_layer.h"
#include "util/cpu_info.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInUnits;
using bench::instanceWith;
using Shape = TensorUtil::Shape;

// Builds an input blob filled with a fixed pattern, so that repeated runs see the same data. The
// blob's tensor is filled in first, handed over with setTensor, and the blob is committed last.
// The name has no influence on the values: two blobs of the same shape and offset hold equal
// contents.
std::shared_ptr<core::Blob> blobOf(const std::string& name, const Shape& shape, bool constant,
                                   const std::shared_ptr<TovraInstance>& instance, float offset = 0.0f) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setShape(shape);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    Tensor t(shape, instance);
    // The residue runs from 0 to 250, so the values lie within 0.4625 of the offset. With offset
    // 0, i = 0 gives -0.4625 and i = 1 gives (138 - 125) * 0.0037 = 0.0481. For large tensors the
    // unsigned product wraps, which is well defined and merely shifts the pattern. At most 251
    // distinct values occur, so big inputs are full of ties.
    for (unsigned i = 0; i < t.count; ++i) t[i] = offset + float(int((i * 7919u) % 251u) - 125) * 0.0037f;
    blob->setTensor(t);
    if (constant) blob->setConstantMode();
    blob->commit();
    return blob;
}

// Times one prepared layer by either of two entry points, picked by inPlace. Setup and the first
// pass stay outside the timed loop, and the thread count is the benchmark's first argument.
void BM_BatchNorm(benchmark::State& state, bool inPlace) {
    auto instance = instanceWith(int(state.range(0)));
    const Shape xs(1, 256, 56, 56), cs(256);
    auto layer = std::make_shared<core::BatchNormLayer>(true);
    layer->construct("bn", 1, instance);
    layer->inputs.push_back(blobOf("x", xs, false, instance));
    layer->inputs.push_back(blobOf("scale", cs, true, instance, 1.0f));
    layer->inputs.push_back(blobOf("b", cs, true, instance));
    layer->inputs.push_back(blobOf("mean", cs, true, instance));
    // Scale and variance take offset 1, which puts them between 0.5375 and 1.4625. The variance
    // therefore stays positive; offset 0 would give negative entries. The bias and the mean are
    // centred on zero.
    layer->inputs.push_back(blobOf("var", cs, true, instance, 1.0f));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    // One pass runs before the loop in both variants, so that first-run costs stay out of the
    // figures.
    layer->_computeCpu();
    for (auto _ : state) {
        if (inPlace)
            layer->_reuseInputComputeCpu();
        else
            layer->_computeCpu();
        // Makes the compiler treat the written memory as observed, so that stores made in the loop
        // cannot be dropped or moved past it.
        benchmark::ClobberMemory();
    }
    // Read and written once each.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xs.len()) * 4 * 2);
}

void BM_Memcpy(benchmark::State& state) {
    // The element count of BM_BatchNorm's input, 802816 floats. copyInUnits cuts this into 13
    // units: 12 full ones of 65536 floats and a last one of 16384.
    const unsigned n = 256 * 56 * 56;
    copyInUnits(state, int(state.range(0)), n);
    // Counts the bytes twice, read and written, as BM_BatchNorm does, so the two rates compare
    // directly. Change the factor in both or in neither.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4 * 2);
}

// Multiplies 64 rows of 2048 values by a 1000 x 2048 weight matrix and adds a bias of 1000 values.
void BM_InnerProduct(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned N = 64, K = 2048, O = 1000;
    auto layer = std::make_shared<core::AffineLayer>(O, true);
    layer->construct("fc", 0, instance);
    // The trailing unit axes leave 2048 values per batch row, which has to agree with the second
    // axis of w.
    layer->inputs.push_back(blobOf("x", Shape(N, K, 1, 1), false, instance));
    layer->inputs.push_back(blobOf("w", Shape(O, K), true, instance));
    layer->inputs.push_back(blobOf("b", Shape(O), true, instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->_computeCpu();
        benchmark::ClobberMemory();
    }
    // One multiply and one add per weight and row make 2 * 64 * 2048 * 1000 = 262144000 operations
    // a pass, about 0.262 G; the bias additions are left out. kIsRate divides the total by the
    // elapsed time.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * N * K * O * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

// ---- Einsum ----

const char* einsumIsa() {
    // The tests go from the widest set down, because a CPU with a wide set normally reports the
    // narrower ones too and the first match wins. The einsum label asks for avx2, where sgemmIsa
    // asks for fma.
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? "AVX-512" : cpu.avx2 ? "AVX2" : cpu.sse2 ? "SSE2" : "portable";
}

const char* sgemmIsa() {
    // Serves labels alone: it reads the CPU flags and does not query the product routine.
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? "AVX-512" : cpu.fma ? "AVX2+FMA" : cpu.sse2 ? "SSE2" : "portable";
}

// Shared setup for the einsum runs. terms[i] describes the axes of shapes[i], so both lists need
// the same length and order. The layer comes back prepared, which lets callers read isMatmul and
// go straight to timing.
std::shared_ptr<core::EinsumLayer> einsum(const std::vector<std::string>& terms, const std::string& out,
                                          const std::vector<Shape>& shapes,
                                          const std::shared_ptr<TovraInstance>& instance) {
    auto layer = std::make_shared<core::EinsumLayer>(terms, out, false);
    layer->construct("einsum", 1, instance);
    // Operands are named x0, x1 and so on. Operands of equal shape also hold equal values, since
    // blobOf fills by position.
    for (size_t i = 0; i < shapes.size(); ++i)
        layer->inputs.push_back(blobOf("x" + std::to_string(i), shapes[i], false, instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    return layer;
}

// Runs the batched product through the layer. BM_CalcBatchMatmul does the same arithmetic without
// it, so the difference between the two is what the layer adds.
void BM_EinsumBatchMatmul(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const Shape s(8, 512, 512);
    auto layer = einsum({"bij", "bjk"}, "bik", {s, s}, instance);
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // 2 * 8 * 512^3 is 2147483648 operations a pass, one more than a 32-bit int can hold. Starting
    // the product with 2.0 keeps the whole expression in double; keep that factor first.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * 8 * 512 * 512 * 512 * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
    // isMatmul tells whether the layer chose the matrix product. If it did not, the label ends in
    // "(not taken)" and the figure must not be read as an SGEMM rate.
    state.SetLabel(std::string("matrix product, SGEMM ") + sgemmIsa() + (layer->isMatmul ? "" : " (not taken)"));
}

void BM_CalcBatchMatmul(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const Shape s(8, 512, 512);
    // Same shape and fill as the operands in BM_EinsumBatchMatmul, so both benchmarks multiply
    // identical data.
    auto a = blobOf("a", s, false, instance), b = blobOf("b", s, false, instance);
    // The result tensor is allocated once, before the loop, and overwritten by each pass.
    Tensor y(s, instance);
    for (auto _ : state) {
        TensorMath::calc_batch_matmul(y, a->toTensor(), b->toTensor(), false, false, instance);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * 8 * 512 * 512 * 512 * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
    state.SetLabel(std::string("SGEMM ") + sgemmIsa());
}

// Attention scores with one head broadcast, [4, 1, 128, 64] x [4, 8, 128, 64]
// (a batched product), and with the second operand's axes in another order,
// [4, 1, 128, 64] x [4, 128, 8, 64] (the einsum kernel).
void BM_EinsumAttention(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    // The second benchmark argument picks the equation: 0 for the operand order that suits a
    // batched product, anything else for the permuted one.
    const bool general = state.range(1) != 0;
    // Both equations produce [4, 8, 128, 128] and sum over the 64 values of d. They differ in
    // where the second operand keeps its head axis h. The first operand has one head, which is
    // broadcast against the eight of the second.
    auto layer = general ? einsum({"bhid", "bjhd"}, "bhij", {Shape(4, 1, 128, 64), Shape(4, 128, 8, 64)}, instance)
                         : einsum({"bhid", "bhjd"}, "bhij", {Shape(4, 1, 128, 64), Shape(4, 8, 128, 64)}, instance);
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    // Counts output elements, 4 * 8 * 128 * 128 = 524288 a pass. Each of them stands for 64
    // products, so this is not an operation count.
    state.counters["elements/s"] =
        benchmark::Counter(4.0 * 8 * 128 * 128 * double(state.iterations()), benchmark::Counter::kIsRate);
    // The route is read from the layer and not assumed from the argument, so the label stays right
    // if the layer's choice changes.
    state.SetLabel(layer->isMatmul ? std::string("matrix product, SGEMM ") + sgemmIsa()
                                   : std::string("einsum kernel ") + einsumIsa());
}

// ---- non-maximum suppression ----

struct Boxes {
    // rects[i] belongs to the scores at c * n + i for each class c. With n = 8400, box 5 in class
    // 2 has its score at 16805.
    std::vector<core::NonMaxSuppressionCore::Rect> rects;
    std::vector<float> scores;  // class-major: scores[c * n + i]
};

// Draws n boxes and their scores. In the one-class mode a box gets a score in a single random
// class and keeps 0 in the others; otherwise it gets an independent score in each class.
Boxes randomBoxes(unsigned n, unsigned classes, bool oneClassPerBox) {
    // The fixed seed gives the same boxes in each run of a given build, which keeps timings and
    // the kept counter comparable.
    std::mt19937 rng(5);
    // Start corners lie in 0 to 600 and sides in 8 to 120, so boxes have a positive area and end
    // at 720 at the latest.
    std::uniform_real_distribution<float> pos(0.0f, 600.0f), size(8.0f, 120.0f), unit(0.0f, 1.0f);
    Boxes b;
    for (unsigned i = 0; i < n; ++i) {
        const float x = pos(rng), y = pos(rng);
        b.rects.push_back(core::NonMaxSuppressionCore::create_rect_start_end(x, y, x + size(rng), y + size(rng)));
    }
    // The zero fill matters in the one-class mode: entries that are never drawn stay at 0, below
    // the detector's threshold of 0.25.
    b.scores.assign(size_t(n) * classes, 0.0f);
    for (unsigned i = 0; i < n; ++i) {
        if (oneClassPerBox)
            b.scores[size_t(rng() % classes) * n + i] = unit(rng);
        else
            for (unsigned c = 0; c < classes; ++c)
                b.scores[size_t(c) * n + i] = unit(rng);
    }
    return b;
}

// args: boxes, classes, box scores only in one class (the detector's case).
// The layer's case keeps at most 100 boxes per class, as models ask.
void BM_NmsCore(benchmark::State& state) {
    // There is no thread argument here; the class loop runs on the calling thread.
    const unsigned n = unsigned(state.range(0)), classes = unsigned(state.range(1));
    const bool detector = state.range(2) != 0;
    const Boxes b = randomBoxes(n, classes, detector);
    // lowest() is the most negative float, so no finite score is dropped by the threshold. min()
    // would be wrong for this, as it is the smallest positive normal value.
    const float threshold = detector ? 0.25f : std::numeric_limits<float>::lowest();
    // A limit of n cannot cut anything off, since a class never has more than n boxes. With 100,
    // the layer's case keeps at most 80 * 100 = 8000 boxes.
    const unsigned limit = detector ? n : 100;
    size_t kept = 0;
    for (auto _ : state) {
        // Reset in each pass, so the counter shows the boxes kept by one pass and does not grow
        // with the iteration count.
        kept = 0;
        // Classes are handled one at a time on their own slice of n scores, so a box can suppress
        // others within the same class but not across classes.
        for (unsigned c = 0; c < classes; ++c)
            kept += core::NonMaxSuppressionCore::pick_indices(b.rects, b.scores.data() + size_t(c) * n, n, threshold,
                                                              0.45f, limit, 0)
                        .size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = double(kept);
    state.SetLabel(detector ? "detector: one class per box, threshold 0.25"
                            : "layer: every box in every class, 100 per class");
}

// ---- TopK ----

void BM_TopK(benchmark::State& state) {
    // The first argument is k and the second the thread count, the reverse of the einsum runs,
    // where threads come first.
    auto instance = instanceWith(int(state.range(1)));
    auto layer = std::make_shared<core::TopKLayer>();
    // opset and k are plain fields and are set before construct and prepare run.
    layer->opset = 1;
    layer->k = int(state.range(0));
    layer->construct("topk", 1, instance);
    // A slice of 100000 entries has just 251 distinct values, so the largest occurs roughly 398
    // times. With k = 5 the result is made of ties alone; k = 1000 reaches about the third largest
    // value.
    layer->inputs.push_back(blobOf("x", Shape(64, 100000), false, instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("values", instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("indices", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    state.counters["slices/s"] = benchmark::Counter(64.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same slices through std::partial_sort of their indices (ties by index).
void BM_PartialSort(benchmark::State& state) {
    const unsigned k = unsigned(state.range(0)), n = 100000;
    auto instance = instanceWith(1);
    auto x = blobOf("x", Shape(64, n), false, instance);
    // A raw pointer that owns nothing, so x is kept in scope until the loop ends.
    const float* v = x->toTensor().data.get();
    std::vector<unsigned> order(n);
    std::vector<float> values(k), indices(k);
    for (auto _ : state) {
        for (unsigned s = 0; s < 64; ++s) {
            const float* row = v + size_t(s) * n;
            // partial_sort leaves the index list permuted, so it is filled afresh for each slice.
            // This refill is part of the measured time.
            std::iota(order.begin(), order.end(), 0u);
            // Equal values are ordered by the lower index. Without that, partial_sort could return
            // tied indices in any order, and this data has many ties. For a row of 3, 7, 7 the
            // order is 1, 2, 0.
            std::partial_sort(order.begin(), order.begin() + k, order.end(), [row](unsigned a, unsigned b) {
                return row[a] > row[b] || (row[a] == row[b] && a < b);
            });
            // Copies values and indices out as two outputs, as the layer does. Indices below
            // 100000 are exact in a float, which holds integers up to 2^24.
            for (unsigned i = 0; i < k; ++i) {
                values[i] = row[order[i]];
                indices[i] = float(order[i]);
            }
            benchmark::DoNotOptimize(values.data());
        }
    }
    state.counters["slices/s"] = benchmark::Counter(64.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- RoiAlign ----

void BM_RoiAlign(benchmark::State& state) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned R = 1000;
    auto layer = std::make_shared<core::RoiAlignLayer>();
    // The output size, sampling ratio and scale are set on the fields before the layer is
    // constructed and prepared.
    layer->outputHeight = layer->outputWidth = 7;
    layer->samplingRatio = 2;
    // Boxes are given in image units and scaled down to the 64 x 64 map. The largest coordinate,
    // 511, lands at 63.875, still inside it.
    layer->spatialScale = 0.125f;
    layer->construct("roialign", 1, instance);
    layer->inputs.push_back(blobOf("x", Shape(1, 256, 64, 64), false, instance));
    std::mt19937 rng(3);
    // A start below 448 and a size of at least 16 keep the boxes at least 16 wide and high even
    // after the cut at 511. A start of 440 with size 100 would end at 540 and is cut to 511,
    // leaving 71.
    std::uniform_real_distribution<float> pos(0.0f, 448.0f), size(16.0f, 160.0f);
    // rois holds four consecutive values a box, x and y of the start and then of the end. idx
    // holds one image number a box.
    Tensor rois(Shape(R, 4), instance), idx(Shape(R), instance);
    for (unsigned r = 0; r < R; ++r) {
        const float x = pos(rng), y = pos(rng);
        rois[r * 4] = x;
        rois[r * 4 + 1] = y;
        rois[r * 4 + 2] = std::min(511.0f, x + size(rng));
        rois[r * 4 + 3] = std::min(511.0f, y + size(rng));
        // The input has a single image, so 0 is the one valid index.
        idx[r] = 0.0f;
    }
    // These blobs are built by hand because blobOf would fill them with its pattern, which would
    // give neither valid boxes nor valid indices.
    auto rb = std::make_shared<core::Blob>("rois", instance), ib = std::make_shared<core::Blob>("idx", instance);
    rb->setShape(Shape(R, 4));
    rb->setDatatype(Util::Protobufmodel::FLOAT);
    rb->setTensor(rois);
    rb->commit();
    ib->setShape(Shape(R));
    // The values are written as floats like the rest; the blob's datatype is what declares them to
    // be integers.
    ib->setDatatype(Util::Protobufmodel::INT64);
    ib->setTensor(idx);
    ib->commit();
    layer->inputs.push_back(rb);
    layer->inputs.push_back(ib);
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    state.counters["rois/s"] = benchmark::Counter(double(R) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- DFT ----

void BM_DftLayer(benchmark::State& state) {
    auto instance = instanceWith(1);
    // The registered lengths stand for three kinds of transform: 512 is a power of two, 500 is 2^2
    // * 5^3, and 509 is prime.
    const unsigned n = unsigned(state.range(0));
    auto layer = std::make_shared<core::DftLayer>(1, 0, 0);
    layer->construct("dft", 1, instance);
    // The last axis holds the real and imaginary part, so this is 1024 lines of n complex values.
    layer->inputs.push_back(blobOf("x", Shape(1024, n, 2), false, instance));
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->compute();
        benchmark::ClobberMemory();
    }
    state.counters["lines/s"] = benchmark::Counter(1024.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The engine on the same 1024 contiguous lines, built once.
void BM_FftEngine(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    std::vector<std::complex<float>> x(size_t(1024) * n), y(size_t(1024) * n);
    // The real part uses the same pattern as blobOf. The imaginary part has another multiplier and
    // the modulus 241, so the two parts do not repeat in step.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {float(int(i * 7919u % 251u) - 125) * 0.0037f, float(int(i * 104729u % 241u) - 120) * 0.0041f};
    // Built before the loop, so the timing covers the transforms alone. BM_FftEngineBuild gives
    // the cost left out here.
    tovra::audio::lunsek::FFT engine(n, true);
    for (auto _ : state) {
        // Lines lie one after another, with line l starting at l * n, and are written to a
        // separate buffer, so x stays unchanged between passes.
        for (unsigned line = 0; line < 1024; ++line)
            engine.exec(x.data() + size_t(line) * n, y.data() + size_t(line) * n);
        benchmark::ClobberMemory();
    }
    state.counters["lines/s"] = benchmark::Counter(1024.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Building the engine alone: the layer does it once per compute.
void BM_FftEngineBuild(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so the figure includes both.
        tovra::audio::lunsek::FFT engine(n, true);
        // Passing the address on keeps the compiler from removing an engine that is never used.
        benchmark::DoNotOptimize(&engine);
    }
}

// UseRealTime bases the rates on wall time. Work done on pool threads would not show up in the
// calling thread's CPU time.
BENCHMARK_CAPTURE(BM_BatchNorm, copying, false)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BatchNorm, in_place, true)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_InnerProduct)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_EinsumBatchMatmul)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_CalcBatchMatmul)->Arg(1)->Arg(8)->UseRealTime();
// Pairs are {threads, equation}.
BENCHMARK(BM_EinsumAttention)->Args({1, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1})->UseRealTime();
// Triples are {boxes, classes, detector}. The limit, threshold and score layout all follow from
// the third value.
BENCHMARK(BM_NmsCore)->Args({10000, 80, 0})->Args({8400, 80, 1})->Unit(benchmark::kMillisecond);
// Pairs are {k, threads}. BM_PartialSort takes k alone, so its fair partners are the runs on 1
// thread.
BENCHMARK(BM_TopK)->Args({5, 1})->Args({5, 8})->Args({1000, 1})->Args({1000, 8})->UseRealTime();
BENCHMARK(BM_PartialSort)->Arg(5)->Arg(1000);
BENCHMARK(BM_RoiAlign)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_DftLayer)->Arg(512)->Arg(500)->Arg(509);
BENCHMARK(BM_FftEngine)->Arg(512)->Arg(500)->Arg(509);
BENCHMARK(BM_FftEngineBuild)->Arg(512)->Arg(500)->Arg(509);

}  // namespace

BENCHMARK_MAIN();
