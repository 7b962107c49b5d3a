#include "core/graph/layer/sequence_position.h"

#include <cmath>

#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace SequenceLayers {

using Util::Exceptions::TovraInvalidLayer;

unsigned resolvePosition(const LayerBase& layer, double value, unsigned n, bool allowEnd) {
    const long long count = n;
    const long long last = allowEnd ? count : count - 1;
    const double truncated = std::trunc(value);
    if (std::isnan(truncated) || truncated < static_cast<double>(-count) || truncated > static_cast<double>(last))
        throw TovraInvalidLayer(layer.getName(), layer.getLayerType(),
                                VALIDATE_FORMAT("position ", truncated, " is not in range(", -count, "..", last,
                                                ")."));
    const long long p = static_cast<long long>(truncated);
    return static_cast<unsigned>(p < 0 ? p + count : p);
}

unsigned resolvePosition(const LayerBase& layer, const Blob& position, unsigned n, bool allowEnd) {
    if (position.isSequence() || position.shapeIsUnsettled() || !position.getShape().isEmpty())
        return resolvePosition(layer, position.toTensor()[0], n, allowEnd);
    throw TovraInvalidLayer(layer.getName(), layer.getLayerType(),
                            VALIDATE_FORMAT("position tensor ", position.getName(), " holds no element."));
}

}  // namespace SequenceLayers
}  // namespace core
}  // namespace tovra
