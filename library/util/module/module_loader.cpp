/*
 * Opens a back-end module with the libraries it depends on, resolves its entry points and counts
 * the objects made through it. Loading runs from init through initLocked, which picks the first
 * target whose files open, to bind, which resolves the functions and publishes the handle. After
 * that, callers receive raw function addresses, and a non-null address from a create call must be
 * balanced by destroy or uncount, since release refuses to close a module with live objects. One
 * mutex guards the handle, the addresses and the count. The functions at the end describe each
 * back end's files and entry points.
 */
#include "util/module/module_loader.h"

#ifdef _WIN32
#include "platform/windows/module_files.h"
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "util/path_util.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {

#ifdef _WIN32
using windows::load;
using windows::mayOpenModule;
using windows::openModule;
#else
namespace {

// Yields the directory with its trailing slash: "/opt/app/libcore.so" gives "/opt/app/". The
// result is empty when the lookup fails or the reported name has no slash.
std::string findModuleDir() {
    Dl_info info{};
    // Any function of the core names the library (or executable) it lives in.
    if (dladdr(reinterpret_cast<void*>(&loadFunction), &info) == 0 || !info.dli_fname) return std::string();
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return std::string();
    return file.substr(0, slash + 1);
}

std::shared_ptr<void> wrapHandle(void* raw) {
    // A shared_ptr built from a null pointer and a deleter still runs that deleter, so a failed
    // dlopen reaches this test.
    return std::shared_ptr<void>(raw, [](void* h) {
        if (h) dlclose(h);
    });
}

// A dependency library: beside the core first, then the system search path.
std::shared_ptr<void> load(const std::string& name, const std::string& dir) {
    void* raw = dlopen(PathUtil::merge_path(dir, name).c_str(), RTLD_LAZY);
    if (!raw) raw = dlopen(name.c_str(), RTLD_LAZY);
    return wrapHandle(raw);
}

// A module file is looked for beside the core only.
std::shared_ptr<void> openModule(const std::string& name) {
    return wrapHandle(dlopen(PathUtil::merge_path(ModuleDir, name).c_str(), RTLD_LAZY));
}

// False only when no module file of the target can be there, so that its
// dependency libraries (cuBLAS and cuDNN weigh hundreds of megabytes) are
// not opened for nothing. A bare name is searched for by dlopen: unknown.
bool mayOpenModule(const ModuleLoadTarget& target) {
    // One possible file is enough. Only existence is tested, so a file that is there but cannot be
    // loaded still gives true.
    for (const auto& name : target.module_names) {
        const std::string path = PathUtil::merge_path(ModuleDir, name);
        if (path.find('/') == std::string::npos || access(path.c_str(), F_OK) == 0) return true;
    }
    return false;
}

}  // namespace

// Set during static initialisation, so no loader may run from another file's static constructors
// before this one.
const std::string ModuleDir = findModuleDir();

void* loadFunction(std::shared_ptr<void> handle, std::string name) {
    // An entry point left unnamed resolves to null here, which is how bind treats optional ones. A
    // null handle must not reach dlsym, which can take it as a request to search the whole
    // process.
    if (!handle || name.empty()) return nullptr;
    return dlsym(handle.get(), name.c_str());
}
#endif

ModuleLoader::ModuleLoader(const ModuleLoadTarget& target, const ModuleFuncName& names, bool pinned)
    : targets{target}, func_names(names), pinned(pinned) {}

ModuleLoader::ModuleLoader(const std::vector<ModuleLoadTarget>& targets, const ModuleFuncName& names,
                           bool pinned)
    : targets(targets), func_names(names), pinned(pinned) {}

// Copies the configuration only. The copy shares no handle, addresses or count with the source and
// has to be loaded by its own init.
ModuleLoader::ModuleLoader(const ModuleLoader& other)
    : targets(other.targets), func_names(other.func_names), pinned(other.pinned) {}

ModuleLoader::~ModuleLoader() = default;

bool ModuleLoader::init() {
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have loaded the module since the caller looked.
    if (handle) return true;
    return initLocked();
}

// Tries the files remembered from an earlier load, then searches the targets in order. The first
// module file that opens settles the matter: the answer of bind is returned even when it is false,
// and no later target is tried. The caller must hold the mutex.
bool ModuleLoader::initLocked() {
    std::list<std::shared_ptr<void>> dependencies;
    // The names outlive unloadLocked, so loading again after a release takes this shorter way.
    if (!loaded_module_name.empty()) {
        // Reopen what served last time, without testing it again.
        bool opened = true;
        for (const auto& name : loaded_dependency_names) {
            auto h = load(name, ModuleDir);
            if (!h) {
                opened = false;
                break;
            }
            dependencies.push_back(h);
        }
        if (opened) {
            auto module = openModule(loaded_module_name);
            if (module) return bind(module, dependencies);
        }
        // Closes whatever part of the remembered set did open before the full search starts.
        dependencies.clear();
    }
    // The search appends to this list, so names from the earlier load must go first.
    loaded_dependency_names.clear();
    for (const auto& target : targets) {
        // A target without dependencies, or whose first alternative is empty, goes straight to its
        // module files, and check_can_load is not consulted.
        if (target.dependency_sets.empty() || target.dependency_sets.front().empty()) {
            for (const auto& name : target.module_names) {
                auto module = openModule(name);
                if (!module) continue;
                loaded_module_name = name;
                return bind(module, dependencies);
            }
            continue;
        }
        if (!mayOpenModule(target)) continue;
        for (const auto& alternative : target.dependency_sets) {
            DependencyMap opened;
            bool complete = true;
            // Table order matters: a library opened earlier is already in the process when a later
            // one that needs it is opened. The first that fails rules out the whole alternative.
            for (const auto& name : alternative) {
                auto h = load(name, ModuleDir);
                if (!h) {
                    complete = false;
                    break;
                }
                dependencies.push_back(h);
                // Keyed by the name as listed, which is how cudnnVersion finds its library again.
                opened[name] = h;
            }
            if (!complete) {
                dependencies.clear();
                continue;
            }
            if (dependencies.empty() || !target.check_can_load(opened)) continue;
            // The dependencies stay open meanwhile, so the module can resolve against them.
            for (const auto& name : target.module_names) {
                auto module = openModule(name);
                if (!module) continue;
                loaded_dependency_names.insert(loaded_dependency_names.end(), alternative.begin(), alternative.end());
                loaded_module_name = name;
                return bind(module, dependencies);
            }
        }
    }
    return false;
}

// Create, destroy and every listed static function are required; the graphics interop and release
// entries may be missing. The handle is set only after all required lookups succeed. On failure it
// stays null, and methods that hand out or call an address test it first, so addresses already
// stored go unused.
bool ModuleLoader::bind(std::shared_ptr<void> module, std::list<std::shared_ptr<void>>& dependencies) {
    create_fn = loadFunction(module, func_names.create);
    create_with_graphics_interop_fn = loadFunction(module, func_names.create_with_graphics_interop);
    destroy_fn = loadFunction(module, func_names.destroy);
    if (!destroy_fn || !create_fn) return false;
    if (!func_names.release.empty()) release_fn = loadFunction(module, func_names.release);
    for (const auto& entry : func_names.static_functions) {
        void* fn = loadFunction(module, entry.second);
        if (!fn) return false;
        static_functions[entry.first] = fn;
    }
    live_count = 0;
    handle = std::move(module);
    dependency_handles = std::move(dependencies);
    return true;
}

// The object is counted before the caller runs the factory, so a release on another thread cannot
// close the module in between. If the factory then makes nothing, uncount takes the count back.
void* ModuleLoader::create() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle) return nullptr;
    ++live_count;
    return create_fn;
}

void* ModuleLoader::createWithGraphicsInterop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle || !create_with_graphics_interop_fn) return nullptr;
    ++live_count;
    return create_with_graphics_interop_fn;
}

void* ModuleLoader::destroy() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle) return nullptr;
    --live_count;
    return destroy_fn;
}

// Leaves the count alone, so an object being destroyed can still hold off release until the caller
// uses uncount.
void* ModuleLoader::destroyEntry() {
    std::lock_guard<std::mutex> lock(mutex);
    return handle ? destroy_fn : nullptr;
}

void ModuleLoader::uncount() {
    std::lock_guard<std::mutex> lock(mutex);
    // After forceRelease the count is already 0; without the test a late call would make it -1.
    if (handle) --live_count;
}

// The module goes before its dependencies because its own unloading code may still call into them.
// The static function addresses point into the closed library and are dropped with it.
void ModuleLoader::unloadLocked() {
    handle.reset();
    while (!dependency_handles.empty()) dependency_handles.pop_front();
    static_functions.clear();
}

void ModuleLoader::release() {
    std::lock_guard<std::mutex> lock(mutex);
    // A pinned module is never closed here, whatever its count.
    if (!handle || live_count > 0 || pinned) return;
    if (release_fn) reinterpret_cast<void (*)()>(release_fn)();
    unloadLocked();
}

// Ignores both the count and pinning and does not call the release entry. ModuleWrapper uses it in
// its destructor, which cannot run while an adopted object still holds the wrapper.
void ModuleLoader::forceRelease() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle) return;
    unloadLocked();
    live_count = 0;
}

// Lets the module free resources while staying open. For the pinned Vulkan module this is the way
// its releaseResources gets called, since release returns early.
void ModuleLoader::notifyRelease() {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle && release_fn) reinterpret_cast<void (*)()>(release_fn)();
}

bool ModuleLoader::isLoaded() const {
    std::lock_guard<std::mutex> lock(mutex);
    return handle != nullptr;
}

int ModuleLoader::liveCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return live_count;
}

// Being weak, the result does not keep the library open.
std::weak_ptr<void> ModuleLoader::getModuleHandle() const {
    std::lock_guard<std::mutex> lock(mutex);
    return handle;
}

// Expects the mutex to be held already; locking it again here would deadlock, as std::mutex is not
// recursive.
void* ModuleLoader::staticFunctionLocked(const std::string& key) const {
    if (!handle) return nullptr;
    const auto found = static_functions.find(key);
    return found == static_functions.end() ? nullptr : found->second;
}

void* ModuleLoader::getStaticFunction(std::string key) const {
    std::lock_guard<std::mutex> lock(mutex);
    return staticFunctionLocked(key);
}

// Lookup keys equal the exported symbol names. An empty release name makes bind skip that lookup.
ModuleFuncName acceleratorFuncNames(std::string release) {
    ModuleFuncName names;
    names.create = "createDnnAcceleratorInstance";
    names.create_with_graphics_interop = "createDnnAcceleratorInstanceWithGraphicsInterop";
    names.destroy = "destroyDnnAcceleratorInstance";
    names.release = std::move(release);
    for (const char* name : {"getAcceleratorCount", "getAcceleratorSpec", "getAcceleratorProviderName",
                             "getAcceleratorProviderID", "getAcceleratorProviderType", "setAcceleratorCachePath",
                             "checkAcceleratorError"})
        names.static_functions[name] = name;
    return names;
}

#ifndef _WIN32
// The Windows tables are in platform/windows/module_tables.cpp.
bool cudnnVersion(const DependencyMap& libraries, int& version, const std::string& versionedName) {
    // The map holds whichever file name the chosen alternative listed, so the plain name is tried
    // first and then the versioned one.
    auto found = libraries.find("libcudnn.so");
    if (found == libraries.end()) found = libraries.find(versionedName);
    if (found == libraries.end()) return false;
    version = static_cast<int>(callFunction<uint64_t>(found->second, "cudnnGetVersion"));
    return true;
}

namespace {

// cuDNN 8 numbers its versions major * 1000 + minor * 100 + patch, cuDNN 9
// major * 10000 + minor * 100 + patch: 90000 and above is never a cuDNN 8.
std::function<bool(const DependencyMap&)> cudnn8Above(int bound) {
    // The bound itself is excluded: with 8799, version 8.8.0 (8800) passes, while 9.0.0 (90000) is
    // refused.
    return [bound](const DependencyMap& libraries) {
        int version = 0;
        return cudnnVersion(libraries, version) && version > bound && version < 90000;
    };
}

bool isCudnn9(const DependencyMap& libraries) {
    int version = 0;
    // Integer division isolates the major number: 90100 gives 9, while 8902 gives 0.
    return cudnnVersion(libraries, version, "libcudnn.so.9") && version / 10000 == 9;
}

}  // namespace

ModuleLoader blasModuleLoader() {
    ModuleFuncName names;
    names.create = "createBlasInstance";
    names.destroy = "destroyBlasInstance";
    return ModuleLoader(ModuleLoadTarget(std::vector<std::string>{"tovra_blas.so", "libtovra_blas.so"}), names,
                        false);
}

// Rows run from newest to oldest, and the first that fits wins. Within a CUDA version the
// alternatives differ only in the cuDNN file name, the plain one first.
std::vector<ModuleLoadTarget> cudaModuleLoadTargets() {
    // cuDNN 9's sub-libraries need zlib.
    const std::vector<std::vector<std::string>> cuda13 = {
        {"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so"},
        {"libz.so.1", "libcublasLt.so.13", "libcublas.so.13", "libcudnn.so.9"}};
    const std::vector<std::vector<std::string>> cuda12 = {
        {"libz.so.1", "libcublasLt.so.12", "libcublas.so.12", "libcudnn.so"},
        {"libz.so.1", "libcublasLt.so.12", "libcublas.so.12", "libcudnn.so.8"}};
    const std::vector<std::vector<std::string>> cuda11 = {
        {"libz.so.1", "libcublasLt.so.11", "libcublas.so.11", "libcudnn.so"},
        {"libz.so.1", "libcublasLt.so.11", "libcublas.so.11", "libcudnn.so.8"}};
    // Meets cudnn8Above(8299) without a gap: 8299 belongs here, 8300 there.
    const auto below8300 = [](const DependencyMap& libraries) {
        int version = 0;
        return cudnnVersion(libraries, version) && version < 8300;
    };
    // With CUDA 11 and cuDNN 8.4.0 (8400), the 8.4 row passes its check and tries
    // libtovra_cuda-8.4.so, then libtovra_cuda.so; if neither opens, the 8.3 row gets its turn.
    return {
        {{"libtovra_cuda.so"}, cuda13, isCudnn9},
        {{"libtovra_cuda-8.8.so", "libtovra_cuda.so"}, cuda12, cudnn8Above(8799)},
        {{"libtovra_cuda-8.4.so", "libtovra_cuda.so"}, cuda11, cudnn8Above(8299)},
        {{"libtovra_cuda-8.3.so", "libtovra_cuda.so"}, cuda11, cudnn8Above(8299)},
        {{"libtovra_cuda-8.so", "libtovra_cuda.so"}, {{"libcudnn.so"}, {"libcudnn.so.8"}}, below8300},
        {{"libtovra_cuda-7.so", "libtovra_cuda.so"}, {{"libcudnn.so"}, {"libcudnn.so.7"}}},
    };
}

ModuleLoader cudaModuleLoader() { return ModuleLoader(cudaModuleLoadTargets(), acceleratorFuncNames(""), false); }

// Pinned, so the library stays open until its wrapper is destroyed.
ModuleLoader vulkanModuleLoader() {
    return ModuleLoader(ModuleLoadTarget({"libtovra_vulkan.so"}, {{"libvulkan.so"}, {"libvulkan.so.1"}}),
                        acceleratorFuncNames("releaseResources"), true);
}

ModuleLoader remoteModuleLoader() {
    ModuleFuncName names;
    names.create = "createRemoteInstance";
    names.destroy = "destroyRemoteInstance";
    // Both functions must be exported, or bind rejects the module.
    names.static_functions = {{"getNodeCount", "getNodeCount"}, {"getNodeSpec", "getNodeSpec"}};
    return ModuleLoader(ModuleLoadTarget(std::vector<std::string>{"tovra_remote", "libtovra_remote",
                                                                   "tovra_remote.dylib", "libtovra_remote.dylib"}),
                        names, false);
}

#endif

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
