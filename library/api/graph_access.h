// What the entry points of a built handle share: the graph test and the
// result lines of the API log.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "api/tovra_network.h"
#include "core/graph/graph.h"
#include "util/api_logger.h"
#include "util/exceptions.h"
#include "util/tensor/shape.h"

namespace tovra {
namespace capi {

inline core::Graph& requireGraph(TOVRANetwork* net) {
    if (!net->graph) throw Util::Exceptions::TovraInvalidState("Graph is not initialized.");
    return *net->graph;
}

// Adds label + value as one result line when the handle keeps an API log.
template <typename Value>
void logResult(TOVRANetwork* net, const char* label, const Value& value) {
    if (!net->apiLogger) return;
    std::ostringstream os;
    os << label << value;
    net->apiLogger->addLog(os.str());
}

// Element count of a settled shape in 64 bits.
inline uint64_t elementCount(const TensorUtil::Shape& shape) {
    if (shape.isUnsettled()) throw Util::Exceptions::TovraUnsettledShape();
    uint64_t count = 1;
    for (unsigned size : shape.toVecShape()) count *= size;
    return count;
}

}  // namespace capi
}  // namespace tovra
