// One-layer graphs of any builder: an ONNX node with typed attributes made
// in memory, operands given as graph inputs (fed at every run) or as
// constant weights, and every named output read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../test_graph.h"
#include "core/builder/operator_table.h"
#include "core/graph/layer/layer_builder.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {

// A node whose attributes are set by chained calls, as in n.is("strides", {2, 1}).i("p", 1): each
// setter stores one attribute and returns the node.
struct AttrNode : TestNode {
    explicit AttrNode(Util::Protobufmodel::OnnxGraph& g) : TestNode(g) {}
    // The attribute goes into the node before it has a value; the setter fills it through the
    // returned pointer, which shares the object. The type number must match the field that is
    // filled: 1 goes with f, 2 with i, 3 with s, 6 with floats, 7 with ints and 8 with strings.
    // Setting a name again replaces the earlier attribute.
    std::shared_ptr<Util::Protobufmodel::OnnxAttribute> attribute(const std::string& attributeName, int type) {
        auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(*this);
        a->name = attributeName;
        a->type = type;
        attributes[attributeName] = a;
        return a;
    }
    AttrNode& f(const std::string& n, float v) { attribute(n, 1)->f = v; return *this; }
    AttrNode& i(const std::string& n, int64_t v) { attribute(n, 2)->i = v; return *this; }
    AttrNode& s(const std::string& n, const std::string& v) { attribute(n, 3)->s = v; return *this; }
    AttrNode& fs(const std::string& n, const std::vector<float>& v) { attribute(n, 6)->floats = v; return *this; }
    AttrNode& is(const std::string& n, const std::vector<int64_t>& v) { attribute(n, 7)->ints = v; return *this; }
    AttrNode& ss(const std::string& n, const std::vector<std::string>& v) {
        attribute(n, 8)->strings = v;
        return *this;
    }
};

struct OpNode {
    // Must be declared before node: members are initialised in declaration order, and the node's
    // initialiser takes this graph.
    Util::Protobufmodel::OnnxGraph onnxGraph;
    AttrNode node{onnxGraph};
    OpNode(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
        node.opType = op;
        node.inputs = std::move(in);
        node.outputs = std::move(out);
    }
    // The builder the operator table makes for the node.
    std::shared_ptr<core::LayerBuilder> builder(int opset) const {
        const auto* factory = core::OperatorTable::get().findOnnx(node.opType);
        // An operator without a table row gives a null factory; throwing names the operator
        // instead of crashing the test.
        if (!factory)
            throw Util::Exceptions::TovraUnsupportLayer(("no row for " + node.opType).c_str());
        return (*factory)(node, node.opType, opset).layer;
    }
};

struct Operand {
    std::string name;
    Tensor value;
    bool constant = false;
    Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT;
};

struct OpGraph {
    GraphMaker maker;
    std::shared_ptr<core::LayerBase> layer;
    std::unique_ptr<core::Graph> graph;
    std::vector<Tensor> feeds;

    OpGraph(std::weak_ptr<TovraInstance> instance, const core::LayerBuilder& builder,
            const std::vector<Operand>& operands) {
        maker.instance = instance;
        for (const auto& o : operands) {
            if (o.constant) {
                maker.weight(o.name, o.value.shape, values(o.value));
            } else {
                maker.input(o.name, o.value.shape);
                // Constants get no feed, so feed k belongs to graph input k and not to operand k:
                // with operands x, a constant p and y, the tensor for y is feed 1.
                feeds.push_back(o.value);
            }
            maker.blob(o.name)->setDatatype(o.type);
        }
        std::vector<std::string> out;
        // An empty name marks an optional output that is left out. The named ones need their blobs
        // now, because create below looks at maker.blobs.
        for (const auto& n : builder.outputs)
            if (!n.empty()) {
                maker.blob(n);
                maker.output(n);
                out.push_back(n);
            }
        layer = builder.create(maker.blobs, instance);
        std::vector<std::string> in;
        for (const auto& n : builder.inputs)
            if (!n.empty())
                in.push_back(n);
        maker.layers.push_back({builder.name, in, out, layer});
        graph = maker.build();
    }

    // Feeds the graph inputs (new values when given) and runs once.
    std::vector<Tensor> run(const std::vector<Tensor>& newFeeds = {}) {
        // New feeds stay for later runs too. They replace the whole list, so they must cover each
        // graph input, in input order.
        if (!newFeeds.empty())
            feeds = newFeeds;
        for (size_t k = 0; k < feeds.size(); ++k)
            graph->setInput(static_cast<unsigned>(k), feeds[k]);
        graph->infer();
        std::vector<Tensor> result;
        // Results follow the named outputs; one with an empty name takes up no index.
        for (const auto& o : maker.outputs)
            result.push_back(Tensor(o->toTensor()));
        return result;
    }
};

// A tensor of the shape with reproducible values in [-1, 1).
inline Tensor randomTensor(const std::vector<unsigned>& shape, unsigned seed,
                           std::weak_ptr<TovraInstance> instance = TovraInstance::getDefault()) {
    // An empty list means a scalar, so one value is made.
    const TensorUtil::Shape s = shape.empty() ? TensorUtil::Shape::scalar() : TensorUtil::Shape(shape);
    std::vector<float> v(s.len());
    uint32_t state = seed * 2654435761u + 1u;
    for (float& x : v) {
        // The unsigned state wraps at 32 bits by design. Its upper 24 bits, 0 to 16777215, divided
        // by 2^23 give 0 up to just below 2, and minus 1 gives [-1, 1). Numbers of 24 bits fit a
        // float exactly. The + 1u above keeps seed 0 from starting at state 0.
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    return Tensor(s, v.data(), static_cast<unsigned>(v.size()), instance);
}

}  // namespace test
}  // namespace tovra
