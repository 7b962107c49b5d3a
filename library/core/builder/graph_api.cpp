/*
 * Edits a layer graph in place while keeping several records of the same link in step: the blob
 * pointers on a layer's ports, the producer and consumer names in the blob's info, and the
 * producer and consumer lists in each layer's info. Connecting and disconnecting update all three.
 * A layer therefore has to be inserted, and its port added, before a blob is connected to it, and
 * a blob can be removed only once nothing produces or reads it.
 */
#include "core/builder/graph_api.h"

#include <algorithm>

#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraUnimplemented;

namespace {

// Returns a reference to the stored record, so a write through it changes the blob's links.
BlobInfo& blobInfo(Blob& blob) { return AttorneyToBlobForGraphBuilder::getLayerInfo(blob); }

// A negative position turns into a huge one, so at() refuses it as well.
template <class Ports>
typename Ports::reference port(Ports& ports, int n) {
    return ports.at(static_cast<typename Ports::size_type>(n));
}

// An expired link matches no name, so erasing by name leaves it in its list.
bool named(const std::weak_ptr<LayerBase>& weak, const std::string& name) {
    std::shared_ptr<LayerBase> layer = weak.lock();
    return layer && layer->getName() == name;
}

bool named(const std::shared_ptr<LayerBase>& layer, const std::string& name) {
    return layer && layer->getName() == name;
}

// Drops each match, not just the first; link lists can name the same layer more than once.
template <class List, class Pred>
void eraseIf(List& list, Pred pred) {
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// Compares addresses, not names, and skips empty ports; a null blob is therefore held by no list.
template <class List, class B>
bool holds(const List& ports, const B* blob) {
    return std::any_of(ports.begin(), ports.end(), [blob](const auto& p) { return p && p.get() == blob; });
}

}  // namespace

// The record is found by name, so the layer must still be registered through insert_layer.
graph::LayerInfo& GraphAPI::infoOf(const LayerBase& layer) const {
    return *graph.getLayerManager().getLayerInfo(layer.getName());
}

// Judges by the ports as they are now, not by the recorded links, so callers clear the port they
// are cutting before they ask.
bool GraphAPI::stillReadsFrom(const LayerBase& consumer, const LayerBase& producer) {
    for (const auto& output : producer.getOutputs())
        if (output && holds(consumer.getInputs(), output.get()))
            return true;
    return false;
}

// ---------------------------------------------------------------- layers

void GraphAPI::add_layer(std::shared_ptr<LayerBase>) { throw TovraUnimplemented("add_layer is not implemented"); }

// The layer starts with an empty info, and one already stored under the same name is replaced
// along with its links. Insert first, connect afterwards.
void GraphAPI::insert_layer(LayerList::const_iterator position, std::shared_ptr<LayerBase> layer) {
    graph::LayerManager& layers = graph.getLayerManager();
    ++layers.edits;
    layers.layers.insert(position, layer);
    layers.byName[layer->getName()] = layer;
    layers.layerInfos[layer->getName()] = std::make_shared<graph::LayerInfo>();
}

// Only the registrations go; ports and blob records keep what they hold. Disconnect the layer
// beforehand, while infoOf can still find its info. Taking the pointer by value keeps the layer
// and its name alive while the maps and the list let go of it.
void GraphAPI::remove_layer(std::shared_ptr<LayerBase> layer) {
    graph::LayerManager& layers = graph.getLayerManager();
    ++layers.edits;
    const std::string& name = layer->getName();
    // A layer inserted later under the same name owns the name's records now;
    // removing the old one must not leave the new one unregistered.
    auto entry = layers.byName.find(name);
    if (entry == layers.byName.end() || entry->second == layer) {
        layers.byName.erase(name);
        layers.layerInfos.erase(name);
    }
    // Removal goes by pointer, so a newer layer of the same name stays in the list.
    layers.layers.remove(layer);
}

// ----------------------------------------------------------------- blobs

void GraphAPI::add_blob(std::shared_ptr<Blob> blob) {
    graph::BlobManager& blobs = graph.getBlobManager();
    const std::string& name = blob->getName();
    blobs.addName(name);
    blobs.blobs[name] = blob;
    // Called last, when the name and the map entry are both in place.
    graph.onBlobsChanged();
}

// A null blob ends in the same exception as a connected one, because has_no_connection answers
// false for it.
void GraphAPI::remove_blob(std::shared_ptr<Blob> blob) {
    if (!has_no_connection(blob))
        throw TovraInternalLogicError("Blob has connection. Cannot remove blob.");
    graph::BlobManager& blobs = graph.getBlobManager();
    const std::string name = blob->getName();
    blob->resetData();
    blobs.removeName(name);
    blobs.blobs.erase(name);
    if (is_graph_input(blob))
        blobs.removeInput(name);
    graph.onBlobsChanged();
}

bool GraphAPI::has_no_connection(std::shared_ptr<Blob> blob) const {
    if (!blob || !blobInfo(*blob).consumers.empty())
        return false;
    // A blob that is not in the manager's map counts as having no producer.
    return !find_layer_with_output_blob(blob->getName());
}

// Null means either that no blob is registered under the name or that its producer field is empty.
std::shared_ptr<LayerBase> GraphAPI::find_layer_with_output_blob(std::string name) const {
    const graph::BlobManager& blobs = graph.getBlobManager();
    auto found = blobs.blobs.find(name);
    if (found == blobs.blobs.end())
        return nullptr;
    const std::string& producer = blobInfo(*found->second).producer;
    if (producer.empty())
        return nullptr;
    return graph.getLayerManager().get(producer);
}

std::vector<std::shared_ptr<LayerBase>> GraphAPI::find_layer_with_input_blob(std::string name) const {
    const graph::BlobManager& blobs = graph.getBlobManager();
    std::vector<std::shared_ptr<LayerBase>> consumers;
    auto found = blobs.blobs.find(name);
    if (found == blobs.blobs.end())
        return consumers;
    const graph::LayerManager& layers = graph.getLayerManager();
    for (const std::string& consumer : blobInfo(*found->second).consumers) {
        auto layer = layers.byName.find(consumer);
        // A consumer name without a registered layer yields a null entry, so callers have to check
        // each element.
        consumers.push_back(layer == layers.byName.end() ? nullptr : layer->second);
    }
    return consumers;
}

// Counts distinct blobs, not ports: one output read by two inputs of the second layer passes,
// while two different outputs read by it throw.
void GraphAPI::check_multiple_blobs_exist_between_layers(std::shared_ptr<LayerBase> from,
                                                         std::shared_ptr<LayerBase> to) const {
    std::vector<const Blob*> between;
    for (const auto& output : from->getOutputs())
        if (output && holds(to->getInputs(), output.get()) &&
            std::find(between.begin(), between.end(), output.get()) == between.end())
            between.push_back(output.get());
    if (between.size() > 1)
        throw TovraUnimplemented(
            "Multiple blobs exist between layers. This operation is not yet implemented. Please run with Fuse "
            "disabled");
}

// ----------------------------------------------------------------- ports

void GraphAPI::connect_blob_to_input(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n) {
    // A bad port number throws here, before any record changes. The port is simply overwritten, so
    // a blob already on it should be disconnected first or its info will still name this layer.
    port(layer->inputs, n) = blob;
    blobInfo(*blob).consumers.insert(layer->getName());
    // With no producer yet, the layer links are left to connect_blob_to_output, which makes them
    // from the consumer names. Either order of connecting ends with the same links.
    if (std::shared_ptr<LayerBase> producer = find_layer_with_output_blob(blob->getName())) {
        infoOf(*layer).producers.push_back(producer);
        infoOf(*producer).consumers.push_back(layer);
    }
}

void GraphAPI::connect_blob_to_output(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n) {
    port(layer->outputs, n) = blob;
    blobInfo(*blob).producer = layer->getName();
    graph::LayerInfo& info = infoOf(*layer);
    // Layers that were connected as readers before the blob had this producer get their links now,
    // on both sides.
    for (const std::string& name : blobInfo(*blob).consumers) {
        const std::shared_ptr<LayerBase>& consumer = graph.getLayerManager().get(name);
        info.consumers.push_back(consumer);
        infoOf(*consumer).producers.push_back(layer);
    }
}

void GraphAPI::disconnect_blob_from_input(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n) {
    std::shared_ptr<const Blob>& input = port(layer->inputs, n);
    std::shared_ptr<LayerBase> producer = find_layer_with_output_blob(blob->getName());
    // Must come before the stillReadsFrom check, which would otherwise find the blob on this very
    // port.
    input = nullptr;
    // A layer that reads the blob (or another output of its producer) on a
    // further port still depends on it: those links stay.
    if (producer && !stillReadsFrom(*layer, *producer)) {
        const std::string& producerName = producer->getName();
        const std::string& layerName = layer->getName();
        eraseIf(infoOf(*layer).producers, [&](const auto& p) { return named(p, producerName); });
        eraseIf(infoOf(*producer).consumers, [&](const auto& c) { return named(c, layerName); });
    }
    // This test is about the one blob, unlike the producer test above. A layer reading x and y
    // from one producer leaves x's consumers when x is cut, yet stays linked through y. If x sits
    // on ports 0 and 1, it stays a consumer until both are cleared.
    if (!holds(layer->inputs, blob.get()))
        blobInfo(*blob).consumers.erase(layer->getName());
}

// The blob keeps its consumer names, so a new producer connected later is linked to the same
// readers. The new producer may also be connected first, since the producer name is cleared only
// if it is still this layer's.
void GraphAPI::disconnect_blob_from_output(std::shared_ptr<LayerBase> layer, std::shared_ptr<Blob> blob, int n) {
    port(layer->outputs, n) = nullptr;
    BlobInfo& info = blobInfo(*blob);
    // Another layer may have taken the blob over already.
    if (info.producer == layer->getName())
        info.producer.clear();
    const std::string& layerName = layer->getName();
    std::vector<std::shared_ptr<LayerBase>> kept;
    for (const auto& consumer : infoOf(*layer).consumers) {
        // A consumer is cut only if it reads this blob and none of the layer's remaining outputs.
        // One that reads both x and y was listed twice by connecting; cutting x keeps it, once.
        const bool cut = consumer && info.consumers.count(consumer->getName()) && !stillReadsFrom(*consumer, *layer);
        if (!cut && std::find(kept.begin(), kept.end(), consumer) == kept.end())
            kept.push_back(consumer);
    }
    infoOf(*layer).consumers = std::move(kept);
    // The other side of the same cut: each reader that has no further output of this layer on its
    // ports forgets it as a producer.
    for (const std::string& name : info.consumers) {
        const std::shared_ptr<LayerBase>& consumer = graph.getLayerManager().get(name);
        if (!stillReadsFrom(*consumer, *layer))
            eraseIf(infoOf(*consumer).producers, [&](const auto& p) { return named(p, layerName); });
    }
}

// The new port is empty and takes the last index, which is the n to pass to connect_blob_to_input.
void GraphAPI::add_input_port(std::shared_ptr<LayerBase> layer) { layer->inputs.emplace_back(); }

void GraphAPI::add_output_port(std::shared_ptr<LayerBase> layer) { layer->outputs.emplace_back(); }

// ------------------------------------------------- constants and membership

void GraphAPI::update_constant_blob_tensor(const std::shared_ptr<const Blob>& blob, const Tensor& tensor) {
    // Ports hold pointers to const blobs, so the cast is needed to write. The blob is changed in
    // place, and every layer sharing it sees the new tensor.
    Blob& target = const_cast<Blob&>(*blob);
    const bool wasConstant = target.constant;
    target.setConstant(false);
    try {
        target.setTensor(tensor);
    } catch (...) {
        // A refused tensor (wrong shape) must not leave a weight writable.
        target.setConstant(wasConstant);
        throw;
    }
    // Runs whatever wasConstant was, so a blob that was not constant before is switched as well.
    target.setConstantMode();
}

bool GraphAPI::is_truely_constant(const std::shared_ptr<const Blob>& blob) const {
    if (!blob || !blob->isConstant())
        return false;
    // Being a graph input matters only for a blob that is already constant; the graph's parameter
    // then decides.
    if (!is_graph_input(blob))
        return true;
    return !graph.getParameter()->removeInputInitializers;
}

// Identity decides, so a different blob with the same name is not an input, and null gives false.
bool GraphAPI::is_graph_input(const std::shared_ptr<const Blob>& blob) const {
    return holds(graph.getBlobManager().getInputs(), blob.get());
}

bool GraphAPI::is_graph_output(const std::shared_ptr<const Blob>& blob) const {
    return holds(graph.getBlobManager().getOutputs(), blob.get());
}

}  // namespace core
}  // namespace tovra
