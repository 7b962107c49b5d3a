#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "stub_modules.h"
#include "util/instance/environment.h"
#include "util/module/module_helper.h"
#include "util/module/module_loader.h"

using namespace tovra::Util::ModuleHelper;

namespace {

ModuleFuncName acceleratorNames() {
    ModuleFuncName names;
    names.create = "createDnnAcceleratorInstance";
    names.create_with_graphics_interop = "createDnnAcceleratorInstanceWithGraphicsInterop";
    names.destroy = "destroyDnnAcceleratorInstance";
    names.release = "releaseResources";
    names.static_functions = {{"getAcceleratorCount", "getAcceleratorCount"}};
    return names;
}

// Keeps a cuDNN stub loaded so that the version set stays in force.
class CudnnVersion {
public:
    explicit CudnnVersion(unsigned long version, const std::string& file = "libcudnn.so") {
        handle = dlopen((ModuleDir + file).c_str(), RTLD_LAZY);
        reinterpret_cast<void (*)(unsigned long)>(dlsym(handle, "stubSetCudnnVersion"))(version);
    }
    ~CudnnVersion() { dlclose(handle); }

private:
    void* handle;
};

TEST(ModuleLoader, ModuleDirectoryIsTheCoreFolder) {
    ASSERT_FALSE(ModuleDir.empty());
    EXPECT_EQ(ModuleDir.back(), '/');
    EXPECT_TRUE(stub::loaded("libcudnn.so") == nullptr);
}

TEST(ModuleLoader, CudnnVersionChoosesTheCudaModuleFile) {
    struct Case {
        unsigned long version;
        const char* file;
        std::list<std::string> dependencies;
    };
    for (const Case& c :
         {Case{91900, "libtovra_cuda.so", {"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so"}},
          Case{8907, "libtovra_cuda-8.8.so", {"libz.so.1", "libcublasLt.so.12", "libcublas.so.12", "libcudnn.so"}},
          Case{8400, "libtovra_cuda-8.4.so", {"libz.so.1", "libcublasLt.so.11", "libcublas.so.11", "libcudnn.so"}},
          Case{8204, "libtovra_cuda-8.so", {"libcudnn.so"}}}) {
        SCOPED_TRACE(c.version);
        CudnnVersion version(c.version);
        ModuleLoader loader = cudaModuleLoader();
        ASSERT_TRUE(loader.init());
        EXPECT_EQ(loader.loadedModuleName(), c.file);
        EXPECT_EQ(loader.loadedDependencyNames(), c.dependencies);
        EXPECT_TRUE(stub::loaded(c.file));
        loader.forceRelease();
        EXPECT_FALSE(stub::loaded(c.file));
    }
}

// Which targets' tests accept a cuDNN version: CUDA 13 with cuDNN 9, the
// three cuDNN 8 targets above 8799 and 8299, below 8300, and cuDNN 7 without
// a test. cuDNN 9 numbers versions major * 10000 + minor * 100 + patch.
TEST(ModuleLoader, CudnnVersionTestsOfTheCudaTargets) {
    const auto targets = cudaModuleLoadTargets();
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[0].module_names, std::vector<std::string>{"libtovra_cuda.so"});
    EXPECT_EQ(targets[0].dependency_sets,
              (std::vector<std::vector<std::string>>{
                  {"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so"},
                  {"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so.9"}}));
    struct Case {
        unsigned long version;
        std::vector<bool> accepted;
    };
    for (const Case& c : {Case{91900, {true, false, false, false, false, true}},
                          Case{90000, {true, false, false, false, false, true}},
                          Case{100100, {false, false, false, false, false, true}},
                          Case{8907, {false, true, true, true, false, true}},
                          Case{8800, {false, true, true, true, false, true}},
                          Case{8400, {false, false, true, true, false, true}},
                          Case{8204, {false, false, false, false, true, true}},
                          Case{0, {false, false, false, false, true, true}}}) {
        SCOPED_TRACE(c.version);
        for (const std::string name : {"libcudnn.so", "libcudnn.so.9"}) {
            SCOPED_TRACE(name);
            CudnnVersion version(c.version, name);
            const DependencyMap opened{
                {name, std::shared_ptr<void>(dlopen((ModuleDir + name).c_str(), RTLD_LAZY), dlclose)}};
            for (size_t t = 0; t < targets.size(); ++t) {
                SCOPED_TRACE(t);
                // Only the newest target reads the cuDNN 9 library file.
                const bool seen = name == "libcudnn.so" || t == 0 || t == 5;
                EXPECT_EQ(targets[t].check_can_load(opened), c.accepted[t] && seen);
            }
        }
    }
}

// Dependency libraries such as cuBLAS are opened only for a target whose
// module file is there.
TEST(ModuleLoader, TargetWithoutItsModuleFileOpensNoDependency) {
    for (const std::string file : {"libabsent_module.so", "libstub_accelerator.so"}) {
        SCOPED_TRACE(file);
        const bool present = file == "libstub_accelerator.so";
        bool tested = false;
        ModuleLoader loader(ModuleLoadTarget({file}, {{"libvulkan.so"}},
                                             [&tested](const DependencyMap& opened) {
                                                 tested = opened.count("libvulkan.so") == 1;
                                                 return true;
                                             }),
                            acceleratorNames(), false);
        EXPECT_EQ(loader.init(), present);
        EXPECT_EQ(tested, present);
        EXPECT_EQ(static_cast<bool>(stub::loaded("libvulkan.so")), present);
        loader.forceRelease();
    }
}

TEST(ModuleLoader, ReloadOpensWhatServedBeforeWithoutTheVersionTest) {
    ModuleLoader loader = cudaModuleLoader();
    {
        CudnnVersion version(8907);
        ASSERT_TRUE(loader.init());
        loader.release();
        EXPECT_FALSE(loader.isLoaded());
    }
    CudnnVersion version(1);  // would match no target on a fresh search
    ASSERT_TRUE(loader.init());
    EXPECT_EQ(loader.loadedModuleName(), "libtovra_cuda-8.8.so");
    // A fresh copy searches again: the old version file no longer qualifies.
    ModuleLoader copy(loader);
    EXPECT_TRUE(copy.loadedModuleName().empty());
}

TEST(ModuleLoader, ModuleWithoutDestroyEntryPointDoesNotLoad) {
    ModuleLoader loader(ModuleLoadTarget(std::string("libtovra_vulkan.so")), acceleratorNames(), false);
    EXPECT_FALSE(loader.init());
    EXPECT_FALSE(loader.isLoaded());
    EXPECT_EQ(loader.loadedModuleName(), "libtovra_vulkan.so");
    EXPECT_FALSE(stub::loaded("libtovra_vulkan.so"));
    EXPECT_FALSE(loader.init());
}

TEST(ModuleLoader, LiveObjectsAndPinningKeepTheModuleLoaded) {
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned);
        ModuleLoader loader(ModuleLoadTarget(std::string("libstub_accelerator.so")), acceleratorNames(), pinned);
        int count = 0;
        EXPECT_FALSE(loader.callStaticFunction<int*>("getAcceleratorCount", &count));
        ASSERT_TRUE(loader.init());
        EXPECT_FALSE(loader.callStaticFunction<int*>("notAKey", &count));
        EXPECT_TRUE(loader.callStaticFunction<int*>("getAcceleratorCount", &count));
        EXPECT_EQ(count, 2);

        EXPECT_TRUE(loader.create());
        EXPECT_EQ(loader.liveCount(), 1);
        loader.release();
        EXPECT_TRUE(loader.isLoaded());
        EXPECT_TRUE(loader.destroy());
        loader.release();
        EXPECT_EQ(loader.isLoaded(), pinned);
        EXPECT_EQ(static_cast<bool>(stub::loaded("libstub_accelerator.so")), pinned);
        loader.init();
        loader.create();
        loader.forceRelease();
        EXPECT_FALSE(loader.isLoaded());
        EXPECT_EQ(loader.liveCount(), 0);
        EXPECT_FALSE(loader.create());
        EXPECT_EQ(loader.liveCount(), 0);
    }
}

TEST(ModuleWrapper, ObjectOutlivingAForcedUnloadIsNotDestroyedThroughIt) {
    auto wrapper = std::make_shared<DnnAcceleratorModuleWrapper>(
        ModuleLoader(ModuleLoadTarget(std::string("libstub_accelerator.so")), acceleratorNames(), false));
    ASSERT_TRUE(wrapper->load());
    EXPECT_TRUE(wrapper->isAvailable());
    EXPECT_FALSE(wrapper->createInstance("no-such-device"));
    EXPECT_EQ(wrapper->getModuleCount(), 0);
    std::shared_ptr<tovra::dnn::DnnAcceleratorModule> object;
    {
#if defined(__SANITIZE_ADDRESS__)
        // The object is meant to be lost with its module.
        __lsan::ScopedDisabler lostWithTheModule;
#endif
        object = wrapper->createInstance("dev0");
    }
    ASSERT_TRUE(object);
    EXPECT_EQ(wrapper->getModuleCount(), 1);
    wrapper->unload();
    EXPECT_TRUE(wrapper->isLoaded());
    wrapper->getLoader().forceRelease();
    object.reset();  // would crash if the module were called
    EXPECT_EQ(wrapper->getModuleCount(), 0);
    EXPECT_TRUE(wrapper->getAcceleratorList().empty());
    EXPECT_EQ(wrapper->getAcceleratorProviderType(), 0);
}

// A registry of one key over the stub accelerator module.
class StubRegistry : public ModuleHelper<IDnnAcceleratorModuleWrapper> {
public:
    StubRegistry() {
        modules["stub"] = std::make_shared<DnnAcceleratorModuleWrapper>(
            ModuleLoader(ModuleLoadTarget(std::string("libstub_accelerator.so")), acceleratorNames(), false));
    }
    std::shared_ptr<IDnnAcceleratorModuleWrapper> createDummyModule() override {
        return std::make_shared<DnnAcceleratorModuleDummyWrapper>();
    }
};

TEST(ModuleHelper, ModuleThrowingAnythingWhileProbedGivesTheDummy) {
    // Opened here first, so the throwing mode is set when the registry probes it.
    void* own = dlopen((ModuleDir + "libstub_accelerator.so").c_str(), RTLD_LAZY);
    ASSERT_TRUE(own);
    reinterpret_cast<void (*)(bool)>(dlsym(own, "stubThrowFromCount"))(true);
    {
        StubRegistry registry;
        const auto wrapper = registry.getModule("stub");
        ASSERT_TRUE(wrapper);
        EXPECT_TRUE(wrapper->getHandle().expired());
        EXPECT_FALSE(wrapper->isAvailable());
        EXPECT_TRUE(wrapper->getAcceleratorList().empty());
        EXPECT_TRUE(registry.getAvailableModuleList().empty());
    }
    reinterpret_cast<void (*)(bool)>(dlsym(own, "stubThrowFromCount"))(false);
    dlclose(own);
    EXPECT_FALSE(stub::loaded("libstub_accelerator.so"));
}

TEST(EnvironmentWithUnusableModules, ModulesWithoutDevicesOrDestroyGiveNoEntry) {
    auto& env = tovra::Util::Environment::getInstance();
    ASSERT_EQ(env.getLength(), 1);
    EXPECT_STREQ(env.getList()[0]->name, "CPU");
    EXPECT_TRUE(DnnAcceleratorModuleHelper::getInstance().getAvailableModuleList().empty());
    EXPECT_FALSE(stub::loaded("libtovra_vulkan.so"));
    EXPECT_FALSE(stub::loaded("libtovra_cuda-8.8.so"));
}

}  // namespace
