// The element position that SequenceAt, SequenceInsert and SequenceErase
// read from their position input.
#pragma once

#include "core/graph/layer/layer_base.h"

namespace tovra {
namespace core {
namespace SequenceLayers {

// A position given as a number: truncated toward zero, a negative one
// counted from the end of n elements. Positions outside -n..n-1 (-n..n when
// the end itself may be addressed) are refused before any list is touched.
unsigned resolvePosition(const LayerBase& layer, double value, unsigned n, bool allowEnd);
// The same with the first element of a position tensor, which must have one.
unsigned resolvePosition(const LayerBase& layer, const Blob& position, unsigned n, bool allowEnd);

}  // namespace SequenceLayers
}  // namespace core
}  // namespace tovra
