// What the task handles (detector, classifier, feature extractor) share:
// their type tags and the entry steps of their functions.
#pragma once

#include <cstdint>

#include "api/entry_protocol.h"
#include "api/tovra.h"
#include "api/tovra_network.h"
#include "util/api_logger.h"
#include "util/exceptions.h"

namespace tovra {
namespace task {

constexpr int32_t kNetworkTag = 1;
constexpr int32_t kDetectorTag = 2;
constexpr int32_t kClassifierTag = 3;
constexpr int32_t kFeatureExtractorTag = 4;

// The network calls whose answers choose between working in the network's
// storage and working on copies, and the batch setting. The tasks call them
// through this table so that tests can reach the other paths.
struct NetworkCalls {
    int (*refInputBlobBuffer)(TOVRANetwork*, float**, unsigned*, unsigned) = tovraRefInputBlobBuffer;
    int (*refOutputBlobBuffer)(TOVRANetwork*, float**, unsigned*, unsigned) = tovraRefOutputBlobBuffer;
    int (*setInputShape)(TOVRANetwork*, const _TOVRAShape*, unsigned) = tovraSetInputShape;
};
NetworkCalls& networkCalls();

// Clears the network's error detail and its logger's current call.
inline void clearCallState(TOVRANetwork* net) {
    if (net == nullptr) return;
    net->errorDetail.clear();
    if (net->apiLogger) net->apiLogger->resetCurrentCallInfo();
}

// Runs body under the guard; the task functions write no detail of their own.
template <typename Body>
int guardedTask(Body&& body) noexcept {
    return capi::guarded(nullptr, std::forward<Body>(body));
}

// The three lists a create function checks its codes against, in order.
inline void checkImageCodes(unsigned format, unsigned channel, unsigned range) {
    using Util::Exceptions::TovraInvalidArgment;
    if (format > 3) throw TovraInvalidArgment("Invalid image format.");
    if (channel > 1) throw TovraInvalidArgment("Invalid channel.");
    if (range > 4) throw TovraInvalidArgment("Invalid range.");
}

}  // namespace task
}  // namespace tovra
