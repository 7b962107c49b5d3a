// Lets the inputs of a Concat that joins along an axis with only ones before
// it live as ranges of the output's storage, so that their producers write
// there and the Concat copies nothing. A Concat whose inputs all sit back to
// back in such storage (DenseNet's growing joins) is itself a range of it.
// Used only where every blob keeps storage of its own (intermediates never
// released or shared) and no accelerator holds blobs; the Concat still
// copies any input it finds elsewhere, so a producer that replaces its
// output's storage costs a copy, never a wrong value.
#pragma once

#include "core/graph/blob_manager.h"
#include "core/graph/layer_manager.h"

namespace tovra {
namespace core {
namespace graph {

class ConcatPlacement {
public:
    // Places the Concats among `targets` (in execution order, the layers
    // that run on every inference) whose blobs are free to move.
    void place(const LayerManager::LayerOrder& targets, const BlobManager& blobs);
    // The next place() places again (shapes or constants changed).
    void forget() { placed = false; }
    bool isPlaced() const { return placed; }

private:
    bool placed = false;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
