// One-node graphs for the layer tests: ONNX nodes and Caffe layers made in
// memory, their builders' layers wired into a Graph and run.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../test_graph.h"
#include "core/graph/layer/activation_registry.h"
#include "util/model/onnx_model.h"

namespace tovra {
namespace test {

// An instance whose pool has four threads, so runs are split.
inline std::shared_ptr<TovraInstance> pooledInstance() {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(4);
    return instance;
}

// An ONNX node built in memory; extraKey adds a key the node does not know.
struct TestNode : Util::Protobufmodel::OnnxNode {
    explicit TestNode(Util::Protobufmodel::OnnxGraph& g) : OnnxNode(g) {}
    void addAttribute(const std::string& attributeName, float value) {
        auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(*this);
        a->name = attributeName;
        a->f = value;
        a->type = 1;
        attributes[attributeName] = a;
    }
    void extraKey(const std::string& key) { addKey(key); }
};

struct OneNode {
    Util::Protobufmodel::OnnxGraph onnxGraph;
    TestNode node{onnxGraph};
    OneNode(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
        node.opType = op;
        node.inputs = std::move(in);
        node.outputs = std::move(out);
    }
};

inline std::shared_ptr<Util::PTree::BoostPTreeAdapter> caffeLayer(const std::string& text) {
    return std::make_shared<Util::PTree::BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// Wires a builder's layer between x and y and makes the graph.
struct BuiltGraph {
    GraphMaker maker;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;

    BuiltGraph(std::weak_ptr<TovraInstance> instance, const core::LayerBuilder& builder,
               const TensorUtil::Shape& shape, const std::vector<std::pair<std::string, Tensor>>& weights = {}) {
        maker.instance = instance;
        maker.input("x", shape);
        for (const auto& w : weights)
            maker.weight(w.first, w.second.shape, values(w.second));
        for (const auto& n : builder.outputs)
            maker.blob(n);
        maker.output(builder.outputs.front());
        layer = builder.create(maker.blobs, instance);
        std::vector<std::string> in(builder.inputs.begin(), builder.inputs.end());
        std::vector<std::string> out(builder.outputs.begin(), builder.outputs.end());
        maker.layers.push_back({builder.name, in, out, layer});
        graph = maker.build();
    }

    std::vector<float> run(const TensorUtil::Shape& shape, const std::vector<float>& x) {
        graph->setInput(0, makeTensor(shape, x, maker.instance));
        graph->infer();
        const core::Blob& y = *maker.outputs[0];
        return values(y.toTensor());
    }
};

// Graph inputs and constants by name, then a chain of ONNX nodes made by the
// activation builders, in order; the last node's first output is the result.
struct NodeGraph {
    GraphMaker maker;
    std::vector<std::shared_ptr<core::LayerBase>> layers;
    std::unique_ptr<core::Graph> graph;

    NodeGraph(std::weak_ptr<TovraInstance> instance, const std::vector<std::pair<std::string, TensorUtil::Shape>>& in,
              const std::vector<std::pair<std::string, Tensor>>& weights, const std::vector<const TestNode*>& nodes,
              int opset, std::shared_ptr<core::GraphParameter> parameter = core::GraphParameter::create()) {
        maker.instance = instance;
        for (const auto& i : in)
            maker.input(i.first, i.second);
        for (const auto& w : weights)
            maker.weight(w.first, w.second.shape, values(w.second));
        for (const TestNode* node : nodes) {
            auto builder = core::Activation::createOnnxBuilder(node->opType, *node, opset);
            for (const auto& n : builder->inputs)
                if (!n.empty())
                    maker.blob(n);
            for (const auto& n : builder->outputs)
                maker.blob(n);
            layers.push_back(builder->create(maker.blobs, instance));
            std::vector<std::string> inNames;
            for (const auto& n : builder->inputs)
                if (!n.empty())
                    inNames.push_back(n);
            maker.layers.push_back({builder->name, inNames, node->outputs, layers.back()});
        }
        maker.output(nodes.back()->outputs.front());
        graph = maker.build(std::move(parameter));
    }

    std::vector<float> run(const std::vector<Tensor>& in) {
        for (size_t i = 0; i < in.size(); ++i)
            graph->setInput(static_cast<unsigned>(i), in[i]);
        graph->infer();
        return values(maker.outputs[0]->toTensor());
    }
};

}  // namespace test
}  // namespace tovra
