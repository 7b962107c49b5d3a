// One shader build three ways: compiled by glslang (no cache folder), found
// in the context's module map, and read back from the SPIR-V cache folder by
// a context that has not built it yet. A compile is the reference; a cache
// hit is meant to be at least 20 times cheaper.
//
// Run with LP_NATIVE_VECTOR_WIDTH=256 LP_NUM_THREADS=2 as the tests do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanResource.h"
#include "dnn/vulkan/shader_test_texts.h"
#include "dnn/vulkan/vulkan_common.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

std::unique_ptr<VulkanContext> makeContext() {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    for (short i = 0; i < resource->entryCount(); ++i) {
        const char* id = resource->getSpec(i)->id;
        if ((resource->getSpec(i)->flags & 2) == 0) {
            const VulkanResource::DeviceResource& entry = resource->getDevice(id);
            return std::make_unique<VulkanContext>(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
        }
    }
    return nullptr;
}

void setCachePath(const std::string& path) {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCachePath(path);
}

// Arg 0: the small scale shader (about 400 bytes). Arg 1: a text of the size
// of the larger layer templates (about 12 KB), 300 statements of arithmetic.
std::string shaderText(int64_t size, unsigned variant) {
    std::string text = tovra_test::kScaleTemplate;
    replaceMacro(text, "$WORK_GROUP_SIZE$", "64");
    if (size == 1) {
        std::string body = "    $FLOAT4$ acc = src[i];\n";
        for (int k = 0; k < 300; ++k) {
            body += "    acc = acc * $FLOAT$(" + std::to_string(k % 7 + 1) + ".0) + src[(i + " + std::to_string(k) +
                    "u) % 64u];\n";
        }
        body += "    dst[i] = acc;\n";
        replaceMacro(text, "    dst[i] = src[i]", body + "    dst[i] += src[i]");
    }
    // A different text per variant, so that every build is a new key.
    return text + "// " + std::to_string(variant) + "\n";
}

bool haveDevice(benchmark::State& state, const std::unique_ptr<VulkanContext>& context) {
    if (context) return true;
    state.SkipWithError("no Vulkan device entry (the software device is listed by the test variant)");
    return false;
}

void BM_ShaderCompile(benchmark::State& state) {
    setCachePath("");
    auto context = makeContext();
    if (!haveDevice(state, context)) return;
    unsigned variant = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildShader<float, float>("Bench", *context, shaderText(state.range(0), variant++)));
    }
    state.counters["text_bytes"] = static_cast<double>(shaderText(state.range(0), 0).size());
}

void BM_ShaderMapHit(benchmark::State& state) {
    setCachePath("");
    auto context = makeContext();
    if (!haveDevice(state, context)) return;
    const std::string text = shaderText(state.range(0), 0);
    buildShader<float, float>("Bench", *context, text);
    for (auto _ : state) benchmark::DoNotOptimize(buildShader<float, float>("Bench", *context, text));
}

void BM_ShaderDiskCacheHit(benchmark::State& state) {
    char folder[] = "/tmp/tovra-shader-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    setCachePath(folder);
    // Each text once into the folder, then fresh contexts read them back.
    constexpr unsigned kTexts = 64;
    std::vector<std::string> texts;
    {
        auto writer = makeContext();
        if (!haveDevice(state, writer)) return;
        for (unsigned v = 0; v < kTexts; ++v) {
            texts.push_back(shaderText(state.range(0), v));
            buildShader<float, float>("Bench", *writer, texts.back());
        }
    }
    std::unique_ptr<VulkanContext> context;
    unsigned next = 0;
    for (auto _ : state) {
        if (next % kTexts == 0) {
            state.PauseTiming();
            context.reset();
            context = makeContext();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(buildShader<float, float>("Bench", *context, texts[next++ % kTexts]));
    }
    context.reset();
    setCachePath("");
    system((std::string("rm -rf ") + folder).c_str());
}

BENCHMARK(BM_ShaderCompile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShaderMapHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShaderDiskCacheHit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra

BENCHMARK_MAIN();
