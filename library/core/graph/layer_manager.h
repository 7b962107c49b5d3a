// The layers of one graph in execution order, found by name and by output
// blob, each with a record of its producers, consumers and computed flag.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/layer/layer_base.h"

namespace tovra {
namespace core {
namespace graph {

struct LayerInfo {
    bool computed = false;
    std::vector<std::shared_ptr<LayerBase>> consumers;
    std::vector<std::weak_ptr<LayerBase>> producers;
};

class LayerManager {
public:
    using LayerList = std::list<std::shared_ptr<LayerBase>>;
    using LayerSet = std::set<std::shared_ptr<LayerBase>>;
    using LayerOrder = std::vector<std::shared_ptr<LayerBase>>;

    LayerManager(LayerList layers, std::unordered_map<std::string, std::shared_ptr<LayerBase>> byName,
                 std::unordered_map<std::string, std::shared_ptr<LayerInfo>> layerInfos);
    LayerManager(const LayerManager& other) = default;
    virtual ~LayerManager();

    LayerList::iterator begin() { return layers.begin(); }
    LayerList::iterator end() { return layers.end(); }
    LayerList::const_iterator begin() const { return layers.begin(); }
    LayerList::const_iterator end() const { return layers.end(); }
    size_t size() const { return layers.size(); }
    const std::shared_ptr<LayerBase>& get(const std::string& name) const { return byName.at(name); }
    bool has(const std::string& name) const { return byName.count(name) != 0; }
    std::shared_ptr<LayerBase> findByOutputBlob(const std::string& name) const;
    // The blob list does not influence the order. A cyclic connection of
    // layers is refused.
    void sort(const std::vector<std::shared_ptr<Blob>>& blobs, bool grouping, bool inPlace);
    LayerList getTargetList(const LayerSet& excluded) const;
    // The same layers into a vector the caller keeps across inferences, so
    // that listing them again allocates nothing.
    void getTargetList(const LayerSet& excluded, LayerOrder& targets) const;
    const std::shared_ptr<LayerInfo>& getLayerInfo(const std::string& name) { return layerInfos.at(name); }
    const std::shared_ptr<LayerInfo>& getLayerInfo(const std::string& name) const { return layerInfos.at(name); }

    // Edited directly by the graph editing API, which counts each edit, as
    // sort counts each new order.
    LayerList layers;
    std::unordered_map<std::string, std::shared_ptr<LayerBase>> byName;
    std::unordered_map<std::string, std::shared_ptr<LayerInfo>> layerInfos;
    uint64_t edits = 0;
};

}  // namespace graph
}  // namespace core
}  // namespace tovra
