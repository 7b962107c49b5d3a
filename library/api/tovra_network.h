// The network handle behind the public TOVRANetwork pointer. The task APIs and
// the pose library are built against this same record and use its kind tag,
// error detail, API logger and predicted flag directly, so the member order is
// part of the contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "util/api_logger.h"

namespace tovra {
class TovraInstance;
namespace core {
class Graph;
class GraphBuilder;
class GraphParameter;
}  // namespace core

// Builder and graph are owned by the handle and deleted through their
// virtual destructors.
struct GraphBuilderDelete {
    void operator()(core::GraphBuilder* builder) const;
};
struct GraphDelete {
    void operator()(core::Graph* graph) const;
};
}  // namespace tovra

struct TOVRANetwork {
    TOVRANetwork();
    ~TOVRANetwork();
    TOVRANetwork(const TOVRANetwork&) = delete;
    TOVRANetwork& operator=(const TOVRANetwork&) = delete;

    // 1 for a network handle; task-API objects carry other values here.
    int32_t kind = 1;
    // Present from the opening of a description until the graph is built.
    std::unique_ptr<tovra::core::GraphBuilder, tovra::GraphBuilderDelete> builder;
    std::unique_ptr<tovra::core::Graph, tovra::GraphDelete> graph;
    std::shared_ptr<tovra::TovraInstance> instance;
    // Set by the first successful inference, never cleared.
    bool predicted = false;
    std::string errorDetail;
    int16_t envId = 0;
    // Set once a description or weights came from an encrypted container.
    bool protectedModel = false;
    std::shared_ptr<tovra::core::GraphParameter> graphParameter;
    // The key text with its terminating NUL; empty when none was set.
    std::vector<uint8_t> encryptionKey;
    uint32_t interopInputIndex = 0;
    std::shared_ptr<tovra::APILogger> apiLogger;
    bool mmapWeights = false;
};

