// Handles on a remote node keep their network in the remote module; the
// entry points forward to it and pass its status on unchanged.
#pragma once

#include <memory>

#include "api/tovra_network.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/module/remote_module.h"

namespace tovra {
namespace capi {

// The module object of a handle on a remote node; null otherwise.
inline std::shared_ptr<remote::RemoteModule> remoteOf(TOVRANetwork* net) {
    if (!net->instance || !net->instance->isRemoteEnable()) return nullptr;
    std::shared_ptr<remote::RemoteModule> module = net->instance->getRemote().lock();
    if (!module) throw Util::Exceptions::TovraInternalLogicError("Remote module is expired.");
    return module;
}

// For the entry points that have no remote form.
inline void refuseRemote(TOVRANetwork* net) {
    if (net->instance && net->instance->isRemoteEnable())
        throw Util::Exceptions::TovraInvalidState("This instruction cannot be used in the current environment.");
}

}  // namespace capi
}  // namespace tovra
