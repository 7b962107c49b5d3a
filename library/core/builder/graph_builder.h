// Turns a parsed model tree into the lists the graph build works on: one
// layer builder per ONNX node or Caffe layer, the builders of graph inputs
// and constant blobs, and the graph's input and output names.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace tovra {
namespace Util {
class BlobDataSource;
namespace PTree {
class IPTree;
}
namespace Protobufmodel {
class LayerWeights;
}
}  // namespace Util

namespace core {

class LayerBuilder;
class DataBlobBuilder;

class GraphBuilder {
public:
    using IPTree = Util::PTree::IPTree;

    // A whole model: ONNX when the tree has "ir_version", else a Caffe net.
    explicit GraphBuilder(const IPTree& model);
    // An ONNX graph (or a graph attribute holding it under "g") built with
    // the enclosing model's opset.
    GraphBuilder(const IPTree& graph, int opset);
    virtual ~GraphBuilder();

    void initBuilders(std::list<std::shared_ptr<LayerBuilder>>&& layers,
                      std::list<std::shared_ptr<DataBlobBuilder>>&& data);

    // Blob queries before the graph exists: inputs first, then outputs.
    unsigned getBlobCount() const;
    unsigned getInputCount() const;
    unsigned getOutputCount() const;
    unsigned findBlobIndexByName(const std::string& name) const;
    unsigned getBlobIndexByInputIndex(unsigned index) const;
    unsigned getBlobIndexByOutputIndex(unsigned index) const;
    const std::string& findBlobNameByIndex(unsigned index) const;

    unsigned getModelFormat() const { return modelFormat; }
    int getOpset() const { return opset; }
    const std::list<std::shared_ptr<LayerBuilder>>& getLayerBuilders() const { return layerBuilders; }
    const std::unordered_map<std::string, std::shared_ptr<LayerBuilder>>& getLayerBuilderIndex() const {
        return layerBuilderIndex;
    }
    const std::list<std::shared_ptr<DataBlobBuilder>>& getDataBuilders() const { return dataBuilders; }
    const std::list<std::string>& getInputNames() const { return inputNames; }
    const std::list<std::string>& getOutputNames() const { return outputNames; }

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
