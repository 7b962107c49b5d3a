/*
 * Keeps a graph's layers in an order in which they can run, and finds or lists them. Sorting works
 * backwards: it starts from layers with an output blob that no layer reads and from layers without
 * outputs, puts a layer at the front of the result once its consumers are there, then queues its
 * producers. Lookups and target lists walk the same list, so their results follow its current
 * order. Sorting also needs an entry in layerInfos for each layer name it meets, because the
 * lookup throws on a missing one.
 */
#include "core/graph/layer_manager.h"

#include <algorithm>
#include <deque>
#include <map>

#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace graph {

LayerManager::LayerManager(LayerList layers, std::unordered_map<std::string, std::shared_ptr<LayerBase>> byName,
                           std::unordered_map<std::string, std::shared_ptr<LayerInfo>> layerInfos)
    : layers(std::move(layers)), byName(std::move(byName)), layerInfos(std::move(layerInfos)) {}

LayerManager::~LayerManager() = default;

// Scans in list order and returns the first match, or null if no layer makes the blob. Null output
// slots are skipped.
std::shared_ptr<LayerBase> LayerManager::findByOutputBlob(const std::string& name) const {
    for (const auto& layer : layers)
        for (const auto& output : layer->getOutputs())
            if (output && output->getName() == name)
                return layer;
    return nullptr;
}

namespace {
// Layers are excluded by pointer, not by name, and list order is kept. Clearing first matters for
// a reused vector, which still holds the previous listing.
template <class Targets>
void collectTargets(const LayerManager::LayerList& layers, const LayerManager::LayerSet& excluded, Targets& targets) {
    targets.clear();
    for (const auto& layer : layers)
        if (!excluded.count(layer))
            targets.push_back(layer);
}
}  // namespace

LayerManager::LayerList LayerManager::getTargetList(const LayerSet& excluded) const {
    LayerList targets;
    collectTargets(layers, excluded, targets);
    return targets;
}

void LayerManager::getTargetList(const LayerSet& excluded, LayerOrder& targets) const {
    collectTargets(layers, excluded, targets);
}

// The new list replaces the old one only at the end, so a throw leaves layers and edits unchanged.
// Example: A feeds B and C, which both feed D. D is placed first, then C; A is put off because B
// is not placed yet; then come B and A, giving A, B, C, D.
void LayerManager::sort(const std::vector<std::shared_ptr<Blob>>&, bool grouping, bool inPlace) {
    using LayerPtr = std::shared_ptr<LayerBase>;
    std::set<std::string> consumed;
    for (const auto& layer : layers)
        for (const auto& input : layer->getAvailableInputs())
            consumed.insert(input->getName());

    std::vector<std::shared_ptr<Blob>> startBlobs;
    std::set<std::string> startNames;
    for (const auto& layer : layers)
        for (const auto& output : layer->getOutputs())
            if (output && !consumed.count(output->getName()) && startNames.insert(output->getName()).second)
                startBlobs.push_back(output);

    std::set<std::string> reserved;
    std::unordered_map<std::string, LayerBase*> owners;
    // Reserves each blob in a layer's reuse map for that layer. Being placed earlier in this
    // backward walk makes the layer run after the blob's other readers. If two layers name the
    // same blob, the later one in the list owns it.
    if (inPlace) {
        for (const auto& layer : layers)
            for (const auto& pair : layer->getReuseComputeMap()) {
                reserved.insert(pair.first->getName());
                owners[pair.first->getName()] = layer.get();
            }
    }

    std::deque<LayerPtr> work;
    for (const auto& blob : startBlobs)
        if (LayerPtr producer = findByOutputBlob(blob->getName()))
            work.push_back(producer);
    // Layers without outputs (a Caffe Silence) end a path of their own, so
    // their producers are not left waiting for them.
    for (const auto& layer : layers) {
        bool anyOutput = false;
        for (const auto& output : layer->getOutputs())
            anyOutput = anyOutput || output != nullptr;
        if (!anyOutput)
            work.push_back(layer);
    }

    std::set<LayerPtr> visited;
    LayerList result;
    LayerBase* deferred = nullptr;
    // Consecutive turns without an emission; two full turns of the deque
    // without one mean the layers wait on each other in a cycle.
    size_t stalls = 0;
    auto releaseReservations = [&](const LayerPtr& layer) {
        for (const auto& input : layer->getAvailableInputs()) {
            reserved.erase(input->getName());
            owners.erase(input->getName());
        }
    };
    // The front of the deque is its last place to be served, so the others get a turn first. With
    // three layers waiting, the limit is 2 * 3 + 1 = 7, and the eighth put-off in a row throws.
    auto putOff = [&](const LayerPtr& layer) {
        work.push_front(layer);
        if (++stalls > 2 * work.size() + 1)
            throw Util::Exceptions::TovraLayerInitializeFailed(
                ("Cyclic layer connection found at layer " + layer->getName()).c_str());
    };
    while (!work.empty()) {
        LayerPtr x = work.back();
        work.pop_back();
        // A layer with two unread output blobs is queued twice at the start; the second copy is
        // dropped here.
        if (visited.count(x))
            continue;
        const std::shared_ptr<LayerInfo>& info = getLayerInfo(x->getName());
        bool ready = true;
        for (const auto& consumer : info->consumers)
            if (!visited.count(consumer))
                ready = false;
        if (!ready) {
            putOff(x);
            continue;
        }
        if (inPlace) {
            // This layer has come round again with nothing placed since, so waiting longer cannot
            // free its inputs. It drops the reservations on them and is placed, which breaks the
            // deadlock.
            if (x.get() == deferred) {
                releaseReservations(x);
            } else {
                bool anyReserved = false, allOwn = true;
                for (const auto& input : x->getAvailableInputs()) {
                    if (!reserved.count(input->getName()))
                        continue;
                    anyReserved = true;
                    if (owners[input->getName()] != x.get())
                        allOwn = false;
                }
                if (anyReserved && allOwn) {
                    releaseReservations(x);
                } else if (anyReserved) {
                    // Only the first layer blocked since the last placement is remembered; its
                    // return shows that the whole deque had a turn in vain.
                    if (!deferred)
                        deferred = x.get();
                    putOff(x);
                    continue;
                }
            }
        }
        result.push_front(x);
        visited.insert(x);
        deferred = nullptr;
        stalls = 0;

        auto queued = [&work](const LayerPtr& layer) {
            return std::find(work.begin(), work.end(), layer) != work.end();
        };
        std::vector<LayerPtr> same, other;
        for (const auto& weak : info->producers) {
            LayerPtr producer = weak.lock();
            if (!producer || queued(producer))
                continue;
            // With grouping, producers in the same mode as x go to the back and are tried next,
            // while the others go to the front. Runs of one mode thus tend to stay together.
            if (!grouping || producer->isDnnMode() == x->isDnnMode())
                same.push_back(producer);
            else
                other.push_back(producer);
        }
        // Tested again because a producer may be listed twice for x.
        for (const auto& producer : same)
            if (!queued(producer))
                work.push_back(producer);
        for (const auto& producer : other)
            if (!queued(producer))
                work.push_front(producer);
    }
    layers = std::move(result);
    ++edits;
}

}  // namespace graph
}  // namespace core
}  // namespace tovra
