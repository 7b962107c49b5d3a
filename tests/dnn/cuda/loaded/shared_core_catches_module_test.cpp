// A program linked to libtovra.so: the module's type information binds to
// the core's, so the module's exceptions are caught by class.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cuda_device.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"

namespace {

// Takes the id of the module's first spec, creates an object from it and makes that object throw
// across the library border. The handler names the class, so it matches only if both sides agree
// on the type. The object goes back through the module's own destroy entry before dlclose, while
// its code is still mapped.
TEST(CudaModuleWithTheSharedCore, ModuleExceptionsAreCaughtByClass) {
    TOVRA_REQUIRE_CUDA_DEVICE();
    void* module = dlopen(TOVRA_CUDA_MODULE_FILE, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_TRUE(module) << dlerror();
    _DnnAcceleratorSpec spec{};
    reinterpret_cast<void (*)(_DnnAcceleratorSpec*, int)>(dlsym(module, "getAcceleratorSpec"))(&spec, 0);
    // The spec began zeroed, so a null id means that entry 0 was not filled in.
    ASSERT_TRUE(spec.id);
    using Create = tovra::dnn::DnnAcceleratorModule* (*)(const char*);
    using Destroy = void (*)(tovra::dnn::DnnAcceleratorModule*);
    tovra::dnn::DnnAcceleratorModule* object =
        reinterpret_cast<Create>(dlsym(module, "createDnnAcceleratorInstance"))(spec.id);
    ASSERT_TRUE(object);
    bool caught = false;
    try {
        object->getBufferAllocType(1);
    } catch (const tovra::Util::Exceptions::TovraInternalLogicError& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "Unexpected buffer type.");
    }
    EXPECT_TRUE(caught);
    reinterpret_cast<Destroy>(dlsym(module, "destroyDnnAcceleratorInstance"))(object);
    dlclose(module);
}

}  // namespace
