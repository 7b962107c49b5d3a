// What the module-level layer tests share: a module of the storage type,
// tensors loaded from and dumped to the host, the packed copy made current,
// and the value a tensor of the type really holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanResource.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_module_fixture.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "util/half_float.h"
#include "util/test_temp_dir.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {

// Exactly as a tensor of the storage type holds v.
template <class T>
double stored(double v) {
    if (std::is_same<T, float>::value)
        return static_cast<float>(v);
    return Util::half_float::half2float(Util::half_float::float2half(static_cast<float>(v)));
}

template <class T>
class VulkanLayerTest : public ::testing::Test {
protected:
    void start(const std::string& overrides = "") {
        module.reset();
        module = makeVulkanModule<T>(overrides);
        ASSERT_NE(module, nullptr) << "no software-device entry for this storage type";
    }
    void SetUp() override { start(); }
    void TearDown() override { module.reset(); }

    VulkanContext& context() { return module->getContext(); }

    MemoryRef memoryWith(const _DnnShape& shape, const std::vector<float>& values) {
        MemoryRef memory = module->createMemory(shape);
        if (shape.len != 0)
            module->loadMemory(memory, values.data(), shape.len);
        return memory;
    }

    // A destination filled with a value no layer writes, so that an element
    // left out shows.
    MemoryRef destination(const _DnnShape& shape) { return memoryWith(shape, std::vector<float>(shape.len, -777.0f)); }

    std::vector<float> dump(MemoryRef memory) {
        std::vector<float> out(module->getMemoryLen(memory), 12345.0f);
        module->dumpMemory(out.data(), memory, static_cast<unsigned>(out.size()));
        return out;
    }

    // The SPIR-V cache keys of the shader modules that run adds to the
    // context's cache, sorted.
    template <class F>
    std::vector<std::string> addedShaderKeys(F run) {
        const std::map<std::string, VkShaderModule> before = context().shaderModules;
        run();
        std::vector<std::string> keys;
        for (const auto& entry : context().shaderModules)
            if (before.count(entry.first) == 0)
                keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The SPIR-V disk cache as a layer's builds meet it, in a folder of its
    // own: every shader that build adds is saved under its key; a second
    // module (a context with nothing in memory) making the same layer
    // compiles nothing and reads each file; changed, a layer whose texts
    // differ, adds keys of its own and compiles each of them.
    template <class F, class G>
    void expectDiskCacheFollowsTheText(F build, G changed, const std::string& overrides = "") {
        tovra_test::TempDir dir;
        setCachePath(dir.path());
        start(overrides);
        const std::vector<std::string> keys = addedShaderKeys(build);
        EXPECT_FALSE(keys.empty());
        for (const std::string& key : keys) {
            struct stat info;
            EXPECT_EQ(::stat((dir.path() + "/vk/" + key + ".spv").c_str(), &info), 0) << key << " not saved";
        }
        start(overrides);
        ShaderBuildCounts before = shaderBuildCounts();
        EXPECT_EQ(addedShaderKeys(build), keys) << "the same texts";
        ShaderBuildCounts after = shaderBuildCounts();
        EXPECT_EQ(after.compiles, before.compiles) << "an unchanged text compiled again";
        EXPECT_EQ(after.diskHits - before.diskHits, keys.size());
        before = after;
        const std::vector<std::string> other = addedShaderKeys(changed);
        after = shaderBuildCounts();
        EXPECT_FALSE(other.empty()) << "a changed text kept its key";
        EXPECT_EQ(after.compiles - before.compiles, other.size());
        EXPECT_EQ(after.diskHits, before.diskHits);
        module.reset();
        setCachePath("");
    }

    static void setCachePath(const std::string& path) {
        auto resource = VulkanResource::instance();
        std::lock_guard<std::mutex> lock(resource->mutex);
        resource->setCachePath(path);
    }

    // Makes the packed copy current, as a packed layer before would.
    void makePacked(MemoryRef memory) {
        std::shared_ptr<VulkanMemory<T>> m = module->lockMemory(memory);
        VkCommandBuffer cmd = beginCommandBuffer(context().device, context().commandPool, false);
        m->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        ASSERT_EQ(vkd().vkEndCommandBuffer(cmd), VK_SUCCESS);
        context().queueThread->submit(cmd, true, false);
        std::lock_guard<std::mutex> lock(context().releaseMutex);
        context().releaseCommandBuffers.push_back(cmd);
        ASSERT_TRUE(m->isPacked());
    }

    // Float: a few units in the last place; half: the inputs' and the
    // result's rounding.
    static double tolerance(double reference) {
        if (std::is_same<T, float>::value)
            return 1e-6 + 1e-5 * std::fabs(reference);
        return 2e-3 + 2e-3 * std::fabs(reference);
    }

    void expectNear(const std::vector<float>& got, const std::vector<double>& expected, const std::string& what) {
        ASSERT_EQ(got.size(), expected.size()) << what;
        size_t failures = 0;
        for (size_t i = 0; i < got.size() && failures < 5; ++i)
            if (!(std::fabs(got[i] - expected[i]) <= tolerance(expected[i]))) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << expected[i];
                ++failures;
            }
    }

    std::unique_ptr<VulkanModule<T>> module;
};

using StorageTypes = ::testing::Types<float, unsigned short>;

// Values that stay exact in half precision: multiples of 1/8 in [-8, 8).
inline std::vector<float> ramp(size_t n, int seed = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 128) - 64) / 8.0f;
    return v;
}

// Element (w, z, y, x) of a tensor with these extents.
inline size_t at(const _DnnShape& s, size_t w, size_t z, size_t y, size_t x) {
    return ((w * s.z + z) * s.y + y) * s.x + x;
}

// The broadcast source element of destination element i.
inline size_t broadcastIndex(const _DnnShape& dst, const _DnnShape& src, size_t i) {
    const size_t x = i % dst.x, y = i / dst.x % dst.y, z = i / (size_t(dst.x) * dst.y) % dst.z,
                 w = i / (size_t(dst.x) * dst.y * dst.z);
    return at(src, src.w == 1 ? 0 : w, src.z == 1 ? 0 : z, src.y == 1 ? 0 : y, src.x == 1 ? 0 : x);
}

}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
