// CPU runs of the pooling, resize, max-unpool and grid-sample layers on CNN
// shapes, prepared once and computed repeatedly on instances of 1 and 8
// threads, each labelled with its route (and the kernel's instruction set);
// a pooled memcpy of the input bytes is the bandwidth floor. The torch and
// OpenCV figures come from pooling_layer_bench.py on the same shapes.
#include <benchmark/benchmark.h>
#include <cxxabi.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/graph/layer/grid_sample_layer.h"
#include "core/graph/layer/max_unpool_layer.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/graph/layer/resize_layer.h"
#include "core/simd/pooling.h"
#include "core/simd/resize.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInUnits;
using bench::instanceWith;
using Shape = TensorUtil::Shape;
using core::PoolingLayer;

// Fills a float tensor by calling value with the flat index of each element, so callers can
// describe scales, indices or grids as a formula. type changes the declared datatype alone; the
// values are still written as floats.
std::shared_ptr<core::Blob> blobOf(const Shape& shape, const std::shared_ptr<TovraInstance>& instance,
                                   const std::function<float(unsigned)>& value,
                                   Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT) {
    auto blob = std::make_shared<core::Blob>("x", instance);
    blob->setShape(shape);
    blob->setDatatype(type);
    Tensor t(shape, instance);
    for (unsigned i = 0; i < t.count; ++i) t[i] = value(i);
    blob->setTensor(t);
    blob->commit();
    return blob;
}

std::shared_ptr<core::Blob> inputBlob(const Shape& shape, const std::shared_ptr<TovraInstance>& instance) {
    // Values lie between -46.25 and 46.25: i = 0 gives -125 * 0.37 = -46.25, and i = 1 gives 13 *
    // 0.37 = 4.81. The mix of signs keeps a maximum from being trivial.
    return blobOf(shape, instance, [](unsigned i) { return float(int((i * 7919u) % 251u) - 125) * 0.37f; });
}

// The instruction set in the name of a kernel object's class.
template <class T>
std::string isaOf(const T& kernel) {
    int status = 0;
    // The demangled name comes in a malloc'ed buffer that the caller owns. On failure the pointer
    // is null and status is not 0.
    char* text = abi::__cxa_demangle(typeid(kernel).name(), nullptr, nullptr, &status);
    // The text is copied into a string before the buffer is freed. On failure the raw mangled name
    // is searched instead; free on a null pointer does nothing.
    std::string name = status == 0 ? text : typeid(kernel).name();
    std::free(text);
    // Upper case makes the search independent of how a class spells its suffix. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first name found wins, and a class name with none of them gives "?".
    for (const char* isa : {"AVX512", "AVX2", "SSE2", "NEON", "NOSIMD"})
        if (name.find(isa) != std::string::npos) return isa;
    return "?";
}

// The timed part of the pooling and resize runs. The layer must be wired and prepared already. The
// rate counts input bytes, so a resize by 2, which writes four times as many elements, is still
// rated by what it reads.
template <class L>
void computeRepeatedly(benchmark::State& state, L& layer, const Shape& input) {
    for (auto _ : state) {
        layer._computeCpu();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.len()) * 4);
}

struct Pool {
    PoolingLayer::Mode mode;
    // When set, kernel, strides and pads are not used and may be left empty.
    bool global;
    std::vector<unsigned> kernel, strides, pads;
    // 1 for the values alone, 2 to ask for the indices of the maxima as well.
    unsigned outputs;
};

void BM_Pooling(benchmark::State& state, Pool p, Shape shape) {
    auto instance = instanceWith(int(state.range(0)));
    // The number of spatial axes, after batch and channel: 2 for [1, 64, 112, 112] and 3 for [1,
    // 32, 16, 56, 56]. The shape needs a rank of at least 2, since the subtraction is unsigned.
    const unsigned k = shape.getDim() - 2;
    // The parameters go in as raw pointers with the count k, so the three vectors must hold k
    // entries each. Global pooling passes 0 and null pointers. The pads are passed twice, which
    // makes the padding the same at both ends of an axis.
    auto layer = std::make_shared<PoolingLayer>(p.global ? 0 : k, p.global ? nullptr : p.kernel.data(),
                                                p.global ? nullptr : p.strides.data(),
                                                p.global ? nullptr : p.pads.data(), p.global ? nullptr : p.pads.data(),
                                                p.mode, p.global, PoolingLayer::NOTSET, false, false, false);
    layer->construct("bench", 1, instance);
    layer->inputs.push_back(inputBlob(shape, instance));
    for (unsigned i = 0; i < p.outputs; ++i)
        layer->outputs.push_back(std::make_shared<core::Blob>("y" + std::to_string(i), instance));
    layer->prepare();
    computeRepeatedly(state, *layer, shape);
    // Read from the layer after the runs: a null kernel pointer means that the generic loops did
    // the work.
    state.SetLabel(layer->pooling_kernel ? "kernel " + isaOf(*layer->pooling_kernel) : "generic loops");
}

// Resize by 2 on the last two axes under half_pixel (nearest: asymmetric
// floor, as torch's and OpenCV's nearest).
void BM_Resize(benchmark::State& state, core::ResizeLayer::Mode mode, Shape shape) {
    using R = core::ResizeLayer;
    auto instance = instanceWith(int(state.range(0)));
    // Nearest mode switches both the rounding and the coordinate rule; linear and cubic share the
    // other pair.
    const bool nearest = mode == R::nearest;
    auto layer = std::make_shared<R>(13, R::Resize, mode, nearest ? R::floor : R::round_prefer_floor,
                                     nearest ? R::asymmetric : R::half_pixel, -0.75f, false, 0.0f,
                                     std::vector<float>{});
    layer->construct("bench", 1, instance);
    const unsigned rank = shape.getDim();
    // One factor an axis, 2 for the last two and 1 for the rest, so rank 5 gives 1, 1, 1, 2, 2.
    // The test is written as i + 2 >= rank to avoid an unsigned subtraction.
    auto scales = blobOf(Shape({rank}), instance, [rank](unsigned i) { return i + 2 >= rank ? 2.0f : 1.0f; });
    scales->setConstantMode();
    // The empty second slot is the optional region input. It has to be there so that the scales
    // stay in third place.
    layer->inputs = {inputBlob(shape, instance), nullptr, scales};
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    computeRepeatedly(state, *layer, shape);
    // Without a kernel the layer uses its own path, and the label names the cubic mode separately.
    state.SetLabel(layer->resize_kernel_ ? "kernel " + isaOf(*layer->resize_kernel_)
                   : mode == R::cubic    ? "own path, cubic"
                                         : "own path");
}

// Values of a 2 x 2 / stride 2 max pooling of [N, C, 2H, 2W] with their
// indices, scattered back.
void BM_MaxUnpool(benchmark::State& state, Shape pooled) {
    auto instance = instanceWith(int(state.range(0)));
    const unsigned H = pooled.get(2), W = pooled.get(3);
    auto layer = std::make_shared<core::MaxUnpoolLayer>();
    layer->construct("bench", 1, instance);
    // Kernel, strides and pads are set on the fields before prepare, and must match the 2 x 2
    // blocks that index assumes.
    layer->kernel_shape = {2, 2};
    layer->strides = {2, 2};
    layer->pads_begin = layer->pads_end = {0, 0};
    // Gives the flat position in the unpooled output for pooled element i. Each element picks one
    // of the four cells of its own 2 x 2 block, so no two write to the same place. With H = W =
    // 56, i = 57 is row 1, column 1: output row 2, column 3, so 2 * 112 + 3 = 227. The next plane
    // starts at 4 * 56 * 56 = 12544. Positions stay below 802816 and are therefore exact as
    // floats.
    auto index = [H, W](unsigned i) {
        const unsigned plane = i / (H * W), r = (i / W) % H, c = i % W;
        return float(plane * 4u * H * W + (2 * r + (r + c) % 2) * 2 * W + 2 * c + (r * c) % 2);
    };
    layer->inputs = {inputBlob(pooled, instance), blobOf(pooled, instance, index, Util::Protobufmodel::INT64)};
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->_compute();
        benchmark::ClobberMemory();
    }
    // Counts output bytes, unlike the other runs: four output elements for each input, at 4 bytes
    // each. For [1, 64, 56, 56] that is 3211264 bytes a pass.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pooled.len()) * 4 * 4);
    state.SetLabel("scatter");
}

// Bilinear sampling, zeros padding, on a grid that turns the image by 0.3
// radians and zooms by 1.1 (points near the edges fall outside).
void BM_GridSample(benchmark::State& state, Shape shape) {
    using G = core::GridSampleLayer;
    auto instance = instanceWith(int(state.range(0)));
    const unsigned N = shape.get(0), H = shape.get(2), W = shape.get(3);
    auto layer = std::make_shared<G>(G::bilinear, G::zeros, 0);
    layer->construct("bench", 1, instance);
    // Even i gives x and odd i gives y of the same point. p is the pixel within one image, so the
    // batch repeats one grid. u and v are the pixel centre scaled to -1 to 1, then turned and
    // scaled. For W = H = 56 the first pixel has u = v = -0.982, which becomes x = -0.713 and y =
    // -1.351, outside the image.
    auto point = [H, W](unsigned i) {
        const unsigned p = (i / 2) % (H * W);
        const float u = (2.0f * (p % W) + 1.0f) / W - 1.0f, v = (2.0f * (p / W) + 1.0f) / H - 1.0f;
        const float c = 1.1f * std::cos(0.3f), s = 1.1f * std::sin(0.3f);
        return i % 2 == 0 ? c * u - s * v : s * u + c * v;
    };
    // The grid has the height and width of the input, so the output keeps the input's shape.
    layer->inputs = {inputBlob(shape, instance), blobOf(Shape({N, H, W, 2}), instance, point)};
    layer->outputs.push_back(std::make_shared<core::Blob>("y", instance));
    layer->prepare();
    for (auto _ : state) {
        layer->_compute();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape.len()) * 4);
    state.SetLabel("bilinear, zeros");
}

// Counts bytes once, as computeRepeatedly does. To compare with the unpooling run, allow for its
// count of output bytes.
void BM_Memcpy(benchmark::State& state, unsigned n) {
    copyInUnits(state, int(state.range(0)), n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * 4);
}

// The counts are fixed at 1 and 8, whatever the machine offers.
void threads(benchmark::internal::Benchmark* b) {
    for (int t : {1, 8}) b->Arg(t);
    b->UseRealTime();
    b->Unit(benchmark::kMicrosecond);
}

// Case names are written out by hand, so a changed shape needs its name changed as well.
void registerAll() {
    const Shape stem({1, 64, 112, 112});
    const Shape last({1, 2048, 7, 7});
    const Shape volume({1, 32, 16, 56, 56});
    // 3 x 3 with stride 2 and padding 1 takes 112 to (112 + 2 - 3) / 2 + 1 = 56, rounding down.
    benchmark::RegisterBenchmark("MaxPool3x3s2p1/[1,64,112,112]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {3, 3}, {2, 2}, {1, 1}, 1}, stem)->Apply(threads);
    // The three empty lists are fine because the global flag is set.
    benchmark::RegisterBenchmark("GlobalAveragePool/[1,2048,7,7]", BM_Pooling,
                                 Pool{PoolingLayer::AVE, true, {}, {}, {}, 1}, last)->Apply(threads);
    // The last field asks for a second output, the indices.
    benchmark::RegisterBenchmark("MaxPool2x2s2WithIndices/[1,64,112,112]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {2, 2}, {2, 2}, {0, 0}, 2}, stem)->Apply(threads);
    // Three spatial axes without padding: 16 x 56 x 56 becomes 14 x 54 x 54.
    benchmark::RegisterBenchmark("MaxPool3x3x3/[1,32,16,56,56]", BM_Pooling,
                                 Pool{PoolingLayer::MAX, false, {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, 1}, volume)
        ->Apply(threads);
    using R = core::ResizeLayer;
    // image5 is image with an extra axis of length 1. The element count of 150528 is the same, so
    // the two linear runs differ just in rank.
    const Shape wide({1, 256, 64, 64}), image({1, 3, 224, 224}), image5({1, 3, 1, 224, 224});
    benchmark::RegisterBenchmark("ResizeNearest2x/[1,256,64,64]", BM_Resize, R::nearest, wide)->Apply(threads);
    benchmark::RegisterBenchmark("ResizeLinear2x/[1,3,224,224]", BM_Resize, R::linear, image)->Apply(threads);
    benchmark::RegisterBenchmark("ResizeLinear2x/[1,3,1,224,224]", BM_Resize, R::linear, image5)->Apply(threads);
    benchmark::RegisterBenchmark("ResizeCubic2x/[1,3,224,224]", BM_Resize, R::cubic, image)->Apply(threads);
    const Shape pooled({1, 64, 56, 56});
    benchmark::RegisterBenchmark("MaxUnpool2x2s2/[1,64,56,56]", BM_MaxUnpool, pooled)->Apply(threads);
    benchmark::RegisterBenchmark("GridSampleBilinear/[1,64,56,56]", BM_GridSample, pooled)->Apply(threads);
    // Floors for the shapes above except image5, which has as many elements as image.
    for (const Shape& s : {stem, last, volume, wide, image, pooled})
        benchmark::RegisterBenchmark(("Memcpy/" + s.toString()).c_str(), BM_Memcpy, s.len())->Apply(threads);
}

}  // namespace

int main(int argc, char** argv) {
    // Fills the registry before Initialize reads the command line flags and RunSpecifiedBenchmarks
    // picks the cases to run.
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
