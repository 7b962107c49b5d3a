// Registries of back-end modules by module key. A wrapper owns the loader of
// one module, loads it on demand and makes and destroys module objects
// through its entry points; a module that is absent or offers nothing is
// forgotten and replaced by a dummy wrapper that offers nothing, so callers
// never test for a missing module.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "util/module/module_loader.h"

namespace tovra {
namespace blas {
class BlasModule;
}

namespace Util {
namespace ModuleHelper {

// The cache path on its way to the accelerator modules: wide on Windows.
#ifdef _WIN32
using CachePathText = std::wstring;
#else
using CachePathText = std::string;
#endif

class IModuleWrapper {
public:
    virtual bool load() = 0;
    virtual void unload() = 0;
    virtual bool isAvailable() = 0;
    virtual bool isLoaded() const = 0;
    virtual std::weak_ptr<void> getHandle() = 0;
    virtual std::string getModuleLoadLog() { return std::string(); }
    virtual int getModuleCount() const = 0;
    virtual void callNotifyRelease() = 0;
    virtual ~IModuleWrapper() = default;
};

class IBlasModuleWrapper : public IModuleWrapper {
public:
    virtual std::shared_ptr<blas::BlasModule> getInstance() = 0;
};

class IDnnAcceleratorModuleWrapper : public IModuleWrapper {
public:
    virtual std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const char* device) = 0;
    virtual std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const TOVRAGraphicsInteropDesc* desc) {
        (void)desc;
        return nullptr;
    }
    virtual std::list<_DnnAcceleratorSpec> getAcceleratorList() = 0;
    virtual std::string getAcceleratorProviderName() = 0;
    virtual int getAcceleratorProviderType() = 0;
    virtual int getAcceleratorProviderID() = 0;
    virtual void setCachePath(CachePathText path) { (void)path; }
    virtual const char* checkAcceleratorError() { return nullptr; }
};

// The operations every kind shares, over one loader. Every object made
// through a wrapper holds the wrapper, so the module stays loaded while any
// of its objects lives, even after the registry has forgotten its key.
template <typename T>
class ModuleWrapper : public T, public std::enable_shared_from_this<ModuleWrapper<T>> {
public:
    explicit ModuleWrapper(const ModuleLoader& loader) : loader(loader) {}
    ~ModuleWrapper() override { loader.forceRelease(); }

    bool load() override { return isLoaded() || loader.init(); }
    void unload() override { loader.release(); }
    bool isLoaded() const override { return loader.isLoaded(); }
    std::weak_ptr<void> getHandle() override { return loader.getModuleHandle(); }
    std::string getModuleLoadLog() override { return std::string(); }
    int getModuleCount() const override { return isLoaded() ? loader.liveCount() : 0; }
    void callNotifyRelease() override { loader.notifyRelease(); }

    ModuleLoader& getLoader() { return loader; }

protected:
    // Wraps a freshly made object so that its module's destroy entry point
    // deletes it; a null object gives back the count taken for it. The
    // object's deleter holds this wrapper until the object is destroyed;
    // the last holder to go closes the module.
    template <typename Object>
    std::shared_ptr<Object> adopt(void* made, const std::function<void(Object*)>& deleter) {
        if (!made) {
            loader.uncount();
            return nullptr;
        }
        std::shared_ptr<const void> holder = this->weak_from_this().lock();
        return std::shared_ptr<Object>(static_cast<Object*>(made), [deleter, holder](Object* object) mutable {
            // Dropped only after the module has destroyed the object.
            const std::shared_ptr<const void> wrapper = std::move(holder);
            deleter(object);
        });
    }

    // The deleter of the objects made through this wrapper: destroyed through
    // the module while it is loaded; nothing is called once it was unloaded.
    template <typename Object>
    std::function<void(Object*)> makeDeleter() {
        return [this](Object* object) { loader.destroyObject(object); };
    }

    ModuleLoader loader;
};

class DynamicBlasModuleWrapper : public ModuleWrapper<IBlasModuleWrapper> {
public:
    explicit DynamicBlasModuleWrapper(const ModuleLoader& loader);
    std::shared_ptr<blas::BlasModule> getInstance() override;
    bool isAvailable() override;

private:
    std::function<void(blas::BlasModule*)> deleter;
};

class DnnAcceleratorModuleWrapper : public ModuleWrapper<IDnnAcceleratorModuleWrapper> {
public:
    explicit DnnAcceleratorModuleWrapper(const ModuleLoader& loader);
    std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const char* device) override;
    std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const TOVRAGraphicsInteropDesc* desc) override;
    bool isAvailable() override;
    std::list<_DnnAcceleratorSpec> getAcceleratorList() override;
    std::string getAcceleratorProviderName() override;
    int getAcceleratorProviderType() override;
    int getAcceleratorProviderID() override;
    void setCachePath(CachePathText path) override;
    const char* checkAcceleratorError() override;

private:
    std::function<void(dnn::DnnAcceleratorModule*)> deleter;
};

// The answers every dummy wrapper shares: loaded, offering nothing.
template <typename T>
class DummyModuleWrapper : public T {
public:
    bool load() override { return true; }
    void unload() override {}
    bool isAvailable() override { return false; }
    bool isLoaded() const override { return true; }
    std::weak_ptr<void> getHandle() override { return {}; }
    int getModuleCount() const override { return 0; }
    void callNotifyRelease() override {}
};

class DummyBlasModuleWrapper : public DummyModuleWrapper<IBlasModuleWrapper> {
public:
    std::shared_ptr<blas::BlasModule> getInstance() override { return nullptr; }
};

class DnnAcceleratorModuleDummyWrapper : public DummyModuleWrapper<IDnnAcceleratorModuleWrapper> {
public:
    std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const char*) override { return nullptr; }
    std::shared_ptr<dnn::DnnAcceleratorModule> createInstance(const TOVRAGraphicsInteropDesc*) override {
        return nullptr;
    }
    std::list<_DnnAcceleratorSpec> getAcceleratorList() override { return {}; }
    std::string getAcceleratorProviderName() override { return std::string(); }
    int getAcceleratorProviderType() override { return 0; }
    int getAcceleratorProviderID() override { return 0; }
};

// A registry of the wrappers of one module kind. Handles are made and
// destroyed from any thread, so every operation on the map holds the
// registry's mutex.
template <typename T>
class ModuleHelper {
public:
    virtual void loadedCallback(std::shared_ptr<T> wrapper) { (void)wrapper; }
    virtual ~ModuleHelper() = default;

    virtual std::list<std::string> getAvailableModuleList() {
        std::lock_guard<std::mutex> lock(mutex);
        std::list<std::string> keys;
        for (const auto& entry : modules) keys.push_back(entry.first);
        return keys;
    }

    virtual std::shared_ptr<T> getModule(std::string key) {
        std::lock_guard<std::mutex> lock(mutex);
        return moduleLocked(key);
    }

    // Runs fn with the wrapper of key (or a dummy) while no other thread can
    // unload the module or forget its key, so that what fn finds available
    // stays so until it has made its object.
    template <typename Fn>
    auto withModule(const std::string& key, Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex);
        return fn(moduleLocked(key));
    }
    template <typename Fn>
    auto withDefaultModule(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex);
        return fn(defaultModuleLocked());
    }

    virtual void release() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : modules) entry.second->unload();
    }

    virtual std::shared_ptr<T> createDummyModule() = 0;

    virtual std::shared_ptr<T> getDefaultModule() {
        std::lock_guard<std::mutex> lock(mutex);
        return defaultModuleLocked();
    }

    virtual void callNotifyRelease() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : modules)
            if (entry.second->getModuleCount() == 0) entry.second->callNotifyRelease();
    }

protected:
    std::shared_ptr<T> moduleLocked(const std::string& key) {
        const auto found = modules.find(key);
        if (found == modules.end()) return createDummyModule();
        if (auto usable = tryLocked(found->second)) return usable;
        modules.erase(found);
        return createDummyModule();
    }

    // Keys in order; every one tried before the first usable one is forgotten.
    std::shared_ptr<T> defaultModuleLocked() {
        while (!modules.empty()) {
            const auto first = modules.begin();
            if (auto usable = tryLocked(first->second)) return usable;
            modules.erase(first);
        }
        return createDummyModule();
    }

    // The wrapper when it loads and offers something; otherwise empty, after
    // unloading it. A module that throws while probed, whatever it throws
    // (modules are foreign code), counts as unusable: the caller gets a
    // dummy, which is the whole of the failure report.
    std::shared_ptr<T> tryLocked(const std::shared_ptr<T>& wrapper) {
        try {
            if (!wrapper->isLoaded()) {
                wrapper->load();
                if (wrapper->isLoaded()) loadedCallback(wrapper);
            }
            if (wrapper->isLoaded() && wrapper->isAvailable()) return wrapper;
            wrapper->unload();
        } catch (...) {
            return nullptr;
        }
        return nullptr;
    }

    std::map<std::string, std::shared_ptr<T>> modules;
    std::mutex mutex;
};

class BlasModuleHelper : public ModuleHelper<IBlasModuleWrapper> {
public:
    BlasModuleHelper();
    std::shared_ptr<IBlasModuleWrapper> createDummyModule() override;
    static BlasModuleHelper& getInstance();
};

class DnnAcceleratorModuleHelper : public ModuleHelper<IDnnAcceleratorModuleWrapper> {
public:
    DnnAcceleratorModuleHelper();
    void loadedCallback(std::shared_ptr<IDnnAcceleratorModuleWrapper> wrapper) override;
    std::shared_ptr<IDnnAcceleratorModuleWrapper> createDummyModule() override;
    // The first non-empty path holds for the life of the process.
    void setCachePath(CachePathText path);
    static DnnAcceleratorModuleHelper& getInstance();

private:
    CachePathText cache_path;
};

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
