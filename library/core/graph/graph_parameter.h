// Build and run options of one network, shared by the builder, the graph,
// constant folding and the buffer reuse planner.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tovra {
namespace core {

class GraphParameter {
public:
    GraphParameter() = default;
    static std::shared_ptr<GraphParameter> create() { return std::make_shared<GraphParameter>(); }
    void copy(const GraphParameter& other) { *this = other; }

    std::string forceCpuLayerPrefix;
    bool isSubgraph = false;
    // Memory-mode bit 0 or 1.
    bool releaseFoldedInputs = true;
    // Memory-mode bit 1.
    bool removeInputInitializers = false;
    // Memory-mode bit 2.
    bool releaseIntermediateBlobs = false;
    // Memory-mode bit 3.
    bool reuseIntermediateBuffers = false;
    bool printMemoryUsage = false;
    bool inPlace = false;
    std::optional<std::string> packFilePath;
};

}  // namespace core
}  // namespace tovra
