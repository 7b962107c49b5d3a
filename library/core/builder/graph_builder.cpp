#include "core/builder/graph_builder.h"

#include <set>
#include <vector>

#include "core/builder/graph_builder_helper.h"
#include "core/builder/operator_table.h"
#include "core/fuse/fuse.h"
#include "core/graph/dnn_memory.h"
#include "core/graph/graph.h"
#include "core/graph/layer/constant_layer.h"
#include "core/graph/layer/data_layer.h"
#include "core/graph/layer/layer_builder.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/model/caffe_net.h"
#include "util/model/iptree.h"
#include "util/model/onnx_model.h"

namespace tovra {
namespace core {

using Util::Exceptions::TovraException;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraInvalidArgment;
using Util::Exceptions::TovraLayerInitializeFailed;
using Util::Exceptions::TovraNotFound;
using Util::Exceptions::TovraUnsupportLayer;

namespace {

using IPTree = Util::PTree::IPTree;

struct ModelBuilders {
    std::list<std::shared_ptr<LayerBuilder>> layers;
    std::list<std::shared_ptr<DataBlobBuilder>> data;
    std::list<std::string> inputs;
    std::list<std::string> outputs;
};

// A row that makes no builder (its layer class is not there yet) counts as
// no row at all.
void append(ModelBuilders& out, DispatchedBuilder&& built, const std::string& name) {
    if (built.data) {
        out.data.push_back(std::move(built.data));
    } else if (built.layer) {
        out.layers.push_back(std::move(built.layer));
    } else {
        throw TovraUnsupportLayer(("Unsupported layer: " + name).c_str());
    }
}

int getOnnxOpset(const IPTree& model, int value) {
    model.foreach("opset_import", [&value](const IPTree& entry) {
        const std::string domain = entry.getString("domain", "");
        if (domain.empty() || domain == "ai.onnx") {
            value = entry.getInt("version", value);
        }
    });
    return value;
}

void dispatchOnnxNode(const IPTree& node, int opset, ModelBuilders& out) {
    const std::string op = node.getString("op_type", "");
    try {
        std::string domain = node.getString("domain", "");
        if (domain.empty()) domain = "ai.onnx";
        if (domain != "ai.onnx") {
            throw TovraUnsupportLayer(("Unsupported domain: " + domain).c_str());
        }
        const OnnxBuilderFactory* factory = OperatorTable::get().findOnnx(op);
        if (!factory) {
            throw TovraUnsupportLayer(("Unsupported layer: " + op).c_str());
        }
        append(out, (*factory)(node, op, opset), op);
    } catch (TovraException& e) {
        e.setLayerInfo(node.getString("name", ""), op);
        throw;
    }
}

ModelBuilders parseOnnxPtree(const IPTree& tree, int opset) {
    const IPTree& graph = tree.getChild(tree.count("graph") > 0 ? "graph" : "g");
    graph.validate({"name", "node", "initializer", "input", "output", "value_info", "doc_string"});
    ModelBuilders out;
    std::set<std::string> initializerNames;
    std::set<std::string> initializerInputs;
    graph.foreach("initializer", [&](const IPTree& init) { initializerNames.insert(init.getString("name", "")); });
    graph.foreach("output", [&](const IPTree& output) { out.outputs.push_back(output.getString("name", "")); });
    graph.foreach("node", [&](const IPTree& node) { dispatchOnnxNode(node, opset, out); });
    graph.foreach("input", [&](const IPTree& input) {
        const std::string name = input.getString("name", "");
        if (initializerNames.count(name)) {
            initializerInputs.insert(name);
            return;
        }
        out.data.push_back(std::make_shared<DataLayer::OnnxBuilder>(input));
        out.inputs.push_back(name);
    });
    graph.foreach("initializer", [&](const IPTree& init) {
        const bool listedAsInput = initializerInputs.count(init.getString("name", "")) > 0;
        out.data.push_back(std::make_shared<ConstantLayer::OnnxBuilder>(init, opset, true, listedAsInput));
    });
    return out;
}

void dispatchCaffeLayer(const IPTree& layer, const std::string& type, ModelBuilders& out) {
    const CaffeBuilderFactory* factory = OperatorTable::get().findCaffe(type);
    if (!factory) {
        throw TovraUnsupportLayer(("Unsupported layer: " + type).c_str());
    }
    append(out, (*factory)(layer, type), type);
}

ModelBuilders parseCaffePtree(const IPTree& net) {
    net.validate({"layer", "name", "input", "input_dim", "layers", "input_shape"});
    ModelBuilders out;
    net.foreach("layer", [&](const IPTree& layer) { dispatchCaffeLayer(layer, layer.getString("type", ""), out); });
    net.foreach("layers", [&](const IPTree& layer) {
        const std::string type = OperatorTable::mapOldCaffeType(layer.getString("type", ""));
        try {
            dispatchCaffeLayer(layer, type, out);
        } catch (TovraException& e) {
            e.setLayerInfo(layer.getString("name", ""), type);
            throw;
        }
    });
    if (net.has("input")) {
        out.data.push_back(std::make_shared<DataLayer::OldInputCaffeBuilder>(net));
    }
    for (const auto& data : out.data) {
        if (data->isInput) out.inputs.push_back(data->name);
    }
    // Tops that no layer reads, in byte-wise order.
    std::set<std::string> tops;
    std::set<std::string> bottoms;
    for (const auto& layer : out.layers) {
        tops.insert(layer->outputs.begin(), layer->outputs.end());
        bottoms.insert(layer->inputs.begin(), layer->inputs.end());
    }
    for (const auto& top : tops) {
        if (!bottoms.count(top)) out.outputs.push_back(top);
    }
    return out;
}

}  // namespace

GraphBuilder::GraphBuilder(const IPTree& model) {
    modelFormat = model.has("ir_version") ? 1 : 0;
    ModelBuilders built;
    if (modelFormat == 1) {
        opset = getOnnxOpset(model, 0);
        built = parseOnnxPtree(model, opset);
    } else {
        built = parseCaffePtree(model);
    }
    initBuilders(std::move(built.layers), std::move(built.data));
    inputNames = std::move(built.inputs);
    outputNames = std::move(built.outputs);
}

GraphBuilder::GraphBuilder(const IPTree& graph, int opset) : modelFormat(1), opset(opset) {
    ModelBuilders built = parseOnnxPtree(graph, opset);
    initBuilders(std::move(built.layers), std::move(built.data));
    inputNames = std::move(built.inputs);
    outputNames = std::move(built.outputs);
}

GraphBuilder::~GraphBuilder() = default;

void GraphBuilder::initBuilders(std::list<std::shared_ptr<LayerBuilder>>&& layers,
                                std::list<std::shared_ptr<DataBlobBuilder>>&& data) {
    layerBuilders = std::move(layers);
    dataBuilders = std::move(data);
    layerBuilderIndex.clear();
    for (const auto& builder : layerBuilders) {
        layerBuilderIndex[builder->name] = builder;
    }
}

unsigned GraphBuilder::getBlobCount() const { return getInputCount() + getOutputCount(); }
unsigned GraphBuilder::getInputCount() const { return unsigned(inputNames.size()); }
unsigned GraphBuilder::getOutputCount() const { return unsigned(outputNames.size()); }

unsigned GraphBuilder::findBlobIndexByName(const std::string& name) const {
    unsigned index = 0;
    for (const auto* names : {&inputNames, &outputNames}) {
        for (const auto& entry : *names) {
            if (entry == name) return index;
            ++index;
        }
    }
    throw TovraNotFound(("not found blob name:" + name).c_str());
}

unsigned GraphBuilder::getBlobIndexByInputIndex(unsigned index) const {
    if (index >= getInputCount()) throw TovraInvalidArgment("Input index is out of range.");
    return index;
}

unsigned GraphBuilder::getBlobIndexByOutputIndex(unsigned index) const {
    if (index >= getOutputCount()) throw TovraInvalidArgment("Output index is out of range");
    return getInputCount() + index;
}

const std::string& GraphBuilder::findBlobNameByIndex(unsigned index) const {
    const unsigned inputs = getInputCount();
    if (index < inputs) return *std::next(inputNames.begin(), long(index));
    if (index < inputs + getOutputCount()) return *std::next(outputNames.begin(), long(index - inputs));
    throw TovraNotFound(("Blob index not found: " + std::to_string(index)).c_str());
}

void GraphBuilder::loadWeights(std::unique_ptr<Util::Protobufmodel::CaffeNet>&& net,
                               std::shared_ptr<Util::BlobDataSource> source) {
    if (net) weights.insert(weights.end(), net->layers.begin(), net->layers.end());
    weightSource = std::move(source);
}

void GraphBuilder::loadWeights(Util::Protobufmodel::OnnxGraph& graph, std::shared_ptr<Util::BlobDataSource> source) {
    const auto records = graph.getWeights();
    weights.insert(weights.end(), records.begin(), records.end());
    for (const auto& subgraph : graph.internalGraphs) {
        if (!subgraph) continue;
        const auto owner = layerBuilderIndex.find(subgraph->ownerNodeOutput);
        if (owner == layerBuilderIndex.end()) continue;
        auto* holder = dynamic_cast<SubgraphOwner*>(owner->second.get());
        GraphBuilder* body = holder ? holder->getSubgraphBuilder(subgraph->ownerAttribute) : nullptr;
        if (body) body->loadWeights(*subgraph, source);
    }
    weightSource = std::move(source);
}

void GraphBuilder::loadWeights(std::unique_ptr<IPTree>&& model, std::shared_ptr<Util::BlobDataSource> source) {
    auto* onnx = dynamic_cast<Util::Protobufmodel::OnnxModel*>(model.get());
    if (!onnx || !onnx->graph) throw TovraInternalLogicError("Unexpected Net format.");
    loadWeights(*onnx->graph, std::move(source));
}

namespace {

// The wiring steps rename the blobs of the layer builders (weights, in-place
// chains). The names they had are put back when a build ends, so a later
// build, after a failed one say, starts from the model again.
class BuilderNamesKeeper {
public:
    explicit BuilderNamesKeeper(const std::list<std::shared_ptr<LayerBuilder>>& builders) {
        for (const auto& builder : builders)
            saved.push_back({builder, builder->inputs, builder->outputs, builder->inplaceNames, builder->isInplace});
    }
    ~BuilderNamesKeeper() {
        for (auto& entry : saved) {
            entry.builder->inputs = std::move(entry.inputs);
            entry.builder->outputs = std::move(entry.outputs);
            entry.builder->inplaceNames = std::move(entry.inplaceNames);
            entry.builder->isInplace = entry.isInplace;
        }
    }

private:
    struct Names {
        std::shared_ptr<LayerBuilder> builder;
        std::list<std::string> inputs;
        std::list<std::string> outputs;
        std::list<std::string> inplaceNames;
        bool isInplace;
    };
    std::vector<Names> saved;
};

}  // namespace

std::unique_ptr<Graph> GraphBuilder::build(const std::weak_ptr<TovraInstance>& instance,
                                           std::shared_ptr<GraphParameter> parameter) {
    return build(instance, BlobMap(), std::move(parameter));
}

std::unique_ptr<Graph> GraphBuilder::build(const std::weak_ptr<TovraInstance>& instance, const BlobMap& outerBlobs,
                                           std::shared_ptr<GraphParameter> callerParameter) {
    auto parameter = GraphParameter::create();
    if (callerParameter) parameter->copy(*callerParameter);
    const BuilderNamesKeeper keeper(layerBuilders);

    const auto dnn = Util::DnnUtil::getDnn(instance);
    parameter->inPlace = (dnn && !dnn->isInplaceSupported()) ? false : parameter->reuseIntermediateBuffers;

    const auto owner = instance.lock();
    auto helper = std::make_unique<GraphBuilderHelper>(owner, std::list<std::string>(outputNames),
                                                       std::list<std::string>(inputNames), modelFormat,
                                                       parameter->removeInputInitializers);
    for (const auto& builder : layerBuilders) helper->addBuilder(builder);
    for (auto data : dataBuilders) helper->addDataBuilder(parameter->isSubgraph, std::move(data));

    helper->init_caffe_blob(weights);
    helper->build_inplace_map();
    helper->convert_caffe_inplace_blob_to_inout_blob();
    helper->set_blob_layer_input_info();

    if (weightSource) {
        helper->load_blob(std::list<std::shared_ptr<Util::Protobufmodel::LayerWeights>>(weights), weightSource);
        if (parameter->packFilePath) helper->pack_weight(*parameter->packFilePath, weightSource);
        helper->fetch_weight(weightSource);
        Util::noteOpenStep("weight fetch");
    }

    helper->update_blob_map_with_external_blobs(outerBlobs);
    helper->generate_layers(parameter->forceCpuLayerPrefix);
    helper->remove_unused_blobs();
    helper->connect_layers();
    helper->remove_unused_initializers();
    helper->set_blob_consumer_producer_info();
    Util::noteOpenStep("layers");

    auto& blobs = helper->getBlobManager();
    auto inputs = blobs.getInputs();
    if (inputs.empty() && !parameter->isSubgraph) throw TovraLayerInitializeFailed("Input blob not found.");
    auto outputs = blobs.getOutputs();
    auto keys = blobs.getBlobKeysWithoutExternal();

    const std::string prefix = parameter->forceCpuLayerPrefix;
    auto graph = std::make_unique<Graph>(instance, blobs.getBlobsWithoutExternal(), std::move(keys),
                                         helper->getLayerManagerBuilder().getLayerManager(), std::move(inputs),
                                         std::move(outputs), blobs.getExternalBlobs(), std::move(parameter),
                                         modelFormat, opset);
    if (modelFormat == 1) {
        graph->updateShape(true);
    } else {
        graph->constantCompute();
        graph->validate();
    }
    Util::noteOpenStep("shapes");
    if (!owner || !owner->isLayerFusionDisabled()) {
        fuse::apply_all(*graph, instance, [prefix](std::shared_ptr<LayerBase> layer) {
            return !prefix.empty() && layer && layer->getName().compare(0, prefix.size(), prefix) == 0;
        });
        Util::noteOpenStep("fusion");
    }
    graph->prepareConstantWeights();
    Util::noteOpenStep("weights packed");
    return graph;
}

}  // namespace core
}  // namespace tovra
