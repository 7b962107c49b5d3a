// The module file through dlopen, as any host process meets it: its nine
// entry points on a machine that may have no CUDA device.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cuda_device.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

// Opens the module with dlopen and finds each entry point by name with dlsym, so the tests depend
// on exported names and hand-written signatures alone. SetUp's handle serves a test's lookups and
// is closed in TearDown. The tests check the provider's identity, calls with null out-pointers,
// and the answers given when there is no device.
class CudaModuleFile : public ::testing::Test {
protected:
    void SetUp() override {
        TOVRA_REQUIRE_CUDA_LIBRARIES();
        module = dlopen(TOVRA_CUDA_MODULE_FILE, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_TRUE(module) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after SetUp stopped early, when no handle was stored.
        if (module) dlclose(module);
    }
    // Fn must repeat the entry point's exact signature, because the cast from a plain pointer
    // checks nothing.
    template <typename Fn>
    Fn entry(const char* name) {
        void* fn = dlsym(module, name);
        EXPECT_TRUE(fn) << name;
        return reinterpret_cast<Fn>(fn);
    }

    void* module = nullptr;
};

TEST_F(CudaModuleFile, ProviderIsCudnnWithIdAndTypeTwo) {
    const char* name = nullptr;
    entry<void (*)(const char**)>("getAcceleratorProviderName")(&name);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name, "cuDNN");
    int id = 0, type = 0;
    entry<void (*)(int*)>("getAcceleratorProviderID")(&id);
    entry<void (*)(int*)>("getAcceleratorProviderType")(&type);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(type, 2);
    // Starts non-null, so the null expected below proves that the call wrote to it.
    const char* error = "pending";
    entry<void (*)(const char**)>("checkAcceleratorError")(&error);
    EXPECT_EQ(error, nullptr);
    entry<void (*)(const char*)>("setAcceleratorCachePath")("/nonexistent/cache");
}

TEST_F(CudaModuleFile, NullOutPointersAreIgnored) {
    entry<void (*)(int*)>("getAcceleratorCount")(nullptr);
    entry<void (*)(_DnnAcceleratorSpec*, int)>("getAcceleratorSpec")(nullptr, 0);
    entry<void (*)(const char**)>("getAcceleratorProviderName")(nullptr);
    entry<void (*)(int*)>("getAcceleratorProviderID")(nullptr);
    entry<void (*)(int*)>("getAcceleratorProviderType")(nullptr);
    entry<void (*)(tovra::dnn::DnnAcceleratorModule*)>("destroyDnnAcceleratorInstance")(nullptr);
}

TEST_F(CudaModuleFile, WithoutDevicesOffersNothing) {
    std::string reason;
    if (tovra_test::cudaDevicePresent(reason)) GTEST_SKIP() << "a CUDA device is present";
    int count = -1;
    entry<void (*)(int*)>("getAcceleratorCount")(&count);
    EXPECT_EQ(count, 0);
    const char* id = "canary-id";
    const char* name = "canary-name";
    // The strings are compared by address later, so even a rewrite with equal text would show.
    _DnnAcceleratorSpec canary{id, 77, name};
    // With a count of 0 each index is out of range; 65536 would turn into 0 if cut to 16 bits.
    for (int index : {0, -1, 65536}) {
        entry<void (*)(_DnnAcceleratorSpec*, int)>("getAcceleratorSpec")(&canary, index);
        EXPECT_EQ(canary.id, id);
        EXPECT_EQ(canary.flags, 77);
        EXPECT_EQ(canary.name, name);
    }
    using Create = tovra::dnn::DnnAcceleratorModule* (*)(const char*);
    EXPECT_EQ(entry<Create>("createDnnAcceleratorInstance")("x:FP32"), nullptr);
    EXPECT_EQ(entry<Create>("createDnnAcceleratorInstance")(""), nullptr);
}

}  // namespace
