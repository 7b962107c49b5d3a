// The module file beside the test program, opened and bound by hand.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace test {
namespace vulkan {

using tovra::dnn::DnnAcceleratorModule;

// Opens the shared library that lies beside the running program and fills a struct of function
// pointers from it by symbol name. open comes first: apart from the library handle the members
// have no initial value, so calling a pointer before it is bound is undefined. A library or symbol
// that cannot be found is reported as a fatal test failure.
inline std::string programFolder() {
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink writes no terminating zero and returns -1 on failure, so the length comes from n
    // and a failure gives an empty path.
    std::string exe(path, n > 0 ? size_t(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

struct Interop {
    int type;
    void* data;
};

// The eleven entry points of the module beside this program.
struct Module {
    void* library = nullptr;
    void (*getAcceleratorCount)(int*);
    void (*getAcceleratorSpec)(_DnnAcceleratorSpec*, int);
    void (*getAcceleratorProviderName)(const char**);
    void (*getAcceleratorProviderID)(int*);
    void (*getAcceleratorProviderType)(int*);
    DnnAcceleratorModule* (*createDnnAcceleratorInstance)(const char*);
    DnnAcceleratorModule* (*createDnnAcceleratorInstanceWithGraphicsInterop)(const Interop*);
    void (*destroyDnnAcceleratorInstance)(DnnAcceleratorModule*);
    void (*setAcceleratorCachePath)(const char*);
    void (*checkAcceleratorError)(const char**);
    void (*releaseResources)();

    template <class F>
    void bind(F& f, const char* name) {
        // The cast takes its type from the member, and nothing checks that type against the
        // library's function.
        f = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void open() {
        // RTLD_NOW makes unresolved functions fail here instead of at their first call.
        library = dlopen((programFolder() + "/libtovra_vulkan.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        bind(getAcceleratorCount, "getAcceleratorCount");
        bind(getAcceleratorSpec, "getAcceleratorSpec");
        bind(getAcceleratorProviderName, "getAcceleratorProviderName");
        bind(getAcceleratorProviderID, "getAcceleratorProviderID");
        bind(getAcceleratorProviderType, "getAcceleratorProviderType");
        bind(createDnnAcceleratorInstance, "createDnnAcceleratorInstance");
        bind(createDnnAcceleratorInstanceWithGraphicsInterop, "createDnnAcceleratorInstanceWithGraphicsInterop");
        bind(destroyDnnAcceleratorInstance, "destroyDnnAcceleratorInstance");
        bind(setAcceleratorCachePath, "setAcceleratorCachePath");
        bind(checkAcceleratorError, "checkAcceleratorError");
        bind(releaseResources, "releaseResources");
    }
};

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
