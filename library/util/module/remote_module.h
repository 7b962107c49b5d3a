// Binding of the optional remote-execution module, a shared library outside
// this system. The core knows only its four entry points, the node record
// and the object interface it hands out per node.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "api/tovra.h"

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

// The object a remote module makes for one node. The slots keep this order:
// after the two opens, one operation per network call of the C interface,
// taking that call's arguments after the handle (shape records in version 1).
// Every operation from the opens on returns a status code (0 on success),
// which the C interface passes on unchanged; an operation a module leaves out
// answers -15. Objects are destroyed by the module's destroyRemoteInstance only.
class RemoteModule {
public:
    virtual ~RemoteModule() = default;
    // Called once right after creation; false makes the core drop the object.
    virtual bool isReady() = 0;
    // A whole description or weight file in memory.
    virtual int openStream(const void* buffer, unsigned size) = 0;
    virtual int openWeight(const void* buffer, unsigned size) = 0;

    virtual int setInputShape(const _TOVRAShape*, unsigned) { return -15; }
    virtual int setInputShapeND(const unsigned*, unsigned) { return -15; }
    virtual int getInputShape(_TOVRAShape*, unsigned) { return -15; }
    virtual int getInputShapeND(unsigned*, unsigned) { return -15; }
    virtual int getInputDim(unsigned*) { return -15; }
    virtual int getOutputShape(_TOVRAShape*, unsigned) { return -15; }
    virtual int getOutputShapeND(unsigned*, unsigned) { return -15; }
    virtual int getOutputDim(unsigned*) { return -15; }
    virtual int predict(void*, unsigned, const void*, unsigned) { return -15; }
    virtual int getBlobCount(unsigned*) { return -15; }
    virtual int getBlobShape(_TOVRAShape*, unsigned, unsigned) { return -15; }
    virtual int getBlobDim(unsigned*, unsigned) { return -15; }
    virtual int getBlobShapeND(unsigned*, unsigned, unsigned) { return -15; }
    virtual int getBlobData(void*, unsigned, unsigned) { return -15; }
    // Keeps the slot order of the modules; the core never calls it.
    virtual int reserved() { return -15; }
    virtual int findBlobIndexByName(unsigned*, const char*) { return -15; }
    virtual int getBlobNameLengthByIndex(unsigned, unsigned*) { return -15; }
    virtual int findBlobNameByIndex(char*, unsigned, unsigned) { return -15; }
    virtual int getSummaryLength(unsigned*) { return -15; }
    virtual int summary(char*, unsigned) { return -15; }
    virtual int getInputBlobCount(unsigned*) { return -15; }
    virtual int getBlobIndexByInputIndex(unsigned*, unsigned) { return -15; }
    virtual int setInputBlobData(const void*, unsigned, unsigned) { return -15; }
    virtual int setInputBlobShape(const _TOVRAShape*, unsigned, unsigned) { return -15; }
    virtual int setInputBlobShapeND(const unsigned*, unsigned, unsigned) { return -15; }
    virtual int update() { return -15; }
    virtual int getOutputBlobCount(unsigned*) { return -15; }
    virtual int getBlobIndexByOutputIndex(unsigned*, unsigned) { return -15; }
    virtual int setMemoryMode(unsigned) { return -15; }
    virtual int setForceCpuExcecutionLayersFwdMatching(const char*) { return -15; }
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
