// The Windows forms of the Vulkan module: its DLL pinned and reached through
// its entry points with a wide cache path, the release decision by thread
// count, and the SPIR-V cache in a folder the ANSI code page cannot name.
// No device is used: the vulkan-1.dll beside this program is a stub.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <direct.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanResource.h"
#include "dnn/vulkan/vulkan_spv_cache.h"
#include "platform/windows/wide_path.h"
#include "util/exceptions.h"
#include "util/test_temp_dir.h"

namespace {

using tovra::dnn::vulkan::SpvCacheFolder;
using tovra::dnn::vulkan::VulkanResource;
namespace fs = std::filesystem;

std::wstring wide(const std::string& utf8) { return tovra::platform::windows::widen(utf8); }

// Cyrillic and CJK: no single-byte ANSI code page holds both.
const std::wstring kWideName = L"\u0416\u4e2d";

bool survivesAnsi(const std::wstring& text) {
    BOOL lost = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &lost);
    return n > 0 && !lost;
}

std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, n);
    return exe.substr(0, exe.rfind(L'\\') + 1);
}

// The first step of an absolute path's recursive mkdir is _wmkdir("C:"):
// only where it fails with EEXIST (as under wine) are such folders made.
bool driveStepAnswersExists() {
    errno = 0;
    const int result = _wmkdir(L"C:");
    const int error = errno;
    std::printf("_wmkdir(\"C:\") = %d, errno %d\n", result, error);
    return error == EEXIST;
}

template <class F>
F entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(VulkanModuleDll, PinnedAndReachedThroughItsEntryPoints) {
    const std::wstring path = programFolder() + L"tovra_vulkan.dll";
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const char* name : {"getAcceleratorCount", "getAcceleratorSpec", "getAcceleratorProviderName",
                             "getAcceleratorProviderID", "getAcceleratorProviderType", "createDnnAcceleratorInstance",
                             "createDnnAcceleratorInstanceWithGraphicsInterop", "destroyDnnAcceleratorInstance",
                             "setAcceleratorCachePath", "checkAcceleratorError", "releaseResources"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;

    // The stub loader offers no vkGetInstanceProcAddr of use: no device.
    int count = -1;
    entry<void (*)(int*)>(module, "getAcceleratorCount")(&count);
    EXPECT_EQ(count, 0);
    const char* provider = nullptr;
    entry<void (*)(const char**)>(module, "getAcceleratorProviderName")(&provider);
    EXPECT_STREQ(provider, "ZizivoVUD");

    // The wide cache path makes its folder, "/vk" appended.
    tovra_test::TempDir dir;
    ASSERT_FALSE(survivesAnsi(kWideName));
    const std::wstring cache = wide(dir.path()) + L"\\" + kWideName;
    auto setCachePath = entry<void (*)(const wchar_t*)>(module, "setAcceleratorCachePath");
    setCachePath(cache.c_str());
    EXPECT_EQ(fs::is_directory(fs::path(cache) / L"vk"), driveStepAnswersExists());
    setCachePath(L"");
    entry<void (*)()>(module, "releaseResources")();

    // Freed once by the core's registry, once more here: still loaded.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"tovra_vulkan.dll"), module);
}

// The module's copy of the exception classes and this program's are matched
// by name: a context refused inside the DLL is caught here by class.
TEST(VulkanModuleDll, ExceptionsAreCaughtByClass) {
    HMODULE module = LoadLibraryW((programFolder() + L"tovra_vulkan.dll").c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    struct Interop {
        int type;
        void* data;
    };
    using Create = tovra::dnn::DnnAcceleratorModule* (*)(const Interop*);
    auto create = entry<Create>(module, "createDnnAcceleratorInstanceWithGraphicsInterop");
    ASSERT_NE(create, nullptr);
    // Physical device, device, queue: no device.
    void* handles[3] = {nullptr, nullptr, nullptr};
    const Interop desc{21, handles};
    bool caught = false;
    try {
        create(&desc);
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        caught = true;
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.what(),
                     "unexpected VulkanContext::VulkanContext() parameter : `device_` requires valid VkDevice.");
    }
    EXPECT_TRUE(caught);
    FreeLibrary(module);
}

TEST(VulkanModuleDll, LoaderNameIsVulkanOne) {
    // The stub beside this program is what the singleton opens.
    EXPECT_TRUE(VulkanResource::instance()->hasLoader());
    EXPECT_EQ(VulkanResource::instance()->entryCount(), 0);
    EXPECT_NE(GetModuleHandleW(L"vulkan-1.dll"), nullptr);
}

// Destroy calls seen through the resource's dispatch table.
std::vector<std::string> destroyed;
void VKAPI_CALL destroyDevice(VkDevice, const VkAllocationCallbacks*) { destroyed.push_back("device"); }
void VKAPI_CALL destroyInstance(VkInstance, const VkAllocationCallbacks*) { destroyed.push_back("instance"); }

class ReleaseDecision : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resource.hasLoader());
        auto& table = const_cast<vk::DispatchLoaderDynamic&>(resource.dispatch());
        table.vkDestroyDevice = destroyDevice;
        table.vkDestroyInstance = destroyInstance;
        destroyed.clear();
    }
    // Made-up handles: nothing but the table ever sees them.
    void arm() {
        resource.vkInstance = reinterpret_cast<VkInstance>(uintptr_t(0x1000));
        resource.devices.resize(2);
        resource.devices[0].device = reinterpret_cast<VkDevice>(uintptr_t(0x2000));
        resource.devices[1].device = VK_NULL_HANDLE;
    }
    VulkanResource resource{std::vector<std::string>{"vulkan-1.dll"}};
};

TEST_F(ReleaseDecision, ByThreadCount) {
    const struct {
        int threads;
        int contexts;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, {}},  // no snapshot
        {1, 0, {}},  // process exit: the handles are only forgotten
        {2, 0, {"device", "instance"}},
        {8, 0, {"device", "instance"}},
        {2, 1, {}},  // a live device context keeps them
    };
    for (const auto& c : cases) {
        arm();
        destroyed.clear();
        resource.liveContexts = c.contexts;
        resource.releaseVulkan(c.threads);
        EXPECT_EQ(destroyed, c.calls) << c.threads << " threads";
        EXPECT_EQ(resource.vkInstance, VK_NULL_HANDLE);
        EXPECT_EQ(resource.devices[0].device, VK_NULL_HANDLE);
        // A second run finds no instance.
        resource.releaseVulkan(c.threads);
        EXPECT_EQ(destroyed, c.calls);
    }
    resource.liveContexts = 0;
}

TEST_F(ReleaseDecision, LiveCountSeesThisProcess) {
    const int alone = VulkanResource::processThreadCount();
    EXPECT_GE(alone, 1);
    bool stop = false;
    std::thread other([&] {
        while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) Sleep(1);
    });
    EXPECT_GE(VulkanResource::processThreadCount(), 2);
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    other.join();
    // The release step takes its own count: two threads here destroy.
    arm();
    other = std::thread([&] { resource.releaseVulkan(); });
    other.join();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"device", "instance"}));
}

// Below a fresh folder: the rule's texts are absolute paths.
TEST(VulkanCacheFolder, FolderRuleOnWideText) {
    tovra_test::TempDir dir;
    const std::wstring base = wide(dir.path()) + L"\\cache";
    const struct {
        std::wstring path;
        std::wstring folder;
    } cases[] = {
        {base + L"/", base + L"/vk"},
        {base, base + L"/vk"},
        {base + L"\\", base + L"\\/vk"},
        {L"", L""},
    };
    SpvCacheFolder cache;
    for (const auto& c : cases) {
        cache.set(c.path);
        EXPECT_EQ(cache.folder(), c.folder) << fs::path(c.path).u8string();
    }
    EXPECT_EQ(fs::is_directory(base + L"\\vk"), driveStepAnswersExists());
}

// A module's shape: header, capability, memory model, one function.
std::vector<uint32_t> moduleWords() {
    return {tovra::dnn::vulkan::kSpirvMagic, 0x00010300u, 0x00080000u, 8u, 0u, 0x00020011u, 1u, 0x0003000Eu, 0u,
            1u, 0x00050036u, 1u, 2u, 0u, 3u, 0x000200F8u, 4u, 0x000100FDu, 0x00010038u};
}

TEST(VulkanCacheFolder, WideFolderRoundTripReplacesADamagedFile) {
    tovra_test::TempDir dir;
    const std::wstring base = wide(dir.path()) + L"/" + kWideName;
    const std::string key = "00010300_00000010_" + std::string(64, 'a');
    // Made here: the round trip, not the mkdir, is under test.
    fs::create_directories(fs::path(base) / L"vk");
    SpvCacheFolder cache;
    cache.set(base);
    const fs::path file = fs::path(base) / L"vk" / (wide(key) + L".spv");
    std::ofstream(file, std::ios::binary) << "damaged";
    std::vector<uint32_t> words;
    cache.load(words, key);
    EXPECT_TRUE(words.empty());

    // The save moves its temporary over the damaged file.
    cache.save(moduleWords(), key);
    cache.load(words, key);
    EXPECT_EQ(words, moduleWords());
    EXPECT_EQ(fs::file_size(file), moduleWords().size() * 4);
    size_t files = 0;
    for (const auto& item : fs::directory_iterator(fs::path(base) / L"vk")) files += item.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
