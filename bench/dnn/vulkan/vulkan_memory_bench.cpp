// Host transfers of a 1x3x640x640 tensor on the software device, in both
// storage types, with the tensor's memory mapped directly (host-visible) and
// with the staging path forced; a device copy; memcpy of the same bytes as
// the reference. "First" makes a new tensor per transfer, "later" reuses one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/VulkanResource.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;
using tovra::bench::timeEachRun;

// 1228800 elements, which is 4915200 bytes as floats on the host.
constexpr unsigned kElements = 1 * 3 * 640 * 640;
const _DnnShape kShape{640, 640, 3, 1, kElements, 4};

// One module per storage type and path, made once and destroyed before the
// Vulkan state's exit handlers run.
template <class T>
std::unique_ptr<VulkanModule<T>> modules[2];

// Builds the module on the first request for its type and path and returns the same one
// afterwards, so device setup is not repeated for each benchmark. The array keeps ownership:
// callers get a reference that is valid until main resets the slot.
template <class T>
VulkanModule<T>& moduleFor(bool staging) {
    // A reference to the slot, so the assignment further down fills the array itself.
    std::unique_ptr<VulkanModule<T>>& m = modules<T>[staging ? 1 : 0];
    if (!m) {
        auto resource = VulkanResource::instance();
        // Held through init, the search of the entries and the construction of the module.
        std::lock_guard<std::mutex> lock(resource->mutex);
        resource->init();
        // Float needs an entry with the FP16 flag clear, the other type one with it set. The loop
        // masks the flags with the same bit and stops at the first match.
        const int wanted = std::is_same<T, float>::value ? 0 : DNN_ACCELERATOR_SPEC_FLAG_FP16;
        for (int i = 0; i < resource->entryCount() && !m; ++i) {
            auto spec = resource->getSpec(static_cast<short>(i));
            if ((spec->flags & DNN_ACCELERATOR_SPEC_FLAG_FP16) != wanted)
                continue;
            auto& entry = resource->getDevice(spec->id);
            // The variable is set just around the constructor and removed right after it, so a
            // module built later for the direct path does not inherit the setting.
            if (staging)
                setenv("TOVRA_VULKAN_TEST_DEVICE", "memoryPropertyMask=0x7", 1);
            m = std::make_unique<VulkanModule<T>>(spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
            unsetenv("TOVRA_VULKAN_TEST_DEVICE");
        }
    }
    return *m;
}

// Multiples of 1/64 from 0 to 976 / 64 = 15.25. They are exact in half precision too, so storing
// them as FP16 loses nothing.
std::vector<float> values() {
    std::vector<float> v(kElements);
    for (unsigned i = 0; i < kElements; ++i)
        v[i] = static_cast<float>(i % 977) / 64.0f;
    return v;
}

template <class T>
void BM_Load(benchmark::State& state) {
    const bool staging = state.range(0) != 0;
    const bool first = state.range(1) != 0;
    VulkanModule<T>& m = moduleFor<T>(staging);
    const std::vector<float> host = values();
    MemoryRef kept = m.createMemory(kShape);
    // Two uploads before timing, so that no timed "later" transfer is one of the tensor's first
    // two.
    m.loadMemory(kept, host.data(), kElements);
    m.loadMemory(kept, host.data(), kElements);
    for (auto _ : state) {
        // Creating and destroying the tensor is part of the "first" figure here, whereas BM_Dump
        // pauses the clock around both.
        if (first) {
            MemoryRef fresh = m.createMemory(kShape);
            m.loadMemory(fresh, host.data(), kElements);
            m.destroyMemory(fresh);
        } else {
            m.loadMemory(kept, host.data(), kElements);
        }
    }
    // Later uploads return before the copy ran: count it in.
    m.getContext().queueThread->clean();
    m.destroyMemory(kept);
    // Counts host bytes, 4 per element for either storage type, so the FP32 and FP16 rates
    // describe the same host data.
    state.SetBytesProcessed(int64_t(state.iterations()) * kElements * 4);
}

template <class T>
void BM_Dump(benchmark::State& state) {
    const bool staging = state.range(0) != 0;
    const bool first = state.range(1) != 0;
    VulkanModule<T>& m = moduleFor<T>(staging);
    const std::vector<float> host = values();
    std::vector<float> out(kElements);
    MemoryRef kept = m.createMemory(kShape);
    m.loadMemory(kept, host.data(), kElements);
    // One untimed read, so the "later" figure leaves out the tensor's first dump.
    m.dumpMemory(out.data(), kept, kElements);
    for (auto _ : state) {
        if (first) {
            // The clock runs for the dump alone; creation, upload and destruction stay outside it.
            state.PauseTiming();
            MemoryRef fresh = m.createMemory(kShape);
            m.loadMemory(fresh, host.data(), kElements);
            state.ResumeTiming();
            m.dumpMemory(out.data(), fresh, kElements);
            state.PauseTiming();
            m.destroyMemory(fresh);
            state.ResumeTiming();
        } else {
            m.dumpMemory(out.data(), kept, kElements);
        }
        benchmark::DoNotOptimize(out.data());
    }
    m.destroyMemory(kept);
    state.SetBytesProcessed(int64_t(state.iterations()) * kElements * 4);
}

// copyMemory returns once queued; each copy here waits for the queue, so
// the figure is the device's.
template <class T>
void BM_DeviceCopy(benchmark::State& state) {
    VulkanModule<T>& m = moduleFor<T>(false);
    const std::vector<float> host = values();
    MemoryRef src = m.createMemory(kShape);
    MemoryRef dst = m.createMemory(kShape);
    m.loadMemory(src, host.data(), kElements);
    timeEachRun(state, m, [&] { m.copyMemory(dst, src); });
    m.destroyMemory(src);
    m.destroyMemory(dst);
    // No host floats are involved, so the stored size counts: 2457600 bytes per FP16 copy against
    // 4915200 for FP32.
    state.SetBytesProcessed(int64_t(state.iterations()) * kElements * sizeof(T));
}

template <size_t Bytes>
void BM_Memcpy(benchmark::State& state) {
    // Both vectors are written on construction, so their pages are touched before timing starts.
    std::vector<char> a(kElements * Bytes, 1), b(kElements * Bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

// The order of names and values must match range(0) and range(1) in the benchmarks. It yields
// staging/first pairs 0/1, 0/0, 1/1 and 1/0.
void transferArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"staging", "first"});
    for (int staging : {0, 1})
        for (int first : {1, 0})
            b->Args({staging, first});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_Load, float)->Apply(transferArgs)->Name("Load/FP32");
BENCHMARK_TEMPLATE(BM_Load, unsigned short)->Apply(transferArgs)->Name("Load/FP16");
BENCHMARK_TEMPLATE(BM_Dump, float)->Apply(transferArgs)->Name("Dump/FP32");
BENCHMARK_TEMPLATE(BM_Dump, unsigned short)->Apply(transferArgs)->Name("Dump/FP16");
BENCHMARK_TEMPLATE(BM_DeviceCopy, float)->Name("DeviceCopy/FP32")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_DeviceCopy, unsigned short)->Name("DeviceCopy/FP16")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Memcpy, 4)->Name("Memcpy/FP32-bytes")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Memcpy, 2)->Name("Memcpy/FP16-bytes")->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN, because the environment must be set before a device is
// opened and the modules released before main returns. The final 0 in setenv keeps a width the
// user has already chosen.
int main(int argc, char** argv) {
    // The software device's name and subgroup size follow its vector width.
    setenv("LP_NATIVE_VECTOR_WIDTH", "256", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Slots can be empty, for instance when a filter skipped the staging runs; reset does nothing
    // on those.
    for (auto& m : modules<float>)
        m.reset();
    for (auto& m : modules<unsigned short>)
        m.reset();
    return 0;
}
