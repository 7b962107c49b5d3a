// What one graph build works in: the blobs of the future graph with their
// build records, the layer builders with their in-place side table, the
// layers made so far, and the steps that turn builders into wired layers.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/builder/graph_builder.h"
#include "core/graph/blob.h"
#include "core/graph/layer_manager.h"

namespace tovra {
namespace core {

class LayerBase;

// Build-time facts about one blob, kept beside the Blob rather than in it; BlobManager holds one
// record per blob name.
class GraphBuilder::BlobBuilderInfo {
public:
    virtual ~BlobBuilderInfo() = default;

    // Layer names, held as a set: a layer that reads the same blob through two inputs is listed
    // once, and a single removeConsumer call drops it entirely.
    std::set<std::string> consumers;
    // Empty means that no layer writes the blob; registerProducer relies on this to detect a
    // second writer.
    std::string producer;
    // Also set for initializers passed to setInputInitializer. A blob with this flag refuses a
    // producer layer.
    bool isInput = false;
    // Keeps an initializer from being dropped by removeUnusedInitializers even when its name is
    // not in the used set.
    bool isOutput = false;
    // Constant data from the model: initializer, constant or weight.
    bool isInitializer = false;
    // Something in the graph fills the blob.
    bool isRegistered = false;
    // Lent by an enclosing graph.
    bool isExternal = false;
};

// Blobs and their records sit in two maps under the same keys, so a name has to enter and leave
// both together. The register and remove calls look the record up with at() and throw
// std::out_of_range for a name that was not created; registerExternal is the exception, as it
// makes a missing record itself.
class GraphBuilder::BlobManager {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<Blob>>;

    // Creates the blobs of every input and output name; outputs come first.
    BlobManager(const std::list<std::string>&& outputs, const std::list<std::string>&& inputs,
                std::shared_ptr<TovraInstance> instance);

    void create(std::string name);
    bool has(const std::string& name) const { return blobs.count(name) != 0; }
    // Uses at(), so unlike the operator of a standard map an unknown name throws instead of adding
    // an empty entry that has no record.
    std::shared_ptr<Blob>& operator[](const std::string& name) { return blobs.at(name); }
    Map::iterator begin() { return blobs.begin(); }
    Map::iterator end() { return blobs.end(); }
    // Erasing directly on this map would leave the record in infos, and a later create() of the
    // same name would pick up the old producer and flags; go through erase() instead.
    Map& getBlobs() { return blobs; }
    const std::list<std::string>& getCreationOrder() const { return creationOrder; }
    const Map& getBlobs() const { return blobs; }
    void erase(const std::string& name);
    Map::iterator erase(Map::iterator it);

    void setInputInitializer(const std::string& name);
    void removeUnusedInitializers(const std::set<std::string>& used, bool includeInputs);

    // The order the graph numbers its blobs by: inputs, outputs, input
    // initializers, then every other blob in creation order.
    std::vector<std::string> getBlobKeysWithoutExternal() const;
    Map getBlobsWithoutExternal() const;
    Map getExternalBlobs() const;
    std::vector<std::shared_ptr<Blob>> getInputs() const;
    std::vector<std::shared_ptr<Blob>> getOutputs() const;

    // Const covers the manager only: the record is reached through a shared pointer, so callers
    // can change its flags through this reference.
    BlobBuilderInfo& getBuilderInfo(const std::string& name) const { return *infos.at(name); }
    void registerConsumer(const std::string& blob, const std::string& layer);
    void registerProducer(const std::string& blob, const std::string& layer);
    void removeConsumer(const std::string& blob, const std::string& layer);
    void removeProducer(const std::string& blob);
    void registerToGraph(const std::string& blob, bool isInitializer);
    void registerExternal(const std::string& name, std::shared_ptr<Blob> blob);

private:
    Map blobs;
    // create() appends here and erase() does not remove, so the list can name blobs that are gone,
    // or hold a name twice after it was erased and created again. Readers must filter it as
    // getBlobKeysWithoutExternal does.
    std::list<std::string> creationOrder;
    std::list<std::string> inputs;
    // A name stays here after its blob is erased as unused, so code walking this list has to
    // tolerate a missing blob.
    std::list<std::string> inputInitializers;
    std::list<std::string> outputs;
    std::unordered_map<std::string, std::shared_ptr<BlobBuilderInfo>> infos;
    std::shared_ptr<TovraInstance> instance;
};

// A builder starts in the ordered list and the name index. buildInplaceMap takes those with an
// in-place blob out of both, so from then on iteration, size(), at() and has() no longer see them.
class GraphBuilder::LayerBuilderManager {
public:
    using List = std::list<std::shared_ptr<LayerBuilder>>;

    virtual ~LayerBuilderManager() = default;

    void add(std::shared_ptr<LayerBuilder> builder);
    List::iterator erase(List::iterator it);
    List::iterator begin() { return builders.begin(); }
    List::iterator end() { return builders.end(); }
    size_t size() const { return builders.size(); }
    std::shared_ptr<LayerBuilder>& front() { return builders.front(); }
    std::shared_ptr<LayerBuilder>& at(const std::string& name) { return buildersByName.at(name); }
    bool has(const std::string& name) const { return buildersByName.count(name) != 0; }

    // Moves every builder working in place on one blob into the side table.
    void buildInplaceMap();
    // The in-place builders of the blob in model order, taken off the table.
    List popInplaceBuilder(const std::string& blob);
    bool hasInplace(const std::string& blob) const { return inplaceBuilders.count(blob) != 0; }
    // Counts builders, not blobs: two builders on one blob give 2.
    size_t getInplaceCount() const { return inplaceBuilders.size(); }
    std::shared_ptr<LayerBuilder> getInplaceFront(const std::string& blob) const;
    // Every builder the side table received, in model order.
    const List& getInplaceBuilders() const { return inplaceInModelOrder; }
    void eraseInplaceFront(const std::string& blob);
    void clear();

private:
    List builders;
    std::unordered_map<std::string, std::shared_ptr<LayerBuilder>> buildersByName;
    std::multimap<std::string, std::shared_ptr<LayerBuilder>> inplaceBuilders;
    // Not shortened by popInplaceBuilder or eraseInplaceFront, so it still lists builders whose
    // table entry is gone; clear() empties it.
    List inplaceInModelOrder;
};

// Layers are indexed by getName(), each with its own LayerInfo record, while a separate list keeps
// the order in which add() received them. Walking begin() to end() therefore does not meet layers
// given to addInplace.
class GraphBuilder::LayerManagerBuilder {
public:
    virtual ~LayerManagerBuilder() = default;

    void add(std::shared_ptr<LayerBase> layer);
    // Registered by name, with no place in the execution list.
    void addInplace(std::shared_ptr<LayerBase> layer);
    std::list<std::shared_ptr<LayerBase>>::iterator begin() { return layers.begin(); }
    std::list<std::shared_ptr<LayerBase>>::iterator end() { return layers.end(); }
    const std::shared_ptr<graph::LayerInfo>& getLayerInfo(const std::shared_ptr<LayerBase>& layer) const;
    graph::LayerManager getLayerManager() const;

private:
    std::unordered_map<std::string, std::shared_ptr<LayerBase>> layersByName;
    std::list<std::shared_ptr<LayerBase>> layers;
    std::unordered_map<std::string, std::shared_ptr<graph::LayerInfo>> layerInfos;
};

// Owns the three registries by value, so the references handed out by its getters are valid only
// while the helper lives.
class GraphBuilder::GraphBuilderHelper {
public:
    GraphBuilderHelper(std::shared_ptr<TovraInstance> instance, std::list<std::string>&& outputs,
                       std::list<std::string>&& inputs, unsigned modelFormat, bool removeInputInitializers);
    virtual ~GraphBuilderHelper() = default;

    void addBuilder(const std::shared_ptr<LayerBuilder>& builder);
    void addDataBuilder(bool inSubgraph, const std::shared_ptr<DataBlobBuilder>&& data);
    LayerBuilderManager::List::iterator removeBuilder(LayerBuilderManager::List::iterator it);
    LayerBuilderManager::List::iterator removeBuilder(const std::shared_ptr<LayerBuilder>& builder);

    // Has to run before in-place builders are queried or popped, since the side table is empty
    // until then.
    void build_inplace_map() { builderManager.buildInplaceMap(); }
    void convert_caffe_inplace_blob_to_inout_blob();
    std::shared_ptr<LayerBase> create_layer(std::shared_ptr<LayerBuilder>& builder);
    std::shared_ptr<LayerBuilder> get_single_consumer(std::shared_ptr<LayerBuilder> builder, bool acceptMultiInput);
    std::vector<std::shared_ptr<LayerBuilder>> get_consumer_builders(const std::string& blob);
    std::shared_ptr<LayerBuilder> get_producer_builder(const std::string& blob);
    static bool is_force_cpu(const std::shared_ptr<LayerBuilder>& builder, const std::string& prefix);
    void update_blob_map_with_external_blobs(const BlobMap& outer);
    void generate_layers(std::string forceCpuPrefix);
    void remove_unused_blobs();
    void connect_layers();
    void remove_unused_initializers();
    void set_blob_layer_input_info();
    void set_blob_consumer_producer_info();

    // Weights.
    void init_caffe_blob(std::list<std::shared_ptr<Util::Protobufmodel::LayerWeights>>& records);
    void load_blob(std::list<std::shared_ptr<Util::Protobufmodel::LayerWeights>>&& records,
                   std::shared_ptr<Util::BlobDataSource> source);
    void pack_weight(const std::string& path, std::shared_ptr<Util::BlobDataSource> source);
    void fetch_weight(std::shared_ptr<Util::BlobDataSource> source);

    BlobManager& getBlobManager() { return blobManager; }
    LayerBuilderManager& getBuilderManager() { return builderManager; }
    LayerManagerBuilder& getLayerManagerBuilder() { return layerManagerBuilder; }

private:
    std::shared_ptr<TovraInstance> instance;
    BlobManager blobManager;
    bool removeInputInitializers;
    unsigned modelFormat;
    LayerBuilderManager builderManager;
    LayerManagerBuilder layerManagerBuilder;
};

}  // namespace core
}  // namespace tovra
