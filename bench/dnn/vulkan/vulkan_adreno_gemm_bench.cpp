// The Adreno GEMM on the software device, reached through the Qualcomm device
// override, next to the generic blocked GEMM of the same product on the
// device as it is: two 1x1 convolutions (64 -> 128 and 128 -> 64 channels at
// 64 x 64, batch 1) and two Gemm shapes, in FP32 and FP16 storage. The
// convolutions also run the device's own 1x1 kernel. Figures in GFLOPS
// (2 x M x N x K / time), each labelled with the device name; this device is
// no Adreno, so only the ratio to the blocked GEMM means anything. Run with
// LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanModuleGemm.h"
#include "dnn/vulkan/VulkanResource.h"

namespace {

using namespace tovra;
using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;

const char* const QUALCOMM = "vendorID=0x5143,deviceID=0x6000000";

template <class T>
std::unique_ptr<VulkanModule<T>> moduleWith(const char* overrides) {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    auto spec = resource->getSpec(std::is_same<T, float>::value ? 0 : 1);
    if (!spec)
        throw std::runtime_error("no Vulkan device entry for this storage type");
    auto& entry = resource->getDevice(spec->id);
    if (overrides != nullptr)
        setenv("TOVRA_VULKAN_TEST_DEVICE", overrides, 1);
    auto module = std::make_unique<VulkanModule<T>>(spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    unsetenv("TOVRA_VULKAN_TEST_DEVICE");
    return module;
}

std::vector<float> uniform(size_t n, unsigned seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) / 8.0f;
    }
    return v;
}

_DnnShape shape(unsigned x, unsigned y, unsigned z, unsigned w, unsigned dim) {
    return _DnnShape{x, y, z, w, x * y * z * w, dim};
}

// A product D (M x N) = A (M x K) B (K x N): the 1x1 convolutions with the
// weight as A and the image as B, a square product and a wide layer whose B
// is stored transposed.
struct Case {
    const char* name;
    unsigned M, N, K;
    bool convolution, transB;
    double flops() const { return 2.0 * M * N * K; }
};

const Case kCases[] = {
    {"conv1x1_64to128_64x64", 128, 4096, 64, true, false},
    {"conv1x1_128to64_64x64", 64, 4096, 128, true, false},
    {"gemm_512x512x512", 512, 512, 512, false, false},
    {"gemm_256x1024x512_transB", 256, 1024, 512, false, true},
};

enum Path { Adreno = 0, Blocked = 1, Pointwise = 2 };
const char* const kPathNames[] = {"adreno", "blocked", "device 1x1"};

template <class T>
void load(VulkanModule<T>& module, MemoryRef memory, size_t n, unsigned seed) {
    module.loadMemory(memory, uniform(n, seed).data(), 0);
}

// arg 0: case, arg 1: path. The Adreno path runs under the Qualcomm
// override, the others on the device as it is.
template <class T>
void BM_AdrenoGemm(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const Path path = static_cast<Path>(state.range(1));
    if (path == Pointwise && !c.convolution) {
        state.SkipWithError("a Gemm layer has no 1x1 kernel");
        return;
    }
    std::unique_ptr<VulkanModule<T>> module;
    HandleRef handle;
    try {
        module = moduleWith<T>(path == Adreno ? QUALCOMM : nullptr);
        const bool conv = c.convolution && path != Blocked;
        MemoryRef dst, a, b;
        if (conv) {
            dst = module->createMemory(shape(64, 64, c.M, 1, 4));
            a = module->createMemory(shape(1, 1, c.K, c.M, 4));
            b = module->createMemory(shape(64, 64, c.K, 1, 4));
            unsigned pads[2] = {0, 0}, strides[2] = {1, 1}, dilations[2] = {1, 1};
            handle = module->createConvolution2DHandle(dst, b, a, {}, pads, pads, strides, dilations, 1, {});
        } else {
            dst = module->createMemory(shape(c.N, c.M, 1, 1, 2));
            a = module->createMemory(shape(c.K, c.M, 1, 1, 2));
            b = module->createMemory(c.transB ? shape(c.K, c.N, 1, 1, 2) : shape(c.N, c.K, 1, 1, 2));
            handle = path == Blocked ? createGemmHandleOfKind(*module, GemmKind::Blocked, dst, a, b, {}, 1.0f, 0.0f,
                                                              false, c.transB)
                                     : module->createGemmHandle(dst, a, b, {}, 1.0f, 0.0f, false, c.transB);
        }
        load(*module, a, size_t(c.M) * c.K, 1);
        load(*module, b, size_t(c.K) * c.N, 2);
        const bool adreno = conv ? convolutionHandleKind<T>(handle) == ConvolutionKind::AdrenoGemm
                                 : gemmHandleKind<T>(handle) == GemmKind::Adreno;
        if (adreno != (path == Adreno))
            throw std::runtime_error("the module took another path");
        module->setProfileMode(true);
        conv ? module->convolution(handle) : module->gemm(handle);
        for (auto _ : state)
            conv ? module->convolution(handle) : module->gemm(handle);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["GFLOPS"] = benchmark::Counter(c.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    const char* storage = std::is_same<T, float>::value ? " fp32 " : " fp16 ";
    state.SetLabel(std::string(c.name) + " " + kPathNames[path] + storage +
                   module->getContext().properties.properties.deviceName);
    module->destroyHandle(handle);
}

void args(benchmark::internal::Benchmark* b) {
    for (int64_t c = 0; c < int64_t(sizeof(kCases) / sizeof(kCases[0])); ++c)
        for (int64_t path = 0; path < 3; ++path)
            if (path != Pointwise || kCases[c].convolution)
                b->Args({c, path});
}
BENCHMARK_TEMPLATE(BM_AdrenoGemm, float)->Apply(args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AdrenoGemm, unsigned short)->Apply(args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
