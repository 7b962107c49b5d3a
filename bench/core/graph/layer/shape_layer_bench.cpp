// CPU runs of the shape, data-movement and concatenation layers on realistic
// shapes, next to
// memcpy of the output bytes on one thread and on eight threads each copying
// an eighth. The zero-copy layers (Reshape, Squeeze, a no-op Slice) run at
// 1 KiB and 64 MiB and should take the same time at both sizes. The
// transpose cases are labelled with the transpose kernel that ran.
#include <benchmark/benchmark.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/graph/layer/concat_layer.h"
#include "core/graph/layer/cum_sum_layer.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/dropout_layer.h"
#include "core/graph/layer/expand_layer.h"
#include "core/graph/layer/onnx_slice_layer.h"
#include "core/graph/layer/onnx_split_layer.h"
#include "core/graph/layer/pad_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "core/graph/layer/tile_layer.h"
#include "core/graph/layer/transpose_layer.h"
#include "core/simd/transpose.h"
#include "layer_bench_support.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using namespace tovra;
using bench::copyInThreadParts;
using bench::instanceWith;
using Shape = TensorUtil::Shape;

// Values come in as floats even for INT64 blobs such as slice bounds or repeat counts, and the
// datatype alone tells the layer to read them as integers. A float is exact for integers up to
// 2^24, so larger indices cannot be passed this way. v must hold as many values as shape has
// elements. Pass constant as false for inputs that stand for another layer's result, so that the
// layer cannot treat them as known in advance.
std::shared_ptr<core::Blob> constantBlob(const std::string& name, const Shape& shape, const std::vector<float>& v,
                                         const std::shared_ptr<TovraInstance>& instance,
                                         Util::Protobufmodel::OnnxTensorDataType type, bool constant = true) {
    auto b = std::make_shared<core::Blob>(name, instance);
    b->setShape(shape);
    b->setDatatype(type);
    b->setTensor(Tensor(shape, v.data(), static_cast<unsigned>(v.size()), instance));
    if (constant)
        b->setConstantMode();
    b->commit();
    return b;
}

// One layer with its input (data 0, 1, 2, ..., not constant) and extra constant inputs,
// prepared once; each iteration runs its CPU computation.
struct LayerRun {
    // Declared before layer, so it is destroyed after it; the layer is constructed on this
    // instance, and its thread count is the one measured.
    std::shared_ptr<TovraInstance> instance;
    std::shared_ptr<core::LayerBase> layer;

    // The order matters: construct binds the layer to the instance, setup then changes parameters,
    // the blobs are attached, and prepare comes last, when inputs, outputs and parameters are all
    // in place. Blobs in extra are built before this instance exists, so the callers make them on
    // a one-thread instance of their own; that does not change the thread count under test.
    LayerRun(int threads, std::shared_ptr<core::LayerBase> made, const Shape& in,
             const std::vector<std::shared_ptr<core::Blob>>& extra = {}, unsigned outputs = 1,
             const std::function<void()>& setup = [] {})
        : instance(instanceWith(threads)), layer(std::move(made)) {
        std::vector<float> x(in.len());
        // The values wrap at 1000: element 999 is 999 and element 1000 is 0 again, so they stay
        // small and exact at any input size.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(i % 1000u);
        layer->construct("l", 1, instance);
        setup();
        layer->inputs.push_back(constantBlob("x", in, x, instance, Util::Protobufmodel::FLOAT, false));
        for (const auto& b : extra)
            layer->inputs.push_back(b);
        // The outputs start without a shape; outputBytes reads their shapes, so it is meaningful
        // only after prepare.
        for (unsigned i = 0; i < outputs; ++i)
            layer->outputs.push_back(std::make_shared<core::Blob>("y" + std::to_string(i), instance));
        layer->prepare();
    }
    // Sums over all outputs at four bytes an element. The split case has two outputs of 1 x 32 x
    // 56 x 56, 401408 bytes each, which gives 802816, one of the BM_Memcpy sizes.
    size_t outputBytes() const {
        size_t n = 0;
        for (const auto& o : layer->outputs)
            n += size_t(o->getShape().len()) * sizeof(float);
        return n;
    }
    // The rate counts output bytes alone, not bytes read. For a zero-copy layer it therefore grows
    // with the size while the time stays flat, so compare those cases by time.
    void run(benchmark::State& state) {
        for (auto _ : state)
            layer->_compute();
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(outputBytes()));
    }
};

// Makes a small 4 x 4 kernel on the same instance and reports its dynamic type. It does not ask
// the layer for its own kernel, so the label holds as long as create chooses by instance and not
// by shape or permutation.
std::string transposeKernelName(const std::shared_ptr<TovraInstance>& instance) {
    auto kernel = core::simd::Transpose::create(instance, Shape({4, 4}), Shape({4, 4}), {1, 0});
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, so it must go back
    // through free. On failure it returns null with a nonzero status; the mangled name is used
    // then, and free accepts the null.
    char* name = abi::__cxa_demangle(typeid(*kernel).name(), nullptr, nullptr, &status);
    std::string text = status == 0 ? name : typeid(*kernel).name();
    std::free(name);
    return text;
}

// The first argument is the byte count, the second the number of copying threads. For example,
// 3211264 bytes is the tile case's output of 1 x 64 x 112 x 112 floats.
void BM_Memcpy(benchmark::State& state) {
    copyInThreadParts(state, int(state.range(1)), size_t(state.range(0)));
}
// The output sizes of the cases below.
BENCHMARK(BM_Memcpy)
    ->ArgsProduct({{184320, 802816, 1048576, 3211264, 4194304, 6422528, 6553600, 8000000, 13248768, 33554432,
                    67108864},
                   {1, 8}})
    ->UseRealTime();

// The first benchmark argument is the thread count in every caller. Output axis i is input axis
// perm[i]: {0, 2, 3, 1} turns 1 x 64 x 56 x 56 into 1 x 56 x 56 x 64.
void runTranspose(benchmark::State& state, const Shape& in, const std::vector<unsigned>& perm) {
    LayerRun r(int(state.range(0)), std::make_shared<core::TransposeLayer>(perm), in);
    state.SetLabel(transposeKernelName(r.instance));
    r.run(state);
}
void BM_TransposeNchwToNhwc(benchmark::State& state) {
    runTranspose(state, Shape({unsigned(state.range(1)), 64, 56, 56}), {0, 2, 3, 1});
}
void BM_TransposeNhwcToNchw(benchmark::State& state) {
    runTranspose(state, Shape({unsigned(state.range(1)), 56, 56, 64}), {0, 3, 1, 2});
}
void BM_Transpose1024(benchmark::State& state) { runTranspose(state, Shape({1024, 1024}), {1, 0}); }
// The output is 4 x 10 x 6 x 4 x 8 x 6. No two neighbouring output axes are consecutive input
// axes, so none can be merged and the permutation keeps its full rank.
void BM_TransposeRank6(benchmark::State& state) {
    runTranspose(state, Shape({4, 6, 8, 10, 6, 4}), {5, 3, 1, 0, 2, 4});
}
// Attention: keys turned for the product (a 197 x 768 matrix turned), heads
// gathered (rows of 64 moved).
void BM_TransposeKeys(benchmark::State& state) { runTranspose(state, Shape({197, 12, 64}), {1, 2, 0}); }
void BM_TransposeHeads(benchmark::State& state) { runTranspose(state, Shape({197, 12, 64}), {1, 0, 2}); }
// ConvNeXt's first stage around its channel-last layers: 96 channels of 56 x 56;
// its last stage: 768 of 7 x 7.
void BM_TransposeToChannelsLast(benchmark::State& state) {
    runTranspose(state, Shape({1, 96, 56, 56}), {0, 2, 3, 1});
}
void BM_TransposeToChannelsLast768(benchmark::State& state) {
    runTranspose(state, Shape({1, 768, 7, 7}), {0, 2, 3, 1});
}
void BM_TransposeFromChannelsLast(benchmark::State& state) {
    runTranspose(state, Shape({1, 56, 56, 96}), {0, 3, 1, 2});
}
// The arguments are threads, then batch size, giving four runs. Wall time is needed wherever a
// pool works: the default CPU time covers the main thread and would miss the work of the others.
BENCHMARK(BM_TransposeNchwToNhwc)->ArgsProduct({{1, 8}, {1, 8}})->UseRealTime();
BENCHMARK(BM_TransposeNhwcToNchw)->ArgsProduct({{1, 8}, {1, 8}})->UseRealTime();
BENCHMARK(BM_Transpose1024)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeRank6)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeKeys)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeHeads)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeToChannelsLast)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeToChannelsLast768)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TransposeFromChannelsLast)->Arg(1)->Arg(8)->UseRealTime();

void BM_SliceHalfColumns(benchmark::State& state) {
    // The lists are axes, ends and starts, in that order. Columns 0 to 2047 of each row are kept,
    // so the copy is 4096 separate runs of 2048 floats, 33554432 bytes in all.
    auto layer = std::make_shared<core::OnnxSliceLayer>(std::vector<int>{1}, std::vector<int>{2048},
                                                        std::vector<int>{0}, 1, core::OnnxSliceLayer::OnnxSlice);
    LayerRun(int(state.range(0)), layer, Shape({4096, 4096})).run(state);
}
void BM_SliceStep2(benchmark::State& state) {
    auto instance = instanceWith(1);
    const auto I64 = Util::Protobufmodel::INT64;
    // From version 10 on, ONNX Slice takes starts, ends, axes and steps as inputs, in this order,
    // so the attribute lists below stay empty. Rows 0, 2, ..., 999998 are kept: 500000 rows of 4
    // floats, 8000000 bytes.
    std::vector<std::shared_ptr<core::Blob>> index = {
        constantBlob("st", Shape({1}), {0}, instance, I64), constantBlob("en", Shape({1}), {1e6f}, instance, I64),
        constantBlob("ax", Shape({1}), {0}, instance, I64), constantBlob("sp", Shape({1}), {2}, instance, I64)};
    auto layer = std::make_shared<core::OnnxSliceLayer>(std::vector<int>{}, std::vector<int>{}, std::vector<int>{}, 10,
                                                        core::OnnxSliceLayer::OnnxSlice);
    LayerRun(int(state.range(0)), layer, Shape({1000000, 4}), index).run(state);
}
BENCHMARK(BM_SliceHalfColumns)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_SliceStep2)->Arg(1)->Arg(8)->UseRealTime();

void BM_Pad(benchmark::State& state) {
    // The argument is cast straight to the enum, so the label at the end must follow the enum's
    // order.
    auto layer = std::make_shared<core::PadLayer>(core::PadLayer::Mode(state.range(1)));
    LayerRun(int(state.range(0)), layer, Shape({1, 64, 224, 224}), {}, 1, [&] {
        // ONNX order: the begins of all axes, then the ends. Height grows by 1 + 3 to 228 and
        // width by 2 + 1 to 227; batch and channels are untouched.
        layer->update_pads({0, 0, 1, 2, 0, 0, 3, 1});
        layer->update_c_val(0.0f);
    }).run(state);
    state.SetLabel(state.range(1) == 0 ? "constant" : state.range(1) == 1 ? "reflect" : "edge");
}
BENCHMARK(BM_Pad)->ArgsProduct({{1, 8}, {0, 1, 2}})->UseRealTime();

void BM_Tile(benchmark::State& state) {
    auto instance = instanceWith(1);
    auto repeats = constantBlob("r", Shape({4}), {1, 1, 2, 2}, instance, Util::Protobufmodel::INT64);
    LayerRun(int(state.range(0)), std::make_shared<core::TileLayer>(6), Shape({1, 64, 56, 56}), {repeats}).run(state);
}
BENCHMARK(BM_Tile)->Arg(1)->Arg(8)->UseRealTime();

void BM_Expand(benchmark::State& state) {
    auto instance = instanceWith(1);
    // Each of the 64 input floats fills a row of 4096, so 256 bytes are read for 1 MiB written,
    // while memcpy reads as much as it writes.
    auto target = constantBlob("s", Shape({2}), {64, 4096}, instance, Util::Protobufmodel::INT64);
    LayerRun(int(state.range(0)), std::make_shared<core::ExpandLayer>(), Shape({64, 1}), {target}).run(state);
}
BENCHMARK(BM_Expand)->Arg(1)->Arg(8)->UseRealTime();

void BM_SplitChannels(benchmark::State& state) {
    // No split sizes are given, so the 64 channels are divided evenly over the two outputs
    // requested from LayerRun.
    auto layer = std::make_shared<core::OnnxSplitLayer>(11, 1, 0, std::vector<int>{});
    LayerRun(int(state.range(0)), layer, Shape({1, 64, 56, 56}), {}, 2).run(state);
}
BENCHMARK(BM_SplitChannels)->Arg(1)->Arg(8)->UseRealTime();

// Zero-copy layers: 256 floats (1 KiB) and 16 Mi floats (64 MiB).
void BM_ReshapeAlias(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    // The -1 is inferred: 256 floats become 16 x 16. The element count must stay a multiple of 16.
    auto layer = std::make_shared<core::ReshapeLayer>(core::ReshapeLayer::RESHAPE, "Reshape", std::vector<int>{-1, 16},
                                                      0, std::vector<int>{}, -1, false, 4);
    LayerRun(1, layer, Shape({n})).run(state);
}
void BM_SqueezeAlias(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    auto layer = std::make_shared<core::ReshapeLayer>(core::ReshapeLayer::SQUEEZE, "Squeeze", std::vector<int>{}, 0,
                                                      std::vector<int>{0}, -1, false, 11);
    LayerRun(1, layer, Shape({1, n})).run(state);
}
void BM_NoOpSliceAlias(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    // An end past the axis is clamped to its length, and without axes the bounds apply from the
    // first axis on, so the slice covers the whole input.
    auto layer = std::make_shared<core::OnnxSliceLayer>(std::vector<int>{}, std::vector<int>{2147483647},
                                                        std::vector<int>{0}, 1, core::OnnxSliceLayer::OnnxSlice);
    LayerRun(1, layer, Shape({n})).run(state);
}
BENCHMARK(BM_ReshapeAlias)->Arg(256)->Arg(16 << 20);
BENCHMARK(BM_SqueezeAlias)->Arg(256)->Arg(16 << 20);
BENCHMARK(BM_NoOpSliceAlias)->Arg(256)->Arg(16 << 20);


// Concat of several inputs on axis 1; the first is the layer's x.
void runConcat(benchmark::State& state, unsigned count, const Shape& each) {
    const int threads = int(state.range(0));
    auto layer = std::make_shared<core::ConcatLayer>();
    layer->axis = 1;
    auto instance = instanceWith(1);
    std::vector<std::shared_ptr<core::Blob>> rest;
    std::vector<float> v(each.len(), 1.0f);
    // Starts at 1 because LayerRun supplies input 0: a count of 4 adds three blobs here.
    for (unsigned i = 1; i < count; ++i)
        rest.push_back(constantBlob("x" + std::to_string(i), each, v, instance, Util::Protobufmodel::FLOAT, false));
    LayerRun(threads, layer, each, rest).run(state);
}
void BM_ConcatFourChannels(benchmark::State& state) { runConcat(state, 4, Shape({1, 64, 80, 80})); }
// The same 6553600 output bytes as the four-input case, so the two differ in how finely the copy
// is cut up, 32 pieces against 4.
void BM_Concat32Inputs(benchmark::State& state) { runConcat(state, 32, Shape({1, 32, 40, 40})); }
// Just two runs of 32 MiB to copy, so more than two threads can help only if the runs themselves
// are divided.
void BM_ConcatOneOuterBlock(benchmark::State& state) { runConcat(state, 2, Shape({1, 8u << 20})); }
BENCHMARK(BM_ConcatFourChannels)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Concat32Inputs)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_ConcatOneOuterBlock)->Arg(1)->Arg(8)->UseRealTime();

void BM_DepthToSpace(benchmark::State& state) {
    // Block size 2 turns 1 x 64 x 128 x 128 into 1 x 16 x 256 x 256 with the byte count unchanged.
    // ONNX defines this as a reshape, a transpose and a reshape, hence the transpose kernel in the
    // label.
    auto layer = std::make_shared<core::DepthToSpaceLayer>(std::vector<int>{}, core::DCR, 2);
    LayerRun r(int(state.range(0)), layer, Shape({1, 64, 128, 128}));
    state.SetLabel(transposeKernelName(r.instance));
    r.run(state);
}
BENCHMARK(BM_DepthToSpace)->Arg(1)->Arg(8)->UseRealTime();

void BM_CumSum(benchmark::State& state) {
    auto instance = instanceWith(1);
    // The axis is a scalar input. Along axis 0 each sum's next element lies 1024 floats away;
    // along axis 1 it is the adjacent float.
    auto axis = constantBlob("a", Shape::scalar(), {float(state.range(1))}, instance, Util::Protobufmodel::INT64);
    LayerRun(int(state.range(0)), std::make_shared<core::CumSumLayer>(0, 0), Shape({1024, 1024}), {axis}).run(state);
    state.SetLabel(state.range(1) == 0 ? "axis 0 (strided)" : "axis 1 (contiguous)");
}
BENCHMARK(BM_CumSum)->ArgsProduct({{1, 8}, {0, 1}})->UseRealTime();

void BM_DropoutAlias(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    // Outside training, dropout passes its input through, so the ratio of 0.5 does not change the
    // values.
    LayerRun(1, std::make_shared<core::DropoutLayer>(13, false, 0, 0.5f), Shape({n})).run(state);
}
BENCHMARK(BM_DropoutAlias)->Arg(256)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
