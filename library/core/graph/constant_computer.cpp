/*
 * Runs layers with constant results ahead of inference, frees inputs that nothing needs any more,
 * and takes results back when a constant changes. doConstantCompute() does a full pass, but only
 * while foldingRequested is set. constantLayers holds the folded layers; persistentLayers holds
 * those whose result rests on model data alone and whose inputs may be gone, so the unset methods
 * pass over them. Those methods follow consumers downstream from a changed blob and request a new
 * pass. constantLayerChanges moves along with changes to constantLayers.
 */
#include <algorithm>
#include <deque>

#include "core/graph/graph.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

Graph::ConstantComputer::ConstantComputer(graph::LayerManager* layerManager, graph::BlobManager* blobManager,
                                          std::shared_ptr<GraphParameter> parameter)
    : layerManager(layerManager), blobManager(blobManager), parameter(std::move(parameter)) {}

Graph::ConstantComputer::~ConstantComputer() = default;

// For a layer about to run on the CPU. A name can be found both among the graph's own blobs and
// its externals, and then both blobs are marked.
void Graph::ConstantComputer::markInputsDnnToCpu(const graph::BlobManager& blobs, const LayerBase& layer) {
    for (const auto& input : layer.getInputs()) {
        if (!input)
            continue;
        auto own = blobs.blobs.find(input->getName());
        if (own != blobs.blobs.end())
            own->second->markAsDnnToTensor();
        if (!blobs.externals.empty()) {
            auto external = blobs.externals.find(input->getName());
            if (external != blobs.externals.end())
                external->second->markAsDnnToTensor();
        }
    }
}

// Compares addresses, not names, so a blob of the same name elsewhere does not count.
bool Graph::ConstantComputer::isOutputOfPersistent(const Blob* blob) const {
    for (const auto& layer : persistentLayers)
        for (const auto& output : layer->getOutputs())
            if (output.get() == blob)
                return true;
    return false;
}

namespace {
bool readsBlob(const LayerBase& layer, const Blob* blob) {
    for (const auto& input : layer.getInputs())
        if (input.get() == blob)
            return true;
    return false;
}
}  // namespace

// Returns false when no pass was requested and true after a complete one. Layers that fold leave
// targets, so what remains there is the work still to run, and its reads keep blobs alive.
bool Graph::ConstantComputer::doConstantCompute() {
    if (!foldingRequested)
        return false;
    constantLayers.clear();
    ++constantLayerChanges;
    graph::LayerManager::LayerList targets = layerManager->getTargetList(persistentLayers);
    std::set<const Blob*> folded;
    const bool removeInits = parameter->removeInputInitializers;
    for (auto it = targets.begin(); it != targets.end();) {
        const std::shared_ptr<LayerBase> layer = *it;
        try {
            // A layer that cannot run yet stays in targets, so its inputs are not released below.
            if (!layer->prepare() || !layer->isReady()) {
                ++it;
                continue;
            }
            if (!layer->isDnnMode())
                markInputsDnnToCpu(*blobManager, *layer);
            for (const auto& output : layer->getOutputs()) {
                if (!output)
                    continue;
                output->resetData();
                output->resetUpdate();
            }
            if (!layer->constantCompute()) {
                ++it;
                continue;
            }
            constantLayers.insert(layer);
            layerManager->getLayerInfo(layer->getName())->computed = true;
            for (const auto& output : layer->getOutputs())
                if (output)
                    folded.insert(output.get());
            // Such layers release no inputs and never become persistent, which lets
            // unsetConstantForShapeLayer() undo the shape-only ones later.
            if (layer->isUsingShapeOnly() || !parameter->releaseFoldedInputs) {
                it = targets.erase(it);
                continue;
            }
            const std::vector<std::shared_ptr<const Blob>> inputs = layer->getAvailableInputs();
            // Stays true only if each input is model data or comes from a persistent layer; a
            // layer without inputs qualifies too. An initializer that is also a graph input could
            // be replaced by the caller, so it counts only when removeInits is set.
            bool persistent = true;
            for (const auto& x : inputs) {
                const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(*x);
                bool modelData = info.isInitializer && (removeInits || !info.isInput);
                if (!modelData && !isOutputOfPersistent(x.get()))
                    persistent = false;
            }
            for (const auto& x : inputs) {
                const BlobInfo& info = AttorneyToBlobForGraph::getLayerInfo(*x);
                const std::string& name = x->getName();
                if (blobManager->hasExternal(name))
                    continue;
                if (info.isInput && !(removeInits && info.isInitializer))
                    continue;
                // A layer that is not persistent may be folded again and would need its
                // initializers then. The same reason protects outputs of persistent layers further
                // down, as those are not computed anew.
                if (!persistent && info.isInitializer)
                    continue;
                if (!blobManager->has(name))
                    continue;
                const std::shared_ptr<Blob>& blob = blobManager->get(name);
                if (!AttorneyToBlobForGraph::getReferenceBlobNameSet(*blob).empty())
                    continue;
                const auto& outputs = blobManager->getOutputs();
                if (std::find(outputs.begin(), outputs.end(), blob) != outputs.end())
                    continue;
                if (!persistent && isOutputOfPersistent(x.get()))
                    continue;
                // A persistent layer may read a weight that an already folded but not persistent
                // layer also reads. That one has left targets, yet can be undone and run again, so
                // constantLayers is searched as well.
                bool needed = false;
                if (persistent)
                    for (const auto& other : constantLayers)
                        if (other != layer && !persistentLayers.count(other) && readsBlob(*other, x.get()))
                            needed = true;
                for (const auto& other : targets)
                    if (other != layer && readsBlob(*other, x.get()))
                        needed = true;
                if (needed)
                    continue;
                blob->resetData();
                blob->setConstantMode();
                // The value is now fixed in a persistent result, so a new one from the caller
                // could not take effect; the name therefore leaves the graph's inputs.
                if (removeInits && info.isInitializer && info.isInput)
                    blobManager->removeInput(name);
            }
            // From here on, layers later in this pass that read its outputs can become persistent
            // themselves.
            if (persistent)
                persistentLayers.insert(layer);
            it = targets.erase(it);
        } catch (Util::Exceptions::TovraException& e) {
            // Adds the failing layer's name and type, then rethrows the same exception object.
            e.setLayerInfo(layer->getName(), layer->getLayerType());
            throw;
        }
    }
    for (const auto& layer : targets)
        layer->resetDnnMode();
    // The clear() at the start dropped the persistent layers too, though their results still
    // stand.
    constantLayers.insert(persistentLayers.begin(), persistentLayers.end());
    for (const auto& layer : *layerManager)
        for (const auto& input : layer->getInputs())
            if (input && folded.count(input.get())) {
                // Temporary data may stem from the input's earlier value, so every reader of a
                // newly folded blob drops it, folded readers included.
                layer->resetTemporaryData();
                break;
            }
    // Reached only when no layer threw, so after a failure the request stands and the next call
    // repeats the pass.
    foldingRequested = false;
    return true;
}

// Does nothing for a blob that is not constant. Otherwise it walks breadth first through folded
// consumers: if A feeds L1, L1 makes B and B feeds L2, then unsetting A clears A, B and L2's
// outputs and takes both layers out of constantLayers.
void Graph::ConstantComputer::unsetConstantBlob(const std::shared_ptr<Blob>& blob) {
    if (!blob->isConstant())
        return;
    foldingRequested = true;
    AttorneyToBlobForGraph::setIsConstant(*blob, false);
    std::deque<std::shared_ptr<Blob>> queue{blob};
    std::set<Blob*> visited;
    while (!queue.empty()) {
        std::shared_ptr<Blob> current = queue.front();
        queue.pop_front();
        // A blob reached along two branches is handled once.
        if (!visited.insert(current.get()).second)
            continue;
        current->resetUpdate();
        current->resetData();
        for (const std::string& consumer : AttorneyToBlobForGraph::getLayerInfo(*current).consumers) {
            const std::shared_ptr<LayerBase>& layer = layerManager->get(consumer);
            // The walk ends at persistent layers, whose results stay, and at layers that are not
            // folded, which hold no constant result to undo.
            if (persistentLayers.count(layer) || !constantLayers.count(layer))
                continue;
            layer->resetTemporaryData();
            constantLayers.erase(layer);
            ++constantLayerChanges;
            for (const auto& output : layer->getOutputs())
                if (output)
                    queue.push_back(output);
        }
    }
}

// unsetConstantBlob() only looks at a blob's consumers, never its producer, so the layer itself
// has to be taken out here before its outputs are followed.
void Graph::ConstantComputer::unsetConstantLayer(const std::shared_ptr<LayerBase>& layer) {
    if (!constantLayers.count(layer) || persistentLayers.count(layer))
        return;
    layer->resetTemporaryData();
    constantLayers.erase(layer);
    ++constantLayerChanges;
    for (const auto& output : layer->getOutputs())
        if (output)
            unsetConstantBlob(output);
}

// The layers are collected first because unsetConstantBlob() erases from constantLayers, which
// would invalidate the iterator of a loop running over that set.
void Graph::ConstantComputer::unsetConstantForShapeLayer() {
    std::vector<std::shared_ptr<LayerBase>> shapeLayers;
    for (const auto& layer : constantLayers)
        if (layer->isUsingShapeOnly())
            shapeLayers.push_back(layer);
    for (const auto& layer : shapeLayers) {
        for (const auto& output : layer->getOutputs())
            if (output)
                unsetConstantBlob(output);
        // An earlier round may already have removed this layer as a consumer; the erase then finds
        // nothing, but the change counter still moves.
        constantLayers.erase(layer);
        ++constantLayerChanges;
    }
}

}  // namespace core
}  // namespace tovra
