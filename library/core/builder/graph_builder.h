// Turns a parsed model tree into a runnable graph: one layer builder per ONNX
// node or Caffe layer, the builders of graph inputs and constant blobs, the
// graph's input and output names, the weights attached later, and the build
// that wires it all into a Graph.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace tovra {
class TovraInstance;

namespace Util {
class BlobDataSource;
namespace PTree {
class IPTree;
}
namespace Protobufmodel {
class CaffeNet;
class LayerWeights;
class OnnxGraph;
}  // namespace Protobufmodel
}  // namespace Util

namespace core {

class Blob;
class Graph;
class GraphParameter;
class LayerBuilder;
class DataBlobBuilder;

class GraphBuilder {
public:
    using IPTree = Util::PTree::IPTree;
    using BlobMap = std::unordered_map<std::string, std::shared_ptr<Blob>>;

    // The per-build registries and the wiring steps (graph_builder_helper.h).
    class BlobBuilderInfo;
    class BlobManager;
    class LayerBuilderManager;
    class LayerManagerBuilder;
    class GraphBuilderHelper;

    // A layer builder that owns the builders of its node's graph attributes
    // (If, Loop) implements this, so the weights of each sub-graph reach the
    // builder of that graph.
    class SubgraphOwner {
    public:
        virtual ~SubgraphOwner() = default;
        // Null when the attribute holds no graph of this builder.
        virtual GraphBuilder* getSubgraphBuilder(const std::string& attribute) = 0;
    };

    // A whole model: ONNX when the tree has "ir_version",
    // else a Caffe network.
    explicit GraphBuilder(const IPTree& model);
    // An ONNX graph (or a graph attribute holding it under "g") built with
    // the enclosing model's opset.
    GraphBuilder(const IPTree& graph, int opset);
    virtual ~GraphBuilder();

    void initBuilders(std::list<std::shared_ptr<LayerBuilder>>&& layers,
                      std::list<std::shared_ptr<DataBlobBuilder>>&& data);

    // Weights: the records are shared, the caller keeps the net or tree. No
    // data is read here; the blobs are bound to the source during build.
    void loadWeights(std::unique_ptr<Util::Protobufmodel::CaffeNet>&& net,
                     std::shared_ptr<Util::BlobDataSource> source);
    void loadWeights(Util::Protobufmodel::OnnxGraph& graph, std::shared_ptr<Util::BlobDataSource> source);
    void loadWeights(std::unique_ptr<IPTree>&& model, std::shared_ptr<Util::BlobDataSource> source);

    // The parameters may be empty; the graph keeps its own copy of them.
    std::unique_ptr<Graph> build(const std::weak_ptr<TovraInstance>& instance,
                                 std::shared_ptr<GraphParameter> parameter);
    // outerBlobs: blobs of an enclosing graph that a sub-graph reads by name.
    std::unique_ptr<Graph> build(const std::weak_ptr<TovraInstance>& instance, const BlobMap& outerBlobs,
                                 std::shared_ptr<GraphParameter> parameter);

    // Blob queries before the graph exists: inputs first, then outputs.
    unsigned getBlobCount() const;
    unsigned getInputCount() const;
    unsigned getOutputCount() const;
    unsigned findBlobIndexByName(const std::string& name) const;
    unsigned getBlobIndexByInputIndex(unsigned index) const;
    unsigned getBlobIndexByOutputIndex(unsigned index) const;
    const std::string& findBlobNameByIndex(unsigned index) const;

    // 1 for ONNX, 0 for Caffe.
    unsigned getModelFormat() const { return modelFormat; }
    bool isOnnx() const { return modelFormat == 1; }
    int getOpset() const { return opset; }
    const std::list<std::shared_ptr<LayerBuilder>>& getLayerBuilders() const { return layerBuilders; }
    const std::unordered_map<std::string, std::shared_ptr<LayerBuilder>>& getLayerBuilderIndex() const {
        return layerBuilderIndex;
    }
    const std::list<std::shared_ptr<DataBlobBuilder>>& getDataBuilders() const { return dataBuilders; }
    const std::list<std::string>& getInputNames() const { return inputNames; }
    const std::list<std::string>& getOutputNames() const { return outputNames; }
    const std::list<std::shared_ptr<Util::Protobufmodel::LayerWeights>>& getWeights() const { return weights; }
    const std::shared_ptr<Util::BlobDataSource>& getWeightSource() const { return weightSource; }

private:
    std::shared_ptr<Util::BlobDataSource> weightSource;
    std::list<std::shared_ptr<Util::Protobufmodel::LayerWeights>> weights;
    unsigned modelFormat = 0;
    int opset = 0;
    std::list<std::shared_ptr<LayerBuilder>> layerBuilders;
    std::unordered_map<std::string, std::shared_ptr<LayerBuilder>> layerBuilderIndex;
    std::list<std::shared_ptr<DataBlobBuilder>> dataBuilders;
    std::list<std::string> inputNames;
    std::list<std::string> outputNames;
};

}  // namespace core
}  // namespace tovra
