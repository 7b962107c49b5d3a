// The Windows module tables and search, and the accelerator registry's
// delivery of the wide cache path, with stub DLLs under the Windows names
// copied into a fresh folder per case; the folder stands in for the one
// DllMain would find. GetModuleHandleW tells which libraries are loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/cache_path.h"
#include "api/tovra.h"
#include "platform/windows/wide_path.h"
#include "util/module/module_helper.h"
#include "util/module/module_loader.h"
#include "util/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tovra::Util::ModuleHelper::ModuleDir;
using tovra::Util::ModuleHelper::ModuleLoader;

// Every dependency library name the tables know.
const std::vector<std::string> kLibraries = {
    "libiomp5md.dll",      "zlibwapi.dll",         "cublasLt64_12.dll",       "cublas64_12.dll",
    "cublasLt64_11.dll",   "cublas64_11.dll",      "cudnn_cnn_infer64_8.dll", "cudnn_ops_infer64_8.dll",
    "cudnn_ops_train64_8.dll", "cublasLt64_10.dll", "cublas64_10.dll",        "cudnn64_7.dll",
    "cublas64_100.dll",    "cublas64_91.dll",      "vulkan-1.dll",            "libzmq-v142-mt-4_3_3.dll",
    "velnox210.dll"};

bool isLoaded(const std::string& name) {
    return GetModuleHandleW(fs::path(name).wstring().c_str()) != nullptr;
}

std::set<std::string> loadedLibraries() {
    std::set<std::string> loaded;
    for (const auto& name : kLibraries)
        if (isLoaded(name)) loaded.insert(name);
    return loaded;
}

// A folder holding the named files, taken from the stub pool (a name maps
// to a pool file of its own or of another name: "as=pool name").
class ModuleFolder {
public:
    explicit ModuleFolder(const std::vector<std::string>& files) {
        const fs::path pool = fs::u8path(TOVRA_WINDOWS_STUBS);
        for (const auto& entry : files) {
            const size_t eq = entry.find('=');
            const std::string name = entry.substr(0, eq);
            const std::string from = eq == std::string::npos ? entry : entry.substr(eq + 1);
            fs::copy_file(pool / from, fs::u8path(dir_.path()) / name);
        }
        previous_ = ModuleDir;
        ModuleDir = fs::u8path(dir_.path()).make_preferred().wstring() + L"\\";
    }
    ~ModuleFolder() { ModuleDir = previous_; }
    std::string path() const { return dir_.path(); }

private:
    tovra_test::TempDir dir_;
    std::wstring previous_;
};

// Holds "cudnn_ops_infer64_8.dll" of the folder loaded with a version set.
class CudnnVersion {
public:
    CudnnVersion(const ModuleFolder& folder, uint64_t version) {
        handle_ = LoadLibraryW((fs::u8path(folder.path()) / "cudnn_ops_infer64_8.dll").wstring().c_str());
        EXPECT_NE(handle_, nullptr);
        set(version);
    }
    ~CudnnVersion() {
        if (handle_) FreeLibrary(handle_);
    }
    void set(uint64_t version) {
        auto fn = reinterpret_cast<void (*)(uint64_t)>(GetProcAddress(handle_, "stubSetCudnnVersion"));
        ASSERT_NE(fn, nullptr);
        fn(version);
    }

private:
    HMODULE handle_ = nullptr;
};

const std::vector<std::string> kCuda12 = {"zlibwapi.dll",           "cublasLt64_12.dll",
                                          "cublas64_12.dll",        "cudnn_cnn_infer64_8.dll",
                                          "cudnn_ops_infer64_8.dll", "cudnn_ops_train64_8.dll"};
const std::vector<std::string> kCuda11Zlib = {"zlibwapi.dll",           "cublasLt64_11.dll",
                                              "cublas64_11.dll",        "cudnn_cnn_infer64_8.dll",
                                              "cudnn_ops_infer64_8.dll", "cudnn_ops_train64_8.dll"};
const std::vector<std::string> kCuda11 = {"cublasLt64_11.dll", "cublas64_11.dll", "cudnn_cnn_infer64_8.dll",
                                          "cudnn_ops_infer64_8.dll", "cudnn_ops_train64_8.dll"};

std::vector<std::string> with(std::vector<std::string> files, const std::vector<std::string>& more) {
    for (const auto& name : more) files.push_back(name + "=library.dll");
    return files;
}

struct CudaCase {
    const char* name;
    std::vector<std::string> files;
    uint64_t version;
    const char* module;                  // empty: nothing loads
    std::list<std::string> dependencies;  // the remembered set
    std::set<std::string> loaded;         // every library left open
};

TEST(WindowsCudaTable, CandidateSetAndGatePerCuDnnVersion) {
    const std::list<std::string> set12(kCuda12.begin(), kCuda12.end());
    const std::list<std::string> set11(kCuda11.begin(), kCuda11.end());
    const std::list<std::string> set11zlib(kCuda11Zlib.begin(), kCuda11Zlib.end());
    const std::set<std::string> open11(kCuda11.begin(), kCuda11.end());
    std::set<std::string> open11zlib(kCuda11Zlib.begin(), kCuda11Zlib.end());
    const std::vector<CudaCase> cases = {
        {"plain file under target 1", with({"tovra_cuda.dll=accelerator.dll"}, kCuda12), 8900, "tovra_cuda.dll",
         set12, std::set<std::string>(kCuda12.begin(), kCuda12.end())},
        {"8.8 file first", with({"tovra_cuda.dll=accelerator.dll", "tovra_cuda_8_8.dll=accelerator.dll"}, kCuda12),
         8800, "tovra_cuda_8_8.dll", set12, std::set<std::string>(kCuda12.begin(), kCuda12.end())},
        {"cuDNN 8.3 takes target 2", with({"tovra_cuda_8_3.dll=accelerator.dll"}, kCuda11Zlib), 8300,
         "tovra_cuda_8_3.dll", set11zlib, open11zlib},
        // Target 1 fails at cuBLASLt 12 and lets zlib go; target 2's set
        // opens, its gate refuses 8200, and its handles stay beside target 3's.
        {"cuDNN 8.2 takes target 3", with({"tovra_cuda.dll=accelerator.dll"}, kCuda11Zlib), 8200, "tovra_cuda.dll",
         set11, open11zlib},
        {"cuDNN 8.2 without zlib", with({"tovra_cuda_8.dll=accelerator.dll"}, kCuda11), 8200, "tovra_cuda_8.dll",
         set11, open11},
        {"cuDNN 7 with cuBLAS 9.1",
         with({"tovra_cuda_7.dll=accelerator.dll"},
              {"cublas64_91.dll", "cudnn64_7.dll"}),
         0, "tovra_cuda_7.dll", {"cublas64_91.dll", "cudnn64_7.dll"}, {"cublas64_91.dll", "cudnn64_7.dll"}},
        {"libraries without a module", kCuda12, 8900, "", {}, {}},
        {"module without libraries", {"tovra_cuda.dll=accelerator.dll"}, 0, "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> files = c.files;
        for (auto& f : files)
            if (f.find('=') == std::string::npos) f += "=library.dll";
        ModuleFolder folder(files);
        std::unique_ptr<CudnnVersion> version;
        if (c.version != 0) version = std::make_unique<CudnnVersion>(folder, c.version);
        ModuleLoader loader = tovra::Util::ModuleHelper::cudaModuleLoader();
        const bool loaded = loader.init();
        EXPECT_EQ(loaded, *c.module != '\0');
        if (loaded) {
            EXPECT_EQ(loader.loadedModuleName(), c.module);
            EXPECT_EQ(loader.loadedDependencyNames(), c.dependencies);
            EXPECT_TRUE(isLoaded(c.module));
        }
        std::set<std::string> open = loadedLibraries();
        if (version) open.erase("cudnn_ops_infer64_8.dll");
        std::set<std::string> expected = c.loaded;
        if (version) expected.erase("cudnn_ops_infer64_8.dll");
        EXPECT_EQ(open, expected);
        loader.forceRelease();
        if (*c.module) EXPECT_FALSE(isLoaded(c.module));
    }
    EXPECT_TRUE(loadedLibraries().empty());
}

TEST(WindowsCudaTable, ReloadOpensTheRememberedChoiceWithoutTheGate) {
    ModuleFolder folder(with({"tovra_cuda.dll=accelerator.dll"}, kCuda12));
    CudnnVersion version(folder, 8900);
    ModuleLoader loader = tovra::Util::ModuleHelper::cudaModuleLoader();
    ASSERT_TRUE(loader.init());
    loader.forceRelease();
    // The gate would now refuse target 1 and every other target lacks files.
    version.set(8000);
    ASSERT_TRUE(loader.init());
    EXPECT_EQ(loader.loadedModuleName(), "tovra_cuda.dll");
    EXPECT_EQ(loader.loadedDependencyNames(), std::list<std::string>(kCuda12.begin(), kCuda12.end()));
    loader.forceRelease();
}

TEST(WindowsCudaTable, OpsLibraryWithoutVersionRaisesFromTheGate) {
    ModuleFolder folder(with({"tovra_cuda.dll=accelerator.dll", "cudnn_ops_infer64_8.dll=library_noversion.dll"},
                             {"zlibwapi.dll", "cublasLt64_12.dll", "cublas64_12.dll", "cudnn_cnn_infer64_8.dll",
                              "cudnn_ops_train64_8.dll"}));
    ModuleLoader loader = tovra::Util::ModuleHelper::cudaModuleLoader();
    try {
        loader.init();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot load func");
    }
    EXPECT_FALSE(loader.isLoaded());
}

TEST(WindowsCudaTable, ModuleMissingAnEntryPointEndsTheSearch) {
    ModuleFolder folder(with({"tovra_cuda_8_8.dll=accelerator_nodestroy.dll", "tovra_cuda.dll=accelerator.dll"},
                             kCuda12));
    CudnnVersion version(folder, 8900);
    ModuleLoader loader = tovra::Util::ModuleHelper::cudaModuleLoader();
    EXPECT_FALSE(loader.init());
    EXPECT_FALSE(isLoaded("tovra_cuda.dll"));
    EXPECT_FALSE(isLoaded("tovra_cuda_8_8.dll"));
    EXPECT_TRUE(loadedLibraries().count("zlibwapi.dll") == 0);
}

TEST(WindowsModuleTables, BlasVulkanAndRemoteEntries) {
    using namespace tovra::Util::ModuleHelper;
    {
        ModuleFolder folder({"tovra_blas.dll=blas.dll", "libiomp5md.dll=library.dll"});
        ModuleLoader loader = blasModuleLoader();
        ASSERT_TRUE(loader.init());
        EXPECT_EQ(loader.loadedModuleName(), "tovra_blas.dll");
        EXPECT_EQ(loader.loadedDependencyNames(), std::list<std::string>{"libiomp5md.dll"});
        loader.forceRelease();
    }
    {
        ModuleFolder folder({"tovra_blas.dll=blas.dll"});
        EXPECT_FALSE(blasModuleLoader().init());
    }
    {
        ModuleFolder folder({"tovra_vulkan.dll=accelerator.dll", "vulkan-1.dll=library.dll"});
        ModuleLoader loader = vulkanModuleLoader();
        EXPECT_TRUE(loader.isPinned());
        ASSERT_TRUE(loader.init());
        EXPECT_EQ(loader.loadedDependencyNames(), std::list<std::string>{"vulkan-1.dll"});
        loader.release();  // pinned: stays
        EXPECT_TRUE(isLoaded("tovra_vulkan.dll"));
        loader.forceRelease();
        EXPECT_FALSE(isLoaded("tovra_vulkan.dll"));
    }
    {
        ModuleFolder folder({"tovra_remote_velnox.dll=remote.dll", "tovra_remote.dll=remote.dll",
                             "velnox210.dll=library.dll"});
        std::vector<std::string> keys, loaded;
        for (auto& entry : remoteModuleLoaders()) {
            keys.push_back(entry.first);
            if (entry.second.init()) loaded.push_back(entry.first);
            entry.second.forceRelease();
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"tovra_remote.dll", "tovra_remote_velnox.dll",
                                                   "tovra_remote_velnox_zmq.dll"}));
        // tovra_remote.dll lacks its ZeroMQ library; the zmq variant its own file.
        EXPECT_EQ(loaded, std::vector<std::string>{"tovra_remote_velnox.dll"});
    }
}

// ------------------------------------------------------ Cache path delivery

// The cache path a loaded stub module was last given.
std::wstring stubCachePath(const wchar_t* module) {
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr) return L"<not loaded>";
    auto state = reinterpret_cast<void (*)(int*, const wchar_t**)>(
        reinterpret_cast<void*>(GetProcAddress(handle, "stubAcceleratorState")));
    if (state == nullptr) return L"<no state>";
    int counts[5];
    const wchar_t* path = nullptr;
    state(counts, &path);
    return path;
}

// Outside every ANSI code page, with a lone surrogate (a legal NTFS name).
const std::wstring kWideCache = std::wstring(L"C:\\\u0416\u4e2d ") + wchar_t(0xD800) + L"cache";

TEST(WindowsCachePathDelivery, PathGivenBeforeTheLoadArrivesThroughTheCallback) {
    using tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper;
    ModuleFolder folder({"tovra_vulkan.dll=accelerator.dll", "vulkan-1.dll=library.dll"});
    {
        DnnAcceleratorModuleHelper registry;
        // An empty path is kept but counts as none: the next one is taken.
        registry.setCachePath(L"");
        registry.setCachePath(kWideCache);
        EXPECT_FALSE(isLoaded("tovra_vulkan.dll"));
        ASSERT_TRUE(registry.getModule("tovra_vulkan.dll")->isLoaded());
        EXPECT_EQ(stubCachePath(L"tovra_vulkan.dll"), kWideCache);
        registry.setCachePath(L"D:\\other");
        EXPECT_EQ(stubCachePath(L"tovra_vulkan.dll"), kWideCache);
    }
    EXPECT_FALSE(isLoaded("tovra_vulkan.dll"));
}

TEST(WindowsCachePathDelivery, LoadedModulesGetTheFirstNonEmptyPathAtOnce) {
    using tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper;
    ModuleFolder folder({"tovra_vulkan.dll=accelerator.dll", "vulkan-1.dll=library.dll"});
    DnnAcceleratorModuleHelper registry;
    ASSERT_TRUE(registry.getModule("tovra_vulkan.dll")->isLoaded());
    EXPECT_EQ(stubCachePath(L"tovra_vulkan.dll"), L"");
    registry.setCachePath(kWideCache);
    EXPECT_EQ(stubCachePath(L"tovra_vulkan.dll"), kWideCache);
    registry.setCachePath(L"D:\\other");
    EXPECT_EQ(stubCachePath(L"tovra_vulkan.dll"), kWideCache);
}

// The process's own registry behind the setters, with the CUDA stub (not
// pinned, so that its folder can go). The registry keeps the first path of
// the process; this is the only test of this program that gives it one.
TEST(WindowsCachePathDelivery, SettersWidenTheNarrowPathAndKeepTheCoresPathApart) {
    using tovra::Util::ModuleHelper::DnnAcceleratorModuleHelper;
    ModuleFolder folder(with({"tovra_cuda.dll=accelerator.dll"}, kCuda12));
    CudnnVersion version(folder, 8900);
    auto& registry = DnnAcceleratorModuleHelper::getInstance();
    ASSERT_TRUE(registry.getModule("tovra_cuda.dll")->isLoaded());

    // Byte 0xC6 is U+0416 in code page 1251 (the thread's) and something
    // else in the process's ANSI code page, which the core's path follows.
    ASSERT_NE(GetACP(), 1251u);
    const LCID previous = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT)));
    const int narrowStatus = tovraSetTemporaryCachePathA("C:\\\xC6");
    SetThreadLocale(previous);
    ASSERT_EQ(narrowStatus, 0);
    EXPECT_EQ(stubCachePath(L"tovra_cuda.dll"), L"C:\\\u0416");
    wchar_t ansi[8] = {};
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, "C:\\\xC6", -1, ansi, 8), 0);
    ASSERT_TRUE(tovra::global::cachePath());
    EXPECT_EQ(tovra::platform::windows::widen(tovra::global::cachePath()->string()), ansi);

    // A second path reaches only the core; a lone surrogate survives.
    ASSERT_EQ(tovraSetTemporaryCachePathW(kWideCache.c_str()), 0);
    EXPECT_EQ(stubCachePath(L"tovra_cuda.dll"), L"C:\\\u0416");
    ASSERT_TRUE(tovra::global::cachePath());
    EXPECT_EQ(tovra::platform::windows::widen(tovra::global::cachePath()->string()), kWideCache);

    ASSERT_EQ(tovraSetTemporaryCachePathA(""), 0);
    EXPECT_FALSE(tovra::global::cachePath());
    registry.release();
    EXPECT_FALSE(isLoaded("tovra_cuda.dll"));
}

// With no folder the module file goes to LoadLibraryW by its bare name, which
// the system looks for in the program's folder, the system folders, the
// working folder and PATH (wine keeps that order for this case).
TEST(WindowsModuleTables, EmptyModuleDirPassesBareNames) {
    ModuleFolder folder({"tovra_vulkan.dll=accelerator.dll", "vulkan-1.dll=library.dll"});
    ModuleDir.clear();
    const fs::path previous = fs::current_path();
    fs::current_path(fs::u8path(folder.path()));
    ModuleLoader loader = tovra::Util::ModuleHelper::vulkanModuleLoader();
    EXPECT_TRUE(loader.init());
    loader.forceRelease();
    fs::current_path(previous);
}

}  // namespace
