// Execution environments, creation and destruction of handles, and the
// process-wide release of the back-end modules.
#ifdef _WIN32
#include "platform/windows/system_info.h"
#else
#include <malloc.h>
#endif

#include <memory>
#include <new>

#include "api/entry_protocol.h"
#include "core/graph/graph.h"
#include "util/exceptions.h"
#include "util/instance/environment.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace {

using tovra::TovraInstance;
using tovra::Util::Environment;
using tovra::Util::Exceptions::TovraInvalidArgment;
using tovra::Util::Exceptions::TovraInternalLogicError;
using tovra::Util::Exceptions::TovraInvalidVersion;
using namespace tovra::capi;

void checkEnvironmentVersion(unsigned version) {
    if (version != 1 && version != 2) throw TovraInvalidVersion("Invalid Environment Version");
}

// Allocates a counted handle into *net, then runs bind on it. A failure of
// bind takes the half-built handle off the count again and leaves *net null;
// no detail is built since the caller gets no handle.
template <typename Bind>
int createHandle(TOVRANetwork** net, Bind&& bind) {
    const int status = guarded(nullptr, [&] {
        *net = new TOVRANetwork();
        ++TovraInstance::instance_count;
        return 0;
    });
    if (status != 0) return status;
    TOVRANetwork* handle = *net;
    const int bound = guarded(nullptr, [&] {
        bind(*handle);
        return 0;
    });
    if (bound != 0) {
        tovraDestroy(handle);
        *net = nullptr;
    }
    return bound;
}

void setThreadCount(TovraInstance& instance, int count) {
    std::shared_ptr<tovra::Util::ThreadPool> pool = instance.getThreadPool().lock();
    if (!pool) throw TovraInternalLogicError("Thread pool is expired.");
    pool->setThreadNum(count);
}

}  // namespace

extern "C" {

TOVRA_API int tovraGetEnvironmentCount(int* env_count) {
    if (env_count == nullptr) return -1;
    return guarded(nullptr, [&] {
        *env_count = Environment::getInstance().getLength();
        return 0;
    });
}

TOVRA_API int tovraGetEnvironment(_TOVRAEnvironment** env, unsigned int env_idx, unsigned int version) {
    if (env == nullptr) return -1;
    return guarded(nullptr, [&] {
        checkEnvironmentVersion(version);
        const auto list = Environment::getInstance().getList();
        if (env_idx >= list.size()) throw TovraInvalidArgment("Env index is out of range.");
        *env = list[env_idx].get();
        return 0;
    });
}

TOVRA_API int tovraCreate(TOVRANetwork** net, int env_id, int num_thread) {
    if (net == nullptr) return -1;
    *net = nullptr;
    return createHandle(net, [&](TOVRANetwork& handle) {
        auto instance = TovraInstance::create();
        Environment& environments = Environment::getInstance();
        // The id is taken at full width: one beyond the list must not wrap
        // onto an existing environment.
        const int id = environments.resolveEnvID(env_id);
        auto detail = environments.getDetail(id);
        if (!detail) throw TovraInvalidArgment("Invalid env id was passed.");
        handle.envId = static_cast<int16_t>(id);
        if (!environments.getEnv(id)) throw TovraInvalidArgment("Invalid env id was passed.");
        instance->initEnvironment(detail);
        setThreadCount(*instance, num_thread);
        handle.instance = std::move(instance);
    });
}

TOVRA_API int tovraCreateWithGraphicsInterop(TOVRANetwork** net, const TOVRAGraphicsInteropDesc* desc,
                                             int backend) {
    if (net == nullptr) return -1;
    *net = nullptr;
    // A module would read through the missing descriptor.
    if (desc == nullptr) return -1;
    return createHandle(net, [&](TOVRANetwork& handle) {
        auto instance = TovraInstance::create();
        instance->initEnvironment(desc, backend);
        setThreadCount(*instance, 0);
        handle.instance = std::move(instance);
    });
}

TOVRA_API int tovraGetSelectedEnvironment(TOVRANetwork* net, _TOVRAEnvironment** env, unsigned int version) {
    auto args = [&](std::ostream& os) { os << "env:" << ptr(env) << " version:" << version; };
    return apiEntryNoDetail(net, "tovraGetSelectedEnvironment", args, [&] {
        if (env == nullptr) return -1;
        checkEnvironmentVersion(version);
        auto record = Environment::getInstance().getEnv(net->envId);
        if (!record) throw TovraInternalLogicError("Environment is expired.");
        *env = record.get();
        if (net->apiLogger) {
            for (const std::string& line : environmentLines(*record, true)) net->apiLogger->addLog(line);
        }
        return 0;
    });
}

TOVRA_API void tovraDestroy(TOVRANetwork* net) {
    if (net != nullptr) {
        --TovraInstance::instance_count;
        net->graph.reset();
        if (net->instance) {
            try {
                net->instance->finalizeEnvironment();
            } catch (...) {
                // Destruction goes on: the handle is freed whatever its
                // accelerator or remote module reports while letting go.
            }
            net->instance.reset();
        }
        delete net;
    }
#ifdef _WIN32
    tovra::platform::windows::trimHeap();
#else
    malloc_trim(0);
#endif
}

TOVRA_API int tovraFinalize(void) {
    return guarded(nullptr, [] { return TovraInstance::finalize(); });
}

}  // extern "C"
