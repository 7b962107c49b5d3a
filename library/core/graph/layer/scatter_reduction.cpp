#include "core/graph/layer/scatter_reduction.h"

#include "core/graph/blob.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

int parseScatterReduction(const std::string& attributeName, const std::string& value, int opset) {
    using Util::Exceptions::TovraLayerInitializeFailed;
    if (opset <= 15)
        throw TovraLayerInitializeFailed(
            VALIDATE_FORMAT("Unsupported attribute(", attributeName, ") value [ ", value, " ], opset=", opset).c_str());
    if (value == "none")
        return 0;
    if (value == "add")
        return 1;
    if (value == "mul")
        return 2;
    throw TovraLayerInitializeFailed(
        VALIDATE_FORMAT("Unexpected attribute(", attributeName, ") value [ ", value, " ], opset=", opset).c_str());
}

}  // namespace core
}  // namespace tovra
