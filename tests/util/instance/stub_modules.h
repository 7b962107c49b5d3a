// Looks at the stub modules beside the test executable without loading them.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "util/module/module_loader.h"

namespace stub {

// The open handle of a library beside the core, or empty when it is not loaded.
inline std::shared_ptr<void> loaded(const std::string& file) {
    void* h = dlopen((tovra::Util::ModuleHelper::ModuleDir + file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    return std::shared_ptr<void>(h, [](void* p) {
        if (p) dlclose(p);
    });
}

template <typename Fn>
Fn entry(const std::shared_ptr<void>& handle, const char* name) {
    return handle ? reinterpret_cast<Fn>(dlsym(handle.get(), name)) : nullptr;
}

struct AcceleratorState {
    int creates = 0, destroys = 0, releases = 0, profile = -1, sequential = -1;
    std::string cachePath;
};

inline AcceleratorState acceleratorState(const std::string& file) {
    AcceleratorState s;
    const auto h = loaded(file);
    const auto fn = entry<void (*)(int*, const char**)>(h, "stubAcceleratorState");
    if (!fn) return s;
    int counts[5];
    const char* path = nullptr;
    fn(counts, &path);
    s = {counts[0], counts[1], counts[2], counts[3], counts[4], path};
    return s;
}

}  // namespace stub
