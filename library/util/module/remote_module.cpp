#include "util/module/remote_module.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {

RemoteModuleWrapper::RemoteModuleWrapper(const ModuleLoader& loader)
    : ModuleWrapper<IRemoteModuleWrapper>(loader), deleter(makeDeleter<remote::RemoteModule>()) {}

bool RemoteModuleWrapper::isAvailable() {
    int count = 0;
    return loader.callStaticFunction<int*>("getNodeCount", &count) && count > 0;
}

std::shared_ptr<remote::RemoteModule> RemoteModuleWrapper::createInstance(const char* node) {
    void* factory = loader.create();
    if (!factory) return nullptr;
    using Factory = remote::RemoteModule* (*)(const char*);
    auto object = adopt<remote::RemoteModule>(reinterpret_cast<Factory>(factory)(node), deleter);
    if (object && !object->isReady()) return nullptr;
    return object;
}

std::list<_RemoteNodeSpec> RemoteModuleWrapper::getNodeList() {
    std::list<_RemoteNodeSpec> list;
    int count = 0;
    if (!loader.callStaticFunction<int*>("getNodeCount", &count) || count <= 0) return list;
    _RemoteNodeSpec spec{};
    for (short index = 0; index >= 0 && index < count; ++index) {
        loader.callStaticFunction<_RemoteNodeSpec*, short>("getNodeSpec", &spec, index);
        list.push_back(spec);
    }
    return list;
}

RemoteModuleHelper::RemoteModuleHelper() {
#ifdef _WIN32
    for (const auto& entry : remoteModuleLoaders())
        modules[entry.first] = std::make_shared<RemoteModuleWrapper>(entry.second);
#else
    modules["tovra_remote"] = std::make_shared<RemoteModuleWrapper>(remoteModuleLoader());
#endif
}

std::shared_ptr<IRemoteModuleWrapper> RemoteModuleHelper::createDummyModule() {
    return std::make_shared<DummyRemoteModuleWrapper>();
}

RemoteModuleHelper& RemoteModuleHelper::getInstance() {
    static RemoteModuleHelper helper;
    return helper;
}

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
