#include "core/graph/graph.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

#ifdef _WIN32
#include "platform/windows/system_info.h"
#else
#include <malloc.h>
#endif

#include "core/graph/dnn_memory.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer_chain.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraDataRemoved;
using Util::Exceptions::TovraException;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraInvalidState;
using Util::Exceptions::TovraMemoryInsufficient;
using Util::Exceptions::TovraNotFound;
using Util::Exceptions::TovraUnsettledShape;
using Util::Exceptions::TovraUnsupportDnnLayer;

namespace {
// Runs f; a system exception leaving it names the layer (the innermost wins).
template <class F>
auto tagged(const std::shared_ptr<LayerBase>& layer, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (TovraException& e) {
        e.setLayerInfo(layer->getName(), layer->getLayerType());
        throw;
    }
}

// While the caller waits on a layer's pool jobs, the objects that the
// set-up of the next layers reads are fetched into its caches: the layers'
// data between them push those out (RegNetX-400MF, 8 threads: the set-up
// between computes 54-72 -> 34-40 us an inference).
constexpr size_t kSetUpLook = 4;
struct SetUpAhead {
    const graph::LayerManager::LayerOrder* targets;
    const std::vector<std::unique_ptr<graph::LayerChain>>* chains;
    const std::vector<graph::LayerInfo*>* records;
    size_t from;
};
void fetchSetUpAhead(const void* context) {
    const SetUpAhead& ahead = *static_cast<const SetUpAhead*>(context);
    for (size_t j = ahead.from; j < ahead.targets->size() && j < ahead.from + kSetUpLook; ++j) {
        (*ahead.targets)[j]->fetchSetUp();
        if (j < ahead.chains->size() && (*ahead.chains)[j])
            (*ahead.chains)[j]->fetchSetUp();
        if (j < ahead.records->size())
            LayerBase::fetchLines((*ahead.records)[j], sizeof(graph::LayerInfo));
    }
}

// A residual block's projection, a convolution whose one computed input X
// the layer after X's writer reads first and whose output the layer after
// it alone reads, runs right after X's writer while X is still in the
// cores' caches, where it ran after the block's other layers. Only past a
// branch of kBranchLayers or more: then the branch's last layer takes the
// Add and reads the projection's output from further back, which cost
// ResNet-18's blocks (two layers) more than their projections gained.
// Moves whose ranges would overlap are left out. Returns each moved
// layer's new place and the place of its reader after the move.
constexpr size_t kBranchLayers = 3;
std::vector<Graph::MovedLayer> moveProjections(graph::LayerManager::LayerOrder& order) {
    std::unordered_map<const Blob*, size_t> writer;
    for (size_t i = 0; i < order.size(); ++i)
        for (const auto& output : order[i]->getOutputs())
            if (output)
                writer.emplace(output.get(), i);
    const auto reads = [](const LayerBase& layer, const Blob* blob) {
        for (const auto& input : layer.getInputs())
            if (input.get() == blob)
                return true;
        return false;
    };
    std::vector<Graph::MovedLayer> moves;
    size_t from = 0;
    for (size_t h = 0; h + 1 < order.size(); ++h) {
        const LayerBase& layer = *order[h];
        if (layer.getLayerType() != ConvolutionLayer::LAYER_TYPE || layer.getOutputs().size() != 1 ||
            !layer.getOutputs()[0])
            continue;
        const Blob* computed = nullptr;
        size_t p = 0, count = 0;
        for (const auto& input : layer.getAvailableInputs()) {
            auto found = writer.find(input.get());
            if (found == writer.end() || found->second >= h)
                continue;
            computed = input.get();
            p = found->second;
            ++count;
        }
        if (count != 1 || p < from || p + kBranchLayers >= h || !reads(*order[p + 1], computed))
            continue;
        const Blob* output = layer.getOutputs()[0].get();
        bool alone = reads(*order[h + 1], output);
        for (size_t j = h + 2; alone && j < order.size(); ++j)
            alone = !reads(*order[j], output);
        if (!alone)
            continue;
        moves.push_back({p + 1, h + 1});
        from = h + 1;
    }
    for (const Graph::MovedLayer& move : moves) {
        std::shared_ptr<LayerBase> layer = order[move.until - 1];
        order.erase(order.begin() + std::ptrdiff_t(move.until - 1));
        order.insert(order.begin() + std::ptrdiff_t(move.at), std::move(layer));
    }
    return moves;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

// ---------------------------------------------------------- infer helper

class Graph::GraphInferHelper {
public:
    GraphInferHelper(std::shared_ptr<TovraInstance> instance, graph::LayerManager& layerManager,
                     const graph::BlobManager& blobManager, ConstantComputer& constantComputer,
                     std::shared_ptr<const GraphParameter> parameter, graph::LayerManager::LayerOrder& targets)
        : instance(instance),
          accelerator(Util::DnnUtil::getDnn(instance)),
          targets(targets),
          layerManager(layerManager),
          blobManager(blobManager),
          constantComputer(constantComputer),
          parameter(std::move(parameter)) {}
    virtual ~GraphInferHelper() = default;

    void update_input_status_for_subgraph() {
        if (!parameter->isSubgraph)
            return;
        LayerSet unfold;
        auto collect = [&](const std::shared_ptr<Blob>& blob) {
            if (!blob || blob->isConstant())
                return;
            for (const auto& layer : constantComputer.getConstantLayerSet())
                for (const auto& input : layer->getInputs())
                    if (input.get() == blob.get())
                        unfold.insert(layer);
        };
        for (const auto& input : blobManager.getInputs())
            collect(input);
        for (const auto& external : blobManager.externals)
            collect(external.second);
        for (const auto& layer : unfold)
            constantComputer.unsetConstantLayer(layer);
    }

    void sort_execution_order(int count) {
        if (count == 1 && accelerator)
            layerManager.sort(blobManager.getOutputs(), true, parameter->inPlace);
    }

    // The interop input is fed again by this run, so it never counts as unchanged.
    void setup_unchanged_input_as_constant(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex) {
        const auto& inputs = blobManager.getInputs();
        for (unsigned i = 0; i < inputs.size(); ++i) {
            const std::shared_ptr<Blob>& input = inputs[i];
            if (!input || !input->isUpdated() || input->isConstant() || (desc && i == inputIndex))
                continue;
            input->setConstantMode();
            constantComputer.requestConstantCompute();
            std::deque<std::shared_ptr<Blob>> queue{input};
            std::set<Blob*> visited;
            while (!queue.empty()) {
                std::shared_ptr<Blob> blob = queue.front();
                queue.pop_front();
                if (!visited.insert(blob.get()).second)
                    continue;
                for (const std::string& consumer : AttorneyToBlobForGraph::getLayerInfo(*blob).consumers) {
                    const std::shared_ptr<LayerBase>& layer = layerManager.get(consumer);
                    layer->resetTemporaryData();
                    for (const auto& output : layer->getOutputs())
                        if (output)
                            queue.push_back(output);
                }
            }
        }
    }

    void set_interop_input(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex) {
        if (!desc)
            return;
        DnnMemory& memory = blobManager.getInput(inputIndex)->toDnnMemory();
        if (!accelerator)
            throw Util::Exceptions::TovraDnnError("Dnn Accelerator Unavailable.");
        accelerator->loadMemory(memory.memory, desc);
    }

    void check_input(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex) {
        const auto& inputs = blobManager.getInputs();
        for (unsigned i = 0; i < inputs.size(); ++i) {
            const std::shared_ptr<Blob>& input = inputs[i];
            if (!input)
                continue;
            if (input->isSequence()) {
                for (const auto& element : input->getSequence())
                    if (!AttorneyToBlobForGraph::hasAnyView(*element) && !element->getShape().isEmpty())
                        throw TovraInvalidState("Input is not set.");
            } else if (!AttorneyToBlobForGraph::hasAnyView(*input) && !input->getShape().isEmpty()) {
                if (!desc || i != inputIndex)
                    throw TovraInvalidState("Input is not set.");
            }
            input->commit();
        }
    }

    void setup_target_list() { layerManager.getTargetList(constantComputer.getConstantLayerSet(), targets); }

    void mark_input_blobs_dnn_to_cpu(const std::shared_ptr<LayerBase>& layer) {
        ConstantComputer::markInputsDnnToCpu(blobManager, *layer);
    }

    void check_output() {
        const std::shared_ptr<Blob>& output = blobManager.getOutput(0);
        if (!output->isUpdated())
            throw TovraInvalidState("Unexpected output blob.");
        if (output->shapeIsUnsettled())
            throw TovraUnsettledShape("Unsettled output shape.");
        if (output->isSequence())
            for (const auto& shape : output->getSequenceElementShapes())
                if (shape.isUnsettled())
                    throw TovraUnsettledShape("Unsettled output shape.");
    }

    std::shared_ptr<TovraInstance> instance;
    std::shared_ptr<dnn::DnnAcceleratorModule> accelerator;
    graph::LayerManager::LayerOrder& targets;
    graph::LayerManager& layerManager;
    const graph::BlobManager& blobManager;
    ConstantComputer& constantComputer;
    std::shared_ptr<const GraphParameter> parameter;
};

// ----------------------------------------------------------------- graph

Graph::Graph(std::weak_ptr<TovraInstance> inst, graph::BlobManager::BlobMap&& blobs, std::vector<std::string>&& names,
             graph::LayerManager&& layers, std::vector<std::shared_ptr<Blob>>&& inputs,
             std::vector<std::shared_ptr<Blob>>&& outputs, graph::BlobManager::BlobMap&& externals,
             std::shared_ptr<GraphParameter> param, unsigned modelFormat, int opsetVersion)
    : modelFormat(modelFormat),
      opsetVersion(opsetVersion),
      blobManager(std::move(blobs), std::move(names), std::move(inputs), std::move(outputs), std::move(externals)),
      layerManager(layers),
      instance(std::move(inst)),
      parameter(std::move(param)),
      constantComputer(&layerManager, &blobManager, parameter) {
    if (parameter->releaseIntermediateBlobs || parameter->reuseIntermediateBuffers || parameter->inPlace)
        blobOptimizer = std::make_shared<graph::BlobOptimizer>(instance.lock(), parameter, blobManager, layerManager);
    layerManager.sort(blobManager.getOutputs(), false, parameter->inPlace);
}

Graph::~Graph() = default;

bool Graph::isIntermediate(const Blob& blob) const {
    const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(blob);
    return !blob.isConstant() && !info.isInput && !info.isInitializer;
}

void Graph::infer() {
    updateShape(false);
    inferCore(nullptr, 0);
}

void Graph::inferWithGraphicsInterop(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex) {
    // Before the run turns the other updated inputs constant: a refused
    // position must leave them as they are.
    const std::shared_ptr<Blob>& input = blobManager.getInput(inputIndex);
    if (input && input->isSequence())
        throw TovraInternalLogicError("Specified blob is sequence.");
    updateShape(false);
    inferCore(desc, inputIndex);
}

void Graph::inferCore(TOVRAGraphicsInteropDesc* desc, unsigned inputIndex) {
    GraphInferHelper helper(instance.lock(), layerManager, blobManager, constantComputer, parameter, runOrder);
    helper.update_input_status_for_subgraph();
    helper.sort_execution_order(inferCount);
    helper.setup_unchanged_input_as_constant(desc, inputIndex);
    resetUpdateOfNonConstantBlob();
    const bool constantsChanged = constantComputer.doConstantCompute();
    if (constantsChanged && blobOptimizer)
        blobOptimizer->resetReuseMap(true);
    const bool topLevel = helper.accelerator && !parameter->isSubgraph;
    if (topLevel)
        helper.accelerator->onBeginInfer();
    helper.set_interop_input(desc, inputIndex);
    helper.check_input(desc, inputIndex);
    const bool listed = runOrderListed && listedEdits == layerManager.edits &&
                        listedConstantChanges == constantComputer.getConstantLayerChanges() &&
                        listedLayerCount == layerManager.size();
    if (!listed) {
        runOrderListed = false;
        helper.setup_target_list();
        // Kept buffers only: a plan that shares or releases them follows the listed order.
        movedLayers.clear();
        if (!blobOptimizer && !helper.accelerator)
            movedLayers = moveProjections(helper.targets);
        listedEdits = layerManager.edits;
        listedConstantChanges = constantComputer.getConstantLayerChanges();
        listedLayerCount = layerManager.size();
        runOrderListed = true;
    }
    if (inferCount == 1 && blobOptimizer)
        blobOptimizer->resetReuseMap(false);
    // Once the first run settled every shape, where each blob keeps its own
    // storage on the CPU.
    if (constantsChanged)
        concatPlacement.forget();
    if (inferCount >= 1 && !blobOptimizer && !helper.accelerator && !parameter->isSubgraph &&
        !concatPlacement.isPlaced())
        concatPlacement.place(helper.targets, blobManager);
    if (profiler)
        profiler->startInference();
    if (blobOptimizer) {
        // A plan recorded once shapes are settled places the Concats' inputs
        // in their output's buffer. On several threads a join whose inputs
        // lie in a later one (DenseNet's growing joins, each read by a
        // BatchNormalization) still copies: the norm then writes over the
        // copy its threads just made.
        const auto findJoins = [&] {
            std::shared_ptr<Util::ThreadPool> pool = helper.instance ? helper.instance->getThreadPool().lock() : nullptr;
            return graph::ConcatPlacement::find(helper.targets, blobManager, !pool || pool->getThreadNum() == 1);
        };
        const bool joins = inferCount >= 1 && !helper.accelerator && !parameter->isSubgraph;
        blobOptimizer->startInference(graph::LayerChain::isEnabled(),
                                      joins ? std::function<graph::ConcatPlacement::Places()>(findJoins) : nullptr);
    }
    std::optional<blob::CpuBlockRecycler::Scope> recycling;
    if (blobOptimizer && blobOptimizer->getBlockRecycler())
        recycling.emplace(blobOptimizer->getBlockRecycler());
    // The records of the layers to run in their order.
    const graph::LayerManager::LayerOrder& targets = helper.targets;
    std::vector<graph::LayerInfo*>& records = runRecords;
    bool recorded = !records.empty() && recordedEdits == layerManager.edits && recordedLayers.size() == targets.size();
    for (size_t i = 0; recorded && i < targets.size(); ++i)
        recorded = recordedLayers[i] == targets[i].get();
    if (!recorded) {
        records.clear();
        recordedLayers.clear();
        for (const auto& layer : targets) {
            records.push_back(layerManager.getLayerInfo(layer->getName()).get());
            recordedLayers.push_back(layer.get());
        }
        recordedEdits = layerManager.edits;
        keptHeld.assign(records.size(), LayerBase::HeldWeights());
    }
    for (graph::LayerInfo* record : records)
        record->computed = false;
    // The next layer to run, also the index of its record.
    size_t next = 0;
    using Clock = std::chrono::system_clock;
    auto nanos = [](Clock::time_point start, Clock::time_point stop) {
        return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
    };
    const bool chaining = graph::LayerChain::isEnabled();
    // While a layer runs, threads of the pool that wait fetch the weights of
    // the next layer within kFetchLook that held at least kFetchMin bytes
    // after its last compute: weights read from memory each inference then
    // come from the caches. None where that layer gains nothing from it.
    constexpr size_t kFetchLook = 3;
    constexpr uint64_t kFetchMin = uint64_t(1) << 18;
    const std::shared_ptr<TovraInstance> owner = parameter->isSubgraph ? nullptr : instance.lock();
    std::shared_ptr<Util::ThreadPool> fetchPool = owner ? owner->getThreadPool().lock() : nullptr;
    if (fetchPool && fetchPool->getThreadNum() == 1)
        fetchPool.reset();
    // Weights that stay in the last-level cache from one inference to the
    // next gain nothing from the fetch, which only fills the waiting threads'
    // L2 with lines other threads read: it runs where the held weights take
    // more than 3/4 of the cache the system reports or more than
    // kFetchKeptMax (a Zen 5 core complex shares 32 MiB; the system reports
    // the socket's 384). 8 threads, in the network, one process
    // with and without the fetch inference by inference, medians, us,
    // AVX-512 / AVX2: RegNetX-400MF (20.4 MiB held) -10, -40, -17.5 / -14,
    // -12, -10.5; MobileNetV2 (8.5) -15, -9 / -17, -11; EfficientNet-B0
    // (15) -15, -48, -41 / -31, -9, -38; DeepLabV3-MobileNetV3 (20.3) -10,
    // -24 / +9, -23. DenseNet-121 (35 MiB) lost without it (+92, +161 /
    // +19, +32), as did ResNet-18 (72 MiB, +95 / +17).
    constexpr uint64_t kFetchKeptMax = uint64_t(24) << 20;
    bool fetchWeights = fetchPool != nullptr;
    if (fetchWeights) {
        uint64_t held = 0;
        for (const LayerBase::HeldWeights& h : keptHeld)
            held += h.bytes;
        const long l3 = Util::CPUInfo::getInstance().l3CacheSize;
        fetchWeights = held > std::min(kFetchKeptMax, uint64_t(std::max(l3, 0L)) / 4 * 3);
    }
    // The span goes with the run, also where a layer fails.
    struct FetchStop {
        Util::ThreadPool* pool;
        ~FetchStop() {
            if (pool) {
                pool->fetchWhileIdle(nullptr, 0);
                Util::ThreadPool::onNextWait(nullptr, nullptr);
            }
        }
    } fetchStop{fetchPool.get()};
    SetUpAhead ahead{&targets, &keptChains, &records, 0};
    const auto fetchAhead = [&](size_t from) {
        for (size_t j = from; j < targets.size() && j < from + kFetchLook; ++j) {
            const LayerBase::HeldWeights& held = keptHeld[j];
            if (held.bytes >= kFetchMin)
                return fetchPool->fetchWhileIdle(held.noFetch ? nullptr : held.data, size_t(held.bytes));
        }
        fetchPool->fetchWhileIdle(nullptr, 0);
    };
    // The preparation a chain made of the next layer without taking it: that
    // layer's own work, counted into its entry.
    int64_t carried = 0;
    // A moved layer that failed: its error leaves at its place in the list,
    // after the layers before that place ran, none of which reads its output.
    std::vector<std::pair<size_t, std::exception_ptr>> failedEarly;
    const auto raiseFailedEarly = [&] {
        for (const auto& failed : failedEarly)
            if (failed.first <= next)
                std::rethrow_exception(failed.second);
    };
    size_t moved = 0;
    while (next < targets.size()) {
        raiseFailedEarly();
        // No chain takes a layer past a failed one's place.
        size_t stop = targets.size();
        for (const auto& failed : failedEarly)
            stop = std::min(stop, failed.first);
        const std::shared_ptr<LayerBase>& layer = targets[next];
        // The producer's record; the members' follow it.
        const size_t record = next++;
        while (moved < movedLayers.size() && movedLayers[moved].at < record)
            ++moved;
        const bool early = moved < movedLayers.size() && movedLayers[moved].at == record;
        try {
            // Pre-compute steps of one layer: accelerator data made readable on
            // the CPU (without a module no blob holds any), the in-place choice.
            auto preCompute = [&](const std::shared_ptr<LayerBase>& l) {
                if (!l->isDnnMode() && helper.accelerator)
                    helper.mark_input_blobs_dnn_to_cpu(l);
                if (blobOptimizer)
                    blobOptimizer->preLayerCompute(l);
            };
            graph::LayerChain* chain = nullptr;
            std::vector<int64_t>& memberTimes = keptMemberTimes;
            memberTimes.clear();
            // A chain prepares its producer when it starts: counted in the producer's entry.
            int64_t prepared = carried;
            carried = 0;
            tagged(layer, [&] {
                preCompute(layer);
                if (!chaining || next == stop || !layer->isChainProducer())
                    return;
                if (keptChains.size() < records.size())
                    keptChains.resize(records.size());
                std::unique_ptr<graph::LayerChain>& kept = keptChains[record];
                if (kept)
                    kept->reset(layer);
                else
                    kept = std::make_unique<graph::LayerChain>(layer);
                chain = kept.get();
                if (!chain->reads(*targets[next])) {
                    chain = nullptr;
                    return;
                }
                const Clock::time_point begin = profiler ? Clock::now() : Clock::time_point();
                const bool started = chain->start();
                if (profiler)
                    prepared += nanos(begin, Clock::now());
                if (!started)
                    chain = nullptr;
            });
            // Members join while the next layer reads the chain and has a
            // per-tile form; each one's own time is its preparation.
            while (chain && next < stop && chain->reads(*targets[next])) {
                const std::shared_ptr<LayerBase>& member = targets[next];
                const bool joined = tagged(member, [&] {
                    const Clock::time_point begin = profiler ? Clock::now() : Clock::time_point();
                    if (!member->isDnnMode() && helper.accelerator)
                        helper.mark_input_blobs_dnn_to_cpu(member);
                    if (blobOptimizer)
                        blobOptimizer->keepOutputsApart(*member);
                    const bool taken = chain->extend(member);
                    if (profiler) {
                        const int64_t spent = nanos(begin, Clock::now());
                        if (taken)
                            memberTimes.push_back(spent / 1000);
                        else
                            carried = spent;
                    }
                    return taken;
                });
                if (!joined)
                    break;
                ++next;
            }
            // A member output that only later members read: with the buffer plan
            // applied and intermediates released after their last reader it is
            // never written (nobody can read it after the run); otherwise it is
            // kept, and no layer reads it soon.
            // The producer's output likewise, kept and streamed.
            if (chain && !chain->members().empty()) {
                const bool released =
                    blobOptimizer && blobOptimizer->isApplied() && parameter->releaseIntermediateBlobs;
                const auto& joined = chain->members();
                // Whether members from `from` on are the only readers of output:
                // its readers are the layers that take it as an input, so it is
                // when as many of those members read it as it has readers (the
                // readers' names lie out of the caches by then).
                const auto inside = [&](const Blob& output, size_t from) {
                    size_t readers = 0;
                    for (size_t j = from; j < joined.size(); ++j) {
                        bool reads = false;
                        for (const auto& input : joined[j]->getInputs())
                            reads = reads || input.get() == &output;
                        readers += reads ? 1 : 0;
                    }
                    bool only = readers > 0 && readers == AttorneyToBlobForGraph::getLayerInfo(output).consumers.size();
                    for (const auto& graphOutput : blobManager.getOutputs())
                        only = only && graphOutput.get() != &output;
                    return only;
                };
                for (size_t k = 0; k < joined.size(); ++k) {
                    if (!inside(*joined[k]->getOutputs()[0], k + 1))
                        continue;
                    if (released)
                        chain->skipWrites(k);
                    else
                        chain->streamWrites(k);
                }
                if (!released && inside(*layer->getOutputs()[0], 0))
                    chain->streamProducerWrites();
            }
            // Where nobody reads the producer's output after the chain, the last
            // member writes over it instead of into storage of its own.
            if (chain && blobOptimizer && chain->canWriteOver())
                tagged(layer, [&] { blobOptimizer->writeOver(*layer, chain->members()); });
            const std::vector<std::shared_ptr<LayerBase>> noMembers;
            const auto& members = chain ? chain->members() : noMembers;
            if (fetchPool) {
                if (fetchWeights)
                    fetchAhead(next);
                ahead.from = next;
                Util::ThreadPool::onNextWait(&fetchSetUpAhead, &ahead);
            }
            tagged(layer, [&] {
                const Clock::time_point start = profiler ? Clock::now() : Clock::time_point();
                // A chain that started prepared its producer, also where no member joined.
                const bool ran = !chain            ? layer->compute()
                                 : members.empty() ? layer->computePrepared()
                                                   : chain->run(instance);
                if (fetchPool)
                    Util::ThreadPool::onNextWait(nullptr, nullptr);
                if (profiler) {
                    profiler->addLayerTime(layer->getName(), layer->getLayerType(),
                                           (prepared + nanos(start, Clock::now())) / 1000);
                    for (size_t k = 0; k < members.size(); ++k)
                        profiler->addLayerTime(members[k]->getName(), members[k]->getLayerType(), memberTimes[k]);
                }
                if (!ran)
                    throw TovraInvalidState(("Execute layer failed. layer:" + layer->getName()).c_str());
                for (size_t k = 0; k <= members.size(); ++k)
                    records[record + k]->computed = true;
                if (fetchPool)
                    keptHeld[record] = layer->heldWeights();
                if (blobOptimizer && members.empty())
                    blobOptimizer->postLayerCompute(layer);
            });
            if (!blobOptimizer || members.empty())
                continue;
            // Every blob of the chain was live while it ran: outputs are all
            // recorded before any input is released.
            tagged(layer, [&] { blobOptimizer->recordOutputs(*layer); });
            for (const auto& member : members)
                tagged(member, [&] { blobOptimizer->recordOutputs(*member); });
            tagged(layer, [&] { blobOptimizer->releaseInputs(layer); });
            for (auto member : members)
                tagged(member, [&] { blobOptimizer->releaseInputs(member); });
        } catch (...) {
            if (early) {
                failedEarly.emplace_back(movedLayers[moved].until, std::current_exception());
                continue;
            }
            // A moved layer that ran before this one in the run but follows
            // it in the list has not run as far as the list goes.
            for (const Graph::MovedLayer& m : movedLayers)
                if (m.at < record && record < m.until && records[m.at]->computed) {
                    records[m.at]->computed = false;
                    for (const auto& output : targets[m.at]->getOutputs())
                        if (output)
                            output->resetUpdate();
                }
            throw;
        }
    }
    raiseFailedEarly();
    if (blobOptimizer)
        blobOptimizer->finishInference();
    if (topLevel)
        helper.accelerator->onEndInfer();
    if (profiler)
        profiler->endInference();
    helper.check_output();
    ++inferCount;
}

void Graph::checkExternalBlobShape() {
    if (shapeDirty)
        return;
    // Read in place: this runs on every inference.
    const graph::BlobManager::BlobMap& externals = blobManager.externals;
    if (externals.size() != externalShapes.size()) {
        shapeDirty = true;
        return;
    }
    for (const auto& stored : externalShapes) {
        auto found = externals.find(stored.first);
        if (found == externals.end()) {
            shapeDirty = true;
            return;
        }
        const Blob& blob = *found->second;
        if (blob.isSequence()) {
            if (blob.shapeIsUnsettled() || blob.getSequenceElementShapes() != stored.second)
                shapeDirty = true;
        } else if (stored.second.empty() || blob.getShape() != stored.second.front()) {
            shapeDirty = true;
        }
        if (shapeDirty)
            return;
    }
}

void Graph::updateShape(bool force) {
    checkExternalBlobShape();
    if (!force && !shapeDirty)
        return;
    if (shapeDirty) {
        constantComputer.unsetConstantForShapeLayer();
        for (const auto& layer : layerManager)
            if (!constantComputer.isConstantLayer(layer))
                layer->resetTemporaryData();
    }
    for (const auto& entry : blobManager)
        if (isIntermediate(*entry.second))
            entry.second->resetShape();
    std::list<std::shared_ptr<LayerBase>> work;
    for (const auto& layer : layerManager)
        if (!constantComputer.isPersistentLayer(layer) && (shapeDirty || !constantComputer.isConstantLayer(layer)))
            work.push_back(layer);
    for (const auto& layer : layerManager)
        layer->resetDnnMode();
    bool removed = true;
    while (removed) {
        removed = false;
        for (auto it = work.begin(); it != work.end();) {
            const std::shared_ptr<LayerBase> layer = *it;
            bool done = tagged(layer, [&] {
                if (!layer->prepare()) {
                    for (const auto& output : layer->getOutputs())
                        if (output && output->isConstant() && (output->shapeIsUnsettled() || !output->hasData()))
                            constantComputer.requestConstantCompute();
                    return false;
                }
                if (shapeDirty && layer->isUsingShapeOnly())
                    constantComputer.requestConstantCompute();
                return true;
            });
            if (done) {
                it = work.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    shapeDirty = false;
    concatPlacement.forget();
    if (blobOptimizer)
        blobOptimizer->resetReuseMap(false);
    for (const auto& layer : work)
        layer->prepare();
    work.clear();
    externalShapes.clear();
    for (const auto& external : blobManager.externals) {
        const Blob& blob = *external.second;
        if (blob.isSequence())
            externalShapes[external.first] =
                blob.shapeIsUnsettled() ? std::vector<Shape>{} : blob.getSequenceElementShapes();
        else
            externalShapes[external.first] = {blob.getShape()};
    }
    constantComputer.doConstantCompute();
}

void Graph::validate() {
    for (const auto& layer : layerManager)
        if (!constantComputer.isConstantOrPersistentLayer(layer))
            layer->prepare();
}

void Graph::constantCompute() {
    if (constantComputer.doConstantCompute() && blobOptimizer)
        blobOptimizer->resetReuseMap(true);
}

namespace {
// Freed blocks among the heap's others stay resident until given back.
void giveBackFreePages() {
#ifdef _WIN32
    platform::windows::trimHeap();
#else
    malloc_trim(0);
#endif
}
}  // namespace

void Graph::prepareConstantWeights() {
    // Largest constant inputs first: a layer holds its weights twice while it
    // packs them, so the last and highest moment of the build holds a small
    // second copy.
    std::vector<std::pair<uint64_t, std::shared_ptr<LayerBase>>> order;
    for (const auto& layer : layerManager) {
        if (constantComputer.isConstantOrPersistentLayer(layer) || layer->isDnnMode())
            continue;
        uint64_t weights = 0;
        for (const auto& input : layer->getInputs())
            if (input && input->isConstant() && !input->isSequence() && !input->getShape().isUnsettled())
                weights += input->getShape().len();
        order.emplace_back(weights, layer);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // A layer's converted copy and packing scratch go back to the system
    // before the next layer packs, so the peak is one layer's, whatever the
    // allocator's thresholds made of them.
    const bool trim = !parameter->isSubgraph;
    for (const auto& [weights, layer] : order) {
        try {
            layer->prepareConstantWeights();
        } catch (const std::exception&) {
            // Left to the first inference, which reports it.
            layer->resetTemporaryData();
        }
        if (trim && weights != 0)
            giveBackFreePages();
    }
    if (trim)
        giveBackFreePages();
}

void Graph::resetUpdateOfNonConstantBlob() {
    // The blobs that are neither inputs nor initializers are listed once, not
    // looked for in the whole registry on every inference.
    if (resettableStale) {
        resettable.clear();
        for (const auto& entry : blobManager) {
            const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(*entry.second);
            if (!info.isInput && !info.isInitializer)
                resettable.push_back(entry.second);
        }
        resettableStale = false;
    }
    for (const auto& blob : resettable)
        if (!blob->isConstant())
            blob->resetUpdate();
}

void Graph::onBlobsChanged() { resettableStale = true; }

void Graph::setLayerInferTimeProfilingEnable(bool enable) {
    profiler = enable ? std::make_shared<Profiler>() : nullptr;
}

void Graph::updateForceCpuLayer(const std::string& prefix) {
    for (const auto& layer : layerManager)
        if (!constantComputer.isConstantLayer(layer) && startsWith(layer->getName(), prefix))
            layer->setAlwaysCpuMode(true);
}

std::list<std::shared_ptr<Blob>> Graph::getDependBlobs(std::shared_ptr<Blob> blob) {
    std::set<std::string> names{blob->getName()};
    graph::LayerManager::LayerList targets = layerManager.getTargetList(constantComputer.getConstantLayerSet());
    bool removed = true;
    while (removed) {
        removed = false;
        for (auto it = targets.begin(); it != targets.end();) {
            const std::shared_ptr<LayerBase> layer = *it;
            bool hit = tagged(layer, [&] {
                for (const auto& output : layer->getOutputs())
                    if (output && names.count(output->getName())) {
                        for (const auto& input : layer->getInputs())
                            if (input)
                                names.insert(input->getName());
                        return true;
                    }
                return false;
            });
            if (hit) {
                it = targets.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    names.erase(blob->getName());
    std::list<std::shared_ptr<Blob>> result;
    for (const std::string& name : names) {
        if (blobManager.has(name))
            result.push_back(blobManager.get(name));
        else if (blobManager.hasExternal(name))
            result.push_back(blobManager.getExternal(name));
        else
            throw TovraInternalLogicError("Found unmanaged blob (name=" + name + ") at Graph::getDependBlobs().");
    }
    return result;
}

std::vector<std::shared_ptr<const Blob>> Graph::collectInputsWithSubGraph() const {
    std::vector<std::shared_ptr<const Blob>> result;
    for (const auto& layer : layerManager) {
        for (const auto& input : layer->getAvailableInputs())
            if (!layerManager.findByOutputBlob(input->getName()))
                result.push_back(input);
        for (const auto& sub : layer->getSubInputs())
            result.push_back(sub);
    }
    return result;
}

void Graph::validateIsAllDnn() {
    for (const auto& layer : layerManager)
        if (!constantComputer.isConstantLayer(layer) && !layer->isDnnMode())
            throw TovraUnsupportDnnLayer(layer->getLayerType(), "Unsupported layer.");
}

void Graph::test_setAlwaysCpuModeAllLayer() {
    for (const auto& layer : layerManager)
        layer->setAlwaysCpuMode(false);
}

void Graph::test_resetDnnModeAllLayer() {
    for (const auto& layer : layerManager)
        layer->resetDnnMode();
}

// ---------------------------------------------------- inputs and outputs

void Graph::setInput(unsigned index, const Tensor& tensor) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (tensor.shape.isEmpty() && input->getShape().isEmpty()) {
        input->setEmpty(input->getShape());
        return;
    }
    if (tensor.shape != input->getShape())
        throw TovraInvalidArgment("Unexpected tensor shape.");
    constantComputer.unsetConstantBlob(input);
    input->resetUpdate();
    input->setTensor(tensor);
}

void Graph::setInput(unsigned index, std::shared_ptr<const Blob> source) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (source->getShape().isEmpty() && input->getShape().isEmpty()) {
        input->setEmpty(input->getShape());
        return;
    }
    if (source->getShape() != input->getShape())
        throw TovraInvalidArgment("Unexpected tensor shape.");
    constantComputer.unsetConstantBlob(input);
    input->resetUpdate();
    std::shared_ptr<TovraInstance> mine = instance.lock();
    std::shared_ptr<TovraInstance> theirs = AttorneyToBlobForGraph::getInst(*source).lock();
    if (mine && theirs && mine->isDnnAcceleratorEnable() && source->primaryViewIsDnn() &&
        mine->getDnnAccelerator().lock() == theirs->getDnnAccelerator().lock()) {
        std::shared_ptr<dnn::DnnAcceleratorModule> module = mine->getDnnAccelerator().lock();
        DnnMemory& destination = input->toDnnMemory();
        module->copyMemory(destination.memory, source->toDnnMemory().memory);
        return;
    }
    input->setTensor(source->toTensor());
}

void Graph::setInput(unsigned index, const void* data, unsigned bytes) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    constantComputer.unsetConstantBlob(input);
    input->resetUpdate();
    Tensor& tensor = input->toTensor();
    unsigned size = tensor.shape.len() * 4;
    const int64_t copied = std::min(bytes, size);
    if (copied == 0)
        return;
    // An image is copied on every inference: over the pool in ranges of
    // whole 64-byte lines, one thread alone moving it at its own bandwidth.
    char* to = reinterpret_cast<char*>(tensor.data.get());
    const char* from = static_cast<const char*>(data);
    const std::shared_ptr<TovraInstance> owner = instance.lock();
    const std::shared_ptr<Util::ThreadPool> pool = owner ? owner->getThreadPool().lock() : nullptr;
    constexpr int64_t kLine = 64;
    simd::run_shared(pool.get(), (copied + kLine - 1) / kLine, simd::kShareCopyElements * 4 / kLine, 1,
                     [&](int first, int last) {
                         const int64_t begin = first * kLine, end = std::min<int64_t>(last * kLine, copied);
                         std::memcpy(to + begin, from + begin, size_t(end - begin));
                     });
}

float* Graph::getInputBuffer(unsigned index, unsigned* bytes) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    constantComputer.unsetConstantBlob(input);
    input->resetUpdate();
    Tensor& tensor = input->toTensor();
    if (bytes)
        *bytes = tensor.shape.len() * 4;
    return tensor.data.get();
}

void Graph::setInputSequence(unsigned index, const std::shared_ptr<const Blob>& source) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (input->getSequenceElementShapes() != source->getSequenceElementShapes())
        throw TovraInvalidArgment("Unexpected sequence shape.");
    constantComputer.unsetConstantBlob(input);
    input->resetUpdate();
    input->setSequence(source->getSequenceElementShapes());
    for (const auto& element : source->getSequence())
        input->pushBlobIntoSequence(element);
}

void Graph::setInputShape(unsigned index, const Shape& shape) {
    if (!shape.isScalar() && shape.getDim() == 0)
        throw TovraInvalidArgment("shape argument is invalid.");
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (!input->shapeIsUnsettled() && input->getShape() == shape)
        return;
    shapeDirty = true;
    constantComputer.unsetConstantBlob(input);
    input->setShape(shape);
}

void Graph::setInputShape(unsigned index, const std::vector<Shape>& shapes) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (!input->shapeIsUnsettled() && input->getSequenceElementShapes() == shapes)
        return;
    shapeDirty = true;
    constantComputer.unsetConstantBlob(input);
    input->setSequence(shapes);
}

void Graph::setInputDatatype(unsigned index, Util::Protobufmodel::OnnxTensorDataType type) {
    const std::shared_ptr<Blob>& input = blobManager.getInput(index);
    if (input->getDatatype() == type)
        return;
    shapeDirty = true;
    constantComputer.unsetConstantBlob(input);
    input->setDatatype(type);
}

Graph::Shape Graph::getInputShape(unsigned index) const { return blobManager.getInput(index)->getShape(); }

const std::vector<Graph::Shape>& Graph::getInputSequenceShape(unsigned index) const {
    return blobManager.getInput(index)->getSequenceElementShapes();
}

const char* Graph::getInputName(unsigned index) const { return blobManager.getInput(index)->getName().c_str(); }

bool Graph::inputIsSequence(unsigned index) const { return blobManager.getInput(index)->isSequence(); }

Graph::Shape Graph::getOutputShape(unsigned index) {
    updateShape(false);
    const std::shared_ptr<Blob>& output = blobManager.getOutput(index);
    if (output->shapeIsUnsettled())
        throw TovraUnsettledShape("Unsettled output shape.");
    return output->getShape();
}

const std::vector<Graph::Shape>& Graph::getOutputSequenceShape(unsigned index) {
    updateShape(false);
    const std::shared_ptr<Blob>& output = blobManager.getOutput(index);
    if (output->shapeIsUnsettled())
        throw TovraUnsettledShape("Unsettled output shape.");
    return output->getSequenceElementShapes();
}

Util::Protobufmodel::OnnxTensorDataType Graph::getOutputDatatype(unsigned index) const {
    const std::shared_ptr<Blob>& output = blobManager.getOutput(index);
    if (output->shapeIsUnsettled())
        throw TovraUnsettledShape("Unsettled output shape.");
    return output->getDatatype();
}

bool Graph::outputShapeIsUnsettled(unsigned index) const { return blobManager.getOutput(index)->shapeIsUnsettled(); }

bool Graph::outputIsSequence(unsigned index) const { return blobManager.getOutput(index)->isSequence(); }

const char* Graph::getOutputName() const { return blobManager.getOutput(0)->getName().c_str(); }

const float* Graph::getOutputBuffer(unsigned index, unsigned* bytes) const {
    const Blob& output = *blobManager.getOutput(index);
    const Tensor& tensor = output.toTensor();
    if (bytes)
        *bytes = tensor.shape.len() * 4;
    return tensor.data.get();
}

unsigned Graph::getBlobIndexByInputIndex(unsigned i) const {
    return blobManager.findBlobIndexByName(blobManager.getInput(i)->getName());
}

unsigned Graph::getBlobIndexByOutputIndex(unsigned i) const {
    return blobManager.findBlobIndexByName(blobManager.getOutput(i)->getName());
}

unsigned Graph::getInputIndexByBlobIndex(unsigned blobIndex) const {
    return blobManager.getInputIndexByName(blobManager.get(blobIndex)->getName());
}

std::string Graph::findBlobNameByIndex(unsigned index) const {
    // Out of range and removed are both "not found" here.
    const std::string notFound = "Blob index not found: " + std::to_string(index);
    try {
        return blobManager.get(index)->getName();
    } catch (const TovraInvalidArgment&) {
        throw TovraNotFound(notFound.c_str());
    } catch (const TovraNotFound&) {
        throw TovraNotFound(notFound.c_str());
    }
}

Graph::Shape Graph::getBlobShape(unsigned index) {
    const std::shared_ptr<Blob> blob = blobManager.get(index);
    const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(*blob);
    if (!info.isInput && !info.isInitializer)
        updateShape(false);
    if (blob->shapeIsUnsettled())
        throw TovraUnsettledShape("Unsettled blob shape.");
    return blob->getShape();
}

void Graph::getBlobData(void* dst, unsigned bytes, unsigned index) const {
    const Blob& blob = *blobManager.get(index);
    if (blob.isRemoved())
        throw TovraDataRemoved("This blob is removed.");
    if (blob.isEmpty())
        return;
    blob.toTensor().dumpMem(static_cast<float*>(dst), bytes / 4);
}

}  // namespace core
}  // namespace tovra
