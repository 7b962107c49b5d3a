/*
 * Builds and serves the list of environments from which a caller picks one by id. The constructor
 * asks the BLAS, accelerator and remote registries in turn and appends a public record and a
 * private detail for each entry found. Both vectors grow together, and ids follow the order of
 * discovery. A requested id goes through resolveEnvID first and then to the lookups.
 */
#include "util/instance/environment.h"

#include <cstring>

#include "core/blas/blas_module.h"
#include "util/exceptions.h"
#include "util/module/module_helper.h"
#include "util/module/remote_module.h"

namespace tovra {
namespace Util {

Environment::Environment() { initList(); }

Environment::~Environment() = default;

Environment& Environment::getInstance() {
    static Environment environment;
    return environment;
}

void Environment::initList() {
    // The CPU entry is added unconditionally, so after one full run this test makes later calls
    // return at once and ids stay stable.
    if (!envs.empty()) return;
    details.clear();
    count = 0;
    short next = 0;
    addEnv(next, 0, ENV_SUB_TYPE_CPU, "CPU", "", "", 0, 0);
    // The CPU is the default until a BLAS entry replaces it. Each BLAS entry takes the default
    // over, so the last one listed wins; accelerators and remote nodes leave it alone.
    default_id = next++;

    auto& blasHelper = ModuleHelper::BlasModuleHelper::getInstance();
    for (const auto& key : blasHelper.getAvailableModuleList()) {
        const auto wrapper = blasHelper.getModule(key);
        // Skipping comes before next is advanced, so an unavailable module leaves no gap in the
        // ids.
        if (!wrapper->isAvailable()) continue;
        std::string provider;
        if (const auto object = wrapper->getInstance())
            if (const auto name = object->getBlasProvider()) provider = *name;
        addEnv(next, 1, ENV_SUB_TYPE_BLAS, "CPU-" + provider, key, "", 0, 0);
        default_id = next++;
    }

    auto& dnnHelper = ModuleHelper::DnnAcceleratorModuleHelper::getInstance();
    for (const auto& key : dnnHelper.getAvailableModuleList()) {
        const auto wrapper = dnnHelper.getModule(key);
        const std::string provider = wrapper->getAcceleratorProviderName();
        const int type = wrapper->getAcceleratorProviderType();
        const int backend = wrapper->getAcceleratorProviderID();
        for (const auto& spec : wrapper->getAcceleratorList()) {
            // One module can give several entries that share key and backend; the device string
            // tells them apart. Null C strings are replaced because a std::string must not be
            // built from null.
            addEnv(next++, type, ENV_SUB_TYPE_DNN_ACCELERATOR, provider + "-" + (spec.name ? spec.name : ""), key,
                   spec.id ? spec.id : "", backend, spec.flags);
        }
    }

    auto& remoteHelper = ModuleHelper::RemoteModuleHelper::getInstance();
    for (const auto& key : remoteHelper.getAvailableModuleList()) {
        const auto wrapper = remoteHelper.getModule(key);
        if (!wrapper->isAvailable()) continue;
        for (const auto& node : wrapper->getNodeList()) {
            addEnv(next++, 3, ENV_SUB_TYPE_REMOTE,
                   std::string("REMOTE-") + (node.display_name ? node.display_name : ""), key,
                   node.name ? node.name : "", node.value1, node.value2);
        }
    }
}

void Environment::addEnv(short id, int type, EnvironmentSubType sub, std::string name, std::string module,
                         std::string device, int backend, int props) {
    auto detail = std::make_shared<EnvironmentDetail>();
    detail->id = id;
    detail->sub_type = sub;
    detail->module = std::move(module);
    detail->device = std::move(device);
    // The name and two zero bytes; the public record points into it.
    detail->name = std::shared_ptr<char>(new char[name.size() + 2](), std::default_delete<char[]>());
    // Copies the name with its terminator; the extra zero byte comes from the value-initialized
    // array. "CPU" allocates 5 bytes and copies 4.
    std::memcpy(detail->name.get(), name.c_str(), name.size() + 1);

    auto env = std::make_shared<_TOVRAEnvironment>();
    env->id = id;
    env->type = type;
    // A raw pointer into the detail's buffer: the record's name is valid only while that detail,
    // or a copy of its shared pointer, lives.
    env->name = detail->name.get();
    env->backend = backend;
    env->props = props;
    envs.push_back(env);
    details.push_back(detail);
    ++count;
}

std::vector<std::shared_ptr<_TOVRAEnvironment>> Environment::getList() {
    initList();
    return envs;
}

int Environment::getLength() {
    initList();
    return count;
}

// Does not translate -1: ids start at 0, so an unresolved default request finds nothing and gives
// null.
std::shared_ptr<_TOVRAEnvironment> Environment::getEnv(int id) const {
    for (const auto& env : envs)
        if (env->id == id) return env;
    return nullptr;
}

std::shared_ptr<EnvironmentDetail> Environment::getDetail(int id) const {
    for (const auto& detail : details)
        if (detail->id == id) return detail;
    return nullptr;
}

int Environment::resolveEnvID(int requested) {
    // Fetching the length also makes sure the list is built before default_id is read. With the
    // CPU, one BLAS entry and two accelerators the length is 4: -1 gives 1, 3 stays 3, and 4
    // throws.
    const int length = getLength();
    if (requested < -1 || requested >= length) throw Exceptions::TovraInvalidArgment("env id invalid.");
    return requested == -1 ? default_id : requested;
}

}  // namespace Util
}  // namespace tovra
