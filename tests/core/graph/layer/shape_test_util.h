// Helpers of the shape layer tests: integer attributes on in-memory ONNX
// nodes, and chains of nodes made through the operator table.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/builder/operator_table.h"
#include "core/graph/layer/layer_builder.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {

using TensorUtil::Shape;

inline void setInts(TestNode& node, const std::string& name, const std::vector<int64_t>& values) {
    auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(node);
    a->name = name;
    a->ints = values;
    a->type = 7;
    node.attributes[name] = a;
}

inline void setInt(TestNode& node, const std::string& name, int64_t value) {
    auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(node);
    a->name = name;
    a->i = value;
    a->type = 2;
    node.attributes[name] = a;
}

inline void setString(TestNode& node, const std::string& name, const std::string& value) {
    auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(node);
    a->name = name;
    a->s = value;
    a->type = 3;
    node.attributes[name] = a;
}

// Graph inputs, constants and a chain of ONNX nodes made through the
// operator table; the last node's outputs are the graph's. Constants are
// int64 but for those named float.
struct Chain {
    GraphMaker maker;
    std::vector<std::shared_ptr<core::LayerBase>> layers;
    std::unique_ptr<core::Graph> graph;

    Chain(std::weak_ptr<TovraInstance> instance, const std::vector<std::pair<std::string, Shape>>& in,
          const std::vector<std::pair<std::string, Tensor>>& weights, const std::vector<const TestNode*>& nodes,
          int opset, Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT,
          const std::vector<std::string>& floatWeights = {}) {
        maker.instance = instance;
        for (const auto& i : in) {
            maker.input(i.first, i.second);
            maker.blob(i.first)->setDatatype(type);
        }
        for (const auto& w : weights) {
            maker.weight(w.first, w.second.shape, values(w.second));
            const bool isFloat = std::find(floatWeights.begin(), floatWeights.end(), w.first) != floatWeights.end();
            maker.blob(w.first)->setDatatype(isFloat ? Util::Protobufmodel::FLOAT : Util::Protobufmodel::INT64);
        }
        for (const TestNode* node : nodes) {
            const core::OnnxBuilderFactory* factory = core::OperatorTable::get().findOnnx(node->opType);
            std::shared_ptr<core::LayerBuilder> builder = (*factory)(*node, node->opType, opset).layer;
            for (const auto& n : builder->outputs)
                maker.blob(n);
            layers.push_back(builder->create(maker.blobs, instance));
            std::vector<std::string> inNames(builder->inputs.begin(), builder->inputs.end());
            maker.layers.push_back({builder->name, inNames, node->outputs, layers.back()});
        }
        for (const auto& n : nodes.back()->outputs)
            maker.output(n);
        graph = maker.build();
    }

    void run(const std::vector<std::pair<Shape, std::vector<float>>>& in) {
        for (size_t i = 0; i < in.size(); ++i)
            graph->setInput(static_cast<unsigned>(i), makeTensor(in[i].first, in[i].second, maker.instance));
        graph->infer();
    }
    const core::LayerBase& last() const { return *layers.back(); }
};

}  // namespace test
}  // namespace tovra
