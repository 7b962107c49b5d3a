// Run-time loading of back-end modules. A module is never linked: its file
// and its dependency libraries are opened from the directory that holds the
// core library, its entry points are looked up by name, and the objects made
// through it are counted so that it is closed only when none is alive.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovra {
namespace Util {
namespace ModuleHelper {

#ifdef _WIN32
// Folder of tovra.dll, final backslash included; written once by its DllMain,
// empty in programs linked to the static core.
extern std::wstring ModuleDir;
#else
// Directory of the core library, '/' included; empty when unknown.
extern const std::string ModuleDir;
#endif

using DependencyMap = std::map<std::string, std::shared_ptr<void>>;

// One way to find a module: its candidate file names, alternatives of
// dependency libraries (all of one alternative must open), and a test over
// the dependency libraries opened for the alternative being tried.
struct ModuleLoadTarget {
    std::vector<std::string> module_names;
    std::vector<std::vector<std::string>> dependency_sets;
    std::function<bool(const DependencyMap&)> check_can_load = [](const DependencyMap&) { return true; };

    ModuleLoadTarget() = default;
    explicit ModuleLoadTarget(std::string name) : module_names{std::move(name)} {}
    explicit ModuleLoadTarget(std::vector<std::string> names) : module_names(std::move(names)) {}
    ModuleLoadTarget(std::vector<std::string> names, std::vector<std::vector<std::string>> dependencies)
        : module_names(std::move(names)), dependency_sets(std::move(dependencies)) {}
    ModuleLoadTarget(std::vector<std::string> names, std::vector<std::vector<std::string>> dependencies,
                     std::function<bool(const DependencyMap&)> check)
        : module_names(std::move(names)), dependency_sets(std::move(dependencies)),
          check_can_load(std::move(check)) {}
};

// Exported entry-point names of a module. create and destroy are mandatory,
// so is every static function; the others may be missing or empty.
struct ModuleFuncName {
    std::string create;
    std::string create_with_graphics_interop;
    std::string destroy;
    std::string release;
    std::map<std::string, std::string> static_functions;
};

// dlsym (GetProcAddress on Windows) on the handle; null when the symbol is absent.
void* loadFunction(std::shared_ptr<void> handle, std::string name);

// Calls a function without arguments found by name; throws when absent.
template <typename R>
R callFunction(std::shared_ptr<void> handle, std::string name) {
    void* fn = loadFunction(std::move(handle), std::move(name));
    if (!fn) throw std::runtime_error("cannot load func");
    return reinterpret_cast<R (*)()>(fn)();
}

class ModuleLoader {
public:
    ModuleLoader(const ModuleLoadTarget& target, const ModuleFuncName& names, bool pinned);
    ModuleLoader(const std::vector<ModuleLoadTarget>& targets, const ModuleFuncName& names, bool pinned);
    // Copies the configuration only: the copy starts unloaded.
    ModuleLoader(const ModuleLoader& other);
    ModuleLoader& operator=(const ModuleLoader&) = delete;
    virtual ~ModuleLoader();

    // Finds, opens and binds the module; true when it is loaded afterwards.
    bool init();

    // Entry points of the factories and of destroy, counting live objects;
    // null (and no count change) while unloaded. The caller calls them after
    // the loader's lock is let go.
    void* create();
    void* createWithGraphicsInterop();
    void* destroy();
    // Gives back the count taken by create() for an object that was not made.
    void uncount();
    // Destroys an object through the module's destroy entry point; the count
    // drops only after the call, so no other thread can unload the module
    // under it. Nothing is called once the module was unloaded.
    template <typename Object>
    void destroyObject(Object* object) {
        void* fn = destroyEntry();
        if (!fn) return;
        reinterpret_cast<void (*)(Object*)>(fn)(object);
        uncount();
    }

    // Unloads when no object is alive and the loader is not pinned, calling
    // the module's release function first.
    void release();
    // Unloads whatever is alive, without the release function.
    void forceRelease();
    // Calls the module's release function when it has one and is loaded.
    void notifyRelease();

    bool isLoaded() const;
    int liveCount() const;
    bool isPinned() const { return pinned; }
    std::weak_ptr<void> getModuleHandle() const;
    const std::string& loadedModuleName() const { return loaded_module_name; }
    std::list<std::string> loadedDependencyNames() const { return loaded_dependency_names; }

    void* getStaticFunction(std::string key) const;

    // Calls a static entry point as a function returning nothing; false while
    // unloaded or when the key is unknown. The lock is held for the call so
    // that no other thread closes the module under it.
    template <typename... Args>
    bool callStaticFunction(std::string key, Args... args) const {
        std::lock_guard<std::mutex> lock(mutex);
        void* fn = staticFunctionLocked(key);
        if (!fn) return false;
        reinterpret_cast<void (*)(Args...)>(fn)(args...);
        return true;
    }

private:
    void* destroyEntry();
    bool initLocked();
    bool bind(std::shared_ptr<void> module, std::list<std::shared_ptr<void>>& dependencies);
    void unloadLocked();
    void* staticFunctionLocked(const std::string& key) const;

    std::shared_ptr<void> handle;
    std::vector<ModuleLoadTarget> targets;
    ModuleFuncName func_names;
    std::string loaded_module_name;
    int live_count = 0;
    mutable std::mutex mutex;
    bool pinned = false;
    std::list<std::shared_ptr<void>> dependency_handles;
    void* create_fn = nullptr;
    void* create_with_graphics_interop_fn = nullptr;
    void* destroy_fn = nullptr;
    void* release_fn = nullptr;
    std::list<std::string> loaded_dependency_names;
    std::map<std::string, void*> static_functions;
};

// Registry key of a module: its file name, with ".dll" on Windows.
#ifdef _WIN32
inline std::string moduleKey(const char* name) { return std::string(name) + ".dll"; }
#else
inline std::string moduleKey(const char* name) { return name; }
#endif

// Entry points of an accelerator module; release names its release function.
ModuleFuncName acceleratorFuncNames(std::string release);

// Load tables of the module kinds.
ModuleLoader blasModuleLoader();
ModuleLoader cudaModuleLoader();
ModuleLoader vulkanModuleLoader();
#ifdef _WIN32
// One entry per remote back end, by key.
std::vector<std::pair<std::string, ModuleLoader>> remoteModuleLoaders();
#else
ModuleLoader remoteModuleLoader();
#endif

// The CUDA module's targets, newest first: CUDA 13 with cuDNN 9, then the
// cuDNN 8 variants, then cuDNN 7 without a test (on Windows cuDNN 8 and 7).
std::vector<ModuleLoadTarget> cudaModuleLoadTargets();

// The cuDNN test of the CUDA targets: the version of the cuDNN library opened
// as "libcudnn.so", else under versionedName, as a signed 32-bit value; false
// when neither was opened.
#ifndef _WIN32
bool cudnnVersion(const DependencyMap& libraries, int& version,
                  const std::string& versionedName = "libcudnn.so.8");
#endif

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
