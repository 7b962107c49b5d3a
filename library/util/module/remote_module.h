// Binding of the optional remote-execution module, a shared library outside
// this system. The core knows only its four entry points, the node record
// and the object interface it hands out per node.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "util/module/module_helper.h"

// One node as the module's getNodeSpec writes it; the layout crosses the
// module boundary and stays fixed.
struct _RemoteNodeSpec {
    const char* name;
    int32_t value1;
    int32_t value2;
    const char* display_name;
    unsigned char reserved[16];
};
static_assert(sizeof(_RemoteNodeSpec) == 40, "remote node record is 40 bytes");

namespace tovra {
namespace remote {

// The object a remote module makes for one node. The slots keep this order;
// every operation from the opens on returns a status code (0 on success).
// Objects are destroyed by the module's destroyRemoteInstance only.
class RemoteModule {
public:
    virtual ~RemoteModule() = default;
    // Called once right after creation; false makes the core drop the object.
    virtual bool isReady() = 0;
    virtual int openModel(const void* buffer, size_t length) = 0;
    virtual int openWeights(const void* buffer, size_t length) = 0;
};

}  // namespace remote

namespace Util {
namespace ModuleHelper {

class IRemoteModuleWrapper : public IModuleWrapper {
public:
    virtual std::shared_ptr<remote::RemoteModule> createInstance(const char* node) = 0;
    virtual std::list<_RemoteNodeSpec> getNodeList() = 0;
};

class RemoteModuleWrapper : public ModuleWrapper<IRemoteModuleWrapper> {
public:
    explicit RemoteModuleWrapper(const ModuleLoader& loader);
    bool isAvailable() override;
    std::shared_ptr<remote::RemoteModule> createInstance(const char* node) override;
    std::list<_RemoteNodeSpec> getNodeList() override;

private:
    std::function<void(remote::RemoteModule*)> deleter;
};

class DummyRemoteModuleWrapper : public DummyModuleWrapper<IRemoteModuleWrapper> {
public:
    std::shared_ptr<remote::RemoteModule> createInstance(const char*) override { return nullptr; }
    std::list<_RemoteNodeSpec> getNodeList() override { return {}; }
};

class RemoteModuleHelper : public ModuleHelper<IRemoteModuleWrapper> {
public:
    RemoteModuleHelper();
    std::shared_ptr<IRemoteModuleWrapper> createDummyModule() override;
    static RemoteModuleHelper& getInstance();
};

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
