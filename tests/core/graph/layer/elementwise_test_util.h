// One ONNX node of any operator of the builder's table between graph inputs
// and constants of given shapes and element types, built and run through the
// graph runtime; and bit-level helpers for the element-wise layer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../test_graph.h"
#include "core/builder/operator_table.h"
#include "core/graph/layer/layer_builder.h"
#include "util/model/onnx_model.h"

namespace tovra {
namespace test {
// A namespace of their own: other layer tests have helpers of the same names.
namespace ewtest {

using DataType = Util::Protobufmodel::OnnxTensorDataType;

inline uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float fromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct Operand {
    std::string name;
    TensorUtil::Shape shape;
    std::vector<float> values;
    DataType type = Util::Protobufmodel::FLOAT;
    bool constant = false;
};

// An attribute of the node: an integer, a string, or one without a value.
struct Attribute {
    std::string name;
    int64_t i = 0;
    std::string s;
    float f = 0.0f;
    std::vector<int64_t> ints = {};
};

struct OpNode : Util::Protobufmodel::OnnxNode {
    explicit OpNode(Util::Protobufmodel::OnnxGraph& g) : OnnxNode(g) {}
    void add(const Attribute& attribute) {
        auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(*this);
        a->name = attribute.name;
        a->i = attribute.i;
        a->s = attribute.s;
        a->f = attribute.f;
        a->ints = attribute.ints;
        attributes[attribute.name] = a;
    }
};

// The builder the operator table makes for the node.
inline std::shared_ptr<core::LayerBuilder> tableBuilder(const Util::PTree::IPTree& node, const std::string& op,
                                                        int opset) {
    const core::OnnxBuilderFactory* factory = core::OperatorTable::get().findOnnx(op);
    if (!factory)
        throw std::runtime_error("no row for " + op);
    return (*factory)(node, op, opset).layer;
}

struct OpGraph {
    Util::Protobufmodel::OnnxGraph onnxGraph;
    OpNode node{onnxGraph};
    GraphMaker maker;
    std::vector<Operand> operands;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;

    // outputs: the node's output names; an empty one is left out.
    OpGraph(std::weak_ptr<TovraInstance> instance, const std::string& op, std::vector<Operand> in, int opset,
            const std::vector<Attribute>& attributes = {}, std::vector<std::string> outputs = {"y"})
        : operands(std::move(in)) {
        node.opType = op;
        node.name = op + "_node";
        for (const Operand& o : operands)
            node.inputs.push_back(o.name);
        node.outputs = std::move(outputs);
        for (const Attribute& a : attributes)
            node.add(a);
        wire(instance, *tableBuilder(node, op, opset));
    }

    // A layer of a builder made elsewhere (a Caffe layer), its bottoms named
    // as the operands.
    OpGraph(std::weak_ptr<TovraInstance> instance, const core::LayerBuilder& builder, std::vector<Operand> in)
        : operands(std::move(in)) {
        wire(instance, builder);
    }

    void wire(std::weak_ptr<TovraInstance> instance, const core::LayerBuilder& builder) {
        maker.instance = instance;
        for (const Operand& o : operands) {
            if (o.name.empty())
                continue;
            if (o.constant)
                maker.weight(o.name, o.shape, o.values);
            else
                maker.input(o.name, o.shape);
            maker.blob(o.name)->setDatatype(o.type);
        }
        std::vector<std::string> outs;
        for (const auto& n : builder.outputs)
            if (!n.empty()) {
                maker.blob(n);
                maker.output(n);
                outs.push_back(n);
            }
        layer = builder.create(maker.blobs, instance);
        std::vector<std::string> names;
        for (const Operand& o : operands)
            if (!o.name.empty())
                names.push_back(o.name);
        maker.layers.push_back({builder.name, names, outs, layer});
        graph = maker.build();
    }

    // Sets the graph inputs from the operands' values and runs once.
    std::vector<float> run() {
        unsigned k = 0;
        for (const Operand& o : operands)
            if (!o.name.empty() && !o.constant)
                graph->setInput(k++, makeTensor(o.shape, o.values, maker.instance));
        graph->infer();
        if (output().isEmpty())
            return {};
        return values(output().toTensor());
    }
    const core::Blob& output(unsigned i = 0) const { return *maker.outputs[i]; }
};

// The status and detail text of the system exception f throws.
template <class F>
std::pair<int, std::string> failure(F&& f) {
    try {
        f();
    } catch (const Util::Exceptions::TovraException& e) {
        return {e.errorCode(), e.errorDetail()};
    }
    return {0, "no error"};
}

inline bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace ewtest
}  // namespace test
}  // namespace tovra
