#include "core/graph/layer_chain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/simd/stream_fence.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/prefetch.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace graph {

using Util::Exceptions::TovraInternalLogicError;

namespace {
std::atomic<bool> chaining{true};
std::atomic<unsigned long long> chainedLayers{0};
std::atomic<LayerChain::Tiles> producerTiles{LayerChain::Tiles::Paying};
std::atomic<bool> timeWalks{false};
std::atomic<unsigned long long> walkNanoseconds{0};
std::mutex timedMembersLock;
std::set<std::string> timedMembers;
std::map<std::string, unsigned long long> timedWalks;

// The walk over a finished output: pieces that keep every blob of a chain
// in the first cache levels. On the pool, outputs of two pieces or more are
// cut into up to three tasks a thread, whole pieces each, that the next free
// thread takes: with one task a thread the slowest held the walk. Outputs
// under two pieces a thread are cut into one even range a thread instead
// (ranges of at least half a piece, whole 64-byte lines), which each thread
// claims as its own, in place of tasks of a piece or two that waited on
// their claims.
constexpr size_t kWalkPiece = 2048;
constexpr size_t kWalkTasksPerThread = 3;
constexpr size_t kWalkEvenPiecesPerThread = 2;
constexpr size_t kWalkLeastRange = kWalkPiece / 2;
constexpr size_t kWalkLine = 16;
// On a pool, walks of outputs past this stream the values nobody reads.
constexpr size_t kWalkStreamBytes = size_t(1) << 18;
// On one thread, walks of outputs past this keep the unread values of a
// member that neither clamps nor gates in scratch for the members after it
// and stream them to its blob, where its plain stores fetched each line
// (a bias Add before a GELU); smaller outputs stay in the caches and lost.
constexpr size_t kWalkCopyBytes = size_t(1) << 20;

float* dataOf(const std::shared_ptr<Blob>& blob) { return blob->toTensor().data.get(); }

// The layer's checks and compute read its pool's thread count once while held.
class LayerCountHold {
public:
    explicit LayerCountHold(const LayerBase& layer) : layer(layer) { layer.holdThreadCount(true); }
    ~LayerCountHold() { layer.holdThreadCount(false); }
    LayerCountHold(const LayerCountHold&) = delete;
    LayerCountHold& operator=(const LayerCountHold&) = delete;

private:
    const LayerBase& layer;
};
}  // namespace

void LayerChain::test_setEnabled(bool on) { chaining = on; }
bool LayerChain::isEnabled() { return chaining; }
unsigned long long LayerChain::test_chainedLayerCount() { return chainedLayers; }
void LayerChain::test_setTiles(Tiles tiles) { producerTiles = tiles; }
LayerChain::Tiles LayerChain::test_tiles() { return producerTiles; }
void LayerChain::test_setTimeWalks(bool on) { timeWalks = on; }
unsigned long long LayerChain::test_walkNanoseconds() { return walkNanoseconds; }
std::set<std::string> LayerChain::test_timedMembers() {
    std::lock_guard<std::mutex> hold(timedMembersLock);
    return timedMembers;
}
std::map<std::string, unsigned long long> LayerChain::test_walkNanosecondsByProducer() {
    std::lock_guard<std::mutex> hold(timedMembersLock);
    return timedWalks;
}

LayerChain::LayerChain(std::shared_ptr<LayerBase> p) { reset(std::move(p)); }

void LayerChain::reset(std::shared_ptr<LayerBase> p) {
    producer = std::move(p);
    layers.clear();
    steps.clear();
    blobs.clear();
    bases.clear();
    length = 0;
    scratchPieces = 0;
    scratchUsed = false;
    producerUnread = false;
    const auto& outputs = producer->getOutputs();
    blobs.push_back(outputs.empty() ? nullptr : outputs[0].get());
}

bool LayerChain::start() {
    if (!blobs[0] || producer->isDnnMode() || producer->hasSubgraph() || !producer->prepare() ||
        producer->isDnnMode())
        return false;
    const Blob& output = *producer->getOutputs()[0];
    if (output.isSequence() || output.getDatatype() != Util::Protobufmodel::FLOAT || output.shapeIsUnsettled())
        return false;
    shape = output.getShape();
    length = shape.len();
    return length > 0;
}

bool LayerChain::broadcastsTo(const Blob& blob) const {
    if (blob.isSequence() || blob.shapeIsUnsettled())
        return true;
    const std::vector<unsigned>& from = blob.getShape().toVecShape();
    const std::vector<unsigned>& to = shape.toVecShape();
    if (from.size() > to.size())
        return false;
    for (size_t k = 1; k <= from.size(); ++k)
        if (from[from.size() - k] != 1 && from[from.size() - k] != to[to.size() - k])
            return false;
    return true;
}

int LayerChain::chainBlob(const Blob* blob) const {
    for (size_t k = 0; k < blobs.size(); ++k)
        if (blobs[k] == blob)
            return int(k);
    return -1;
}

bool LayerChain::reads(const LayerBase& layer) const {
    if (!layer.offersTileStep() || layer.isDnnMode() || layer.hasSubgraph() || layer.getOutputs().size() != 1 ||
        !layer.getOutputs()[0])
        return false;
    if (layer.getInputs().size() > kMaxInputs || chainBlob(layer.getOutputs()[0].get()) >= 0)
        return false;
    for (const auto& input : layer.getInputs())
        if (input && blobs[0] && chainBlob(input.get()) >= 0)
            return true;
    return false;
}

bool LayerChain::extend(const std::shared_ptr<LayerBase>& layer) {
    if (layers.size() >= kMaxMembers || layer->getInputs().size() > kMaxInputs)
        return false;
    chained.clear();
    Member member;
    for (const auto& input : layer->getInputs()) {
        const int source = input ? chainBlob(input.get()) : -1;
        chained.push_back(source >= 0);
        member.sources.push_back(source);
        // An input from outside that does not broadcast to the chain's shape
        // gives an output of another shape: no need to prepare the layer.
        if (source < 0 && input && !broadcastsTo(*input))
            return false;
    }
    if (!layer->prepareChained(chained) || layer->isDnnMode())
        return false;
    const std::shared_ptr<Blob>& output = layer->getOutputs()[0];
    if (output->isSequence() || output->getDatatype() != Util::Protobufmodel::FLOAT || !(output->getShape() == shape))
        return false;
    member.step = layer->tileStep(chained);
    if (!member.step)
        return false;
    member.output = int(blobs.size());
    blobs.push_back(output.get());
    layers.push_back(layer);
    steps.push_back(member);
    return true;
}

void LayerChain::bind() {
    bases.clear();
    bases.push_back(dataOf(producer->getOutputs()[0]));
    for (const auto& layer : layers)
        bases.push_back(dataOf(layer->getOutputs()[0]));
    for (size_t k = steps.size(); k-- > 0;) {
        Member& member = steps[k];
        member.intoNext = false;
        if (member.scratch < 0 || k + 1 == steps.size() || steps[k + 1].intoNext ||
            !steps[k + 1].step->runsInPlace())
            continue;
        const Member& next = steps[k + 1];
        // Where the next member's output is kept, and whether anything the two
        // read besides this member's output sits there.
        const float* target = next.scratch < 0 ? bases[size_t(next.output)] : nullptr;
        bool reads = false, clash = false;
        for (int source : next.sources) {
            reads = reads || source == member.output;
            clash = clash || (source >= 0 && source != member.output && target && bases[size_t(source)] == target);
        }
        for (int source : member.sources)
            clash = clash || (source >= 0 && target && bases[size_t(source)] == target && !member.step->runsInPlace());
        for (size_t j = k + 2; j < steps.size(); ++j)
            for (int source : steps[j].sources) clash = clash || source == member.output;
        member.intoNext = reads && !clash;
    }
    for (size_t k = 0; k < steps.size(); ++k) {
        Member& member = steps[k];
        member.clamps = member.gates = member.drops = member.streams = false;
        if (k + 1 == steps.size() || (k > 0 && (steps[k - 1].clamps || steps[k - 1].gates)))
            continue;
        const Member& next = steps[k + 1];
        // The next member reads this one's output alone from the chain (a
        // Clip's bounds come from outside).
        bool alone = !next.sources.empty() && next.sources[0] == member.output;
        for (size_t i = 1; i < next.sources.size(); ++i) alone = alone && next.sources[i] < 0;
        member.clamps = alone && next.step->clampBounds(member.lower, member.upper) && member.step->clampsRows();
        // Or it multiplies this one's output by this one's chained input.
        const int x = member.sources.empty() ? -1 : member.sources[0];
        const bool pair = next.sources.size() == 2 && x >= 0 &&
                          ((next.sources[0] == x && next.sources[1] == member.output) ||
                           (next.sources[1] == x && next.sources[0] == member.output));
        member.gates = !member.clamps && pair && member.step->gatesRows() && next.step->multipliesChained();
        if ((member.gates || member.clamps) && member.unread && member.scratch < 0 && !member.intoNext) {
            member.streams = true;
            for (size_t j = k + 2; j < steps.size(); ++j)
                for (int source : steps[j].sources) member.streams = member.streams && source != member.output;
        }
        if (member.scratch < 0 || member.intoNext || !(member.clamps || member.gates))
            continue;
        member.drops = true;
        for (size_t j = k + 2; j < steps.size(); ++j)
            for (int source : steps[j].sources) member.drops = member.drops && source != member.output;
    }
    scratchUsed = false;
    for (const Member& member : steps)
        scratchUsed = scratchUsed || (member.scratch >= 0 && !member.intoNext && !member.drops);
    // A first member that clamps the producer's output alone and writes its
    // blob: the producer writes it in the same pass.
    Member& first = steps.front();
    bool alone = producer->clampsOutput() && !first.sources.empty() && first.sources[0] == 0;
    for (size_t i = 1; i < first.sources.size(); ++i) alone = alone && first.sources[i] < 0;
    first.byProducer = alone && first.scratch < 0 && !first.intoNext && !first.clamps && !first.gates &&
                       first.step->clampBounds(producerLower, producerUpper);
    producerStreams = first.byProducer && producerUnread;
    for (size_t j = 1; j < steps.size(); ++j)
        for (int source : steps[j].sources) producerStreams = producerStreams && source != 0;
    copyPieces = 0;
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
        Member& member = steps[k];
        member.copy = -1;
        if (!member.unread || member.scratch >= 0 || member.clamps || member.gates || member.byProducer)
            continue;
        if (k > 0 && (steps[k - 1].clamps || steps[k - 1].gates))
            continue;
        bool read = false;
        for (int source : steps[k + 1].sources) read = read || source == member.output;
        if (read)
            member.copy = scratchPieces + copyPieces++;
    }
    planResidual();
}

void LayerChain::planResidual() {
    residual = simd::OutputResidual();
    const Member& first = steps.front();
    // The producer's checks below read its thread count once.
    const LayerCountHold hold(*producer);
    if (first.byProducer || scratchUsed || steps.size() != (first.clamps ? 2u : 1u) || !producer->addsToOutput())
        return;
    size_t chainedInput = 0;
    bool skipFirst = false;
    const float* skip = first.step->addend(chainedInput, skipFirst);
    if (!skip || chainedInput >= first.sources.size() || first.sources[chainedInput] != 0 ||
        (skipFirst && !producer->addsOutputSecond()))
        return;
    // Where each member writes: its blob, or nowhere (kept in the next one's).
    float* sums = nullptr;
    float* clamped = nullptr;
    if (first.clamps) {
        const Member& last = steps[1];
        if (last.scratch >= 0 || (first.scratch >= 0 && !first.intoNext && !first.drops))
            return;
        clamped = bases[size_t(last.output)];
        if (!first.intoNext && !first.drops)
            sums = bases[size_t(first.output)];
    } else {
        if (first.scratch >= 0)
            return;
        sums = bases[size_t(first.output)];
    }
    // The targets are the producer's output or lie apart from it, and none
    // touches the skip, which the producer reads as it writes them.
    const auto apart = [this](const float* a, const float* b) { return a + length <= b || b + length <= a; };
    for (const float* target : {sums, clamped})
        if (target && ((target != bases[0] && !apart(target, bases[0])) || !apart(target, skip)))
            return;
    if (!apart(skip, bases[0]))
        return;
    const bool own = sums != bases[0] && clamped != bases[0];
    // Nobody after the chain reads the producer's output, nor the sums
    // where they are stored before their clamp.
    const bool unread = own && first.clamps && producerUnread && (!sums || first.streams);
    if (own ? !producer->addsKeepingOutput(unread) : !producer->addsOverOutput())
        return;
    residual.skip = skip;
    residual.sums = sums;
    residual.clamped = clamped;
    residual.lower = first.lower;
    residual.upper = first.upper;
    residual.own = own;
    residual.skip_first = skipFirst;
    residual.unread = unread;
}

bool LayerChain::run(const std::weak_ptr<TovraInstance>& instance) {
    // The plan, the tiles' check and the compute read the producer's thread
    // count once.
    const LayerCountHold hold(*producer);
    bind();
    const Tiles tiles = producerTiles;
    // Nothing is left to run by tile where the producer writes the only
    // member, or applies the whole chain's Add.
    const bool adds = residual.skip != nullptr;
    const bool rest = !(steps.size() == 1 && steps[0].byProducer) && !adds;
    const bool handed = rest && (tiles == Tiles::All || (tiles == Tiles::Paying && producer->outputTilesPay()));
    producer->setOutputTiles(handed ? this : nullptr);
    tilesStream = handed && producer->outputTilesStream();
    tileAddend = tileClamped = tileSums = nullptr;
    if (handed && !steps[0].byProducer && !scratchUsed) {
        const Member& first = steps[0];
        size_t chainedInput = 0;
        bool blobFirst = false;
        tileAddend = first.step->addend(chainedInput, blobFirst);
        if (tileAddend && first.clamps && steps.size() == 2 && steps[1].scratch < 0) {
            tileClamped = bases[size_t(steps[1].output)];
            if (!first.intoNext && !first.drops && first.scratch < 0 && !(tilesStream && first.streams))
                tileSums = bases[size_t(first.output)];
        }
    }
    if (steps[0].byProducer)
        producer->setClampedOutput(bases[1], producerLower, producerUpper, producerStreams);
    if (adds)
        producer->setAddedOutput(&residual);
    bool ran;
    try {
        // start() prepared it, and only the members prepared since.
        ran = producer->computePrepared();
    } catch (...) {
        producer->setOutputTiles(nullptr);
        producer->setClampedOutput(nullptr, 0.0f, 0.0f, false);
        producer->setAddedOutput(nullptr);
        throw;
    }
    const bool reported = producer->reportedOutputTiles();
    // A producer that did not apply the Add wrote its output alone: the walk
    // runs the members over it.
    const bool added = adds && producer->appliedAddedOutput();
    producer->setOutputTiles(nullptr);
    producer->setClampedOutput(nullptr, 0.0f, 0.0f, false);
    producer->setAddedOutput(nullptr);
    if (!ran)
        return false;
    // The producer wrote where the members were bound to read.
    if (static_cast<const Blob&>(*producer->getOutputs()[0]).toTensor().data.get() != bases[0])
        throw TovraInternalLogicError("Chained output moved.");
    const bool timed = timeWalks;
    if (timed) {
        std::lock_guard<std::mutex> hold(timedMembersLock);
        for (const auto& layer : layers)
            timedMembers.insert(layer->getName());
    }
    if (!reported && (rest || (adds && !added))) {
        const auto begin = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        walk(instance);
        if (timed) {
            const auto spent = static_cast<unsigned long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
                    .count());
            walkNanoseconds += spent;
            std::lock_guard<std::mutex> hold(timedMembersLock);
            timedWalks[producer->getName()] += spent;
        }
    }
    for (const auto& layer : layers)
        layer->commit();
    chainedLayers += layers.size();
    return true;
}

template <class Run>
void LayerChain::eachMember(size_t begin, float* scratch, bool copying, Run&& run) const {
    // Where each chain blob's elements from `begin` are.
    const float* at[kMaxMembers + 1];
    at[0] = bases[0] + begin;
    const float* chained[kMaxInputs];
    // Where member k writes.
    auto target = [&](size_t k) {
        const Member& keeper = steps[k].intoNext ? steps[k + 1] : steps[k];
        if (copying && keeper.copy >= 0)
            return scratch + size_t(keeper.copy) * kPiece;
        return keeper.scratch < 0 ? bases[size_t(keeper.output)] + begin : scratch + size_t(keeper.scratch) * kPiece;
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        const Member& member = steps[k];
        if (member.byProducer) {
            at[member.output] = bases[size_t(member.output)] + begin;
            continue;
        }
        for (size_t i = 0; i < member.sources.size(); ++i)
            chained[i] = member.sources[i] < 0 ? nullptr : at[member.sources[i]];
        float* out = target(k);
        if (!member.clamps && !member.gates) {
            run(member, chained, out, nullptr);
            at[member.output] = out;
            continue;
        }
        // The member's own output is wanted only where it is not the next
        // one's storage.
        float* clamped = target(k + 1);
        float* sums = member.intoNext || member.drops ? nullptr : out;
        run(member, chained, clamped, sums);
        at[member.output] = sums ? sums : clamped;
        at[steps[k + 1].output] = clamped;
        ++k;
    }
}

void LayerChain::tile(size_t first, size_t rows, size_t cols, size_t stride) const {
    if (scratchUsed || rows < 2 || cols > kPiece) {
        for (size_t r = 0; r < rows; ++r)
            runRange(first + r * stride, cols, false);
        return;
    }
    // Each member over groups of rows that keep the chain's blobs in the first
    // cache level, one call a group.
    const size_t group = std::max<size_t>(1, kPiece / cols);
    for (size_t r = 0; r < rows; r += group) {
        const size_t begin = first + r * stride, count = std::min(group, rows - r);
        eachMember(begin, nullptr, false,
                   [&](const Member& member, const float* const* chained, float* out, float* sums) {
            if (member.clamps && tilesStream && member.streams && sums) {
                // Rows that follow each other go as one, so that only its
                // ends are no whole lines; the streamed lines are fenced
                // before the producer's range ends.
                const bool flat = stride == cols;
                member.step->runRowsClamped(begin, flat ? 1 : count, flat ? count * cols : cols,
                                            flat ? count * cols : stride, chained, out, sums, member.lower,
                                            member.upper, true);
                simd::stream_fence();
            } else if (member.clamps)
                member.step->runRowsClamped(begin, count, cols, stride, chained, out, sums, member.lower,
                                            member.upper, false);
            else if (member.gates)
                member.step->runRowsGated(count, cols, stride, chained[0], out, sums, false);
            else
                member.step->runRows(begin, count, cols, stride, chained, member.sources.size(), out);
        });
    }
}

void LayerChain::fetch(size_t first, size_t rows, size_t cols, size_t stride) const {
    if (!tileAddend || !cols) return;
    for (size_t r = 0; r < rows; ++r) {
        const size_t at = first + r * stride;
        Util::prefetch_lines<Util::PrefetchHint::t1>(tileAddend + at, tileAddend + at + cols);
        // The lines the clamp's plain stores go to, owned.
        if (tileClamped) Util::prefetch_lines<Util::PrefetchHint::w>(tileClamped + at, tileClamped + at + cols);
        if (tileSums) Util::prefetch_lines<Util::PrefetchHint::w>(tileSums + at, tileSums + at + cols);
    }
}

void LayerChain::fetchSetUp() const {
    const auto lines = &LayerBase::fetchLines;
    lines(this, sizeof(LayerChain));
    if (!steps.empty())
        lines(steps.data(), steps.size() * sizeof(Member));
    if (!layers.empty())
        lines(layers.data(), layers.size() * sizeof(layers[0]));
    if (!blobs.empty())
        lines(blobs.data(), blobs.size() * sizeof(blobs[0]));
    if (!bases.empty())
        lines(bases.data(), bases.size() * sizeof(bases[0]));
}

void LayerChain::skipWrites(size_t k) {
    if (steps[k].scratch < 0)
        steps[k].scratch = scratchPieces++;
}

void LayerChain::streamWrites(size_t k) { steps[k].unread = true; }

void LayerChain::streamProducerWrites() { producerUnread = true; }

bool LayerChain::canWriteOver() const {
    if (steps.empty() || steps.back().scratch >= 0)
        return false;
    for (int source : steps.back().sources)
        if (source == 0 && !steps.back().step->runsInPlace())
            return false;
    return true;
}

void LayerChain::runRange(size_t begin, size_t count, bool alone, bool copying) const {
    copying = copying && copyPieces > 0;
    if (!scratchUsed && !copying)
        return runPiece(begin, count, nullptr, alone, false);
    // One scratch block per thread, grown to the chain's need.
    thread_local std::vector<float> scratch;
    const size_t need = size_t(scratchPieces + (copying ? copyPieces : 0)) * kPiece;
    if (scratch.size() < need)
        scratch.resize(need);
    for (size_t done = 0; done < count; done += kPiece)
        runPiece(begin + done, std::min(kPiece, count - done), scratch.data(), alone, copying);
}

void LayerChain::runPiece(size_t begin, size_t count, float* scratch, bool alone, bool copying) const {
    eachMember(begin, scratch, copying,
               [&](const Member& member, const float* const* chained, float* out, float* sums) {
        // On one thread, streaming the values of a member that gates or
        // clamps which nobody reads saves fetching their lines (one thread:
        // MobileNetV3-Large's walks 820 -> 764 us, RegNetX-400MF's 297 -> 268); on
        // eight threads only past kWalkStreamBytes (see walk).
        if (member.clamps)
            member.step->runRowsClamped(begin, 1, count, count, chained, out, sums, member.lower, member.upper,
                                        alone && member.streams);
        else if (member.gates)
            member.step->runRowsGated(1, count, count, chained[0], out, sums, alone && member.streams);
        else
            member.step->run(begin, count, chained, out);
    });
    if (copying)
        for (const Member& member : steps)
            if (member.copy >= 0)
                simd::stream_copy(scratch + size_t(member.copy) * kPiece, bases[size_t(member.output)] + begin,
                                  count);
}

void LayerChain::walk(const std::weak_ptr<TovraInstance>& instance) const {
    const size_t pieces = (length + kWalkPiece - 1) / kWalkPiece;
    std::shared_ptr<Util::ThreadPool> pool;
    if (pieces >= 2)
        if (std::shared_ptr<TovraInstance> inst = instance.lock())
            pool = inst->getThreadPool().lock();
    const auto walkRange = [this](size_t begin, size_t end, bool alone, bool copying = false) {
        for (size_t b = begin; b < end; b += kWalkPiece)
            runRange(b, std::min(kWalkPiece, end - b), alone, copying);
    };
    const size_t threads = pool ? size_t(pool->getThreadNum()) : 1;
    bool streamed = false;
    for (const Member& member : steps) streamed = streamed || member.streams;
    if (threads < 2) {
        // An output of one piece stores plainly; the streamed ones are
        // fenced once.
        const bool copying = copyPieces > 0 && length * sizeof(float) > kWalkCopyBytes;
        walkRange(0, length, pieces >= 2, copying);
        if (pieces >= 2 && (streamed || copying))
            simd::stream_fence();
        return;
    }
    // On a pool only outputs past kWalkStreamBytes stream, each task's
    // fenced: the Add's kept sums of ResNet-50's 14x14 and 7x7 downsamples
    // came from memory line by line (8 threads, in the network, one binary
    // switching in turn, the walks an inference, 10 rounds, us: ResNet-50
    // 49.9 -> 37.4 capped at AVX2, 55.6 -> 42.6 on AVX-512; ResNeXt-50 51.6
    // -> 42.9 and 87.2 -> 72.5), where smaller walks lost (MobileNetV3-Large
    // 305 -> 330 us, all of its walks streamed).
    const bool streams = streamed && length * sizeof(float) > kWalkStreamBytes;
    if (length < kWalkEvenPiecesPerThread * threads * kWalkPiece) {
        const size_t ranges = std::min(threads, (length + kWalkLeastRange - 1) / kWalkLeastRange);
        const size_t range = ((length + ranges - 1) / ranges + kWalkLine - 1) / kWalkLine * kWalkLine;
        const size_t used = (length + range - 1) / range;
        pool->execEach(unsigned(used), [this, range, &walkRange, streams](unsigned i) {
            walkRange(i * range, std::min(length, (i + 1) * range), streams);
            if (streams)
                simd::stream_fence();
        });
        return;
    }
    // As many segments as threads, as the producer shares its output; each
    // cut into parts handed out first part of every segment, then second.
    const size_t segment = (pieces + threads - 1) / threads;
    const size_t segments = (pieces + segment - 1) / segment;
    const size_t parts = std::min(kWalkTasksPerThread, segment);
    const size_t part = (segment + parts - 1) / parts;
    pool->execEach(unsigned(segments * parts), [this, segment, segments, part, &walkRange, streams](unsigned i) {
        const size_t first = (i % segments) * segment;
        const size_t from = first + (i / segments) * part;
        const size_t to = std::min(first + segment, from + part);
        walkRange(from * kWalkPiece, std::min(length, to * kWalkPiece), streams);
        if (streams)
            simd::stream_fence();
    });
}

}  // namespace graph
}  // namespace core
}  // namespace tovra
