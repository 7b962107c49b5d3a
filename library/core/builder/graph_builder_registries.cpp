/*
 * Keeps the books of a graph build: blobs with their producer and consumer records, layer
 * builders, and finished layers. Blob names are created first, layers are then registered against
 * them as producer or consumer, and the getters turn these records into ordered keys, inputs and
 * outputs. In-place builders take a side path: buildInplaceMap moves them from the ordered list
 * into a table keyed by blob, and popInplaceBuilder hands back the whole chain of one blob.
 * Contradictory or unsupported wiring is reported by throwing TovraLayerInitializeFailed.
 */
#include <algorithm>
#include <unordered_set>

#include "core/builder/graph_builder_helper.h"
#include "core/graph/layer/layer_base.h"
#include "core/graph/layer/layer_builder.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraLayerInitializeFailed;

// The const rvalue parameters cannot be moved from, so both name lists are copied. A name found in
// both lists gets one blob carrying both flags, because create() skips existing names.
GraphBuilder::BlobManager::BlobManager(const std::list<std::string>&& outputNames,
                                       const std::list<std::string>&& inputNames,
                                       std::shared_ptr<TovraInstance> instance)
    : inputs(inputNames), outputs(outputNames), instance(std::move(instance)) {
    for (const auto& name : inputs) {
        create(name);
        infos.at(name)->isInput = true;
    }
    for (const auto& name : outputs) {
        create(name);
        infos.at(name)->isOutput = true;
    }
    if (outputs.empty()) throw TovraLayerInitializeFailed("No output found.");
}

// A repeated name is a no-op that keeps the existing blob and its record.
void GraphBuilder::BlobManager::create(std::string name) {
    if (blobs.count(name)) return;
    blobs.emplace(name, std::make_shared<Blob>(name, std::weak_ptr<TovraInstance>(instance), false));
    infos.emplace(name, std::make_shared<BlobBuilderInfo>());
    // The move comes last, since the lines above still copy from name.
    creationOrder.push_back(std::move(name));
}

void GraphBuilder::BlobManager::erase(const std::string& name) {
    blobs.erase(name);
    infos.erase(name);
}

GraphBuilder::BlobManager::Map::iterator GraphBuilder::BlobManager::erase(Map::iterator it) {
    // The record goes first, while the key inside the blob's map node is still alive to find it
    // by.
    infos.erase(it->first);
    return blobs.erase(it);
}

void GraphBuilder::BlobManager::setInputInitializer(const std::string& name) {
    auto& info = *infos.at(name);
    info.isInput = true;
    info.isInitializer = true;
    inputInitializers.push_back(name);
}

void GraphBuilder::BlobManager::removeUnusedInitializers(const std::set<std::string>& used, bool includeInputs) {
    for (auto it = blobs.begin(); it != blobs.end();) {
        const auto& info = *infos.at(it->first);
        // With used = {"w"}, an initializer "b" that is not an output is erased; if "b" is also an
        // input, it stays unless includeInputs is true.
        const bool unused = info.isInitializer && !info.isOutput && !used.count(it->first) &&
                            (includeInputs || !info.isInput);
        it = unused ? erase(it) : std::next(it);
    }
}

std::vector<std::string> GraphBuilder::BlobManager::getBlobKeysWithoutExternal() const {
    std::vector<std::string> keys(inputs.begin(), inputs.end());
    keys.insert(keys.end(), outputs.begin(), outputs.end());
    auto present = [this](const std::string& name) {
        const auto it = blobs.find(name);
        return it != blobs.end() && it->second;
    };
    for (const auto& name : inputInitializers) {
        if (present(name)) keys.push_back(name);
    }
    std::unordered_set<std::string> placed(keys.begin(), keys.end());
    for (const auto& name : creationOrder) {
        // present() is tested before infos.at(), which would throw for a name that outlived its
        // blob in creationOrder. Example: input x, output y and input initializer w, created in
        // the order x, y, t, w, give the keys x, y, w, t.
        if (placed.count(name) || !present(name) || infos.at(name)->isExternal) continue;
        placed.insert(name);
        keys.push_back(name);
    }
    return keys;
}

GraphBuilder::BlobManager::Map GraphBuilder::BlobManager::getBlobsWithoutExternal() const {
    Map out;
    for (const auto& entry : blobs) {
        if (entry.second && !infos.at(entry.first)->isExternal) out.insert(entry);
    }
    return out;
}

GraphBuilder::BlobManager::Map GraphBuilder::BlobManager::getExternalBlobs() const {
    Map out;
    for (const auto& entry : blobs) {
        const auto& info = *infos.at(entry.first);
        // An outer blob that no layer here consumes is left out, so the result holds just what the
        // graph borrows.
        if (entry.second && info.isExternal && !info.consumers.empty()) out.insert(entry);
    }
    return out;
}

std::vector<std::shared_ptr<Blob>> GraphBuilder::BlobManager::getInputs() const {
    std::vector<std::shared_ptr<Blob>> out;
    // Plain inputs must still exist, as at() throws otherwise; input initializers may have been
    // removed as unused and are then skipped.
    for (const auto& name : inputs) out.push_back(blobs.at(name));
    for (const auto& name : inputInitializers) {
        const auto it = blobs.find(name);
        if (it != blobs.end() && it->second) out.push_back(it->second);
    }
    return out;
}

std::vector<std::shared_ptr<Blob>> GraphBuilder::BlobManager::getOutputs() const {
    std::vector<std::shared_ptr<Blob>> out;
    for (const auto& name : outputs) {
        const auto it = blobs.find(name);
        // Caught at build time; a graph cannot be made with this output.
        if (it == blobs.end() || !it->second)
            throw TovraLayerInitializeFailed(("Output blob is not produced: " + name).c_str());
        out.push_back(it->second);
    }
    return out;
}

void GraphBuilder::BlobManager::registerConsumer(const std::string& blob, const std::string& layer) {
    infos.at(blob)->consumers.insert(layer);
}

void GraphBuilder::BlobManager::registerProducer(const std::string& blob, const std::string& layer) {
    auto& info = *infos.at(blob);
    // An input or initializer already has a source, so a layer writing to it counts as a second
    // one. To hand a blob to another layer, call removeProducer first.
    if (!info.producer.empty() || info.isInput || info.isInitializer)
        throw TovraLayerInitializeFailed("Blob cannot set from multiple Layer.");
    info.producer = layer;
}

void GraphBuilder::BlobManager::removeConsumer(const std::string& blob, const std::string& layer) {
    infos.at(blob)->consumers.erase(layer);
}

void GraphBuilder::BlobManager::removeProducer(const std::string& blob) { infos.at(blob)->producer.clear(); }

void GraphBuilder::BlobManager::registerToGraph(const std::string& blob, bool isInitializer) {
    auto& info = *infos.at(blob);
    info.isRegistered = true;
    // Overwrites the flag: passing false clears an earlier initializer mark.
    info.isInitializer = isInitializer;
}

void GraphBuilder::BlobManager::registerExternal(const std::string& name, std::shared_ptr<Blob> blob) {
    auto info = infos.find(name);
    if (info != infos.end() && blobs.count(name)) {
        // A local definition shadows the outer blob of the same name. An entry without a source of
        // its own, for example one with consumers but no producer, takes the outer blob and keeps
        // its record, consumers included.
        const auto& own = *info->second;
        if (!own.producer.empty() || own.isInput || own.isInitializer) return;
    }
    blobs[name] = std::move(blob);
    if (info == infos.end()) info = infos.emplace(name, std::make_shared<BlobBuilderInfo>()).first;
    info->second->isExternal = true;
}

void GraphBuilder::LayerBuilderManager::add(std::shared_ptr<LayerBuilder> builder) {
    buildersByName.emplace(builder->name, builder);
    builders.push_back(std::move(builder));
}

GraphBuilder::LayerBuilderManager::List::iterator GraphBuilder::LayerBuilderManager::erase(List::iterator it) {
    buildersByName.erase((*it)->name);
    return builders.erase(it);
}

void GraphBuilder::LayerBuilderManager::buildInplaceMap() {
    for (auto it = builders.begin(); it != builders.end();) {
        const auto& names = (*it)->inplaceNames;
        if (names.empty()) {
            ++it;
            continue;
        }
        if (names.size() > 1) throw TovraLayerInitializeFailed("Layer: Multi inplace blobs are not supported.");
        // multimap::insert keeps equal keys in insertion order.
        inplaceBuilders.insert({names.front(), *it});
        inplaceInModelOrder.push_back(*it);
        // The side table holds its own pointer by now, so the builder outlives its place in the
        // list. The returned iterator is already the next element, so none is skipped.
        it = erase(it);
    }
}

// If a and then b work in place on x, the result is a, b, and hasInplace("x") is false afterwards.
// A blob without in-place builders gives an empty list.
GraphBuilder::LayerBuilderManager::List GraphBuilder::LayerBuilderManager::popInplaceBuilder(
    const std::string& blob) {
    const auto range = inplaceBuilders.equal_range(blob);
    List chain;
    for (auto it = range.first; it != range.second; ++it) {
        // The check throws before the erase below, so a rejected chain stays in the table.
        if (it->second->outputs.size() >= 2)
            throw TovraLayerInitializeFailed(
                "Layer: Inplace blob and normal blob cannot coexist, this is not supported.");
        chain.push_back(it->second);
    }
    inplaceBuilders.erase(range.first, range.second);
    return chain;
}

// Null when the table has no builder for the blob.
std::shared_ptr<LayerBuilder> GraphBuilder::LayerBuilderManager::getInplaceFront(const std::string& blob) const {
    const auto it = inplaceBuilders.find(blob);
    return it == inplaceBuilders.end() ? nullptr : it->second;
}

void GraphBuilder::LayerBuilderManager::eraseInplaceFront(const std::string& blob) {
    // Erasing by iterator drops one entry, where erasing by key would drop the blob's whole chain.
    // The table must hold an entry for the blob when this is called.
    inplaceBuilders.erase(inplaceBuilders.find(blob));
}

void GraphBuilder::LayerBuilderManager::clear() {
    inplaceBuilders.clear();
    inplaceInModelOrder.clear();
    builders.clear();
    buildersByName.clear();
}

void GraphBuilder::LayerManagerBuilder::add(std::shared_ptr<LayerBase> layer) {
    // Registers first, because the next line moves the pointer away.
    addInplace(layer);
    layers.push_back(std::move(layer));
}

void GraphBuilder::LayerManagerBuilder::addInplace(std::shared_ptr<LayerBase> layer) {
    layersByName.emplace(layer->getName(), layer);
    layerInfos.emplace(layer->getName(), std::make_shared<graph::LayerInfo>());
}

// Finds the record by layer name and throws for a layer that was not registered. The LayerInfo
// itself is not const, so callers can fill it in through the returned pointer.
const std::shared_ptr<graph::LayerInfo>& GraphBuilder::LayerManagerBuilder::getLayerInfo(
    const std::shared_ptr<LayerBase>& layer) const {
    return layerInfos.at(layer->getName());
}

graph::LayerManager GraphBuilder::LayerManagerBuilder::getLayerManager() const {
    return graph::LayerManager(layers, layersByName, layerInfos);
}

}  // namespace core
}  // namespace tovra
