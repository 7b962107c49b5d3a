// Lets the inputs of a Concat that joins along an axis with only ones before
// it live as ranges of the output's storage, so that their producers write
// there and the Concat copies nothing. A Concat whose inputs all sit back to
// back in such storage (DenseNet's growing joins) is itself a range of it.
// place() serves graphs where every blob keeps storage of its own
// (intermediates never released or shared); the buffer plan takes find()'s
// ranges into its own buffers. Neither where an accelerator holds blobs. The
// Concat still copies any input it finds elsewhere, so a producer that
// replaces its output's storage costs a copy, never a wrong value.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/graph/blob_manager.h"
#include "core/graph/layer_manager.h"

namespace tovra {
namespace core {
namespace graph {

class ConcatPlacement {
public:
    // A blob's place: floats from the start of the outermost join's output.
    struct Place {
        std::shared_ptr<Blob> root;
        uint64_t offset = 0;
    };
    using Places = std::unordered_map<const Blob*, Place>;

    // The places of the inputs (and of joins lying back to back in an outer
    // one) of the Concats among `targets`, the layers in execution order that
    // run on every inference. A blob has one place at most. ranges: a join
    // whose inputs lie back to back in an outer one is itself a range of it.
    static Places find(const LayerManager::LayerOrder& targets, const BlobManager& blobs, bool ranges = true);
    // Places the Concats among `targets` (in execution order, the layers
    // that run on every inference) whose blobs are free to move.
    void place(const LayerManager::LayerOrder& targets, const BlobManager& blobs);
    // The bytes of `whole` from `offset` floats on, as a buffer of its own.
    static std::shared_ptr<blob::CpuBuffer> range(const blob::CpuBuffer& whole, uint64_t offset, uint64_t bytes);
    // The next place() places again (shapes or constants changed).
    void forget() { placed = false; }
    bool isPlaced() const { return placed; }

private:
    bool placed = false;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
