// The data-movement and indexing layers of the Vulkan module on the
// software device, in GB/s of destination and source bytes moved, next to
// the module's device copy of the destination's bytes: transposes of
// 1x64x112x112 channels-first to channels-last and back and of a 2048x2048
// matrix, a split of 1x256x56x56 into four, a gather of 512 rows from a
// 32000x256 table and a 2x linear resize of 1x32x128x128.
// Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;

using tovra::bench::fp32Module;
using tovra::bench::timeEachRun;

// Sizes run from the innermost dimension outwards, so 1x64x112x112 is written shape(112, 112, 64,
// 1, 4). The length is the product of all four, so unused outer sizes must be 1; a 0 would make
// the length 0.
_DnnShape shape(unsigned x, unsigned y, unsigned z, unsigned w, unsigned dim) {
    return _DnnShape{x, y, z, w, x * y * z * w, dim};
}

MemoryRef filled(VulkanModule<float>& module, const _DnnShape& s, unsigned modulo = 1000) {
    MemoryRef m = module.createMemory(s);
    std::vector<float> v(s.len);
    for (unsigned i = 0; i < s.len; ++i)
        v[i] = static_cast<float>(i % modulo);
    module.loadMemory(m, v.data(), s.len);
    return m;
}

// The values are both benchmark arguments and indices into NAMES, so the two lists must keep the
// same order.
enum Layer { TO_LAST, TO_FIRST, MATRIX, SPLIT, GATHER, RESIZE, COPY };
const char* const NAMES[] = {"transpose 1x64x112x112 to channels-last", "transpose 1x112x112x64 to channels-first",
                             "transpose 2048x2048", "split 1x256x56x56 into 4", "gather 512 rows of 32000x256",
                             "resize linear 2x of 1x32x128x128", "device copy"};

// args: layer, and for the copy the layer whose destination it copies.
void BM_VulkanIndexLayer(benchmark::State& state) {
    const int layer = static_cast<int>(state.range(0));
    // For a copy, the second argument picks the layer whose shapes are used; the other layers
    // ignore it.
    const int like = layer == COPY ? static_cast<int>(state.range(1)) : layer;
    auto module = fp32Module();
    _DnnShape in = shape(112, 112, 64, 1, 4), out = shape(64, 112, 112, 1, 4);
    // Source axes, listed from the output's outermost dimension inwards: W, Y, X, Z of the input
    // above gives 1, 112, 112, 64, which is out read from w down to x. These defaults are the
    // TO_LAST case, so the switch needs no entry for it.
    std::vector<DnnAxis> perm = {DNN_AXIS_W, DNN_AXIS_Y, DNN_AXIS_X, DNN_AXIS_Z};
    switch (like) {
    case TO_FIRST:
        std::swap(in, out);
        perm = {DNN_AXIS_W, DNN_AXIS_X, DNN_AXIS_Z, DNN_AXIS_Y};
        break;
    case MATRIX:
        in = out = shape(2048, 2048, 1, 1, 2);
        perm = {DNN_AXIS_X, DNN_AXIS_Y};
        break;
    case SPLIT: in = shape(56, 56, 256, 1, 4); out = shape(56, 56, 64, 1, 4); break;
    case GATHER: in = shape(256, 32000, 1, 1, 2); out = shape(256, 512, 1, 1, 2); break;
    case RESIZE: in = shape(128, 128, 32, 1, 4); out = shape(256, 256, 32, 1, 4); break;
    default: break;
    }
    // The split alone has several destinations: 4 parts of 56 * 56 * 64 = 200704 elements together
    // hold the source's 802816.
    const unsigned parts = like == SPLIT ? 4 : 1;
    std::vector<MemoryRef> dsts;
    for (unsigned i = 0; i < parts; ++i)
        dsts.push_back(module->createMemory(out));
    // A copy's source takes the destination's shape, not the layer's input shape. For the split,
    // this one source is copied to each of the four parts.
    MemoryRef src = layer == COPY ? filled(*module, out) : filled(*module, in);
    // Twice the output, because as many elements are read as written. A gather so counts 2 *
    // 131072 * 4 = 1048576 bytes, not its whole table.
    uint64_t bytes = 2ull * parts * out.len * sizeof(float);
    // Input and output differ in size here: 2097152 + 524288 elements make 10485760 bytes.
    if (like == RESIZE && layer != COPY)
        bytes = (uint64_t(out.len) + in.len) * sizeof(float);
    HandleRef handle;
    MemoryRef indices, scales;
    if (layer == COPY) {
        bytes = 2ull * parts * out.len * sizeof(float);
    } else if (layer == SPLIT) {
        handle = module->createOnnxSplitHandle(parts, dsts.data(), src, DNN_AXIS_Z);
    } else if (layer == GATHER) {
        indices = filled(*module, shape(512, 1, 1, 1, 1), 32000);
        std::vector<float> rows(512);
        // 7919 shares no factor with 32000, so the 512 rows are distinct and scattered: i = 5
        // gives 39595 % 32000 = 7595.
        for (unsigned i = 0; i < 512; ++i)
            rows[i] = static_cast<float>((i * 7919) % 32000);
        module->loadMemory(indices, rows.data(), 512);
        handle = module->createGatherHandle(dsts[0], src, indices, DNN_AXIS_Y);
    } else if (layer == RESIZE) {
        scales = module->createMemory(shape(4, 1, 1, 1, 1));
        // One factor per dimension, outermost first: batch and channels keep their size while
        // height and width double, matching out.
        const float factors[4] = {1, 1, 2, 2};
        module->loadMemory(scales, factors, 4);
        handle = module->createResizeHandle(dsts[0], src, scales, DnnResizeMode(1), DnnResizeNearesetMode(0),
                                            DnnResizeTransformMode(0));
    } else {
        handle = module->createTransposeHandle(dsts[0], src, perm.data());
    }
    auto run = [&] {
        // Switches on layer, not like, so that a copy does not run the layer it is compared with.
        switch (layer) {
        case COPY:
            for (const MemoryRef& d : dsts)
                module->copyMemory(d, src);
            break;
        case SPLIT: module->onnxSplit(handle); break;
        case GATHER: module->gather(handle); break;
        case RESIZE: module->resize(handle); break;
        default: module->transpose(handle); break;
        }
    };
    timeEachRun(state, *module, run);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(layer == COPY ? std::string("device copy of ") + NAMES[like] : NAMES[layer]);
}

// Each layer, then the device copy of its destination's bytes.
BENCHMARK(BM_VulkanIndexLayer)
    ->Args({TO_LAST, 0})->Args({COPY, TO_LAST})
    ->Args({TO_FIRST, 0})->Args({COPY, TO_FIRST})
    ->Args({MATRIX, 0})->Args({COPY, MATRIX})
    ->Args({SPLIT, 0})->Args({COPY, SPLIT})
    ->Args({GATHER, 0})->Args({COPY, GATHER})
    ->Args({RESIZE, 0})->Args({COPY, RESIZE})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
