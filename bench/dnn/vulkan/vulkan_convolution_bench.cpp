// The 2-D convolution of the Vulkan module on the software device, in
// GFLOPS (2 x MACs / time), for layers typical of small CNNs: each through
// the kernel the module's choice takes ("chosen") and through every other
// kernel that can compute it, next to the CPU environment's convolution of
// the same layer at 1 and 8 threads (labelled with its instruction set) and
// the machine's register-only FMA peak. Every GPU figure is labelled with the
// device name. Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/simd/convolution.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"
#include "vulkan_bench_cpu.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra;
using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;
using tovra::bench::fp32Module;

// A layer is square throughout: one size serves width and height, and one kernel, stride and
// padding serve both axes. Both in and out are expected to be multiples of group, because in /
// group is an integer division that also sizes the weights.
struct Layer {
    const char* name;
    unsigned in, out, size, kernel, stride, group;
    unsigned pad() const { return kernel / 2; }
    // The division rounds down, so a stride that doesn't fit exactly drops the remainder: the 3x3
    // stride-2 layer at 56 gives (56 + 2 - 3) / 2 + 1 = 27 + 1 = 28. The arithmetic is unsigned,
    // so the padded size must not be smaller than the kernel.
    unsigned outSize() const { return (size + 2 * pad() - kernel) / stride + 1; }
    // The leading 2.0 makes the whole product a double. For the first layer it is 2 x 64 x 56 x 56
    // x 64 x 9 = 231,211,008. In the depthwise layer in / group is 1, so each output channel is
    // charged for one input channel only.
    double flops() const { return 2.0 * out * outSize() * outSize() * (in / group) * kernel * kernel; }
};

// The row number is the first argument of both the GPU and the CPU benchmark. The GPU registration
// takes its row count from this array, but the CPU one lists 0 to 4 by hand and must be changed
// along with it.
const Layer kLayers[] = {
    {"3x3s1_64_64_56", 64, 64, 56, 3, 1, 1},    {"3x3s2_64_128_56", 64, 128, 56, 3, 2, 1},
    {"1x1_256_64_28", 256, 64, 28, 1, 1, 1},    {"dw3x3_32_112", 32, 32, 112, 3, 1, 32},
    {"5x5s1_32_32_28", 32, 32, 28, 5, 1, 1},
};

// The generator is seeded and wraps modulo 2^32, so the same n and seed give the same data in
// every run and every kernel of a layer gets identical inputs.
std::vector<float> uniform(size_t n, unsigned seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives [0, 2),
        // and subtracting 1 moves that to [-1, 1).
        f = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

_DnnShape shape4(unsigned x, unsigned y, unsigned z, unsigned w) { return _DnnShape{x, y, z, w, x * y * z * w, 4}; }

// The kinds that can compute the layer: the choice's first.
std::vector<ConvolutionKind> kindsOf(const Layer& l, ConvolutionKind chosen) {
    // Index 0 is therefore the chosen kind again, so path 0 repeats the kernel of path -1, only
    // without "(chosen)" in its label.
    std::vector<ConvolutionKind> kinds{chosen};
    const bool pointwise = l.kernel == 1 && l.stride == 1;
    // Depthwise here means one filter per channel, with group, in and out all equal, as in the
    // 32-channel layer with group 32. A grouped layer with more outputs than inputs does not
    // count.
    const bool depthwise = l.group != 1 && l.group == l.in && l.group == l.out;
    std::vector<ConvolutionKind> all{ConvolutionKind::Im2col, ConvolutionKind::Im2colSingle};
    if (l.stride == 1 && l.kernel != 1 && !depthwise)
        all.push_back(ConvolutionKind::Winograd);
    if (pointwise) {
        all.push_back(ConvolutionKind::Pointwise1x1);
        if (l.group == 1)
            all.push_back(ConvolutionKind::Pointwise1x1Packed);
        all.push_back(ConvolutionKind::Pointwise1x1Adreno);
    }
    if (depthwise) {
        all.push_back(ConvolutionKind::Direct);
        all.push_back(ConvolutionKind::DepthwisePacked);
    }
    // Skipping the chosen kind keeps the list free of duplicates. If Winograd is chosen for the
    // first layer, the result is Winograd, Im2col, Im2colSingle, and paths 3 to 5 have nothing to
    // run.
    for (ConvolutionKind k : all)
        if (k != chosen)
            kinds.push_back(k);
    return kinds;
}

// arg 0: layer, arg 1: -1 for the choice, else an index into kindsOf.
void BM_VulkanConvolution(benchmark::State& state) {
    const Layer& l = kLayers[state.range(0)];
    auto module = fp32Module();
    VulkanContext& context = module->getContext();
    MemoryRef src = module->createMemory(shape4(l.size, l.size, l.in, 1));
    MemoryRef dst = module->createMemory(shape4(l.outSize(), l.outSize(), l.out, 1));
    MemoryRef weight = module->createMemory(shape4(l.kernel, l.kernel, l.in / l.group, l.out));
    MemoryRef bias = module->createMemory(shape4(l.out, 1, 1, 1));
    module->loadMemory(src, uniform(size_t(l.size) * l.size * l.in, 1).data(), 0);
    module->loadMemory(weight, uniform(size_t(l.kernel) * l.kernel * (l.in / l.group) * l.out, 2).data(), 0);
    module->loadMemory(bias, uniform(l.out, 3).data(), 0);
    unsigned pads[2] = {l.pad(), l.pad()}, strides[2] = {l.stride, l.stride}, dilations[2] = {1, 1};
    // The geometry repeats by hand what the handle is later created with. Shapes, pads, strides
    // and group must stay in step with that call, or the row marked as chosen would belong to a
    // different layer.
    Convolution2DGeometry g;
    g.dst = module->getMemoryShape(dst);
    g.src = module->getMemoryShape(src);
    g.weight = module->getMemoryShape(weight);
    for (int i = 0; i < 2; ++i)
        g.padsBegin[i] = g.padsEnd[i] = pads[i], g.strides[i] = strides[i];
    g.group = l.group;
    const ConvolutionKind chosen = chooseConvolution2D(g, ConvolutionDevice::of(context), false);
    const std::vector<ConvolutionKind> kinds = kindsOf(l, chosen);
    // How many kinds exist depends on the choice made for this device, so registration offers a
    // fixed range and the surplus is skipped here. The cast to a signed type matters: compared
    // with an unsigned size, the -1 of the chosen path would turn into a huge number and be
    // skipped too.
    if (state.range(1) >= static_cast<int64_t>(kinds.size())) {
        state.SkipWithError("no such path for this layer");
        return;
    }
    const ConvolutionKind kind = state.range(1) < 0 ? chosen : kinds[state.range(1)];
    // The packed kernels read a source a packed layer before them left.
    if (kind == ConvolutionKind::Pointwise1x1Packed || kind == ConvolutionKind::DepthwisePacked) {
        // The source is converted after its data is loaded and submitted before the handle's first
        // run, so that the packed kernel finds its input ready. Recording must be ended before the
        // submit.
        VkCommandBuffer cmd = beginCommandBuffer(context.device, context.commandPool, false);
        module->lockMemory(src)->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT,
                                                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        error_check(VulkanResource::instance()->dispatch().vkEndCommandBuffer(cmd), __FILE__, __LINE__);
        context.queueThread->submit(cmd, true, false);
        // The buffer goes on the context's release list instead of being freed here, since Vulkan
        // forbids freeing a command buffer that is still pending. The lock ends with this block,
        // before the handle is created.
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(cmd);
    }
    HandleRef handle;
    // Creation happens inside the helper's try block, so a kernel that can't be built skips its
    // row. The first run is not timed, which keeps shader building out of the figure.
    if (!tovra::bench::timeHandle(
            state, *module, l.flops(), handle,
            [&] {
                return createConvolution2DHandleOfKind(*module, kind, dst, src, weight, bias, pads, pads, strides,
                                                       dilations, l.group, ArgsRef());
            },
            [&](const HandleRef& h) { module->convolution(h); }))
        return;
    state.SetLabel(std::string(l.name) + " " + convolutionKindName(kind) + (state.range(1) < 0 ? " (chosen) " : " ") +
                   context.properties.properties.deviceName);
    module->destroyHandle(handle);
}

// Paths -1 to 5 for five layers make 35 rows. Six indices are enough for the 1x1 layer, which has
// five candidates, even if the choice were a kind outside that list.
void vulkanArgs(benchmark::internal::Benchmark* b) {
    for (int64_t layer = 0; layer < int64_t(sizeof(kLayers) / sizeof(kLayers[0])); ++layer)
        for (int64_t path = -1; path < 6; ++path)
            b->Args({layer, path});
}
BENCHMARK(BM_VulkanConvolution)->Apply(vulkanArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Instances are cached by thread count and live until the program ends, so rows with the same
// count share one thread pool. The count is used directly as the index and must lie between 0 and
// 32.
std::shared_ptr<TovraInstance> instanceOf(int threads) {
    static std::shared_ptr<TovraInstance> instances[33];
    if (!instances[threads]) {
        instances[threads] = TovraInstance::create();
        instances[threads]->getThreadPool().lock()->setThreadNum(threads);
    }
    return instances[threads];
}

// arg 0: layer, arg 1: threads. The CPU environment's kernel of the layer.
void BM_CpuConvolution(benchmark::State& state) {
    using namespace tovra::core::simd;
    const Layer& l = kLayers[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    auto instance = instanceOf(threads);
    // CPU shapes run from the outermost dimension inwards, the reverse of shape4: filters,
    // channels per group, height, width.
    Tensor weight(TensorUtil::Shape({l.out, l.in / l.group, l.kernel, l.kernel}), instance);
    Tensor bias(TensorUtil::Shape({1, l.out, 1, 1}), instance);
    Tensor in(TensorUtil::Shape({1, l.in, l.size, l.size}), instance);
    Tensor out(TensorUtil::Shape({1, l.out, l.outSize(), l.outSize()}), instance);
    const unsigned pads[2] = {l.pad(), l.pad()};
    std::shared_ptr<Convolution> k = Convolution2D::create(instance, l.kernel, l.kernel, l.stride, l.stride, pads,
                                                           pads, 1, 1, l.group, l.out, l.in / l.group);
    k->set_weight(weight);
    k->set_bias(bias);
    for (auto _ : state)
        k->compute(out, in);
    // The rate multiplies the work of one iteration by the iteration count and divides by the
    // time. At 10 ms an iteration, the first layer's 0.231 GFLOP would read as about 23.1 GFLOPS.
    state.counters["GFLOPS"] = benchmark::Counter(l.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(l.name) + " cpu " + tovra::bench::cpuInstructionSet() + " " +
                   std::to_string(threads) + " threads");
}
// Wall time is needed because the benchmark's own CPU time would leave out work done on the pool's
// other threads.
BENCHMARK(BM_CpuConvolution)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FmaPeak(benchmark::State& state) { tovra::bench::fmaPeak(state); }
BENCHMARK(BM_FmaPeak);

}  // namespace

BENCHMARK_MAIN();
