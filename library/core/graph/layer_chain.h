// Chained execution: element-wise layers that directly follow a producer
// (a convolution, matrix product or batch normalisation) and read its
// output run inside the producer's compute, tile by tile, while the tile is
// in cache. Every layer keeps its place in the graph; the chain writes each
// of its blobs as it goes, with the same operations per element as the
// unchained run.
#pragma once

#include <boost/container/static_vector.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/layer/layer_base.h"
#include "core/simd/output_tiles.h"

namespace tovra {
class TovraInstance;

namespace core {
namespace graph {

class LayerChain final : public simd::OutputTiles {
public:
    // On by default; only tests turn it off, to compare with the unchained run.
    static void test_setEnabled(bool on);
    static bool isEnabled();
    // Layers run chained since the process started, for the tests.
    static unsigned long long test_chainedLayerCount();
    // Which producers get the chain's tile callback: those whose tiles beat
    // the walk over their finished output (the default), every one that
    // reports tiles, or none (the chain walks every finished output). For
    // the tests and benches.
    enum class Tiles { Paying, All, None };
    static void test_setTiles(Tiles tiles);
    static Tiles test_tiles();
    // While on, the time every chain spends walking its producer's output
    // adds up (nanoseconds since the process started), for the benches:
    // with the tiles off, it is the chained layers' compute.
    static void test_setTimeWalks(bool on);
    static unsigned long long test_walkNanoseconds();
    // The names of the layers that ran as members while the walks were
    // timed, for the benches.
    static std::set<std::string> test_timedMembers();
    // The timed walks by the name of the chain's producer, nanoseconds, for
    // the benches.
    static std::map<std::string, unsigned long long> test_walkNanosecondsByProducer();

    explicit LayerChain(std::shared_ptr<LayerBase> producer);
    // Starts over at `producer`, keeping the storage of the last chain: the
    // graph keeps one chain a producer across inferences.
    void reset(std::shared_ptr<LayerBase> producer);
    // Prepares the producer; true when a chain can start there: it runs on
    // the CPU and output 0 is a float tensor with elements.
    bool start();

    // Whether `layer`, the next one in execution order, reads the chain on
    // the CPU and offers a per-tile form; asked before its pre-compute steps.
    bool reads(const LayerBase& layer) const;
    // Prepares `layer` and takes it as the next member when it has a
    // per-tile form for the chain's shape; false ends the chain.
    bool extend(const std::shared_ptr<LayerBase>& layer);
    const std::vector<std::shared_ptr<LayerBase>>& members() const { return layers; }
    // Member k's output is read by later members alone and nobody reads it
    // after the run: the chain keeps its pieces in a scratch buffer and never
    // writes the blob.
    void skipWrites(size_t k);
    // Member k's output is read by later members alone and by no layer after
    // the chain: where it gates or clamps, the walk on one thread writes it
    // past the caches.
    void streamWrites(size_t k);
    // The same for the producer's output: the members alone read it.
    void streamProducerWrites();
    // Whether the last member may write over the producer's output: it
    // writes its blob and reads that output, if at all, in place.
    bool canWriteOver() const;

    // The producer's compute with the members run by tile (walked over the
    // finished output where the producer reports no tiles), then the
    // members' commits. False when the producer did not run.
    bool run(const std::weak_ptr<TovraInstance>& instance);

    void tile(size_t first, size_t rows, size_t cols, size_t stride) const override;
    // The first member's addend lines of those elements into L2, and
    // owned the lines its tile stores to plainly.
    void fetch(size_t first, size_t rows, size_t cols, size_t stride) const override;
    // Fetches into the caches what the next start and extends read of the
    // chain's own storage.
    void fetchSetUp() const;

private:
    static constexpr size_t kMaxInputs = 8;
    static constexpr size_t kMaxMembers = 16;
    // Per input: the chain blob it reads, or -1 (held in place: no allocation
    // per member).
    using Sources = boost::container::static_vector<int, kMaxInputs>;
    struct Member {
        // Owned by the member's layer.
        const TileStep* step = nullptr;
        Sources sources;
        int output = 0;
        // Index of the member's scratch piece, or -1 when it writes its blob.
        int scratch = -1;
        // A member kept in scratch whose one reader, the next member, runs in
        // place writes that member's output instead, which then runs over it
        // (no scratch, no copy); bind() decides.
        bool intoNext = false;
        // The next member is a clamp over this one's output alone, which this
        // one applies in the same pass (bind() decides): its bounds.
        bool clamps = false;
        float lower = 0.0f, upper = 0.0f;
        // This member is an activation of x and the next one multiplies its
        // output by x, which this one does in the same pass (bind() decides).
        bool gates = false;
        // A member that clamps or gates, kept in scratch, whose output no
        // member after the next reads: its own results are not stored at all
        // (bind() decides).
        bool drops = false;
        // No layer after the chain reads its output (streamWrites).
        bool unread = false;
        // A member that gates or clamps, writing its blob, whose output
        // nobody but the user reads: the walk on one thread streams it
        // (bind() decides).
        bool streams = false;
        // A member writing its blob, which nobody but the user reads, read
        // by the next member, which neither clamps nor gates: the walk on one
        // thread keeps it in this scratch piece for the members after it and
        // streams that piece to its blob (bind() decides; -1: none).
        int copy = -1;
        // The first member, a clamp of the producer's output alone: the
        // producer writes its output in its own pass (bind() decides).
        bool byProducer = false;
    };
    // Longest range run at once when members keep scratch pieces.
    static constexpr size_t kPiece = 1024;

    int chainBlob(const Blob* blob) const;
    // Whether the blob's shape broadcasts to the chain's (true where it is
    // not known yet).
    bool broadcastsTo(const Blob& blob) const;
    void bind();
    // alone: the walk runs on one thread.
    // copying: the members with a copy piece keep it (one thread only).
    void runRange(size_t begin, size_t count, bool alone, bool copying = false) const;
    void runPiece(size_t begin, size_t count, float* scratch, bool alone, bool copying) const;
    // Each member in turn from element `begin`, with its chained inputs and
    // where it writes (its blob, the next member's, or its scratch piece);
    // a member that clamps or gates takes the next one's output as well, and the next
    // one is skipped.
    template <class Run>
    void eachMember(size_t begin, float* scratch, bool copying, Run&& run) const;
    void walk(const std::weak_ptr<TovraInstance>& instance) const;

    std::shared_ptr<LayerBase> producer;
    std::vector<std::shared_ptr<LayerBase>> layers;
    std::vector<Member> steps;
    // Blob 0 is the producer's output, blob k + 1 member k's.
    std::vector<const Blob*> blobs;
    std::vector<float*> bases;
    // Which inputs of the layer being taken read the chain.
    std::vector<bool> chained;
    TensorUtil::Shape shape;
    size_t length = 0;
    int scratchPieces = 0;
    // Whether a member keeps its pieces in scratch (set by bind()).
    bool scratchUsed = false;
    // Copy pieces after the scratch pieces (set by bind()).
    int copyPieces = 0;
    // Nobody after the chain reads the producer's output (streamProducerWrites).
    bool producerUnread = false;
    // For a first member written by the producer: its bounds, and whether
    // the producer may stream its own output (no later member reads it).
    float producerLower = 0.0f, producerUpper = 0.0f;
    bool producerStreams = false;
    // The producer's tiles stream the unread sums of a member that clamps
    // (set by run()).
    bool tilesStream = false;
    // An Add of the producer's output and a blob, alone or with the clamp
    // after it, as the whole chain: what the producer applies as its output
    // goes out (skip null: none; bind() decides).
    simd::OutputResidual residual;
    void planResidual();
    // The blob the first member adds to the producer's output, where the
    // tiles run it (set by run(); null for none).
    const float* tileAddend = nullptr;
    // Where the tiles store a clamping first member's results plainly, when
    // the chain is that member and its clamp (set by run(); null for none).
    const float* tileClamped = nullptr;
    const float* tileSums = nullptr;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
