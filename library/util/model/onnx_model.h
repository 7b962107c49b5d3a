// ONNX ModelProto, OperatorSetIdProto, GraphProto, NodeProto and
// AttributeProto, each a protobuf message and a node of the model tree.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/model/iptree.h"
#include "util/model/onnx_tensor.h"
#include "util/model/onnx_type.h"
#include "util/model/protobuf_serializable.h"
#include "util/model/weight_blob.h"

namespace tovra {
namespace Util {
namespace Protobufmodel {

// Declared ahead because the classes form a cycle: an attribute can hold a graph, a graph holds
// nodes and a node holds attributes.
class OnnxGraph;
class OnnxNode;

// One operator set import. It has no children, so only getters for plain values are overridden.
class OnnxOpset : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxOpset() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    std::string getString(const std::string& key, std::string def) const override;
    int getInt(const std::string& key, int def) const override;

    std::string domain;
    // 0 until read; getInt treats that as absent.
    int64_t version = 0;
};

// A named value of a node. Each kind handled has its own member, and those not read keep their
// defaults, so the recorded keys tell what the attribute really holds. The 32-bit getters differ
// in how they narrow: single values are cut to their low bits, lists are clamped.
class OnnxAttribute : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    explicit OnnxAttribute(OnnxNode& node);
    ~OnnxAttribute() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    void foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const override;
    const PTree::IPTree& getChild(const std::string& key) const override;
    std::string getString(const std::string& key, std::string def) const override;
    bool getBool(const std::string& key, bool def) const override;
    float getFloat(const std::string& key, float def) const override;
    int getInt(const std::string& key, int def) const override;
    unsigned int getUInt(const std::string& key, unsigned int def) const override;
    int64_t getInt64(const std::string& key, int64_t def) const override;
    uint64_t getUInt64(const std::string& key, uint64_t def) const override;
    std::vector<int> getInts(const std::string& key) const override;
    std::vector<unsigned int> getUInts(const std::string& key) const override;
    std::vector<float> getFloats(const std::string& key) const override;
    std::vector<std::string> getStrings(const std::string& key) const override;

    // Not owning: the node holds this attribute through attributes and has to outlive it.
    OnnxNode& node;
    std::string name;
    // Null until read; afterwards it knows only where its data lies until a source is bound.
    std::shared_ptr<OnnxTensor> t;
    // Shared with internalGraphs of the enclosing graph; null unless the attribute carries a
    // subgraph.
    std::shared_ptr<OnnxGraph> g;
    float f = 0.0f;
    int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
    std::shared_ptr<OnnxSparseTensor> sparseTensor;
    // Kept as read; the getters choose by the key asked for and do not consult it.
    int32_t type = 0;
};

// One operation of a graph, linked to others by the value names in inputs and outputs rather than
// by pointers.
class OnnxNode : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    explicit OnnxNode(OnnxGraph& graph);
    ~OnnxNode() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    void foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const override;
    const PTree::IPTree& getChild(const std::string& key) const override;
    std::string getString(const std::string& key, std::string def) const override;
    std::vector<std::string> getStrings(const std::string& key) const override;

    // A subgraph held by the attribute of that name, registered with this node's graph.
    std::shared_ptr<OnnxGraph> createInternalGraph(const std::string& attributeName);

    // Not owning; used to register subgraphs, so the graph has to outlive the node.
    OnnxGraph& graph;
    std::string name;
    std::string opType;
    // Empty for the default domain.
    std::string domain;
    // In operator order, with empty names kept.
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::map<std::string, std::shared_ptr<OnnxAttribute>> attributes;
};

// A graph and all it owns. Its nodes refer back to it by plain reference, so it must stay at one
// address while they live.
class OnnxGraph : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    OnnxGraph();
    OnnxGraph(std::string ownerNodeOutput, std::string ownerAttribute);
    ~OnnxGraph() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    void foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const override;

    // Virtual, so a derived graph can supply its own kind of subgraph. The base version also adds
    // the result to internalGraphs.
    virtual std::shared_ptr<OnnxGraph> createInternalGraph(const std::string& ownerNodeOutput,
                                                           const std::string& ownerAttribute);
    // The values of Constant nodes, then the initializers, then the sparse initializers.
    std::list<std::shared_ptr<LayerWeights>> getWeights() const;
    // Every tensor the graph and its subgraphs hold, for binding to the data source.
    std::list<std::shared_ptr<OnnxTensor>> getAllTensors() const;

    std::string name;
    // For a subgraph: the first output of the node that carries it and the
    // attribute that holds it; empty for a model's main graph.
    std::string ownerNodeOutput;
    std::string ownerAttribute;
    // Shared, not copied, with the lists that getWeights and getAllTensors return.
    std::list<std::shared_ptr<OnnxTensor>> initializers;
    // Each is named through its values tensor and bound through its two inner tensors.
    std::list<std::shared_ptr<OnnxSparseTensor>> sparseInitializers;
    std::list<std::shared_ptr<OnnxValueInfo>> inputs;
    std::list<std::shared_ptr<OnnxValueInfo>> outputs;
    std::list<std::shared_ptr<OnnxNode>> nodes;
    // Direct subgraphs only; deeper ones sit in the lists of these graphs.
    std::list<std::shared_ptr<OnnxGraph>> internalGraphs;
};

// Root of the tree, owning the graph and the operator set imports. Keep the model alive while
// using a node or attribute taken from it, as their back references do not extend the graph's
// life.
class OnnxModel : public ProtoBufSerializable, public PTree::OnnxPTreeAdapterBase {
public:
    ~OnnxModel() override;
    void setMessage(std::istream& stream, unsigned long long header, uint64_t size,
                    unsigned long long value) override;
    unsigned long long putMessage(std::ostream& out, std::istream& in, unsigned long long header, uint64_t size,
                                  TOVRACompressParam param) override;

    void foreach(const std::string& key, const std::function<void(const PTree::IPTree&)>& fn) const override;
    const PTree::IPTree& getChild(const std::string& key) const override;

    int64_t irVersion = 0;
    // By domain: the default domain (empty) sorts first.
    std::map<std::string, std::shared_ptr<OnnxOpset>> opsets;
    // Null until field 7 is read; readOnnx refuses a model without it.
    std::shared_ptr<OnnxGraph> graph;
};

}  // namespace Protobufmodel
}  // namespace Util
}  // namespace tovra
