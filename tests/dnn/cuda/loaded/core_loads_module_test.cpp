// The real CUDA module beside the statically linked core: the loader opens it
// through its CUDA 13 target; without a device it offers nothing, the core
// forgets it and the CPU environment works as before.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "cuda_device.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/module/module_helper.h"
#include "util/module/module_loader.h"

using namespace tovra::Util::ModuleHelper;

namespace {

// Directory of the fixture files, set by a macro from outside this file; the tests append names
// that start with a slash.
const std::string kApiFixtures = TOVRA_API_FIXTURES;

// Without a device the module offers no entry; with one these checks do not apply.
#define TOVRA_REQUIRE_NO_CUDA_DEVICE()                                                         \
    do {                                                                                       \
        std::string reason;                                                                    \
        if (tovra_test::cudaDevicePresent(reason)) GTEST_SKIP() << "a CUDA device is present"; \
    } while (0)

// Reads a raw file as 32-bit floats in the host's byte order. The division drops a trailing
// partial value, so 770 bytes give 192 floats. A file that can't be opened records a failure but
// doesn't stop the test: the caller gets an empty vector and has to check the size.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::copy_n(bytes.data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
}

TEST(CudaModuleThroughTheCore, LoaderOpensItThroughTheCuda13Target) {
    TOVRA_REQUIRE_CUDA_LIBRARIES();
    TOVRA_REQUIRE_NO_CUDA_DEVICE();
    ModuleLoader loader = cudaModuleLoader();
    ASSERT_TRUE(loader.init());
    EXPECT_EQ(loader.loadedModuleName(), "libtovra_cuda.so");
    // List equality also checks order, so a dependency loaded earlier or later than listed here
    // fails as well as a missing one.
    EXPECT_EQ(loader.loadedDependencyNames(),
              (std::list<std::string>{"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so"}));
    // Starts at -1 so that the expected 0 can only come from the call writing it.
    int count = -1;
    ASSERT_TRUE(loader.callStaticFunction<int*>("getAcceleratorCount", &count));
    EXPECT_EQ(count, 0);
    loader.forceRelease();
    EXPECT_FALSE(loader.isLoaded());
}

TEST(CudaModuleThroughTheCore, WithoutDevicesItGivesNoEnvironmentAndTheDummyStandsIn) {
    TOVRA_REQUIRE_CUDA_LIBRARIES();
    TOVRA_REQUIRE_NO_CUDA_DEVICE();
    auto& env = tovra::Util::Environment::getInstance();
    // Fatal, because entry 0 is read on the next line.
    ASSERT_GE(env.getLength(), 1);
    EXPECT_STREQ(env.getList()[0]->name, "CPU");
    for (int i = 0; i < env.getLength(); ++i) {
        SCOPED_TRACE(env.getList()[i]->name);
        EXPECT_NE(env.getDetail(i)->module, "tovra_cuda");
        EXPECT_EQ(std::string(env.getList()[i]->name).find("cuDNN"), std::string::npos);
    }
    auto& registry = DnnAcceleratorModuleHelper::getInstance();
    const auto keys = registry.getAvailableModuleList();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "tovra_cuda"), keys.end());
    // An unregistered key still yields a non-null wrapper, the dummy; absence shows only when
    // createInstance gives back an empty result.
    const auto wrapper = registry.getModule("tovra_cuda");
    ASSERT_TRUE(wrapper);
    EXPECT_TRUE(std::dynamic_pointer_cast<DnnAcceleratorModuleDummyWrapper>(wrapper));
    EXPECT_FALSE(wrapper->createInstance("x:FP32"));
}

// Carries neither guard, so it runs with or without CUDA libraries and devices.
TEST(CudaModuleThroughTheCore, CpuEnvironmentRunsTheChainModelAndFinalizeSucceeds) {
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, 0, 2), 0);
    ASSERT_EQ(tovraOpenWeightFileA(net, (kApiFixtures + "/chain.onnx").c_str()), 0) << tovraGetErrorDetail(net);
    const std::vector<float> input = readFloats(kApiFixtures + "/input.bin");
    const std::vector<float> expected = readFloats(kApiFixtures + "/chain_output.bin");
    // 192 values, a 768-byte file. Without this check an empty read would leave the comparison
    // loop with nothing to compare.
    ASSERT_EQ(expected.size(), 3u * 8 * 8);
    // The filler makes elements that the prediction leaves unwritten stand out. Both sizes passed
    // below are in bytes, hence the factor 4.
    std::vector<float> output(expected.size(), -777.0f);
    ASSERT_EQ(tovraPredict(net, output.data(), unsigned(output.size() * 4), input.data(), unsigned(input.size() * 4)),
              0)
        << tovraGetErrorDetail(net);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(output[i], expected[i], 1e-6f) << i;
    tovraDestroy(net);
    EXPECT_EQ(tovraFinalize(), 0);
}

// Made through the loader, a module object's exceptions reach the core by class.
TEST(CudaModuleThroughTheCore, ModuleExceptionsAreCaughtByClass) {
    TOVRA_REQUIRE_CUDA_LIBRARIES();
    TOVRA_REQUIRE_CUDA_DEVICE();
    ModuleLoader loader = cudaModuleLoader();
    ASSERT_TRUE(loader.init());
    _DnnAcceleratorSpec spec{};
    // Kept in a variable because the comma between the template arguments would split the
    // assertion macro's argument. The zeroed spec makes the id check below meaningful.
    const bool called = loader.callStaticFunction<_DnnAcceleratorSpec*, int>("getAcceleratorSpec", &spec, 0);
    ASSERT_TRUE(called);
    ASSERT_TRUE(spec.id);
    using Factory = tovra::dnn::DnnAcceleratorModule* (*)(const char*);
    // The cast is unchecked: Factory has to match the signature of the function that create()
    // hands out.
    tovra::dnn::DnnAcceleratorModule* module = reinterpret_cast<Factory>(loader.create())(spec.id);
    ASSERT_TRUE(module);
    // Stays false if nothing is thrown, so a call that returns normally fails the test too.
    bool caught = false;
    try {
        module->getBufferAllocType(1);
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "Unexpected buffer type.");
    }
    EXPECT_TRUE(caught);
    // The object goes before the library is released, since its destructor's code lives there.
    loader.destroyObject(module);
    loader.forceRelease();
}

}  // namespace
